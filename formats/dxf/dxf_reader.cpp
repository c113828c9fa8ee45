#include "formats/dxf/dxf_reader.h"

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>

#include "formats/dxf/group_reader.h"
#include "formats/dxf/text_decoder.h"
#include "libs/base/files.h"
#include "libs/base/huge_pages.h"
#include "libs/base/text.h"

namespace korvaine::dxf {
namespace {

// Internal only: every failure is caught in `read_dxf` and returned as an error.
struct Failure {
  std::string message;
};

EntityKind kind_of(std::string_view name) {
  struct Row {
    std::string_view name;
    EntityKind kind;
  };
  // The frequent kinds first: a scan of short names beats hashing them.
  static constexpr Row rows[] = {
      {"LINE", EntityKind::line},           {"LWPOLYLINE", EntityKind::lw_polyline},
      {"ARC", EntityKind::arc},             {"CIRCLE", EntityKind::circle},
      {"INSERT", EntityKind::insert},       {"TEXT", EntityKind::text},
      {"MTEXT", EntityKind::mtext},         {"POLYLINE", EntityKind::polyline},
      {"SPLINE", EntityKind::spline},       {"ELLIPSE", EntityKind::ellipse},
      {"HATCH", EntityKind::hatch},         {"SOLID", EntityKind::solid},
      {"DIMENSION", EntityKind::dimension}, {"3DFACE", EntityKind::face_3d},
      {"LEADER", EntityKind::leader},       {"POINT", EntityKind::point},
      {"ATTRIB", EntityKind::attrib},       {"ATTDEF", EntityKind::attdef},
      {"MULTILEADER", EntityKind::multileader}, {"MLEADER", EntityKind::multileader},
      {"IMAGE", EntityKind::image},         {"RAY", EntityKind::ray},
      {"XLINE", EntityKind::xline},         {"3DSOLID", EntityKind::solid_3d},
      {"REGION", EntityKind::region},       {"BODY", EntityKind::body},
      {"HELIX", EntityKind::helix},         {"MLINE", EntityKind::mline},
      {"TRACE", EntityKind::trace},         {"SHAPE", EntityKind::shape},
      {"TOLERANCE", EntityKind::tolerance}, {"OLEFRAME", EntityKind::ole_frame},
      {"OLE2FRAME", EntityKind::ole_frame},
  };
  for (const Row& row : rows) {
    // Lengths first: most rows differ there, and the bytes are compared only for the rest.
    if (row.name.size() == name.size() && std::memcmp(row.name.data(), name.data(), name.size()) == 0) return row.kind;
  }
  return EntityKind::other;
}

void set_data_for(EntityKind kind, EntityData& data) {
  switch (kind) {
    case EntityKind::face_3d: data.emplace<Boxed<Face3d>>(); return;
    case EntityKind::arc: data.emplace<Arc>(); return;
    case EntityKind::circle: data.emplace<Circle>(); return;
    case EntityKind::ellipse: data.emplace<Boxed<Ellipse>>(); return;
    case EntityKind::insert: data.emplace<Boxed<Insert>>(); return;
    case EntityKind::leader: data.emplace<Boxed<Leader>>(); return;
    case EntityKind::line: data.emplace<Line>(); return;
    case EntityKind::lw_polyline: data.emplace<LwPolyline>(); return;
    case EntityKind::mtext: data.emplace<Boxed<MText>>(); return;
    case EntityKind::polyline: data.emplace<Boxed<Polyline>>(); return;
    case EntityKind::solid:
    case EntityKind::trace: data.emplace<Boxed<Solid>>(); return;
    case EntityKind::spline: data.emplace<Boxed<Spline>>(); return;
    case EntityKind::text: data.emplace<Boxed<Text>>(); return;
    case EntityKind::dimension: data.emplace<Boxed<Dimension>>(); return;
    case EntityKind::hatch: data.emplace<Hatch>(); return;
    case EntityKind::attrib:
    case EntityKind::attdef: data.emplace<Boxed<Attribute>>(); return;
    default: return;  // stays OtherEntity
  }
}

// Equality with a literal, compared inline (a memcmp call for each of the few comparisons per
// entity showed in the profile).
template <std::size_t N>
[[gnu::always_inline]] inline bool equals(std::string_view text, const char (&literal)[N]) {
  return text.size() == N - 1 && std::memcmp(text.data(), literal, N - 1) == 0;
}

// Sets coordinate x, y or z of `p` when `code` is base, base + 10 or base + 20.
bool is_coordinate(int code, int base) { return code == base || code == base + 10 || code == base + 20; }

class Parser {
 public:
  Parser(std::string_view bytes, const ReadOptions& options)
      : reader_(bytes), decoder_(options.code_page), options_(options) {}

