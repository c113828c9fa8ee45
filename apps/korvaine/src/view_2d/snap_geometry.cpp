/*
 * Derives two kinds of snapping data from the drawn geometry of a list of items: characteristic
 * points such as ends and vertices, and short chords that follow the curves. The points are
 * filtered, sorted and stripped of duplicates at the end. The chords pass through one writer that
 * appends to the result and reads its last entry to number the next curve, so segments must be
 * appended in ascending id order. A scale sets how finely curves are cut, with a lower and an
 * upper limit on the chords per sampled curve.
 */
#include "apps/korvaine/src/view_2d/snap_geometry.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "libs/geometry2d/glyph_run.h"
#include "libs/geometry2d/spline_flattening.h"

namespace korvaine::geometry {

namespace zm = geometry2d;

namespace {

constexpr double degrees_to_radians = 0.017453292519943295;
constexpr double epsilon = 2.220446049250313e-16;
constexpr double full_turn_open = 6.283185306179586;  // 2π − 1e-9

bool finite(Point p) {
  return std::isfinite(p.x) && std::isfinite(p.y);
}

// IEEE total order of f64 (−0 before +0), as an integer key.
std::int64_t total_order_key(double v) {
  std::int64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  // Flipping the lower 63 bits of a negative value reverses the order of negatives, so −2 sorts
  // before −1 as plain integers.
  return bits < 0 ? bits ^ std::int64_t{0x7FFFFFFFFFFFFFFF} : bits;
}

// A strict order even for unusual values, as std::sort requires; bitwise equal points end up next
// to each other.
bool x_then_y(Point a, Point b) {
  const auto ax = total_order_key(a.x), bx = total_order_key(b.x);
  if (ax != bx) return ax < bx;
  return total_order_key(a.y) < total_order_key(b.y);
}

// Rounds up and limits the count to lo..4096. NaN is handled first because clamp would pass it on
// to the integer cast; infinity becomes 4096. With lo = 8, 2.3 gives 8 and 78.54 gives 79.
std::size_t chord_count(double value, double lo) {
  const double n = std::ceil(value);
  if (std::isnan(n)) return static_cast<std::size_t>(lo);
  return static_cast<std::size_t>(std::clamp(n, lo, 4096.0));
}

double length(Point a, Point b) {
  return std::hypot(b.x - a.x, b.y - a.y);
}
double norm(Point v) {
  return std::hypot(v.x, v.y);
}

// Appends chords to a vector it refers to but does not own, so the vector must outlive it. The
// vector is also the id counter: a geometry that wrote nothing leaves its id to the next one.
class ChordWriter {
 public:
  explicit ChordWriter(std::vector<SnapSegment>& out) : out_(out) {}

  std::uint64_t next_id() const { return out_.empty() ? 0 : out_.back().curve_id + 1; }

  void chord(Point a, Point b, std::uint64_t id) {
    // Must come before the box is built: fmin and fmax ignore a NaN operand, so a broken end point
    // could otherwise hide behind a finite box.
    if (!finite(a) || !finite(b) || a == b) return;
    out_.push_back(
        {{std::fmin(a.x, b.x), std::fmin(a.y, b.y), std::fmax(a.x, b.x), std::fmax(a.y, b.y)},
         a,
         b,
         id});
  }

  // Chords between the points f(start + sweep·i/n), i = 0..n.
  template <class F>
  void sampled(F f, double start, double sweep, std::size_t n, std::uint64_t id) {
    Point previous = f(start);
    for (std::size_t i = 1; i <= n; ++i) {
      const Point current = f(start + sweep * static_cast<double>(i) / static_cast<double>(n));
      chord(previous, current, id);
      // Moves on even when the chord was dropped, so a non-finite sample leaves a gap instead of
      // being bridged.
      previous = current;
    }
  }

  // Chords between the points of a Bézier evaluated at t = i/n.
  template <class F>
  void bezier(F f, std::size_t n, std::uint64_t id) {
    // The last parameter is exactly 1, where the weights of all but the end point vanish.
    sampled(f, 0.0, 1.0, n, id);
  }

