#include "apps/korvaine/src/document/geometry/numeric.h"

#include <gtest/gtest.h>

#include "apps/korvaine/src/document/geometry/importer_helpers.h"

namespace korvaine::geometry {
namespace {

TEST(Numeric, cubic_interpolation_and_triangle_placement) {
  // Hermite: ends reproduce the values; halfway mixes both values and both tangents.
  EXPECT_FLOAT_EQ(cubic_hermite(1, 5, 3, 7, 0, 2), 1);
  EXPECT_FLOAT_EQ(cubic_hermite(1, 5, 3, 7, 1, 2), 3);
  const float in[] = {0}, v0[] = {10}, out[] = {1}, v1[] = {20};
  const std::vector<float> mid = interpolate_cubic_weights({in, v0, out}, {in, v1, out}, 0.5f, 2, 0, 1);
  ASSERT_EQ(mid.size(), 1u);
  EXPECT_FLOAT_EQ(mid[0], 0.5f * 10 + 0.125f * 2 * 1 + 0.5f * 20);
  // Weights past the shortest list are left out.
  EXPECT_EQ(interpolate_cubic_weights({in, v0, out}, {in, v1, out}, 0.5f, 2, 0, 2), mid);

  Matrix4d m{2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 1, 2, 3, 1};
  const auto tri = transform_triangle_3d({Vec3d{1, 0, 0}, Vec3d{0, 1, 0}, Vec3d{0, 0, 1}}, 3, m);
  EXPECT_EQ(tri[0], (Vec3d{7, 2, 3}));
  EXPECT_EQ(tri[2], (Vec3d{1, 2, 9}));
}

TEST(ImporterHelpers, a_negative_joint_index_is_refused_with_the_mesh_name) {
  EXPECT_EQ(read_joint_index(4, "arm").value(), 4u);
  EXPECT_EQ(read_joint_index(-1, "/Root/arm").error(),
            "skinned mesh /Root/arm has a negative joint index");
}

}  // namespace
}  // namespace korvaine::geometry
