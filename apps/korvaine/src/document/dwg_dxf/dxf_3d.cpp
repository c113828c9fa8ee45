/*
 * Turns DXF entities into the line segments and triangles of a 3D scene, or, when the scene does
 * not keep them, into counts and bounds. convert_dxf_entities_3d walks an entity list, resolves
 * colours and passes entities to entity_content, which samples curves in local coordinates and
 * lets the transform place them. A block reference re-enters the walk with a composed transform
 * and its own colour, layer and material to inherit. The walk carries the scene, the expansion
 * budget and one point buffer that curves share, so a sampled curve must be added to the scene
 * before the next one is sampled.
 */
#include "apps/korvaine/src/document/dwg_dxf/dxf_3d.h"

#include <algorithm>
#include <cmath>

#include "apps/korvaine/src/document/dwg_entities/spline.h"
#include "apps/korvaine/src/document/materials/entity_material.h"
#include "apps/korvaine/src/document/scene_bounds.h"

namespace korvaine::document {
namespace {

namespace zm = geometry2d;

// An absolute threshold for vector lengths, chords and the triangle test; it does not grow with
// the size of the drawing.
constexpr double epsilon = 2.220446049250313e-16;  // 2^-52
constexpr double two_pi = 6.283185307179586;
// An ellipse whose parameter span reaches this counts as closed, so a full turn stored with
// rounded digits still closes.
constexpr double full_turn = 6.283185307079586;  // 2π − 1e-10
constexpr double degree = 0.017453292519943295;
constexpr int spline_samples = 96;

Vec3d vec(const dxf::Vec3& v) { return {v.x, v.y, v.z}; }
Vec3d sub(const Vec3d& a, const Vec3d& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3d cross(const Vec3d& a, const Vec3d& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double length(const Vec3d& v) { return std::sqrt(std::fma(v[0], v[0], std::fma(v[1], v[1], v[2] * v[2]))); }
Vec3d scaled(const Vec3d& v, double s) { return {v[0] * s, v[1] * s, v[2] * s}; }
bool finite(const Vec3d& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

// Summing first could overflow for two huge values, and halving first can lose the last bit of
// tiny ones, so the order depends on the size of the inputs.
double midpoint(double a, double b) {
  constexpr double half_max = 8.988465674311579e307;
  return std::fabs(a) <= half_max && std::fabs(b) <= half_max ? (a + b) / 2 : a / 2 + b / 2;
}

// The sweep of an ARC from its angles in degrees: (end − start) mod 360 in [0, 360), a full
// turn when that is (nearly) zero.
double arc_sweep(double start_degrees, double end_degrees) {
  // fmod keeps the sign of the difference: from 350 to 10 it gives -340, which becomes a sweep of
  // 20 degrees. From 0 to 360 it gives 0, which counts as a full turn.
  double d = std::fmod(end_degrees - start_degrees, 360.0);
  if (d < 0) d += 360.0;
  return std::fabs(d) <= 1e-12 ? two_pi : d * degree;
}

// At least 2 (also for a NaN sweep); the walk's sweeps are at most a full turn (96), and no
// sweep makes more than a million.
int arc_segment_count(double sweep) {
  // The density is 96 segments for a full turn, so a half turn gets 48. A tiny sweep still gets 2,
  // which leaves a middle point on the curve.
  const double k = std::ceil(std::fabs(sweep) / two_pi * 96.0);
  return k > 2 ? static_cast<int>(std::min(k, 1e6)) : 2;
}

// Replaces the contents of `points` with both ends of the arc and the points between them. On
// false the vector is left empty. Declared here because entity_content uses it before its
// definition.
bool sample_arc_into(const Vec3d& centre, const Vec3d& normal, const std::optional<Vec3d>& major_axis,
                     double radius_a, double radius_b, double start_rad, double sweep_rad,
                     std::vector<Vec3d>& points);

// The sampling call is written as the `sampled` argument, so it has already filled walk.points by
// the time this body reads them.
void push_arc(bool sampled, bool closed, std::uint32_t colour, const EntityTransform3d& t, DxfWalk3d& walk) {
  if (sampled) walk.scene.add_path(walk.points, closed, colour, t);
}

// Below this size no product or sum of the sampling and the transform can overflow.
bool small(double v) { return std::fabs(v) <= 1e150; }

// For an arc about `centre` in the plane of a normal (0, 0, ±1) whose major axis (if any) has no
// z part, under a transform whose z does not depend on x and y: every sampled point has the z
// of the centre (the other terms are products with zero), and with every input small every
// point is finite. Adds the arc's height and segment count; false when that does not hold.
bool add_flat_arc(const Vec3d& centre, const Vec3d& normal, const std::optional<Vec3d>& major_axis, double radius_a,
                  double radius_b, double sweep_rad, bool closed, const EntityTransform3d& t, DxfSceneContent& scene) {
  // Only a height and a count are handed over on this route, without any x or y extent, so the
  // scene has to accept that first.
  if (!scene.counts_flat_arcs()) return false;
  // The comparison is exact: a normal such as (0, 0, 2) or one with a NaN part fails it and takes
  // the sampled route, which normalises it.
  if (normal[0] != 0 || normal[1] != 0 || (normal[2] != 1 && normal[2] != -1)) return false;
  if (major_axis && ((*major_axis)[2] != 0 || !small((*major_axis)[0]) || !small((*major_axis)[1]))) return false;
  // These are the factors by which x and y enter the transformed z; unless both are zero the arc
  // would not stay at one height.
  if (t.m[6] != 0 || t.m[7] != 0) return false;
  for (double v : t.m) {
    if (!small(v)) return false;
  }
  for (double v : {t.t[0], t.t[1], t.t[2], centre[0], centre[1], centre[2], radius_a, radius_b, sweep_rad}) {
    if (!small(v)) return false;
  }
  const int k = arc_segment_count(sweep_rad);
  // Matches what add_path would count: k + 1 sampled points give k segments, and a closed path
  // gets one more. A full circle therefore counts 97.
  scene.add_flat_path(t.apply(centre)[2], static_cast<std::uint64_t>(k) + (closed ? 1 : 0));
  return true;
}

// The points of a light-weight polyline with its bulge arcs sampled, at its elevation.
void lw_polyline_points(const dxf::LwPolyline& p, std::vector<Vec3d>& points) {
  points.clear();
  const auto& v = p.vertices;
  if (v.empty()) return;
  const bool closed = (p.flags & 1) != 0;
  const double z = p.elevation;
  // A closed polyline has one segment more, from the last vertex back to the first, which the
  // modulus below reaches.
  const std::size_t segments = closed ? v.size() : v.size() - 1;
  points.reserve(v.size() + 1);
  points.push_back({v[0].x, v[0].y, z});
  for (std::size_t i = 0; i < segments; ++i) {
    const dxf::LwVertex& a = v[i];
    const dxf::LwVertex& b = v[(i + 1) % v.size()];
    const double bulge = a.bulge;
    // Written as a negated comparison so that a NaN bulge also ends up as a straight segment.
    if (!(std::fabs(bulge) > 1e-12)) {
      points.push_back({b.x, b.y, z});
      continue;
    }
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double c = std::hypot(dx, dy);
    // Coincident vertices define no circle, and the chord length is a divisor below. No point is
    // lost, since the end equals the one already added.
    if (!(c > epsilon)) continue;
    // k is the signed distance from the chord's midpoint to the arc's centre, along the chord's
    // left normal. With a chord of 4 and a bulge of 0.5, k is 1.5 and r is 2.5, which fits the
    // half chord of 2; a bulge of 1 gives k = 0, a half circle.
    const double k = (1 - bulge * bulge) * c / (4 * bulge);
    const double cx = midpoint(a.x, b.x) - (dy / c) * k;
    const double cy = midpoint(a.y, b.y) + (dx / c) * k;
    const double r = (1 + bulge * bulge) * c / (4 * std::fabs(bulge));
    const double a0 = std::atan2(a.y - cy, a.x - cx);
    const double sweep = 4 * std::atan(bulge);
    const int n = arc_segment_count(sweep);
    // Starts at 1 because the arc's first point is already in the list. A negative bulge makes the
    // sweep negative, so the same loop runs clockwise.
    for (int s = 1; s <= n; ++s) {
      const double angle = a0 + sweep * s / n;
      points.push_back({cx + r * std::cos(angle), cy + r * std::sin(angle), z});
    }
  }
  // A closing point equal to the first one would add a zero-length closing segment.
  if (closed) {
    while (points.size() > 1 && points.back() == points.front()) points.pop_back();
  }
}

// The vertex list mixes two sorts of record: those with an all-zero `face` are positions, the
// others are faces that number the positions from 1. Positions are gathered in a pass of their own
// so that a face can refer to any of them, wherever it stands in the list.
void polyface_content(const dxf::Polyline& p, std::uint32_t colour, DxfTriangleMaterial& material,
                      const EntityTransform3d& t, DxfSceneContent& scene) {
  std::vector<Vec3d> positions;
  for (const dxf::PolylineVertex& v : p.vertices) {
    if (v.face == std::array<std::int32_t, 4>{}) positions.push_back(vec(v.location));
  }
  const auto count = static_cast<std::int64_t>(positions.size());
  auto valid = [count](std::int64_t position) { return position >= 0 && position < count; };
  DxfEdgeSet edges;
  std::array<std::int64_t, 4> list{};
  for (const dxf::PolylineVertex& v : p.vertices) {
    if (v.face == std::array<std::int32_t, 4>{}) continue;
    std::size_t n = 0;
    // Zeros are unused places and are squeezed out, so 1, 2, 3, 0 becomes a face of three corners.
    for (std::int32_t index : v.face) {
      if (index != 0) list[n++] = index;
    }
    for (std::size_t k = 0; k < n; ++k) {
      // A negative number hides the edge that starts at that corner: 1, -2, 3, 4 draws 1-2, 3-4
      // and 4-1 but not 2-3. The sign of the end corner does not matter, hence the absolute value,
      // taken in 64 bits so that the lowest 32-bit value cannot overflow.
      const std::int64_t a = list[k];
      const std::int64_t b = std::llabs(list[(k + 1) % n]);
      if (a > 0 && valid(a - 1) && valid(b - 1) && a != b) {
        // Neighbouring faces name their common edge twice; a key that the set already holds adds
        // no second segment.
        if (edges.insert(undirected_edge_key(static_cast<std::uint32_t>(a - 1), static_cast<std::uint32_t>(b - 1)))) {
          if (!scene.add_segment(t.apply(positions[a - 1]), t.apply(positions[b - 1]), colour)) return;
        }
      }
    }
    // The face is split as a fan from its first corner: 1, 2, 3, 4 gives 1-2-3 and 1-3-4. Signs
    // are dropped here, since a hidden edge still bounds a filled surface.
    if (n > 2) {
      const std::int64_t i0 = std::llabs(list[0]) - 1;
      for (std::size_t j = 2; j < n; ++j) {
        const std::int64_t i1 = std::llabs(list[j - 1]) - 1, i2 = std::llabs(list[j]) - 1;
        if (valid(i0) && valid(i1) && valid(i2)) push_triangle(positions[i0], positions[i1], positions[i2], material, t, scene);
      }
    }
    if (scene.over_limit()) return;
  }
}

// Returns false when the counts do not fit the vertex list (the caller draws a polyline).
bool polygon_mesh_content(const dxf::Polyline& p, std::uint32_t colour, DxfTriangleMaterial& material,
                          const EntityTransform3d& t, DxfSceneContent& scene) {
  const std::int64_t m = p.mesh_m, n = p.mesh_n;
  // Vertices beyond m * n are ignored, while too few would make the lookups below read past the
  // end of the list.
  if (m < 1 || n < 1 || static_cast<std::uint64_t>(m * n) > p.vertices.size()) return false;
  const bool closed_m = (p.flags & 1) != 0, closed_n = (p.flags & 32) != 0;
  // Two lookups are needed because add_segment takes points that are already transformed, whereas
  // push_triangle applies the transform itself.
  auto at = [&](std::int64_t r, std::int64_t c) { return t.apply(vec(p.vertices[r * m + c].location)); };
  auto local = [&](std::int64_t r, std::int64_t c) { return vec(p.vertices[r * m + c].location); };
  for (std::int64_t r = 0; r < n; ++r) {
    for (std::int64_t c = 0; c < m; ++c) {
      // Returns true although the mesh is cut short; false would make the caller draw the same
      // vertices again as a polyline.
      if (scene.over_limit()) return true;
      if (c + 1 < m) scene.add_segment(at(r, c), at(r, c + 1), colour);
      else if (closed_m) scene.add_segment(at(r, c), at(r, 0), colour);
      if (r + 1 < n) scene.add_segment(at(r, c), at(r + 1, c), colour);
      else if (closed_n) scene.add_segment(at(r, c), at(0, c), colour);
      // The cell becomes two triangles that share the diagonal from (r, c) to (r + 1, c + 1). The
      // diagonal itself is not drawn as a segment.
      if (r + 1 < n && c + 1 < m) {
        push_triangle(local(r, c), local(r, c + 1), local(r + 1, c + 1), material, t, scene);
        push_triangle(local(r, c), local(r + 1, c + 1), local(r + 1, c), material, t, scene);
      }
    }
  }
  return true;
}

// Bit e of `invisible_edges` hides the edge from corner e to the next one, so the value 4 hides
// the edge from corner 2 to corner 3. Hidden edges leave the fill unchanged.
void face_3d_content(const dxf::Face3d& f, std::uint32_t colour, DxfTriangleMaterial& material,
                     const EntityTransform3d& t, DxfSceneContent& scene) {
  const auto& c = f.corners;
  for (int e = 0; e < 4; ++e) {
    const dxf::Vec3& a = c[e];
    const dxf::Vec3& b = c[(e + 1) % 4];
    if ((f.invisible_edges & (1 << e)) == 0 && a != b) scene.add_segment(t.apply(vec(a)), t.apply(vec(b)), colour);
  }
  push_triangle(vec(c[0]), vec(c[1]), vec(c[2]), material, t, scene);
  // A three-cornered face repeats a corner in fourth place; the second triangle would then have no
  // area.
  if (c[3] != c[2] && c[3] != c[0]) push_triangle(vec(c[0]), vec(c[2]), vec(c[3]), material, t, scene);
}

// The entity's material, built only when the triangles are kept (measuring needs none).
DxfTriangleMaterial surface_material(const DxfConversionContext& context, const dxf::Entity& e,
                                     const ResolvedColour& r, const Inherited3d& inherited,
                                     const DxfSceneContent& scene) {
  if (!scene.keeps_triangles()) return DxfTriangleMaterial(SurfaceMaterial3d{});
  return DxfTriangleMaterial(
      material_for_entity(context.drawing->materials, e, r.colour, r.explicit_colour, inherited.material));
}

// Charges a whole grid of block copies to the budget before any copy is expanded, so a huge array
// is refused at once. An empty block costs nothing.
bool admit_cells(DxfWalk3d& walk, std::uint64_t cells, std::uint64_t size) {
  // Dividing first keeps `cells * size` from wrapping round. With a limit of 100 and 10 entities,
  // 12 cells fail here, while 11 pass and are then refused by the exact sum of 110.
  if (size != 0 && cells > (walk.limit + 1) / size + 1) {
    walk.over_limit = true;
    return false;
  }
  walk.expanded += cells * size;
  if (walk.expanded > walk.limit) walk.over_limit = true;
  return !walk.over_limit;
}

// Places a block's entities once for each cell of the reference's grid. An unknown block name adds
// nothing, and column or row counts below 1 are taken as 1.
void insert_content(const DxfConversionContext& context, const dxf::Entity& e, const dxf::Insert& insert,
                    const EntityTransform3d& t, int depth, const ResolvedColour& resolved,
                    const Inherited3d& inherited, DxfWalk3d& walk) {
  const dxf::Block* block = context.blocks[insert.block_name];
  if (!block) return;
  const std::uint64_t columns = insert.column_count > 1 ? static_cast<std::uint64_t>(insert.column_count) : 1;
  const std::uint64_t rows = insert.row_count > 1 ? static_cast<std::uint64_t>(insert.row_count) : 1;
  if (!admit_cells(walk, columns * rows, block->entities.size())) return;
  std::optional<SurfaceMaterial3d> material;
  // Looked up only when there is something to inherit or the entity's handle names a known object;
  // otherwise the nested entities are handed a null material.
  if (inherited.material ||
      (!context.objects_by_handle.empty() && context.objects_by_handle.count(e.style->material_handle) != 0)) {
    material = material_for_entity(context.drawing->materials, e, resolved.colour, resolved.explicit_colour,
                                   inherited.material);
  }
  const double theta = insert.rotation_degrees * degree;
  const double cs = std::cos(theta), sn = std::sin(theta);
  const double sx = insert.scale.x, sy = insert.scale.y, sz = insert.scale.z;
  EntityTransform3d cell;
  // Scales first and then rotates about z, stored row by row.
  cell.m = {sx * cs, -sy * sn, 0, sx * sn, sy * cs, 0, 0, 0, sz};
  // Must be computed before cell.t is set below, because only the scaled and rotated base point is
  // wanted here.
  const Vec3d base = cell.apply(vec(block->base_point));
  const std::uint32_t colour = resolved.colour;
  const dxf::NameId layer = resolved.layer;
  // Holds pointers to locals of this call. They stay valid because the nested walk finishes before
  // this function returns.
  const Inherited3d handed{&colour, resolved.explicit_colour, &layer, material ? &*material : nullptr};
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint64_t c = 0; c < columns; ++c) {
      if (walk.stopped()) return;
      // Columns and rows run along the block's rotated axes.
      const double along = static_cast<double>(c) * insert.column_spacing;
      const double across = static_cast<double>(r) * insert.row_spacing;
      // Subtracting the transformed base point makes it land on the insertion point. With scale 2,
      // a rotation of 90 degrees, base (1, 0, 0) and insertion (5, 5, 0), `base` is (0, 2, 0) and
      // the first cell's offset is (5, 3, 0).
      cell.t = {insert.insertion.x + along * cs - across * sn - base[0],
                insert.insertion.y + along * sn + across * cs - base[1], insert.insertion.z - base[2]};
      convert_dxf_entities_3d(context, block->entities, t.after(cell), depth + 1, handed, walk);
    }
  }
}

// Flag 64 is tested before flag 16, so a polyline with both is handled as a polyface. A mesh whose
// counts do not fit falls through to plain straight segments between its vertices.
void polyline_content(const DxfConversionContext& context, const dxf::Entity& e, const dxf::Polyline& p,
                      const EntityTransform3d& t, const ResolvedColour& r, const Inherited3d& inherited,
                      DxfSceneContent& scene) {
  if ((p.flags & 64) != 0) {
    DxfTriangleMaterial material = surface_material(context, e, r, inherited, scene);
    polyface_content(p, r.colour, material, t, scene);
    return;
  }
  if ((p.flags & 16) != 0) {
    DxfTriangleMaterial material = surface_material(context, e, r, inherited, scene);
    if (polygon_mesh_content(p, r.colour, material, t, scene)) return;
  }
  std::vector<Vec3d> points;
  points.reserve(p.vertices.size());
  for (const dxf::PolylineVertex& v : p.vertices) points.push_back(vec(v.location));
  push_line_segments(points, (p.flags & 1) != 0, r.colour, t, scene);
}

// Adds one entity to the scene, with `t` leading from the entity's coordinates to the scene's.
// Only a block reference uses `depth`, to pass it on.
void entity_content(const DxfConversionContext& context, const dxf::Entity& e, const EntityTransform3d& t,
                    int depth, const ResolvedColour& r, const Inherited3d& inherited, DxfWalk3d& walk) {
  DxfSceneContent& scene = walk.scene;
  switch (e.kind) {
    case dxf::EntityKind::face_3d: {
      DxfTriangleMaterial material = surface_material(context, e, r, inherited, scene);
      face_3d_content(*e.as<dxf::Face3d>(), r.colour, material, t, scene);
      return;
    }
    case dxf::EntityKind::arc: {
      const auto& a = *e.as<dxf::Arc>();
      const dxf::Vec3 normal = a.extrusion->direction;
      // The stored centre is in the coordinates of the entity's own plane and has to be converted.
      // Without a basis for the normal the arc is left out.
      auto basis = arbitrary_axis(normal);
      if (!basis) return;
      const Vec3d centre = vec(ocs_to_wcs(*basis, a.center));
      const double sweep = arc_sweep(a.start_degrees, a.end_degrees);
      if (add_flat_arc(centre, vec(normal), std::nullopt, a.radius, a.radius, sweep, false, t, scene)) return;
      push_arc(sample_arc_into(centre, vec(normal), std::nullopt, a.radius, a.radius, a.start_degrees * degree, sweep,
                               walk.points),
               false, r.colour, t, walk);
      return;
    }
    case dxf::EntityKind::circle: {
      const auto& c = *e.as<dxf::Circle>();
      const dxf::Vec3 normal = c.extrusion->direction;
      auto basis = arbitrary_axis(normal);
      if (!basis) return;
      const Vec3d centre = vec(ocs_to_wcs(*basis, c.center));
      if (add_flat_arc(centre, vec(normal), std::nullopt, c.radius, c.radius, two_pi, true, t, scene)) return;
      push_arc(sample_arc_into(centre, vec(normal), std::nullopt, c.radius, c.radius, 0, two_pi, walk.points), true,
               r.colour, t, walk);
      return;
    }
    case dxf::EntityKind::ellipse: {
      const auto& el = *e.as<dxf::Ellipse>();
      // Centre and major axis are used as stored, with no change of basis as for arcs. The axis
      // also gives the first radius through its length, and the ratio scales that to the second.
      const Vec3d major = vec(el.major_axis);
      const double a = length(major);
      const double span = el.end_parameter - el.start_parameter;
      // Brings the span into a single positive turn: from 5 to 1 the span is -4 and the sweep
      // about 2.283. Equal parameters count as a full turn.
      double sweep = std::fmod(span, two_pi);
      if (sweep < 0) sweep += two_pi;
      if (std::fabs(sweep) <= 1e-12) sweep = two_pi;
      // Tested on the raw span, because the sweep has already lost its whole turns.
      const bool closed = std::fabs(span) >= full_turn;
      if (add_flat_arc(vec(el.center), vec(el.extrusion), major, a, el.ratio * a, sweep, closed, t, scene)) return;
      push_arc(sample_arc_into(vec(el.center), vec(el.extrusion), major, a, el.ratio * a, el.start_parameter, sweep,
                               walk.points),
               closed, r.colour, t, walk);
      return;
    }
    case dxf::EntityKind::insert:
      insert_content(context, e, *e.as<dxf::Insert>(), t, depth, r, inherited, walk);
      return;
    case dxf::EntityKind::line: {
      const auto& l = *e.as<dxf::Line>();
      const std::array<Vec3d, 2> ends{vec(l.start), vec(l.end)};
      push_line_segments(ends, false, r.colour, t, scene);
      return;
    }
    case dxf::EntityKind::lw_polyline: {
      const auto& p = *e.as<dxf::LwPolyline>();
      lw_polyline_points(p, walk.points);
      scene.add_path(walk.points, (p.flags & 1) != 0, r.colour, t);
      return;
    }
    case dxf::EntityKind::polyline:
      polyline_content(context, e, *e.as<dxf::Polyline>(), t, r, inherited, scene);
      return;
    case dxf::EntityKind::spline: {
      const auto& s = *e.as<dxf::Spline>();
      // dxf::Vec3 is three doubles, laid out as Vec3d.
      static_assert(sizeof(dxf::Vec3) == sizeof(Vec3d));
      const std::span<const Vec3d> control(reinterpret_cast<const Vec3d*>(s.control_points.data()),
                                           s.control_points.size());
      sample_spline_into(s.degree, control, s.knots, s.weights, walk.points);
      scene.add_path(walk.points, (s.flags & 1) != 0, r.colour, t);
      return;
    }
    default:
      return;  // dimensions, text and the kinds without 3D form
  }
}

}  // namespace

// The result applies `in` first and then this transform. If `in` moves by (1, 0, 0) and this one
// doubles and then moves by (5, 0, 0), the combined offset is (7, 0, 0).
EntityTransform3d EntityTransform3d::after(const EntityTransform3d& in) const {
  EntityTransform3d out;
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) {
      out.m[row * 3 + col] =
          m[row * 3] * in.m[col] + m[row * 3 + 1] * in.m[3 + col] + m[row * 3 + 2] * in.m[6 + col];
    }
    out.t[row] = m[row * 3] * in.t[0] + m[row * 3 + 1] * in.t[1] + m[row * 3 + 2] * in.t[2] + t[row];
  }
  return out;
}

