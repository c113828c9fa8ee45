/*
 * Reads the XML of a 3MF model part into a Model in one forward pass. The run loop pulls events
 * and keeps a stack whose top tells how the children of the innermost open element are read;
 * open_element uses it to pick the reader, which checks the attributes and stores the result in
 * the model. Readers of nested elements write through pointers to the current object, colour list
 * or coordinate group, so the enclosing element must have been opened before them. Namespace
 * declarations are recorded before the element carrying them is named. The first error ends the
 * walk, and no partial model is returned.
 */
#include "formats/threemf/model_reader.h"

#include <charconv>
#include <cmath>
#include <set>

#include "formats/threemf/xml_pull_reader.h"

namespace korvaine::threemf {

namespace {

// The namespaces told apart by the reader. `none` is an unprefixed name with no default namespace
// in force, and `unknown` covers both a URI missing from the table below and a prefix that was not
// declared.
enum class Space : std::uint8_t { none, core, material, production, beamlattice, slice, unknown };

// URIs are compared character by character, so a different case or a trailing slash makes the
// namespace unknown and its elements are skipped.
Space space_of_uri(std::string_view uri) {
  // The 0.93 draft core namespace is read as the core namespace.
  if (uri == "http://schemas.microsoft.com/3dmanufacturing/core/2015/02" ||
      uri == "http://schemas.microsoft.com/3dmanufacturing/2013/01")
    return Space::core;
  if (uri == "http://schemas.microsoft.com/3dmanufacturing/material/2015/02")
    return Space::material;
  if (uri == "http://schemas.microsoft.com/3dmanufacturing/production/2015/06")
    return Space::production;
  if (uri == "http://schemas.microsoft.com/3dmanufacturing/beamlattice/2017/02")
    return Space::beamlattice;
  if (uri == "http://schemas.microsoft.com/3dmanufacturing/slice/2015/07") return Space::slice;
  return Space::unknown;
}

// Where the walk is: the element whose children are being read.
enum class At : std::uint8_t {
  // The bottom of the stack; its child is the document element.
  document,
  model,
  resources,
  object,
  mesh,
  vertices,
  triangles,
  components,
  build,
  beamlattice,
  beams,
  basematerials,
  colorgroup,
  texture2dgroup,
  leaf,  // an element whose children are not read
};

// Strips the space character only; a tab left in a value makes the number readers refuse it.
std::string_view trim(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// One xmlns declaration in force, kept on a stack so that inner declarations hide outer ones with
// the same prefix.
struct Declaration {
  std::string prefix;  // empty for the default namespace
  Space space;
  // Depth of the element carrying the declaration; the entry is dropped once the walk is back
  // above that depth.
  std::size_t depth;
};

// The value `name` stands for in a table of (name, value) rows.
template <class T, std::size_t N>
std::optional<T> value_named(const std::pair<std::string_view, T> (&table)[N], std::string_view name) {
  for (const auto& [row_name, value] : table) {
    if (name == row_name) return value;
  }
  return std::nullopt;
}

// An element's namespace and local name.
struct ElementName {
  Space space;
  std::string_view local;
  bool is(Space s, std::string_view name) const { return space == s && local == name; }
};

// Holds the state of one walk over one part. An instance serves a single run(), which moves the
// finished model out.
class ModelParser {
 public:
  explicit ModelParser(std::string_view part) : xml_(part) {}

  base::Result<Model> run();

 private:
  // Adds the position where the current event begins, so it is meant for errors found while an
  // element is being read, after run() has set `event_`.
  base::Error invalid(std::string_view what) const {
    return base::make_error(std::string(validation_failed) + std::string(what) + " (" +
                            xml_.position_text(event_.begin) + ")");
  }
  // Searches from the innermost declaration outwards, so a prefix declared again on a nested
  // element takes its newer meaning there.
  Space resolve(std::string_view prefix) const {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      if (it->prefix == prefix) return it->space;
    }
    return prefix.empty() ? Space::none : Space::unknown;
  }
  // The local name is a view into the event's name and is used only while that event is current.
  ElementName element_name() const {
    const std::string_view name = event_.name;
    const std::size_t colon = name.find(':');
    if (colon == std::string_view::npos) {
      // Declarations change rarely; the default namespace is resolved once per change.
      if (!default_space_) default_space_ = resolve({});
      return {*default_space_, name};
    }
    return {resolve(name.substr(0, colon)), name.substr(colon + 1)};
  }
  // An unprefixed attribute of the element, or one whose prefix names `space`.
  const XmlAttribute* attribute(std::string_view local, Space space = Space::none) const {
    for (const XmlAttribute& a : xml_.attributes()) {
      // An unprefixed attribute belongs to no namespace, whatever the default namespace is, so the
      // whole written name is compared: asking for "path" does not find "p:path".
      if (space == Space::none) {
        if (a.name == local) return &a;
        continue;
      }
      // The prefix is resolved and not compared as text, so a document may bind any prefix it
      // likes to the namespace.
      const std::size_t colon = a.name.find(':');
      if (colon != std::string_view::npos && a.name.substr(colon + 1) == local &&
          resolve(a.name.substr(0, colon)) == space) {
        return &a;
      }
    }
    return nullptr;
  }
  // Decodes the attribute's text and puts the validation prefix before the decoder's own message,
  // so that a bad value reads like the other validation errors.
  base::Result<std::string_view> value(const XmlAttribute& a) {
    auto decoded = xml_.decode(a);
    if (!decoded.ok()) return base::make_error(std::string(validation_failed) + decoded.error());
    return decoded;
  }
  base::Result<std::uint32_t> u32_of(const XmlAttribute& a);
  base::Result<float> float_of(const XmlAttribute& a);
  base::Result<std::optional<std::uint32_t>> optional_u32(std::string_view local);
  base::Result<std::uint32_t> required_u32(std::string_view local);
  base::Result<std::optional<float>> optional_float(std::string_view local);
  base::Result<float> required_float(std::string_view local);
  base::Result<Rgba8> required_color(std::string_view local);
  base::Result<std::optional<std::string>> optional_text(std::string_view local,
                                                         Space space = Space::none);
  base::Result<Transform> transform();
  // All resource kinds share one set of ids, so an object and a colour group cannot both be number
  // 5.
  base::Result<void> claim_id(std::uint32_t id) {
    if (!ids_.insert(id).second) return invalid("Duplicate resource id " + std::to_string(id));
    return {};
  }
  base::Result<std::uint32_t> claimed_id();  // the required id, claimed as a resource id
  base::Result<At> open_element(At parent, bool empty);
  base::Result<void> read_model_unit();
  base::Result<void> check_required_extensions();
  base::Result<At> open_model(const ElementName& element);
  base::Result<At> open_in_model(const ElementName& element);
  base::Result<At> open_in_resources(const ElementName& element);
  base::Result<At> open_object();
  base::Result<void> read_texture2d();
  base::Result<At> open_shape(ObjectKind kind, At opened);
  base::Result<At> open_beam_lattice();
  base::Result<void> read_vertex();
  base::Result<void> read_triangle();
  template <typename Placement>
  base::Result<Placement> read_placement();
  base::Result<void> read_beam();
  base::Result<void> read_tex2coord();

  XmlPullReader xml_;
  XmlEvent event_;
  Model model_;
  std::vector<Declaration> scopes_;
  mutable std::optional<Space> default_space_;  // reset whenever scopes_ changes
  std::set<std::uint32_t> ids_;
  std::set<std::string> metadata_names_;
  // The object being filled, stored in the model. open_object sets it, and the readers for shapes,
  // vertices, triangles, components and beams write through it.
  Object* object_ = nullptr;
  // The colour list being filled, in either the base materials or the colour groups; set when the
  // group's element opens.
  std::vector<Rgba8>* colors_ = nullptr;
  // The texture coordinate group being filled; set when its element opens.
  TextureCoordinateGroup* coordinates_ = nullptr;
  // Serves two checks: a second <build> is refused at once, and a document without one is refused
  // at its end.
  bool build_seen_ = false;
};

// Accepts surrounding spaces, one '+' and leading zeros, so " +0007 " reads as 7. Leading zeros go
// before the length test so that padding does not count against the ten digits; the last digit is
// kept, so "000" still reads as 0.
base::Result<std::uint32_t> ModelParser::u32_of(const XmlAttribute& a) {
  auto text = value(a);
  if (!text.ok()) return std::move(text).take_error();
  std::string_view digits = trim(*text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // Plain decimal digits, the common case, without a library call.
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  // Ten decimal digits fit in 64 bits, so a value such as 4294967296 is held exactly and then
  // refused by the range test below.
  std::uint64_t out = 0;
  // Longer text still runs through the loop, where the unsigned sum may wrap, but the result is
  // discarded because `ok` is already false.
  bool ok = !digits.empty() && digits.size() <= 10;
  for (const char c : digits) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    out = out * 10 + static_cast<unsigned>(c - '0');
  }
  if (!ok || out > 0xFFFFFFFFu) {
    return invalid("<" + std::string(event_.name) + "> attribute " + std::string(a.name) + " '" + std::string(*text) +
                   "' is not an unsigned 32-bit integer");
  }
  return static_cast<std::uint32_t>(out);
}

base::Result<float> ModelParser::float_of(const XmlAttribute& a) {
  auto text = value(a);
  if (!text.ok()) return std::move(text).take_error();
  std::string_view digits = trim(*text);
  // from_chars does not accept a leading '+', so it is removed first.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  float out = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // The whole text must be used up, which refuses "1.5mm". A magnitude outside the range of float,
  // such as 1e50, is an error here and does not become infinity.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
    return invalid("<" + std::string(event_.name) + "> attribute " + std::string(a.name) + " '" +
                   std::string(*text) + "' is not a number");
  }
  return out;
}

// Keeps three outcomes apart: a missing attribute gives an empty optional, a malformed one an
// error, a good one its value. Callers therefore do not mistake a bad value for an absent one.
base::Result<std::optional<std::uint32_t>> ModelParser::optional_u32(std::string_view local) {
  const XmlAttribute* a = attribute(local);
  if (a == nullptr) return std::optional<std::uint32_t>{};
  auto v = u32_of(*a);
  if (!v.ok()) return std::move(v).take_error();
  return std::optional<std::uint32_t>(*v);
}

base::Result<std::uint32_t> ModelParser::required_u32(std::string_view local) {
  auto v = optional_u32(local);
  if (!v.ok()) return std::move(v).take_error();
  // The error case has been handled, so this tests the optional inside the result, which is empty
  // when the attribute is missing.
  if (!*v)
    return invalid("<" + std::string(event_.name) + "> is missing its " + std::string(local) +
                   " attribute");
  // The first star opens the result, the second the optional inside it.
  return **v;
}

// Works like optional_u32: only absence gives the empty optional, while unreadable text is an
// error.
base::Result<std::optional<float>> ModelParser::optional_float(std::string_view local) {
  const XmlAttribute* a = attribute(local);
  if (a == nullptr) return std::optional<float>{};
  auto v = float_of(*a);
  if (!v.ok()) return std::move(v).take_error();
  return std::optional<float>(*v);
}

base::Result<float> ModelParser::required_float(std::string_view local) {
  auto v = optional_float(local);
  if (!v.ok()) return std::move(v).take_error();
  if (!*v)
    return invalid("<" + std::string(event_.name) + "> is missing its " + std::string(local) +
                   " attribute");
  return **v;
}

base::Result<Rgba8> ModelParser::required_color(std::string_view local) {
  const XmlAttribute* a = attribute(local);
  if (a == nullptr)
    return invalid("<" + std::string(event_.name) + "> is missing its " + std::string(local) +
                   " attribute");
  auto text = value(*a);
  if (!text.ok()) return std::move(text).take_error();
  const std::string_view hex = trim(*text);
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Alpha starts at 255, so the six-digit form comes out opaque.
  Rgba8 out{0, 0, 0, 255};
  // The length is tested first, so `hex[0]` is not read from an empty value.
  bool ok = (hex.size() == 7 || hex.size() == 9) && hex[0] == '#';
  // Takes two digits at a time behind the '#', with `i / 2` as the channel: "#FF8000" gives 255,
  // 128, 0 and keeps alpha 255, while nine characters allow a fourth round that sets alpha.
  for (std::size_t i = 0; ok && i + 1 < hex.size(); i += 2) {
    const int hi = nibble(hex[i + 1]), lo = i + 2 < hex.size() ? nibble(hex[i + 2]) : -1;
    if (hi < 0 || lo < 0)
      ok = false;
    else
      out[i / 2] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  if (!ok)
    return invalid("<" + std::string(event_.name) + "> colour '" + std::string(hex) +
                   "' is not #RRGGBB or #RRGGBBAA");
  return out;
}

// Copies the decoded text into a string of its own, so the result can be kept in the model. An
// attribute that is present but empty gives an empty string, not an empty optional.
base::Result<std::optional<std::string>> ModelParser::optional_text(std::string_view local,
                                                                    Space space) {
  const XmlAttribute* a = attribute(local, space);
  if (a == nullptr) return std::optional<std::string>{};
  auto text = value(*a);
  if (!text.ok()) return std::move(text).take_error();
  return std::optional<std::string>(std::string(*text));
}

// Without the attribute the placement is the identity; with it, exactly twelve numbers separated
// by one or more spaces are required.
base::Result<Transform> ModelParser::transform() {
  const XmlAttribute* a = attribute("transform");
  if (a == nullptr) return identity_transform;
  auto text = value(*a);
  if (!text.ok()) return std::move(text).take_error();
  // Row vectors times a 4 × 3 matrix: m00 m01 m02 m10 m11 m12 m20 m21 m22 m30 m31 m32.
  std::array<float, 12> m{};
  std::string_view rest = *text;
  for (std::size_t i = 0; i < 12; ++i) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    // At the last number find() returns npos, which the minimum turns into the length of the rest.
    const std::size_t space = std::min(rest.find(' '), rest.size());
    std::string_view number = rest.substr(0, space);
    if (number.starts_with('+')) number.remove_prefix(1);
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), m[i]);
    // With fewer than twelve numbers the rest runs out and `number` is empty, so a short list
    // fails here; a long one is caught after the loop.
    if (number.empty() || error != std::errc() || end != number.data() + number.size()) {
      return invalid("<" + std::string(event_.name) + "> transform '" + std::string(*text) +
                     "' is not 12 numbers");
    }
    rest.remove_prefix(space);
  }
  if (!trim(rest).empty())
    return invalid("<" + std::string(event_.name) + "> transform '" + std::string(*text) +
                   "' is not 12 numbers");
  // Widens the four rows of three to a 4 × 4 matrix by adding the column 0, 0, 0, 1. The
  // translation m[9] to m[11] lands in the last row, at elements 12 to 14.
  return Transform{m[0], m[1], m[2], 0, m[3], m[4],  m[5],  0,
                   m[6], m[7], m[8], 0, m[9], m[10], m[11], 1};
}

