/*
 * Converts SVG shape attributes and path data into native geometry, then moves and measures that
 * geometry. shape_geometry picks a converter by element name; the converters check numbers and
 * points as they go, so malformed or overflowing coordinates become errors. The results are in the
 * element's own user space, and a caller that needs the box there must take geometry_bounds before
 * transform_geometries, which changes the list in place. Arcs are kept as a center with two axis
 * vectors, which lets a transform act on them without turning them into other curves.
 */
#include "formats/svg/svg_shapes.h"

#include <cmath>
#include <numbers>
#include <string>

#include "formats/svg/svg_values.h"
#include "libs/geometry2d/glyph_run.h"

namespace korvaine::svg {

namespace {

using geometry2d::BezierSegment;
using geometry2d::CubicTo;
using geometry2d::EllipticalArc;
using geometry2d::Line;
using geometry2d::LineTo;
using geometry2d::Path;
using geometry2d::Polyline;
using geometry2d::QuadraticTo;

// Radii up to this size count as zero, which keeps the arc code from dividing by them.
constexpr double epsilon = 2.220446049250313e-16;  // 2^-52
constexpr double pi = std::numbers::pi;
constexpr double two_pi = 2.0 * std::numbers::pi;

base::Error non_finite() { return base::make_error("non-finite coordinates"); }

bool finite(Point p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// Halves before adding when a value is so large that the sum could overflow.
double midpoint(double a, double b) {
  // Half the largest double: two values of 1.7e308 would add up to infinity, while their halves
  // add up to 1.7e308.
  constexpr double half_max = 8.988465674311579e307;
  if (std::abs(a) > half_max || std::abs(b) > half_max) return a / 2.0 + b / 2.0;
  return (a + b) / 2.0;
}

base::Result<std::vector<NativeGeometry>> rect_geometry(const SvgAttributes& attributes) {
  auto x = number_attribute(attributes, "x", 0.0);
  if (!x) return std::move(x).take_error();
  auto y = number_attribute(attributes, "y", 0.0);
  if (!y) return std::move(y).take_error();
  auto w = number_attribute(attributes, "width", 0.0);
  if (!w) return std::move(w).take_error();
  auto h = number_attribute(attributes, "height", 0.0);
  if (!h) return std::move(h).take_error();
  if (!(*w > 0.0) || !(*h > 0.0)) return base::make_error("rectangle width and height must be positive");
  const bool has_rx = attributes.find("rx") != nullptr;
  const bool has_ry = attributes.find("ry") != nullptr;
  auto rx_value = number_attribute(attributes, "rx", 0.0);
  if (!rx_value) return std::move(rx_value).take_error();
  auto ry_value = number_attribute(attributes, "ry", 0.0);
  if (!ry_value) return std::move(ry_value).take_error();
  if (*rx_value < 0.0 || *ry_value < 0.0) return base::make_error("rounded rectangle radii cannot be negative");
  // A radius given for one axis serves both: rx=5 without ry rounds by 5 each way. Presence is
  // tested apart from the value, so an explicit 0 is not replaced by the other radius.
  double rx = has_rx ? *rx_value : has_ry ? *ry_value : 0.0;
  double ry = has_ry ? *ry_value : has_rx ? *rx_value : 0.0;
  // Two corners share an edge, so each may take at most half of it: rx=8 on a width of 10 becomes
  // 5.
  rx = std::min(rx, *w / 2.0);
  ry = std::min(ry, *h / 2.0);
  std::vector<NativeGeometry> out;
  // One vanishing radius makes all corners sharp. The closed flag stands for the last edge, so the
  // first corner is not repeated.
  if (rx <= epsilon || ry <= epsilon) {
    Polyline polyline;
    for (const auto& [px, py] : {std::pair{*x, *y}, {*x + *w, *y}, {*x + *w, *y + *h}, {*x, *y + *h}}) {
      auto p = finite_point(px, py);
      if (!p) return std::move(p).take_error();
      polyline.points.push_back(*p);
    }
    polyline.closed = true;
    out.emplace_back(std::move(polyline));
    return out;
  }
  const double x0 = *x, y0 = *y, x1 = *x + *w, y1 = *y + *h;
  // A corner point is its center plus axis_u times the cosine and axis_v times the sine of the
  // angle; as y points down, angles grow clockwise on screen.
  const Point axis_u{rx, 0.0};
  const Point axis_v{0.0, ry};
  const double quarter = pi / 2.0;
  Path path;
  auto start = finite_point(x0 + rx, y0);
  if (!start) return std::move(start).take_error();
  path.start = *start;
  path.closed = true;
  auto line = [&](double px, double py) -> base::Result<void> {
    auto p = finite_point(px, py);
    if (!p) return std::move(p).take_error();
    path.segments.emplace_back(LineTo{*p});
    return {};
  };
  auto corner = [&](double angle, double cx, double cy, double ex, double ey) -> base::Result<void> {
    auto arc = arc_segment(angle, cx, cy, ex, ey, quarter, axis_u, axis_v);
    if (!arc) return std::move(arc).take_error();
    path.segments.emplace_back(*arc);
    return {};
  };
  // The braces evaluate the calls from left to right, which puts the segments in order. A 100 by
  // 50 rectangle at the origin with radii of 10 starts at (10,0), runs to (90,0), turns around
  // (90,10) to (100,10) and goes on clockwise. All eight steps run before the first result is
  // checked; an error drops the whole path.
  for (auto step : {line(x1 - rx, y0), corner(-quarter, x1 - rx, y0 + ry, x1, y0 + ry), line(x1, y1 - ry),
                    corner(0.0, x1 - rx, y1 - ry, x1 - rx, y1), line(x0 + rx, y1),
                    corner(quarter, x0 + rx, y1 - ry, x0, y1 - ry), line(x0, y0 + ry),
                    corner(pi, x0 + rx, y0 + ry, x0 + rx, y0)}) {
    if (!step) return std::move(step).take_error();
  }
  out.emplace_back(std::move(path));
  return out;
}

base::Result<std::vector<NativeGeometry>> ellipse_geometry(const SvgAttributes& attributes, bool circle) {
  auto center = coordinate_attributes(attributes, "cx", "cy");
  if (!center) return std::move(center).take_error();
  double rx = 0.0;
  double ry = 0.0;
  if (circle) {
    auto r = number_attribute(attributes, "r", 0.0);
    if (!r) return std::move(r).take_error();
    rx = ry = *r;
  } else {
    auto rx_value = number_attribute(attributes, "rx", 0.0);
    if (!rx_value) return std::move(rx_value).take_error();
    auto ry_value = number_attribute(attributes, "ry", 0.0);
    if (!ry_value) return std::move(ry_value).take_error();
    rx = *rx_value;
    ry = *ry_value;
  }
  if (!(rx > 0.0) || !(ry > 0.0)) return base::make_error("circle and ellipse radii must be positive");
  EllipticalArc arc;
  arc.center = *center;
  arc.axis_u = {rx, 0.0};
  arc.axis_v = {0.0, ry};
  arc.start_angle = 0.0;
  arc.sweep_angle = two_pi;
  arc.closed = true;
  std::vector<NativeGeometry> out;
  out.emplace_back(arc);
  return out;
}

base::Result<std::vector<NativeGeometry>> poly_geometry(const SvgAttributes& attributes, bool closed) {
  Polyline polyline;
  polyline.closed = closed;
  // Without a points attribute the result is still one polyline, with no points, rather than an
  // error.
  if (const std::string* points = attributes.find("points")) {
    auto list = parse_point_list(*points);
    if (!list) return std::move(list).take_error();
    polyline.points = std::move(*list);
  }
  std::vector<NativeGeometry> out;
  out.emplace_back(std::move(polyline));
  return out;
}

// The state of one path-data conversion.
struct PathBuilder {
  std::vector<NativeGeometry> paths;
  Path current_path;
  bool open = false;
  Point current;
  Point subpath_start;
  Point last_cubic_control;
  Point last_quadratic_control;
  // At most one of the two flags is set, and the matching control point above has a meaning only
  // while its flag is.
  bool previous_cubic = false;
  bool previous_quadratic = false;

  void finish(bool closed) {
    current_path.closed = closed;
    paths.emplace_back(std::move(current_path));
    current_path = Path{};
    open = false;
  }
  // A drawing command after a close starts a subpath at the current point.
  void ensure_open() {
    // In "M0 0 L10 0 Z L5 5" the second line starts a new path at (0,0), where the close left the
    // current point.
    if (open) return;
    current_path = Path{};
    current_path.start = current;
    open = true;
  }
  void clear_flags() { previous_cubic = previous_quadratic = false; }
};

// Mirrors a point: the control (2,3) about (5,5) gives (8,7). Large values can overflow, so
// callers check the result.
Point reflect(Point control, Point about) { return {2.0 * about.x - control.x, 2.0 * about.y - control.y}; }

}  // namespace

// The fallback stands in for an absent attribute only; a value that is present but unreadable,
// infinite or NaN is an error.
base::Result<double> number_attribute(const SvgAttributes& attributes, std::string_view name, double fallback) {
  const std::string* value = attributes.find(name);
  if (!value) return fallback;
  const auto number = parse_user_length(*value);
  if (!number || !std::isfinite(*number)) {
    return base::make_error(std::string(name) + " must be a finite unitless number");
  }
  return *number;
}

base::Result<Point> coordinate_attributes(const SvgAttributes& attributes, std::string_view x_name,
                                          std::string_view y_name) {
  auto x = number_attribute(attributes, x_name, 0.0);
  if (!x) return std::move(x).take_error();
  auto y = number_attribute(attributes, y_name, 0.0);
  if (!y) return std::move(y).take_error();
  return finite_point(*x, *y);
}

base::Result<std::vector<Point>> parse_point_list(std::string_view text) {
  auto numbers = parse_numbers(text);
  if (!numbers) return base::prefix_error("invalid number list: ", numbers.error());
  // Five numbers would give two points and a leftover x, which fails the whole list.
  if (numbers->size() % 2 != 0) return base::make_error("point list has an unmatched coordinate");
  std::vector<Point> points;
  points.reserve(numbers->size() / 2);
  for (std::size_t i = 0; i < numbers->size(); i += 2) {
    auto p = finite_point((*numbers)[i], (*numbers)[i + 1]);
    if (!p) return std::move(p).take_error();
    points.push_back(*p);
  }
  return points;
}

// Needed for computed points as well as read ones: a sum such as x + width can overflow although
// both parts are finite.
base::Result<Point> finite_point(double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y)) return non_finite();
  return Point{x, y};
}