  Drawing run() {
    drawing_.binary = reader_.binary();
    // No entity takes fewer than about 64 bytes, so this capacity spares the big list its
    // regrowth without trusting any count in the file; pages of unused capacity are never
    // touched and cost address space only.
    entity_reserve_ = reader_.bytes_left() / 64;
    for (;;) {
      if (!reader_.next(pair_)) {
        if (!reader_.error().empty()) throw Failure{reader_.error()};
        throw Failure{"DXF ends without an EOF record"};
      }
      if (pair_.code != 0) fail("expected group 0 with SECTION or EOF, found group " + std::to_string(pair_.code));
      std::string_view name = GroupReader::trim(pair_.text);
      if (name == "EOF") break;
      if (name != "SECTION") fail("expected SECTION or EOF, found \"" + shown(name) + "\"");
      context_ = "a section header";
      advance();
      if (pair_.code != 2) fail("expected group 2 with the section name, found group " + std::to_string(pair_.code));
      std::string section = base::ascii_uppercase(GroupReader::trim(pair_.text));
      context_ = "the " + section + " section";
      advance();
      if (section == "HEADER") {
        parse_header();
      } else if (section == "CLASSES") {
        parse_classes();
      } else if (section == "TABLES") {
        parse_tables();
      } else if (section == "BLOCKS") {
        parse_blocks();
      } else if (section == "ENTITIES") {
        drawing_.entities.reserve(std::min<std::uint64_t>(entity_reserve_, options_.max_entities));
        base::advise_huge_pages(drawing_.entities);
        while (!at_end_of_section()) parse_entity_into(drawing_.entities);
      } else if (section == "OBJECTS") {
        parse_objects();
      } else {
        while (!at_end_of_section()) advance();
      }
    }
    return std::move(drawing_);
  }

 private:
  [[noreturn, gnu::cold, gnu::noinline]] void fail(const std::string& what) {
    throw Failure{"DXF " + reader_.place(pair_) + ": " + what};
  }

  static std::string shown(std::string_view text) {
    return base::utf8_lossy(text.substr(0, 60));
  }

  [[gnu::always_inline]] void advance() {
    std::uint64_t last = pair_.position;
    if (!reader_.next(pair_)) fail_at_end(last);
  }
  [[noreturn, gnu::cold, gnu::noinline]] void fail_range(std::int64_t value) {
    fail("the value " + std::to_string(value) + " of group " + std::to_string(pair_.code) + " is out of range");
  }
  [[noreturn, gnu::cold, gnu::noinline]] void fail_text() {
    fail("the text of group " + std::to_string(pair_.code) + " is not valid UTF-8");
  }
  [[noreturn, gnu::cold, gnu::noinline]] void fail_at_end(std::uint64_t last) {
    if (!reader_.error().empty()) throw Failure{reader_.error()};
    throw Failure{"DXF ends inside " + context_ + " (after " + (reader_.binary() ? "offset " : "line ") +
                  std::to_string(last) + ")"};
  }

  template <std::size_t N>
  [[gnu::always_inline]] bool is_zero(const char (&name)[N]) const {
    return pair_.code == 0 && equals(GroupReader::trim(pair_.text), name);
  }
  bool at_end_of_section() const { return is_zero("ENDSEC"); }

  // Reads the pairs of the record that starts at the current group 0, calling `each` for
  // every pair; returns with the next group 0 current.
  template <class F>
  void record(F&& each) {
    for (;;) {
      advance();
      if (pair_.code == 0) return;
      if (pair_.code >= 1000) continue;  // extended data
      each();
    }
  }
  void skip_record() {
    record([] {});
  }

  [[noreturn, gnu::cold, gnu::noinline]] void fail_value() { throw Failure{reader_.error()}; }