// False tells the caller to stop, because an error is set and stays set. A segment with an
// infinite or NaN end is dropped but returns true, so the rest of its path goes on.
bool DxfSceneContent::add_segment(const Vec3d& a, const Vec3d& b, std::uint32_t colour) {
  if (!error_.empty()) return false;
  if (!finite(a) || !finite(b)) return true;
  // The limit guards stored segments only; a scene that merely measures goes on counting past it.
  if (keep_.segments) {
    if (segments.size() >= segment_limit_) {
      error_ = "DXF 3D content exceeds the safety limit of " + std::to_string(segment_limit_) + " line segments";
      return false;
    }
    segments.push_back({a, b, colour, 0});
  }
  ++segment_count_;
  extend_bounds(bounds_, a[0], a[1], a[2]);
  extend_bounds(bounds_, b[0], b[1], b[2]);
  return true;
}

// Does not check the corners itself: they must be transformed and finite, as push_triangle
// ensures, or they would spoil the bounds.
bool DxfSceneContent::add_triangle(DxfTriangleMaterial& material, const Vec3d& a, const Vec3d& b,
                                   const Vec3d& c) {
  if (!error_.empty()) return false;
  if (keep_.triangles) {
    if (triangles.size() >= triangle_limit_) {
      error_ = "DXF 3D content exceeds the safety limit of " + std::to_string(triangle_limit_) + " triangles";
      return false;
    }
    SceneTriangle& triangle = triangles.emplace_back();
    // The material gets its place in the list only when a triangle is kept, so measuring leaves
    // that list alone.
    triangle.material = material.index_in(triangle_materials);
    triangle.corners = {a, b, c};
  }
  ++triangle_count_;
  for (const Vec3d* p : {&a, &b, &c}) extend_bounds(bounds_, (*p)[0], (*p)[1], (*p)[2]);
  return true;
}