base::Result<ArcTo> arc_segment(double start_angle, double center_x, double center_y, double end_x, double end_y,
                                double sweep_angle, Point axis_u, Point axis_v) {
  auto center = finite_point(center_x, center_y);
  if (!center) return std::move(center).take_error();
  auto end = finite_point(end_x, end_y);
  if (!end) return std::move(end).take_error();
  return ArcTo{start_angle, sweep_angle, *center, axis_u, axis_v, *end};
}

// Three outcomes: an error for a shape with bad attributes, no value for a name that is not
// handled as a shape, and a list for a shape. The list is empty for a path without data, which
// still counts as a shape element.
base::Result<std::optional<std::vector<NativeGeometry>>> shape_geometry(std::string_view name,
                                                                        const SvgAttributes& attributes) {
  using Answer = std::optional<std::vector<NativeGeometry>>;
  auto wrap = [](base::Result<std::vector<NativeGeometry>> r) -> base::Result<Answer> {
    if (!r) return std::move(r).take_error();
    return Answer(std::move(*r));
  };
  if (name == "rect") return wrap(rect_geometry(attributes));
  if (name == "circle") return wrap(ellipse_geometry(attributes, true));
  if (name == "ellipse") return wrap(ellipse_geometry(attributes, false));
  if (name == "line") {
    auto start = coordinate_attributes(attributes, "x1", "y1");
    if (!start) return std::move(start).take_error();
    auto end = coordinate_attributes(attributes, "x2", "y2");
    if (!end) return std::move(end).take_error();
    std::vector<NativeGeometry> out;
    out.emplace_back(Line{*start, *end});
    return Answer(std::move(out));
  }
  if (name == "polyline") return wrap(poly_geometry(attributes, false));
  if (name == "polygon") return wrap(poly_geometry(attributes, true));
  if (name == "path") {
    const std::string* d = attributes.find("d");
    if (!d) return Answer(std::vector<NativeGeometry>{});
    return wrap(path_data(*d));
  }
  return Answer{};
}

