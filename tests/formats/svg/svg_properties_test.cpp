// Properties of the SVG readers over many generated inputs: arc conversion, transforms and
// bounds agree with sampled points, and arbitrary bytes never crash a reader.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <string>

#include "formats/svg/svg_coordinates.h"
#include "formats/svg/svg_shapes.h"
#include "formats/svg/svg_style.h"
#include "formats/svg/svg_values.h"

namespace korvaine::svg {
namespace {

using geometry2d::BezierSegment;
using geometry2d::CubicTo;
using geometry2d::EllipticalArc;
using geometry2d::LineTo;
using geometry2d::Path;
using geometry2d::QuadraticTo;

// The axis vectors carry both the radii and the rotation, so t is the angle along the ellipse's
// own parameter and in general not the direction seen from the centre. At t = 0 the point is
// center + u, and at a quarter turn center + v.
Point arc_point(Point center, Point u, Point v, double t) {
  return {center.x + std::cos(t) * u.x + std::sin(t) * v.x, center.y + std::cos(t) * u.y + std::sin(t) * v.y};
}

double distance(Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); }

TEST(SvgPropertiesTest, ConvertedArcsJoinTheirEndpointsOnTheirEllipse) {
  // The seed is fixed, so a failing index can be run again. The exact numbers may still differ
  // between standard libraries, as the distributions are left to them, and the checks therefore
  // test relations and not stored values.
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> coordinate(-100, 100);
  // Zero radii are kept out because SVG turns such an arc into a straight line, and the lookup of
  // an ArcTo below would fail.
  std::uniform_real_distribution<double> radius(0.01, 80);
  std::uniform_real_distribution<double> rotation(-720, 720);
  int arcs = 0;
  for (int i = 0; i < 5000; ++i) {
    const Point from{coordinate(random), coordinate(random)};
    const Point to{coordinate(random), coordinate(random)};
    const double rx = radius(random), ry = radius(random), phi = rotation(random);
    const bool large = random() % 2, sweep = random() % 2;
    std::vector<BezierSegment> segments;
    ASSERT_TRUE(append_arc(segments, from, rx, ry, phi, large, sweep, to).ok());
    // The arc has to stay a single true arc and must not be split into Bezier pieces.
    ASSERT_EQ(segments.size(), 1u);
    const auto* arc = std::get_if<ArcTo>(&segments[0]);
    ASSERT_NE(arc, nullptr);
    ++arcs;
    // The permitted error grows with the largest coordinate but never drops below 1e-9, so points
    // near the origin are not held to an impossible precision.
    const double scale = std::max({1.0, std::abs(from.x), std::abs(from.y), std::abs(to.x), std::abs(to.y)});
    const std::string label = "arc " + std::to_string(i);
    // Start angle and start angle plus sweep have to reproduce the two given endpoints. This ties
    // centre, axes and angles together without computing the centre a second time here.
    EXPECT_LE(distance(arc_point(arc->center, arc->axis_u, arc->axis_v, arc->start_angle), from), 1e-9 * scale) << label;
    EXPECT_LE(distance(arc_point(arc->center, arc->axis_u, arc->axis_v, arc->start_angle + arc->sweep_angle), to),
              1e-9 * scale)
        << label;
    // Compared exactly: the end point must be stored as given and not recomputed from the angles,
    // or following segments would start slightly off.
    EXPECT_EQ(arc->end, to);
    // The ellipse is the requested one, grown evenly when too small to reach the end.
    const double ru = std::hypot(arc->axis_u.x, arc->axis_u.y), rv = std::hypot(arc->axis_v.x, arc->axis_v.y);
    // Growing must scale both radii by the same factor, so their ratio is kept. The next check
    // allows growth but no shrinking, up to rounding.
    EXPECT_NEAR(ru / rv, rx / ry, 1e-9 * (rx / ry)) << label;
    EXPECT_GE(ru, rx * (1 - 1e-12)) << label;
    EXPECT_NEAR(arc->axis_u.x * arc->axis_v.x + arc->axis_u.y * arc->axis_v.y, 0, 1e-9 * ru * rv) << label;
    const double phi_rad = phi * std::numbers::pi / 180;
    // This is the cross product of the first axis with the direction of the rotation. It is zero
    // when they are parallel, and it accepts the opposite direction too, which describes the same
    // ellipse.
    EXPECT_NEAR(arc->axis_u.x * std::sin(phi_rad) - arc->axis_u.y * std::cos(phi_rad), 0, 1e-9 * ru) << label;
    // The sweep turns the way the flag says, over more than half a turn only for a large arc.
    EXPECT_EQ(arc->sweep_angle > 0, sweep) << label;
    // A grown ellipse is just large enough, so the chord is its diameter and the sweep is half a
    // turn whichever way the large flag is set. Only ellipses that were not grown can be checked
    // against the flag.
    if (ru > rx * (1 + 1e-9)) {
      EXPECT_NEAR(std::abs(arc->sweep_angle), std::numbers::pi, 1e-6) << label;
    } else {
      EXPECT_EQ(std::abs(arc->sweep_angle) > std::numbers::pi, large) << label;
    }
  }
  // An assertion inside the loop would have ended the test early, so this confirms that the whole
  // range was converted.
  EXPECT_EQ(arcs, 5000);
}

// Sample points of a geometry along its own parameters.
std::vector<Point> samples(const NativeGeometry& geometry) {
  std::vector<Point> out;
  // Both ends are included, so the joints between segments are compared too.
  const double ts[] = {0, 0.1, 0.25, 0.5, 0.7, 0.9, 1};
  if (const auto* arc = std::get_if<EllipticalArc>(&geometry)) {
    for (double t : ts) out.push_back(arc_point(arc->center, arc->axis_u, arc->axis_v, arc->start_angle + t * arc->sweep_angle));
    return out;
  }
  // Vertices are enough for a polyline, because an affine map keeps straight edges straight.
  if (const auto* poly = std::get_if<geometry2d::Polyline>(&geometry)) return poly->points;
  const auto& path = std::get<Path>(geometry);
  // Segments store only where they end, so the starting point has to be carried along from one to
  // the next.
  Point current = path.start;
  out.push_back(current);
  for (const BezierSegment& segment : path.segments) {
    for (double t : ts) {
      const double s = 1 - t;
      // Lines, quadratics and cubics are weighted sums of their control points, with s = 1 - t. At
      // t = 0 the sum is the current point and at t = 1 the end. Arcs hold their own centre and
      // axes and do not need the current point.
      if (const auto* line = std::get_if<LineTo>(&segment)) {
        out.push_back({s * current.x + t * line->end.x, s * current.y + t * line->end.y});
      } else if (const auto* q = std::get_if<QuadraticTo>(&segment)) {
        out.push_back({s * s * current.x + 2 * s * t * q->control.x + t * t * q->end.x,
                       s * s * current.y + 2 * s * t * q->control.y + t * t * q->end.y});
      } else if (const auto* c = std::get_if<CubicTo>(&segment)) {
        out.push_back({s * s * s * current.x + 3 * s * s * t * c->control1.x + 3 * s * t * t * c->control2.x + t * t * t * c->end.x,
                       s * s * s * current.y + 3 * s * s * t * c->control1.y + 3 * s * t * t * c->control2.y + t * t * t * c->end.y});
      } else {
        const auto& a = std::get<ArcTo>(segment);
        out.push_back(arc_point(a.center, a.axis_u, a.axis_v, a.start_angle + t * a.sweep_angle));
      }
    }
    // Must come after the sampling loop, which still needs the old point. The visitor works
    // because every segment kind has an end member.
    current = std::visit([](const auto& s) { return s.end; }, segment);
  }
  return out;
}

// The result is always valid path data: it opens with a moveto, as the grammar demands, and each
// command letter gets the number of arguments it takes.
std::string random_path(std::mt19937_64& random) {
  std::uniform_real_distribution<double> value(-50, 50);
  std::uniform_real_distribution<double> radius(0.5, 40);
  const char* letters = "MLHVCSQTAZmlhvcsqtaz";
  std::string d = "M" + std::to_string(value(random)) + " " + std::to_string(value(random));
  const int count = 1 + random() % 12;
  for (int i = 0; i < count; ++i) {
    // The modulus has to match the number of letters in the list, upper and lower case together.
    const char letter = letters[random() % 20];
    d += ' ';
    d += letter;
    const int n = path_argument_count(letter);
    for (int k = 0; k < n; ++k) {
      const bool arc = letter == 'A' || letter == 'a';
      double v = value(random);
      // An arc takes two radii, a rotation, two flags and an end point. The radii are redrawn to
      // be positive, and arguments 3 and 4 must be a bare 0 or 1, as any other number is invalid
      // there.
      if (arc && k < 2) v = radius(random);
      if (arc && (k == 3 || k == 4)) {
        d += random() % 2 ? " 1" : " 0";
        continue;
      }
      d += ' ' + std::to_string(v);
    }
  }
  return d;
}

TEST(SvgPropertiesTest, TransformsMapSamplesAndBoundsHoldThem) {
  std::mt19937_64 random(11);
  std::uniform_real_distribution<double> entry(-3, 3);
  int checked = 0;
  for (int i = 0; i < 3000; ++i) {
    std::vector<NativeGeometry> geometries;
    // The three kinds of input take turns, so each gets a third of the rounds: paths, ellipses and
    // rounded rectangles. The rectangle's corner radius can reach 3, more than half of either
    // side, so the limiting of radii is exercised as well.
    switch (i % 3) {
      case 0: {
        const std::string d = random_path(random);
        auto parsed = path_data(d);
        ASSERT_TRUE(parsed.ok()) << d << ": " << parsed.error();
        geometries = std::move(*parsed);
        break;
      }
      case 1: geometries = **shape_geometry("ellipse", {{"cx", std::to_string(entry(random))}, {"rx", "2"}, {"ry", "0.5"}}); break;
      default: geometries = **shape_geometry("rect", {{"width", "4"}, {"height", "3"}, {"rx", std::to_string(std::abs(entry(random)))}}); break;
    }
    const auto box = geometry_bounds(geometries);
    const Affine t{entry(random), entry(random), entry(random), entry(random), entry(random), entry(random)};
    // The transform works in place, and the untouched originals are needed below for the expected
    // points.
    std::vector<NativeGeometry> moved = geometries;
    ASSERT_TRUE(transform_geometries(moved, t).ok());
    ASSERT_EQ(moved.size(), geometries.size());
    for (std::size_t g = 0; g < geometries.size(); ++g) {
      const auto before = samples(geometries[g]);
      const auto after = samples(moved[g]);
      // Pairing points by index relies on the transform keeping the kind of each geometry and the
      // number of its segments.
      ASSERT_EQ(before.size(), after.size());
      for (std::size_t k = 0; k < before.size(); ++k) {
        // An affine map keeps the curve parameter: mapping the point at t must give the point at t
        // of the mapped curve. This holds for arcs when centre and axis vectors are mapped and the
        // angles still fit them.
        const Point expected = t.apply(before[k]);
        EXPECT_LE(distance(after[k], expected), 1e-9 * std::max(1.0, std::hypot(expected.x, expected.y))) << i;
        ASSERT_TRUE(box.has_value());
        // The box was taken before the transform, so the original samples are tested against it.
        // Only containment is checked; a box that is too large would pass.
        EXPECT_GE(before[k].x, box->min_x - 1e-9) << i;
        EXPECT_LE(before[k].x, box->max_x + 1e-9) << i;
        EXPECT_GE(before[k].y, box->min_y - 1e-9) << i;
        EXPECT_LE(before[k].y, box->max_y + 1e-9) << i;
        ++checked;
      }
    }
  }
  // Guards against the loops running over empty geometry lists and the test passing without
  // comparing anything.
  EXPECT_GT(checked, 30000);
}

std::string random_text(std::mt19937_64& random, bool syntax_bytes) {
  // Mostly characters the grammars care about, so that inputs get deep into the readers.
  static const std::string alphabet = "0123456789.,-+eE MmLlHhVvCcSsQqTtAaZz()#%;:urlgbpxintmc\t\n";
  // Lengths run from 0 to 39, so the empty string is among the inputs.
  std::string text(random() % 40, ' ');
  for (char& c : text) c = syntax_bytes ? alphabet[random() % alphabet.size()] : static_cast<char>(random() % 256);
  return text;
}

TEST(SvgPropertiesTest, ArbitraryTextGivesAValueOrAnError) {
  std::mt19937_64 random(3);
  int errors = 0;
  for (int i = 0; i < 20000; ++i) {
    // Rounds alternate between characters from the grammars and raw bytes, which include zero
    // bytes and values above 127.
    const std::string text = random_text(random, i % 2 == 0);
    auto numbers = parse_numbers(text);
    auto length = parse_length(text);
    auto transform = parse_transform_list(text);
    auto path = path_data(text);
    // A null pointer stands for success, so error() is called only on results that hold one. The
    // pointers stay valid because the four results are named variables.
    for (const std::string* error : {numbers.ok() ? nullptr : &numbers.error(), length.ok() ? nullptr : &length.error(),
                                     transform.ok() ? nullptr : &transform.error(), path.ok() ? nullptr : &path.error()}) {
      if (error) {
        EXPECT_FALSE(error->empty());
        ++errors;
      }
    }
    (void)parse_color(text);
    (void)parse_paint(text);
    (void)parse_opacity(text);
    (void)parse_font_weight(text);
    // Style and opacity start afresh for each text, so a failure depends on that text alone and
    // not on earlier rounds.
    SvgStyleState state = root_style();
    double opacity = 1;
    apply_style_declarations(text, state, opacity);
    // The two bounds also reject a value that is not a number, since comparisons with it are
    // false.
    EXPECT_GE(opacity, 0.0);
    EXPECT_LE(opacity, 1.0);
    // The same text is placed in each attribute, and each reader below picks out the ones it
    // knows. One round thus sends it through number lists, lengths, points and path data.
    const SvgAttributes attributes{{"viewBox", text}, {"width", text}, {"height", text}, {"x", text},
                                   {"points", text},  {"d", text},     {"rx", text},     {"preserveAspectRatio", text}};
    for (const char* name : {"rect", "circle", "ellipse", "line", "polyline", "polygon", "path"}) {
      auto geometry = shape_geometry(name, attributes);
      if (!geometry.ok()) {
      EXPECT_FALSE(geometry.error().empty());
    }
    }
    auto root = svg_root(attributes);
    if (!root.ok()) {
      EXPECT_FALSE(root.error().empty());
    }
    // The attributes serve both as the symbol's own and as the requested size. The viewport is
    // given so that percentages get past the check for a missing one.
    auto viewport = symbol_viewport("symbol", attributes, attributes, Size{100, 100});
    if (!viewport.ok()) {
      EXPECT_FALSE(viewport.error().empty());
    }
  }
  // Shows that some of the inputs were rejected; readers that accepted everything would otherwise
  // pass.
  EXPECT_GT(errors, 0);
}

}  // namespace
}  // namespace korvaine::svg
