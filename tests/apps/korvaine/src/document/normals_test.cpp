#include "apps/korvaine/src/document/normals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace korvaine::document {
namespace {

TEST(Normals, smooth_normals_are_keyed_by_bits) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  NormalAccumulator normals;
  accumulate_normal(normals, {0, 0, 0}, {0, 0, 2});
  accumulate_normal(normals, {-0.0, 0, 0}, {2, 0, 0});  // −0 is the same position as +0
  accumulate_normal(normals, {nan, 1, 1}, {0, 3, 0});
  const double positions[] = {0, 0, 0, nan, 1, 1};
  auto smoothed = smooth_vertex_normals(positions, normals);
  ASSERT_TRUE(smoothed.ok());
  EXPECT_NEAR((*smoothed)[0][0], std::sqrt(0.5), 1e-6);
  EXPECT_NEAR((*smoothed)[0][2], std::sqrt(0.5), 1e-6);
  EXPECT_EQ((*smoothed)[1], (Vec3f{0, 1, 0}));
  const double missing[] = {5, 5, 5};
  EXPECT_EQ(smooth_vertex_normals(missing, normals).error(), "no entry found for key");
  NormalAccumulator zero;
  accumulate_normal(zero, {1, 1, 1}, {0, 0, 0});
  const double one[] = {1, 1, 1};
  EXPECT_EQ(smooth_vertex_normals(one, zero).value()[0], (Vec3f{0, 0, 0}));  // no NaN
}

TEST(Normals, loose_triangle_normals_and_progress) {
  NormalAccumulator normals;
  accumulate_normal(normals, {0, 0, 0}, {0, 0, 1});
  accumulate_normal(normals, {1, 0, 0}, {0, 1, 0});
  std::vector<LooseTriangle3d> triangles(8193);
  for (auto& t : triangles) t.corners = {Vec3d{0, 0, 0}, Vec3d{1, 0, 0}, Vec3d{0, 0, 0}};
  const double first[] = {1, 0, 0};
  std::vector<std::uint32_t> reported;
  auto result = smooth_loose_triangle_normals(first, triangles, {}, normals,
                                              [&](std::uint32_t v) { reported.push_back(v); });
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->first, (std::vector<Vec3f>{{0, 1, 0}}));
  ASSERT_EQ(result->triangle_corners.size(), 3 * triangles.size());
  EXPECT_EQ(result->triangle_corners[1], (Vec3f{0, 1, 0}));
  EXPECT_EQ(result->triangle_corners[2], (Vec3f{0, 0, 1}));
  EXPECT_TRUE(result->last.empty());
  EXPECT_EQ(reported, (std::vector<std::uint32_t>{650, 650 + 349 * 8192 / 8193}));
  triangles[5].corners[1] = {7, 7, 7};
  EXPECT_EQ(smooth_loose_triangle_normals({}, triangles, {}, normals, {}).error(),
            "no entry found for key");
}

}  // namespace
}  // namespace korvaine::document