void DxfSceneContent::add_path(std::span<const Vec3d> points, bool closed, std::uint32_t colour,
                               const EntityTransform3d& t) {
  if (points.size() < 2 || !error_.empty()) return;
  // Closing a path of two points would only retrace its single segment.
  const bool closing = closed && points.size() > 2;
  if (!keep_.segments) {
    // Measuring only: every point is an end of some segment, so with all points finite the
    // bounds over the points are those over the segment ends.
    Bounds3d bounds = bounds_;
    // Works on a copy of the bounds. If a point turns out not to be finite, the copy is thrown
    // away and the loop below adds the path segment by segment, losing only the segments that
    // touch such a point.
    bool all_finite = true;
    for (const Vec3d& p : points) {
      const Vec3d q = t.apply(p);
      if (!finite(q)) {
        all_finite = false;
        break;
      }
      for (int axis = 0; axis < 3; ++axis) {
        if (q[axis] < bounds.min[axis]) bounds.min[axis] = q[axis];
        if (q[axis] > bounds.max[axis]) bounds.max[axis] = q[axis];
      }
    }
    if (all_finite) {
      bounds_ = bounds;
      segment_count_ += points.size() - 1 + (closing ? 1 : 0);
      return;
    }
  }
  const Vec3d first = t.apply(points[0]);
  Vec3d previous = first;
  for (std::size_t i = 1; i < points.size(); ++i) {
    const Vec3d next = t.apply(points[i]);
    if (!add_segment(previous, next, colour)) return;
    previous = next;
  }
  if (closing) add_segment(previous, first, colour);
}