  // Inlined into the per-kind loops; the failures are out of line.
  [[gnu::always_inline]] double real() {
    double value;
    if (!reader_.real_value(pair_, value)) fail_value();
    return value;
  }
  [[gnu::always_inline]] std::int64_t integer(std::int64_t min, std::int64_t max) {
    std::int64_t value;
    if (!reader_.integer_value(pair_, value)) fail_value();
    if (value < min || value > max) fail_range(value);
    return value;
  }
  // 16-bit groups; files written with unsigned values are accepted and wrap.
  std::int16_t int16() { return static_cast<std::int16_t>(integer(-32768, 65535)); }
  std::int32_t int32() {
    return static_cast<std::int32_t>(integer(std::numeric_limits<std::int32_t>::min(), 0xFFFFFFFFll));
  }
  std::string text() {
    std::string out;
    text_into(out);
    return out;
  }
  // Plain ASCII without escapes decodes to itself in every code page; most names are such.
  bool is_plain_text() const {
    bool plain = true;
    for (char c : pair_.text) plain &= static_cast<unsigned char>(c) < 0x80 && c != '\\';
    return plain;
  }
  // Replaces `out` with the decoded text, reusing its storage.
  void text_into(std::string& out) {
    out.clear();
    if (is_plain_text()) {
      out.append(pair_.text);
      return;
    }
    if (!decoder_.decode(pair_.text, out)) fail_text();
  }
  // The decoded text as a view of the input, or of `decoded_` when it needs decoding; valid
  // until the next pair.
  std::string_view text_view() {
    if (is_plain_text()) return pair_.text;
    decoded_.clear();
    if (!decoder_.decode(pair_.text, decoded_)) fail_text();
    return decoded_;
  }

  // One name table with the last name interned: entities mostly repeat the name before them,
  // and a comparison then spares the table's hash lookup.
  struct Names {
    NameTable& table;
    std::string last;
    NameId last_id = 0;
    bool has_last = false;

    NameId intern(std::string_view name) {
      if (has_last && name == last) return last_id;
      last_id = table.intern(name);
      last.assign(name);
      has_last = true;
      return last_id;
    }
  };
  NameId name_id(Names& names) { return names.intern(text_view()); }
  // Handles are hexadecimal; one that does not read as such (no digits, another character,
  // more than 64 bits) counts as absent.
  std::uint64_t handle() {
    std::string_view t = GroupReader::trim(pair_.text);
    if (t.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : t) {
      unsigned digit;
      if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
      else return 0;
      if (value >> 60) return 0;
      value = value << 4 | digit;
    }
    return value;
  }
  [[gnu::always_inline]] void coordinate(Vec3& p, int base) {
    double v = real();
    if (pair_.code == base) {
      p.x = v;
    } else if (pair_.code == base + 10) {
      p.y = v;
    } else {
      p.z = v;
    }
  }

  void diagnostic(std::string text) {
    for (auto& d : drawing_.diagnostics) {
      if (d.text == text) {
        ++d.count;
        return;
      }
    }
    drawing_.diagnostics.push_back({std::move(text), 1});
  }

  void count_entity() {
    if (++entity_count_ > options_.max_entities) {
      fail("the entity count exceeds the safety limit of " + std::to_string(options_.max_entities));
    }
  }

  // ---- sections ----

  void parse_header() {
    std::string variable;
    while (!at_end_of_section()) {
      if (pair_.code == 0) fail("expected a header variable (group 9) or ENDSEC");
      if (pair_.code == 9) {
        variable = base::ascii_uppercase(GroupReader::trim(pair_.text));
      } else if (variable == "$ACADVER" && pair_.code == 1) {
        drawing_.header.acad_version = std::string(GroupReader::trim(pair_.text));
        decoder_.set_version(drawing_.header.acad_version);
      } else if (variable == "$DWGCODEPAGE" && pair_.code == 3) {
        drawing_.header.code_page = std::string(GroupReader::trim(pair_.text));
        if (!decoder_.utf8() && !decoder_.set_code_page(drawing_.header.code_page)) {
          diagnostic("Unknown code page \"" + shown(drawing_.header.code_page) + "\"; text read as " +
                     options_.code_page);
        }
      } else if (variable == "$INSUNITS" && pair_.code == 70) {
        drawing_.header.insertion_units = int16();
      } else if (variable == "$LTSCALE" && pair_.code == 40) {
        drawing_.header.linetype_scale = real();
      } else if (variable == "$STYLESHEET" && pair_.code == 1) {
        drawing_.header.stylesheet = text();
      }
      advance();
    }
  }

