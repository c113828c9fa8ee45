/*
 * Turns the text of a COLLADA file into a plain Document, or into an error text that names a line.
 * read_collada parses the text in place with pugixml, checks the root element and the nesting
 * depth, then has a Reader walk the tree and copy out what the Document holds. The Reader looks up
 * line numbers in the same buffer the parser worked on, so that buffer must outlive it. A failure
 * anywhere in the walk is thrown as ReadFailure and becomes the returned error at the outer call.
 * Long float arrays are cut at whitespace and may be parsed by several tasks, which is why the
 * Reader's methods are const and share no mutable state.
 */
#include "formats/collada/collada_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <pugixml.hpp>
#include <string_view>
#include <tuple>
#include <utility>

#include "libs/base/parallel.h"

namespace korvaine::collada {

namespace {

// Thrown inside the reader only; read_collada turns it into the error text.
struct ReadFailure {
  // The finished message. It is kept as plain text so that a failure caught in one parallel chunk
  // can be stored and thrown again unchanged on the calling thread.
  std::string text;
};

// The four whitespace characters of XML. Unlike std::isspace this ignores the locale and does not
// take vertical tabs or form feeds.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns a view into the same characters, so the argument's storage must outlive the result. Text
// of nothing but whitespace becomes an empty view.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Calls visit(token, offset in text) for each whitespace-separated token; stops when it
// returns false.
template <class Visit>
void for_each_token(std::string_view text, Visit&& visit) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    while (i < n && is_space(text[i])) ++i;
    // Trailing whitespace ends the loop here; without this the visitor would get an empty token at
    // the end.
    if (i == n) break;
    const std::size_t start = i;
    while (i < n && !is_space(text[i])) ++i;
    // The offset counts from the start of `text`, not of the file; callers add it to their own
    // base pointer to find the line of a bad token.
    if (!visit(text.substr(start, i - start), start)) return;
  }
}

// The xs:float forms: a decimal with optional sign, fraction and exponent, or INF, -INF, NaN
// (std::from_chars also takes "inf", "nan" and "infinity" in any case). Values beyond the f32
// range become infinities or zeros as strtof makes them.
bool parse_float(std::string_view token, float& out) {
  // std::from_chars refuses a leading plus, so one is dropped. "+1.5" is read as 1.5, while "+-1",
  // "++1" and a lone "+" keep theirs and are refused below.
  if (token.size() > 1 && token[0] == '+' && token[1] != '-' && token[1] != '+') token.remove_prefix(1);
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), out);
  // The whole token must be a number: "1.5x" stops at the x and is refused rather than read as
  // 1.5.
  if (end != token.data() + token.size()) return false;
  // On a range error from_chars leaves `out` untouched, so strtof supplies the value: "1e50"
  // becomes infinity. The copy is needed because strtof wants a terminating null, which a view
  // into the middle of a list does not have.
  if (error == std::errc::result_out_of_range) {
    const std::string copy(token);
    out = std::strtof(copy.c_str(), nullptr);
    return true;
  }
  // For an empty token the end pointer already matches the end of the token, so it is the error
  // code that refuses it.
  return error == std::errc();
}

// Accepts a token only when all of it is an integer that fits the type. For 32-bit unsigned, "-1",
// "4294967296", "3.0" and "+3" are refused, as is an empty token.
template <class Integer>
bool parse_integer(std::string_view token, Integer& out) {
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), out);
  return error == std::errc() && end == token.data() + token.size();
}

// Quotes file text for a message, cut after 64 bytes so that a huge run of characters without
// whitespace does not end up whole in the error.
std::string quoted(std::string_view text) {
  constexpr std::size_t shown = 64;
  if (text.size() > shown) return "\"" + std::string(text.substr(0, shown)) + "…\"";
  return "\"" + std::string(text) + "\"";
}

// Converts parsed XML elements into the document's structs, one method per kind of element, each
// returning its struct by value. It owns neither the buffer nor the options, so both must outlive
// it. Its methods change no members, which lets float_chunk run on several threads at once.
// pugixml gives empty names, values and child lists for absent nodes, and many methods lean on
// that instead of testing each lookup.
class Reader {
 public:
  Reader(const char* buffer, std::size_t size, const ReadOptions& options)
      : buffer_(buffer), size_(size), options_(options) {}

