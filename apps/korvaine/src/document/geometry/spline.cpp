#include "apps/korvaine/src/document/geometry/spline.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace korvaine::geometry {

namespace {

constexpr double epsilon = 2.220446049250313e-16;  // 2^-52

double control_polygon_length(std::span<const Point> points) {
  double length = 0;
  for (std::size_t i = 1; i < points.size(); ++i) {
    length += std::hypot(points[i].x - points[i - 1].x, points[i].y - points[i - 1].y);
  }
  return length;
}

}  // namespace

std::optional<SplineSampling> make_spline_sampling(std::int64_t degree,
                                                   std::span<const Point> control_points,
                                                   std::span<const double> knots,
                                                   std::span<const double> weights,
                                                   std::size_t sample_count) {
  const std::size_t m = control_points.size();
  if (degree < 0 || static_cast<std::uint64_t>(degree) >= m) return std::nullopt;
  const auto p = static_cast<std::size_t>(degree);
  if (knots.size() < m + p + 1) return std::nullopt;
  const double t0 = knots[p], t1 = knots[m];
  if (!std::isfinite(t0) || !std::isfinite(t1) || !(t0 < t1)) return std::nullopt;
  if (sample_count == 0) return std::nullopt;
  SplineSampling sampling;
  sampling.degree = p;
  sampling.control_points = control_points;
  sampling.knots = knots;
  sampling.weights = weights.size() == m ? weights : std::span<const double>{};
  sampling.sample_count = sample_count;
  sampling.scratch.resize(p + 1);
  return sampling;
}

std::optional<Point> evaluate_spline_sample(SplineSampling& s, std::size_t i) {
  const std::size_t p = s.degree;
  const std::size_t m = s.control_points.size();
  const double t0 = s.knots[p], t1 = s.knots[m];
  double t = t0 + (t1 - t0) * static_cast<double>(i) / static_cast<double>(s.sample_count);
  if (i == s.sample_count && std::isfinite(t)) {
    t = std::nextafter(t, -std::numeric_limits<double>::infinity());
  }
  // Knots among k0..k(m) that are <= t, minus one, clamped to [p, m − 1].
  const auto first = s.knots.begin();
  const std::ptrdiff_t count =
      std::upper_bound(first, first + static_cast<std::ptrdiff_t>(m) + 1, t) - first;
  const std::size_t span = std::clamp<std::ptrdiff_t>(count - 1, static_cast<std::ptrdiff_t>(p),
                                                      static_cast<std::ptrdiff_t>(m - 1));
  for (std::size_t j = 0; j <= p; ++j) {
    const std::size_t q = span - p + j;
    const double w = s.weights.empty() ? 1.0 : s.weights[q];
    s.scratch[j] = {w * s.control_points[q].x, w * s.control_points[q].y, w};
  }
  for (std::size_t r = 1; r <= p; ++r) {
    for (std::size_t j = p; j >= r; --j) {
      const double lo = s.knots[span - p + j];
      const double denominator = s.knots[span + 1 + j - r] - lo;
      const double alpha = denominator == 0 ? 0.0 : (t - lo) / denominator;
      for (int c = 0; c < 3; ++c) {
        s.scratch[j][c] = std::fma(alpha, s.scratch[j][c], (1 - alpha) * s.scratch[j - 1][c]);
      }
    }
  }
  const auto& h = s.scratch[p];
  if (!(std::fabs(h[2]) > epsilon)) return std::nullopt;
  return Point{h[0] / h[2], h[1] / h[2]};
}

std::vector<Point> flatten_spline_curve(double scale, std::int64_t degree,
                                        std::span<const Point> control_points,
                                        std::span<const double> knots,
                                        std::span<const double> weights) {
  if (control_points.empty()) return {};
  const double segments = std::ceil(control_polygon_length(control_points) * scale / 2);
  if (std::isnan(segments)) return {};
  const auto n = static_cast<std::size_t>(std::clamp(segments, 32.0, 4096.0));
  auto sampling = make_spline_sampling(degree, control_points, knots, weights, n);
  if (!sampling) return {control_points.begin(), control_points.end()};
  std::vector<Point> points;
  points.reserve(n + 1);
  for (std::size_t i = 0; i <= n; ++i) {
    if (auto point = evaluate_spline_sample(*sampling, i)) points.push_back(*point);
  }
  return points;
}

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
