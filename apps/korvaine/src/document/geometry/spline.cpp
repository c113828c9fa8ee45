#include "apps/korvaine/src/document/geometry/spline.h"

#include <algorithm>

namespace korvaine::geometry {

void homogeneous_control_points(std::span<const std::array<double, 3>> control_points,
                                std::span<const double> weights, std::size_t begin, std::size_t end,
                                std::vector<std::array<double, 4>>& out) {
  end = std::min(end, control_points.size());
  for (std::size_t k = begin; k < end; ++k) {
    const double w = k < weights.size() ? weights[k] : 1.0;
    const auto& c = control_points[k];
    out.push_back({w * c[0], w * c[1], w * c[2], w});
  }
}

}  // namespace korvaine::geometry
