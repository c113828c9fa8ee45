/*
 * Checks the sampling of splines into points: even parameter steps, exact ends, rational weights,
 * and the control points themselves as the result for input that cannot be evaluated. Each test
 * passes degree, control points, knots and weights directly to one function and shares no state
 * with the others.
 */
#include "apps/korvaine/src/document/dwg_entities/spline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace korvaine::document {
namespace {

TEST(SplineSampling, a_degree_one_spline_gives_97_even_points) {
  const std::vector<Vec3d> control{{0, 0, 0}, {1, 0, 0}};
  // A usable knot list has control points + degree + 1 entries, here 2 + 1 + 1 = 4.
  const std::vector<double> knots{0, 0, 1, 1};
  const std::vector<Vec3d> points = sample_spline_3d(1, control, knots, {});
  ASSERT_EQ(points.size(), 97u);
  for (std::size_t i = 0; i < points.size(); ++i) {
    // 97 points bound 96 equal steps, and on this line x equals the parameter, so point 48 lies at
    // 0.5.
    EXPECT_NEAR(points[i][0], i / 96.0, 1e-15) << i;
    EXPECT_EQ(points[i][1], 0);
  }
  // Compared without tolerance: the last sample has to land on the end point itself, free of
  // rounding left by the steps.
  EXPECT_EQ(points.back(), (Vec3d{1, 0, 0}));
}

TEST(SplineSampling, unusable_splines_give_their_control_polygon) {
  const std::vector<Vec3d> control{{0, 0, 0}, {1, 2, 0}, {2, 0, 1}, {3, 1, 0}};
  const std::vector<double> short_knots{0, 0, 0, 0, 1, 1, 1};  // degree 3 needs 8
  EXPECT_EQ(sample_spline_3d(3, control, short_knots, {}), control);
  // The curve runs from knot 3 to knot 4 for degree 3 and four control points. Both are 0 here, so
  // there is no range to step through, although the count of 8 is right.
  const std::vector<double> flat_range{0, 0, 0, 0, 0, 0, 0, 0};  // t0 = t1
  EXPECT_EQ(sample_spline_3d(3, control, flat_range, {}), control);
  EXPECT_EQ(sample_spline_3d(-1, control, flat_range, {}), control);
  EXPECT_TRUE(sample_spline_3d(3, {}, short_knots, {}).empty());
}

TEST(SplineSampling, a_rational_quarter_circle_stays_on_the_circle) {
  const std::vector<Vec3d> control{{1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
  const std::vector<double> knots{0, 0, 0, 1, 1, 1};
  // The middle weight, cos 45°, makes this quadratic an exact quarter circle. Without weights the
  // midpoint would be (0.75, 0.75), at radius 1.06, far outside the tolerance.
  const std::vector<double> weights{1, std::sqrt(2.0) / 2, 1};
  const std::vector<Vec3d> points = sample_spline_3d(2, control, knots, weights);
  ASSERT_EQ(points.size(), 97u);
  for (const Vec3d& p : points) EXPECT_NEAR(std::hypot(p[0], p[1]), 1, 1e-12);
  EXPECT_NEAR(points.back()[1], 1, 1e-15);
}

TEST(SplineSampling, missing_weights_count_as_one) {
  const std::vector<Vec3d> control{{0, 0, 0}, {1, 3, 0}, {2, 0, 2}};
  const std::vector<double> knots{0, 0, 0, 1, 1, 1};
  // One weight for three control points: the other two count as 1, which makes all weights equal
  // and the curve the same as without weights.
  const std::vector<double> one_weight{1};
  EXPECT_EQ(sample_spline_3d(2, control, knots, one_weight), sample_spline_3d(2, control, knots, {}));
  // Also one short, but the 4 has to take effect. Dropping an incomplete list as a whole would
  // make the two curves equal and fail this check.
  const std::vector<double> heavy_middle{1, 4};
  EXPECT_NE(sample_spline_3d(2, control, knots, heavy_middle), sample_spline_3d(2, control, knots, {}));
  EXPECT_EQ(sample_spline_3d(2, control, knots, {}).front(), (Vec3d{0, 0, 0}));
}

}  // namespace
}  // namespace korvaine::document