  void parse_classes() {
    while (!at_end_of_section()) {
      if (!is_zero("CLASS")) fail("expected CLASS or ENDSEC in the CLASSES section");
      DxfClass c;
      record([&] {
        switch (pair_.code) {
          case 1: c.record_name = text(); break;
          case 2: c.class_name = text(); break;
          case 3: c.application = text(); break;
          case 90: c.proxy_flags = int32(); break;
          default: break;
        }
      });
      drawing_.classes.push_back(std::move(c));
    }
  }

  void parse_tables() {
    while (!at_end_of_section()) {
      if (!is_zero("TABLE")) fail("expected TABLE or ENDSEC in the TABLES section");
      std::string table;
      record([&] {
        if (pair_.code == 2 && table.empty()) table = base::ascii_uppercase(GroupReader::trim(pair_.text));
      });
      std::string saved = context_;
      context_ = "the " + (table.empty() ? std::string("unnamed") : table) + " table";
      while (!is_zero("ENDTAB")) {
        if (at_end_of_section()) fail("expected ENDTAB before ENDSEC");
        std::string_view entry = GroupReader::trim(pair_.text);
        if (entry == "LAYER") {
          parse_layer();
        } else if (entry == "LTYPE") {
          parse_line_type();
        } else if (entry == "STYLE") {
          parse_text_style();
        } else {
          skip_record();
        }
      }
      skip_record();  // ENDTAB
      context_ = saved;
    }
  }

  void parse_layer() {
    count_entity();
    Layer layer;
    layer.name = layer_names_.intern("");
    record([&] {
      switch (pair_.code) {
        case 2: layer.name = name_id(layer_names_); break;
        case 70: layer.flags = int16(); break;
        case 62: layer.colour_number = int16(); break;
        case 420: layer.true_colour = int32(); break;
        case 6: layer.linetype = name_id(linetype_names_); break;
        case 347: layer.material_handle = handle(); break;
        default: break;
      }
    });
    drawing_.layers.push_back(std::move(layer));
  }

  void parse_line_type() {
    count_entity();
    LineType type;
    type.name = linetype_names_.intern("");
    record([&] {
      switch (pair_.code) {
        case 2: type.name = name_id(linetype_names_); break;
        case 3: type.description = text(); break;
        case 40: type.pattern_length = real(); break;
        case 49: type.elements.push_back(real()); break;
        default: break;
      }
    });
    drawing_.line_types.push_back(std::move(type));
  }

  void parse_text_style() {
    count_entity();
    TextStyle style;
    style.name = style_names_.intern("");
    record([&] {
      switch (pair_.code) {
        case 2: style.name = name_id(style_names_); break;
        case 70: style.flags = int16(); break;
        case 40: style.fixed_height = real(); break;
        case 41: style.width_factor = real(); break;
        case 50: style.oblique_degrees = real(); break;
        case 3: style.font_file = text(); break;
        case 4: style.big_font_file = text(); break;
        default: break;
      }
    });
    drawing_.text_styles.push_back(std::move(style));
  }

  void parse_blocks() {
    while (!at_end_of_section()) {
      if (!is_zero("BLOCK")) fail("expected BLOCK or ENDSEC in the BLOCKS section");
      count_entity();
      Block block;
      std::string name;
      record([&] {
        switch (pair_.code) {
          case 2: name = text(); break;
          case 3:
            if (name.empty()) name = text();
            break;
          case 8: block.layer = name_id(layer_names_); break;
          case 70: block.flags = int16(); break;
          case 10:
          case 20:
          case 30: coordinate(block.base_point, 10); break;
          default: break;
        }
      });
      block.name = block_names_.intern(name);
      std::string saved = context_;
      context_ = "block \"" + shown(name) + "\"";
      while (!is_zero("ENDBLK")) {
        if (at_end_of_section()) fail("expected ENDBLK before ENDSEC");
        parse_entity_into(block.entities);
      }
      skip_record();  // ENDBLK
      context_ = saved;
      drawing_.blocks.push_back(std::move(block));
    }
  }