  std::size_t line_of_offset(std::ptrdiff_t offset) const {
    if (offset < 0) return 1;
    // Clamped so that the count below never runs past the buffer.
    const std::size_t end = std::min(static_cast<std::size_t>(offset), size_);
    return 1 + static_cast<std::size_t>(std::count(buffer_, buffer_ + end, '\n'));
  }
  std::size_t line_of(const pugi::xml_node& node) const { return line_of_offset(node.offset_debug()); }
  // The line of a character inside the node's text (the text lies in the parsed buffer).
  std::size_t line_of_text(const char* at) const {
    // Text that does not lie in the buffer, such as the static empty string pugixml returns for a
    // missing value, has no line of its own.
    if (at >= buffer_ && at <= buffer_ + size_) return line_of_offset(at - buffer_);
    return 1;
  }

  [[noreturn]] void fail(std::size_t line, const std::string& what) const {
    throw ReadFailure{"line " + std::to_string(line) + ": " + what};
  }

  // Names an element for a message, with its id when it has one, for example float_array
  // "positions"; an absent and an empty id are treated alike.
  std::string element_label(const pugi::xml_node& node) const {
    const char* id = node.attribute("id").value();
    if (*id) return std::string(node.name()) + " " + quoted(id);
    return node.name();
  }

  // The fallback stands in for a missing attribute alone. One that is present but empty or
  // malformed fails the read, so a damaged count or offset is not quietly taken as the default.
  template <class Integer>
  Integer integer_attribute(const pugi::xml_node& node, const char* name, Integer fallback) const {
    const pugi::xml_attribute attribute = node.attribute(name);
    if (!attribute) return fallback;
    Integer value{};
    const std::string_view text = trim(attribute.value());
    if (!parse_integer(text, value)) {
      fail(line_of(node), "invalid number " + quoted(text) + " in attribute " + name + " of " + node.name());
    }
    return value;
  }

  // Keeps an absent attribute (nullopt) apart from one written as an empty string.
  std::optional<std::string> optional_attribute(const pugi::xml_node& node, const char* name) const {
    const pugi::xml_attribute attribute = node.attribute(name);
    if (!attribute) return std::nullopt;
    return std::string(attribute.value());
  }

  // The limit itself is allowed: with a maximum of 1000, 1000 items pass and 1001 fail.
  void check_items(const pugi::xml_node& node, std::uint64_t count) const {
    if (count > options_.max_array_items) {
      fail(line_of(node), element_label(node) + " holds more than " + std::to_string(options_.max_array_items) +
                              " items");
    }
  }

  // Integers of an index list (`p`, `vcount`, `v`).
  template <class Integer>
  std::vector<Integer> integers(const pugi::xml_node& node) const {
    std::vector<Integer> out;
    // The token offsets below count from this pointer, so text + at is the token's place in the
    // parsed buffer.
    const char* text = node.child_value();
    for_each_token(text, [&](std::string_view token, std::size_t at) {
      Integer value{};
      if (!parse_integer(token, value)) {
        fail(line_of_text(text + at), "invalid number " + quoted(token) + " in " + element_label(node));
      }
      out.push_back(value);
      // Checked after each item, so an oversized list stops one item past the limit instead of
      // filling memory first.
      check_items(node, out.size());
      return true;
    });
    return out;
  }

