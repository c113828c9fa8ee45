// Curve flattening: every 2D geometry element becomes f32 points, with as many points as the
// curve's on-screen size needs at the transform's scale: ⌈L·s/2⌉ segments, or fewer for arcs and
// Bézier curves when fewer keep every chord within 0.02 px of the curve, clamped per kind
// (splines keep ⌈L·s/2⌉); a Bézier curve that one chord keeps within 0.02 px is that chord.
// Points are computed in f64 world coordinates and mapped by the transform last. Pure
// functions, any thread.
#pragma once

#include <optional>
#include <vector>

#include "apps/korvaine/src/view_2d/vector_mesh.h"
#include "apps/korvaine/src/view_2d/axis_map.h"
#include "libs/geometry2d/geometry.h"

namespace korvaine::view_2d {

using geometry2d::NativeGeometry;
using WorldPoint = geometry2d::Point;

// Every 2D map of the pipeline (view, detail, raster, screen) is one axis map.
using geometry::AxisMap2d;

// The element's points mapped by `t` (computed in f64, rounded to f32).
std::vector<Vec2> flatten_curve_items(const NativeGeometry& geometry, const AxisMap2d& t);

// The world points of an element before mapping, for a transform of the given scale.
std::vector<WorldPoint> flatten_world_points(const NativeGeometry& geometry, double scale);

// Whether a stroke of the element is a closed outline.
bool is_closed_outline(const NativeGeometry& geometry);

// A stroke outline in detail space: closed flag by kind, a repeated closing point dropped;
// absent with fewer than 2 points.
std::optional<StrokePolyline> flatten_to_polyline(const NativeGeometry& geometry, const AxisMap2d& t);

}  // namespace korvaine::view_2d