// Claiming the id before anything is stored under it means the callers' insertions into the
// model's tables do not meet an earlier entry from the same kind.
base::Result<std::uint32_t> ModelParser::claimed_id() {
  auto id = required_u32("id");
  if (!id.ok()) return std::move(id).take_error();
  if (auto claimed = claim_id(*id); !claimed.ok()) return std::move(claimed).take_error();
  return *id;
}

// A missing attribute leaves the unit that Model starts with; a name outside the table is an error
// and does not fall back to that unit.
base::Result<void> ModelParser::read_model_unit() {
  auto unit = optional_text("unit");
  if (!unit.ok()) return std::move(unit).take_error();
  if (!*unit) return {};
  static constexpr std::pair<std::string_view, ModelUnit> units[] = {
      {"micron", ModelUnit::micron},
      {"millimeter", ModelUnit::millimeter},
      {"centimeter", ModelUnit::centimeter},
      {"inch", ModelUnit::inch},
      {"foot", ModelUnit::foot},
      {"meter", ModelUnit::meter}};
  const std::optional<ModelUnit> named = value_named(units, **unit);
  if (!named) return invalid("Unknown model unit '" + **unit + "'");
  model_.unit = *named;
  return {};
}

// The attribute lists namespace prefixes, not URIs. They can be resolved here because run() has
// already recorded the xmlns declarations of the <model> element itself.
base::Result<void> ModelParser::check_required_extensions() {
  auto required = optional_text("requiredextensions");
  if (!required.ok()) return std::move(required).take_error();
  if (!*required) return {};
  std::string_view rest = **required;
  // Trimming in each round also drops the spaces between prefixes, so the loop ends when no prefix
  // is left.
  while (!(rest = trim(rest)).empty()) {
    const std::size_t space_at = std::min(rest.find(' '), rest.size());
    const std::string_view prefix = rest.substr(0, space_at);
    const Space s = resolve(prefix);
    // A prefix that was not declared resolves to `unknown` and is refused. The slice namespace is
    // refused as well, although its URI is recognised; when it is not listed as required, its
    // elements are merely skipped.
    if (s != Space::material && s != Space::production && s != Space::beamlattice &&
        s != Space::core) {
      return invalid("Required extension '" + std::string(prefix) + "' is not supported");
    }
    rest.remove_prefix(space_at);
  }
  return {};
}