  void parse_objects() {
    while (!at_end_of_section()) {
      if (pair_.code != 0) fail("expected an object record (group 0)");
      if (GroupReader::trim(pair_.text) != "MATERIAL") {
        skip_record();
        continue;
      }
      count_entity();
      Material m;
      record([&] {
        switch (pair_.code) {
          case 5: m.handle = handle(); break;
          case 1: m.name = text(); break;
          case 71: m.diffuse_colour_method = int16(); break;
          case 41: m.diffuse_colour_factor = real(); break;
          case 91:
            m.diffuse_colour_value = int32();
            m.has_diffuse_colour_value = true;
            break;
          case 42: m.diffuse_map_blend_factor = real(); break;
          case 3: m.diffuse_map_file = text(); break;
          case 44: m.gloss_factor = real(); break;
          case 140: m.opacity = real(); break;
          case 468: m.reflectivity = real(); break;
          default: break;
        }
      });
      drawing_.materials.push_back(std::move(m));
    }
  }

  // ---- entities ----

  void parse_entity_into(std::vector<Entity>& list) {
    if (pair_.code != 0) fail("expected an entity (group 0), found group " + std::to_string(pair_.code));
    std::string_view name = GroupReader::trim(pair_.text);
    if (name == "EOF" || name == "SECTION") fail("expected ENDSEC before " + std::string(name));
    count_entity();
    Entity& e = list.emplace_back();
    e.kind = kind_of(name);
    set_data_for(e.kind, e.data);
    if (auto* other = std::get_if<OtherEntity>(&e.data)) other->record_name = base::utf8_lossy(name);
    parse_entity_body(e);
    if (auto* polyline = e.as_mutable<Polyline>()) {
      while (is_zero("VERTEX")) polyline->vertices.push_back(parse_vertex());
      if (is_zero("SEQEND")) skip_record();
    } else if (auto* insert = e.as_mutable<Insert>()) {
      while (is_zero("ATTRIB")) {
        count_entity();
        Entity attrib;
        attrib.data = Boxed<Attribute>();
        parse_entity_body(attrib);
        auto& a = *attrib.as_mutable<Attribute>();
        a.layer = attrib.layer;
        insert->attributes.push_back(std::move(a));
      }
      if (is_zero("SEQEND")) skip_record();
    }
  }

  bool common_value(Entity& e) {
    switch (pair_.code) {
      case 5: e.handle = handle(); return true;
      case 8: e.layer = name_id(layer_names_); return true;
      case 6: e.style.edit().linetype = name_id(linetype_names_); return true;
      case 48: e.style.edit().linetype_scale = real(); return true;
      case 62: e.colour_number = int16(); return true;
      case 420: e.style.edit().true_colour = int32(); return true;
      case 60: e.visible = int16() == 0; return true;
      case 67: e.paper_space = int16() == 1; return true;
      case 347: e.style.edit().material_handle = handle(); return true;
      default: return false;
    }
  }

  // One visit per entity picks the loop of its kind, so the pairs of the body are parsed
  // without a dispatch on the kind each.
  void parse_entity_body(Entity& e) {
    std::visit([&](auto& d) { parse_body_as(e, unboxed(d)); }, e.data);
  }

  template <class T>
  static T& unboxed(T& d) {
    return d;
  }
  template <class T>
  static T& unboxed(Boxed<T>& d) {
    return *d;
  }

  template <class K>
  void parse_body_as(Entity& e, K& k) {
    // The common values sit before the first subclass marker other than AcDbEntity (files
    // without markers mix them freely); an embedded object (group 101) ends the values read.
    bool common = true;
    bool embedded = false;
    seen_hatch_name_ = false;
    seen_hatch_fill_ = false;
    std::string mtext_tail;
    std::int64_t declared_vertices = -1;
    record([&] {
      const int code = pair_.code;
      if (embedded) return;
      if (code == 101) {
        embedded = true;
        return;
      }
      if (code == 100) {
        common = equals(GroupReader::trim(pair_.text), "AcDbEntity");
        return;
      }
      if (common && common_value(e)) return;
      kind_value(k, code, mtext_tail, declared_vertices);
    });
    if constexpr (std::is_same_v<K, MText>) k.text += mtext_tail;
    if constexpr (std::is_same_v<K, LwPolyline>) {
      // A width list, once made, holds one entry per vertex.
      if (k.widths.is_set() && !k.widths->vertices.empty()) k.widths.edit().vertices.resize(k.vertices.size());
      if (declared_vertices >= 0 && static_cast<std::uint64_t>(declared_vertices) != k.vertices.size()) {
        diagnostic("LWPOLYLINE vertex count differs from the vertices it holds");
      }
    }
  }

