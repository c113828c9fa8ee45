#include "libs/zembrol_model/spline_flattening.h"

#include <cmath>
#include <limits>

namespace korvaine::zembrol_model {

std::uint32_t curve_segment_count(double length, double scale, std::uint32_t min_segments,
                                  std::uint32_t max_segments) {
  const double segments = std::ceil(length * scale / 2.0);
  if (std::isnan(segments)) return 0;
  if (segments <= min_segments) return min_segments;
  if (segments >= max_segments) return max_segments;
  return static_cast<std::uint32_t>(segments);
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
  if (n == 0) return {};
  const bool weighted = weights.size() == count;
  const double t0 = knots[p], t1 = knots[count];

  std::vector<Point> out;
  out.reserve(n + 1);
  std::vector<double> hx(p + 1), hy(p + 1), hw(p + 1);
  for (std::uint32_t i = 0; i <= n; ++i) {
    double t = t0 + (t1 - t0) * static_cast<double>(i) / n;
    // The end parameter would fall past the last non-empty span.
    if (i == n) t = std::nextafter(t1, -std::numeric_limits<double>::infinity());
    // Span k with knots[k] <= t < knots[k + 1], clamped to degree … count − 1.
    std::size_t lo = p, hi = count;
    while (hi - lo > 1) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (t < knots[mid]) {
        hi = mid;
      } else {
        lo = mid;
      }
    }
    const std::size_t k = lo;
    for (std::size_t j = 0; j <= p; ++j) {
      const Point cp = control_points[k - p + j];
      const double w = weighted ? weights[k - p + j] : 1.0;
      hx[j] = cp.x * w, hy[j] = cp.y * w, hw[j] = w;
    }
    for (std::size_t r = 1; r <= p; ++r) {
      for (std::size_t j = p; j >= r; --j) {
        const double left = knots[j + k - p];
        const double denominator = knots[j + 1 + k - r] - left;
        const double alpha = denominator == 0 ? 0.0 : (t - left) / denominator;
        hx[j] = (1 - alpha) * hx[j - 1] + alpha * hx[j];
        hy[j] = (1 - alpha) * hy[j - 1] + alpha * hy[j];
        hw[j] = (1 - alpha) * hw[j - 1] + alpha * hw[j];
      }
    }
    if (hw[p] == 0 || !std::isfinite(hw[p])) continue;
    const Point sample{hx[p] / hw[p], hy[p] / hw[p]};
    if (!std::isfinite(sample.x) || !std::isfinite(sample.y)) continue;
    out.push_back(sample);
  }
  return out;
}

}  // namespace korvaine::zembrol_model
