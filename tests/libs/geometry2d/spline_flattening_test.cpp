#include "libs/geometry2d/spline_flattening.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iterator>
#include <span>
#include <vector>

namespace korvaine::geometry2d {
namespace {

TEST(SplineFlattening, quadratic_samples_match_the_hand_computed_curve) {
  // Clamped quadratic with one span: B(t) = (2t, 4t(1 − t)).
  const Point bezier[] = {{0, 0}, {1, 2}, {2, 0}};
  const double bezier_knots[] = {0, 0, 0, 1, 1, 1};
  const auto points = flatten_spline_curve(2, bezier, bezier_knots, {}, 1.0);
  ASSERT_EQ(points.size(), 33u);  // 32 segments, the minimum
  for (std::size_t i = 0; i < points.size(); ++i) {
    const double t = i / 32.0;
    EXPECT_NEAR(points[i].x, 2 * t, 1e-12) << i;
    EXPECT_NEAR(points[i].y, 4 * t * (1 - t), 1e-12) << i;
  }

  // Two spans: at the inner knot t = 1 the curve is the midpoint of P1 and P2 (3, 1); at t = 0.5
  // the basis functions are N0 = 0.25, N1 = 0.625, N2 = 0.125, giving (1.75, 1.25).
  const Point two_span[] = {{0, 0}, {2, 2}, {4, 0}, {6, 2}};
  const double knots[] = {0, 0, 0, 1, 2, 2, 2};
  const auto curve = flatten_spline_curve(2, two_span, knots, {}, 1.0);
  ASSERT_EQ(curve.size(), 33u);
  EXPECT_NEAR(curve[16].x, 3, 1e-12);
  EXPECT_NEAR(curve[16].y, 1, 1e-12);
  EXPECT_NEAR(curve[8].x, 1.75, 1e-12);
  EXPECT_NEAR(curve[8].y, 1.25, 1e-12);
  EXPECT_NEAR(curve.back().x, 6, 1e-9);

  // Weights pull the curve towards P1: (0, 0), (1, 2)·w=3, (2, 0) at t = 0.5 is (1, 1.5).
  const double weights[] = {1, 3, 1};
  const auto rational = flatten_spline_curve(2, bezier, bezier_knots, weights, 1.0);
  EXPECT_NEAR(rational[16].x, 1, 1e-12);
  EXPECT_NEAR(rational[16].y, 1.5, 1e-12);
  const double wrong_count[] = {1, 3};  // ignored: every weight is 1
  EXPECT_NEAR(flatten_spline_curve(2, bezier, bezier_knots, wrong_count, 1.0)[16].y, 1, 1e-12);
}

TEST(SplineFlattening, invalid_splines_fall_back_to_the_control_polygon) {
  const Point points[] = {{0, 0}, {1, 1}, {2, 0}};
  const double knots[] = {0, 0, 0, 0, 1, 1, 1};
  const double empty_range[] = {1, 1, 1, 1, 1, 1};
  const double nan_knots[] = {0, 0, 0, NAN, 1, 1};
  struct Case {
    const char* name;
    std::uint32_t degree;
    std::span<const double> knots;
  };
  const Case cases[] = {
      {"degree 3 with 3 points", 3, knots},
      {"degree past the list (a negative value read as unsigned)", 0xFFFFFFFFu, knots},
      {"knots too short", 2, std::span<const double>(knots, 5)},
      {"empty range", 2, empty_range},
      {"non-finite range", 2, nan_knots},
  };
  for (const Case& c : cases) {
    const auto out = flatten_spline_curve(c.degree, points, c.knots, {}, 1.0);
    EXPECT_EQ(out, std::vector<Point>(std::begin(points), std::end(points))) << c.name;
  }
  EXPECT_TRUE(flatten_spline_curve(2, {}, knots, {}, 1.0).empty());
  // Long splines get more samples, up to 4096 segments.
  const Point long_line[] = {{0, 0}, {500, 0}, {1000, 0}};
  const double clamped[] = {0, 0, 0, 1, 1, 1};
  EXPECT_EQ(flatten_spline_curve(2, long_line, clamped, {}, 1.0).size(), 501u);
  EXPECT_EQ(flatten_spline_curve(2, long_line, clamped, {}, 100.0).size(), 4097u);
}

}  // namespace
}  // namespace korvaine::geometry2d
