#include "apps/korvaine/src/document/dwg_dxf/dwg_to_dxf.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "apps/korvaine/src/document/dwg_dxf/dxf_ocs.h"
#include "libs/base/text.h"

namespace korvaine::document {
namespace {

using dwg::DwgDocument;
using dwg::DwgObject;
using dxf::DxfWriter;

constexpr double degrees_per_radian = 180.0 / std::numbers::pi;
// MTEXT text is split into chunks of this many bytes (group 3), the rest in group 1.
constexpr std::size_t mtext_chunk_bytes = 250;

// A count in a 16-bit group: the reader takes the values as they come, so larger lists are
// written whole under a count that saturates.
std::int64_t count16(std::size_t n) { return static_cast<std::int64_t>(std::min<std::size_t>(n, 32767)); }

bool is_default_extrusion(const dxf::Vec3& v) { return v == dxf::default_extrusion; }

dxf::Vec3 v3(const dwg::Point3& p) { return {p.x, p.y, p.z}; }

std::uint64_t max_handle(const DwgDocument& doc) {
  std::uint64_t top = doc.header.handle_seed;
  if (!doc.objects.empty()) top = std::max(top, doc.objects.back().handle);
  for (const auto& r : doc.block_records) top = std::max({top, r.handle, r.block_entity, r.end_entity});
  for (const auto& l : doc.layers) top = std::max(top, l.handle);
  for (const auto& l : doc.linetypes) top = std::max(top, l.handle);
  for (const auto& s : doc.text_styles) top = std::max(top, s.handle);
  for (const auto& m : doc.materials) top = std::max(top, m.handle);
  return top;
}

// Handles the output needs beyond the document's own: tables, dictionaries, blocks without
// their BLOCK or ENDBLK handle, and the VERTEX, ATTRIB and SEQEND records the document keeps
// inside their owners.
std::uint64_t generated_handle_count(const DwgDocument& doc) {
  std::uint64_t n = 16 + 2 * doc.block_records.size();
  for (const DwgObject& o : doc.objects) {
    if (const auto* p = std::get_if<dxf::Boxed<dxf::Polyline>>(&o.data)) n += (*p)->vertices.size() + 1;
    if (const auto* i = std::get_if<dxf::Boxed<dxf::Insert>>(&o.data)) n += (*i)->attributes.size() + 1;
  }
  return n;
}

// UTF-8 text cut into pieces of at most `limit` bytes, never inside a character and never
// inside a backslash code's first seven bytes (a \U+XXXX escape is decoded within one piece).
std::vector<std::string_view> text_chunks(std::string_view text, std::size_t limit) {
  std::vector<std::string_view> out;
  while (text.size() > limit) {
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    const std::size_t from = cut > 7 ? cut - 7 : 0;
    const std::size_t slash = text.substr(from, cut - from).rfind('\\');
    if (slash != std::string_view::npos && from + slash > 0) cut = from + slash;
    if (cut == 0) cut = limit;  // no boundary found: not UTF-8, cut where the limit is
    out.push_back(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  out.push_back(text);
  return out;
}

class DocumentWriter {
 public:
  DocumentWriter(const DwgDocument& doc, dxf::DxfForm form, std::uint64_t max_bytes)
      : doc_(doc), w_(form, max_bytes) {
    next_handle_ = max_handle(doc) + 1;
    handle_seed_ = next_handle_ + generated_handle_count(doc);
    for (const auto& l : doc.layers) layer_names_[l.handle] = &l.name;
    for (const auto& l : doc.linetypes) linetype_names_[l.handle] = &l.name;
    for (const auto& m : doc.materials) material_handles_.emplace(m.handle, true);
    for (const auto& r : doc.block_records) {
      if (r.handle == doc.header.model_space || base::ascii_iequals(r.name, "*Model_Space")) model_space_ = &r;
      if (r.handle == doc.header.paper_space || base::ascii_iequals(r.name, "*Paper_Space")) paper_space_ = &r;
    }
  }

  base::Result<std::vector<std::uint8_t>> run() && {
    header();
    classes();
    tables();
    blocks();
    entities();
    objects();
    w_.text(0, "EOF");
    const bool expressible = w_.expressible();
    auto bytes = std::move(w_).finish();
    if (bytes && !expressible) return std::vector<std::uint8_t>{};
    return bytes;
  }

 private:
  std::uint64_t fresh_handle() { return next_handle_++; }
  std::uint64_t or_fresh(std::uint64_t handle) { return handle != 0 ? handle : fresh_handle(); }

  void section(std::string_view name) {
    w_.text(0, "SECTION");
    w_.text(2, name);
  }
  void end_section() { w_.text(0, "ENDSEC"); }

  // ---- HEADER, CLASSES ----

  void header() {
    section("HEADER");
    const char* version = dwg::version_name(doc_.version);
    w_.text(9, "$ACADVER");
    w_.text(1, doc_.version == dwg::DwgVersion::Unknown ? "AC1032" : version);
    w_.text(9, "$DWGCODEPAGE");
    w_.text(3, doc_.header.code_page.empty() ? "ANSI_1252" : doc_.header.code_page);
    w_.text(9, "$INSUNITS");
    w_.integer(70, doc_.header.insertion_units);
    w_.text(9, "$LTSCALE");
    w_.real(40, doc_.header.linetype_scale);
    w_.text(9, "$STYLESHEET");
    w_.text(1, doc_.header.stylesheet);
    w_.text(9, "$HANDSEED");
    w_.handle(5, handle_seed_);
    end_section();
  }

  bool holds_mesh() const {
    return std::any_of(doc_.objects.begin(), doc_.objects.end(),
                       [](const DwgObject& o) { return std::holds_alternative<dxf::Boxed<dwg::DwgMesh>>(o.detail); });
  }

  void classes() {
    section("CLASSES");
    bool mesh_declared = false;
    for (const dwg::DwgClass& c : doc_.classes) {
      write_class(c);
      mesh_declared |= base::ascii_iequals(c.record_name, "MESH") || base::ascii_iequals(c.class_name, "AcDbSubDMesh");
    }
    if (!mesh_declared && holds_mesh()) {
      write_class({.proxy_flags = 4095, .application = "ObjectDBX Classes", .class_name = "AcDbSubDMesh",
                   .record_name = "MESH", .is_entity = true});
    }
    end_section();
  }

  void write_class(const dwg::DwgClass& c) {
    w_.text(0, "CLASS");
    w_.text(1, c.record_name);
    w_.text(2, c.class_name);
    w_.text(3, c.application);
    w_.integer(90, static_cast<std::uint16_t>(c.proxy_flags));
    w_.integer(91, c.instance_count);
    w_.integer(280, c.was_zombie ? 1 : 0);
    w_.integer(281, c.is_entity ? 1 : 0);
  }

  // ---- TABLES ----

  void table(std::string_view name, std::uint64_t handle, std::size_t count) {
    w_.text(0, "TABLE");
    w_.text(2, name);
    w_.handle(5, handle);
    w_.handle(330, 0);
    w_.text(100, "AcDbSymbolTable");
    w_.integer(70, count16(count));
  }

  void record(std::string_view kind, std::uint64_t handle, std::uint64_t owner, std::string_view subclass) {
    w_.text(0, kind);
    w_.handle(5, handle);
    w_.handle(330, owner);
    w_.text(100, "AcDbSymbolTableRecord");
    w_.text(100, subclass);
  }

  void tables() {
    section("TABLES");
    const std::uint64_t ltype_table = or_fresh(doc_.header.linetype_control);
    table("LTYPE", ltype_table, doc_.linetypes.size());
    for (const dwg::DwgLineType& t : doc_.linetypes) {
      record("LTYPE", or_fresh(t.handle), ltype_table, "AcDbLinetypeTableRecord");
      w_.text(2, t.name);
      w_.integer(70, 0);
      w_.text(3, t.description);
      w_.integer(72, 65);
      w_.integer(73, count16(t.elements.size()));
      w_.real(40, t.pattern_length);
      for (const dwg::LineTypeElement& e : t.elements) {
        w_.real(49, e.length);
        w_.integer(74, 0);
      }
    }
    w_.text(0, "ENDTAB");

    const std::uint64_t layer_table = or_fresh(doc_.header.layer_control);
    table("LAYER", layer_table, doc_.layers.size());
    for (const dwg::DwgLayer& l : doc_.layers) {
      record("LAYER", or_fresh(l.handle), layer_table, "AcDbLayerTableRecord");
      w_.text(2, l.name);
      w_.integer(70, (l.frozen ? 1 : 0) | (l.locked ? 4 : 0));
      std::int32_t index = 7;
      if (l.colour.method == dwg::DwgColour::Method::indexed && l.colour.index >= 1 && l.colour.index <= 255) {
        index = l.colour.index;
      }
      w_.integer(62, l.off ? -index : index);
      if (l.colour.method == dwg::DwgColour::Method::true_colour) w_.integer(420, rgb(l.colour));
      w_.text(6, l.linetype_name.empty() ? "CONTINUOUS" : l.linetype_name);
      w_.integer(290, l.plotting ? 1 : 0);
      w_.integer(370, lineweight(l.lineweight));
      if (written_material(l.material)) w_.handle(347, l.material);
    }
    w_.text(0, "ENDTAB");

    const std::uint64_t style_table = or_fresh(doc_.header.style_control);
    table("STYLE", style_table, doc_.text_styles.size());
    for (const dwg::DwgTextStyle& s : doc_.text_styles) {
      record("STYLE", or_fresh(s.handle), style_table, "AcDbTextStyleTableRecord");
      w_.text(2, s.name);
      w_.integer(70, (s.shape_file ? 1 : 0) | (s.vertical ? 4 : 0));
      w_.real(40, s.fixed_height);
      w_.real(41, s.width_factor);
      w_.real(50, s.oblique_angle * degrees_per_radian);
      w_.integer(71, s.generation);
      w_.real(42, s.fixed_height);
      w_.text(3, s.font_file);
      w_.text(4, s.big_font_file);
    }
    w_.text(0, "ENDTAB");

    block_table_ = or_fresh(doc_.header.block_control);
    table("BLOCK_RECORD", block_table_, doc_.block_records.size());
    for (const dwg::DwgBlockRecord& b : doc_.block_records) {
      record("BLOCK_RECORD", or_fresh(b.handle), block_table_, "AcDbBlockTableRecord");
      w_.text(2, b.name);
    }
    w_.text(0, "ENDTAB");
    end_section();
  }

  static std::int32_t rgb(const dwg::DwgColour& c) { return (c.red << 16) | (c.green << 8) | c.blue; }

  // DWG stores a lineweight as an index into the standard widths (or by layer, block, default).
  static std::int16_t lineweight(std::uint8_t stored) {
    static constexpr std::int16_t widths[] = {0,  5,  9,  13, 15, 18, 20, 25,  30,  35,  40,  50,
                                              53, 60, 70, 80, 90, 100, 106, 120, 140, 158, 200, 211};
    if (stored < std::size(widths)) return widths[stored];
    if (stored == 29) return -1;  // by layer
    if (stored == 30) return -2;  // by block
    return -3;                    // default
  }

  bool written_material(std::uint64_t handle) const { return handle != 0 && material_handles_.contains(handle); }

  // ---- BLOCKS ----

  void blocks() {
    section("BLOCKS");
    for (const dwg::DwgBlockRecord& b : doc_.block_records) {
      const bool layout = &b == model_space_ || &b == paper_space_;
      w_.text(0, "BLOCK");
      w_.handle(5, or_fresh(b.block_entity));
      w_.handle(330, b.handle);
      w_.text(100, "AcDbEntity");
      if (&b == paper_space_) w_.integer(67, 1);
      w_.text(8, "0");
      w_.text(100, "AcDbBlockBegin");
      w_.text(2, b.name);
      w_.integer(70, (b.anonymous ? 1 : 0) | (b.has_attributes ? 2 : 0) | (b.is_xref ? 4 : 0) |
                         (b.is_overlay ? 8 : 0));
      w_.point(10, v3(b.base_point));
      w_.text(3, b.name);
      w_.text(1, b.xref_path);
      if (!b.description.empty()) w_.text(4, b.description);
      if (!layout) {
        for (std::uint64_t h : b.entities) {
          if (const DwgObject* o = doc_.find_object(h)) entity(*o, b.handle, false);
        }
      }
      w_.text(0, "ENDBLK");
      w_.handle(5, or_fresh(b.end_entity));
      w_.handle(330, b.handle);
      w_.text(100, "AcDbEntity");
      if (&b == paper_space_) w_.integer(67, 1);
      w_.text(8, "0");
      w_.text(100, "AcDbBlockEnd");
    }
    end_section();
  }

  void entities() {
    section("ENTITIES");
    for (const dwg::DwgBlockRecord* space : {model_space_, paper_space_}) {
      if (space == nullptr) continue;
      for (std::uint64_t h : space->entities) {
        if (const DwgObject* o = doc_.find_object(h)) entity(*o, space->handle, space == paper_space_);
      }
    }
    end_section();
  }

  // ---- OBJECTS ----

  void objects() {
    section("OBJECTS");
    const std::uint64_t root = or_fresh(doc_.header.named_objects_dictionary);
    const std::uint64_t materials = or_fresh(doc_.header.materials_dictionary);
    w_.text(0, "DICTIONARY");
    w_.handle(5, root);
    w_.handle(330, 0);
    w_.text(100, "AcDbDictionary");
    w_.integer(281, 1);
    w_.text(3, "ACAD_MATERIAL");
    w_.handle(350, materials);
    w_.text(0, "DICTIONARY");
    w_.handle(5, materials);
    w_.handle(330, root);
    w_.text(100, "AcDbDictionary");
    w_.integer(281, 1);
    for (const dwg::DwgMaterial& m : doc_.materials) {
      w_.text(3, m.name);
      w_.handle(350, m.handle);
    }
    for (const dwg::DwgMaterial& m : doc_.materials) {
      w_.text(0, "MATERIAL");
      w_.handle(5, m.handle);
      w_.handle(330, materials);
      w_.text(100, "AcDbMaterial");
      w_.text(1, m.name);
      w_.text(2, m.description);
      w_.integer(71, m.diffuse_colour_method);
      w_.real(41, m.diffuse_colour_factor);
      if (m.has_diffuse_colour_value) w_.integer(91, static_cast<std::uint32_t>(m.diffuse_colour_value));
      w_.real(42, m.diffuse_map_blend_factor);
      if (!m.diffuse_map_file.empty()) w_.text(3, m.diffuse_map_file);
      w_.real(44, m.gloss_factor);
      w_.real(140, m.opacity);
      w_.real(468, m.reflectivity);
    }
    end_section();
  }

  // ---- entities ----

  std::string_view layer_name(std::uint64_t handle) const {
    auto it = layer_names_.find(handle);
    return it != layer_names_.end() ? std::string_view(*it->second) : std::string_view("0");
  }

  // The DXF record name of an object: its kind's name, or the DWG type name for the others.
  static std::string_view record_name(const DwgObject& o) {
    struct Visitor {
      const DwgObject& o;
      std::string_view operator()(const dxf::OtherEntity& e) const {
        return e.record_name.empty() ? std::string_view(o.type_name) : std::string_view(e.record_name);
      }
      std::string_view operator()(const dxf::Boxed<dxf::Face3d>&) const { return "3DFACE"; }
      std::string_view operator()(const dxf::Arc&) const { return "ARC"; }
      std::string_view operator()(const dxf::Circle&) const { return "CIRCLE"; }
      std::string_view operator()(const dxf::Boxed<dxf::Ellipse>&) const { return "ELLIPSE"; }
      std::string_view operator()(const dxf::Boxed<dxf::Insert>&) const { return "INSERT"; }
      std::string_view operator()(const dxf::Boxed<dxf::Leader>&) const { return "LEADER"; }
      std::string_view operator()(const dxf::Line&) const { return "LINE"; }
      std::string_view operator()(const dxf::LwPolyline&) const { return "LWPOLYLINE"; }
      std::string_view operator()(const dxf::Boxed<dxf::MText>&) const { return "MTEXT"; }
      std::string_view operator()(const dxf::Boxed<dxf::Polyline>&) const { return "POLYLINE"; }
      std::string_view operator()(const dxf::Boxed<dxf::Solid>&) const {
        return o.type_name == "TRACE" ? "TRACE" : "SOLID";
      }
      std::string_view operator()(const dxf::Boxed<dxf::Spline>&) const { return "SPLINE"; }
      std::string_view operator()(const dxf::Boxed<dxf::Text>&) const { return "TEXT"; }
      std::string_view operator()(const dxf::Boxed<dxf::Dimension>&) const { return "DIMENSION"; }
      std::string_view operator()(const dxf::Hatch&) const { return "HATCH"; }
      std::string_view operator()(const dxf::Boxed<dxf::Attribute>&) const {
        return o.type == 2 ? "ATTRIB" : "ATTDEF";
      }
    };
    return std::visit(Visitor{o}, o.data);
  }

  // The values every entity carries, up to and including the AcDbEntity subclass.
  void common(std::string_view name, std::uint64_t handle, std::uint64_t owner, const dwg::EntityCommon& c,
              bool paper_space) {
    w_.text(0, name);
    w_.handle(5, handle);
    w_.handle(330, owner);
    w_.text(100, "AcDbEntity");
    if (paper_space) w_.integer(67, 1);
    w_.text(8, layer_name(c.layer));
    switch (c.linetype_flags) {
      case 1: w_.text(6, "BYBLOCK"); break;
      case 2: w_.text(6, "CONTINUOUS"); break;
      case 3: {
        auto it = linetype_names_.find(c.linetype);
        if (it != linetype_names_.end()) w_.text(6, *it->second);
        break;
      }
      default: break;
    }
    using M = dwg::DwgColour::Method;
    switch (c.colour.method) {
      case M::by_block: w_.integer(62, 0); break;
      case M::indexed:
        if (c.colour.index >= 1 && c.colour.index <= 255) w_.integer(62, c.colour.index);
        break;
      case M::true_colour: w_.integer(420, rgb(c.colour)); break;
      default: break;
    }
    if (written_material(c.material)) w_.handle(347, c.material);
    if (c.linetype_scale != 1.0) w_.real(48, c.linetype_scale);
    if (c.invisible) w_.integer(60, 1);
  }

  void entity(const DwgObject& o, std::uint64_t owner, bool paper_space) {
    if (!o.is_entity) return;
    // Owned records reach the output with their owners: ATTRIB, BLOCK, ENDBLK, SEQEND, VERTEX.
    if (o.type == 2 || (o.type >= 4 && o.type <= 6) || (o.type >= 10 && o.type <= 14)) return;
    const std::string_view name = record_name(o);
    paper_space = paper_space || o.entity.entity_mode == 1;
    common(name, o.handle, owner, o.entity, paper_space);
    if (const auto* hatch = std::get_if<dxf::Boxed<dwg::DwgHatch>>(&o.detail)) return write_hatch(**hatch);
    if (const auto* v = std::get_if<dxf::Boxed<dwg::DwgViewport>>(&o.detail)) return write_viewport(**v);
    if (const auto* image = std::get_if<dxf::Boxed<dwg::DwgImage>>(&o.detail)) return write_image(**image);
    if (const auto* ole = std::get_if<dxf::Boxed<dwg::DwgOleFrame>>(&o.detail)) return write_ole_frame(**ole);
    if (const auto* mesh = std::get_if<dxf::Boxed<dwg::DwgMesh>>(&o.detail)) return write_mesh(**mesh);
    if (std::holds_alternative<dxf::Boxed<dwg::DwgMultiLeader>>(o.detail)) {
      w_.text(100, "AcDbMLeader");
      w_.integer(270, 2);
      return;
    }
    std::visit([&](const auto& d) { kind(o, d, paper_space); }, o.data);
  }

  void extrusion(const dxf::Sparse<dxf::Extrusion>& e, bool thickness_first) {
    if (thickness_first && e->thickness != 0) w_.real(39, e->thickness);
    if (!is_default_extrusion(e->direction)) w_.point(210, e->direction);
  }
  void extrusion(const dxf::Vec3& direction) {
    if (!is_default_extrusion(direction)) w_.point(210, direction);
  }

  // The kinds written with their common values only still carry their subclass markers, which
  // other DXF readers expect.
  void kind(const DwgObject& o, const dxf::OtherEntity&, bool) {
    struct Row {
      std::string_view name;
      std::string_view subclasses[2];
    };
    static constexpr Row rows[] = {
        {"POINT", {"AcDbPoint"}},
        {"RAY", {"AcDbRay"}},
        {"XLINE", {"AcDbXline"}},
        {"3DSOLID", {"AcDbModelerGeometry", "AcDb3dSolid"}},
        {"REGION", {"AcDbModelerGeometry"}},
        {"BODY", {"AcDbModelerGeometry"}},
        {"WIPEOUT", {"AcDbRasterImage", "AcDbWipeout"}},
        {"MLINE", {"AcDbMline"}},
        {"TOLERANCE", {"AcDbFcf"}},
        {"SHAPE", {"AcDbShape"}},
        {"HELIX", {"AcDbSpline", "AcDbHelix"}},
        {"LIGHT", {"AcDbLight"}},
        {"ACAD_TABLE", {"AcDbBlockReference", "AcDbTable"}},
        {"ARC_DIMENSION", {"AcDbDimension", "AcDbArcDimension"}},
    };
    const std::string_view name = record_name(o);
    for (const Row& row : rows) {
      if (row.name != name) continue;
      for (std::string_view subclass : row.subclasses) {
        if (subclass.empty()) continue;
        w_.text(100, subclass);
        // An image record needs its frame: an undecoded wipeout has one of size zero.
        if (subclass == "AcDbRasterImage") {
          w_.integer(90, 0);
          w_.point(10, dxf::Vec3{});
          w_.point(11, dxf::Vec3{1, 0, 0});
          w_.point(12, dxf::Vec3{0, 1, 0});
          w_.point(13, 0, 0);
        }
      }
    }
  }

  void kind(const DwgObject&, const dxf::Line& l, bool) {
    w_.text(100, "AcDbLine");
    if (l.extrusion->thickness != 0) w_.real(39, l.extrusion->thickness);
    w_.point(10, l.start);
    w_.point(11, l.end);
    extrusion(l.extrusion, false);
  }

  void kind(const DwgObject&, const dxf::Circle& c, bool) {
    w_.text(100, "AcDbCircle");
    if (c.extrusion->thickness != 0) w_.real(39, c.extrusion->thickness);
    w_.point(10, c.center);
    w_.real(40, c.radius);
    extrusion(c.extrusion, false);
  }

  void kind(const DwgObject&, const dxf::Arc& a, bool) {
    w_.text(100, "AcDbCircle");
    if (a.extrusion->thickness != 0) w_.real(39, a.extrusion->thickness);
    w_.point(10, a.center);
    w_.real(40, a.radius);
    extrusion(a.extrusion, false);
    w_.text(100, "AcDbArc");
    w_.real(50, a.start_degrees);
    w_.real(51, a.end_degrees);
  }

  void kind(const DwgObject&, const dxf::Boxed<dxf::Ellipse>& box, bool) {
    const dxf::Ellipse& e = *box;
    w_.text(100, "AcDbEllipse");
    w_.point(10, e.center);
    w_.point(11, e.major_axis);
    extrusion(e.extrusion);
    w_.real(40, e.ratio);
    w_.real(41, e.start_parameter);
    w_.real(42, e.end_parameter);
  }

  void corners(const std::array<dxf::Vec3, 4>& c) {
    for (int i = 0; i < 4; ++i) w_.point(10 + i, c[static_cast<std::size_t>(i)]);
  }

  void kind(const DwgObject&, const dxf::Boxed<dxf::Face3d>& box, bool) {
    w_.text(100, "AcDbFace");
    corners(box->corners);
    if (box->invisible_edges != 0) w_.integer(70, box->invisible_edges);
  }

  void kind(const DwgObject&, const dxf::Boxed<dxf::Solid>& box, bool) {
    w_.text(100, "AcDbTrace");
    corners(box->corners);
    if (box->thickness != 0) w_.real(39, box->thickness);
    extrusion(box->extrusion);
  }

  void kind(const DwgObject&, const dxf::Boxed<dxf::Text>& box, bool) {
    const dxf::Text& t = *box;
    w_.text(100, "AcDbText");
    if (t.thickness != 0) w_.real(39, t.thickness);
    w_.point(10, t.first_alignment);
    w_.real(40, t.height);
    w_.text(1, t.text);
    if (t.rotation_degrees != 0) w_.real(50, t.rotation_degrees);
    if (t.width_factor != 1.0) w_.real(41, t.width_factor);
    if (t.oblique_degrees != 0) w_.real(51, t.oblique_degrees);
    w_.text(7, doc_.style_names.name(t.style));
    if (t.generation_flags != 0) w_.integer(71, t.generation_flags);
    if (t.horizontal_justification != 0) w_.integer(72, t.horizontal_justification);
    if (t.has_second_alignment) w_.point(11, t.second_alignment);
    extrusion(t.extrusion);
    w_.text(100, "AcDbText");
    if (t.vertical_justification != 0) w_.integer(73, t.vertical_justification);
  }

  void kind(const DwgObject&, const dxf::Boxed<dxf::MText>& box, bool) {
    const dxf::MText& m = *box;
    w_.text(100, "AcDbMText");
    w_.point(10, m.insertion);
    w_.real(40, m.height);
    w_.real(41, m.reference_width);
    w_.integer(71, m.attachment);
    w_.integer(72, m.drawing_direction);
    const std::vector<std::string_view> chunks = text_chunks(m.text, mtext_chunk_bytes);
    for (std::size_t i = 0; i + 1 < chunks.size(); ++i) w_.text(3, chunks[i]);
    w_.text(1, chunks.back());
    w_.text(7, doc_.style_names.name(m.style));
    extrusion(m.extrusion);
    if (m.has_x_direction) w_.point(11, m.x_direction);
    const double rotation = mtext_rotation_degrees(m);
    if (rotation != 0) w_.real(50, rotation);
    w_.integer(73, m.line_spacing_style);
    w_.real(44, m.line_spacing_factor);
  }

  void kind(const DwgObject&, const dxf::LwPolyline& p, bool) {
    w_.text(100, "AcDbPolyline");
    w_.integer(90, static_cast<std::int64_t>(p.vertices.size()));
    w_.integer(70, p.flags);
    if (p.widths->constant != 0) w_.real(43, p.widths->constant);
    if (p.elevation != 0) w_.real(38, p.elevation);
    if (p.extrusion->thickness != 0) w_.real(39, p.extrusion->thickness);
    const bool vertex_widths = !p.widths->vertices.empty();
    for (std::size_t i = 0; i < p.vertices.size(); ++i) {
      const dxf::LwVertex& v = p.vertices[i];
      w_.point(10, v.x, v.y);
      if (vertex_widths) {
        const dxf::LwVertexWidth width = p.widths->of(i);
        w_.real(40, width.start);
        w_.real(41, width.end);
      }
      if (v.bulge != 0) w_.real(42, v.bulge);
    }
    extrusion(p.extrusion, false);
  }

  void kind(const DwgObject& o, const dxf::Boxed<dxf::Polyline>& box, bool paper_space) {
    const dxf::Polyline& p = *box;
    const bool mesh = p.flags & 16, polyface = p.flags & 64, three_d = p.flags & 8;
    w_.text(100, polyface ? "AcDbPolyFaceMesh" : mesh ? "AcDbPolygonMesh" : three_d ? "AcDb3dPolyline" : "AcDb2dPolyline");
    w_.integer(66, 1);
    w_.point(10, {0, 0, p.elevation});
    if (p.thickness != 0) w_.real(39, p.thickness);
    w_.integer(70, p.flags);
    if (p.default_start_width != 0) w_.real(40, p.default_start_width);
    if (p.default_end_width != 0) w_.real(41, p.default_end_width);
    if (p.mesh_m != 0) w_.integer(71, p.mesh_m);
    if (p.mesh_n != 0) w_.integer(72, p.mesh_n);
    extrusion(p.extrusion);
    const std::string_view layer = layer_name(o.entity.layer);
    for (const dxf::PolylineVertex& v : p.vertices) {
      owned_record("VERTEX", o.handle, layer, paper_space);
      w_.text(100, "AcDbVertex");
      const bool face_record = (v.flags & 128) && !(v.flags & 64);
      w_.text(100, face_record ? "AcDbFaceRecord"
                   : polyface  ? "AcDbPolyFaceMeshVertex"
                   : mesh      ? "AcDbPolygonMeshVertex"
                   : three_d   ? "AcDb3dPolylineVertex"
                               : "AcDb2dVertex");
      w_.point(10, v.location);
      if (v.start_width != 0) w_.real(40, v.start_width);
      if (v.end_width != 0) w_.real(41, v.end_width);
      if (v.bulge != 0) w_.real(42, v.bulge);
      w_.integer(70, v.flags);
      for (int i = 0; i < 4; ++i) {
        if (v.face[static_cast<std::size_t>(i)] != 0) w_.integer(71 + i, v.face[static_cast<std::size_t>(i)]);
      }
    }
    owned_record("SEQEND", o.handle, layer, paper_space);
  }

  void owned_record(std::string_view name, std::uint64_t owner, std::string_view layer, bool paper_space) {
    w_.text(0, name);
    w_.handle(5, fresh_handle());
    w_.handle(330, owner);
    w_.text(100, "AcDbEntity");
    if (paper_space) w_.integer(67, 1);
    w_.text(8, layer);
  }

  void kind(const DwgObject& o, const dxf::Boxed<dxf::Insert>& box, bool paper_space) {
    const dxf::Insert& in = *box;
    w_.text(100, "AcDbBlockReference");
    if (!in.attributes.empty()) w_.integer(66, 1);
    w_.text(2, doc_.block_names.name(in.block_name));
    w_.point(10, in.insertion);
    if (in.scale.x != 1) w_.real(41, in.scale.x);
    if (in.scale.y != 1) w_.real(42, in.scale.y);
    if (in.scale.z != 1) w_.real(43, in.scale.z);
    if (in.rotation_degrees != 0) w_.real(50, in.rotation_degrees);
    if (in.column_count != 1) w_.integer(70, in.column_count);
    if (in.row_count != 1) w_.integer(71, in.row_count);
    if (in.column_spacing != 0) w_.real(44, in.column_spacing);
    if (in.row_spacing != 0) w_.real(45, in.row_spacing);
    extrusion(in.extrusion);
    if (in.attributes.empty()) return;
    const std::string_view layer = layer_name(o.entity.layer);
    for (const dxf::Attribute& a : in.attributes) {
      owned_record("ATTRIB", o.handle, layer, paper_space);
      attribute_body(a, "AcDbAttribute");
    }
    owned_record("SEQEND", o.handle, layer, paper_space);
  }

  void attribute_body(const dxf::Attribute& a, std::string_view subclass) {
    w_.text(100, "AcDbText");
    w_.point(10, a.insertion);
    w_.real(40, a.height);
    w_.text(1, a.value);
    w_.text(100, subclass);
    if (subclass == "AcDbAttributeDefinition") w_.text(3, "");
    w_.text(2, a.tag);
    w_.integer(70, 0);
  }

  void kind(const DwgObject&, const dxf::Boxed<dxf::Attribute>& box, bool) {
    attribute_body(*box, "AcDbAttributeDefinition");
  }

  void kind(const DwgObject&, const dxf::Boxed<dxf::Leader>& box, bool) {
    const dxf::Leader& l = *box;
    w_.text(100, "AcDbLeader");
    w_.text(3, l.dimension_style);
    w_.integer(71, l.arrowhead);
    w_.integer(72, l.path_type);
    w_.real(40, l.text_height);
    w_.real(41, l.text_width);
    w_.integer(76, count16(l.vertices.size()));
    for (const dxf::Vec3& v : l.vertices) w_.point(10, v);
    extrusion(l.extrusion);
  }

  void kind(const DwgObject&, const dxf::Boxed<dxf::Dimension>& box, bool) {
    const dxf::Dimension& d = *box;
    w_.text(100, "AcDbDimension");
    w_.text(2, doc_.block_names.name(d.block_name));
    w_.point(10, d.definition_point);
    w_.point(11, d.text_midpoint);
    w_.integer(70, d.flags);
    w_.text(1, d.text);
    w_.text(3, d.style);
  }

  void kind(const DwgObject&, const dxf::Hatch& h, bool) {
    // A HATCH without its DWG record: the name and fill flag alone.
    w_.text(100, "AcDbHatch");
    w_.point(10, dxf::Vec3{});
    w_.text(2, h.pattern_name);
    w_.integer(70, h.solid_fill ? 1 : 0);
    w_.integer(71, 0);
    w_.integer(91, 0);
    w_.integer(75, 0);
    w_.integer(76, 1);
    w_.integer(98, 0);
  }

  void kind(const DwgObject&, const dxf::Boxed<dxf::Spline>& box, bool) {
    const dxf::Spline& s = *box;
    w_.text(100, "AcDbSpline");
    extrusion(s.extrusion);
    w_.integer(70, s.flags);
    w_.integer(71, s.degree);
    w_.integer(72, count16(s.knots.size()));
    w_.integer(73, count16(s.control_points.size()));
    w_.integer(74, count16(s.fit_points.size()));
    for (double k : s.knots) w_.real(40, k);
    for (double wt : s.weights) w_.real(41, wt);
    for (const dxf::Vec3& p : s.control_points) w_.point(10, p);
    for (const dxf::Vec3& p : s.fit_points) w_.point(11, p);
  }

  // ---- DWG records ----

  void colour_value(int index_code, int true_code, const dwg::DwgColour& c) {
    if (c.method == dwg::DwgColour::Method::true_colour) {
      w_.integer(index_code, 0);
      w_.integer(true_code, rgb(c));
    } else {
      w_.integer(index_code, c.method == dwg::DwgColour::Method::indexed ? c.index : 0);
    }
  }

  void write_hatch(const dwg::DwgHatch& h) {
    w_.text(100, "AcDbHatch");
    w_.point(10, dxf::Vec3{0, 0, h.elevation});
    w_.point(210, v3(h.extrusion));
    w_.text(2, h.pattern_name);
    w_.integer(70, h.solid_fill ? 1 : 0);
    w_.integer(71, h.associative ? 1 : 0);
    w_.integer(91, static_cast<std::int64_t>(h.paths.size()));
    for (const dwg::HatchPath& p : h.paths) write_hatch_path(p);
    w_.integer(75, h.style);
    w_.integer(76, h.pattern_type);
    if (!h.solid_fill) {
      w_.real(52, h.pattern_angle * degrees_per_radian);
      w_.real(41, h.pattern_scale);
      w_.integer(77, h.double_hatch ? 1 : 0);
      w_.integer(78, count16(h.pattern_lines.size()));
      for (const dwg::HatchPatternLine& l : h.pattern_lines) {
        w_.real(53, l.angle * degrees_per_radian);
        w_.point(43, l.base.x, l.base.y);
        w_.point(45, l.offset.x, l.offset.y);
        w_.integer(79, count16(l.dashes.size()));
        for (double d : l.dashes) w_.real(49, d);
      }
    }
    if (h.pixel_size != 0) w_.real(47, h.pixel_size);
    w_.integer(98, static_cast<std::int64_t>(h.seed_points.size()));
    for (const dwg::Point2& s : h.seed_points) w_.point(10, s.x, s.y);
    const dwg::HatchGradient& g = h.gradient;
    if (g.enabled || !g.colours.empty()) {
      w_.integer(450, g.enabled ? 1 : 0);
      w_.integer(451, g.reserved);
      w_.integer(452, g.single_colour ? 1 : 0);
      w_.integer(453, static_cast<std::int64_t>(g.colours.size()));
      for (const dwg::HatchGradientColour& c : g.colours) {
        w_.real(463, c.position);
        colour_value(63, 421, c.colour);
      }
      w_.real(460, g.angle);
      w_.real(461, g.shift);
      w_.real(462, g.tint);
      w_.text(470, g.name);
    }
  }

  void write_hatch_path(const dwg::HatchPath& p) {
    const bool polyline = p.flags & 2;
    w_.integer(92, p.flags);
    if (polyline) {
      const bool bulges = std::any_of(p.bulges.begin(), p.bulges.end(), [](double b) { return b != 0; });
      w_.integer(72, bulges ? 1 : 0);
      w_.integer(73, p.closed ? 1 : 0);
      w_.integer(93, static_cast<std::int64_t>(p.vertices.size()));
      for (std::size_t i = 0; i < p.vertices.size(); ++i) {
        w_.point(10, p.vertices[i].x, p.vertices[i].y);
        if (bulges) w_.real(42, i < p.bulges.size() ? p.bulges[i] : 0.0);
      }
    } else {
      w_.integer(93, static_cast<std::int64_t>(p.edges.size()));
      for (const dwg::HatchEdge& e : p.edges) write_hatch_edge(e);
    }
    w_.integer(97, 0);  // the boundary objects are not written
  }

  void write_hatch_edge(const dwg::HatchEdge& e) {
    using K = dwg::HatchEdge::Kind;
    w_.integer(72, static_cast<int>(e.kind));
    switch (e.kind) {
      case K::line:
        w_.point(10, e.start.x, e.start.y);
        w_.point(11, e.end.x, e.end.y);
        break;
      case K::circular_arc:
        w_.point(10, e.start.x, e.start.y);
        w_.real(40, e.radius);
        w_.real(50, e.start_angle * degrees_per_radian);
        w_.real(51, e.end_angle * degrees_per_radian);
        w_.integer(73, e.counter_clockwise ? 1 : 0);
        break;
      case K::elliptical_arc:
        w_.point(10, e.start.x, e.start.y);
        w_.point(11, e.end.x, e.end.y);
        w_.real(40, e.minor_to_major);
        w_.real(50, e.start_angle * degrees_per_radian);
        w_.real(51, e.end_angle * degrees_per_radian);
        w_.integer(73, e.counter_clockwise ? 1 : 0);
        break;
      case K::spline: {
        w_.integer(94, e.degree);
        w_.integer(73, e.rational ? 1 : 0);
        w_.integer(74, e.periodic ? 1 : 0);
        w_.integer(95, static_cast<std::int64_t>(e.knots.size()));
        w_.integer(96, static_cast<std::int64_t>(e.control_points.size()));
        for (double k : e.knots) w_.real(40, k);
        for (std::size_t i = 0; i < e.control_points.size(); ++i) {
          w_.point(10, e.control_points[i].x, e.control_points[i].y);
          if (e.rational && i < e.weights.size()) w_.real(42, e.weights[i]);
        }
        w_.integer(97, static_cast<std::int64_t>(e.fit_points.size()));
        for (const dwg::Point2& f : e.fit_points) w_.point(11, f.x, f.y);
        if (!e.fit_points.empty()) {
          w_.point(12, e.start_tangent.x, e.start_tangent.y);
          w_.point(13, e.end_tangent.x, e.end_tangent.y);
        }
        break;
      }
    }
  }

  void write_viewport(const dwg::DwgViewport& v) {
    w_.text(100, "AcDbViewport");
    w_.point(10, v3(v.centre));
    w_.real(40, v.width);
    w_.real(41, v.height);
    w_.point(12, v.view_centre.x, v.view_centre.y);
    w_.point(16, v3(v.view_direction));
    w_.point(17, v3(v.view_target));
    w_.real(45, v.view_height);
    w_.real(51, v.twist * degrees_per_radian);
    w_.integer(90, static_cast<std::int64_t>(v.status_flags));
    w_.text(1, v.style_sheet);
  }

  void write_image(const dwg::DwgImage& im) {
    w_.text(100, "AcDbRasterImage");
    w_.integer(90, im.class_version);
    w_.point(10, v3(im.insertion));
    w_.point(11, v3(im.u_vector));
    w_.point(12, v3(im.v_vector));
    w_.point(13, im.size_pixels.x, im.size_pixels.y);
    w_.integer(70, im.display_flags);
    w_.integer(280, im.clipping ? 1 : 0);
    w_.integer(281, im.brightness);
    w_.integer(282, im.contrast);
    w_.integer(283, im.fade);
    w_.integer(71, std::max<std::int16_t>(im.clip_boundary_type, 1));
    w_.integer(91, static_cast<std::int64_t>(im.clip_vertices.size()));
    for (const dwg::Point2& p : im.clip_vertices) w_.point(14, p.x, p.y);
  }

  void write_ole_frame(const dwg::DwgOleFrame& f) {
    w_.text(100, "AcDbOle2Frame");
    w_.integer(70, 2);
    w_.integer(71, f.flags);
    w_.integer(72, f.mode);
    w_.integer(90, static_cast<std::int64_t>(f.data.size()));
    w_.chunk(310, f.data);
    w_.text(1, "OLE");
  }

  void write_mesh(const dwg::DwgMesh& m) {
    w_.text(100, "AcDbSubDMesh");
    w_.integer(71, m.version);
    w_.integer(72, m.blend_crease ? 1 : 0);
    w_.integer(91, m.subdivision_level);
    w_.integer(92, static_cast<std::int64_t>(m.vertices.size()));
    for (const dwg::Point3& p : m.vertices) w_.point(10, v3(p));
    w_.integer(93, static_cast<std::int64_t>(m.face_list.size()));
    for (std::int32_t v : m.face_list) w_.integer(90, v);
    w_.integer(94, static_cast<std::int64_t>(m.edges.size() / 2));
    for (std::int32_t v : m.edges) w_.integer(90, v);
    w_.integer(95, static_cast<std::int64_t>(m.creases.size()));
    for (double c : m.creases) w_.real(140, c);
  }

  const DwgDocument& doc_;
  DxfWriter w_;
  std::uint64_t next_handle_ = 1;
  std::uint64_t handle_seed_ = 1;
  std::uint64_t block_table_ = 0;
  const dwg::DwgBlockRecord* model_space_ = nullptr;
  const dwg::DwgBlockRecord* paper_space_ = nullptr;
  std::unordered_map<std::uint64_t, const std::string*> layer_names_;
  std::unordered_map<std::uint64_t, const std::string*> linetype_names_;
  std::unordered_map<std::uint64_t, bool> material_handles_;
};

}  // namespace

double mtext_rotation_degrees(const dxf::MText& text) {
  if (!text.has_x_direction) return text.rotation;
  const auto basis = arbitrary_axis(text.extrusion);
  if (!basis) return 0;
  const dxf::Vec3& d = text.x_direction;
  const double x = d.x * basis->ax.x + d.y * basis->ax.y + d.z * basis->ax.z;
  const double y = d.x * basis->ay.x + d.y * basis->ay.y + d.z * basis->ay.z;
  if (!std::isfinite(x) || !std::isfinite(y) || (x == 0 && y == 0)) return 0;
  return std::atan2(y, x) * degrees_per_radian;
}

base::Result<std::vector<std::uint8_t>> write_dwg_as_dxf(const dwg::DwgDocument& document, dxf::DxfForm form,
                                                         std::uint64_t max_bytes) {
  return DocumentWriter(document, form, max_bytes).run();
}

}  // namespace korvaine::document