// A wrong document element is reported as a structural error, not a validation error, as there is
// no model to validate.
base::Result<At> ModelParser::open_model(const ElementName& element) {
  if (!element.is(Space::core, "model"))
    return base::make_error(std::string(invalid_structure) +
                            "the document element is not a 3MF <model>");
  if (auto unit = read_model_unit(); !unit.ok()) return std::move(unit).take_error();
  if (auto required = check_required_extensions(); !required.ok())
    return std::move(required).take_error();
  return At::model;
}

base::Result<At> ModelParser::open_in_model(const ElementName& element) {
  if (element.is(Space::core, "metadata")) {
    auto name = optional_text("name");
    if (!name.ok()) return std::move(name).take_error();
    if (!*name) return invalid("<metadata> is missing its name attribute");
    // Names are compared as written. The name is checked but the content is not kept, since the
    // element is a leaf and run() passes over text.
    if (!metadata_names_.insert(**name).second)
      return invalid("Duplicate metadata name '" + **name + "'");
    return At::leaf;
  }
  if (element.is(Space::core, "resources")) return At::resources;
  if (element.is(Space::core, "build")) {
    if (build_seen_) return invalid("Repeated <build> element");
    build_seen_ = true;
    return At::build;
  }
  // Other elements are skipped together with everything inside them.
  return At::leaf;
}

