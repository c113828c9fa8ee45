// korvaine-inspect --meshes --materials over the hand-written USD stages of
// tests/fixtures/usd/inspect, compared with the checked-in text usd_expected.txt. To
// regenerate it after reviewing a deliberate change, run this test with
// KORVAINE_UPDATE_REFERENCES=1 set and check the diff of the text file.
#include <gtest/gtest.h>

#include "apps/korvaine/src/document/usd/usd_import.h"
#include "tests/support/expected_text.h"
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
  // Paths relative to the fixture folder, so the text does not depend on where it ran.
  const std::string actual = test_support::replace_all(out.str(), folder.string() + "/", "");
  test_support::expect_matches_text_file(actual, KORVAINE_INSPECT_USD_EXPECTED);
}

}  // namespace
}  // namespace korvaine::inspect
