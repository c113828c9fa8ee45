// B-spline helpers of the geometry module. The sampling itself (make_spline_sampling,
// evaluate_spline_sample, flatten_spline_curve) lives once in the 2D geometry model library and
// is re-exported here; this header adds the homogeneous control points of the DXF NURBS
// evaluation. Pure functions; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "libs/geometry2d/spline_flattening.h"

namespace korvaine::geometry {

using geometry2d::evaluate_spline_sample;
using geometry2d::flatten_spline_curve;
using geometry2d::make_spline_sampling;
using geometry2d::Point;
using geometry2d::SplineSampling;

// For each control point k in [begin, end): w = weights[k] when k is within the weights, else
// 1; appends (w·x, w·y, w·z, w).
void homogeneous_control_points(std::span<const std::array<double, 3>> control_points,
                                std::span<const double> weights, std::size_t begin, std::size_t end,
                                std::vector<std::array<double, 4>>& out);

}  // namespace korvaine::geometry
