#include "tools/korvaine_dwg_dump/dump.h"

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>

#include "apps/korvaine/src/document/dwg_dxf/binary_dxf_checks.h"
#include "apps/korvaine/src/document/dwg_dxf/dwg_import.h"
#include "formats/dwg/dwg_reader.h"
#include "libs/base/files.h"

namespace korvaine::dwg_dump {
namespace {

using nlohmann::ordered_json;

std::string hex(std::uint64_t value) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%llX", static_cast<unsigned long long>(value));
  return buffer;
}

std::string number(double value) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.17g", value);
  return buffer;
}

std::string colour_text(const dwg::DwgColour& c) {
  using M = dwg::DwgColour::Method;
  switch (c.method) {
    case M::by_layer: return "by layer";
    case M::by_block: return "by block";
    case M::indexed: return "aci " + std::to_string(c.index);
    case M::true_colour: {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "rgb %02X%02X%02X", c.red, c.green, c.blue);
      return buffer;
    }
    default: return "unset";
  }
}

std::map<std::string, std::size_t> counts_by_type(const dwg::DwgDocument& d) {
  std::map<std::string, std::size_t> counts;
  for (const auto& o : d.objects) ++counts[o.type_name];
  return counts;
}

ordered_json to_json(const dwg::DwgDocument& d, const DumpOptions& options) {
  ordered_json j;
  j["version"] = dwg::version_name(d.version);
  j["maintenance_version"] = d.maintenance_version;
  j["code_page"] = d.header.code_page;
  j["sections"] = ordered_json::array();
  for (const auto& s : d.sections) {
    j["sections"].push_back({{"name", s.name}, {"pages", s.page_count}, {"stored_bytes", s.stored_bytes},
                             {"decompressed_bytes", s.decompressed_bytes}});
  }
  j["classes"] = ordered_json::array();
  for (const auto& c : d.classes) {
    j["classes"].push_back({{"number", c.number}, {"record_name", c.record_name}, {"class_name", c.class_name},
                            {"application", c.application}, {"flags", c.proxy_flags}, {"entity", c.is_entity}});
  }
  j["object_counts"] = ordered_json::object();
  for (const auto& [name, count] : counts_by_type(d)) j["object_counts"][name] = count;
  const auto& h = d.header;
  j["header"] = {{"stylesheet", h.stylesheet}, {"insunits", h.insertion_units}, {"ltscale", h.linetype_scale},
                 {"model_space", hex(h.model_space)}, {"paper_space", hex(h.paper_space)},
                 {"block_control", hex(h.block_control)}, {"layer_control", hex(h.layer_control)},
                 {"named_objects_dictionary", hex(h.named_objects_dictionary)}};
  j["layers"] = ordered_json::array();
  for (const auto& l : d.layers) {
    j["layers"].push_back({{"name", l.name}, {"colour", colour_text(l.colour)}, {"linetype", l.linetype_name},
                           {"off", l.off}, {"frozen", l.frozen}});
  }
  j["block_records"] = ordered_json::array();
  for (const auto& b : d.block_records) {
    j["block_records"].push_back({{"name", b.name}, {"entities", b.entities.size()}});
  }
  j["diagnostics"] = ordered_json::array();
  for (const auto& x : d.diagnostics) {
    j["diagnostics"].push_back({{"kind", x.kind}, {"text", x.text}, {"count", x.count}});
  }
  if (options.objects) {
    j["objects"] = ordered_json::array();
    for (const auto& o : d.objects) {
      j["objects"].push_back({{"handle", hex(o.handle)}, {"type", o.type_name}, {"owner", hex(o.owner)},
                              {"offset", o.offset}, {"size", o.size_bytes}, {"crc", o.crc_ok ? "ok" : "bad"}});
    }
  }
  return j;
}

ordered_json vec(const dxf::Vec3& v) { return ordered_json::array({v.x, v.y, v.z}); }

