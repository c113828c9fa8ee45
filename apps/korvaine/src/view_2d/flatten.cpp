#include "apps/korvaine/src/view_2d/flatten.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "libs/geometry2d/glyph_run.h"
#include "libs/geometry2d/spline_flattening.h"

namespace korvaine::view_2d {

namespace {

namespace zm = geometry2d;
using zm::curve_segment_count;

constexpr double degrees_to_radians = 0.017453292519943295;
constexpr double half_max = 8.988465674311579e307;

double distance(WorldPoint a, WorldPoint b) { return std::hypot(b.x - a.x, b.y - a.y); }

// The chord error on screen, in pixels, that a curve's flattening may have where it has fewer
// segments than ⌈L·s/2⌉: a fiftieth of a pixel, so that only large curves (an arc above 25 px
// radius) lose points and no rendering of them shows it.
constexpr double chord_tolerance_px = 0.02;

// The fewer of ⌈L·s/2⌉ segments and the segments that keep every chord within the tolerance,
// clamped as curve_segment_count clamps. `tolerance_segments` may be NaN or infinite.
std::uint32_t segment_count(double length, double tolerance_segments, double scale,
                            std::uint32_t min_segments, std::uint32_t max_segments) {
  const std::uint32_t by_length = curve_segment_count(length, scale, min_segments, max_segments);
  if (!(tolerance_segments < by_length)) return by_length;
  return std::max(min_segments, static_cast<std::uint32_t>(std::ceil(tolerance_segments)));
}

// An arc of an ellipse whose longer axis is `axis`: n even steps of the sweep keep the chords
// within the tolerance when |sweep|·√(axis·s / 8·tolerance) ≤ n, since the second derivative
// by the angle is at most the axis.
std::uint32_t arc_segment_count(double sweep, double axis, double scale) {
  const double length = std::fabs(sweep) * axis;
  const double by_tolerance = std::fabs(sweep) * std::sqrt(axis * scale / (8 * chord_tolerance_px));
  return segment_count(length, by_tolerance, scale, 8, 4096);
}

// A Bézier curve with control polygon length `length` whose second derivative by the
// parameter is at most `second`: n even steps keep the chords within the tolerance when
// second·s / 8n² ≤ tolerance. A curve that its one chord already keeps within the tolerance is
// that chord: the glyphs of small text are made of such curves, and a second point on each
// nearly doubled the vertices of their fills for a shape that moves by a fiftieth of a pixel.
std::uint32_t bezier_segment_count(double length, double second, double scale) {
  const double by_tolerance = std::sqrt(second * scale / (8 * chord_tolerance_px));
  if (by_tolerance <= 1) return 1;
  return segment_count(length, by_tolerance, scale, 2, 4096);
}

// θ = start + sweep·i/n for i = first … n: centre + u·cos θ + v·sin θ.
void emit_ellipse(std::vector<WorldPoint>& out, WorldPoint centre, WorldPoint u, WorldPoint v,
                  double start, double sweep, std::uint32_t n, std::uint32_t first) {
  if (n == 0) return;
  // Room for the points at once; geometric growth keeps polylines of many arcs linear.
  const std::size_t needed = out.size() + (n + 1 - std::min(first, n + 1));
  if (needed > out.capacity()) out.reserve(std::max(needed, 2 * out.capacity()));
  for (std::uint32_t i = first; i <= n; ++i) {
    const double a = start + sweep * static_cast<double>(i) / n;
    const double c = std::cos(a), s = std::sin(a);
    out.push_back({centre.x + u.x * c + v.x * s, centre.y + u.y * c + v.y * s});
  }
}

void flatten_polyline(std::vector<WorldPoint>& out, const zm::Polyline& polyline, double scale) {
  const auto& p = polyline.points;
  if (p.empty()) return;
  out.push_back(p[0]);
  const std::size_t edges = polyline.closed ? p.size() : p.size() - 1;
  for (std::size_t i = 0; i < edges; ++i) {
    const WorldPoint a = p[i], b = p[(i + 1) % p.size()];
    const double bulge = i < polyline.bulges.size() ? polyline.bulges[i] : 0.0;
    const double cx = b.x - a.x, cy = b.y - a.y;
    const double f = std::hypot(cx, cy);
    // A chord too short to have a direction is straight (its normal would be NaN).
    if (!(std::fabs(bulge) >= 1e-12) || !(f >= 0x1p-52)) {
      out.push_back(b);
      continue;
    }
    const double radius = (bulge * bulge + 1) * f / (4 * std::fabs(bulge));
    const double offset = (1 - bulge * bulge) * f / (4 * bulge);
    const bool huge = std::fabs(a.x) > half_max || std::fabs(a.y) > half_max ||
                      std::fabs(b.x) > half_max || std::fabs(b.y) > half_max;
    const WorldPoint mid = huge ? WorldPoint{a.x / 2 + b.x / 2, a.y / 2 + b.y / 2}
                                : WorldPoint{(a.x + b.x) / 2, (a.y + b.y) / 2};
    const WorldPoint centre{mid.x + offset * (-cy / f), mid.y + offset * (cx / f)};
    const double start = std::atan2(a.y - centre.y, a.x - centre.x);
    const double sweep = 4 * std::atan(bulge);
    const std::uint32_t n = arc_segment_count(sweep, radius, scale);
    emit_ellipse(out, centre, {radius, 0}, {0, radius}, start, sweep, n, out.empty() ? 0 : 1);
  }
}

void flatten_path(std::vector<WorldPoint>& out, const zm::Path& path, double scale) {
  out.push_back(path.start);
  WorldPoint current = path.start;
  for (const zm::BezierSegment& segment : path.segments) {
    if (const auto* line = std::get_if<zm::LineTo>(&segment)) {
      out.push_back(line->end);
      current = line->end;
    } else if (const auto* quad = std::get_if<zm::QuadraticTo>(&segment)) {
      const WorldPoint p0 = current, p1 = quad->control, p2 = quad->end;
      // B'' = 2(p0 − 2p1 + p2).
      const std::uint32_t n = bezier_segment_count(
          distance(p0, p1) + distance(p1, p2),
          2 * std::hypot(p0.x - 2 * p1.x + p2.x, p0.y - 2 * p1.y + p2.y), scale);
      for (std::uint32_t i = 1; i <= n; ++i) {
        const double t = static_cast<double>(i) / n, s = 1 - t;
        out.push_back({s * s * p0.x + 2 * s * t * p1.x + t * t * p2.x,
                       s * s * p0.y + 2 * s * t * p1.y + t * t * p2.y});
      }
      current = quad->end;
    } else if (const auto* cubic = std::get_if<zm::CubicTo>(&segment)) {
      const WorldPoint p0 = current, p1 = cubic->control1, p2 = cubic->control2, p3 = cubic->end;
      // B'' runs linearly between 6(p0 − 2p1 + p2) and 6(p1 − 2p2 + p3).
      const double second = 6 * std::max(std::hypot(p0.x - 2 * p1.x + p2.x, p0.y - 2 * p1.y + p2.y),
                                          std::hypot(p1.x - 2 * p2.x + p3.x, p1.y - 2 * p2.y + p3.y));
      const std::uint32_t n =
          bezier_segment_count(distance(p0, p1) + distance(p1, p2) + distance(p2, p3), second, scale);
      for (std::uint32_t i = 1; i <= n; ++i) {
        const double t = static_cast<double>(i) / n, s = 1 - t;
        const double a = s * s * s, b = 3 * s * s * t, c = 3 * s * t * t, d = t * t * t;
        out.push_back({a * p0.x + b * p1.x + c * p2.x + d * p3.x,
                       a * p0.y + b * p1.y + c * p2.y + d * p3.y});
      }
      current = cubic->end;
    } else if (const auto* arc = std::get_if<zm::ArcTo>(&segment)) {
      const double axis = std::max(std::hypot(arc->axis_u.x, arc->axis_u.y),
                                   std::hypot(arc->axis_v.x, arc->axis_v.y));
      const std::uint32_t n = arc_segment_count(arc->sweep_angle, axis, scale);
      emit_ellipse(out, arc->center, arc->axis_u, arc->axis_v, arc->start_angle, arc->sweep_angle,
                   n, 1);
      current = arc->end;
    }
  }
}

// Fills `out` (emptied first) with the world points of an element.
void flatten_world_points_into(std::vector<WorldPoint>& out, const NativeGeometry& geometry,
                               double scale) {
  out.clear();
  std::visit(
      [&](const auto& g) {
        using T = std::decay_t<decltype(g)>;
        if constexpr (std::is_same_v<T, zm::Line>) {
          out.assign({g.start, g.end});
        } else if constexpr (std::is_same_v<T, zm::Arc>) {
          const double start = g.start_degrees * degrees_to_radians;
          const double sweep = g.sweep_degrees * degrees_to_radians;
          const std::uint32_t n = arc_segment_count(sweep, g.radius, scale);
          emit_ellipse(out, g.center, {g.radius, 0}, {0, g.radius}, start, sweep, n, 0);
        } else if constexpr (std::is_same_v<T, zm::EllipticalArc>) {
          const double axis = std::max(std::hypot(g.axis_u.x, g.axis_u.y),
                                       std::hypot(g.axis_v.x, g.axis_v.y));
          const std::uint32_t n = arc_segment_count(g.sweep_angle, axis, scale);
          emit_ellipse(out, g.center, g.axis_u, g.axis_v, g.start_angle, g.sweep_angle, n, 0);
        } else if constexpr (std::is_same_v<T, zm::Polyline>) {
          flatten_polyline(out, g, scale);
        } else if constexpr (std::is_same_v<T, zm::Spline>) {
          const std::vector<WorldPoint> points =
              zm::flatten_spline_curve(g.degree, g.control_points, g.knots, g.weights, scale);
          out.assign(points.begin(), points.end());
        } else if constexpr (std::is_same_v<T, zm::Path>) {
          flatten_path(out, g, scale);
        } else {
          // Readers expand runs into their paths first; a run read whole gives the points of
          // its paths one after another.
          zm::for_each_glyph_path(g, [&](zm::Path&& path) { flatten_path(out, path, scale); });
        }
      },
      geometry);
}

std::vector<Vec2> map_points(const NativeGeometry& geometry, const AxisMap2d& t) {
  // The world points go through one list per thread, so each element allocates only its result;
  // a list grown past 4096 points by one element is not kept for the next (the pool's threads
  // live as long as the process).
  thread_local std::vector<WorldPoint> world;
  if (world.capacity() > 4096) std::vector<WorldPoint>().swap(world);
  flatten_world_points_into(world, geometry, t.scale());
  std::vector<Vec2> out;
  out.reserve(world.size());
  for (const WorldPoint& p : world) out.push_back(t.map_rounded(p));
  return out;
}

}  // namespace

std::vector<WorldPoint> flatten_world_points(const NativeGeometry& geometry, double scale) {
  std::vector<WorldPoint> out;
  flatten_world_points_into(out, geometry, scale);
  return out;
}

std::vector<Vec2> flatten_curve_items(const NativeGeometry& geometry, const AxisMap2d& t) {
  return map_points(geometry, t);
}

bool is_closed_outline(const NativeGeometry& geometry) {
  return std::visit(
      [](const auto& g) {
        using T = std::decay_t<decltype(g)>;
        if constexpr (std::is_same_v<T, zm::Line>) {
          return false;
        } else if constexpr (std::is_same_v<T, zm::Arc>) {
          return std::fabs(g.sweep_degrees) >= 359.999999999;
        } else if constexpr (std::is_same_v<T, zm::GlyphRun>) {
          return true;
        } else {
          return g.closed;
        }
      },
      geometry);
}

std::optional<StrokePolyline> flatten_to_polyline(const NativeGeometry& geometry, const AxisMap2d& t) {
  StrokePolyline polyline;
  polyline.closed = is_closed_outline(geometry);
  polyline.points = flatten_curve_items(geometry, t);
  auto& p = polyline.points;
  const std::size_t n = p.size();
  if (polyline.closed && n >= 3) {
    auto length = [](Vec2 a, Vec2 b) {
      return std::hypot(double{b[0]} - a[0], double{b[1]} - a[1]);
    };
    const double limit = 0.05 * std::min(length(p[0], p[1]), length(p[n - 2], p[n - 1]));
    if (length(p[0], p[n - 1]) <= limit) p.pop_back();
  }
  if (p.size() < 2) return std::nullopt;
  return polyline;
}

}  // namespace korvaine::view_2d