  // Reads a float list of any length. Short lists, or a missing `parallel` option, go through
  // float_chunk in one call; long ones are cut into chunks, parsed separately and joined in order,
  // so the numbers come out in the same sequence either way.
  std::vector<float> floats(const pugi::xml_node& node) const {
    const char* text = node.child_value();
    const std::string_view all(text);
    // About 3 ns a byte of number text; chunks of about 200 µs each when the pool pays.
    constexpr double text_byte_ns = 3;
    // 65536 bytes, which at 3 ns a byte is about 197 µs of work. Text under two chunks, 131072
    // bytes, is parsed serially.
    constexpr std::size_t chunk_bytes = 1 << 16;
    if (!options_.parallel || all.size() < 2 * chunk_bytes ||
        !base::parallel_pays(double(all.size()) * text_byte_ns)) {
      return float_chunk(node, text, 0, all.size());
    }
    // Chunks end at whitespace, so no token is split.
    std::vector<std::size_t> starts{0};
    while (true) {
      // Each cut is made at least a full chunk after the last and then moved forward to the next
      // whitespace. A number covering bytes 65530 to 65540 therefore stays whole in the first
      // chunk, and the second starts at byte 65541.
      std::size_t next = starts.back() + chunk_bytes;
      while (next < all.size() && !is_space(all[next])) ++next;
      // No cut remains before the end of the text, so the last chunk takes the rest, however
      // short.
      if (next >= all.size()) break;
      starts.push_back(next);
    }
    // The end of the text closes the list, so chunk i always spans starts[i] to starts[i + 1].
    starts.push_back(all.size());
    const std::size_t chunks = starts.size() - 1;
    // Each task writes just the slot with its own index in these two vectors, which are sized
    // beforehand, so no lock is needed.
    std::vector<std::vector<float>> parts(chunks);
    std::vector<std::optional<std::string>> failures(chunks);
    // Failures are caught inside the task and stored as text, so neither kind of exception leaves
    // the callback into whatever runs it.
    options_.parallel(chunks, [&](std::size_t chunk) {
      try {
        parts[chunk] = float_chunk(node, text, starts[chunk], starts[chunk + 1]);
      } catch (const ReadFailure& failure) {
        failures[chunk] = failure.text;
      } catch (const std::bad_alloc&) {
        failures[chunk] = "out of memory";
      }
    });
    // Failures are looked at in chunk order, so with several bad chunks the one earliest in the
    // text is reported, whichever task finished first.
    for (const auto& failure : failures) {
      if (failure) throw ReadFailure{*failure};
    }
    std::size_t total = 0;
    for (const auto& part : parts) total += part.size();
    // Each chunk checked its own count alone. With a limit of 1000, two chunks of 600 numbers both
    // pass, and the total of 1200 is refused here, before the joined vector is reserved.
    check_items(node, total);
    std::vector<float> out;
    out.reserve(total);
    for (auto& part : parts) {
      out.insert(out.end(), part.begin(), part.end());
      // Swapping with an empty vector releases the chunk's memory as soon as it is copied; clear()
      // would keep the capacity until the end.
      std::vector<float>().swap(part);
    }
    return out;
  }

  // Parses the numbers in bytes [begin, end) of `text`. Neither bound may fall inside a number, or
  // its two halves would be read as separate values.
  std::vector<float> float_chunk(const pugi::xml_node& node, const char* text, std::size_t begin,
                                 std::size_t end) const {
    std::vector<float> out;
    // About one number per four bytes of text, never more than the text can hold.
    out.reserve(std::min<std::size_t>((end - begin) / 4, options_.max_array_items));
    for_each_token(std::string_view(text + begin, end - begin), [&](std::string_view token, std::size_t at) {
      float value = 0.0f;
      if (!parse_float(token, value)) {
        // `at` counts from the start of the chunk, so `begin` is added back to find the token's
        // place in the buffer.
        fail(line_of_text(text + begin + at), "invalid number " + quoted(token) + " in " + element_label(node));
      }
      out.push_back(value);
      check_items(node, out.size());
      return true;
    });
    return out;
  }

  // Reads a list whose length is set by its element, such as the 16 numbers of a matrix. Any other
  // count fails the read, so callers may copy or index the result without checking its size.
  std::vector<float> fixed_floats(const pugi::xml_node& node, std::size_t expected) const {
    std::vector<float> values = float_chunk(node, node.child_value(), 0, std::strlen(node.child_value()));
    if (values.size() != expected) {
      fail(line_of(node), std::string(node.name()) + " holds " + std::to_string(values.size()) +
                              " numbers instead of " + std::to_string(expected));
    }
    return values;
  }

  Input input(const pugi::xml_node& node) const {
    Input in;
    in.semantic = node.attribute("semantic").value();
    in.source = node.attribute("source").value();
    in.offset = integer_attribute<std::uint64_t>(node, "offset", 0);
    // `set` stays empty when the attribute is absent, which keeps "no set" apart from set 0. The
    // fallback passed here is never used, since the attribute is known to exist.
    if (node.attribute("set")) in.set = integer_attribute<std::uint32_t>(node, "set", 0);
    return in;
  }

  // A null parent gives an empty list, so callers can pass the result of a child lookup directly.
  std::vector<Input> inputs(const pugi::xml_node& parent) const {
    std::vector<Input> out;
    for (pugi::xml_node child : parent.children("input")) out.push_back(input(child));
    return out;
  }