// The kind's fields of the decoded kinds; nothing for the others.
void add_kind_fields(const dwg::DwgDocument& doc, const dwg::DwgObject& o, ordered_json& j) {
  const dxf::EntityData& d = o.data;
  if (const auto* l = std::get_if<dxf::Line>(&d)) {
    j["start"] = vec(l->start), j["end"] = vec(l->end);
  } else if (const auto* a = std::get_if<dxf::Arc>(&d)) {
    j["center"] = vec(a->center), j["radius"] = a->radius, j["start_degrees"] = a->start_degrees,
    j["end_degrees"] = a->end_degrees;
  } else if (const auto* c = std::get_if<dxf::Circle>(&d)) {
    j["center"] = vec(c->center), j["radius"] = c->radius;
  } else if (const auto* e = std::get_if<dxf::Boxed<dxf::Ellipse>>(&d)) {
    j["center"] = vec((*e)->center), j["major_axis"] = vec((*e)->major_axis), j["ratio"] = (*e)->ratio,
    j["start_parameter"] = (*e)->start_parameter, j["end_parameter"] = (*e)->end_parameter;
  } else if (const auto* t = std::get_if<dxf::Boxed<dxf::Text>>(&d)) {
    j["text"] = (*t)->text, j["style"] = doc.style_names.name((*t)->style), j["insertion"] = vec((*t)->first_alignment),
    j["height"] = (*t)->height, j["rotation_degrees"] = (*t)->rotation_degrees;
  } else if (const auto* in = std::get_if<dxf::Boxed<dxf::Insert>>(&d)) {
    j["block"] = doc.block_names.name((*in)->block_name), j["insertion"] = vec((*in)->insertion), j["scale"] = vec((*in)->scale),
    j["rotation_degrees"] = (*in)->rotation_degrees;
    if ((*in)->column_count != 1 || (*in)->row_count != 1) j["columns"] = (*in)->column_count, j["rows"] = (*in)->row_count;
    if (!(*in)->attributes.empty()) {
      ordered_json attributes = ordered_json::array();
      for (const auto& a : (*in)->attributes) attributes.push_back({{"tag", a.tag}, {"value", a.value}});
      j["attributes"] = attributes;
    }
  } else if (const auto* m = std::get_if<dxf::Boxed<dxf::MText>>(&d)) {
    j["text"] = (*m)->text, j["style"] = doc.style_names.name((*m)->style), j["insertion"] = vec((*m)->insertion),
    j["x_direction"] = vec((*m)->x_direction), j["height"] = (*m)->height, j["width"] = (*m)->reference_width,
    j["attachment"] = (*m)->attachment, j["direction"] = (*m)->drawing_direction,
    j["line_spacing"] = (*m)->line_spacing_factor;
  } else if (const auto* a = std::get_if<dxf::Boxed<dxf::Attribute>>(&d)) {
    j["tag"] = (*a)->tag, j["value"] = (*a)->value, j["insertion"] = vec((*a)->insertion), j["height"] = (*a)->height;
  } else if (const auto* dim = std::get_if<dxf::Boxed<dxf::Dimension>>(&d)) {
    j["type"] = static_cast<int>((*dim)->type), j["flags"] = (*dim)->flags,
    j["block"] = doc.block_names.name((*dim)->block_name), j["style"] = (*dim)->style,
    j["definition_point"] = vec((*dim)->definition_point), j["text_midpoint"] = vec((*dim)->text_midpoint),
    j["text"] = (*dim)->text;
  } else if (const auto* le = std::get_if<dxf::Boxed<dxf::Leader>>(&d)) {
    ordered_json points = ordered_json::array();
    for (const auto& v : (*le)->vertices) points.push_back(vec(v));
    j["vertices"] = points, j["arrowhead"] = (*le)->arrowhead, j["path_type"] = (*le)->path_type,
    j["style"] = (*le)->dimension_style;
  } else if (const auto* p = std::get_if<dxf::LwPolyline>(&d)) {
    j["flags"] = p->flags;
    ordered_json points = ordered_json::array();
    for (const auto& v : p->vertices) points.push_back(ordered_json::array({v.x, v.y, v.bulge}));
    j["vertices"] = points;
  } else if (const auto* pl = std::get_if<dxf::Boxed<dxf::Polyline>>(&d)) {
    if (o.type >= 15) j["flags"] = (*pl)->flags;
    ordered_json points = ordered_json::array();
    for (const auto& v : (*pl)->vertices) points.push_back(vec(v.location));
    j["vertices"] = points;
  } else if (const auto* sp = std::get_if<dxf::Boxed<dxf::Spline>>(&d)) {
    j["degree"] = (*sp)->degree, j["flags"] = (*sp)->flags, j["knots"] = (*sp)->knots;
    ordered_json controls = ordered_json::array(), fits = ordered_json::array();
    for (const auto& v : (*sp)->control_points) controls.push_back(vec(v));
    for (const auto& v : (*sp)->fit_points) fits.push_back(vec(v));
    j["control_points"] = controls, j["weights"] = (*sp)->weights, j["fit_points"] = fits;
  } else if (const auto* f = std::get_if<dxf::Boxed<dxf::Face3d>>(&d)) {
    j["corners"] = ordered_json::array({vec((*f)->corners[0]), vec((*f)->corners[1]), vec((*f)->corners[2]), vec((*f)->corners[3])});
  } else if (const auto* so = std::get_if<dxf::Boxed<dxf::Solid>>(&d)) {
    j["corners"] = ordered_json::array({vec((*so)->corners[0]), vec((*so)->corners[1]), vec((*so)->corners[2]), vec((*so)->corners[3])});
  }
}

