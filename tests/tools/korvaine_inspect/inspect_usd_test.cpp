// korvaine-inspect --meshes --materials over the hand-written USD stages of
// tests/fixtures/usd/inspect, compared with the checked-in text usd_expected.txt. To
// regenerate it after reviewing a deliberate change, run this test with
// KORVAINE_UPDATE_EXPECTED=1 set and check the diff of the text file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "apps/korvaine/src/document/usd/usd_import.h"
#include "tests/support/scene_invariants.h"
#include "tools/korvaine_inspect/inspect.h"

namespace korvaine::inspect {
namespace {

namespace fs = std::filesystem;

const char* stages[] = {"subsets_and_lights.usda", "materialx_and_instances.usda"};

TEST(InspectUsd, stages_match_the_expected_text) {
  const fs::path folder = fs::path(KORVAINE_USD_INSPECT_FIXTURES);
  Options options;
  options.meshes = true;
  options.materials = true;
  for (const char* stage : stages) {
    options.files.push_back(folder / stage);
    document::ImportedContent content = document::load_usd_file(folder / stage);
    ASSERT_FALSE(content.failed()) << content.error;
    test_support::expect_valid_scene(*content.scene);
  }
  std::ostringstream out, err;
  EXPECT_EQ(run(options, out, err), 0);
  EXPECT_EQ(err.str(), "");
  std::string actual = out.str();
  // Paths relative to the fixture folder, so the text does not depend on where it ran.
  const std::string prefix = folder.string() + "/";
  for (std::size_t at = actual.find(prefix); at != std::string::npos;
       at = actual.find(prefix, at)) {
    actual.erase(at, prefix.size());
  }
  const char* expected_path = KORVAINE_INSPECT_USD_EXPECTED;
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
