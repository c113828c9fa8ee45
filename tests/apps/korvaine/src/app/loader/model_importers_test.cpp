/*
 * Checks the production format table and then loads small files through its real importers. The
 * first tests compare the rows' names, stages and extensions with fixed expectations, so a new
 * format has to be added to them as well. The later ones write DXF, DWG and STEP files into a
 * temporary folder and look at the loaded model or its error. The cache test first redirects the
 * user's folders, then saves preferences, loads a file and waits for the background store.
 */
#include "apps/korvaine/src/app/loader/model_importers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <set>
#include <string>

#include "apps/korvaine/src/app/preferences/preferences_store.h"
#include "apps/korvaine/src/document/step/bridge/cad_samples.h"
#include "apps/korvaine/src/document/step_cache/step_cache_writer.h"
#include "tests/apps/korvaine/src/document/step_cache/aged_cache_entries.h"
#include "tests/support/temp_folder.h"

namespace korvaine::app::loader {
namespace {

namespace fs = std::filesystem;
using document::LoadedModel;

TEST(ModelImporters, refusal_text_names_every_row_in_order) {
  // Both texts are assembled from the rows, so they pin the table's order as well as its names.
  // The conjunction before the last name is the caller's choice: "and" here, "or" below.
  EXPECT_EQ(document::unsupported_extension_message(model_importers()),
            "only 3MF, COLLADA/DAE, DWG, DXF, FBX, glTF/GLB, IGES/IGS, OBJ, STEP/STP, STL, SVG/SVGZ, and "
            "USD/USDZ files are supported");
  EXPECT_EQ(document::format_name_list(model_formats(), "or"),
            "3MF, COLLADA/DAE, DWG, DXF, FBX, glTF/GLB, IGES/IGS, OBJ, STEP/STP, STL, SVG/SVGZ, or USD/USDZ");
}

TEST(ModelImporters, rows_say_which_loads_show_stages_and_which_formats_are_drawings) {
  using document::LoadStages;
  for (const document::ModelFormatRow& row : model_formats()) {
    // OBJ is the one format with whole-load progress, STEP and IGES report per phase, and every
    // other row must say none. A new row with stages fails here until it is listed.
    const LoadStages stages = row.name == "OBJ"                                   ? LoadStages::whole_load
                              : row.name == "STEP/STP" || row.name == "IGES/IGS" ? LoadStages::per_phase
                                                                                  : LoadStages::none;
    EXPECT_EQ(row.stages, stages) << row.name;
    EXPECT_EQ(row.drawing, row.name == "DWG" || row.name == "DXF" || row.name == "SVG/SVGZ") << row.name;
  }
}

TEST(ModelImporters, every_extension_is_lower_case_and_has_one_row) {
  std::set<std::string_view> seen;
  for (const document::ModelFormatRow& row : model_importers()) {
    ASSERT_TRUE(row.importer) << row.name;
    EXPECT_FALSE(row.extensions.empty()) << row.name;
    for (std::string_view extension : row.extensions) {
      // The set spans all rows, so an extension claimed twice fails whether the repeat is in the
      // same row or another. Otherwise the choice of importer would depend on the row order.
      EXPECT_TRUE(seen.insert(extension).second) << extension;
      for (char c : extension) EXPECT_FALSE(c >= 'A' && c <= 'Z') << extension;
    }
  }
  // A fixed total catches an extension that was dropped or added without notice, which the checks
  // inside the loop cannot see.
  EXPECT_EQ(seen.size(), 19u);
}

TEST(ModelImporters, production_rows_load_dxf_and_dwg) {
  test_support::TempFolder temp;
  const auto rows = model_importers();
  // A well-formed DXF with an end mark and no entities: reading succeeds, yet a drawing with
  // nothing to show counts as a failed load.
  const fs::path empty = temp.text_file("plan.dxf", "0\nEOF\n");
  EXPECT_EQ(document::load_model_with_progress(empty, nullptr, rows).error,
            "plan.dxf: contains no supported drawable geometry");
  // DXF alternates a group code line with a value line. Code 8 gives the layer, 10 and 20 the
  // start and 11 and 21 the end, so this is one line from (1, 2) to (4, 6) on layer Walls.
  const fs::path line = temp.text_file("line.dxf",
                                       "0\nSECTION\n2\nENTITIES\n0\nLINE\n8\nWalls\n10\n1\n20\n2\n11\n4\n21\n6\n"
                                       "0\nENDSEC\n0\nEOF\n");
  LoadedModel model = document::load_model_with_progress(line, nullptr, rows);
  ASSERT_FALSE(model.failed()) << model.error;
  ASSERT_EQ(model.items.size(), 1u);
  EXPECT_EQ(model.layer_names, std::vector<std::string>{"Walls"});
  // A DWG file cut short after its version mark reaches the DWG reader.
  const std::string dwg_error = document::load_drawing_file(temp.text_file("plan.dwg", "AC1032"), rows).error;
  EXPECT_TRUE(dwg_error.starts_with("plan.dwg: could not read DWG: ")) << dwg_error;
  // The prefix alone could also introduce a message that DWG support is absent, so that wording is
  // ruled out separately.
  EXPECT_EQ(dwg_error.find("not available"), std::string::npos) << dwg_error;
  // Its one spline is stored as fit points only and draws nothing.
  EXPECT_EQ(document::load_drawing_file(fs::path(KORVAINE_DWG_FIXTURES) / "2018" / "Spline.dwg", rows).error,
            "Spline.dwg: contains no supported drawable geometry");
  for (const document::ModelFormatRow& row : rows) {
    EXPECT_EQ(row.background, row.name == "SVG/SVGZ" ? document::white_background : document::dark_canvas_background)
        << row.name;
  }
}

// The user cache and settings folders inside a temporary folder for the test's duration.
class Sandbox {
 public:
  // The environment belongs to the whole process, so this has to run before the code under test
  // looks up its cache or settings folder.
  Sandbox() {
    ::setenv("XDG_CACHE_HOME", (temp_.path() / "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (temp_.path() / "config").c_str(), 1);
  }
  // Waiting comes first because unsetting the variables earlier would send a late store to the
  // real user folders. The temporary folder is a member and is removed after this body has run.
  ~Sandbox() {
    // Queued stores write into this folder and read the settings from it.
    document::wait_for_step_cache_stores();
    ::unsetenv("XDG_CACHE_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
  }
  fs::path file(const std::string& name) const { return temp_.path() / name; }
  // Has to match the folder the cache writer derives from XDG_CACHE_HOME; entries placed elsewhere
  // would never be considered for eviction.
  fs::path cache() const { return temp_.path() / "cache" / "Korvaine" / "step-mesh-v4"; }

 private:
  test_support::TempFolder temp_;
};

TEST(ModelImporters, step_stores_evict_to_the_limit_of_the_preferences) {
  Sandbox box;
  Preferences preferences;
  preferences.step_cache_limit_gib = 0;  // counts as 1 GiB
  auto settings = preferences_path("Korvaine");
  ASSERT_TRUE(settings);
  // Saved before the load, since the store reads its limit from this file.
  ASSERT_TRUE(save_preferences(preferences, *settings).ok());

  // The aged entries must exist before the load, because it is the store of the new mesh that
  // triggers the eviction.
  const document::AgedCacheEntries entries = document::make_aged_cache_entries(box.cache());
  ASSERT_TRUE(entries.made);

  const fs::path file = box.file("assembly.step");
  using document::step::SamplePart;
  ASSERT_TRUE(document::step::write_step_sample(
                  file, "Assembly", {{SamplePart::Shape::box, "Box", std::array{1.0, 0.0, 0.0}, "Frame", {0, 0, 0}, 10}})
                  .ok());
  LoadedModel model = document::load_model_with_progress(file, nullptr, model_importers());
  ASSERT_FALSE(model.failed()) << model.error;
  // The load returns before its mesh is stored; without this wait the checks below could look at
  // the folder before the eviction.
  document::wait_for_step_cache_stores();
  // Eviction starts with the older entry and stops once the rest fits, so the newer one survives.
  // Had the limit of 0 been taken literally, that entry would have gone too.
  EXPECT_FALSE(fs::exists(entries.older));
  EXPECT_TRUE(fs::exists(entries.newer));
}

}  // namespace
}  // namespace korvaine::app::loader