ordered_json vec2(const dwg::Point2& p) { return ordered_json::array({p.x, p.y}); }
ordered_json vec3(const dwg::Point3& p) { return ordered_json::array({p.x, p.y, p.z}); }

ordered_json hatch_fields(const dwg::DwgHatch& h) {
  ordered_json j;
  j["pattern"] = h.pattern_name, j["solid"] = h.solid_fill, j["associative"] = h.associative;
  ordered_json paths = ordered_json::array();
  for (const auto& p : h.paths) {
    ordered_json path;
    path["flags"] = p.flags;
    if (p.flags & 2) {
      ordered_json vertices = ordered_json::array();
      for (const auto& v : p.vertices) vertices.push_back(vec2(v));
      path["closed"] = p.closed, path["vertices"] = vertices, path["bulges"] = p.bulges;
    } else {
      ordered_json edges = ordered_json::array();
      for (const auto& e : p.edges) {
        ordered_json edge;
        edge["kind"] = static_cast<int>(e.kind);
        edge["start"] = vec2(e.start);
        if (e.kind != dwg::HatchEdge::Kind::circular_arc) edge["end"] = vec2(e.end);
        if (e.kind == dwg::HatchEdge::Kind::circular_arc) edge["radius"] = e.radius;
        if (e.kind == dwg::HatchEdge::Kind::elliptical_arc) edge["ratio"] = e.minor_to_major;
        if (e.kind == dwg::HatchEdge::Kind::spline) {
          edge["degree"] = e.degree, edge["knots"] = e.knots.size(), edge["control_points"] = e.control_points.size();
        }
        edges.push_back(edge);
      }
      path["edges"] = edges;
    }
    paths.push_back(path);
  }
  j["paths"] = paths;
  if (!h.solid_fill) {
    ordered_json lines = ordered_json::array();
    for (const auto& l : h.pattern_lines) {
      lines.push_back({{"angle", l.angle}, {"base", vec2(l.base)}, {"offset", vec2(l.offset)}, {"dashes", l.dashes}});
    }
    j["pattern_angle"] = h.pattern_angle, j["pattern_scale"] = h.pattern_scale, j["pattern_lines"] = lines;
  }
  if (h.gradient.enabled) {
    ordered_json colours = ordered_json::array();
    for (const auto& c : h.gradient.colours) colours.push_back({{"position", c.position}, {"colour", colour_text(c.colour)}});
    j["gradient"] = {{"name", h.gradient.name}, {"angle", h.gradient.angle}, {"shift", h.gradient.shift},
                     {"single_colour", h.gradient.single_colour}, {"tint", h.gradient.tint}, {"colours", colours}};
  }
  return j;
}

