#include "formats/dwg/entities.h"

#include "formats/dwg/ole_presentation.h"

#include <bit>
#include <cmath>
#include <numbers>
#include <span>
#include <string>

namespace korvaine::dwg {
namespace {

constexpr double degrees_per_radian = 180.0 / std::numbers::pi;
// OLE data larger than this (the pictures' limit) is skipped, not extracted.
constexpr std::uint32_t max_ole_data_bytes = 32u << 20;

dxf::Vec3 v3(const Point3& p) { return {p.x, p.y, p.z}; }

// The head of an OLE2FRAME's data: a 16-bit value, then the frame's corners upper-left,
// upper-right, lower-right and lower-left, each three little-endian doubles (x, y, z).
constexpr std::size_t ole_upper_left_at = 2;
constexpr std::size_t ole_lower_right_at = 2 + 2 * 24;
constexpr std::size_t ole_corner_head_bytes = ole_lower_right_at + 24;

double le_double(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < 8; ++i) bits |= std::uint64_t(bytes[at + i]) << (8 * i);
  return std::bit_cast<double>(bits);
}

Point3 le_point(std::span<const std::uint8_t> bytes, std::size_t at) {
  return {le_double(bytes, at), le_double(bytes, at + 8), le_double(bytes, at + 16)};
}

bool is_finite(const Point3& p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

struct Reader {
  Streams& s;
  DwgObject& object;
  EntityLinks& links;
  DecodeContext& cx;
  BitReader& d;

  double bd() { return d.read_bd(); }
  dxf::Vec3 p3() { return v3(d.read_3bd()); }
  dxf::Vec3 be() { return v3(d.read_be(cx.r2000_plus())); }
  double bt() { return d.read_bt(cx.r2000_plus()); }
  std::uint64_t handle() { return s.handle(object.handle); }

  // A count read from the file must fit in the bits left for it.
  std::uint32_t count(std::int64_t value, unsigned min_bits_each, const char* what) {
    if (value < 0 || std::uint64_t(value) * min_bits_each > d.bits_left() + s.handles.bits_left()) {
      fail(std::string("its ") + what + " count " + std::to_string(value) + " is larger than its data could hold");
    }
    return static_cast<std::uint32_t>(value);
  }

  void owned_list(bool has_entries) {
    if (!has_entries) return;
    if (cx.r2004_plus()) {
      const std::uint32_t n = count(owned_count, 8, "owned object");
      links.owned.reserve(n);
      for (std::uint32_t i = 0; i < n; ++i) links.owned.push_back(handle());
    } else {
      links.first = handle();
      links.last = handle();
    }
  }
  std::int32_t owned_count = 0;

  void line() {
    dxf::Line l;
    if (cx.r2000_plus()) {
      const bool z_zero = d.read_b();
      l.start.x = d.read_rd();
      l.end.x = d.read_dd(l.start.x);
      l.start.y = d.read_rd();
      l.end.y = d.read_dd(l.start.y);
      if (!z_zero) {
        l.start.z = d.read_rd();
        l.end.z = d.read_dd(l.start.z);
      }
    } else {
      l.start = p3();
      l.end = p3();
    }
    extrusion(l.extrusion);
    object.data = std::move(l);
  }

  void extrusion(dxf::Sparse<dxf::Extrusion>& e) {
    const double thickness = bt();
    const dxf::Vec3 direction = be();
    if (thickness != 0 || !(direction == dxf::default_extrusion)) {
      e.edit().thickness = thickness;
      e.edit().direction = direction;
    }
  }

  void circle(bool arc) {
    const dxf::Vec3 center = p3();
    const double radius = bd();
    dxf::Sparse<dxf::Extrusion> e;
    extrusion(e);
    if (arc) {
      dxf::Arc a;
      a.center = center;
      a.radius = radius;
      a.extrusion = std::move(e);
      a.start_degrees = bd() * degrees_per_radian;
      a.end_degrees = bd() * degrees_per_radian;
      object.data = std::move(a);
    } else {
      dxf::Circle c;
      c.center = center;
      c.radius = radius;
      c.extrusion = std::move(e);
      object.data = std::move(c);
    }
  }

  void point() {
    p3();
    bt();
    be();
    bd();  // x-axis angle
    object.data = dxf::OtherEntity{"POINT"};
  }

  void ellipse() {
    dxf::Ellipse e;
    e.center = p3();
    e.major_axis = p3();
    e.extrusion = p3();
    e.ratio = bd();
    e.start_parameter = bd();
    e.end_parameter = bd();
    object.data = dxf::Boxed<dxf::Ellipse>(std::move(e));
  }

  void face_3d() {
    dxf::Face3d f;
    if (cx.r2000_plus()) {
      const bool no_flags = d.read_b();
      const bool z_zero = d.read_b();
      f.corners[0].x = d.read_rd();
      f.corners[0].y = d.read_rd();
      if (!z_zero) f.corners[0].z = d.read_rd();
      for (int i = 1; i < 4; ++i) {
        const dxf::Vec3& p = f.corners[i - 1];
        f.corners[i] = v3(d.read_3dd({p.x, p.y, p.z}));
      }
      if (!no_flags) f.invisible_edges = d.read_bs();
    } else {
      for (auto& c : f.corners) c = p3();
      f.invisible_edges = d.read_bs();
    }
    object.data = dxf::Boxed<dxf::Face3d>(std::move(f));
  }

  void solid(bool trace) {
    dxf::Solid so;
    so.thickness = bt();
    const double elevation = bd();
    for (auto& c : so.corners) {
      const Point2 p = d.read_2rd();
      c = {p.x, p.y, elevation};
    }
    so.extrusion = be();
    object.data = dxf::Boxed<dxf::Solid>(std::move(so));
    if (trace) object.type_name = "TRACE";
  }

  void ray(const char* name) {
    p3();
    p3();
    object.data = dxf::OtherEntity{name};
  }

  void text() {
    dxf::Text t;
    if (cx.r2000_plus()) {
      const std::uint8_t flags = d.read_rc();
      double elevation = 0;
      if (!(flags & 0x01)) elevation = d.read_rd();
      const Point2 insertion = d.read_2rd();
      t.first_alignment = {insertion.x, insertion.y, elevation};
      if (!(flags & 0x02)) {
        const Point2 a = d.read_2dd(insertion);
        t.second_alignment = {a.x, a.y, elevation};
        t.has_second_alignment = true;
      }
      t.extrusion = be();
      t.thickness = bt();
      if (!(flags & 0x04)) t.oblique_degrees = d.read_rd() * degrees_per_radian;
      if (!(flags & 0x08)) t.rotation_degrees = d.read_rd() * degrees_per_radian;
      t.height = d.read_rd();
      if (!(flags & 0x10)) t.width_factor = d.read_rd();
      t.text = s.text();
      if (!(flags & 0x20)) t.generation_flags = d.read_bs();
      if (!(flags & 0x40)) t.horizontal_justification = d.read_bs();
      if (!(flags & 0x80)) t.vertical_justification = d.read_bs();
    } else {
      const double elevation = bd();
      const Point2 insertion = d.read_2rd();
      const Point2 alignment = d.read_2rd();
      t.first_alignment = {insertion.x, insertion.y, elevation};
      t.second_alignment = {alignment.x, alignment.y, elevation};
      t.has_second_alignment = true;
      t.extrusion = p3();
      t.thickness = bd();
      t.oblique_degrees = bd() * degrees_per_radian;
      t.rotation_degrees = bd() * degrees_per_radian;
      t.height = bd();
      t.width_factor = bd();
      t.text = s.text();
      t.generation_flags = d.read_bs();
      t.horizontal_justification = d.read_bs();
      t.vertical_justification = d.read_bs();
    }
    links.style = handle();
    object.data = dxf::Boxed<dxf::Text>(std::move(t));
  }

  void insert(bool minsert) {
    dxf::Insert in;
    in.insertion = p3();
    if (cx.r2000_plus()) {
      switch (d.read_bb()) {
        case 3: in.scale = {1, 1, 1}; break;
        case 1:
          in.scale.x = 1;
          in.scale.y = d.read_dd(1.0);
          in.scale.z = d.read_dd(1.0);
          break;
        case 2:
          in.scale.x = d.read_rd();
          in.scale.y = in.scale.z = in.scale.x;
          break;
        default:
          in.scale.x = d.read_rd();
          in.scale.y = d.read_dd(in.scale.x);
          in.scale.z = d.read_dd(in.scale.x);
          break;
      }
    } else {
      in.scale = p3();
    }
    in.rotation_degrees = bd() * degrees_per_radian;
    in.extrusion = p3();
    const bool has_attributes = d.read_b();
    if (cx.r2004_plus() && has_attributes) owned_count = d.read_bl();
    if (minsert) {
      in.column_count = d.read_bs();
      in.row_count = d.read_bs();
      in.column_spacing = bd();
      in.row_spacing = bd();
    }
    links.block = handle();
    owned_list(has_attributes);
    if (has_attributes) handle();  // SEQEND
    object.data = dxf::Boxed<dxf::Insert>(std::move(in));
  }

  void lw_polyline() {
    dxf::LwPolyline p;
    const std::int16_t flags = d.read_bs();
    double constant_width = 0;
    if (flags & 4) constant_width = bd();
    if (flags & 8) p.elevation = bd();
    double thickness = 0;
    if (flags & 2) thickness = bd();
    dxf::Vec3 normal = dxf::default_extrusion;
    if (flags & 1) normal = p3();
    const std::uint32_t points = count(d.read_bl(), 16, "vertex");
    std::uint32_t bulges = 0, ids = 0, widths = 0;
    if (flags & 16) bulges = count(d.read_bl(), 2, "bulge");
    if (cx.r2010_plus() && (flags & 1024)) ids = count(d.read_bl(), 2, "vertex id");
    if (flags & 32) widths = count(d.read_bl(), 4, "width");
    p.flags = ((flags & 512) ? 1 : 0) | ((flags & 256) ? 128 : 0);
    p.vertices.resize(points);
    for (std::uint32_t i = 0; i < points; ++i) {
      Point2 v;
      if (i == 0 || !cx.r2000_plus()) v = d.read_2rd();
      else v = d.read_2dd({p.vertices[i - 1].x, p.vertices[i - 1].y});
      p.vertices[i].x = v.x;
      p.vertices[i].y = v.y;
    }
    for (std::uint32_t i = 0; i < bulges; ++i) {
      const double b = bd();
      if (i < points) p.vertices[i].bulge = b;
    }
    for (std::uint32_t i = 0; i < ids; ++i) d.read_bl();
    std::vector<dxf::LwVertexWidth> vertex_widths(widths);
    bool any_width = constant_width != 0;
    for (auto& w : vertex_widths) {
      w.start = bd();
      w.end = bd();
      any_width = any_width || w.start != 0 || w.end != 0;
    }
    if (any_width) {
      p.widths.edit().constant = constant_width;
      vertex_widths.resize(points);
      p.widths.edit().vertices = std::move(vertex_widths);
    }
    if (thickness != 0 || !(normal == dxf::default_extrusion)) {
      p.extrusion.edit().thickness = thickness;
      p.extrusion.edit().direction = normal;
    }
    object.data = std::move(p);
  }

  void spline() {
    dxf::Spline sp;
    std::int32_t scenario = d.read_bl();
    if (cx.r2013_plus()) {
      const std::int32_t flags = d.read_bl();
      d.read_bl();  // knot parameterisation
      if (flags & 1) scenario = 2;
    }
    sp.degree = d.read_bl();
    std::uint32_t knots = 0, controls = 0, fits = 0;
    bool weighted = false;
    if (scenario == 2) {
      bd();  // fit tolerance
      p3();
      p3();  // start and end tangents
      fits = count(d.read_bl(), 6, "fit point");
    } else if (scenario == 1) {
      if (d.read_b()) sp.flags |= 4;
      if (d.read_b()) sp.flags |= 1;
      if (d.read_b()) sp.flags |= 2;
      bd();
      bd();  // knot and control tolerances
      knots = count(d.read_bl(), 2, "knot");
      controls = count(d.read_bl(), 6, "control point");
      weighted = d.read_b();
    } else {
      fail("its spline scenario " + std::to_string(scenario) + " is neither 1 nor 2");
    }
    sp.knots.reserve(knots);
    for (std::uint32_t i = 0; i < knots; ++i) sp.knots.push_back(bd());
    sp.control_points.reserve(controls);
    for (std::uint32_t i = 0; i < controls; ++i) {
      sp.control_points.push_back(p3());
      if (weighted) sp.weights.push_back(bd());
    }
    sp.fit_points.reserve(fits);
    for (std::uint32_t i = 0; i < fits; ++i) sp.fit_points.push_back(p3());
    object.data = dxf::Boxed<dxf::Spline>(std::move(sp));
  }

  void polyline(int kind) {
    dxf::Polyline p;
    if (kind == 15) {
      p.flags = d.read_bs();
      d.read_bs();  // curve type
      p.default_start_width = bd();
      p.default_end_width = bd();
      p.thickness = bt();
      p.elevation = bd();
      p.extrusion = be();
    } else if (kind == 16) {
      d.read_rc();  // spline flags
      const std::uint8_t closed = d.read_rc();
      p.flags = 8 | ((closed & 1) ? 1 : 0);
    } else if (kind == 29) {
      p.flags = 64;
      p.mesh_m = d.read_bs();
      p.mesh_n = d.read_bs();
    } else {
      p.flags = d.read_bs() | 16;
      d.read_bs();  // curve type
      p.mesh_m = d.read_bs();
      p.mesh_n = d.read_bs();
      d.read_bs(), d.read_bs();  // smooth densities
    }
    if (cx.r2004_plus()) owned_count = d.read_bl();
    owned_list(true);
    handle();  // SEQEND
    object.data = dxf::Boxed<dxf::Polyline>(std::move(p));
  }

  // Vertices become POLYLINE vertex records once their polyline is known; the record is kept in
  // a one-vertex polyline until then.
  void vertex(int kind) {
    dxf::PolylineVertex v;
    if (kind == 14) {
      v.flags = 128;
      for (auto& index : v.face) index = d.read_bs();
    } else {
      v.flags = d.read_rc();
      v.location = p3();
      if (kind == 10) {
        const double start = bd();
        if (start < 0) {
          v.start_width = v.end_width = -start;
        } else {
          v.start_width = start;
          v.end_width = bd();
        }
        v.bulge = bd();
        if (cx.r2010_plus()) d.read_bl();  // vertex id
        bd();  // tangent direction
      }
    }
    dxf::Polyline holder;
    holder.vertices.push_back(v);
    object.data = dxf::Boxed<dxf::Polyline>(std::move(holder));
  }

  void mtext() {
    dxf::MText m;
    m.insertion = p3();
    m.extrusion = p3();
    m.x_direction = p3();
    m.has_x_direction = true;
    m.reference_width = bd();
    if (cx.r2007_plus()) bd();  // reference rectangle height
    m.height = bd();
    m.attachment = d.read_bs();
    m.drawing_direction = d.read_bs();
    bd(), bd();  // extents height and width
    m.text = s.text();
    links.style = handle();
    if (cx.r2000_plus()) {
      m.line_spacing_style = d.read_bs();
      m.line_spacing_factor = bd();
      d.read_b();
    }
    if (cx.r2004_plus()) {
      const std::int32_t background = d.read_bl();
      if ((background & 1) || (cx.r2018_plus() && (background & 0x10))) {
        bd();  // background scale
        s.cmc();
        d.read_bl();  // background transparency
      }
    }
    if (cx.r2018_plus() && d.read_b()) {
      // Not annotative (the bit is set): the column data, after a repeat of the geometry.
      d.read_bs();
      d.read_b();
      handle();  // registered application
      d.read_bl();
      p3(), p3();
      bd(), bd(), bd(), bd();
      const std::int16_t column_type = d.read_bs();
      if (column_type != 0) {
        const std::uint32_t heights = count(d.read_bl(), 2, "column height");
        bd(), bd();
        const bool auto_height = d.read_b();
        d.read_b();
        if (!auto_height && column_type == 2) {
          for (std::uint32_t i = 0; i < heights; ++i) bd();
        }
      }
    }
    object.data = dxf::Boxed<dxf::MText>(std::move(m));
  }

  // ATTRIB and ATTDEF: the TEXT fields, then the tag (and for ATTDEF the prompt).
  bool attribute(bool definition) {
    text();
    const dxf::Text t = std::move(**std::get_if<dxf::Boxed<dxf::Text>>(&object.data));
    if (cx.r2010_plus()) d.read_rc();  // version
    if (cx.r2018_plus()) {
      const std::uint8_t type = d.read_rc();
      if (type == 2 || type == 4) {
        // Multi-line attributes embed a whole MTEXT record; they keep their common data only.
        object.data = dxf::OtherEntity{object.type_name};
        links = {};
        return false;
      }
    }
    dxf::Attribute a;
    a.tag = s.text();
    d.read_bs();  // field length
    d.read_rc();  // flags
    if (cx.r2007_plus()) d.read_b();  // lock position
    if (definition) {
      if (cx.r2010_plus()) d.read_rc();  // version
      s.text();  // prompt
    }
    a.value = t.text;
    a.insertion = t.first_alignment;
    a.height = t.height;
    object.data = dxf::Boxed<dxf::Attribute>(std::move(a));
    return true;
  }

  // The seven DIMENSION kinds: the common dimension data, then the kind's points.
  void dimension(int kind) {
    dxf::Dimension dim;
    if (cx.r2010_plus()) d.read_rc();  // version
    p3();  // extrusion
    const Point2 text_mid = d.read_2rd();
    const double elevation = bd();
    dim.text_midpoint = {text_mid.x, text_mid.y, elevation};
    const std::uint8_t flags1 = d.read_rc();
    dim.text = s.text();
    bd(), bd();                // text rotation, horizontal direction
    p3();                      // block insertion scale
    bd();                      // block insertion rotation
    if (cx.r2000_plus()) {
      d.read_bs(), d.read_bs();  // attachment, line spacing style
      bd(), bd();                // line spacing factor, actual measurement
    }
    if (cx.r2007_plus()) d.read_b(), d.read_b(), d.read_b();  // unknown, flip arrows
    d.read_2rd();              // the 12 point
    std::uint8_t flags2 = 0;
    switch (kind) {
      case 20:  // ordinate
        dim.type = dxf::DimensionType::ordinate;
        dim.definition_point = p3();
        p3(), p3();
        flags2 = d.read_rc();
        break;
      case 21:  // linear
      case 22:  // aligned
        dim.type = kind == 21 ? dxf::DimensionType::rotated : dxf::DimensionType::aligned;
        p3(), p3();
        dim.definition_point = p3();
        bd();
        if (kind == 21) bd();
        break;
      case 23:  // angular, three points
        dim.type = dxf::DimensionType::angular_three_point;
        dim.definition_point = p3();
        p3(), p3(), p3();
        break;
      case 24:  // angular, two lines
        dim.type = dxf::DimensionType::angular;
        d.read_2rd();
        p3(), p3(), p3();
        dim.definition_point = p3();
        break;
      default:  // 25 radius, 26 diameter
        dim.type = kind == 25 ? dxf::DimensionType::radial : dxf::DimensionType::diameter;
        dim.definition_point = p3();
        p3();
        bd();  // leader length
        break;
    }
    dim.flags = static_cast<std::int32_t>(dim.type) | ((flags1 & 1) ? 0 : 128) | ((flags1 & 2) ? 32 : 0) |
                ((flags2 & 1) ? 64 : 0);
    links.dimension_style = handle();
    links.block = handle();
    object.data = dxf::Boxed<dxf::Dimension>(std::move(dim));
  }

  void hatch() {
    DwgHatch h;
    if (cx.r2004_plus()) {
      HatchGradient& g = h.gradient;
      g.enabled = d.read_bl() != 0;
      g.reserved = d.read_bl();
      g.angle = bd();
      g.shift = bd();
      g.single_colour = d.read_bl() != 0;
      g.tint = bd();
      const std::uint32_t colours = count(d.read_bl(), 14, "gradient colour");
      g.colours.reserve(colours);
      for (std::uint32_t i = 0; i < colours; ++i) {
        HatchGradientColour c;
        c.position = bd();
        StoredColour stored;
        stored.index = d.read_bs();
        stored.rgb = d.read_bl_unsigned();
        stored.has_rgb = true;
        d.read_rc();  // colour byte, ignored
        c.colour = colour_of(stored);
        g.colours.push_back(std::move(c));
      }
      g.name = s.text();
    }
    h.elevation = bd();
    h.extrusion = d.read_3bd();
    h.pattern_name = s.text();
    h.solid_fill = d.read_b();
    h.associative = d.read_b();
    const std::uint32_t paths = count(d.read_bl(), 6, "boundary path");
    bool pixel_size_stored = false;
    std::uint64_t boundary_objects = 0;
    h.paths.reserve(paths);
    for (std::uint32_t p = 0; p < paths; ++p) {
      HatchPath path;
      path.flags = d.read_bl();
      pixel_size_stored = pixel_size_stored || (path.flags & 4);
      if (!(path.flags & 2)) {
        const std::uint32_t edges = count(d.read_bl(), 8, "path edge");
        path.edges.reserve(edges);
        for (std::uint32_t e = 0; e < edges; ++e) path.edges.push_back(hatch_edge());
      } else {
        const bool bulges = d.read_b();
        path.closed = d.read_b();
        const std::uint32_t vertices = count(d.read_bl(), 128, "polyline vertex");
        path.vertices.reserve(vertices);
        for (std::uint32_t v = 0; v < vertices; ++v) {
          path.vertices.push_back(d.read_2rd());
          if (bulges) path.bulges.push_back(bd());
        }
      }
      path.boundary_object_count = static_cast<std::int32_t>(count(d.read_bl(), 8, "boundary object"));
      boundary_objects += static_cast<std::uint64_t>(path.boundary_object_count);
      h.paths.push_back(std::move(path));
    }
    h.style = d.read_bs();
    h.pattern_type = d.read_bs();
    if (!h.solid_fill) {
      h.pattern_angle = bd();
      h.pattern_scale = bd();
      h.double_hatch = d.read_b();
      const std::uint32_t lines = static_cast<std::uint16_t>(count(d.read_bs(), 10, "pattern line"));
      h.pattern_lines.reserve(lines);
      for (std::uint32_t i = 0; i < lines; ++i) {
        HatchPatternLine line;
        line.angle = bd();
        line.base = d.read_2bd();
        line.offset = d.read_2bd();
        const std::uint32_t dashes = count(d.read_bs(), 2, "dash");
        line.dashes.reserve(dashes);
        for (std::uint32_t k = 0; k < dashes; ++k) line.dashes.push_back(bd());
        h.pattern_lines.push_back(std::move(line));
      }
    }
    if (pixel_size_stored) h.pixel_size = bd();
    const std::uint32_t seeds = count(d.read_bl(), 128, "seed point");
    h.seed_points.reserve(seeds);
    for (std::uint32_t i = 0; i < seeds; ++i) h.seed_points.push_back(d.read_2rd());
    if (boundary_objects * 8 > s.handles.bits_left()) {
      fail("its boundary object count " + std::to_string(boundary_objects) + " is larger than its handles could hold");
    }
    for (std::uint64_t i = 0; i < boundary_objects; ++i) h.boundary_objects.push_back(handle());
    object.data = dxf::Hatch{h.pattern_name, h.solid_fill};
    object.detail = dxf::Boxed<DwgHatch>(std::move(h));
  }

  HatchEdge hatch_edge() {
    HatchEdge e;
    const std::uint8_t kind = d.read_rc();
    switch (kind) {
      case 1:
        e.kind = HatchEdge::Kind::line;
        e.start = d.read_2rd();
        e.end = d.read_2rd();
        break;
      case 2:
        e.kind = HatchEdge::Kind::circular_arc;
        e.start = d.read_2rd();
        e.radius = bd();
        e.start_angle = bd();
        e.end_angle = bd();
        e.counter_clockwise = d.read_b();
        break;
      case 3:
        e.kind = HatchEdge::Kind::elliptical_arc;
        e.start = d.read_2rd();
        e.end = d.read_2rd();
        e.minor_to_major = bd();
        e.start_angle = bd();
        e.end_angle = bd();
        e.counter_clockwise = d.read_b();
        break;
      case 4: {
        e.kind = HatchEdge::Kind::spline;
        e.degree = d.read_bl();
        e.rational = d.read_b();
        e.periodic = d.read_b();
        const std::uint32_t knots = count(d.read_bl(), 2, "knot");
        const std::uint32_t controls = count(d.read_bl(), 128, "control point");
        e.knots.reserve(knots);
        for (std::uint32_t i = 0; i < knots; ++i) e.knots.push_back(bd());
        e.control_points.reserve(controls);
        for (std::uint32_t i = 0; i < controls; ++i) {
          e.control_points.push_back(d.read_2rd());
          if (e.rational) e.weights.push_back(bd());
        }
        if (cx.r2010_plus()) {
          const std::uint32_t fits = count(d.read_bl(), 128, "fit point");
          e.fit_points.reserve(fits);
          for (std::uint32_t i = 0; i < fits; ++i) e.fit_points.push_back(d.read_2rd());
          e.start_tangent = d.read_2rd();
          e.end_tangent = d.read_2rd();
        }
        break;
      }
      default: fail("its boundary edge type " + std::to_string(kind) + " is none of 1 to 4");
    }
    return e;
  }

  void viewport() {
    DwgViewport v;
    v.centre = d.read_3bd();
    v.width = bd();
    v.height = bd();
    if (cx.r2000_plus()) {
      v.view_target = d.read_3bd();
      v.view_direction = d.read_3bd();
      v.twist = bd();
      v.view_height = bd();
      bd(), bd(), bd();  // lens length, front and back clip
      bd();              // snap angle
      v.view_centre = d.read_2rd();
      d.read_2rd(), d.read_2rd(), d.read_2rd();  // snap base, snap and grid spacing
      d.read_bs();       // circle zoom
    }
    if (cx.r2007_plus()) d.read_bs();  // grid major
    std::uint32_t frozen_layers = 0;
    if (cx.r2000_plus()) {
      frozen_layers = count(d.read_bl(), 8, "frozen layer");
      v.status_flags = d.read_bl_unsigned();
      v.style_sheet = s.text();
      d.read_rc();                // render mode
      d.read_b(), d.read_b();     // UCS at origin, UCS per viewport
      d.read_3bd(), d.read_3bd(), d.read_3bd();  // UCS origin and axes
      bd();                       // UCS elevation
      d.read_bs();                // UCS orthographic type
    }
    if (cx.r2004_plus()) d.read_bs();  // shade plot mode
    if (cx.r2007_plus()) {
      d.read_b(), d.read_rc();    // default lights, lighting type
      bd(), bd();                 // brightness, contrast
      s.cmc();                    // ambient light colour
    }
    object.detail = dxf::Boxed<DwgViewport>(std::move(v));
    (void)frozen_layers;  // the frozen layer handles follow the common handles; not kept
  }

  void image() {
    DwgImage im;
    im.class_version = d.read_bl();
    im.insertion = d.read_3bd();
    im.u_vector = d.read_3bd();
    im.v_vector = d.read_3bd();
    im.size_pixels = d.read_2rd();
    im.display_flags = d.read_bs();
    im.clipping = d.read_b();
    im.brightness = d.read_rc();
    im.contrast = d.read_rc();
    im.fade = d.read_rc();
    if (cx.r2010_plus()) im.clip_inside = d.read_b();
    im.clip_boundary_type = d.read_bs();
    if (im.clip_boundary_type == 1) {
      im.clip_vertices.push_back(d.read_2rd());
      im.clip_vertices.push_back(d.read_2rd());
    } else {
      const std::uint32_t vertices = count(d.read_bl(), 128, "clip vertex");
      im.clip_vertices.reserve(vertices);
      for (std::uint32_t i = 0; i < vertices; ++i) im.clip_vertices.push_back(d.read_2rd());
    }
    im.image_def = handle();
    handle();  // image definition reactor
    links.image_def = im.image_def;
    object.detail = dxf::Boxed<DwgImage>(std::move(im));
  }

  void ole_frame() {
    DwgOleFrame f;
    f.flags = d.read_bs();
    if (cx.r2000_plus()) f.mode = d.read_bs();
    const std::int32_t size = d.read_bl();
    if (size < 0 || std::uint64_t(size) * 8 > d.bits_left()) {
      fail("its OLE data of " + std::to_string(size) + " bytes is larger than its data could hold");
    }
    f.data_size = static_cast<std::uint32_t>(size);
    std::vector<std::uint8_t> head;  // the corners' bytes of data too large to extract
    if (f.data_size <= max_ole_data_bytes) {
      f.data.resize(f.data_size);
      d.read_bytes(f.data, "OLE data");
      f.data_extracted = true;
      f.presentation = read_ole_presentation(f.data);
    } else {
      const std::uint64_t data_start = d.position();
      head.resize(ole_corner_head_bytes);
      d.read_bytes(head, "OLE data");
      d.seek(data_start + std::uint64_t(f.data_size) * 8);
    }
    if (cx.r2000_plus()) d.read_rc();
    ole_corners(f.data_extracted ? f.data : head, f);
    object.detail = dxf::Boxed<DwgOleFrame>(std::move(f));
  }

  // A frame without corners keeps its data and presentation: only its placement is unknown.
  void ole_corners(std::span<const std::uint8_t> data, DwgOleFrame& f) {
    const std::string where = "Object " + hex(object.handle) + " (OLE2FRAME): ";
    if (data.size() < ole_corner_head_bytes) {
      cx.diagnostics.add("ole_frame_corners", where + "its OLE data of " + std::to_string(data.size()) +
                                                  " bytes is too short for its corners (" +
                                                  std::to_string(ole_corner_head_bytes) + " bytes)");
      return;
    }
    const Point3 upper_left = le_point(data, ole_upper_left_at);
    const Point3 lower_right = le_point(data, ole_lower_right_at);
    if (!is_finite(upper_left) || !is_finite(lower_right)) {
      cx.diagnostics.add("ole_frame_corners", where + "a corner at the head of its OLE data is not finite");
      return;
    }
    f.has_corners = true;
    f.upper_left = upper_left;
    f.lower_right = lower_right;
  }

  // MESH (AcDbSubDMesh), its fields in the order of its DXF groups: version (71), blend crease
  // (72), subdivision level (91), vertices (92, 10), face list (93, 90), edges (94, 90 pairs),
  // creases (95, 140) and the overridden sub-entity properties (90, then per sub-entity 91 and
  // 92, then per property 90), each with the bit type of its group code's range. The overrides
  // are read only to stay aligned.
  void mesh() {
    DwgMesh m;
    m.version = d.read_bs();
    m.blend_crease = d.read_b();
    m.subdivision_level = d.read_bl();
    const std::uint32_t vertices = count(d.read_bl(), 6, "vertex");
    m.vertices.reserve(vertices);
    for (std::uint32_t i = 0; i < vertices; ++i) m.vertices.push_back(d.read_3bd());
    const std::uint32_t face_values = count(d.read_bl(), 2, "face list item");
    m.face_list.reserve(face_values);
    for (std::uint32_t i = 0; i < face_values; ++i) m.face_list.push_back(d.read_bl());
    const std::uint32_t edges = count(d.read_bl(), 4, "edge");
    m.edges.reserve(2 * std::size_t(edges));
    for (std::uint32_t i = 0; i < edges; ++i) m.edges.push_back(d.read_bl()), m.edges.push_back(d.read_bl());
    const std::uint32_t creases = count(d.read_bl(), 2, "crease");
    m.creases.reserve(creases);
    for (std::uint32_t i = 0; i < creases; ++i) m.creases.push_back(bd());
    const std::uint32_t overridden = count(d.read_bl(), 4, "overridden sub-entity");
    for (std::uint32_t i = 0; i < overridden; ++i) {
      d.read_bl();  // sub-entity marker
      const std::uint32_t properties = count(d.read_bl(), 2, "overridden property");
      for (std::uint32_t k = 0; k < properties; ++k) d.read_bl();  // property type
    }
    check_mesh(m);
    // As a DXF MESH: a kind the DXF model keeps by its record name, the rest in the detail.
    object.data = dxf::OtherEntity{"MESH"};
    object.detail = dxf::Boxed<DwgMesh>(std::move(m));
  }

  // Faces of 3 to vertex-count corners that fill the face list exactly; face corners and edge
  // ends that index the vertices.
  void check_mesh(const DwgMesh& m) {
    const std::size_t vertex_count = m.vertices.size();
    auto is_vertex = [&](std::int32_t index) { return index >= 0 && std::size_t(index) < vertex_count; };
    const std::vector<std::int32_t>& list = m.face_list;
    for (std::size_t at = 0; at < list.size();) {
      const std::int32_t corners = list[at];
      if (corners < 3 || std::size_t(corners) > vertex_count) {
        fail("its face at face list item " + std::to_string(at) + " has " + std::to_string(corners) +
             " corners, not 3 to its " + std::to_string(vertex_count) + " vertices");
      }
      if (std::size_t(corners) > list.size() - at - 1) {
        fail("its face list of " + std::to_string(list.size()) + " items ends inside the face at item " +
             std::to_string(at));
      }
      for (std::size_t k = at + 1; k <= at + std::size_t(corners); ++k) {
        if (!is_vertex(list[k])) {
          fail("its face list item " + std::to_string(k) + " names vertex " + std::to_string(list[k]) + " of its " +
               std::to_string(vertex_count));
        }
      }
      at += std::size_t(corners) + 1;
    }
    for (std::size_t i = 0; i < m.edges.size(); ++i) {
      if (!is_vertex(m.edges[i])) {
        fail("its edge " + std::to_string(i / 2) + " names vertex " + std::to_string(m.edges[i]) + " of its " +
             std::to_string(vertex_count));
      }
    }
  }

  // A leader line of a leader root: its vertices, breaks and (R2010 and later) own style.
  MultiLeaderLine leader_line() {
    MultiLeaderLine line;
    const std::uint32_t points = count(d.read_bl(), 6, "leader line point");
    line.vertices.reserve(points);
    for (std::uint32_t i = 0; i < points; ++i) line.vertices.push_back(d.read_3bd());
    // Break information: per broken segment, its index and start and end point pairs.
    const std::uint32_t break_infos = count(d.read_bl(), 4, "break information");
    for (std::uint32_t b = 0; b < break_infos; ++b) {
      d.read_bl();  // segment index
      const std::uint32_t pairs = count(d.read_bl(), 12, "break point pair");
      for (std::uint32_t i = 0; i < pairs; ++i) d.read_3bd(), d.read_3bd();
    }
    d.read_bl();  // leader line index
    if (cx.r2010_plus()) {
      line.type = d.read_bs();
      line.colour = colour_of(s.cmc());
      handle();  // line type
      d.read_bl();
      line.arrow_size = bd();
      handle();  // arrow symbol
      line.override_flags = d.read_bl_unsigned();
    }
    return line;
  }

  // A leader root of the annotation context: its last point, direction, breaks and lines.
  MultiLeaderRoot leader_root() {
    MultiLeaderRoot root;
    root.has_last_point = d.read_b();
    d.read_b();
    root.last_point = d.read_3bd();
    root.direction = d.read_3bd();
    const std::uint32_t breaks = count(d.read_bl(), 12, "break");
    for (std::uint32_t i = 0; i < breaks; ++i) d.read_3bd(), d.read_3bd();
    d.read_bl();  // leader index
    root.landing_distance = bd();
    const std::uint32_t lines = count(d.read_bl(), 8, "leader line");
    root.lines.reserve(lines);
    for (std::uint32_t l = 0; l < lines; ++l) root.lines.push_back(leader_line());
    if (cx.r2010_plus()) d.read_bs();  // attachment direction
    return root;
  }

  // The annotation context's text or block content, read to stay aligned.
  void skip_multileader_content() {
    if (d.read_b()) {   // text content
      s.text();
      d.read_3bd();
      handle();
      d.read_3bd(), d.read_3bd();
      bd(), bd(), bd(), bd();
      d.read_bs();
      s.cmc();
      d.read_bs(), d.read_bs();
      s.cmc();
      bd();
      d.read_bl();
      d.read_b(), d.read_b();
      d.read_bs();
      d.read_b();
      bd(), bd();
      d.read_b();
      const std::uint32_t columns = count(d.read_bl(), 2, "column size");
      for (std::uint32_t i = 0; i < columns; ++i) bd();
      d.read_b(), d.read_b();
    } else if (d.read_b()) {  // block content
      handle();
      d.read_3bd(), d.read_3bd(), d.read_3bd();
      bd();
      s.cmc();
      for (int i = 0; i < 16; ++i) bd();
    }
  }

  // MULTILEADER: the annotation context with the leader roots and lines, then the entity's own
  // style values.
  void multileader() {
    DwgMultiLeader m;
    if (cx.r2010_plus()) d.read_bs();  // version
    // The annotation context.
    const std::uint32_t roots = count(d.read_bl(), 8, "leader root");
    m.roots.reserve(roots);
    for (std::uint32_t r = 0; r < roots; ++r) m.roots.push_back(leader_root());
    m.scale = bd();
    d.read_3bd();       // content base point
    bd(), bd(), bd();   // text height, arrowhead size, landing gap
    d.read_bs(), d.read_bs(), d.read_bs(), d.read_bs();  // attachments, alignment
    skip_multileader_content();
    d.read_3bd(), d.read_3bd(), d.read_3bd();  // base point, direction, vertical
    d.read_b();         // normal reversed
    if (cx.r2010_plus()) d.read_bs(), d.read_bs();
    // The entity's own values.
    handle();           // leader style
    d.read_bl();        // override flags
    m.leader_type = d.read_bs();
    m.leader_colour = colour_of(s.cmc());
    handle();           // leader line type
    d.read_bl();        // line weight
    d.read_b(), d.read_b();
    bd();               // landing distance
    handle();           // arrowhead
    m.arrow_size = bd();
    d.read_bs();        // content type
    handle();           // text style
    d.read_bs(), d.read_bs(), d.read_bs(), d.read_bs();
    s.cmc();
    d.read_b();
    handle();           // block
    s.cmc();
    d.read_3bd();
    bd();
    d.read_bs();
    d.read_b();         // annotative
    if (!cx.r2010_plus()) {  // up to R2007: the arrowheads
      const std::uint32_t arrows = count(d.read_bl(), 9, "arrowhead");
      for (std::uint32_t i = 0; i < arrows; ++i) d.read_b(), handle();
    }
    const std::uint32_t labels = count(d.read_bl(), 6, "block label");
    for (std::uint32_t i = 0; i < labels; ++i) handle(), s.text(), d.read_bs(), bd();
    d.read_b();                // text direction negative
    d.read_bs(), d.read_bs();  // alignment, justification
    bd();                      // scale factor
    if (cx.r2010_plus()) d.read_bs(), d.read_bs(), d.read_bs();  // attachment direction, top, bottom
    if (cx.r2013_plus()) d.read_b();
    // A line's own type, colour and arrowhead size count where its override flags say so
    // (R2010 and later); otherwise the entity's apply.
    for (MultiLeaderRoot& root : m.roots) {
      for (MultiLeaderLine& line : root.lines) {
        if (!(line.override_flags & 1)) line.type = m.leader_type;
        if (!(line.override_flags & 2)) line.colour = m.leader_colour;
        if (!(line.override_flags & 16)) line.arrow_size = m.arrow_size;
      }
    }
    object.detail = dxf::Boxed<DwgMultiLeader>(std::move(m));
  }

  void leader() {
    dxf::Leader l;
    d.read_b();
    d.read_bs();  // annotation type
    l.path_type = d.read_bs();
    const std::uint32_t points = count(d.read_bl(), 6, "leader point");
    l.vertices.reserve(points);
    for (std::uint32_t i = 0; i < points; ++i) l.vertices.push_back(p3());
    p3();  // plane origin
    l.extrusion = p3();
    p3(), p3();  // x direction, offset to the block insertion point
    if (cx.version != DwgVersion::AC1012) p3();  // end point projection (R14 on)
    if (cx.r13_14()) bd();  // DIMGAP
    l.text_height = bd();
    l.text_width = bd();
    d.read_b();  // hook line on the x direction
    l.arrowhead = d.read_b();
    if (cx.r13_14()) {
      d.read_bs();
      bd();
      d.read_b(), d.read_b();
      d.read_bs(), d.read_bs();
      d.read_b(), d.read_b();
    } else {
      d.read_bs();
      d.read_b(), d.read_b();
    }
    handle();  // associated annotation
    links.dimension_style = handle();
    object.data = dxf::Boxed<dxf::Leader>(std::move(l));
  }
};

}  // namespace

bool decode_entity_kind(Streams& s, DwgObject& object, EntityLinks& links) {
  Reader r{s, object, links, *s.context, s.data};
  switch (object.type) {
    case 19: r.line(); return true;
    case 18: r.circle(false); return true;
    case 17: r.circle(true); return true;
    case 27: r.point(); return true;
    case 35: r.ellipse(); return true;
    case 28: r.face_3d(); return true;
    case 31: r.solid(false); return true;
    case 32: r.solid(true); return true;
    case 40: r.ray("RAY"); return true;
    case 41: r.ray("XLINE"); return true;
    case 1: r.text(); return true;
    case 36: r.spline(); return true;
    case 7: r.insert(false); return true;
    case 8: r.insert(true); return true;
    case 15: case 16: case 29: case 30: r.polyline(object.type); return true;
    case 10: case 11: case 12: case 13: case 14: r.vertex(object.type); return true;
    case 2: return r.attribute(false);
    case 3: return r.attribute(true);
    case 44: r.mtext(); return true;
    case 34: r.viewport(); return true;
    case 78: r.hatch(); return true;
    case 74: r.ole_frame(); return true;
    case 45: r.leader(); return true;
    case 20: case 21: case 22: case 23: case 24: case 25: case 26: r.dimension(object.type); return true;
    case 6: case 5: return true;  // SEQEND, ENDBLK: no fields
    default: break;
  }
  if (object.type_name == "LWPOLYLINE") {
    r.lw_polyline();
    return true;
  }
  if (object.type_name == "HATCH") {
    r.hatch();
    return true;
  }
  if (object.type_name == "IMAGE") {
    r.image();
    return true;
  }
  if (object.type_name == "MULTILEADER") {
    r.multileader();
    return true;
  }
  if (object.type_name == "OLE2FRAME") {
    r.ole_frame();
    return true;
  }
  if (object.type_name == "MESH") {
    r.mesh();
    return true;
  }
  return false;
}

}  // namespace korvaine::dwg
