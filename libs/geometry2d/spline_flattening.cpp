#include "libs/geometry2d/spline_flattening.h"

#include <cmath>
#include <limits>

namespace korvaine::geometry2d {

std::uint32_t curve_segment_count(double length, double scale, std::uint32_t min_segments,
                                  std::uint32_t max_segments) {
  const double segments = std::ceil(length * scale / 2.0);
  if (std::isnan(segments)) return 0;
  if (segments <= min_segments) return min_segments;
  if (segments >= max_segments) return max_segments;
  return static_cast<std::uint32_t>(segments);
}

std::optional<SplineSampling> make_spline_sampling(std::uint32_t degree,
                                                   std::span<const Point> control_points,
                                                   std::span<const double> knots,
                                                   std::span<const double> weights,
                                                   std::size_t sample_count) {
  const std::size_t m = control_points.size();
  const std::size_t p = degree;
  if (p >= m || m + p >= knots.size() || sample_count == 0) return std::nullopt;
  const double t0 = knots[p], t1 = knots[m];
  if (!std::isfinite(t0) || !std::isfinite(t1) || !(t0 < t1)) return std::nullopt;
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
  // The end parameter would fall past the last non-empty span (for t1 = 0: −5e-324).
  if (i == s.sample_count && std::isfinite(t)) {
    t = std::nextafter(t, -std::numeric_limits<double>::infinity());
  }
  // Span k with knots[k] <= t < knots[k + 1], clamped to degree … m − 1.
  std::size_t lo = p, hi = m;
  while (hi - lo > 1) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (t < s.knots[mid]) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  const std::size_t k = lo;
  for (std::size_t j = 0; j <= p; ++j) {
    const Point& cp = s.control_points[k - p + j];
    const double w = s.weights.empty() ? 1.0 : s.weights[k - p + j];
    s.scratch[j] = {w * cp.x, w * cp.y, w};
  }
  for (std::size_t r = 1; r <= p; ++r) {
    for (std::size_t j = p; j >= r; --j) {
      const double left = s.knots[j + k - p];
      const double denominator = s.knots[j + 1 + k - r] - left;
      const double alpha = denominator == 0 ? 0.0 : (t - left) / denominator;
      for (int c = 0; c < 3; ++c) {
        s.scratch[j][c] = std::fma(alpha, s.scratch[j][c], (1 - alpha) * s.scratch[j - 1][c]);
      }
    }
  }
  const auto& h = s.scratch[p];
  if (!(std::fabs(h[2]) > 2.220446049250313e-16)) return std::nullopt;
  const Point sample{h[0] / h[2], h[1] / h[2]};
  if (!std::isfinite(sample.x) || !std::isfinite(sample.y)) return std::nullopt;
  return sample;
}

std::vector<Point> flatten_spline_curve(std::uint32_t degree, std::span<const Point> control_points,
                                        std::span<const double> knots,
                                        std::span<const double> weights, double scale) {
  const std::size_t count = control_points.size();
  const std::size_t p = degree;
  const bool valid = p < count && count + p < knots.size() && std::isfinite(knots[p]) &&
                     std::isfinite(knots[count]) && knots[p] < knots[count];
  if (!valid) return std::vector<Point>(control_points.begin(), control_points.end());

  double polygon = 0;
  for (std::size_t i = 1; i < count; ++i) {
    polygon += std::hypot(control_points[i].x - control_points[i - 1].x,
                          control_points[i].y - control_points[i - 1].y);
  }
  const std::uint32_t n = curve_segment_count(polygon, scale, 32, 4096);
  auto sampling = make_spline_sampling(degree, control_points, knots, weights, n);
  if (!sampling) return {};
  std::vector<Point> out;
  out.reserve(n + 1);
  for (std::uint32_t i = 0; i <= n; ++i) {
    if (auto sample = evaluate_spline_sample(*sampling, i)) out.push_back(*sample);
  }
  return out;
}

}  // namespace korvaine::geometry2d