  Source source(const pugi::xml_node& node) const {
    Source src;
    src.id = node.attribute("id").value();
    for (pugi::xml_node child : node.children()) {
      const std::string_view name = child.name();
      // The first recognised array settles the kind and ends the search; later arrays in the same
      // source are ignored.
      if (src.kind != ArrayKind::None) break;
      if (name == "float_array") {
        src.kind = ArrayKind::Float;
        src.floats = floats(child);
      } else if (name == "Name_array" || name == "IDREF_array") {
        src.kind = name == "Name_array" ? ArrayKind::Name : ArrayKind::Idref;
        for_each_token(child.child_value(), [&](std::string_view token, std::size_t) {
          src.names.emplace_back(token);
          check_items(child, src.names.size());
          return true;
        });
      } else if (name == "int_array") {
        // Integer and boolean arrays are recorded by kind alone; their values are not read.
        src.kind = ArrayKind::Int;
      } else if (name == "bool_array") {
        src.kind = ArrayKind::Bool;
      }
    }
    // Either lookup may come back null; the accessor then stays empty.
    if (pugi::xml_node accessor = node.child("technique_common").child("accessor")) {
      Accessor acc;
      acc.count = integer_attribute<std::uint64_t>(accessor, "count", 0);
      acc.offset = integer_attribute<std::uint64_t>(accessor, "offset", 0);
      // An absent stride means 1, one value per element, while absent count and offset mean 0.
      acc.stride = integer_attribute<std::uint64_t>(accessor, "stride", 1);
      for (pugi::xml_node param : accessor.children("param")) {
        // Params without a name are kept with an empty one, so a param's index still tells its
        // position in the stride.
        acc.params.push_back({param.attribute("name").value(), param.attribute("type").value()});
      }
      src.accessor = std::move(acc);
    }
    return src;
  }

  std::vector<Source> sources(const pugi::xml_node& parent) const {
    std::vector<Source> out;
    for (pugi::xml_node child : parent.children("source")) out.push_back(source(child));
    return out;
  }

  // Returns nothing for an element that is not a primitive, which lets mesh() offer it each child
  // in turn without filtering first.
  std::optional<Primitive> primitive(const pugi::xml_node& node) const {
    static constexpr std::pair<std::string_view, PrimitiveKind> kinds[] = {
        {"lines", PrimitiveKind::Lines},         {"linestrips", PrimitiveKind::Linestrips},
        {"polygons", PrimitiveKind::Polygons},   {"polylist", PrimitiveKind::Polylist},
        {"triangles", PrimitiveKind::Triangles}, {"trifans", PrimitiveKind::Trifans},
        {"tristrips", PrimitiveKind::Tristrips},
    };
    const std::string_view name = node.name();
    const auto kind = std::find_if(std::begin(kinds), std::end(kinds), [&](const auto& k) { return k.first == name; });
    if (kind == std::end(kinds)) return std::nullopt;
    Primitive prim;
    prim.kind = kind->second;
    prim.material = optional_attribute(node, "material");
    // The count is kept as written and not compared with the index lists, so users of the document
    // must not take it as their length.
    prim.count = integer_attribute<std::uint64_t>(node, "count", 0);
    prim.inputs = inputs(node);
    const bool single_p = prim.kind == PrimitiveKind::Lines || prim.kind == PrimitiveKind::Polylist ||
                          prim.kind == PrimitiveKind::Triangles;
    for (pugi::xml_node child : node.children()) {
      const std::string_view child_name = child.name();
      if (child_name == "p") {
        // For the kinds that take a single list, a further `p` is skipped without being parsed.
        if (single_p && !prim.p.empty()) continue;
        prim.p.push_back(integers<std::uint32_t>(child));
      } else if (child_name == "vcount" && prim.kind == PrimitiveKind::Polylist && prim.vcount.empty()) {
        prim.vcount = integers<std::uint32_t>(child);
      } else if (child_name == "ph" && prim.kind == PrimitiveKind::Polygons) {
        // Holes are counted but their indices are not read. A `ph` with one outline and two `h`
        // elements adds one list to `p` and 2 to `holes`.
        for (pugi::xml_node h : child.children("h")) {
          (void)h;
          ++prim.holes;
        }
        // The outline joins the same list as plain `p` elements, in document order. A `ph` without
        // a `p` adds no list, so holes can be counted with nothing stored for their outline.
        if (pugi::xml_node p = child.child("p")) prim.p.push_back(integers<std::uint32_t>(p));
      }
    }
    return prim;
  }

  Mesh mesh(const pugi::xml_node& node) const {
    Mesh m;
    m.sources = sources(node);
    if (pugi::xml_node vertices = node.child("vertices")) {
      m.vertices = Vertices{vertices.attribute("id").value(), inputs(vertices)};
    }
    // Sources and vertices are offered to primitive() again here and come back empty, so the
    // primitives keep their document order even when other elements stand between them.
    for (pugi::xml_node child : node.children()) {
      if (auto prim = primitive(child)) m.primitives.push_back(std::move(*prim));
    }
    return m;
  }

