// The fixed 97-sample rational de Boor evaluation of the B-splines that DXF 3D splines and DWG
// hatch boundaries draw. Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace korvaine::document {

using Vec3d = std::array<double, 3>;

// The 97 samples of a usable (rational) B-spline, or its control points when the degree, the
// knot count or the parameter range does not allow sampling. Missing weights count as 1;
// samples whose homogeneous weight is within 2^-52 of zero are skipped.
std::vector<Vec3d> sample_spline_3d(std::int32_t degree, std::span<const Vec3d> control_points,
                                    std::span<const double> knots, std::span<const double> weights);
// The same into `points` (cleared first), so that a walk can reuse one list.
void sample_spline_into(std::int32_t degree, std::span<const Vec3d> control_points, std::span<const double> knots,
                        std::span<const double> weights, std::vector<Vec3d>& points);

}  // namespace korvaine::document
