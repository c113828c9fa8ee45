// B-spline helpers of the geometry module. The sampling itself (make_spline_sampling,
// evaluate_spline_sample, flatten_spline_curve) lives once in the 2D geometry model library and
// is re-exported here; this header adds the fixed 97-sample rational de Boor evaluation that
// DXF 3D splines and DWG hatch boundaries use, and the homogeneous control points of the DXF
// NURBS evaluation. Pure functions; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "libs/geometry2d/spline_flattening.h"

namespace korvaine::geometry {

using geometry2d::evaluate_spline_sample;
using geometry2d::flatten_spline_curve;
using geometry2d::make_spline_sampling;
using geometry2d::Point;
using geometry2d::SplineSampling;

using Vec3d = std::array<double, 3>;

// The 97 samples of a usable (rational) B-spline, or its control points when the degree, the
// knot count or the parameter range does not allow sampling. Missing weights count as 1;
// samples whose homogeneous weight is within 2^-52 of zero are skipped.
std::vector<Vec3d> sample_spline_3d(std::int32_t degree, std::span<const Vec3d> control_points,
                                    std::span<const double> knots, std::span<const double> weights);
// The same into `points` (cleared first), so that a walk can reuse one list.
void sample_spline_into(std::int32_t degree, std::span<const Vec3d> control_points, std::span<const double> knots,
                        std::span<const double> weights, std::vector<Vec3d>& points);
// Sample s (0 … 96) of a spline that `sample_spline_3d` finds usable, by rational de Boor.
std::optional<Vec3d> sample_nurbs(std::int32_t degree, std::span<const Vec3d> control_points,
                                  std::span<const double> knots, std::span<const double> weights, int s);

// For each control point k in [begin, end): w = weights[k] when k is within the weights, else
// 1; appends (w·x, w·y, w·z, w).
void homogeneous_control_points(std::span<const std::array<double, 3>> control_points,
                                std::span<const double> weights, std::size_t begin, std::size_t end,
                                std::vector<std::array<double, 4>>& out);

}  // namespace korvaine::geometry