// Stores the object before its children are read, so that the readers of its mesh or components
// can fill it in place.
base::Result<At> ModelParser::open_object() {
  auto id = claimed_id();
  if (!id.ok()) return std::move(id).take_error();
  Object object;
  object.id = *id;
  auto type = optional_text("type");
  if (!type.ok()) return std::move(type).take_error();
  if (*type) {
    static constexpr std::pair<std::string_view, ObjectType> types[] = {
        {"model", ObjectType::model},
        {"support", ObjectType::support},
        {"solidsupport", ObjectType::solidsupport},
        {"surface", ObjectType::surface},
        {"other", ObjectType::other}};
    const std::optional<ObjectType> named = value_named(types, **type);
    if (!named) return invalid("Unknown object type '" + **type + "'");
    object.type = *named;
  }
  auto pid = optional_u32("pid");
  if (!pid.ok()) return std::move(pid).take_error();
  auto pindex = optional_u32("pindex");
  if (!pindex.ok()) return std::move(pindex).take_error();
  // Both references are kept as written; whether a resource with that id exists is not checked
  // while reading.
  object.pid = *pid;
  object.pindex = *pindex;
  // The id has just been claimed, so this inserts a new entry. `object_` must point at the stored
  // object, because the local one has been moved from and ends with this call.
  object_ = &model_.objects.emplace(object.id, std::move(object)).first->second;
  return At::object;
}

