// B-spline sampling shared by the 2D view's curve flattening, the snap segments and the DXF
// NURBS evaluation: the rational de Boor evaluation of one sample and the flattening of a whole
// spline into points. Pure functions; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "libs/zembrol_model/geometry.h"

namespace korvaine::geometry {

using zembrol_model::Point;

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

// Builds the sampling state, or none when the spline does not meet the preconditions above.
std::optional<SplineSampling> make_spline_sampling(std::int64_t degree,
                                                   std::span<const Point> control_points,
                                                   std::span<const double> knots,
                                                   std::span<const double> weights,
                                                   std::size_t sample_count);

// Sample i of 0..n at t = t0 + (t1 − t0)·i/n (the last one a step below t1, so that it falls in
// the last knot span); none when its homogeneous weight is (nearly) zero.
std::optional<Point> evaluate_spline_sample(SplineSampling& sampling, std::size_t i);

// n = clamp(ceil(control polygon length × scale / 2), 32, 4096) segments, samples 0..n without
// the ones that yield no point. A spline that fails the preconditions yields its control
// polygon; no control points (or a NaN polygon length) yield nothing.
std::vector<Point> flatten_spline_curve(double scale, std::int64_t degree,
                                        std::span<const Point> control_points,
                                        std::span<const double> knots,
                                        std::span<const double> weights);

// For each control point k in [begin, end): w = weights[k] when k is within the weights, else
// 1; appends (w·x, w·y, w·z, w).
void homogeneous_control_points(std::span<const std::array<double, 3>> control_points,
                                std::span<const double> weights, std::size_t begin, std::size_t end,
                                std::vector<std::array<double, 4>>& out);

}  // namespace korvaine::geometry
