// korvaine-inspect --materials over the glTF material fixtures (one small GLB per material
// workflow and extension), compared with the checked-in text materials_expected.txt.
// To regenerate it after reviewing a deliberate change, run this test with
// KORVAINE_UPDATE_REFERENCES=1 set and check the diff of the text file.
#include <gtest/gtest.h>

#include "tests/apps/korvaine/src/document/gltf/gltf_material_fixtures.h"
#include "tests/support/expected_text.h"
#include "tests/support/temp_folder.h"
#include "tools/korvaine_inspect/inspect.h"

namespace korvaine::inspect {
namespace {

using test_support::expect_matches_text_file;
using test_support::replace_all;

TEST(InspectMaterials, fixtures_match_the_expected_text) {
  test_support::TempFolder folder;
  Options options;
  options.materials = true;
  for (const auto& fixture : gltf::testing::gltf_material_fixtures()) {
    options.files.push_back(folder.file(fixture.name + ".glb", fixture.glb));
  }
  std::ostringstream out, err;
  EXPECT_EQ(run(options, out, err), 0);
  EXPECT_EQ(err.str(), "");
  // File names relative to the fixture folder, so the text does not depend on where it ran.
  std::string actual = replace_all(out.str(), folder.path().string() + "/", "");
  expect_matches_text_file(actual, KORVAINE_INSPECT_MATERIALS_EXPECTED);
}

}  // namespace
}  // namespace korvaine::inspect