// Records only where the image is and what type it has; the image itself is not opened here. The
// id, the path and the content type are all required.
base::Result<void> ModelParser::read_texture2d() {
  auto id = claimed_id();
  if (!id.ok()) return std::move(id).take_error();
  auto path = optional_text("path");
  if (!path.ok()) return std::move(path).take_error();
  auto content_type = optional_text("contenttype");
  if (!content_type.ok()) return std::move(content_type).take_error();
  if (!*path) return invalid("<texture2d> is missing its path attribute");
  if (!*content_type) return invalid("<texture2d> is missing its contenttype attribute");
  model_.textures[*id] = Texture2d{std::move(**path), std::move(**content_type)};
  return {};
}

base::Result<At> ModelParser::open_in_resources(const ElementName& element) {
  if (element.is(Space::core, "object")) return open_object();
  // Base materials belong to the core namespace; some writers put them under the
  // materials namespace, which is read the same.
  if (element.is(Space::core, "basematerials") || element.is(Space::material, "basematerials") ||
      element.is(Space::material, "colorgroup")) {
    auto id = claimed_id();
    if (!id.ok()) return std::move(id).take_error();
    // The local name alone is enough, since the condition above lets through only "basematerials"
    // and "colorgroup".
    const bool base = element.local == "basematerials";
    // Creates an empty list under the new id and directs the colours that follow into it; a group
    // without children stays in the model as an empty list.
    colors_ = &(base ? model_.base_materials : model_.color_groups)[*id];
    return base ? At::basematerials : At::colorgroup;
  }
  if (element.is(Space::material, "texture2d")) {
    if (auto read = read_texture2d(); !read.ok()) return std::move(read).take_error();
    return At::leaf;
  }
  if (element.is(Space::material, "texture2dgroup")) {
    auto id = claimed_id();
    if (!id.ok()) return std::move(id).take_error();
    auto texid = required_u32("texid");
    if (!texid.ok()) return std::move(texid).take_error();
    coordinates_ = &model_.texture_groups[*id];
    // The id of the texture is kept as written, so the <texture2d> it names may come later in the
    // document.
    coordinates_->texid = *texid;
    return At::texture2dgroup;
  }
  // These kinds are not read further, but their ids are claimed and their names recorded, so the
  // ids cannot be used again and the model still shows that such a resource was there.
  if (element.is(Space::material, "compositematerials") ||
      element.is(Space::material, "multiproperties")) {
    auto id = claimed_id();
    if (!id.ok()) return std::move(id).take_error();
    model_.other_resources[*id] = std::string(element.local);
    return At::leaf;
  }
  return At::leaf;
}

