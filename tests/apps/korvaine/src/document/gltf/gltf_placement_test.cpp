// Tangent packing and GPU-instance placement in scene axes.
#include "apps/korvaine/src/document/gltf/gltf_placement.h"

#include <gtest/gtest.h>

#include <cmath>

namespace korvaine::document {
namespace {

TEST(GltfPlacement, tangents_and_instance_transforms) {
  const std::array<float, 16> identity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  // +x stays +x; w 1 → 127; +y (glTF up) becomes scene +z.
  EXPECT_EQ(pack_tangent({1, 0, 0, 1}, identity, false), 0x7F00007Fu);
  EXPECT_EQ(pack_tangent({0, 3, 0, -1}, identity, false), 0x817F0000u);
  EXPECT_EQ(pack_tangent({1, 0, 0, 1}, identity, true), 0x8100007Fu);
  EXPECT_EQ(pack_tangent({1, 0, 0, 0.25f}, identity, false), 0u);
  EXPECT_EQ(pack_tangent({0, 0, 0, 1}, identity, false), 0u);
  EXPECT_EQ(pack_tangent({NAN, 0, 0, 1}, identity, false), 0u);
  const std::array<float, 16> zero{};
  EXPECT_EQ(pack_tangent({1, 0, 0, 1}, zero, false), 0x7F7F0000u);  // degenerate → (0, 0, 1)
  const std::array<float, 4> list[] = {{1, 0, 0, 1}};
  EXPECT_EQ(pack_mesh_tangents(list, identity, false), (std::vector<std::uint32_t>{0x7F00007Fu}));

  std::array<float, 16> translate = identity;
  translate[12] = 1;
  translate[13] = 2;
  translate[14] = 3;
  const auto placed = gltf_instance_transform(identity, translate, false);
  ASSERT_TRUE(placed);
  EXPECT_FLOAT_EQ(placed->model[12], 1);   // x stays
  EXPECT_FLOAT_EQ(placed->model[13], -3);  // y = −z
  EXPECT_FLOAT_EQ(placed->model[14], 2);   // z = y
  EXPECT_EQ(placed->normal, identity);
  EXPECT_FALSE(gltf_instance_transform(identity, translate, true));

  std::array<float, 16> mirror = identity;
  mirror[0] = -1;
  EXPECT_FALSE(gltf_instance_transform(identity, mirror, false));
  const auto mirrored = gltf_instance_transform(identity, mirror, true);
  ASSERT_TRUE(mirrored);
  EXPECT_FLOAT_EQ(mirrored->normal[0], -1);
  std::array<float, 16> scale2 = identity;
  scale2[0] = scale2[5] = scale2[10] = 2;
  EXPECT_FLOAT_EQ(gltf_instance_transform(identity, scale2, false)->normal[0], 0.5f);
  std::array<float, 16> flat = identity;
  flat[10] = 0;  // zero determinant: not mirrored, no normal matrix
  const auto degenerate = gltf_instance_transform(identity, flat, false);
  ASSERT_TRUE(degenerate);
  EXPECT_FLOAT_EQ(degenerate->normal[0], 0);
  EXPECT_FLOAT_EQ(degenerate->normal[15], 1);
}

}  // namespace
}  // namespace korvaine::document
