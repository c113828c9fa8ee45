// korvaine-inspect --materials over the glTF material fixtures (one small GLB per material
// workflow and extension), compared with the checked-in text materials_expected.txt.
// To regenerate it after reviewing a deliberate change, run this test with
// KORVAINE_UPDATE_EXPECTED=1 set and check the diff of the text file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/apps/korvaine/src/document/gltf/gltf_material_fixtures.h"
#include "tests/support/temp_folder.h"
#include "tools/korvaine_inspect/inspect.h"

namespace korvaine::inspect {
namespace {

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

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
  const char* expected_path = KORVAINE_INSPECT_MATERIALS_EXPECTED;
  if (std::getenv("KORVAINE_UPDATE_EXPECTED")) {
    std::ofstream(expected_path, std::ios::binary) << actual;
    GTEST_SKIP() << "wrote " << expected_path;
  }
  std::ifstream in(expected_path, std::ios::binary);
  ASSERT_TRUE(in) << "missing " << expected_path;
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(actual, expected.str());
}

}  // namespace
}  // namespace korvaine::inspect
