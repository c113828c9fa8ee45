// The animated glTF fixtures (skin, morph targets, each interpolation, two clips, integer
// rotations) judged by the Khronos validator: the animation tests measure valid assets.
#include <gtest/gtest.h>

#include "tests/apps/korvaine/src/document/gltf/gltf_animation_fixtures.h"
#include "tests/formats/gltf/gltf_validator.h"
#include "tests/support/temp_folder.h"

namespace korvaine::document {
namespace {

TEST(GltfAnimationFixtures, the_validator_finds_no_errors) {
  test_support::TempFolder folder;
  std::vector<std::filesystem::path> files;
  for (const auto& fixture : gltf::testing::gltf_animation_fixtures()) {
    files.push_back(folder.file(fixture.name + ".glb", fixture.writer.glb()));
  }
  auto reports = gltf::testing::run_gltf_validator(files);
  ASSERT_TRUE(reports.ok()) << reports.error();
  ASSERT_EQ(reports->size(), files.size());
  for (const gltf::testing::GltfValidatorReport& report : *reports) {
    EXPECT_EQ(report.error_count, 0u) << report.file.filename() << ": " << report.summary();
  }
}

}  // namespace
}  // namespace korvaine::document