 private:
  std::vector<SnapSegment>& out_;
};

// Evaluates c + cos(t)·u + sin(t)·v. The captures are copies, so the returned function stays valid
// after the arguments are gone.
auto ellipse_at(Point c, Point u, Point v) {
  return [=](double t) {
    return Point{c.x + std::cos(t) * u.x + std::sin(t) * v.x,
                 c.y + std::cos(t) * u.y + std::sin(t) * v.y};
  };
}

// Returns whether the segment produced an arc (and so took an id).
bool bulge_segment(ChordWriter& w, Point p0, Point p1, double b, double s, std::uint64_t id) {
  const double l = length(p0, p1);
  // Also true for a NaN length. Stops before the division by l, and the false result lets the
  // caller reuse the id.
  if (!(l > epsilon)) return false;
  const Point m{(p0.x + p1.x) / 2, (p0.y + p1.y) / 2};
  const Point d{(p1.x - p0.x) / l, (p1.y - p0.y) / l};
  // The centre lies h from the chord's midpoint along its left normal; h turns negative for a
  // positive bulge above 1, where the arc exceeds a half turn. For (0, 0) to (2, 0) with bulge 1:
  // r = 1, h = 0, centre (1, 0), start π and sweep π, so the arc runs through (1, −1). The bulge
  // must not be 0.
  const double r = (b * b + 1) * l / (4 * std::fabs(b));
  const double h = (1 - b * b) * l / (4 * b);
  const Point centre{m.x - h * d.y, m.y + h * d.x};
  const double start = std::atan2(p0.y - centre.y, p0.x - centre.x);
  const double sweep = 4 * std::atan(b);
  // Arc length times scale, about one chord per scaled unit of length and at least 8.
  const std::size_t n = chord_count(std::fabs(r * s * sweep), 8);
  w.sampled(
      [&](double a) {
        return Point{centre.x + r * std::cos(a), centre.y + r * std::sin(a)};
      },
      start, sweep, n, id);
  return true;
}

// Dispatches on the geometry type. Lines, arcs, elliptical arcs and splines put all their chords
// under one id, while polylines and paths number their segments separately.
void geometry_chords(ChordWriter& w, const zm::NativeGeometry& g, double s) {
  const std::uint64_t id = w.next_id();
  if (const auto* line = std::get_if<zm::Line>(&g)) {
    w.chord(line->start, line->end, id);
  } else if (const auto* arc = std::get_if<zm::Arc>(&g)) {
    const double start = arc->start_degrees * degrees_to_radians;
    const double sweep = arc->sweep_degrees * degrees_to_radians;
    const std::size_t n = chord_count(std::fabs(sweep) * arc->radius * s, 8);
    const Point c = arc->center;
    const double r = arc->radius;
    w.sampled(
        [&](double a) {
          return Point{c.x + r * std::cos(a), c.y + r * std::sin(a)};
        },
        start, sweep, n, id);
  } else if (const auto* e = std::get_if<zm::EllipticalArc>(&g)) {
    const auto at = ellipse_at(e->center, e->axis_u, e->axis_v);
    // Estimates the length from the longer axis vector: axes of 3 and 1, a half turn and scale 10
    // give 94.25, so 95 chords.
    const std::size_t n =
        chord_count(std::fabs(e->sweep_angle) * std::fmax(norm(e->axis_u), norm(e->axis_v)) * s, 8);
    w.sampled(at, e->start_angle, e->sweep_angle, n, id);
    // Joins the ends of a partial closed arc under the same id. At a full turn the ends meet up to
    // rounding, and the equality test in `chord` might let a tiny leftover through.
    if (e->closed && std::fabs(e->sweep_angle) < full_turn_open) {
      w.chord(at(e->start_angle), at(e->start_angle + e->sweep_angle), id);
    }
  } else if (const auto* spline = std::get_if<zm::Spline>(&g)) {
    const std::vector<Point> samples = zm::flatten_spline_curve(spline->degree, spline->control_points,
                                                            spline->knots, spline->weights, 2 * s);
    for (std::size_t i = 1; i < samples.size(); ++i) w.chord(samples[i - 1], samples[i], id);
    // The emptiness test protects back() and front(); if the samples already end where they began,
    // `chord` drops the extra one.
    if (spline->closed && !samples.empty()) w.chord(samples.back(), samples.front(), id);
  } else if (const auto* polyline = std::get_if<zm::Polyline>(&g)) {
    const std::size_t m = polyline->points.size();
    // Zero points are handled apart because m − 1 would wrap around. Four points give 3 segments
    // when open and 4 when closed, the last returning to the first point through the modulo.
    const std::size_t segments = m == 0 ? 0 : (polyline->closed ? m : m - 1);
    std::uint64_t next = id;
    for (std::size_t i = 0; i < segments; ++i) {
      const Point p0 = polyline->points[i];
      const Point p1 = polyline->points[(i + 1) % m];
      // The bulge list may be shorter than the point list; segments without an entry are straight.
      const double b = i < polyline->bulges.size() ? polyline->bulges[i] : 0.0;
      // Nearly zero bulges are drawn straight because the arc formulas divide by the bulge. A
      // straight segment uses an id even if its chord is dropped, whereas a bulged one of no
      // length does not.
      if (std::fabs(b) < 1e-12) {
        w.chord(p0, p1, next++);
      } else if (bulge_segment(w, p0, p1, b, s, next)) {
        ++next;
      }
    }
  } else if (const auto* path = std::get_if<zm::Path>(&g)) {
    // Tracks the pen position: each branch must leave it at its segment's end, since the next
    // segment and the closing chord start there.
    Point current = path->start;
    std::uint64_t next = id;
    for (const zm::BezierSegment& segment : path->segments) {
      if (const auto* to = std::get_if<zm::LineTo>(&segment)) {
        w.chord(current, to->end, next);
        current = to->end;
      } else if (const auto* q = std::get_if<zm::QuadraticTo>(&segment)) {
        const Point p0 = current, p1 = q->control, p2 = q->end;
        // The control polygon is never shorter than the curve, so its length is an upper estimate:
        // legs of 3 and 4 at scale 2 give 14 chords.
        const std::size_t n = chord_count((length(p0, p1) + length(p1, p2)) * s, 2);
        w.bezier(
            [&](double t) {
              const double u = 1 - t;
              return Point{u * u * p0.x + 2 * u * t * p1.x + t * t * p2.x,
                           u * u * p0.y + 2 * u * t * p1.y + t * t * p2.y};
            },
            n, next);
        current = q->end;
      } else if (const auto* c = std::get_if<zm::CubicTo>(&segment)) {
        const Point p0 = current, p1 = c->control1, p2 = c->control2, p3 = c->end;
        const std::size_t n =
            chord_count((length(p0, p1) + length(p1, p2) + length(p2, p3)) * s, 2);
        w.bezier(
            [&](double t) {
              const double u = 1 - t;
              const double b0 = u * u * u, b1 = 3 * u * u * t, b2 = 3 * u * t * t, b3 = t * t * t;
              return Point{b0 * p0.x + b1 * p1.x + b2 * p2.x + b3 * p3.x,
                           b0 * p0.y + b1 * p1.y + b2 * p2.y + b3 * p3.y};
            },
            n, next);
        current = c->end;
      } else if (const auto* a = std::get_if<zm::ArcTo>(&segment)) {
        const std::size_t n = chord_count(
            std::fabs(a->sweep_angle) * std::fmax(norm(a->axis_u), norm(a->axis_v)) * s, 8);
        w.sampled(ellipse_at(a->center, a->axis_u, a->axis_v), a->start_angle, a->sweep_angle, n,
                  next);
        // Continues from the stored end point, not from the last sampled one.
        current = a->end;
      }
      ++next;
    }
    // The closing chord has an id of its own and vanishes when the path already ended at its
    // start.
    if (path->closed) w.chord(current, path->start, next);
  }
}

}  // namespace

std::vector<Point> collect_snap_geometry(std::span<const DrawingItem> items) {
  std::vector<Point> points;
  for (const DrawingItem& item : items) {
    zm::for_each_drawn_geometry(item.geometry, [&](const zm::NativeGeometry& g) {
      if (const auto* line = std::get_if<zm::Line>(&g)) {
        points.insert(points.end(), {line->start, line->end});
      } else if (const auto* arc = std::get_if<zm::Arc>(&g)) {
        for (double degrees : {arc->start_degrees, arc->start_degrees + arc->sweep_degrees}) {
          const double a = degrees * degrees_to_radians;
          points.push_back({arc->center.x + arc->radius * std::cos(a),
                            arc->center.y + arc->radius * std::sin(a)});
        }
      } else if (const auto* e = std::get_if<zm::EllipticalArc>(&g)) {
        // A closed ellipse has no free ends and adds no points.
        if (!e->closed) {
          const auto at = ellipse_at(e->center, e->axis_u, e->axis_v);
          points.insert(points.end(), {at(e->start_angle), at(e->start_angle + e->sweep_angle)});
        }
      } else if (const auto* polyline = std::get_if<zm::Polyline>(&g)) {
        points.insert(points.end(), polyline->points.begin(), polyline->points.end());
      } else if (const auto* spline = std::get_if<zm::Spline>(&g)) {
        // Takes the outer control points without evaluating the curve; closed and periodic splines
        // add nothing.
        if (!spline->closed && !spline->periodic && !spline->control_points.empty()) {
          points.insert(points.end(),
                        {spline->control_points.front(), spline->control_points.back()});
        }
      } else if (const auto* path = std::get_if<zm::Path>(&g)) {
        points.push_back(path->start);
        for (const zm::BezierSegment& segment : path->segments) {
          // Works for every segment type because each has an `end` member; control points are not
          // collected.
          std::visit([&](const auto& s) { points.push_back(s.end); }, segment);
        }
      }
    });
  }
  // The order matters: NaN never equals itself and so would survive as a duplicate, and unique
  // removes neighbours only, which needs the sort first.
  std::erase_if(points, [](Point p) { return !finite(p); });
  std::sort(points.begin(), points.end(), x_then_y);
  points.erase(std::unique(points.begin(), points.end()), points.end());
  return points;
}

std::vector<SnapSegment> build_snap_segments(std::span<const DrawingItem> items, double scale) {
  std::vector<SnapSegment> segments;
  // One writer serves all items so that ids run on: a closed triangle as the first item takes 0 to
  // 2, and a line after it gets 3.
  ChordWriter writer(segments);
  for (const DrawingItem& item : items) {
    zm::for_each_drawn_geometry(item.geometry,
                                [&](const zm::NativeGeometry& g) { geometry_chords(writer, g, scale); });
  }
  return segments;
}

}  // namespace korvaine::geometry
