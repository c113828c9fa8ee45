/*
 * Gathers a drawing's 3D content into one scene and decides whether it is shown as 3D. The large
 * polyfaces are found first, because the entity walk needs to know which polylines to leave out.
 * The walk, those polyfaces and the MESH scan then fill the same content object, which also keeps
 * the bounds, the counts and the limit state. A step that meets a scene limit stops quietly, and
 * the gathering turns that state into an error once at the end. Triangle outlines are a separate
 * use of finished triangles and their materials.
 */
#include "apps/korvaine/src/document/dwg_dxf/dxf_scene.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <unordered_map>

#include "apps/korvaine/src/document/dwg_dxf/dxf_mesh_scan.h"
#include "apps/korvaine/src/document/scene_bounds.h"

namespace korvaine::document {
namespace {

namespace zm = geometry2d;

std::uint32_t colour_word(const Rgba8& c) { return zm::rgba_word(c[0], c[1], c[2], c[3]); }

}  // namespace

// Face numbers count vertices from 1, zero marks an unused place, and a negative number hides the
// edge that starts at that corner. An empty success may also mean that a scene limit was reached,
// so the caller must check the scene afterwards.
base::Result<void> convert_large_polyface(const LargePolyface& polyface, const DxfConversionContext& context,
                                          DxfSceneContent& scene) {
  DxfTriangleMaterial material(layer_mesh_material(context, polyface.layer));
  const std::uint32_t colour = colour_word(material.material().base_color);
  const auto vertex_count = static_cast<std::int64_t>(polyface.vertices.size());
  const EntityTransform3d identity;
  DxfEdgeSet edges;
  for (const auto& face : polyface.faces) {
    std::array<std::int32_t, 4> numbers{};
    std::size_t n = 0;
    for (std::int32_t number : face) {
      // Unused places are closed up: {5, 0, 7, 9} becomes the triangle 5, 7, 9.
      if (number != 0) numbers[n++] = number;
    }
    // Degenerate faces are dropped before their numbers are checked, so a bad index in one is no
    // error.
    if (n < 3) continue;
    std::array<std::uint32_t, 4> corner{};
    for (std::size_t k = 0; k < n; ++k) {
      // Widened before taking the magnitude, since the lowest 32-bit value has no positive
      // counterpart in 32 bits.
      const std::int64_t magnitude = std::llabs(static_cast<long long>(numbers[k]));
      if (magnitude > vertex_count) {
        return base::make_error("DXF polyface vertex index " + std::to_string(numbers[k]) + " is out of range");
      }
      // Zeros were removed above, so the magnitude is at least 1 and this cannot wrap.
      corner[k] = static_cast<std::uint32_t>(magnitude - 1);
    }
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint32_t a = corner[k], b = corner[(k + 1) % n];
      // The edge is recorded last, so a face that hides it does not stop a neighbour from drawing
      // it. A face {1, -2, 3} offers edges 1-2 and 3-1 but not 2-3.
      if (numbers[k] > 0 && a != b && edges.insert(undirected_edge_key(a, b))) {
        if (!scene.add_segment(polyface.vertices[a], polyface.vertices[b], colour)) return {};
      }
    }
    const auto& v = polyface.vertices;
    push_triangle(v[corner[0]], v[corner[1]], v[corner[2]], material, identity, scene);
    // A quad is split along the diagonal from its first to its third corner; that diagonal is not
    // added as an edge.
    if (n == 4) push_triangle(v[corner[0]], v[corner[2]], v[corner[3]], material, identity, scene);
    if (scene.over_limit()) return {};
  }
  return {};
}

Bounds3d dxf_scene_bounds(std::span<const SceneLineSegment> segments, std::span<const SceneTriangle> triangles) {
  Bounds3d bounds = compute_scene_bounds(segments, triangles);
  if (is_empty(bounds)) return Bounds3d{{0, 0, 0}, {0, 0, 0}};
  return bounds;
}

bool dxf_scene_is_3d(const Bounds3d& bounds, std::uint64_t meshes_converted) {
  if (meshes_converted > 0) return true;
  const double dx = bounds.max[0] - bounds.min[0];
  const double dy = bounds.max[1] - bounds.min[1];
  const double dz = bounds.max[2] - bounds.min[2];
  const double m = std::fmax(dx, std::fmax(dy, dz));  // fmax ignores a NaN operand
  // The tolerance grows with the drawing: at a largest extent of 1000, z must span more than 1e-6,
  // and at extents of 1 or less, more than 1e-9.
  return std::isfinite(m) && dz > std::fmax(m, 1.0) * 1e-9;
}