// Runs the commands one by one through a PathBuilder, and each subpath becomes a Path of its own.
// The first error discards the subpaths read so far.
base::Result<std::vector<NativeGeometry>> path_data(std::string_view data) {
  if (trim_svg_space(data).empty()) return std::vector<NativeGeometry>{};
  PathDataReader reader(data);
  PathBuilder b;
  while (true) {
    auto next = reader.next();
    if (!next) return base::prefix_error("invalid path data: ", next.error());
    if (!next->has_value()) break;
    const PathCommand& command = **next;
    const auto& v = command.values;
    // Taken once per command from the point where the previous one ended, so all points of a
    // command share it: a relative cubic at (10,20) adds (10,20) to both controls and to the end.
    const double ox = command.relative() ? b.current.x : 0.0;
    const double oy = command.relative() ? b.current.y : 0.0;
    auto point = [&](double x, double y) { return finite_point(x + ox, y + oy); };
    switch (command.absolute_letter()) {
      case 'M': {
        auto p = point(v[0], v[1]);
        if (!p) return std::move(p).take_error();
        if (b.open) b.finish(false);
        b.current = b.subpath_start = *p;
        b.current_path = Path{};
        b.current_path.start = *p;
        b.open = true;
        b.clear_flags();
        break;
      }
      case 'L':
      case 'H':
      case 'V': {
        const char letter = command.absolute_letter();
        // H and V carry one value and keep the other coordinate of the current point: h5 at
        // (10,20) goes to (15,20).
        auto p = letter == 'L'   ? point(v[0], v[1])
                 : letter == 'H' ? finite_point(v[0] + ox, b.current.y)
                                 : finite_point(b.current.x, v[0] + oy);
        if (!p) return std::move(p).take_error();
        b.ensure_open();
        b.current_path.segments.emplace_back(LineTo{*p});
        b.current = *p;
        b.clear_flags();
        break;
      }
      case 'C':
      case 'S': {
        const bool smooth = command.absolute_letter() == 'S';
        // S leaves out the first control and mirrors the previous cubic's second one about the
        // current point; if the previous command was no cubic, it uses the current point itself.
        // After a curve with second control (10,10) and end (10,0), the mirrored control is
        // (10,-10).
        base::Result<Point> c1 = smooth ? base::Result<Point>(b.previous_cubic ? reflect(b.last_cubic_control, b.current)
                                                                                : b.current)
                                        : point(v[0], v[1]);
        // Index of the second control: C carries x1 y1 x2 y2 x y, S only x2 y2 x y.
        const int k = smooth ? 0 : 2;
        auto c2 = point(v[k], v[k + 1]);
        auto end = point(v[k + 2], v[k + 3]);
        if (!c1 || !finite(*c1)) return non_finite();
        if (!c2) return std::move(c2).take_error();
        if (!end) return std::move(end).take_error();
        b.ensure_open();
        b.current_path.segments.emplace_back(CubicTo{*c1, *c2, *end});
        b.last_cubic_control = *c2;
        b.previous_cubic = true;
        b.previous_quadratic = false;
        b.current = *end;
        break;
      }
      case 'Q':
      case 'T': {
        const bool smooth = command.absolute_letter() == 'T';
        base::Result<Point> control =
            smooth ? base::Result<Point>(b.previous_quadratic ? reflect(b.last_quadratic_control, b.current) : b.current)
                   : point(v[0], v[1]);
        auto end = smooth ? point(v[0], v[1]) : point(v[2], v[3]);
        if (!control || !finite(*control)) return non_finite();
        if (!end) return std::move(end).take_error();
        b.ensure_open();
        b.current_path.segments.emplace_back(QuadraticTo{*control, *end});
        // For T this stores the derived control, so that each T in a run mirrors the control of
        // the one before.
        b.last_quadratic_control = *control;
        b.previous_quadratic = true;
        b.previous_cubic = false;
        b.current = *end;
        break;
      }
      case 'A': {
        // Not passed through finite_point, because append_arc checks the end before it adds
        // anything.
        const Point to{v[5] + ox, v[6] + oy};
        b.ensure_open();
        auto appended = append_arc(b.current_path.segments, b.current, v[0], v[1], v[2], v[3] != 0.0, v[4] != 0.0, to);
        if (!appended) return std::move(appended).take_error();
        b.current = to;
        b.clear_flags();
        break;
      }
      default: {  // Z
        // A repeated Z finds nothing open and stores nothing. Going back to the subpath's start
        // matters for relative commands that follow, as they are offset from there.
        if (b.open) b.finish(true);
        b.current = b.subpath_start;
        b.clear_flags();
        break;
      }
    }
  }
  if (b.open) b.finish(false);
  return std::move(b.paths);
}

