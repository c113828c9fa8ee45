/*
 * Writes a small STEP assembly with the sample writer, runs the inspector on it and checks the
 * triangle count and the part tree in the printed text. A broken file must then end with status 1
 * and a named error. Cache and config folders are moved into the temporary folder before the first
 * load, which also starts a background cache store that has to end before that folder is removed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "apps/korvaine/src/document/step/bridge/cad_samples.h"
#include "apps/korvaine/src/document/step_cache/step_cache_writer.h"
#include "tests/support/temp_folder.h"
#include "tools/korvaine_inspect/inspect.h"

namespace korvaine::inspect {
namespace {
namespace fs = std::filesystem;

TEST(InspectStep, prints_the_parts_of_a_step_file_and_fails_on_a_corrupt_one) {
  test_support::TempFolder temp;
  const fs::path& root = temp.path();
  ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  using document::step::SamplePart;
  ASSERT_TRUE(document::step::write_step_sample(
                  root / "model.step", "Assembly",
                  {{SamplePart::Shape::box, "Box", std::array{1.0, 0.0, 0.0}, "", {0, 0, 0}, 10}})
                  .ok());
  std::ofstream(root / "corrupt.step") << "ISO-10303-21;\nHEADER;\nbroken\n";

  std::ostringstream out, err;
  EXPECT_EQ(run({false, {root / "model.step"}}, out, err), 0) << err.str();
  const std::string text = out.str();
  // A box has six flat faces of two triangles each. The assembly counts as a part of its own, with
  // no triangles, which makes two parts.
  EXPECT_NE(text.find("  triangles: 12\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  parts: 2\n    Assembly: 0 triangles\n      Box: 12 triangles\n"),
            std::string::npos)
      << text;

  std::ostringstream bad_out, bad_err;
  EXPECT_EQ(run({false, {root / "corrupt.step"}}, bad_out, bad_err), 1);
  EXPECT_NE(bad_err.str().find("corrupt.step: could not read STEP: "), std::string::npos)
      << bad_err.str();
  // The first load queued a cache store into the folder; let it finish before the folder goes.
  document::wait_for_step_cache_stores();
}

}  // namespace
}  // namespace korvaine::inspect