// Widens the bounds in z alone and records through xy_partial_ that the x and y bounds do not
// cover these segments.
void DxfSceneContent::add_flat_path(double z, std::uint64_t count) {
  if (!error_.empty()) return;
  segment_count_ += count;
  if (z < bounds_.min[2]) bounds_.min[2] = z;
  if (z > bounds_.max[2]) bounds_.max[2] = z;
  xy_partial_ = true;
}

void push_line_segments(std::span<const Vec3d> points, bool closed, std::uint32_t colour,
                        const EntityTransform3d& t, DxfSceneContent& scene) {
  scene.add_path(points, closed, colour, t);
}

// A hash set with open addressing; returns false for a key it already holds. From an empty table
// the sizes run 64, 128, 256 and so on, powers of two as the mask requires. The 33rd key takes the
// table from 64 to 128 slots, and re-inserting the old keys cannot trigger another growth. The
// value `empty` itself cannot be stored.
bool DxfEdgeSet::insert(std::uint64_t key) {
  if (2 * (count_ + 1) > slots_.size()) {
    std::vector<std::uint64_t> old = std::move(slots_);
    slots_.assign(std::max<std::size_t>(64, 2 * old.size()), empty);
    count_ = 0;
    for (std::uint64_t k : old) {
      if (k != empty) insert(k);
    }
  }
  const std::size_t mask = slots_.size() - 1;
  // A 64-bit mix of the key, so that neighbouring vertex numbers spread over the table.
  std::uint64_t h = key * 0x9E3779B97F4A7C15ull;
  // The table is at most half full, so the probe is sure to meet the key or an empty slot and
  // needs no other end condition.
  for (std::size_t at = static_cast<std::size_t>(h ^ (h >> 29)) & mask;; at = (at + 1) & mask) {
    if (slots_[at] == key) return false;
    if (slots_[at] == empty) {
      slots_[at] = key;
      ++count_;
      return true;
    }
  }
}