// Turns the end point form of an arc into center, axes and angles. Half the chord is rotated into
// the ellipse's frame, the center is found there and rotated back. From (10,0) to (0,10) with
// radii 10, no rotation, the small arc and sweep set, xp is 5, yp is -5 and k is 1, which gives
// the center (0,0), a start angle of 0 and a sweep of pi/2.
base::Result<void> append_arc(std::vector<BezierSegment>& segments, Point from, double rx, double ry,
                              double rotation_degrees, bool large_arc, bool sweep, Point to) {
  if (!finite(to)) return non_finite();
  rx = std::abs(rx);
  ry = std::abs(ry);
  // Without a usable radius there is no ellipse, and with equal ends its center is undetermined;
  // in both cases a line still carries the path to the end point.
  if (rx <= epsilon || ry <= epsilon || (from.x == to.x && from.y == to.y)) {
    segments.emplace_back(LineTo{to});
    return {};
  }
  double phi = std::fmod(rotation_degrees * 0.017453292519943295, two_pi);
  if (phi < 0.0) phi += two_pi;
  const double sin_phi = std::sin(phi);
  const double cos_phi = std::cos(phi);
  const double dx = (from.x - to.x) / 2.0;
  const double dy = (from.y - to.y) / 2.0;
  const double xp = cos_phi * dx + sin_phi * dy;
  const double yp = -sin_phi * dx + cos_phi * dy;
  const double lambda = (xp * xp) / (rx * rx) + (yp * yp) / (ry * ry);
  // Above 1 the ellipse is too small to reach both ends. From (0,0) to (10,0) with radii 3, xp is
  // -5 and lambda 25/9, so the radii grow by 5/3 to 5 and the center falls on the midpoint (5,0).
  if (lambda > 1.0) {
    const double scale = std::sqrt(lambda);
    rx *= scale;
    ry *= scale;
  }
  const double rx2 = rx * rx;
  const double ry2 = ry * ry;
  const double denominator = rx2 * yp * yp + ry2 * xp * xp;
  double k = 0.0;
  if (!(denominator <= epsilon)) {
    // For radii that were just scaled up the difference is 0 in theory but may round to slightly
    // below it; the clamp keeps sqrt from returning NaN.
    k = std::sqrt(std::max(rx2 * ry2 - rx2 * yp * yp - ry2 * xp * xp, 0.0) / denominator);
    // Two ellipses of this size can pass through both ends, and the flags choose between their
    // centers. For the small arc from (10,0) to (0,10) with radii 10, clearing sweep makes the
    // flags equal, k becomes -1 and the center moves from (0,0) to (10,10).
    if (large_arc == sweep) k = -k;
  }
  const double cxp = k * rx * yp / ry;
  const double cyp = -k * ry * xp / rx;
  const Point center{cos_phi * cxp - sin_phi * cyp + midpoint(from.x, to.x),
                     sin_phi * cxp + cos_phi * cyp + midpoint(from.y, to.y)};
  if (!finite(center)) return non_finite();
  // Directions from the center to the start and the end, divided by the radii so that they lie on
  // a unit circle; their angles can then be used with the axis vectors directly.
  const Point u{(xp - cxp) / rx, (yp - cyp) / ry};
  const Point w{(-xp - cxp) / rx, (-yp - cyp) / ry};
  const double start_angle = std::atan2(u.y, u.x);
  // The cross and dot products give the signed angle of the shorter way round. The next two lines
  // add or take a full turn when its sign disagrees with the sweep flag: -90 degrees with sweep
  // set becomes 270.
  double sweep_angle = std::atan2(u.x * w.y - u.y * w.x, u.x * w.x + u.y * w.y);
  if (sweep && sweep_angle < 0.0) sweep_angle += two_pi;
  if (!sweep && sweep_angle > 0.0) sweep_angle -= two_pi;
  const Point axis_u{rx * cos_phi, rx * sin_phi};
  const Point axis_v{-ry * sin_phi, ry * cos_phi};
  if (!finite(axis_u) || !finite(axis_v)) return non_finite();
  segments.emplace_back(ArcTo{start_angle, sweep_angle, center, axis_u, axis_v, to});
  return {};
}