  void kind_value(OtherEntity&, int, std::string&, std::int64_t&) {}

  void kind_value(Face3d& f, int code, std::string&, std::int64_t&) {
    if (code >= 10 && code <= 33 && code % 10 <= 3) {
      Vec3& c = f.corners[code % 10];
      double v = real();
      (code < 20 ? c.x : code < 30 ? c.y : c.z) = v;
    } else if (code == 70) {
      f.invisible_edges = int16();
    }
  }

  // Group 39 or 210/220/230 of an inline kind; any other group is ignored.
  void extrusion_value(Sparse<Extrusion>& extrusion, int code) {
    if (is_coordinate(code, 210)) coordinate(extrusion.edit().direction, 210);
    else if (code == 39) extrusion.edit().thickness = real();
  }

  void kind_value(Arc& a, int code, std::string&, std::int64_t&) {
    if (is_coordinate(code, 10)) coordinate(a.center, 10);
    else if (code == 40) a.radius = real();
    else if (code == 50) a.start_degrees = real();
    else if (code == 51) a.end_degrees = real();
    else extrusion_value(a.extrusion, code);
  }

  void kind_value(Circle& c, int code, std::string&, std::int64_t&) {
    if (is_coordinate(code, 10)) coordinate(c.center, 10);
    else if (code == 40) c.radius = real();
    else extrusion_value(c.extrusion, code);
  }

  void kind_value(Ellipse& el, int code, std::string&, std::int64_t&) {
    if (is_coordinate(code, 10)) coordinate(el.center, 10);
    else if (is_coordinate(code, 11)) coordinate(el.major_axis, 11);
    else if (is_coordinate(code, 210)) coordinate(el.extrusion, 210);
    else if (code == 40) el.ratio = real();
    else if (code == 41) el.start_parameter = real();
    else if (code == 42) el.end_parameter = real();
  }

  void kind_value(Insert& in, int code, std::string&, std::int64_t&) {
    if (is_coordinate(code, 10)) coordinate(in.insertion, 10);
    else if (is_coordinate(code, 210)) coordinate(in.extrusion, 210);
    else if (code == 2) in.block_name = name_id(block_names_);
    else if (code == 41) in.scale.x = real();
    else if (code == 42) in.scale.y = real();
    else if (code == 43) in.scale.z = real();
    else if (code == 50) in.rotation_degrees = real();
    else if (code == 70) in.column_count = int16();
    else if (code == 71) in.row_count = int16();
    else if (code == 44) in.column_spacing = real();
    else if (code == 45) in.row_spacing = real();
  }

  void kind_value(Leader& l, int code, std::string&, std::int64_t&) {
    if (code == 10) {
      count_entity();
      l.vertices.push_back({real(), 0, 0});
    } else if ((code == 20 || code == 30) && !l.vertices.empty()) {
      (code == 20 ? l.vertices.back().y : l.vertices.back().z) = real();
    } else if (is_coordinate(code, 210)) {
      coordinate(l.extrusion, 210);
    } else if (code == 71) {
      l.arrowhead = int16();
    } else if (code == 72) {
      l.path_type = int16();
    } else if (code == 40) {
      l.text_height = real();
    } else if (code == 41) {
      l.text_width = real();
    } else if (code == 3) {
      l.dimension_style = text();
    }
  }

  void kind_value(Line& l, int code, std::string&, std::int64_t&) {
    if (is_coordinate(code, 10)) coordinate(l.start, 10);
    else if (is_coordinate(code, 11)) coordinate(l.end, 11);
    else extrusion_value(l.extrusion, code);
  }

