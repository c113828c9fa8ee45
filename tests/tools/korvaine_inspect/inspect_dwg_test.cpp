// The DWG samples through the production rows, as korvaine-inspect prints them.
#include "tools/korvaine_inspect/inspect.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <sstream>
#include <string>

#include "libs/base/files.h"
#include "tests/support/temp_folder.h"

namespace korvaine::inspect {
namespace {

namespace fs = std::filesystem;

struct Sample {
  const char* file;
  const char* first_line;  // empty: the file does not open
  const char* layers_line;
  const char* count_line;
  const char* error;
};

class InspectDwg : public ::testing::TestWithParam<Sample> {};

TEST_P(InspectDwg, prints_the_layers_and_counts_of_each_sample) {
  const Sample& s = GetParam();
  Options options;
  options.files = {fs::path(KORVAINE_DWG_FIXTURES) / s.file};
  std::ostringstream out, err;
  const int status = run(options, out, err);
  if (*s.error != '\0') {
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err.str(), std::string(s.error) + "\n");
    return;
  }
  ASSERT_EQ(status, 0) << err.str();
  const std::string text = out.str();
  for (const char* line : {s.first_line, s.layers_line, s.count_line}) {
    EXPECT_NE(text.find(std::string(line) + "\n"), std::string::npos) << line << " in\n" << text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Samples, InspectDwg,
    ::testing::Values(
        Sample{"2018/Line.dwg", ": 2D", "  layers: \"0\"", "  drawing items: 1", ""},
        Sample{"2018/Arc.dwg", ": 2D", "  layers: \"0\"", "  drawing items: 1", ""},
        Sample{"2018/circle.dwg", ": 2D", "  layers: \"0\"", "  drawing items: 1", ""},
        Sample{"2018/Ellipse.dwg", ": 2D", "  layers: \"0\"", "  drawing items: 1", ""},
        Sample{"2018/Polyline.dwg", ": 2D", "  layers: \"0\"", "  drawing items: 1", ""},
        Sample{"2018/Text.dwg", ": 2D", "  layers: \"0\"", "  drawing items: 1", ""},
        // A spline of fit points only draws nothing: the conversion draws splines from their
        // control points.
        Sample{"2018/Spline.dwg", "", "", "", "Spline.dwg: contains no supported drawable geometry"},
        // Two gradient hatches (drawn from the DWG) and their two boundary polylines.
        Sample{"2004/HatchG.dwg", ": 2D", "  layers: \"0\"", "  drawing items: 4", ""},
        // Lines with z and 3D faces: the drawing is a 3D scene.
        Sample{"2000/entities-2d.dwg", ": 3D", "  layers: (none)", "  line segments: 125", ""},
        // Its two anonymous "*X" blocks are both drawn, each by its own reference.
        Sample{"example_r13.dwg", ": 3D", "  layers: (none)", "  line segments: 6022", ""},
        Sample{"example_r14.dwg", ": 3D", "  layers: (none)", "  line segments: 110863", ""},
        Sample{"example_2004.dwg", ": 3D", "  layers: (none)", "  line segments: 110863", ""},
        Sample{"example_2007.dwg", ": 3D", "  layers: (none)", "  line segments: 110863", ""},
        Sample{"example_2010.dwg", ": 3D", "  layers: (none)", "  line segments: 110863", ""},
        Sample{"example_2013.dwg", ": 3D", "  layers: (none)", "  line segments: 110863", ""},
        Sample{"example_2018.dwg", ": 3D", "  layers: (none)", "  line segments: 110863", ""}),
    [](const auto& info) {
      std::string name = info.param.file;
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

TEST(InspectDwg, a_sample_cut_short_is_a_dwg_read_error) {
  test_support::TempFolder folder;
  auto bytes = base::read_file(fs::path(KORVAINE_DWG_FIXTURES) / "2018/Line.dwg");
  ASSERT_TRUE(bytes.ok());
  bytes->resize(bytes->size() / 2);
  const fs::path cut = folder.path() / "cut.dwg";
  ASSERT_TRUE(base::write_file_atomic(cut, *bytes).ok());
  Options options;
  options.files = {cut};
  std::ostringstream out, err;
  EXPECT_EQ(run(options, out, err), 1);
  EXPECT_TRUE(err.str().starts_with("cut.dwg: could not read DWG: ")) << err.str();
}

}  // namespace
}  // namespace korvaine::inspect