// Stops at the first geometry that gets a non-finite coordinate. Those before it are already
// transformed by then, so the list must not be used after an error.
base::Result<void> transform_geometries(std::vector<NativeGeometry>& geometries, const Affine& t) {
  bool ok = true;
  auto point = [&](Point& p) {
    p = t.apply(p);
    ok = ok && finite(p);
  };
  // Axes are offsets from a center, so they go through apply_vector instead of apply. The arc's
  // angles need no change, since they are measured along the axes: scaling a circle of radius 5 by
  // 2 in x gives the axes (10,0) and (0,5).
  auto vector = [&](Point& v) {
    v = t.apply_vector(v);
    ok = ok && finite(v);
  };
  for (NativeGeometry& geometry : geometries) {
    std::visit(
        [&](auto& g) {
          using G = std::decay_t<decltype(g)>;
          if constexpr (std::is_same_v<G, Line>) {
            point(g.start);
            point(g.end);
          } else if constexpr (std::is_same_v<G, geometry2d::Arc>) {
            point(g.center);  // a circular arc keeps its radius; the SVG importer makes none
          } else if constexpr (std::is_same_v<G, EllipticalArc>) {
            point(g.center);
            vector(g.axis_u);
            vector(g.axis_v);
          } else if constexpr (std::is_same_v<G, Polyline>) {
            for (Point& p : g.points) point(p);
          } else if constexpr (std::is_same_v<G, geometry2d::Spline>) {
            for (Point& p : g.control_points) point(p);
          } else if constexpr (std::is_same_v<G, geometry2d::GlyphRun>) {
            for (geometry2d::PlacedGlyph& glyph : g.glyphs) {
              glyph.transform = t * glyph.transform;
              const Affine& m = glyph.transform;
              ok = ok && finite({m.a, m.b}) && finite({m.c, m.d}) && finite({m.e, m.f});
            }
          } else {
            point(g.start);
            for (BezierSegment& segment : g.segments) {
              std::visit(
                  [&](auto& s) {
                    using S = std::decay_t<decltype(s)>;
                    if constexpr (std::is_same_v<S, LineTo>) {
                      point(s.end);
                    } else if constexpr (std::is_same_v<S, QuadraticTo>) {
                      point(s.control);
                      point(s.end);
                    } else if constexpr (std::is_same_v<S, CubicTo>) {
                      point(s.control1);
                      point(s.control2);
                      point(s.end);
                    } else {
                      point(s.center);
                      vector(s.axis_u);
                      vector(s.axis_v);
                      point(s.end);
                    }
                  },
                  segment);
              // Leaves only the visitor; the check after std::visit then reports the error.
              if (!ok) return;
            }
          }
        },
        geometry);
    if (!ok) return non_finite();
  }
  return {};
}

