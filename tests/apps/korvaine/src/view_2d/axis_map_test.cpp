#include "apps/korvaine/src/view_2d/axis_map.h"

#include <gtest/gtest.h>

#include <string>

namespace korvaine::geometry {
namespace {

TEST(AxisMap, named_maps_follow_their_formulas_and_unmap_inverts_them) {
  struct Case {
    std::string name;
    AxisMap2d map;
    Point in;
    Point expected;
  };
  const Case cases[] = {
      // (vx + px + s·(x − cx), vy + py − s·(y − cy))
      {"view", AxisMap2d::view({100, 50}, {5, -5}, 2, {1, 1}), {3, 4}, {109, 39}},
      // (d·(x − cx), d·(cy − y))
      {"detail", AxisMap2d::detail({1, 1}, 2), {3, 4}, {4, -6}},
      // (k·(x − x_min), k·(y_max − y))
      {"raster", AxisMap2d::raster(0, 4, 3), {1, 1}, {3, 9}},
      // (o.x + s·(x − cx), o.y + s·(cy − y))
      {"screen", AxisMap2d::screen({10, 20}, 0.5, {2, 2}), {4, 6}, {11, 18}},
      {"identity", AxisMap2d{}, {-7, 8}, {-7, 8}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.map.map(c.in), c.expected) << c.name;
    EXPECT_EQ(c.map.unmap(c.expected), c.in) << c.name;
    const ScreenPoint rounded = c.map.map_rounded(c.in);
    EXPECT_EQ(rounded[0], static_cast<float>(c.expected.x)) << c.name;
    EXPECT_EQ(rounded[1], static_cast<float>(c.expected.y)) << c.name;
  }
}

TEST(AxisMap, far_from_the_origin_the_centre_keeps_the_detail) {
  // A drawing 10^9 units from the origin at a third of a pixel per unit: the difference from the
  // centre is taken first, so the result is exact to the last bits (an offset folded into the
  // translation would lose about 10^-8 here).
  const AxisMap2d detail = AxisMap2d::detail({1e9, 1e9}, 1.0 / 3.0);
  const Point q = detail.map({1e9 + 0.5, 1e9 - 0.25});
  EXPECT_DOUBLE_EQ(q.x, 0.5 / 3.0);
  EXPECT_DOUBLE_EQ(q.y, 0.25 / 3.0);
  EXPECT_EQ(detail.unmap(q).x, 1e9 + 0.5);
}

TEST(AxisMap, f32_evaluation_narrows_the_difference_before_scaling) {
  const AxisMap2d map = AxisMap2d::view({50, 25}, {1, 2}, 3, {0, 0});
  const Point p{0.1, 0.2};
  const ScreenPoint q = map.map_in_f32(p);
  EXPECT_EQ(q[0], 51.0f + 3.0f * static_cast<float>(0.1));
  EXPECT_EQ(q[1], 27.0f - 3.0f * static_cast<float>(0.2));
}

}  // namespace
}  // namespace korvaine::geometry