// Uses `other_geometry` as the mark for an object whose shape has not been seen. A second <mesh>,
// or a <components> after a <mesh>, finds another kind there and is refused.
base::Result<At> ModelParser::open_shape(ObjectKind kind, At opened) {
  if (object_->kind != ObjectKind::other_geometry)
    return invalid("<object> " + std::to_string(object_->id) + " has more than one shape");
  object_->kind = kind;
  return opened;
}

base::Result<At> ModelParser::open_beam_lattice() {
  // The lattice itself is the mark that one was read, so it has to be stored even when it has no
  // beams.
  if (object_->mesh.beam_lattice) return invalid("<mesh> has more than one <beamlattice>");
  BeamLattice lattice;
  auto minlength = required_float("minlength");
  if (!minlength.ok()) return std::move(minlength).take_error();
  // Required because beams without a radius of their own fall back to it.
  auto radius = required_float("radius");
  if (!radius.ok()) return std::move(radius).take_error();
  lattice.minlength = *minlength;
  lattice.radius = *radius;
  auto mode = optional_text("clippingmode");
  if (!mode.ok()) return std::move(mode).take_error();
  // Both a missing attribute and "none" leave the clipping mode that BeamLattice starts with.
  if (*mode) {
    if (**mode == "inside")
      lattice.clipping = ClippingMode::inside;
    else if (**mode == "outside")
      lattice.clipping = ClippingMode::outside;
    else if (**mode != "none")
      return invalid("Unknown clipping mode '" + **mode + "'");
  }
  // Stored before the children are read, since read_beam takes the default radius from it and
  // appends to it.
  object_->mesh.beam_lattice = std::move(lattice);
  return At::beamlattice;
}

base::Result<void> ModelParser::read_vertex() {
  // The hot element: one pass over its attributes.
  std::array<float, 3> p{};
  unsigned seen = 0;
  for (const XmlAttribute& a : xml_.attributes()) {
    // Skips names other than x, y and z; the distance from 'x' then serves as both the array index
    // and the bit number, so y is index 1 and bit 1.
    if (a.name.size() != 1 || a.name[0] < 'x' || a.name[0] > 'z') continue;
    auto v = float_of(a);
    if (!v.ok()) return std::move(v).take_error();
    p[a.name[0] - 'x'] = *v;
    seen |= 1u << (a.name[0] - 'x');
  }
  // 7 means that all three bits are set. Otherwise the slower lookups build the error for the
  // first missing axis: with only x and z, `seen` is 5 and the message names y.
  if (seen != 7) {
    for (const char* axis : {"x", "y", "z"}) {
      if (auto r = required_float(axis); !r.ok()) return std::move(r).take_error();
    }
  }
  object_->mesh.vertices.push_back(p);
  return {};
}

// Keeps vertex and property indices as read, without comparing them with the number of vertices or
// with any resource.
base::Result<void> ModelParser::read_triangle() {
  // The hot element: one pass over its attributes.
  Triangle t;
  unsigned corners = 0;
  for (const XmlAttribute& a : xml_.attributes()) {
    const std::string_view name = a.name;
    // Matches v1 to v3 and p1 to p3 by their second character, which also gives the corner's index
    // from 0 to 2.
    const bool indexed = name.size() == 2 && name[1] >= '1' && name[1] <= '3';
    if (indexed && (name[0] == 'v' || name[0] == 'p')) {
      auto v = u32_of(a);
      if (!v.ok()) return std::move(v).take_error();
      const int k = name[1] - '1';
      if (name[0] == 'v') {
        t.v[k] = *v;
        corners |= 1u << k;
      } else {
        t.p[k] = *v;
        // The flag tells an absent property index from an index of 0, which is a valid value.
        t.has_p[k] = true;
      }
    } else if (name == "pid") {
      auto v = u32_of(a);
      if (!v.ok()) return std::move(v).take_error();
      t.pid = *v;
      t.has_pid = true;
    }
  }
  // Only the three vertex corners are required; the lookups below serve to name the first one
  // missing. The property attributes may be absent.
  if (corners != 7) {
    for (const char* corner : {"v1", "v2", "v3"}) {
      if (auto r = required_u32(corner); !r.ok()) return std::move(r).take_error();
    }
  }
  object_->mesh.triangles.push_back(t);
  return {};
}