  void kind_value(LwPolyline& p, int code, std::string&, std::int64_t& declared) {
    switch (code) {
      case 90: {
        std::int64_t count = 0;
        if (!reader_.integer_value(pair_, count)) throw Failure{reader_.error()};
        if (count < 0 || count > std::numeric_limits<std::int32_t>::max()) {
          fail("LWPOLYLINE vertex count " + std::to_string(count) + " is out of range");
        }
        declared = count;
        // The declared count sizes nothing beyond what the remaining bytes can hold.
        p.vertices.reserve(std::min<std::uint64_t>(static_cast<std::uint64_t>(count), reader_.bytes_left() / 10));
        break;
      }
      case 70: p.flags = int16(); break;
      case 38: p.elevation = real(); break;
      case 43: {
        double width = real();
        if (p.widths.is_set() || !is_positive_zero(width)) p.widths.edit().constant = width;
        break;
      }
      case 10:
        count_entity();
        p.vertices.push_back({.x = real()});
        break;
      case 20:
      case 42:
        if (p.vertices.empty()) break;
        (code == 20 ? p.vertices.back().y : p.vertices.back().bulge) = real();
        break;
      case 40:
      case 41: {
        if (p.vertices.empty()) break;
        double width = real();
        // Zero widths leave the list unmade; the first other one makes it, one entry per vertex.
        if (is_positive_zero(width) && p.widths->vertices.empty()) break;
        auto& widths = p.widths.edit().vertices;
        widths.resize(p.vertices.size());
        (code == 40 ? widths.back().start : widths.back().end) = width;
        break;
      }
      default: extrusion_value(p.extrusion, code); break;
    }
  }

  static bool is_positive_zero(double v) { return std::bit_cast<std::uint64_t>(v) == 0; }

  void kind_value(MText& m, int code, std::string& tail, std::int64_t&) {
    if (is_coordinate(code, 10)) coordinate(m.insertion, 10);
    else if (is_coordinate(code, 11)) {
      coordinate(m.x_direction, 11);
      m.has_x_direction = true;
    } else if (is_coordinate(code, 210)) coordinate(m.extrusion, 210);
    else if (code == 40) m.height = real();
    else if (code == 41) m.reference_width = real();
    else if (code == 50) m.rotation = real();
    else if (code == 44) m.line_spacing_factor = real();
    else if (code == 71) m.attachment = int16();
    else if (code == 72) m.drawing_direction = int16();
    else if (code == 73) m.line_spacing_style = int16();
    else if (code == 3) m.text += text();
    else if (code == 1) tail = text();
    else if (code == 7) m.style = name_id(style_names_);
  }

  void kind_value(Polyline& p, int code, std::string&, std::int64_t&) {
    if (code == 70) p.flags = int16();
    else if (code == 71) p.mesh_m = int16();
    else if (code == 72) p.mesh_n = int16();
    else if (code == 30) p.elevation = real();
    else if (code == 40) p.default_start_width = real();
    else if (code == 41) p.default_end_width = real();
    else if (code == 39) p.thickness = real();
    else if (is_coordinate(code, 210)) coordinate(p.extrusion, 210);
  }

  void kind_value(Solid& s, int code, std::string&, std::int64_t&) {
    if (code >= 10 && code <= 33 && code % 10 <= 3) {
      Vec3& c = s.corners[code % 10];
      double v = real();
      (code < 20 ? c.x : code < 30 ? c.y : c.z) = v;
    } else if (is_coordinate(code, 210)) {
      coordinate(s.extrusion, 210);
    } else if (code == 39) {
      s.thickness = real();
    }
  }

  void kind_value(Spline& s, int code, std::string&, std::int64_t&) {
    switch (code) {
      case 70: s.flags = int16(); break;
      case 71: s.degree = int16(); break;
      case 40: count_list_element(); s.knots.push_back(real()); break;
      case 41: count_list_element(); s.weights.push_back(real()); break;
      case 10: count_list_element(); s.control_points.push_back({real(), 0, 0}); break;
      case 20:
      case 30:
        if (!s.control_points.empty()) (code == 20 ? s.control_points.back().y : s.control_points.back().z) = real();
        break;
      case 11: count_list_element(); s.fit_points.push_back({real(), 0, 0}); break;
      case 21:
      case 31:
        if (!s.fit_points.empty()) (code == 21 ? s.fit_points.back().y : s.fit_points.back().z) = real();
        break;
      case 210:
      case 220:
      case 230: coordinate(s.extrusion, 210); break;
      default: break;
    }
  }

  // Knots and points are cheap next to entities; they count a sixteenth each.
  void count_list_element() {
    if ((++list_elements_ & 15) == 0) count_entity();
  }

