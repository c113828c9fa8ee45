// Flattening of a (rational) B-spline into world points, shared by the 2D view's curve
// flattening and the shell's spline sampling. Pure function, any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "libs/zembrol_model/geometry.h"

namespace korvaine::zembrol_model {

// Samples the spline at n + 1 evenly spaced parameters over knots[degree] … knots[count], with
// n = ceil(control polygon length · scale / 2) clamped to 32 … 4096 (no samples for a NaN
// length). Valid when 0 <= degree < count, count + degree < knot count and the parameter range
// is finite and non-empty; weights apply only when there is one per control point. An invalid
// spline yields its control points unchanged. Samples whose evaluation fails are skipped.
std::vector<Point> flatten_spline_curve(std::uint32_t degree, std::span<const Point> control_points,
                                        std::span<const double> knots,
                                        std::span<const double> weights, double scale);

// ceil(length · scale / 2) clamped to [min_segments, max_segments], in f64; a NaN length gives 0.
std::uint32_t curve_segment_count(double length, double scale, std::uint32_t min_segments,
                                  std::uint32_t max_segments);

}  // namespace korvaine::zembrol_model
