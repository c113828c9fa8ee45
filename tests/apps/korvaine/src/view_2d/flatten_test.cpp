/*
 * Tests that turn lines, arcs, paths, polylines and splines into points, then check how many come
 * out and how far they stray from the curve. The world-point cases work in drawing units, with a
 * scale that sets the density. The transform test sends a line through an AxisMap2d, and the last
 * test asks for an optional polyline with a closed flag. The expected counts follow from sizes in
 * pixels, so a change to the segment length, tolerance or clamps has to be carried into the tables
 * by hand.
 */
#include "apps/korvaine/src/view_2d/flatten.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "libs/geometry2d/spline_flattening.h"

namespace korvaine::view_2d {
namespace {

namespace zm = geometry2d;

// An arc takes the smaller of two segment counts: one for 2 px steps, one that keeps the curve
// within 0.02 px of its chords. They meet at a radius of 25 px, where a 2 px step bulges 2² / (8 ·
// 25) = 0.02 px. So r 24 still gets ⌈24π⌉ = 76 segments, or 77 points. An arc's count is then held
// between 8 and 4096.
TEST(FlattenCounts, point_counts_follow_size_on_screen_with_clamps) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    NativeGeometry geometry;
    double scale;
    std::size_t points;
  } cases[] = {
      {"full circle r 1000 at scale 100 is capped", zm::Arc{{0, 0}, 1000, 0, 360}, 100, 4097},
      {"full circle r 10 at scale 1", zm::Arc{{0, 0}, 10, 0, 360}, 1, 33},
      {"full circle r 10 at scale 0.01 uses the minimum", zm::Arc{{0, 0}, 10, 0, 360}, 0.01, 9},
      {"sweep 0 still has 8 segments", zm::Arc{{1, 2}, 5, 30, 0}, 1, 9},
      {"NaN radius gives no segments", zm::Arc{{0, 0}, NAN, 0, 90}, 1, 0},
      {"infinite radius is capped", zm::Arc{{0, 0}, inf, 0, 90}, 1, 4097},
      {"full circle r 24 at scale 1 keeps 2 px segments", zm::Arc{{0, 0}, 24, 0, 360}, 1, 77},
      // ⌈π·√(40 / 8·0.02)⌉ = 50 segments instead of ⌈40π / 2⌉ = 63.
      {"ellipse by its longer axis, within the chord tolerance",
       zm::EllipticalArc{{0, 0}, {40, 0}, {0, 10}, 0, M_PI, false}, 1, 51},
      {"line", zm::Line{{0, 0}, {3, 4}}, 1, 2},
      {"a straight cubic is its chord",
       zm::Path{{zm::CubicTo{{0.1, 0}, {0.2, 0}, {0.3, 0}}}, {0, 0}, false}, 1, 2},
      // The chord lies 0.005 px from the curve at most.
      {"a quadratic within the tolerance of its chord is that chord",
       zm::Path{{zm::QuadraticTo{{0.05, 0.01}, {0.1, 0}}}, {0, 0}, false}, 1, 2},
      {"a small curved cubic keeps the minimum 2 segments",
       zm::Path{{zm::CubicTo{{0, 1}, {1, 1}, {1, 0}}}, {0, 0}, false}, 1, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(flatten_world_points(c.geometry, c.scale).size(), c.points) << c.name;
  }
}

// The distance from p to the nearest segment of the polyline.
double distance_to_polyline(WorldPoint p, const std::vector<WorldPoint>& polyline) {
  // A polyline with fewer than two points leaves this at infinity, so an empty flattening fails
  // the tolerance check instead of passing with distance 0.
  double best = std::numeric_limits<double>::infinity();
  for (std::size_t i = 1; i < polyline.size(); ++i) {
    const WorldPoint a = polyline[i - 1], b = polyline[i];
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double length2 = dx * dx + dy * dy;
    // Clamping keeps the nearest point on the segment rather than on its endless line. A repeated
    // point makes length2 zero, and t = 0 then avoids the division.
    const double t = length2 > 0 ? std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / length2, 0.0, 1.0) : 0.0;
    best = std::min(best, std::hypot(a.x + t * dx - p.x, a.y + t * dy - p.y));
  }
  return best;
}