  void kind_value(Text& t, int code, std::string&, std::int64_t&) {
    if (is_coordinate(code, 10)) coordinate(t.first_alignment, 10);
    else if (is_coordinate(code, 11)) {
      coordinate(t.second_alignment, 11);
      t.has_second_alignment = true;
    } else if (is_coordinate(code, 210)) coordinate(t.extrusion, 210);
    else if (code == 1) t.text = text();
    else if (code == 7) t.style = name_id(style_names_);
    else if (code == 40) t.height = real();
    else if (code == 50) t.rotation_degrees = real();
    else if (code == 41) t.width_factor = real();
    else if (code == 51) t.oblique_degrees = real();
    else if (code == 71) t.generation_flags = int16();
    else if (code == 72) t.horizontal_justification = int16();
    else if (code == 73) t.vertical_justification = int16();
    else if (code == 39) t.thickness = real();
  }

  void kind_value(Dimension& d, int code, std::string&, std::int64_t&) {
    if (code == 2) d.block_name = name_id(block_names_);
    else if (code == 3) d.style = text();
    else if (code == 1) d.text = text();
    else if (code == 70) {
      d.flags = int16();
      int type = d.flags & 7;
      d.type = type <= 6 ? static_cast<DimensionType>(type) : DimensionType::rotated;
    } else if (is_coordinate(code, 10)) coordinate(d.definition_point, 10);
    else if (is_coordinate(code, 11)) coordinate(d.text_midpoint, 11);
  }

  void kind_value(Hatch& h, int code, std::string&, std::int64_t&) {
    // Boundary and pattern data follow; only the leading name and fill flag are kept.
    if (code == 2 && !seen_hatch_name_) {
      h.pattern_name = text();
      seen_hatch_name_ = true;
    } else if (code == 70 && !seen_hatch_fill_) {
      h.solid_fill = int16() != 0;
      seen_hatch_fill_ = true;
    }
  }

  void kind_value(Attribute& a, int code, std::string&, std::int64_t&) {
    if (code == 2) a.tag = text();
    else if (code == 1) a.value = text();
    else if (code == 40) a.height = real();
    else if (is_coordinate(code, 10)) coordinate(a.insertion, 10);
  }

  PolylineVertex parse_vertex() {
    count_entity();
    PolylineVertex v;
    bool common = true;
    record([&] {
      const int code = pair_.code;
      if (code == 100) {
        common = equals(GroupReader::trim(pair_.text), "AcDbEntity");
        return;
      }
      if (common && (code == 5 || code == 8 || code == 6 || code == 62 || code == 420 || code == 60 ||
                     code == 67 || code == 48 || code == 347)) {
        return;
      }
      if (is_coordinate(code, 10)) coordinate(v.location, 10);
      else if (code == 40) v.start_width = real();
      else if (code == 41) v.end_width = real();
      else if (code == 42) v.bulge = real();
      else if (code == 70) v.flags = int16();
      else if (code >= 71 && code <= 74) v.face[code - 71] = int32();
    });
    return v;
  }

  GroupReader reader_;
  GroupPair pair_;
  TextDecoder decoder_;
  const ReadOptions& options_;
  Drawing drawing_;
  std::string context_ = "the file";
  std::uint64_t entity_count_ = 0;
  std::uint64_t list_elements_ = 0;
  std::uint64_t entity_reserve_ = 0;
  std::string decoded_;  // scratch text of `text_view`
  Names layer_names_{drawing_.layer_names};
  Names linetype_names_{drawing_.linetype_names};
  Names style_names_{drawing_.style_names};
  Names block_names_{drawing_.block_names};
  bool seen_hatch_name_ = false;
  bool seen_hatch_fill_ = false;
};

}  // namespace

base::Result<Drawing> read_dxf(std::string_view bytes, const ReadOptions& options) {
  try {
    Parser parser(bytes, options);
    return parser.run();
  } catch (Failure& failure) {
    return base::make_error(std::move(failure.message));
  }
}

base::Result<Drawing> read_dxf(std::span<const std::uint8_t> bytes, const ReadOptions& options) {
  return read_dxf(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), options);
}

base::Result<Drawing> read_dxf_file(const std::filesystem::path& path, const ReadOptions& options) {
  auto bytes = base::read_file(path, options.max_bytes);
  if (!bytes.ok()) return std::move(bytes).take_error();
  return read_dxf(std::span<const std::uint8_t>(bytes.value()), options);
}

}  // namespace korvaine::dxf