  Controller controller(const pugi::xml_node& node) const {
    Controller c;
    c.id = node.attribute("id").value();
    c.name = node.attribute("name").value();
    // A skin takes precedence: when a controller holds both, the morph is ignored and `morph`
    // stays false.
    if (pugi::xml_node skin = node.child("skin")) {
      Skin s;
      s.source = skin.attribute("source").value();
      if (pugi::xml_node bind = skin.child("bind_shape_matrix")) {
        // fixed_floats has already refused any count but 16, so the copy below exactly fills the
        // array.
        const std::vector<float> values = fixed_floats(bind, 16);
        std::array<float, 16> m{};
        std::copy(values.begin(), values.end(), m.begin());
        s.bind_shape_matrix = m;
      }
      s.sources = sources(skin);
      s.joints = inputs(skin.child("joints"));
      // Without vertex_weights this is a null node, and the inputs, vcount and v all stay empty
      // rather than failing the read.
      const pugi::xml_node weights = skin.child("vertex_weights");
      s.vertex_weights.inputs = inputs(weights);
      if (pugi::xml_node vcount = weights.child("vcount")) s.vertex_weights.vcount = integers<std::uint32_t>(vcount);
      if (pugi::xml_node v = weights.child("v")) s.vertex_weights.v = integers<std::int64_t>(v);
      c.skin = std::move(s);
    } else if (pugi::xml_node morph = node.child("morph")) {
      c.morph = true;
      c.morph_source = morph.attribute("source").value();
    }
    return c;
  }

