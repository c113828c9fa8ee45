// Model-part parsing: the model reader with its two repairs, and the three passes over the same
// bytes for what the parsed model does not carry (texture sampling, beam styles, duplicate
// metadata).
#include <charconv>
#include <set>

#include "apps/korvaine/src/document/threemf/threemf_internal.h"
#include "formats/threemf/xml_pull_reader.h"

namespace korvaine::document::threemf_import {

namespace {

using threemf::XmlAttribute;
using threemf::XmlEventKind;
using threemf::XmlPullReader;

// Drops the prefix without resolving it to a namespace: both b:beam and beam give beam.
std::string_view local_name(std::string_view name) {
  const std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// A self-closing element arrives as a single empty_element event with no end_element after it, so
// code that tracks open elements must treat the two kinds differently.
bool opens(XmlEventKind kind) {
  return kind == XmlEventKind::start_element || kind == XmlEventKind::empty_element;
}

// Decimal u32 with an optional leading "+"; the error is the parser's own text.
base::Result<std::uint32_t> parse_decimal_u32(std::string_view text) {
  std::string_view digits = text;
  // std::from_chars accepts no plus sign, so it is removed here. "+7" gives 7, and a lone "+" is
  // reported as an empty string.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return base::make_error("cannot parse integer from empty string");
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Tested before the trailing-character check, so 4294967296, one above the largest value, is
  // reported as too large and not as a bad digit.
  if (error == std::errc::result_out_of_range)
    return base::make_error("number too large to fit in target type");
  // from_chars stops quietly at the first character it cannot use. Comparing the end pointer is
  // what rejects input such as "12a".
  if (error != std::errc() || end != digits.data() + digits.size())
    return base::make_error("invalid digit found in string");
  return value;
}

// The decoded value of an attribute, or the XML reader's error.
base::Result<std::optional<std::string>> attribute_text(XmlPullReader& xml, std::string_view name) {
  // There are three outcomes to keep apart: an absent attribute is a success holding no value, a
  // present one holds its text, even if empty, and a failed decode is an error.
  const XmlAttribute* a = xml.find_attribute(name);
  if (a == nullptr) return std::optional<std::string>{};
  auto value = xml.decode(*a);
  if (!value.ok()) return std::move(value).take_error();
  return std::optional<std::string>(std::string(*value));
}

// An absent attribute stays empty so that the caller can apply its own default. Only number errors
// get the beam prefix; XML errors pass through unchanged.
base::Result<std::optional<std::uint32_t>> beam_attribute_u32(XmlPullReader& xml,
                                                              std::string_view name) {
  auto text = attribute_text(xml, name);
  if (!text.ok()) return std::move(text).take_error();
  if (!*text) return std::optional<std::uint32_t>{};
  auto value = parse_decimal_u32(**text);
  if (!value.ok()) return base::make_error("invalid 3MF beam attribute: " + value.error());
  return std::optional<std::uint32_t>(*value);
}

// Absence is not replaced by a default cap here, because a beam must tell "not given" from an
// explicit value when it inherits from its lattice.
base::Result<std::optional<CapMode3mf>> parse_optional_cap_mode(XmlPullReader& xml,
                                                                std::string_view name) {
  auto text = attribute_text(xml, name);
  if (!text.ok()) return std::move(text).take_error();
  if (!*text) return std::optional<CapMode3mf>{};
  auto mode = parse_cap_mode(**text);
  if (!mode.ok()) return std::move(mode).take_error();
  return std::optional<CapMode3mf>(*mode);
}

}  // namespace

// Matching is exact and case-sensitive. "none" is treated like "clamp", so the edge texels
// continue outside the image.
base::Result<TextureWrap3d> parse_tile_style(std::string_view value) {
  if (value == "wrap") return TextureWrap3d::Repeat;
  if (value == "mirror") return TextureWrap3d::MirroredRepeat;
  if (value == "clamp" || value == "none") return TextureWrap3d::ClampToEdge;
  return base::make_error("invalid 3MF texture tile style " + std::string(value));
}

base::Result<CapMode3mf> parse_cap_mode(std::string_view value) {
  if (value == "sphere") return CapMode3mf::sphere;
  if (value == "hemisphere") return CapMode3mf::hemisphere;
  if (value == "butt") return CapMode3mf::butt;
  return base::make_error("invalid 3MF beam cap " + std::string(value));
}

// An empty result means the id has no recorded sampler; coordinate_texture then keeps its default
// one.
std::optional<Sampler3d> texture_sampler_lookup(const TextureSamplers& samplers,
                                                std::uint32_t texture_id) {
  const auto it = samplers.find(texture_id);
  if (it == samplers.end()) return std::nullopt;
  return it->second;
}

// Reads the part as it is and attempts a repair only for two known validation errors. They are
// recognised by the start of the error text, so the strings built below must match the reader's
// wording exactly, or the repairs silently stop applying.
base::Result<Model> parse_3mf_model(std::string_view part, bool not_root_part) {
  auto model = threemf::read_model(part);
  if (model.ok()) return model;
  const std::string& error = model.error();
  const std::string duplicate =
      std::string(threemf::validation_failed) + "Duplicate metadata name '";
  const std::string no_build =
      std::string(threemf::validation_failed) + "Missing required <build> element";
  if (error.starts_with(duplicate)) {
    auto repaired = read_3mf_metadata(part);
    if (!repaired.ok())
      return base::make_error(std::string(threemf::invalid_structure) + repaired.error());
    // An unchanged size means no duplicate was removed, so the original error is returned. This
    // also ends the recursion, since every further call works on a strictly shorter part.
    if (repaired->size() == part.size()) return model;
    // Goes through the whole function again, so a part with duplicate metadata can still get the
    // missing build element added afterwards.
    return parse_3mf_model(*repaired, not_root_part);
  }
  if (not_root_part && error.starts_with(no_build)) {
    // The last closing tag is taken as the end of the root element. If the tag is written
    // differently, for example with a prefix, nothing is inserted and the first error stands.
    const std::size_t close = part.rfind("</model>");
    if (close == std::string_view::npos) return model;
    std::string text;
    // The 15 extra bytes are the length of the inserted <build></build>.
    text.reserve(part.size() + 15);
    text.append(part.substr(0, close)).append("<build></build>").append(part.substr(close));
    return threemf::read_model(text);
  }
  return model;
}

// Returns the part with repeated model-level metadata cut out, keeping the first element of each
// name. All other bytes are copied unchanged.
base::Result<std::string> read_3mf_metadata(std::string_view part) {
  XmlPullReader xml(part, {.max_depth = 256});
  std::set<std::string> seen;
  // Byte ranges in document order. They cannot overlap, because the content of a metadata element
  // is consumed before the next one is looked at.
  std::vector<std::pair<std::size_t, std::size_t>> removed;
  for (;;) {
    auto event = xml.next();
    if (!event.ok()) return std::move(event).take_error();
    if (event->kind == XmlEventKind::end_of_document) break;
    if (!opens(event->kind)) continue;
    const bool empty = event->kind == XmlEventKind::empty_element;
    // Gives the number of enclosing elements for both forms. After a start element the reader's
    // depth already includes that element, after a self-closing one it does not; directly under
    // the root the result is 1 either way.
    const std::size_t depth = empty ? xml.depth() : xml.depth() - 1;
    if (depth != 1 || event->name != "metadata") continue;
    std::optional<std::string> name;
    for (const XmlAttribute& a : xml.attributes()) {
      if (a.name != "name") continue;
      auto decoded = xml.decode(a);
      // The reader has checked the whole part to be UTF-8, so the raw value is text as well.
      name = decoded.ok() ? std::string(*decoded) : std::string(a.raw_value);
      break;
    }
    if (!name) return base::make_error("3MF metadata is missing its name");
    std::size_t end = event->end;
    if (!empty) {
      const std::size_t open_depth = xml.depth();
      // Reads on until the depth falls below that of the open element. The last event taken is
      // then its closing tag, so the removed range covers the text and any nested elements.
      while (xml.depth() >= open_depth) {
        auto inner = xml.next();
        if (!inner.ok()) return std::move(inner).take_error();
        if (inner->kind == XmlEventKind::end_of_document) break;
        end = inner->end;
      }
    }
    if (!seen.insert(*name).second) removed.emplace_back(event->begin, end);
  }
  std::string out;
  out.reserve(part.size());
  std::size_t at = 0;
  // Copies the gaps between the removed ranges. With 20 to 40 and 60 to 70 removed from 100 bytes,
  // it keeps 0 to 20 and 40 to 60, and the append after the loop adds 70 to 100.
  for (const auto& [begin, end] : removed) {
    out.append(part.substr(at, begin - at));
    at = end;
  }
  out.append(part.substr(at));
  return out;
}

base::Result<TextureSamplers> read_3mf_textures(std::string_view part) {
  XmlPullReader xml(part, {.max_depth = 256});
  TextureSamplers samplers;
  for (;;) {
    auto event = xml.next();
    if (!event.ok()) return std::move(event).take_error();
    if (event->kind == XmlEventKind::end_of_document) break;
    if (!opens(event->kind) || local_name(event->name) != "texture2d") continue;
    std::optional<std::uint32_t> id;
    // Without tile style attributes the wrap modes stay at the Sampler3d defaults, while a missing
    // filter means linear.
    Sampler3d sampler;
    TextureFilter3d filter = TextureFilter3d::Linear;
    for (const XmlAttribute& a : xml.attributes()) {
      auto decoded = xml.decode(a);
      if (!decoded.ok()) return std::move(decoded).take_error();
      const std::string_view value = *decoded;
      if (a.name == "id") {
        auto parsed = parse_decimal_u32(value);
        if (!parsed.ok()) return std::move(parsed).take_error();
        id = *parsed;
      } else if (a.name == "filter") {
        if (value == "nearest")
          filter = TextureFilter3d::Nearest;
        else if (value == "linear" || value == "auto")
          filter = TextureFilter3d::Linear;
        else
          return base::make_error("invalid 3MF texture filter " + std::string(value));
      } else if (a.name == "tilestyleu" || a.name == "tilestylev") {
        auto wrap = parse_tile_style(value);
        if (!wrap.ok()) return std::move(wrap).take_error();
        (a.name == "tilestyleu" ? sampler.wrap_s : sampler.wrap_t) = *wrap;
      }
    }
    if (!id) return base::make_error("3MF texture is missing its resource ID");
    // Set after the attribute loop, since attributes may come in any order. One 3MF filter value
    // governs magnification, minification and mip selection alike.
    sampler.mag_filter = sampler.min_filter = sampler.mip_filter = filter;
    sampler.mipmapped = true;
    // If an id occurs twice in the part, the later element replaces the earlier one.
    samplers[*id] = sampler;
  }
  return samplers;
}

// Collects one style per beam, in document order, under the id of the enclosing object. The reader
// delivers a flat stream of events, so the open object and the open lattice are tracked by hand.
base::Result<BeamStyles> read_3mf_beam_lattice(std::string_view part) {
  // Values the beams of one lattice inherit when they do not set their own.
  struct Lattice {
    CapMode3mf cap = CapMode3mf::sphere;
    std::optional<std::uint32_t> pid, pindex, clipping_mesh;
  };
  XmlPullReader xml(part, {.max_depth = 256});
  // The current object; GCC 12 misreads an optional here as used uninitialised.
  std::uint32_t object = 0;
  bool has_object = false;
  std::optional<Lattice> lattice;
  BeamStyles styles;
  for (;;) {
    auto event = xml.next();
    if (!event.ok()) return std::move(event).take_error();
    if (event->kind == XmlEventKind::end_of_document) break;
    const std::string_view name = local_name(event->name);
    if (event->kind == XmlEventKind::end_element) {
      if (name == "object") has_object = false;
      if (name == "beamlattice") lattice.reset();
      continue;
    }
    if (!opens(event->kind)) continue;
    if (name == "object") {
      auto id = beam_attribute_u32(xml, "id");
      if (!id.ok()) return std::move(id).take_error();
      object = id->value_or(0);
      // A self-closing object gets no end event to clear the flag, so it never becomes current.
      // The same goes for one without an id, whose 0 above is only a placeholder.
      has_object = id->has_value() && event->kind != XmlEventKind::empty_element;
    } else if (name == "beamlattice") {
      auto ballmode = attribute_text(xml, "ballmode");
      if (!ballmode.ok()) return std::move(ballmode).take_error();
      if (*ballmode && **ballmode != "none")
        return base::make_error("3MF beam lattice ball extensions are not supported");
      Lattice open;
      auto cap = parse_optional_cap_mode(xml, "cap");
      if (!cap.ok()) return std::move(cap).take_error();
      open.cap = cap->value_or(CapMode3mf::sphere);
      for (auto [attribute, field] :
           {std::pair{"pid", &open.pid}, std::pair{"pindex", &open.pindex},
            std::pair{"clippingmesh", &open.clipping_mesh}}) {
        auto value = beam_attribute_u32(xml, attribute);
        if (!value.ok()) return std::move(value).take_error();
        *field = *value;
      }
      if (!has_object) return base::make_error("3MF beam lattice has no object");
      // Creates the object's entry even if the lattice has no beams. A second lattice in the same
      // object discards the styles gathered so far.
      styles[object].clear();
      lattice = open;
      // No end event follows a self-closing lattice, so it is closed here; otherwise later beams
      // would attach to it.
      if (event->kind == XmlEventKind::empty_element) lattice.reset();
    } else if (name == "beam") {
      if (!lattice) return base::make_error("3MF beam has no lattice");
      BeamStyle3mf style;
      // Caps are settled from general to specific: the lattice's cap, the beam's cap, then cap1
      // and cap2. With cap="butt" on the lattice and only cap1="sphere" on the beam, the ends are
      // sphere and butt.
      style.cap1 = style.cap2 = lattice->cap;
      auto both = parse_optional_cap_mode(xml, "cap");
      if (!both.ok()) return std::move(both).take_error();
      if (*both) style.cap1 = style.cap2 = **both;
      auto cap1 = parse_optional_cap_mode(xml, "cap1");
      if (!cap1.ok()) return std::move(cap1).take_error();
      if (*cap1) style.cap1 = **cap1;
      auto cap2 = parse_optional_cap_mode(xml, "cap2");
      if (!cap2.ok()) return std::move(cap2).take_error();
      if (*cap2) style.cap2 = **cap2;
      auto pid = beam_attribute_u32(xml, "pid");
      if (!pid.ok()) return std::move(pid).take_error();
      if (!has_object) return base::make_error("3MF beam has no object");
      const auto entry = styles.find(object);
      if (entry == styles.end()) return base::make_error("3MF beam has no lattice");
      // A beam may override only the property id; the index and the clipping mesh come from the
      // lattice.
      style.pid = *pid ? *pid : lattice->pid;
      style.pindex = lattice->pindex;
      style.clipping_mesh = lattice->clipping_mesh;
      entry->second.push_back(style);
    }
  }
  return styles;
}

}  // namespace korvaine::document::threemf_import