// The box encloses the geometry but can be larger than needed, because Bézier curves count with
// their control points. It starts inverted, so the first point sets all four sides.
std::optional<Bounds> geometry_bounds(const std::vector<NativeGeometry>& geometries) {
  Bounds box{INFINITY, INFINITY, -INFINITY, -INFINITY};
  auto add = [&](Point p) {
    // fmin and fmax ignore NaN.
    box.min_x = std::fmin(box.min_x, p.x);
    box.min_y = std::fmin(box.min_y, p.y);
    box.max_x = std::fmax(box.max_x, p.x);
    box.max_y = std::fmax(box.max_y, p.y);
  };
  auto add_ellipse = [&](Point center, Point u, Point v) {
    // Sine and cosine stay within 1, so these half extents hold at each angle. They are exact for
    // the axes (5,0) and (0,3), giving 5 and 3; a unit circle with axes turned by 45 degrees gives
    // about 1.41 instead of 1.
    const double ex = std::abs(u.x) + std::abs(v.x);
    const double ey = std::abs(u.y) + std::abs(v.y);
    add({center.x - ex, center.y - ey});
    add({center.x + ex, center.y + ey});
  };
  for (const NativeGeometry& geometry : geometries) {
    std::visit(
        [&](const auto& g) {
          using G = std::decay_t<decltype(g)>;
          if constexpr (std::is_same_v<G, Line>) {
            add(g.start);
            add(g.end);
          } else if constexpr (std::is_same_v<G, geometry2d::Arc>) {
            add({g.center.x - g.radius, g.center.y - g.radius});
            add({g.center.x + g.radius, g.center.y + g.radius});
          } else if constexpr (std::is_same_v<G, EllipticalArc>) {
            add_ellipse(g.center, g.axis_u, g.axis_v);
          } else if constexpr (std::is_same_v<G, Polyline>) {
            for (const Point& p : g.points) add(p);
          } else if constexpr (std::is_same_v<G, geometry2d::Spline>) {
            for (const Point& p : g.control_points) add(p);
          } else if constexpr (std::is_same_v<G, geometry2d::GlyphRun>) {
            std::vector<NativeGeometry> paths;
            // The inner call sees only Path entries, so the recursion goes one level deep.
            geometry2d::for_each_glyph_path(g, [&](geometry2d::Path&& path) { paths.emplace_back(std::move(path)); });
            if (auto inner = geometry_bounds(paths)) {
              add({inner->min_x, inner->min_y});
              add({inner->max_x, inner->max_y});
            }
          } else {
            add(g.start);
            for (const BezierSegment& segment : g.segments) {
              std::visit(
                  [&](const auto& s) {
                    using S = std::decay_t<decltype(s)>;
                    if constexpr (std::is_same_v<S, LineTo>) {
                      add(s.end);
                    } else if constexpr (std::is_same_v<S, QuadraticTo>) {
                      add(s.control);
                      add(s.end);
                    } else if constexpr (std::is_same_v<S, CubicTo>) {
                      add(s.control1);
                      add(s.control2);
                      add(s.end);
                    } else {
                      // The full ellipse counts even if the arc covers a quarter of it. For a
                      // rounded rectangle this adds nothing, as the corner ellipses lie inside it.
                      add_ellipse(s.center, s.axis_u, s.axis_v);
                      add(s.end);
                    }
                  },
                  segment);
            }
          }
        },
        geometry);
  }
  // Equal sides pass, so a horizontal line has a box of zero height. A list that contributed no
  // points leaves the box inverted and yields no value.
  if (!(box.min_x <= box.max_x) || !(box.min_y <= box.max_y)) return std::nullopt;
  return box;
}

}  // namespace korvaine::svg