// Applies the transform before testing, so a triangle flattened by a zero scale is dropped as
// well. `area` is twice the triangle's area, being the length of the cross product.
void push_triangle(const Vec3d& p0, const Vec3d& p1, const Vec3d& p2, DxfTriangleMaterial& material,
                   const EntityTransform3d& t, DxfSceneContent& scene) {
  const Vec3d a = t.apply(p0), b = t.apply(p1), c = t.apply(p2);
  const double area = length(cross(sub(b, a), sub(c, a)));
  // NaN compares false; an infinite corner has no place in a scene.
  if (!(area > epsilon) || !finite(a) || !finite(b) || !finite(c)) return;
  scene.add_triangle(material, a, b, c);
}

namespace {

// Builds perpendicular directions u and v in the arc's plane and places the points at centre +
// u·a·cos + v·b·sin.
bool sample_arc_into(const Vec3d& centre, const Vec3d& normal, const std::optional<Vec3d>& major_axis,
                     double radius_a, double radius_b, double start_rad, double sweep_rad,
                     std::vector<Vec3d>& points) {
  points.clear();
  Vec3d n = normal;
  const double n_length = length(n);
  n = n_length > epsilon ? scaled(n, 1 / n_length) : Vec3d{0, 0, 1};
  // Picks a reference axis that is not nearly parallel to the normal. The 1/64 bound is that of
  // DXF's arbitrary axis rule, so angle 0 lies where the entity's own plane has its x axis: normal
  // (0, 0, 1) gives (1, 0, 0), and (0, 0, -1) gives (-1, 0, 0).
  const Vec3d w = std::fabs(n[0]) < 1.0 / 64 && std::fabs(n[1]) < 1.0 / 64 ? Vec3d{0, 1, 0} : Vec3d{0, 0, 1};
  auto object_x = [&]() -> std::optional<Vec3d> {
    const Vec3d ax = cross(w, n);
    const double l = length(ax);
    if (!(l > epsilon)) return std::nullopt;
    return scaled(ax, 1 / l);
  };
  Vec3d u;
  if (major_axis && length(*major_axis) > epsilon) {
    u = scaled(*major_axis, 1 / length(*major_axis));
  } else {
    auto ax = object_x();
    if (!ax) return false;
    u = *ax;
  }
  // This order makes positive sweeps run counterclockwise as seen from the tip of the normal: z
  // cross x gives y.
  Vec3d v = cross(n, u);
  const double v_length = length(v);
  if (v_length > epsilon) {
    v = scaled(v, 1 / v_length);
  } else {
    // Reached when the major axis is parallel to the normal and the cross product vanishes; v then
    // comes from the normal alone.
    auto ax = object_x();
    if (!ax) return false;
    v = cross(n, *ax);
  }
  const int k = arc_segment_count(sweep_rad);
  points.reserve(static_cast<std::size_t>(k) + 1);
  // Both ends are included, giving k + 1 points. The angle is computed afresh from i, so rounding
  // errors do not add up along the arc.
  for (int i = 0; i <= k; ++i) {
    const double angle = start_rad + sweep_rad * i / k;
    const double ca = radius_a * std::cos(angle), sb = radius_b * std::sin(angle);
    points.push_back({centre[0] + u[0] * ca + v[0] * sb, centre[1] + u[1] * ca + v[1] * sb,
                      centre[2] + u[2] * ca + v[2] * sb});
  }
  return true;
}

}  // namespace

