// Clipping of tessellated triangles by an item's clip list: each clip element is filled into
// clip triangles, and every item triangle is intersected with them by convex polygon
// clipping. An item is kept only where every element covers it. Pure functions, any thread.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include "apps/korvaine/src/view_2d/flatten.h"
#include "apps/korvaine/src/view_2d/vector_mesh.h"
#include "libs/geometry2d/drawing_item.h"

namespace korvaine::view_2d {

struct ClipTriangle {
  float min_x = 0, min_y = 0, max_x = 0, max_y = 0;
  std::array<Vec2, 3> corners{};
};

// The clip triangles of one element, ascending by min_x.
using ClipShape = std::vector<ClipTriangle>;

// The shapes of a clip list in order; empty means no clipping. Absent (std::nullopt) when the
// clip failed.
using Clip = std::optional<std::vector<ClipShape>>;

inline constexpr std::size_t clip_triangle_limit = 1'000'000;

// Fails when any element fills nothing (no sub-path of more than 2 points, or a tessellator
// failure).
Clip build_clip(const std::vector<geometry2d::SvgClipPath>& clip_list, const AxisMap2d& t);

// The part of the buffers inside every shape, with unshared vertices; the buffers unchanged for
// no shapes; absent when more than clip_triangle_limit triangles would be produced.
std::optional<TriangleBuffers> clip_triangle_buffers(const TriangleBuffers& buffers,
                                                     const std::vector<ClipShape>& shapes);

// Absent when the clip failed, else clip_triangle_buffers.
std::optional<TriangleBuffers> clip_mesh_if_needed(const TriangleBuffers& buffers, const Clip& clip);

// Buffers unchanged for an empty clip list; otherwise build then clip (absent when it failed).
// `t` maps to the view or to the blur effect's raster.
std::optional<TriangleBuffers> clip_mesh_by_clip_list(TriangleBuffers buffers,
                                                      const geometry2d::ClipList& clip_list,
                                                      const AxisMap2d& t);

}  // namespace korvaine::view_2d
