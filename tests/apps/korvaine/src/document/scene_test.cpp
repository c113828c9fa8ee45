#include "apps/korvaine/src/document/scene.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace korvaine::document {
namespace {

TEST(TriangleMaterialTable, equal_materials_share_an_entry_in_order_of_first_use) {
  SurfaceMaterial3d red;
  red.base_color = {255, 0, 0, 255};
  SurfaceMaterial3d blue = red;
  blue.base_color = {0, 0, 255, 255};
  SurfaceMaterial3d coated = red;  // differs only in a field the hash leaves out
  coated.clearcoat = 0.5f;
  SurfaceMaterial3d named = red;
  named.bump_texture = "bumps.png";
  SurfaceMaterial3d authored = red;
  authored.authored = std::make_shared<const Material3d>();
  SurfaceMaterial3d authored_twin = red;  // equal values, another authored material
  authored_twin.authored = std::make_shared<const Material3d>(*authored.authored);
  SurfaceMaterial3d minus_zero = red;
  minus_zero.metallic = -0.0f;  // equal to red's 0

  TriangleMaterialTable table;
  std::vector<std::uint32_t> indices;
  for (const SurfaceMaterial3d* m : {&red, &red, &blue, &red, &coated, &named, &authored, &authored_twin,
                                     &blue, &minus_zero, &authored, &coated, &named}) {
    indices.push_back(table.index_of(*m));
  }
  EXPECT_EQ(indices, (std::vector<std::uint32_t>{0, 0, 1, 0, 2, 3, 4, 5, 1, 0, 4, 2, 3}));
  ASSERT_EQ(table.entries().size(), 6u);
  EXPECT_EQ(table.entries()[1], blue);
  EXPECT_EQ(table.entries()[4].authored, authored.authored);  // shared, not copied

  const std::vector<SurfaceMaterial3d> taken = table.take();
  EXPECT_EQ(taken.size(), 6u);
  EXPECT_TRUE(table.entries().empty());
  EXPECT_EQ(table.index_of(blue), 0u);  // a fresh table after take
}

}  // namespace
}  // namespace korvaine::document
