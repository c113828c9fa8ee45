/*
 * Builds one path by appending a boundary's edges or polyline vertices to a shared PathState in
 * stored order. The first point opens the path, and later points and edges extend it. Each point
 * goes through the transform as it is added, so a caller that needs hatch coordinates passes the
 * identity, as the gradient code does. The second public function reduces such a path to a point
 * loop for clipping.
 */
#include "apps/korvaine/src/document/dwg_entities/hatch_boundary.h"

#include <cmath>

#include "apps/korvaine/src/document/dxf_text/glyph_outlines.h"
#include "apps/korvaine/src/document/dwg_entities/spline.h"

namespace korvaine::document {
namespace {

namespace zm = geometry2d;
using zm::Point;

// Shortest chord that still has a usable direction; add_polyline divides by the chord length.
constexpr double epsilon = 2.220446049250313e-16;  // 2^-52

// Only the first call sets the start. Later calls draw a line to the point, which bridges any gap
// between line edges; where two edges already meet, that line has zero length.
void add_point(PathState& path, Point p) {
  if (path.open) {
    path.segments.emplace_back(zm::LineTo{p});
  } else {
    path.open = true;
    path.start = p;
  }
}

double midpoint(double a, double b) {
  // About half the largest double, so two values within it can be summed without overflow. Larger
  // values are halved first.
  constexpr double half_max = 8.988465674311579e307;
  return std::fabs(a) <= half_max && std::fabs(b) <= half_max ? (a + b) / 2 : a / 2 + b / 2;
}

void add_edge(const dwg::HatchEdge& e, const zm::Affine& t, PathState& path) {
  switch (e.kind) {
    case dwg::HatchEdge::Kind::line:
      add_point(path, t.apply({e.start.x, e.start.y}));
      path.segments.emplace_back(zm::LineTo{t.apply({e.end.x, e.end.y})});
      return;
    case dwg::HatchEdge::Kind::circular_arc: {
      // Clockwise angles are stored mirrored: a clockwise edge from 0 to 90 degrees runs from 0 to
      // -90 here.
      const double sign = e.counter_clockwise ? 1.0 : -1.0;
      append_arc_to_path(e.counter_clockwise, t, path, {e.start.x, e.start.y}, {e.radius, 0}, {0, e.radius},
                         sign * e.start_angle, sign * e.end_angle);
      return;
    }
    case dwg::HatchEdge::Kind::elliptical_arc: {
      // `start` is the centre and `end` the major axis (relative to the centre).
      const double sign = e.counter_clockwise ? 1.0 : -1.0;
      const double k = e.minor_to_major;
      // The minor axis is the major axis turned a quarter counter-clockwise and scaled by the
      // ratio: major (4, 0) with ratio 0.5 gives (0, 2).
      append_arc_to_path(e.counter_clockwise, t, path, {e.start.x, e.start.y}, {e.end.x, e.end.y},
                         {-e.end.y * k, e.end.x * k}, sign * e.start_angle, sign * e.end_angle);
      return;
    }
    case dwg::HatchEdge::Kind::spline: {
      std::vector<Vec3d> control;
      control.reserve(e.control_points.size());
      for (const dwg::Point2& p : e.control_points) control.push_back({p.x, p.y, 0});
      // Stored weights count only for a rational spline; otherwise an empty span is passed.
      const std::span<const double> weights = e.rational ? std::span<const double>(e.weights) : std::span<const double>();
      for (const Vec3d& p : sample_spline_3d(e.degree, control, e.knots, weights)) {
        add_point(path, t.apply({p[0], p[1]}));
      }
      return;
    }
  }
}

void add_polyline(const dwg::HatchPath& b, const zm::Affine& t, PathState& path) {
  const std::size_t n = b.vertices.size();
  for (std::size_t i = 0; i < n; ++i) {
    const dwg::Point2& p = b.vertices[i];
    add_point(path, t.apply({p.x, p.y}));
    // The last vertex of an open polyline has no outgoing segment, so its bulge is ignored.
    if (i + 1 == n && !b.closed) break;
    const double bulge = i < b.bulges.size() ? b.bulges[i] : 0.0;
    // A missing, tiny or NaN bulge means a straight segment, which the next add_point draws; after
    // the last vertex the closing of the path supplies it.
    if (!(std::fabs(bulge) > 1e-12)) continue;
    const dwg::Point2& q = b.vertices[(i + 1) % n];
    const double dx = q.x - p.x, dy = q.y - p.y;
    const double chord = std::hypot(dx, dy);
    if (!(chord > epsilon)) continue;
    // Signed distance from the chord's midpoint to the centre, along the chord's left normal. From
    // (0, 0) to (2, 0) with bulge 0.5, k is 0.75, the centre (1, 0.75) and the radius 1.25.
    const double k = (1 - bulge * bulge) * chord / (4 * bulge);
    const Point centre{midpoint(p.x, q.x) - dy / chord * k, midpoint(p.y, q.y) + dx / chord * k};
    const double r = (1 + bulge * bulge) * chord / (4 * std::fabs(bulge));
    const double a0 = std::atan2(p.y - centre.y, p.x - centre.x);
    // The bulge is the tangent of a quarter of the swept angle, so its sign also gives the
    // direction.
    append_arc_to_path(bulge > 0, t, path, centre, {r, 0}, {0, r}, a0, a0 + 4 * std::atan(bulge));
  }
}

}  // namespace

std::optional<zm::Path> hatch_boundary_path(const dwg::HatchPath& boundary, const zm::Affine& transform) {
  PathState path;
  if ((boundary.flags & 2) != 0) {
    add_polyline(boundary, transform, path);
  } else {
    for (const dwg::HatchEdge& e : boundary.edges) add_edge(e, transform, path);
  }
  // A lone point opens the path but adds no segment, so it counts as no boundary.
  if (!path.open || path.segments.empty()) return std::nullopt;
  return zm::Path{std::move(path.segments), path.start, true};
}

std::optional<std::vector<Point>> flatten_hatch_loop(const zm::NativeGeometry& geometry) {
  const auto* path = std::get_if<zm::Path>(&geometry);
  if (!path) return std::nullopt;
  std::vector<Point> loop{path->start};
  for (const zm::BezierSegment& segment : path->segments) {
    if (const auto* line = std::get_if<zm::LineTo>(&segment)) {
      loop.push_back(line->end);
    } else if (const auto* arc = std::get_if<zm::ArcTo>(&segment)) {
      // A sweep that is not finite (or absurdly long) would ask for endless points: one turn
      // or more draws the same ellipse, so the count is bounded by a full turn's.
      const double sweep = std::fabs(arc->sweep_angle);
      // A quarter turn gives ceil(50.27) = 51 points.
      const double count = std::isfinite(sweep) ? std::ceil(std::min(sweep, 6.283185307179586) * 32) : 1;
      const int k = std::max(static_cast<int>(count), 1);
      for (int j = 1; j <= k; ++j) {
        const double a = arc->start_angle + arc->sweep_angle * j / k;
        const double c = std::cos(a), s = std::sin(a);
        loop.push_back({arc->center.x + c * arc->axis_u.x + s * arc->axis_v.x,
                        arc->center.y + c * arc->axis_u.y + s * arc->axis_v.y});
      }
    }
  }
  return loop;
}

}  // namespace korvaine::document