  // The first color, param or texture child decides the result and later ones are not looked at;
  // with none of them the kind stays Empty. A malformed colour does not fail the read as a
  // malformed array does: the kind is still Color, with `color_valid` false.
  ColorOrTexture color_or_texture(const pugi::xml_node& node) const {
    ColorOrTexture out;
    for (pugi::xml_node child : node.children()) {
      const std::string_view name = child.name();
      if (name == "color") {
        out.kind = ColorOrTexture::Kind::Color;
        std::vector<float> values;
        bool parsed = true;
        for_each_token(child.child_value(), [&](std::string_view token, std::size_t) {
          float value = 0.0f;
          parsed = parsed && parse_float(token, value);
          values.push_back(value);
          // Goes on until a fifth token has been taken, which is enough to tell that there are too
          // many. "1 0 0" ends with three values and "1 1 1 1 1" stops at five, and both miss the
          // test for four.
          return values.size() <= 4;
        });
        // `parsed` stays false once a token was malformed, even though a 0 was stored in its
        // place. INF and NaN parse as floats, so they need the separate finite test.
        if (parsed && values.size() == 4 &&
            std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); })) {
          std::copy(values.begin(), values.end(), out.color.begin());
          out.color_valid = true;
        }
        return out;
      }
      if (name == "param") {
        out.kind = ColorOrTexture::Kind::Param;
        out.param = child.attribute("ref").value();
        return out;
      }
      if (name == "texture") {
        out.kind = ColorOrTexture::Kind::Texture;
        out.texture = child.attribute("texture").value();
        out.texcoord = child.attribute("texcoord").value();
        return out;
      }
    }
    return out;
  }

  // Both fields may end up empty: a `float` that is not exactly one number is dropped without an
  // error, and a `param` beside it is then not consulted.
  FloatOrParam float_or_param(const pugi::xml_node& node) const {
    FloatOrParam out;
    if (pugi::xml_node value = node.child("float")) {
      float v = 0.0f;
      if (parse_float(trim(value.child_value()), v)) out.value = v;
    } else if (pugi::xml_node param = node.child("param")) {
      out.param = param.attribute("ref").value();
    }
    return out;
  }

  Image image(const pugi::xml_node& node) const {
    Image img;
    img.id = node.attribute("id").value();
    img.name = node.attribute("name").value();
    if (pugi::xml_node init = node.child("init_from")) {
      // A `ref` child is taken before the element's own text.
      if (pugi::xml_node ref = init.child("ref")) {
        img.file = std::string(trim(ref.child_value()));
      } else if (!init.find_child([](pugi::xml_node n) { return n.type() == pugi::node_element; })) {
        // The text counts as the file just when init_from has no child elements; with some other
        // element inside, `file` stays empty. An empty init_from gives an empty string, not an
        // absent one.
        img.file = std::string(trim(init.child_value()));
      }
    }
    return img;
  }

  CommonProfile common_profile(const pugi::xml_node& node) const {
    CommonProfile profile;
    for (pugi::xml_node param : node.children("newparam")) {
      NewParam np;
      np.sid = param.attribute("sid").value();
      if (pugi::xml_node f = param.child("float")) {
        float v = 0.0f;
        // A value that does not parse leaves the kind at Other. The param is still added below, so
        // its sid can be found.
        if (parse_float(trim(f.child_value()), v)) {
          np.kind = NewParam::Kind::Float;
          np.value = v;
        }
      } else if (pugi::xml_node f4 = param.child("float4")) {
        std::vector<float> values;
        bool parsed = true;
        for_each_token(f4.child_value(), [&](std::string_view token, std::size_t) {
          float value = 0.0f;
          parsed = parsed && parse_float(token, value);
          values.push_back(value);
          return values.size() <= 4;
        });
        // Needs exactly four parsed numbers, as a colour does, but infinities and NaN are let
        // through here. Anything else leaves the kind at Other.
        if (parsed && values.size() == 4) {
          np.kind = NewParam::Kind::Float4;
          std::copy(values.begin(), values.end(), np.value4.begin());
        }
      } else if (pugi::xml_node sampler = param.child("sampler2D")) {
        np.kind = NewParam::Kind::Sampler2d;
        np.sampler_source = std::string(trim(sampler.child("source").child_value()));
      } else if (pugi::xml_node surface = param.child("surface")) {
        np.kind = NewParam::Kind::Surface;
        if (pugi::xml_node init = surface.child("init_from")) {
          np.surface_init_from = std::string(trim(init.child_value()));
          // Unlike a bad float value, a malformed mip number fails the whole read.
          np.surface_mip = integer_attribute<std::uint64_t>(init, "mip", 0);
        }
      }
      profile.newparams.push_back(std::move(np));
    }
    for (pugi::xml_node img : node.children("image")) profile.images.push_back(image(img));
    // The first technique alone is used. Its images follow those of the profile itself in the
    // list.
    const pugi::xml_node technique = node.child("technique");
    for (pugi::xml_node img : technique.children("image")) profile.images.push_back(image(img));
    static constexpr std::pair<std::string_view, ShadingKind> kinds[] = {
        {"constant", ShadingKind::Constant}, {"lambert", ShadingKind::Lambert},
        {"phong", ShadingKind::Phong},       {"blinn", ShadingKind::Blinn}};
    for (pugi::xml_node child : technique.children()) {
      const std::string_view name = child.name();
      const auto kind = std::find_if(std::begin(kinds), std::end(kinds), [&](const auto& k) { return k.first == name; });
      // Children that are not a known shading element, such as images, are passed over until one
      // is found.
      if (kind == std::end(kinds)) continue;
      Shading shading;
      shading.kind = kind->second;
      for (pugi::xml_node part : child.children()) {
        const std::string_view part_name = part.name();
        // A repeated part overwrites the earlier one, so the last of two `diffuse` elements is
        // kept.
        if (part_name == "emission") shading.emission = color_or_texture(part);
        else if (part_name == "diffuse") shading.diffuse = color_or_texture(part);
        else if (part_name == "specular") shading.specular = color_or_texture(part);
        else if (part_name == "shininess") shading.shininess = float_or_param(part);
        else if (part_name == "transparent") shading.transparent = color_or_texture(part);
        else if (part_name == "transparency") shading.transparency = float_or_param(part);
        else if (part_name == "index_of_refraction") shading.index_of_refraction = float_or_param(part);
      }
      profile.shading = std::move(shading);
      // The first shading element wins; without the break a later one would replace it.
      break;
    }
    return profile;
  }

  BindMaterial bind_material(const pugi::xml_node& node) const {
    BindMaterial bind;
    // A missing technique_common gives an empty loop, so the caller gets a binding without
    // materials rather than none at all.
    for (pugi::xml_node im : node.child("technique_common").children("instance_material")) {
      InstanceMaterial m;
      m.symbol = im.attribute("symbol").value();
      m.target = im.attribute("target").value();
      for (pugi::xml_node b : im.children("bind_vertex_input")) {
        BindVertexInput binding;
        binding.semantic = b.attribute("semantic").value();
        binding.input_semantic = b.attribute("input_semantic").value();
        if (b.attribute("input_set")) binding.input_set = integer_attribute<std::uint32_t>(b, "input_set", 0);
        m.bindings.push_back(std::move(binding));
      }
      bind.instance_materials.push_back(std::move(m));
    }
    return bind;
  }

  // Serves geometry and controller instances alike. `bind_material` stays empty when the element
  // is absent, which differs from one that is present but lists no materials.
  Instance instance(const pugi::xml_node& node) const {
    Instance in;
    in.url = node.attribute("url").value();
    if (pugi::xml_node bind = node.child("bind_material")) in.bind_material = bind_material(bind);
    return in;
  }

  // Recursion is bounded by the nesting check made before the walk.
  Node node(const pugi::xml_node& element) const {
    Node n;
    n.id = optional_attribute(element, "id");
    n.sid = optional_attribute(element, "sid");
    n.name = optional_attribute(element, "name");
    static constexpr std::tuple<std::string_view, TransformKind, std::size_t> transforms[] = {
        {"matrix", TransformKind::Matrix, 16}, {"rotate", TransformKind::Rotate, 4},
        {"scale", TransformKind::Scale, 3},    {"translate", TransformKind::Translate, 3},
        {"lookat", TransformKind::Lookat, 9},  {"skew", TransformKind::Skew, 7}};
    // One pass over the children puts transforms of different kinds in a single list in document
    // order. The order matters because the transforms compose: a rotate before a translate places
    // the node differently from the reverse.
    for (pugi::xml_node child : element.children()) {
      const std::string_view name = child.name();
      const auto transform = std::find_if(std::begin(transforms), std::end(transforms),
                                          [&](const auto& t) { return std::get<0>(t) == name; });
      if (transform != std::end(transforms)) {
        // The table gives the number of values for each kind, so a stored transform always has the
        // length its kind calls for; a rotate with three numbers fails the read.
        n.transforms.push_back({std::get<1>(*transform), fixed_floats(child, std::get<2>(*transform))});
      } else if (name == "instance_geometry") {
        n.instance_geometries.push_back(instance(child));
      } else if (name == "instance_controller") {
        n.instance_controllers.push_back(instance(child));
      } else if (name == "node") {
        // Each nested node is read completely before it is added, so the parent owns its whole
        // subtree by value.
        n.children.push_back(node(child));
      } else if (name == "instance_node") {
        n.instance_nodes.emplace_back(child.attribute("url").value());
      }
    }
    return n;
  }

  Animation animation(const pugi::xml_node& element) const {
    Animation a;
    a.id = element.attribute("id").value();
    a.sources = sources(element);
    for (pugi::xml_node s : element.children("sampler")) {
      Sampler sampler;
      sampler.id = s.attribute("id").value();
      sampler.inputs = inputs(s);
      a.samplers.push_back(std::move(sampler));
    }
    for (pugi::xml_node c : element.children("channel")) {
      a.channels.push_back({c.attribute("source").value(), c.attribute("target").value()});
    }
    return a;
  }

  Document document(const pugi::xml_node& root) const {
    Document doc;
    if (pugi::xml_node asset = root.child("asset")) {
      if (pugi::xml_node unit = asset.child("unit")) {
        if (pugi::xml_attribute meter = unit.attribute("meter")) {
          float value = 0.0f;
          const std::string_view text = trim(meter.value());
          // A malformed meter fails the read, whereas an absent one leaves the unit empty for the
          // user of the document to decide.
          if (!parse_float(text, value)) fail(line_of(unit), "invalid number " + quoted(text) + " in unit");
          doc.asset.unit_meter = value;
        }
      }
      // Any other text, or no up_axis at all, leaves the axis empty without an error.
      const std::string_view up = trim(asset.child("up_axis").child_value());
      if (up == "X_UP") doc.asset.up_axis = UpAxis::X;
      if (up == "Y_UP") doc.asset.up_axis = UpAxis::Y;
      if (up == "Z_UP") doc.asset.up_axis = UpAxis::Z;
    }
    // Walks the root's children rather than looking up each library by name, so several libraries
    // of one kind are appended in document order and unknown elements are ignored.
    for (pugi::xml_node library : root.children()) {
      const std::string_view name = library.name();
      if (name == "library_geometries") {
        for (pugi::xml_node g : library.children("geometry")) {
          Geometry geometry;
          geometry.id = g.attribute("id").value();
          geometry.name = g.attribute("name").value();
          if (pugi::xml_node m = g.child("mesh")) geometry.mesh = mesh(m);
          doc.geometries.push_back(std::move(geometry));
        }
      } else if (name == "library_controllers") {
        for (pugi::xml_node c : library.children("controller")) doc.controllers.push_back(controller(c));
      } else if (name == "library_effects") {
        for (pugi::xml_node e : library.children("effect")) {
          Effect effect;
          effect.id = e.attribute("id").value();
          effect.name = e.attribute("name").value();
          if (pugi::xml_node profile = e.child("profile_COMMON")) effect.common = common_profile(profile);
          doc.effects.push_back(std::move(effect));
        }
      } else if (name == "library_materials") {
        for (pugi::xml_node m : library.children("material")) {
          Material material;
          material.id = m.attribute("id").value();
          material.name = m.attribute("name").value();
          if (pugi::xml_node effect = m.child("instance_effect")) material.instance_effect = effect.attribute("url").value();
          doc.materials.push_back(std::move(material));
        }
      } else if (name == "library_images") {
        for (pugi::xml_node i : library.children("image")) doc.images.push_back(image(i));
      } else if (name == "library_nodes") {
        for (pugi::xml_node n : library.children("node")) doc.library_nodes.push_back(node(n));
      } else if (name == "library_visual_scenes") {
        for (pugi::xml_node v : library.children("visual_scene")) {
          VisualScene scene;
          scene.id = v.attribute("id").value();
          for (pugi::xml_node n : v.children("node")) scene.nodes.push_back(node(n));
          doc.visual_scenes.push_back(std::move(scene));
        }
      } else if (name == "library_animations") {
        for (pugi::xml_node a : library.children("animation")) doc.animations.push_back(animation(a));
      } else if (name == "scene" && !doc.has_scene) {
        // Set before the instance is looked up, so a scene element without a visual scene can be
        // told from a file with no scene. Later scene elements are ignored.
        doc.has_scene = true;
        if (pugi::xml_node instance = library.child("instance_visual_scene")) {
          doc.instance_visual_scene = instance.attribute("url").value();
        }
      }
    }
    return doc;
  }

  // Fails when elements nest deeper than the limit; pugixml's traversal is iterative.
  void check_nesting(pugi::xml_document& xml) const {
    // Carries the limit into the traversal and brings back the first element found beyond it.
    // `deepest` stays null when the tree is within the limit.
    struct DepthWalker : pugi::xml_tree_walker {
      std::uint32_t limit = 0;
      pugi::xml_node deepest;
      bool for_each(pugi::xml_node& node) override {
        // The traversal gives the root element depth 0, so a limit of 2 admits the root and its
        // children and stops at a grandchild. Text nodes are not counted, since they would add a
        // level below the innermost element.
        if (node.type() == pugi::node_element && depth() >= static_cast<int>(limit)) {
          deepest = node;
          return false;
        }
        return true;
      }
    } walker;
    walker.limit = options_.max_nesting_depth;
    xml.traverse(walker);
    // The walk stopped at the first offender, so the line reported is that of the earliest element
    // in document order that is too deep.
    if (walker.deepest) {
      fail(line_of(walker.deepest),
           "element nesting exceeds the limit of " + std::to_string(options_.max_nesting_depth) + " levels");
    }
  }

 private:
  // Points at the text after the parser has worked on it in place; node values point into the same
  // memory.
  const char* buffer_;
  std::size_t size_;
  // Held by reference, so the options passed to read_collada must stay alive until it returns.
  const ReadOptions& options_;
};

}  // namespace