// A <component> and a build <item> both place an object: objectid, transform and p:path.
template <typename Placement>
base::Result<Placement> ModelParser::read_placement() {
  Placement placed;
  auto id = required_u32("objectid");
  if (!id.ok()) return std::move(id).take_error();
  // The object is not looked up here, so the reference is kept even if its target has not been
  // read.
  placed.object_id = *id;
  auto t = transform();
  if (!t.ok()) return std::move(t).take_error();
  placed.transform = *t;
  // Only an attribute in the production namespace counts as the path; an unprefixed one is
  // ignored. Without it the stored path is an empty optional.
  auto path = optional_text("path", Space::production);
  if (!path.ok()) return std::move(path).take_error();
  placed.path = std::move(*path);
  return placed;
}

base::Result<void> ModelParser::read_beam() {
  Beam beam;
  auto v1 = required_u32("v1");
  if (!v1.ok()) return std::move(v1).take_error();
  auto v2 = required_u32("v2");
  if (!v2.ok()) return std::move(v2).take_error();
  auto r1 = optional_float("r1");
  if (!r1.ok()) return std::move(r1).take_error();
  auto r2 = optional_float("r2");
  if (!r2.ok()) return std::move(r2).take_error();
  auto p1 = optional_u32("p1");
  if (!p1.ok()) return std::move(p1).take_error();
  beam.v1 = *v1;
  beam.v2 = *v2;
  // The first radius falls back to the lattice's, the second to the first. With a lattice radius
  // of 1, a beam giving only r1 = 2 gets 2 at both ends, and a beam giving neither gets 1 at both.
  // The lattice exists here because <beams> is recognised only inside an opened <beamlattice>.
  beam.r1 = r1->value_or(object_->mesh.beam_lattice->radius);
  beam.r2 = r2->value_or(beam.r1);
  beam.p1 = *p1;
  object_->mesh.beam_lattice->beams.push_back(beam);
  return {};
}

// Both coordinates are required, and pairs are appended in document order to the group opened
// last.
base::Result<void> ModelParser::read_tex2coord() {
  auto u = required_float("u");
  if (!u.ok()) return std::move(u).take_error();
  auto v = required_float("v");
  if (!v.ok()) return std::move(v).take_error();
  coordinates_->coordinates.push_back({*u, *v});
  return {};
}

// Reads the element whose parent is `parent` and says what its children are read as.
base::Result<At> ModelParser::open_element(At parent, bool empty) {
  // The element's meaning depends on both its parent and its namespace. A name not expected under
  // that parent gives At::leaf without an error, so foreign extensions are skipped with their
  // whole content.
  const ElementName element = element_name();
  // A leaf element read by `read`: its error, or At::leaf.
  auto leaf = [](base::Result<void> read) -> base::Result<At> {
    if (!read.ok()) return std::move(read).take_error();
    return At::leaf;
  };
  switch (parent) {
    case At::document:
      return open_model(element);
    case At::model:
      return open_in_model(element);
    case At::resources:
      return open_in_resources(element);
    case At::object:
      if (element.is(Space::core, "mesh")) return open_shape(ObjectKind::mesh, At::mesh);
      if (element.is(Space::core, "components"))
        return open_shape(ObjectKind::components, At::components);
      return At::leaf;
    case At::mesh:
      if (element.is(Space::core, "vertices")) return At::vertices;
      if (element.is(Space::core, "triangles")) return At::triangles;
      if (element.is(Space::beamlattice, "beamlattice")) return open_beam_lattice();
      return At::leaf;
    case At::vertices:
      if (element.is(Space::core, "vertex")) return leaf(read_vertex());
      return At::leaf;
    case At::triangles:
      if (element.is(Space::core, "triangle")) return leaf(read_triangle());
      return At::leaf;
    case At::components:
      // The reference is complete with its attributes, so the element is a leaf after being
      // stored.
      if (element.is(Space::core, "component")) {
        auto c = read_placement<Component>();
        if (!c.ok()) return std::move(c).take_error();
        object_->components.push_back(std::move(*c));
      }
      return At::leaf;
    case At::build:
      if (element.is(Space::core, "item")) {
        auto item = read_placement<BuildItem>();
        if (!item.ok()) return std::move(item).take_error();
        model_.build.push_back(std::move(*item));
      }
      return At::leaf;
    case At::beamlattice:
      if (element.is(Space::beamlattice, "beams")) return At::beams;
      return At::leaf;
    case At::beams:
      if (element.is(Space::beamlattice, "beam")) return leaf(read_beam());
      return At::leaf;
    case At::basematerials:
    case At::colorgroup:
      // The two groups share the list behind `colors_` and differ only in names: <base> keeps its
      // colour in "displaycolor", <color> in "color". A <base> is accepted under either namespace,
      // as its group is.
      if (parent == At::basematerials
              ? (element.is(Space::core, "base") || element.is(Space::material, "base"))
              : element.is(Space::material, "color")) {
        auto color = required_color(parent == At::basematerials ? "displaycolor" : "color");
        if (!color.ok()) return std::move(color).take_error();
        colors_->push_back(*color);
      }
      return At::leaf;
    case At::texture2dgroup:
      if (element.is(Space::material, "tex2coord")) return leaf(read_tex2coord());
      return At::leaf;
    // run() does not call this function below a leaf; the case completes the switch.
    case At::leaf:
      break;
  }
  (void)empty;
  return At::leaf;
}