void append_triangle_outlines(std::span<const SceneTriangle> triangles, std::span<const SurfaceMaterial3d> materials,
                              std::vector<zm::DrawingItem>& items) {
  std::unordered_map<std::uint32_t, std::size_t> item_of_colour;
  for (const SceneTriangle& triangle : triangles) {
    // The material number is used unchecked, so `materials` must be the list these triangles were
    // built with.
    const std::uint32_t colour = colour_word(materials[triangle.material].base_color);
    // items.size() is the position of the item appended below if the colour is new. Positions are
    // stored because references would dangle when the vector grows.
    auto [at, added] = item_of_colour.try_emplace(colour, items.size());
    if (added) {
      zm::PaintStyle style;
      style.stroke = zm::Paint{zm::SolidPaint{colour}};
      zm::append_drawing_item(items, "0", style);
    }
    zm::Polyline outline;
    for (const Vec3d& c : triangle.corners) outline.points.push_back({c[0], c[1]});
    outline.bulges = {0, 0, 0};
    outline.closed = true;
    items[at->second].geometry.push_back(std::move(outline));
  }
}

base::Result<DxfLargePolyfaces> find_large_polyfaces(const DxfConversionContext& context,
                                                     std::optional<std::string_view> dxf_bytes) {
  const dxf::Drawing& drawing = *context.drawing;
  DxfLargePolyfaces out;
  if (!dxf_bytes || !dxf_has_large_polyface(drawing)) return out;
  auto scanned = scan_large_polyfaces(*dxf_bytes);
  if (!scanned) return std::move(scanned).take_error();
  out.polyfaces = std::move(*scanned);
  std::size_t polylines = 0;
  // Positions count POLYLINE entities only: in line, polyline, circle, polyline the last one has
  // position 1.
  for (const dxf::Entity& e : drawing.entities) polylines += e.kind == dxf::EntityKind::polyline ? 1 : 0;
  out.skipped_polylines.assign(polylines, 0);
  for (const LargePolyface& p : out.polyfaces) {
    // A polyface without a position in this list is still converted, but marks nothing for the
    // walk to skip.
    if (p.polyline_position && *p.polyline_position < polylines) out.skipped_polylines[*p.polyline_position] = 1;
  }
  return out;
}

base::Result<DxfScene> gather_dxf_scene(const DxfConversionContext& context,
                                        std::optional<std::string_view> dxf_bytes, const DxfLargePolyfaces& large,
                                        const DxfSceneOptions& options, DxfSceneContent::Keep keep) {
  const dxf::Drawing& drawing = *context.drawing;
  DxfSceneContent content(options.segment_limit, options.triangle_limit, keep);
  // Capped by the limit, so a large count cannot reserve more than the scene may store.
  if (keep.segments) content.segments.reserve(std::min(options.segment_reserve, options.segment_limit));
  if (keep.triangles) content.triangles.reserve(std::min(options.triangle_reserve, options.triangle_limit));
  DxfWalk3d walk(content);
  walk.limit = options.expansion_limit;
  walk.skipped_polylines = large.skipped_polylines;
  convert_dxf_entities_3d(context, drawing.entities, EntityTransform3d{}, 0, {}, walk);
  if (walk.over_limit) {
    return base::make_error("DXF block expansion exceeds the safety limit of " + std::to_string(walk.limit) +
                            " entities");
  }
  for (const LargePolyface& polyface : large.polyfaces) {
    if (content.over_limit()) break;
    if (auto done = convert_large_polyface(polyface, context, content); !done) return std::move(done).take_error();
  }
  std::uint64_t meshes = 0;
  if (dxf_bytes && !content.over_limit() && dxf_declares_mesh_class(drawing)) {
    auto converted = scan_mesh_entities(*dxf_bytes, context, content);
    if (!converted) return std::move(converted).take_error();
    meshes = *converted;
  }
  // Covers the walk, the polyfaces and the MESH scan together, since each stops without reporting
  // a scene limit itself.
  if (content.over_limit()) return base::make_error(content.error());

  DxfScene out;
  out.scene.bounds = is_empty(content.bounds()) ? Bounds3d{{0, 0, 0}, {0, 0, 0}} : content.bounds();
  out.scene.segments = std::move(content.segments);
  out.scene.triangles = std::move(content.triangles);
  out.scene.triangle_materials = content.triangle_materials.take();
  // Counts come from the content, not from the vectors, which hold only what `keep` asked for.
  out.segment_count = content.segment_count();
  out.triangle_count = content.triangle_count();
  out.is_3d = dxf_scene_is_3d(out.scene.bounds, meshes);
  const Bounds3d& measured = content.bounds();
  // With x and y partly unmeasured, the z tolerance may be too small: a z span of 1e-7 looks 3D at
  // a measured width of 1 but is flat at a true width of 1000. A converted mesh or a z span of
  // exactly zero settles the matter regardless.
  out.decided = !content.xy_partial() || meshes > 0 || measured.max[2] == measured.min[2];
  return out;
}

}  // namespace korvaine::document