void add_detail_fields(const dwg::DwgObject& o, ordered_json& j) {
  if (const auto* h = std::get_if<dxf::Boxed<dwg::DwgHatch>>(&o.detail)) {
    j.update(hatch_fields(**h));
  } else if (const auto* v = std::get_if<dxf::Boxed<dwg::DwgViewport>>(&o.detail)) {
    const dwg::DwgViewport& vp = **v;
    j["centre"] = ordered_json::array({vp.centre.x, vp.centre.y, vp.centre.z}), j["width"] = vp.width,
    j["height"] = vp.height, j["view_target"] = ordered_json::array({vp.view_target.x, vp.view_target.y, vp.view_target.z}),
    j["view_direction"] = ordered_json::array({vp.view_direction.x, vp.view_direction.y, vp.view_direction.z}),
    j["twist"] = vp.twist, j["view_height"] = vp.view_height, j["view_centre"] = vec2(vp.view_centre),
    j["status_flags"] = vp.status_flags;
  } else if (const auto* im = std::get_if<dxf::Boxed<dwg::DwgImage>>(&o.detail)) {
    const dwg::DwgImage& i = **im;
    j["insertion"] = ordered_json::array({i.insertion.x, i.insertion.y, i.insertion.z}),
    j["u"] = ordered_json::array({i.u_vector.x, i.u_vector.y, i.u_vector.z}),
    j["v"] = ordered_json::array({i.v_vector.x, i.v_vector.y, i.v_vector.z}), j["size"] = vec2(i.size_pixels),
    j["display_flags"] = i.display_flags, j["clip_vertices"] = i.clip_vertices.size(), j["file"] = i.file_name;
  } else if (const auto* ml = std::get_if<dxf::Boxed<dwg::DwgMultiLeader>>(&o.detail)) {
    ordered_json roots = ordered_json::array();
    for (const auto& r : (*ml)->roots) {
      ordered_json lines = ordered_json::array();
      for (const auto& l : r.lines) {
        ordered_json points = ordered_json::array();
        for (const auto& p : l.vertices) points.push_back(ordered_json::array({p.x, p.y, p.z}));
        lines.push_back({{"type", l.type}, {"colour", colour_text(l.colour)}, {"arrow_size", l.arrow_size},
                         {"vertices", points}});
      }
      roots.push_back({{"has_last_point", r.has_last_point},
                       {"last_point", ordered_json::array({r.last_point.x, r.last_point.y, r.last_point.z})},
                       {"lines", lines}});
    }
    j["scale"] = (*ml)->scale, j["roots"] = roots;
  } else if (const auto* ole = std::get_if<dxf::Boxed<dwg::DwgOleFrame>>(&o.detail)) {
    j["ole_flags"] = (*ole)->flags, j["mode"] = (*ole)->mode, j["data_size"] = (*ole)->data_size,
    j["data_extracted"] = (*ole)->data_extracted;
    static const char* const kinds[] = {"none", "image file", "bitmap", "enhanced metafile", "metafile"};
    j["presentation"] = kinds[static_cast<int>((*ole)->presentation.kind)];
    j["presentation_bytes"] = (*ole)->presentation.bytes.size();
    if ((*ole)->has_corners) j["upper_left"] = vec3((*ole)->upper_left), j["lower_right"] = vec3((*ole)->lower_right);
  } else if (const auto* mesh = std::get_if<dxf::Boxed<dwg::DwgMesh>>(&o.detail)) {
    const dwg::DwgMesh& m = **mesh;
    ordered_json vertices = ordered_json::array(), edges = ordered_json::array();
    for (const auto& v : m.vertices) vertices.push_back(vec3(v));
    for (std::size_t i = 0; i + 1 < m.edges.size(); i += 2) edges.push_back(ordered_json::array({m.edges[i], m.edges[i + 1]}));
    j["mesh_version"] = m.version, j["blend_crease"] = m.blend_crease, j["subdivision_level"] = m.subdivision_level,
    j["vertices"] = vertices, j["face_list"] = m.face_list, j["edges"] = edges, j["creases"] = m.creases;
  }
}

void write_entities(const dwg::DwgDocument& d, std::ostream& out) {
  for (const auto& b : d.block_records) {
    for (std::uint64_t h : b.entities) {
      const dwg::DwgObject* o = d.find_object(h);
      const dwg::DwgLayer* layer = d.find_layer(o->entity.layer);
      ordered_json j;
      j["block_record"] = b.name;
      j["kind"] = o->type_name;
      j["handle"] = hex(o->handle);
      j["layer"] = layer ? layer->name : "";
      j["colour"] = colour_text(o->entity.colour);
      j["invisible"] = o->entity.invisible;
      j["decoded"] = o->kind_decoded;
      add_kind_fields(d, *o, j);
      add_detail_fields(*o, j);
      out << j.dump() << "\n";
    }
  }
}

}  // namespace

