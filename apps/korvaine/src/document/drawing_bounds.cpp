#include "apps/korvaine/src/document/drawing_bounds.h"

#include <cmath>
#include <numbers>

#include "libs/geometry2d/glyph_run.h"

namespace korvaine::document {

namespace zm = geometry2d;

namespace {

constexpr double two_pi = 2.0 * std::numbers::pi;
constexpr double degrees_to_radians = std::numbers::pi / 180.0;
constexpr double half_max = 8.988465674311579e307;

double midpoint(double a, double b) {
  if (std::fabs(a) > half_max || std::fabs(b) > half_max) return a / 2 + b / 2;
  return (a + b) / 2;
}

// Whether parameter t lies inside the sweep from `start` over `sweep`, measured in the sweep's
// direction modulo 2π.
bool inside_sweep(double t, double start, double sweep) {
  double d = std::fmod(sweep >= 0 ? t - start : start - t, two_pi);
  if (d < 0) d += two_pi;
  return d <= std::fabs(sweep) + 1e-12;
}

void append_bulge_extremes(std::vector<Point>& out, Point a, Point b, double bulge) {
  if (!(std::fabs(bulge) > 1e-12)) return;
  const double dx = b.x - a.x, dy = b.y - a.y;
  const double chord = std::hypot(dx, dy);
  if (!(chord > 2.220446049250313e-16)) return;
  const double offset = (1 - bulge * bulge) * chord / (4 * bulge);
  // Left normal of the chord direction.
  const double nx = -dy / chord, ny = dx / chord;
  const Point centre{midpoint(a.x, b.x) + offset * nx, midpoint(a.y, b.y) + offset * ny};
  const double radius = (1 + bulge * bulge) * chord / (4 * std::fabs(bulge));
  const double start = std::atan2(a.y - centre.y, a.x - centre.x);
  const double sweep = 4 * std::atan(bulge);
  for (double angle : {0.0, std::numbers::pi / 2, std::numbers::pi, 3 * std::numbers::pi / 2}) {
    if (inside_sweep(angle, start, sweep)) {
      out.push_back({centre.x + radius * std::cos(angle), centre.y + radius * std::sin(angle)});
    }
  }
}

void append_all(std::vector<Point>& out, const std::vector<Point>& points) {
  out.insert(out.end(), points.begin(), points.end());
}

}  // namespace

std::vector<Point> elliptic_arc_points(Point c, Point u, Point v, double start, double sweep) {
  auto at = [&](double t) {
    return Point{c.x + u.x * std::cos(t) + v.x * std::sin(t),
                 c.y + u.y * std::cos(t) + v.y * std::sin(t)};
  };
  std::vector<Point> out{at(start), at(start + sweep)};
  for (double axis : {std::atan2(v.x, u.x), std::atan2(v.y, u.y)}) {
    for (double t : {axis, axis + std::numbers::pi}) {
      if (inside_sweep(t, start, sweep)) out.push_back(at(t));
    }
  }
  return out;
}

std::vector<Point> flatten_native_geometry(const NativeGeometry& geometry) {
  std::vector<Point> out;
  if (const auto* line = std::get_if<zm::Line>(&geometry)) {
    out = {line->start, line->end};
  } else if (const auto* arc = std::get_if<zm::Arc>(&geometry)) {
    out = elliptic_arc_points(arc->center, {arc->radius, 0}, {0, arc->radius},
                              arc->start_degrees * degrees_to_radians,
                              arc->sweep_degrees * degrees_to_radians);
  } else if (const auto* ellipse = std::get_if<zm::EllipticalArc>(&geometry)) {
    out = elliptic_arc_points(ellipse->center, ellipse->axis_u, ellipse->axis_v,
                              ellipse->start_angle, ellipse->sweep_angle);
  } else if (const auto* polyline = std::get_if<zm::Polyline>(&geometry)) {
    out = polyline->points;
    const std::size_t n = polyline->points.size();
    const std::size_t edges = n == 0 ? 0 : (polyline->closed ? n : n - 1);
    for (std::size_t i = 0; i < edges; ++i) {
      const double bulge = i < polyline->bulges.size() ? polyline->bulges[i] : 0.0;
      append_bulge_extremes(out, polyline->points[i], polyline->points[(i + 1) % n], bulge);
    }
  } else if (const auto* spline = std::get_if<zm::Spline>(&geometry)) {
    out = spline->control_points;
  } else if (const auto* path = std::get_if<zm::Path>(&geometry)) {
    out.push_back(path->start);
    for (const zm::BezierSegment& segment : path->segments) {
      if (const auto* to = std::get_if<zm::LineTo>(&segment)) {
        out.push_back(to->end);
      } else if (const auto* quad = std::get_if<zm::QuadraticTo>(&segment)) {
        out.insert(out.end(), {quad->control, quad->end});
      } else if (const auto* cubic = std::get_if<zm::CubicTo>(&segment)) {
        out.insert(out.end(), {cubic->control1, cubic->control2, cubic->end});
      } else if (const auto* arc_to = std::get_if<zm::ArcTo>(&segment)) {
        append_all(out, elliptic_arc_points(arc_to->center, arc_to->axis_u, arc_to->axis_v,
                                            arc_to->start_angle, arc_to->sweep_angle));
        out.push_back(arc_to->end);
      }
    }
  } else if (const auto* run = std::get_if<zm::GlyphRun>(&geometry)) {
    zm::for_each_glyph_path(*run, [&](zm::Path&& path) { append_all(out, flatten_native_geometry(std::move(path))); });
  }
  return out;
}

std::optional<Extents2d> compute_drawing_bounds(std::span<const DrawingItem> items) {
  bool any = false;
  Extents2d box;
  for (const DrawingItem& item : items) {
    for (const NativeGeometry& geometry : item.geometry) {
      for (const Point& p : flatten_native_geometry(geometry)) {
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) continue;
        if (!any) {
          box = {p.x, p.y, p.x, p.y};
          any = true;
          continue;
        }
        box.min_x = std::fmin(box.min_x, p.x);
        box.min_y = std::fmin(box.min_y, p.y);
        box.max_x = std::fmax(box.max_x, p.x);
        box.max_y = std::fmax(box.max_y, p.y);
      }
    }
  }
  if (!any) return std::nullopt;
  return box;
}

}  // namespace korvaine::document