// The same sampling into a vector of its own, for callers without a walk; a failed sampling gives
// no value instead of an empty list.
std::optional<std::vector<Vec3d>> sample_arc_3d(const Vec3d& centre, const Vec3d& normal,
                                                const std::optional<Vec3d>& major_axis, double radius_a,
                                                double radius_b, double start_rad, double sweep_rad) {
  std::vector<Vec3d> points;
  if (!sample_arc_into(centre, normal, major_axis, radius_a, radius_b, start_rad, sweep_rad, points)) {
    return std::nullopt;
  }
  return points;
}


void convert_dxf_entities_3d(const DxfConversionContext& context, const std::vector<dxf::Entity>& entities,
                             const EntityTransform3d& t, int depth, Inherited3d inherited, DxfWalk3d& walk) {
  // The depth bound ends the recursion for blocks that contain themselves, directly or through
  // others. The outermost call has to pass 0, since the checks below treat that level differently.
  if (entities.empty() || depth > 32) return;
  const ColourTables tables = context.colour_tables();
  for (const dxf::Entity& e : entities) {
    if (walk.stopped()) return;
    bool skipped = false;
    if (depth == 0 && e.kind == dxf::EntityKind::polyline) {
      // Counts every top-level polyline, including hidden ones and those of the other space,
      // because the position indexes walk.skipped_polylines. It therefore has to advance before
      // the tests that skip entities. Only polyfaces (flag 64) can be skipped this way.
      const std::size_t position = walk.polyline_position++;
      skipped = position < walk.skipped_polylines.size() && walk.skipped_polylines[position] != 0 &&
                (e.as<dxf::Polyline>()->flags & 64) != 0;
    }
    if (!e.visible || skipped) continue;
    // Space and budget are checked at the top level only: entities inside a block were already
    // charged by admit_cells.
    if (depth == 0) {
      if (e.paper_space != context.use_paper_space) continue;
      if (++walk.expanded > walk.limit) {
        walk.over_limit = true;
        return;
      }
    }
    const ResolvedColour resolved =
        resolve_entity_colour(tables, e, inherited.colour, inherited.explicit_colour, inherited.layer);
    entity_content(context, e, t, depth, resolved, inherited, walk);
  }
}

// Gives a plan view by dropping z; a vertical segment becomes a line of zero length.
void scene_lines_to_items(std::span<const SceneLineSegment> segments, std::vector<zm::DrawingItem>& items) {
  for (const SceneLineSegment& s : segments) {
    zm::PaintStyle style;
    style.stroke = zm::Paint{zm::SolidPaint{s.color}};
    push_drawing_item(items, zm::Line{{s.start[0], s.start[1]}, {s.end[0], s.end[1]}}, style);
    items.back().name = "0";
  }
}

}  // namespace korvaine::document