void write_dump(const dwg::DwgDocument& d, const DumpOptions& options, std::ostream& out) {
  if (options.entities) {
    write_entities(d, out);
    return;
  }
  if (options.json) {
    out << to_json(d, options).dump(2) << "\n";
    return;
  }
  out << "version " << dwg::version_name(d.version) << " (maintenance " << int(d.maintenance_version) << ")\n";
  out << "code page " << (d.header.code_page.empty() ? "unknown" : d.header.code_page) << " ("
      << d.header.code_page_number << ")\n";
  out << "sections " << d.sections.size() << "\n";
  for (const auto& s : d.sections) {
    out << "  " << s.name << " pages " << s.page_count << " stored " << s.stored_bytes << " decompressed "
        << s.decompressed_bytes << "\n";
  }
  out << "classes " << d.classes.size() << "\n";
  for (const auto& c : d.classes) {
    out << "  " << c.number << " " << c.record_name << " " << c.class_name << " \"" << c.application << "\" flags "
        << c.proxy_flags << (c.is_entity ? " entity" : " object") << "\n";
  }
  out << "objects " << d.objects.size() << "\n";
  for (const auto& [name, count] : counts_by_type(d)) out << "  " << name << " " << count << "\n";
  const auto& h = d.header;
  out << "header\n";
  out << "  stylesheet \"" << h.stylesheet << "\"\n";
  out << "  insunits " << h.insertion_units << "\n";
  out << "  ltscale " << number(h.linetype_scale) << "\n";
  out << "  model_space " << hex(h.model_space) << " paper_space " << hex(h.paper_space) << "\n";
  out << "  block_control " << hex(h.block_control) << " layer_control " << hex(h.layer_control)
      << " named_objects " << hex(h.named_objects_dictionary) << "\n";
  out << "layers " << d.layers.size() << "\n";
  for (const auto& l : d.layers) {
    out << "  \"" << l.name << "\" " << colour_text(l.colour) << " linetype " << l.linetype_name
        << (l.off ? " off" : "") << (l.frozen ? " frozen" : "") << "\n";
  }
  out << "block records " << d.block_records.size() << "\n";
  for (const auto& b : d.block_records) out << "  \"" << b.name << "\" entities " << b.entities.size() << "\n";
  out << "diagnostics " << d.diagnostics.size() << "\n";
  for (const auto& x : d.diagnostics) out << "  " << x.kind << " x" << x.count << ": " << x.text << "\n";
  if (options.objects) {
    for (const auto& o : d.objects) {
      out << "object " << hex(o.handle) << " " << o.type_name << " owner " << hex(o.owner) << " offset " << o.offset
          << " size " << o.size_bytes << " crc " << (o.crc_ok ? "ok" : "bad") << "\n";
    }
  }
}

namespace {

// The DXF the DWG route writes from the document, in the form asked for.
int write_dxf(dwg::DwgDocument& document, const std::string& path, bool binary, std::ostream& out, std::ostream& err) {
  const bool grips = document::prepare_dwg_for_dxf(document);
  auto bytes = document::write_route_dxf(document, binary ? dxf::DxfForm::binary : dxf::DxfForm::text, grips,
                                         dxf::default_dxf_output_limit_bytes);
  if (!bytes.ok()) {
    err << "could not write DXF: " << bytes.error() << "\n";
    return 1;
  }
  if (auto written = base::write_file_atomic(path, *bytes); !written.ok()) {
    err << written.error() << "\n";
    return 1;
  }
  out << path << ": " << bytes->size() << " bytes of " << (binary ? "binary" : "text") << " DXF\n";
  if (binary && !document::is_binary_dxf(*bytes)) {
    err << "note: this binary DXF is incomplete or not ASCII; the DWG route reads the text form\n";
  }
  return 0;
}

}  // namespace

int run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  DumpOptions options;
  std::string path;
  std::string dxf_path;
  bool binary = false, expect_dxf_path = false;
  for (const std::string& a : arguments) {
    if (expect_dxf_path) {
      dxf_path = a;
      expect_dxf_path = false;
      continue;
    }
    if (a == "--objects") options.objects = true;
    else if (a == "--json") options.json = true;
    else if (a == "--entities") options.entities = true;
    else if (a == "--binary") binary = true;
    else if (a == "--dxf") expect_dxf_path = true;
    else if (a.starts_with("--")) {
      err << "Unknown option \"" << a << "\"\nusage: korvaine-dwg-dump FILE [--objects] [--entities] [--json] [--dxf OUT [--binary]]\n";
      return 2;
    } else if (path.empty()) path = a;
    else {
      err << "usage: korvaine-dwg-dump FILE [--objects] [--entities] [--json] [--dxf OUT [--binary]]\n";
      return 2;
    }
  }
  if (path.empty() || expect_dxf_path || (binary && dxf_path.empty())) {
    err << "usage: korvaine-dwg-dump FILE [--objects] [--entities] [--json] [--dxf OUT [--binary]]\n";
    return 2;
  }
  auto document = dwg::read_dwg_file(path);
  if (!document.ok()) {
    err << "could not read DWG: " << document.error() << "\n";
    return 1;
  }
  if (!dxf_path.empty()) return write_dxf(*document, dxf_path, binary, out, err);
  write_dump(*document, options, out);
  return 0;
}

}  // namespace korvaine::dwg_dump
