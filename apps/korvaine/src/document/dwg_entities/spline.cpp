#include "apps/korvaine/src/document/dwg_entities/spline.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace korvaine::document {
namespace {

constexpr double epsilon = 2.220446049250313e-16;  // 2^-52
constexpr int spline_samples = 96;

bool spline_usable(std::int32_t p, std::size_t n, std::size_t m, std::span<const double> knots) {
  if (p < 0 || static_cast<std::size_t>(p) >= n || n + static_cast<std::size_t>(p) >= m) return false;
  const double t0 = knots[static_cast<std::size_t>(p)], t1 = knots[n];
  return std::isfinite(t0) && std::isfinite(t1) && t0 < t1;
}

using Homogeneous = std::array<double, 4>;

// Sample s of a usable spline with `q` as room for degree + 1 homogeneous points.
std::optional<Vec3d> nurbs_sample(std::size_t p, std::span<const Vec3d> control_points, std::span<const double> knots,
                                  std::span<const double> weights, int s, Homogeneous* q) {
  const std::size_t n = control_points.size();
  const double t0 = knots[p], t1 = knots[n];
  const double t = t0 + (t1 - t0) * s / spline_samples;
  std::size_t k = n;  // none yet
  if (knots[n] <= t) {
    k = n - 1;
  } else {
    for (std::size_t j = p; j < n; ++j) {
      if (knots[j] <= t && t < knots[j + 1]) {
        k = j;
        break;
      }
    }
  }
  if (k == n) return std::nullopt;
  for (std::size_t j = 0; j <= p; ++j) {
    const std::size_t i = k - p + j;
    const double w = i < weights.size() ? weights[i] : 1.0;
    const Vec3d& c = control_points[i];
    q[j] = {w * c[0], w * c[1], w * c[2], w};
  }
  for (std::size_t r = 1; r <= p; ++r) {
    for (std::size_t j = p; j >= r; --j) {
      const double low = knots[k - p + j];
      const double denominator = knots[k + 1 + j - r] - low;
      const double alpha = std::fabs(denominator) <= epsilon ? 0.0 : (t - low) / denominator;
      for (int c = 0; c < 4; ++c) q[j][c] = (1 - alpha) * q[j - 1][c] + alpha * q[j][c];
    }
  }
  const Homogeneous& h = q[p];
  if (!(std::fabs(h[3]) > epsilon)) return std::nullopt;
  return Vec3d{h[0] / h[3], h[1] / h[3], h[2] / h[3]};
}

// Room for the de Boor points of one spline: inline for the usual degrees.
class DeBoorScratch {
 public:
  explicit DeBoorScratch(std::size_t degree) {
    if (degree >= inline_points.size()) heap_.resize(degree + 1);
  }
  Homogeneous* data() { return heap_.empty() ? inline_points.data() : heap_.data(); }

 private:
  std::array<Homogeneous, 16> inline_points{};
  std::vector<Homogeneous> heap_;
};

}  // namespace

void sample_spline_into(std::int32_t degree_value, std::span<const Vec3d> control_points, std::span<const double> knots,
                        std::span<const double> weights, std::vector<Vec3d>& points) {
  points.clear();
  if (!spline_usable(degree_value, control_points.size(), knots.size(), knots)) {
    points.assign(control_points.begin(), control_points.end());
    return;
  }
  const auto p = static_cast<std::size_t>(degree_value);
  DeBoorScratch scratch(p);
  points.reserve(spline_samples + 1);
  for (int s = 0; s <= spline_samples; ++s) {
    if (auto point = nurbs_sample(p, control_points, knots, weights, s, scratch.data())) points.push_back(*point);
  }
}

std::vector<Vec3d> sample_spline_3d(std::int32_t degree_value, std::span<const Vec3d> control_points,
                                    std::span<const double> knots, std::span<const double> weights) {
  std::vector<Vec3d> points;
  sample_spline_into(degree_value, control_points, knots, weights, points);
  return points;
}

}  // namespace korvaine::document
