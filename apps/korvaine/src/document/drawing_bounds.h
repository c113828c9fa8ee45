// Bounds of 2D drawing content: the box of a list of drawing items and the points that enclose
// one geometry (end points plus the axis extremes of arcs and bulges inside their sweep;
// spline and Bézier control points). Stroke widths, effects and clips do not count.
// Pure functions; any thread.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "apps/korvaine/src/document/document.h"
#include "libs/geometry2d/geometry.h"

namespace korvaine::document {

using geometry2d::NativeGeometry;
using geometry2d::Point;

// Over every finite point of flatten_native_geometry of every geometry of every item; none when
// no finite point exists.
std::optional<Extents2d> compute_drawing_bounds(std::span<const DrawingItem> items);

// Points whose bounding box covers the geometry.
std::vector<Point> flatten_native_geometry(const NativeGeometry& geometry);

// P(θ) = centre + u·cos θ + v·sin θ: P(start), P(start + sweep), then for the x and the y axis
// the parameters θ and θ + π of that axis' extremes that lie inside the sweep (1e-12 tolerance).
// Two to six points; angles in radians.
std::vector<Point> elliptic_arc_points(Point centre, Point u, Point v, double start, double sweep);

}  // namespace korvaine::document
