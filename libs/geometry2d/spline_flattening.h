// Flattening of a (rational) B-spline into world points, shared by the 2D view's curve
// flattening, the snap segments and the shell's spline sampling, with the one rational de Boor
// evaluation of a sample they all use. Pure functions, any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "libs/geometry2d/geometry.h"

namespace korvaine::geometry2d {

// The validated inputs of one spline's sampling: degree p, control points c0..c(m−1) with
// m > p, at least m + p + 1 knots, weights used only when there are exactly m of them, the
// parameter range [knots[p], knots[m]] (non-empty and finite) and the sample count n.
struct SplineSampling {
  std::size_t degree = 0;
  std::span<const Point> control_points;
  std::span<const double> knots;
  std::span<const double> weights;
  std::size_t sample_count = 0;
  // Scratch space of degree + 1 homogeneous points, reused across samples.
  std::vector<std::array<double, 3>> scratch;
};

// The sampling state, or none when the spline does not meet the preconditions above or the
// sample count is 0.
std::optional<SplineSampling> make_spline_sampling(std::uint32_t degree,
                                                   std::span<const Point> control_points,
                                                   std::span<const double> knots,
                                                   std::span<const double> weights,
                                                   std::size_t sample_count);

// Sample i of 0..n at t = t0 + (t1 − t0)·i/n (the last one a step below t1, so that it falls in
// the last knot span), by de Boor on homogeneous points with fused multiply-adds; none when the
// homogeneous weight is within 2^-52 of zero or the point is not finite.
std::optional<Point> evaluate_spline_sample(SplineSampling& sampling, std::size_t i);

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

}  // namespace korvaine::geometry2d
