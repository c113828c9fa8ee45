// Colouring of tessellated triangles: premultiplied 8-bit RGBA arithmetic, gradient evaluation
// and the subdivision of gradient triangles until the gradient is represented within a fixed
// colour error. Colours are words with R in the lowest byte (bytes R, G, B, A), premultiplied,
// sRGB-encoded. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>

#include "apps/korvaine/src/view_2d/flatten.h"
#include "apps/korvaine/src/view_2d/vector_mesh.h"
#include "libs/geometry2d/drawing_item.h"

namespace korvaine::view_2d {

using geometry2d::GradientPaint;
using geometry2d::Paint;

// The colour of a Solid or SolidExact paint; absent for a gradient.
std::optional<std::uint32_t> solid_paint_colour(const Paint& paint);

// Scales a premultiplied colour's alpha by opacity (clamped to [0, 1]; NaN counts as 0).
std::uint32_t scale_color_alpha(std::uint32_t color, float opacity);

// The gradient's premultiplied colour at a world point; transparent for a singular transform.
std::uint32_t gradient_color_at(const GradientPaint& gradient, double x, double y);

// Split length for fills and for strokes.
inline constexpr float fill_split_length = 96.0f;
inline constexpr float stroke_split_length = 3.0f;

using VertexMap = std::unordered_map<std::uint64_t, std::uint32_t>;

// Subdivides one gradient triangle (corners in the space of `t`) into `out`, sharing corners
// through `vertices`. View and raster triangles split at fill_split_length by size.
void subdivide_gradient_triangle(ItemMesh& out, const Vec2 corners[3], const GradientPaint& g,
                                 const AxisMap2d& t, int depth, VertexMap& vertices, float opacity,
                                 float split_length = fill_split_length);

// Colours triangle buffers into an ItemMesh. Solid paints colour every vertex alike and keep
// the indices; gradients are subdivided per triangle. Triangles with an index outside the
// positions are skipped (reported on stderr in debug builds). `t` maps item meshes to the
// screen or the blur effect's raster.
ItemMesh colour_buffers(const TriangleBuffers& buffers, const Paint& paint, const AxisMap2d& t,
                        float opacity, float split_length);

}  // namespace korvaine::view_2d
