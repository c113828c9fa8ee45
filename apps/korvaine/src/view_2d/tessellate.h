// Fill and stroke tessellation of drawing items: how paths are built from flattened geometry,
// the tessellator options, and the sinks that store the output in TriangleBuffers. Every
// failure (tessellator error, too many vertices, nothing to draw) gives an absent result for
// that part only. Pure functions, any thread, except paint_item_stroke_shapes, which runs
// where its painter lives (the GUI thread).
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "apps/korvaine/src/view_2d/flatten.h"
#include "apps/korvaine/src/view_2d/vector_mesh.h"
#include "libs/geometry2d/drawing_item.h"

namespace korvaine::view_2d {

using geometry2d::DrawingItem;
using geometry2d::FillRule;

// The fill in the space of `t`: the view (per-view fills, view clips), an effect raster (blur,
// inner glow) or detail space (item fills and clips at the detail scale). Elements with at
// most 2 points never fill; no sub-path at all gives none.
std::optional<TriangleBuffers> build_fill_path(std::span<const NativeGeometry> geometry,
                                               FillRule rule, const AxisMap2d& t);

// The stroke of a clipped item in detail space, width u in detail pixels.
std::optional<TriangleBuffers> tessellate_detail_stroke(std::span<const NativeGeometry> geometry,
                                                        float width, const AxisMap2d& t);

// A screen-space stroke of the detail-space outlines `range` of `pool` at origin + ratio·p.
// When `offsets` is given it receives normal × half width per vertex, index-aligned with the
// positions. An outline without points fails the whole stroke.
std::optional<TriangleBuffers> tessellate_polyline_stroke(const StrokeOutlinePool& pool, const OutlineRange& range,
                                                          float width, float ratio, Vec2 origin,
                                                          std::vector<Vec2>* offsets);

// Appends the outlines of every drawn geometry element of `item` flattened with `detail` (each
// as flatten_to_polyline makes it; elements without one are left out) to `pool` and `range`.
void append_stroke_outlines(const DrawingItem& item, const AxisMap2d& detail, StrokeOutlinePool& pool,
                            OutlineRange& range);

// The screen-space stroke of an unclipped item for one view (scale s, ratio r = s / detail
// scale, screen origin, world centre, detail scale), from the item's outlines in `outlines` (the
// prepared drawing's pool), or, when the pool's points are released, from the item's geometry
// flattened again at the detail scale (the same points). Empties `offsets` and refills it for
// solid hairlines.
SharedItemMesh build_screen_stroke_mesh(const DrawingItem& item, const VectorItemGeometry& geometry,
                                        const StrokeOutlinePool& outlines, std::vector<Vec2>& offsets,
                                        float scale, float ratio, Vec2 origin, double centre_x,
                                        double centre_y, float detail_scale);

// Receives the stroke shapes of the current view. Implemented by the GUI renderer.
class StrokePainter {
 public:
  virtual ~StrokePainter() = default;
  virtual void add_mesh(const SharedItemMesh& mesh) = 0;
  virtual void add_line_segment(Vec2 a, Vec2 b, std::uint32_t color, float width) = 0;
  virtual void add_quadratic_bezier(Vec2 p0, Vec2 p1, Vec2 p2, std::uint32_t color,
                                    float width) = 0;
  virtual void add_cubic_bezier(Vec2 p0, Vec2 p1, Vec2 p2, Vec2 p3, std::uint32_t color,
                                float width) = 0;
  virtual void add_polyline(const std::vector<Vec2>& points, bool closed, std::uint32_t color,
                            float width) = 0;
};

// Adds an item's stroke for the view: its clipped-stroke or screen-stroke mesh when it has one,
// else the painter's own stroked shapes in view coordinates.
void paint_item_stroke_shapes(const DrawingItem& item, const VectorItemMeshes& meshes,
                              const AxisMap2d& view, StrokePainter& painter);

}  // namespace korvaine::view_2d