base::Result<Model> ModelParser::run() {
  // Grows by one entry for each start tag and shrinks by one for each end tag, so the back
  // describes the innermost open element and `document` stays at the bottom.
  std::vector<At> stack{At::document};
  for (;;) {
    auto next = xml_.next();
    // Errors from the XML reader mean the text is not well formed or not readable, so they carry
    // the structural prefix.
    if (!next.ok()) return base::make_error(std::string(invalid_structure) + next.error());
    event_ = *next;
    if (event_.kind == XmlEventKind::end_of_document) break;
    if (event_.kind == XmlEventKind::text) continue;
    if (event_.kind == XmlEventKind::end_element) {
      // Drops the declarations of the element that has just closed. This relies on depth() no
      // longer counting that element at its end event.
      while (!scopes_.empty() && scopes_.back().depth > xml_.depth()) {
        scopes_.pop_back();
        default_space_.reset();
      }
      stack.pop_back();
      continue;
    }
    const bool empty = event_.kind == XmlEventKind::empty_element;
    // An empty element is not counted by depth(), so one is added for its declarations. Inside two
    // open elements they are recorded at 3, and the loop further down removes them because 3 is
    // above 2.
    const std::size_t depth = empty ? xml_.depth() + 1 : xml_.depth();
    // Declarations are recorded before open_element runs, because an element may use a prefix that
    // it declares itself.
    for (const XmlAttribute& a : xml_.attributes()) {
      if (a.name == "xmlns" || a.name.starts_with("xmlns:")) {
        auto uri = value(a);
        if (!uri.ok()) return std::move(uri).take_error();
        default_space_.reset();
        // "xmlns" has five characters and declares the default namespace under an empty prefix;
        // for "xmlns:m" the name after the colon starts at 6 and gives "m".
        scopes_.push_back({std::string(a.name.size() > 5 ? a.name.substr(6) : std::string_view{}),
                           space_of_uri(*uri), depth});
      }
    }
    // Stays a leaf when the parent is one, which carries the skipping down through a whole
    // subtree.
    At opened = At::leaf;
    if (stack.back() != At::leaf) {
      auto result = open_element(stack.back(), empty);
      if (!result.ok()) return std::move(result).take_error();
      opened = *result;
    }
    // An empty element has no end event, so its declarations end here and nothing is pushed; a
    // push would leave the stack one entry too deep for the elements that follow.
    if (empty) {
      while (!scopes_.empty() && scopes_.back().depth > xml_.depth()) {
        scopes_.pop_back();
        default_space_.reset();
      }
    } else {
      stack.push_back(opened);
    }
  }
  // Can be decided only after the whole document has been read. An empty <build/> is enough to
  // pass.
  if (!build_seen_)
    return base::make_error(std::string(validation_failed) + "Missing required <build> element");
  return std::move(model_);
}

}  // namespace

// Uses a new parser for each call, so calls share no state, and the strings in the returned model
// are copies that do not refer to `part`.
base::Result<Model> read_model(std::string_view part) {
  return ModelParser(part).run();
}

}  // namespace korvaine::threemf