// Takes the text by value because the parser writes into it. The returned document holds copies of
// its strings, so nothing in it depends on the text once this returns.
base::Result<Document> read_collada(std::string text, const ReadOptions& options) {
  try {
    pugi::xml_document xml;
    // Comments, processing instructions and the DOCTYPE are skipped; entity references other
    // than the predefined and character ones stay as written.
    const unsigned flags = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_wconv_attribute | pugi::parse_eol;
    // The tree points into `text` from here on, so the string must not be changed or moved while
    // `xml` is in use. Naming UTF-8 outright keeps pugixml from converting into a buffer of its
    // own, which would break the pointer test in line_of_text.
    const pugi::xml_parse_result parsed =
        xml.load_buffer_inplace(text.data(), text.size(), flags, pugi::encoding_utf8);
    // Built before the parse result is checked, because the error branch already needs it to turn
    // the parser's byte offset into a line.
    Reader reader(text.data(), text.size(), options);
    if (!parsed) {
      return base::make_error("line " + std::to_string(reader.line_of_offset(parsed.offset)) + ": " +
                              parsed.description());
    }
    const pugi::xml_node root = xml.document_element();
    if (std::string_view(root.name()) != "COLLADA") {
      return base::make_error("line " + std::to_string(reader.line_of(root)) + ": the root element is <" +
                              root.name() + ">, not <COLLADA>");
    }
    // Must come before document(): Reader::node calls itself for each nested node, and without the
    // limit a deeply nested file could exhaust the stack.
    reader.check_nesting(xml);
    return reader.document(root);
  } catch (const ReadFailure& failure) {
    // Turns the failures thrown during the walk into an ordinary error result, so ReadFailure does
    // not reach the caller.
    return base::make_error(failure.text);
  } catch (const std::bad_alloc&) {
    return base::make_error("out of memory");
  }
}

}  // namespace korvaine::collada
