/*
 * Feeds SVG shape elements and path data through the geometry converter and checks the native
 * geometry that comes out. Element tests go from attribute text to shape_geometry, whose result
 * nests an error layer, an optional for names that are not shapes, and a vector of geometries.
 * Path tests call path_data directly and look at subpaths, arcs and extreme coordinates. The
 * remaining tests pass such geometry on to transform_geometries, which changes it in place, and to
 * geometry_bounds.
 */
#include "formats/svg/svg_shapes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "tests/formats/svg/svg_test_attributes.h"

namespace korvaine::svg {
namespace {

using geometry2d::EllipticalArc;
using geometry2d::Line;
using geometry2d::LineTo;
using geometry2d::Path;
using geometry2d::Polyline;

// Peels off both result layers so that tests can compare plain vectors. An error is recorded as a
// non-fatal failure and gives an empty vector; a name that is no shape gives an empty vector with
// no failure, so ShapeErrors checks that layer on shape_geometry itself.
std::vector<NativeGeometry> shape(std::string_view name, std::string_view attribute_text) {
  auto result = shape_geometry(name, attributes(attribute_text));
  EXPECT_TRUE(result.ok()) << name << " " << attribute_text << ": " << (result.ok() ? "" : result.error());
  if (!result.ok() || !*result) return {};
  return **result;
}

TEST(SvgShapesTest, ShapeErrors) {
  struct Case {
    const char* name;
    const char* attributes;
    const char* error;
  };
  // Messages are compared whole. A missing width gives the same message as width="0", 1e400
  // overflows to infinity and is refused as not finite, and the last row adds a relative 1e308 to
  // 1e308, passing the largest double of about 1.8e308. The position in the polyline message
  // counts from 1.
  for (const Case& c : {
           Case{"rect", R"(width="0" height="5")", "rectangle width and height must be positive"},
           Case{"rect", R"(height="5")", "rectangle width and height must be positive"},
           Case{"rect", R"(width="10" height="5" ry="-1")", "rounded rectangle radii cannot be negative"},
           Case{"rect", R"(width="10em" height="5")", "width must be a finite unitless number"},
           Case{"rect", R"(width="1e400" height="5")", "width must be a finite unitless number"},
           Case{"rect", R"(x="5%" width="1" height="5")", "x must be a finite unitless number"},
           Case{"circle", R"(r="0")", "circle and ellipse radii must be positive"},
           Case{"circle", R"(cx="1")", "circle and ellipse radii must be positive"},
           Case{"ellipse", R"(rx="1" ry="-1")", "circle and ellipse radii must be positive"},
           Case{"line", R"(x1="a")", "x1 must be a finite unitless number"},
           Case{"polygon", R"(points="1 2 3")", "point list has an unmatched coordinate"},
           Case{"polyline", R"(points="1 2 x")", "invalid number list: invalid number at position 5"},
           Case{"polyline", R"(points="1 2 1e999 0")", "non-finite coordinates"},
           Case{"path", R"(d="M0 0 L1")", "invalid path data: unexpected end of stream"},
           Case{"path", R"(d="M1e308 0 L1e308 0 l1e308 0")", "non-finite coordinates"},
       }) {
    auto result = shape_geometry(c.name, attributes(c.attributes));
    ASSERT_FALSE(result.ok()) << c.name << " " << c.attributes;
    EXPECT_EQ(result.error(), c.error) << c.name << " " << c.attributes;
  }
  // A name that is no shape is a success holding an empty optional, not an error. Names are
  // case-sensitive, so RECT with valid sizes is not a shape either.
  EXPECT_FALSE(shape_geometry("g", {})->has_value());
  EXPECT_FALSE(shape_geometry("RECT", {{"width", "1"}, {"height", "1"}})->has_value());
}

TEST(SvgShapesTest, RectanglesPlainAndRounded) {
  // Absent x and y read as 0. The four corners are listed once, and the closed flag stands for the
  // edge back to the first corner.
  EXPECT_EQ(shape("rect", R"(width="10" height="5")"),
            (std::vector<NativeGeometry>{Polyline{{{0, 0}, {10, 0}, {10, 5}, {0, 5}}, {}, true}}));
  // A radius this small gives the same four-point polyline as no radius, rather than a path with
  // tiny arcs.
  EXPECT_EQ(shape("rect", R"(width="10" height="5" ry="1e-20")"), shape("rect", R"(width="10" height="5")"));
  // Absolute units and white space read as user units at 96 per inch.
  EXPECT_EQ(shape("rect", R"(width="10px" height=" 5 ")"), shape("rect", R"(width="10" height="5")"));
  EXPECT_EQ(shape("rect", R"(width="1in" height="1")"),
            (std::vector<NativeGeometry>{Polyline{{{0, 0}, {96, 0}, {96, 1}, {0, 1}}, {}, true}}));

  // rx 3 alone on 10 x 4: ry follows rx and is clamped to 2; rx stays 3.
  const auto rounded = shape("rect", R"(width="10" height="4" rx="3")");
  ASSERT_EQ(rounded.size(), 1u);
  const auto& path = std::get<Path>(rounded[0]);
  EXPECT_TRUE(path.closed);
  EXPECT_EQ(path.start, (Point{3, 0}));
  // Four lines and four arcs alternate. The path starts at (3, 0), just after the top left corner,
  // so the last arc has to end there.
  ASSERT_EQ(path.segments.size(), 8u);
  const double q = std::numbers::pi / 2;
  // Each row holds start angle, sweep, centre, the two half axes and the end point. A point on the
  // arc is centre + axis_u * cos + axis_v * sin, so the first row starts at -90 degrees in (7, 0)
  // and ends at 0 degrees in (10, 2).
  const ArcTo expected_corners[] = {
      {-q, q, {7, 2}, {3, 0}, {0, 2}, {10, 2}},
      {0, q, {7, 2}, {3, 0}, {0, 2}, {7, 4}},
      {q, q, {3, 2}, {3, 0}, {0, 2}, {0, 2}},
      {std::numbers::pi, q, {3, 2}, {3, 0}, {0, 2}, {3, 0}},
  };
  // With ry at half the height the vertical sides have no length: the lines to (10, 2) and (0, 2)
  // end where the arc before them ended. They are still expected, which keeps lines at even and
  // arcs at odd indexes.
  const Point expected_lines[] = {{7, 0}, {10, 2}, {3, 4}, {0, 2}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(std::get<LineTo>(path.segments[2 * i]).end, expected_lines[i]) << i;
    EXPECT_EQ(std::get<ArcTo>(path.segments[2 * i + 1]), expected_corners[i]) << i;
  }
}

TEST(SvgShapesTest, CirclesEllipsesLinesAndPointLists) {
  const double turn = 2 * std::numbers::pi;
  EXPECT_EQ(shape("circle", R"(cx="1" cy="2" r="3")"),
            (std::vector<NativeGeometry>{EllipticalArc{{1, 2}, {3, 0}, {0, 3}, 0, turn, true}}));
  EXPECT_EQ(shape("ellipse", R"(rx="3" ry="2")"),
            (std::vector<NativeGeometry>{EllipticalArc{{0, 0}, {3, 0}, {0, 2}, 0, turn, true}}));
  EXPECT_EQ(shape("line", R"(x1="1" y1="2" x2="3" y2="4")"), (std::vector<NativeGeometry>{Line{{1, 2}, {3, 4}}}));
  EXPECT_EQ(shape("polyline", R"(points="1,2 3,4")"),
            (std::vector<NativeGeometry>{Polyline{{{1, 2}, {3, 4}}, {}, false}}));
  // A polygon without points still yields one closed, empty polyline, while a path without data
  // yields no geometry.
  EXPECT_EQ(shape("polygon", ""), (std::vector<NativeGeometry>{Polyline{{}, {}, true}}));
  EXPECT_TRUE(shape("path", "").empty());
  // An ordinary literal is needed here, because a raw string would pass the backslashes on instead
  // of a tab, a carriage return and a line feed.
  EXPECT_TRUE(shape("path", "d=\" \t\r\n\"").empty());
}

TEST(SvgShapesTest, PathSubpaths) {
  struct Case {
    const char* data;
    std::vector<NativeGeometry> expected;
  };
  // Each Path lists its segments, start and closed flag. After Z the current point is back at the
  // subpath start: in the third row z returns to (1, 1), so m3 0 begins at (4, 1), and in the
  // second row L5 5 opens a new subpath at (0, 0). A second Z adds nothing. T mirrors the last
  // quadratic control, (1, 1) about (2, 0) giving (3, -1), but after a cubic it uses the current
  // point.
  const Case cases[] = {
      {"M0 0 M5 5 L6 6", {Path{{}, {0, 0}, false}, Path{{LineTo{{6, 6}}}, {5, 5}, false}}},
      {"M0 0 L10 0 Z L5 5", {Path{{LineTo{{10, 0}}}, {0, 0}, true}, Path{{LineTo{{5, 5}}}, {0, 0}, false}}},
      {"m1 1 l2 0 z m3 0", {Path{{LineTo{{3, 1}}}, {1, 1}, true}, Path{{}, {4, 1}, false}}},
      {"M1 1 h2 v3 H0 V1 Z Z", {Path{{LineTo{{3, 1}}, LineTo{{3, 4}}, LineTo{{0, 4}}, LineTo{{0, 1}}}, {1, 1}, true}}},
      // S reflects the previous cubic control; after a line it starts at the current point.
      {"M0 0 C1 1 2 1 3 0 S5 -1 6 0 L7 0 s1 1 2 0",
       {Path{{geometry2d::CubicTo{{1, 1}, {2, 1}, {3, 0}}, geometry2d::CubicTo{{4, -1}, {5, -1}, {6, 0}},
              LineTo{{7, 0}}, geometry2d::CubicTo{{7, 0}, {8, 1}, {9, 0}}},
             {0, 0},
             false}}},
      {"M0 0 Q1 1 2 0 T4 0 C5 0 5 0 6 0 T8 0",
       {Path{{geometry2d::QuadraticTo{{1, 1}, {2, 0}}, geometry2d::QuadraticTo{{3, -1}, {4, 0}},
              geometry2d::CubicTo{{5, 0}, {5, 0}, {6, 0}}, geometry2d::QuadraticTo{{6, 0}, {8, 0}}},
             {0, 0},
             false}}},
      // An arc ending at its start is a zero-length line; a zero radius is a line.
      {"M2 3 A1 1 0 0 1 2 3", {Path{{LineTo{{2, 3}}}, {2, 3}, false}}},
      {"M0 0 A0 1 0 0 1 4 0", {Path{{LineTo{{4, 0}}}, {0, 0}, false}}},
  };
  for (const Case& c : cases) {
    auto result = path_data(c.data);
    // The streamed error() is evaluated only when the assertion fails, so it is not called on a
    // successful result.
    ASSERT_TRUE(result.ok()) << c.data << ": " << result.error();
    EXPECT_EQ(*result, c.expected) << c.data;
  }
}

TEST(SvgShapesTest, ArcRadiiScaleUpToReachTheEnd) {
  // The ends lie 10 apart, but a circle of radius 1 spans just 2. Both radii grow by the factor 5,
  // which puts the centre on the midpoint (5, 0) and leaves exactly half a turn, from pi at (0, 0)
  // onwards.
  auto result = path_data("M0 0 A1 1 0 0 1 10 0");
  ASSERT_TRUE(result.ok());
  const auto& arc = std::get<ArcTo>(std::get<Path>((*result)[0]).segments.at(0));
  EXPECT_NEAR(arc.center.x, 5, 1e-12);
  EXPECT_NEAR(arc.center.y, 0, 1e-12);
  EXPECT_NEAR(arc.axis_u.x, 5, 1e-12);
  EXPECT_NEAR(arc.axis_u.y, 0, 1e-12);
  EXPECT_NEAR(arc.axis_v.x, 0, 1e-12);
  EXPECT_NEAR(arc.axis_v.y, 5, 1e-12);
  EXPECT_NEAR(arc.start_angle, std::numbers::pi, 1e-12);
  EXPECT_NEAR(arc.sweep_angle, std::numbers::pi, 1e-12);
  // The end point is compared exactly, since it must be the written coordinate and not one
  // recomputed from the angles.
  EXPECT_EQ(arc.end, (Point{10, 0}));
}

TEST(SvgShapesTest, ArcMidpointDoesNotOverflow) {
  // Both ends near the largest double: their sum overflows, their midpoint does not.
  auto result = path_data("M1e308 0 A1 1 0 0 1 1e308 1");
  ASSERT_TRUE(result.ok()) << result.error();
  const auto& arc = std::get<ArcTo>(std::get<Path>((*result)[0]).segments.at(0));
  // With radius 1 over a chord of length 1 the centre lies about 0.87 beside the chord. That is
  // far below the spacing of doubles near 1e308, so x still equals 1e308 exactly.
  EXPECT_EQ(arc.center.x, 1e308);
  EXPECT_NEAR(arc.center.y, 0.5, 1e-12);
}

TEST(SvgShapesTest, SkewKeepsACircleOneEllipticalArc) {
  auto circle = shape("circle", R"(r="2")");
  // The six values map x to a*x + c*y + e and y to b*x + d*y + f. The centre takes the whole
  // transform and lands on (3, 4); the half axes take the linear part alone, so (0, 2) becomes
  // (0.5 * 2, 2) = (1, 2) and the axes are no longer perpendicular.
  const Affine skew{1, 0, 0.5, 1, 3, 4};
  ASSERT_TRUE(transform_geometries(circle, skew).ok());
  ASSERT_EQ(circle.size(), 1u);
  const auto& arc = std::get<EllipticalArc>(circle[0]);
  EXPECT_EQ(arc.center, (Point{3, 4}));
  EXPECT_EQ(arc.axis_u, (Point{2, 0}));
  EXPECT_EQ(arc.axis_v, (Point{1, 2}));
  EXPECT_TRUE(arc.closed);
}

TEST(SvgShapesTest, TransformStopsAtNonFiniteResults) {
  auto line = shape("line", R"(x2="1e308")");
  EXPECT_EQ(transform_geometries(line, {10, 0, 0, 1, 0, 0}).error(), "non-finite coordinates");
}

TEST(SvgShapesTest, BoundsCoverWholeEllipsesAndControlPoints) {
  EXPECT_FALSE(geometry_bounds({}).has_value());
  EXPECT_FALSE(geometry_bounds({Polyline{}}).has_value());
  EXPECT_EQ(geometry_bounds(shape("circle", R"(cx="1" cy="1" r="2")")), (Bounds{-1, -1, 3, 3}));
  auto arc = *path_data("M0 0 A5 5 0 0 1 10 0");
  // The box covers the whole ellipse around (5, 0), although the path draws just half of it; hence
  // y runs from -5 to 5.
  EXPECT_EQ(geometry_bounds(arc), (Bounds{0, -5, 10, 5}));
  auto curve = *path_data("M0 0 C0 10 20 -10 20 0");
  // Control points count as if they lay on the curve. The curve itself stays within 3 of the x
  // axis, yet the box reaches from -10 to 10.
  EXPECT_EQ(geometry_bounds(curve), (Bounds{0, -10, 20, 10}));
  // NaN is skipped for each coordinate, not for each point: (NAN, 1) still contributes its y, and
  // (2, NAN) its x, which is where the right edge of 2 comes from.
  const std::vector<NativeGeometry> with_nan{Line{{NAN, 1}, {2, NAN}}, Line{{0, 0}, {1, 3}}};
  EXPECT_EQ(geometry_bounds(with_nan), (Bounds{0, 0, 2, 3}));
}

TEST(SvgShapesTest, AMillionCommandsParseOnTheDefaultStack) {
  std::string data = "M0 0";
  data.reserve(8 * 1'000'000);
  // Relative and absolute lines alternate, so coordinates stay small. Each piece adds 5
  // characters, about 5 million in total, which fits the reserved 8 million without reallocation.
  // A parser that recursed once per command would risk running out of stack here.
  for (int i = 0; i < 1'000'000; ++i) data += i % 2 ? " L1 1" : " l1 0";
  auto result = path_data(data);
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_EQ(result->size(), 1u);
  EXPECT_EQ(std::get<Path>((*result)[0]).segments.size(), 1'000'000u);
}

}  // namespace
}  // namespace korvaine::svg
