#include "apps/korvaine/src/document/geometry/arcs.h"

#include <cmath>
#include <numbers>

namespace korvaine::geometry {

namespace {

double angle_at(const ArcRange& r, std::uint32_t i) {
  return r.start + r.sweep * static_cast<double>(i) / static_cast<double>(r.n);
}

template <class F>
void for_range(const ArcRange& range, F f) {
  for (std::uint32_t i = range.first; i <= range.last; ++i) {
    f(i);
    if (i == range.last) break;  // the inclusive end may be the largest u32
  }
}

void circle_points(Point c, double r, const ArcRange& range, const AxisMap2d& to,
                   std::vector<ScreenPoint>& out) {
  for_range(range, [&](std::uint32_t i) {
    const double a = angle_at(range, i);
    out.push_back(to.map_in_f32({c.x + r * std::cos(a), c.y + r * std::sin(a)}));
  });
}

void ellipse_points(Point c, Point u, Point v, const ArcRange& range, const AxisMap2d& to,
                    std::vector<ScreenPoint>& out) {
  for_range(range, [&](std::uint32_t i) {
    const double a = angle_at(range, i);
    out.push_back(to.map_in_f32({c.x + u.x * std::cos(a) + v.x * std::sin(a),
                                 c.y + u.y * std::cos(a) + v.y * std::sin(a)}));
  });
}

}  // namespace

void arc_points_screen(Point centre, double radius, const ArcRange& range, const AxisMap2d& to,
                       std::vector<ScreenPoint>& out) {
  circle_points(centre, radius, range, to, out);
}
void ellipse_points_screen(Point centre, Point u, Point v, const ArcRange& range,
                           const AxisMap2d& to, std::vector<ScreenPoint>& out) {
  ellipse_points(centre, u, v, range, to, out);
}

void arc_points_3d(const Vec3d& c, double r, const Vec3d& u, const Vec3d& v, const ArcRange& range,
                   std::vector<Vec3d>& out) {
  for_range(range, [&](std::uint32_t i) {
    const double a = angle_at(range, i);
    const double ca = std::cos(a), sa = std::sin(a);
    out.push_back({c[0] + r * (u[0] * ca + v[0] * sa), c[1] + r * (u[1] * ca + v[1] * sa),
                   c[2] + r * (u[2] * ca + v[2] * sa)});
  });
}

void arc_points_ramped(Point c, double r, double z0, double z1, const ArcRange& range,
                       std::vector<Vec3d>& out) {
  for_range(range, [&](std::uint32_t i) {
    const double t = static_cast<double>(i) / static_cast<double>(range.n);
    const double a = range.start + t * range.sweep;
    out.push_back({c.x + r * std::cos(a), c.y + r * std::sin(a), z0 + t * (z1 - z0)});
  });
}

void icon_circle_points(const ViewRect& rect, std::uint32_t first, std::uint32_t last,
                        std::vector<ScreenPoint>& out) {
  const float cx = (rect.min_x + rect.max_x) / 2;
  const float cy = (rect.min_y + rect.max_y) / 2;
  for_range({0, 0, 1, first, last}, [&](std::uint32_t j) {
    const float a = static_cast<float>(j) * std::numbers::pi_v<float> / 16.0f;
    out.push_back({cx + 7.0f * std::sin(a), cy + 7.0f * std::cos(a)});
  });
}

Affine2x3 compose_affine_2d(const Affine2x3& a, const Affine2x3& b) {
  return {std::fma(a[0], b[0], a[1] * b[2]),
          std::fma(a[0], b[1], a[1] * b[3]),
          std::fma(a[2], b[0], a[3] * b[2]),
          std::fma(a[2], b[1], a[3] * b[3]),
          std::fma(a[0], b[4], std::fma(a[1], b[5], a[4])),
          std::fma(a[2], b[4], std::fma(a[3], b[5], a[5]))};
}

Point apply_affine_2d(const Affine2x3& a, Point p) {
  return {a[0] * p.x + a[1] * p.y + a[4], a[2] * p.x + a[3] * p.y + a[5]};
}

}  // namespace korvaine::geometry