TEST(FlattenTolerance, large_curves_take_fewer_points_and_stay_within_a_fiftieth_of_a_pixel) {
  struct Case {
    const char* name;
    NativeGeometry geometry;
    double scale;
    double length;  // on the curve, in drawing units
  } cases[] = {
      {"circle r 300", zm::Arc{{5, -3}, 300, 0, 360}, 1, 2 * M_PI * 300},
      {"circle r 30 at scale 40", zm::Arc{{0, 0}, 30, 10, 360}, 40, 2 * M_PI * 30},
      {"arc r 500 of 100 degrees", zm::Arc{{0, 0}, 500, 40, 100}, 0.7, 500 * 100 * M_PI / 180},
      {"ellipse 400 × 90", zm::EllipticalArc{{1, 1}, {300, 260}, {-60, 70}, 0.3, 5, false}, 1, 0},
      {"bulge 0.5 over a 600 unit chord", zm::Polyline{{{0, 0}, {600, 0}, {300, 400}}, {0.5}, true}, 1, 0},
      {"cubic", zm::Path{{zm::CubicTo{{0, 400}, {500, 400}, {500, 0}}}, {0, 0}, false}, 1, 0},
      {"quadratic", zm::Path{{zm::QuadraticTo{{200, 600}, {400, 0}}}, {0, 0}, false}, 1, 0},
      {"quadratic drawn as its chord", zm::Path{{zm::QuadraticTo{{0.4, 0.03}, {0.8, 0}}}, {0, 0}, false}, 1, 0},
      {"svg arc", zm::Path{{zm::ArcTo{M_PI, -M_PI / 2, {200, 0}, {200, 0}, {0, 200}, {200, 200}}}, {0, 0}, false}, 1, 0},
  };
  for (const Case& c : cases) {
    const std::vector<WorldPoint> coarse = flatten_world_points(c.geometry, c.scale);
    // The curve itself, 1000 times finer: its points lie on the curve.
    const std::vector<WorldPoint> fine = flatten_world_points(c.geometry, c.scale * 1000);
    // If both runs hit the same cap or collapsed to the same chord, the distance would be 0
    // whatever the error. Requiring more fine points rules that out.
    ASSERT_GT(fine.size(), coarse.size()) << c.name;
    double worst = 0;
    for (const WorldPoint& p : fine) worst = std::max(worst, distance_to_polyline(p, coarse));
    EXPECT_LE(worst * c.scale, 0.02) << c.name;
    // The curve must need less than half the segments of 2 px steps: circle r 300 is 1885 px long,
    // so 943 steps, and its 273 segments stay under 471.5. A length of 0 in the table skips this
    // check.
    if (c.length > 0) {
      EXPECT_LT(coarse.size() - 1, std::ceil(c.length * c.scale / 2) / 2) << c.name;
    }
  }
}

TEST(FlattenShapes, sweep_zero_points_all_equal_the_start) {
  // The start angle of 90° on radius 5 about (1, 2) gives (1, 2 + 5) = (1, 7).
  const auto points = flatten_world_points(zm::Arc{{1, 2}, 5, 90, 0}, 1);
  for (const WorldPoint& p : points) {
    EXPECT_NEAR(p.x, 1, 1e-12);
    EXPECT_NEAR(p.y, 7, 1e-12);
  }
}

TEST(FlattenShapes, bulge_list_shorter_than_edges_counts_as_straight) {
  // Bulge 1 is a half circle from vertex 0 to vertex 1, then a straight edge to vertex 2.
  const zm::Polyline polyline{{{0, 0}, {10, 0}, {10, 10}}, {1.0}, false};
  // There is one bulge for two edges, so the second edge must count as bulge 0 and not read past
  // the end of the list.
  const auto points = flatten_world_points(polyline, 1);
  ASSERT_EQ(points.size(), 1 + 8 + 1u);  // ⌈π·5/2⌉ = 8 arc segments
  EXPECT_EQ(points.front(), (WorldPoint{0, 0}));
  for (std::size_t i = 1; i <= 8; ++i) {
    EXPECT_NEAR(std::hypot(points[i].x - 5, points[i].y), 5, 1e-9) << i;
    EXPECT_LE(points[i].y, 1e-9);  // positive bulge runs counter-clockwise: below the chord
  }
  EXPECT_NEAR(points[8].x, 10, 1e-9);
  EXPECT_EQ(points[9], (WorldPoint{10, 10}));
}

TEST(FlattenShapes, closed_bulge_polyline_with_repeated_end_has_a_zero_length_closing_edge) {
  // Vertex 2 repeats vertex 0, so the closing edge has length 0 yet carries bulge 0.5. An arc
  // worked out from a zero chord could divide by zero, hence the finiteness check. The closing
  // edge adds one point to the three vertices.
  const zm::Polyline polyline{{{0, 0}, {10, 0}, {0, 0}}, {0, 0, 0.5}, true};
  const auto points = flatten_world_points(polyline, 1);
  ASSERT_EQ(points.size(), 4u);
  for (const WorldPoint& p : points) EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y));
  EXPECT_EQ(points[3], (WorldPoint{0, 0}));
}

TEST(FlattenShapes, transforms_map_world_points) {
  const NativeGeometry line = zm::Line{{1, 2}, {3, 4}};
  const auto view = flatten_curve_items(line, AxisMap2d::view({100, 50}, {5, -5}, 2, {1, 1}));
  EXPECT_EQ(view[0], (Vec2{105, 43}));  // (100 + 5 + 2·0, 50 − 5 − 2·1)
  // The detail map subtracts its origin, scales and flips y: (3, 4) becomes (2 · 2, −2 · 3) = (4,
  // −6).
  const auto detail = flatten_curve_items(line, AxisMap2d::detail({1, 1}, 2));
  EXPECT_EQ(detail[1], (Vec2{4, -6}));
  const auto raster = flatten_curve_items(line, AxisMap2d::raster(0, 4, 3));
  EXPECT_EQ(raster[0], (Vec2{3, 6}));
}

TEST(FlattenSpline, invalid_splines_yield_their_control_points) {
  const std::vector<WorldPoint> cp = {{0, 0}, {1, 2}, {3, 0}};
  // Seven knots are the right number for degree 3 with 3 control points (3 + 3 + 1), so the first
  // check fails on the control points alone. The second has 5 knots where degree 2 needs 3 + 2 + 1
  // = 6.
  const std::vector<double> knots = {0, 0, 0, 0, 1, 1, 1};
  // Degree 3 with 3 control points.
  EXPECT_EQ(zm::flatten_spline_curve(3, cp, knots, {}, 1), cp);
  // Too few knots for degree 2.
  EXPECT_EQ(zm::flatten_spline_curve(2, cp, std::vector<double>{0, 0, 1, 1, 1}, {}, 1), cp);
  EXPECT_TRUE(zm::flatten_spline_curve(0, {}, {}, {}, 1).empty());
}

TEST(FlattenSpline, quadratic_bezier_as_a_b_spline_matches_bernstein_points) {
  // Clamped quadratic with one span: the Bézier curve of its control points.
  const std::vector<WorldPoint> cp = {{0, 0}, {10, 20}, {20, 0}};
  const std::vector<double> knots = {0, 0, 0, 1, 1, 1};
  const auto points = zm::flatten_spline_curve(2, cp, knots, {}, 1);
  ASSERT_EQ(points.size(), 33u);  // polygon 44.7 → ⌈22.4⌉ = 23, raised to the 32 minimum
  for (std::size_t i = 0; i < points.size(); ++i) {
    const double t = i / 32.0, s = 1 - t;
    EXPECT_NEAR(points[i].x, 2 * s * t * 10 + t * t * 20, 1e-9) << i;
    EXPECT_NEAR(points[i].y, 2 * s * t * 20, 1e-9) << i;
  }
  // Rational: equal weights change nothing; a heavier middle weight pulls the midpoint up.
  const auto same = zm::flatten_spline_curve(2, cp, knots, std::vector<double>{2, 2, 2}, 1);
  EXPECT_NEAR(same[16].y, points[16].y, 1e-9);
  // At t = 0.5 the weighted sum is 0.5 · 3 · 20 = 30 over a total weight of 2, so y is 15 where
  // equal weights give 10.
  const auto pulled = zm::flatten_spline_curve(2, cp, knots, std::vector<double>{1, 3, 1}, 1);
  EXPECT_NEAR(pulled[16].y, 2 * 0.25 * 3 * 20 / (0.25 + 0.5 * 3 + 0.25), 1e-9);
}

// A full circle of radius 10 flattens to 33 points, the last repeating the first. A closed
// polyline has the flag instead of that point, which leaves 32. A gap of 5e-10 degrees counts as
// closed, one of 0.01 degrees does not.
TEST(FlattenToPolyline, closed_flags_and_repeated_closing_points) {
  const AxisMap2d t = AxisMap2d::detail({0, 0}, 1);
  struct Case {
    const char* name;
    NativeGeometry geometry;
    bool present;
    bool closed;
    std::size_t points;
  } cases[] = {
      {"arc of 359.9999999995 degrees is closed", zm::Arc{{0, 0}, 10, 0, 359.9999999995}, true, true, 32},
      {"arc of 359.99 degrees is open", zm::Arc{{0, 0}, 10, 0, 359.99}, true, false, 33},
      {"line is never closed", zm::Line{{0, 0}, {1, 0}}, true, false, 2},
      {"closed square with its first point repeated drops the repeat",
       zm::Polyline{{{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}, {}, true}, true, true, 5},
      {"single point is no polyline", zm::Polyline{{{1, 1}}, {}, false}, false, false, 0},
  };
  for (const Case& c : cases) {
    const auto polyline = flatten_to_polyline(c.geometry, t);
    ASSERT_EQ(polyline.has_value(), c.present) << c.name;
    if (!polyline) continue;
    EXPECT_EQ(polyline->closed, c.closed) << c.name;
    EXPECT_EQ(polyline->points.size(), c.points) << c.name;
  }
}

}  // namespace
}  // namespace korvaine::view_2d
