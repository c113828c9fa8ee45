// The export path of korvaine-render2d: the 2D viewport capture of the export layer against the
// tool's own GPU rendering of the same view, and each export format written and read back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "apps/korvaine/src/app/loader/model_importers.h"
#include "apps/korvaine/src/document/dispatch/model_dispatch.h"
#include "formats/images/image_codecs.h"
#include "formats/ultrahdr/ultrahdr_layout.h"
#include "tests/platform/gpu/gpu_test_support.h"
#include "tests/support/temp_folder.h"
#include "tools/korvaine_render2d/render2d.h"

namespace korvaine::render2d {
namespace {

namespace fs = std::filesystem;

const std::string fixture = std::string(KORVAINE_DXF_FIXTURES) + "/colours_r2018.dxf";

std::vector<std::uint8_t> read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class Render2dExport : public ::testing::Test {
 protected:
  void SetUp() override { gpu::testing::keep_driver_modules_loaded(); }
  Options options() const {
    Options o;
    o.width = 160;
    o.height = 100;
    o.gpu_validation = true;
    return o;
  }
  test_support::TempFolder folder;
};

TEST_F(Render2dExport, the_capture_shows_what_the_view_shows) {
  const auto model = document::load_drawing_file(fixture, app::loader::model_importers());
  ASSERT_FALSE(model.failed()) << model.error;
  auto view = render_model(model, model.adapted_background, options());
  ASSERT_TRUE(view) << view.error();
  auto capture = capture_export_view(model, model.adapted_background, options());
  ASSERT_TRUE(capture) << capture.error();
  ASSERT_EQ(capture->width, view->width);
  ASSERT_EQ(capture->height, view->height);
  ASSERT_EQ(capture->linear.size(), capture->rgba8.size());
  int differing = 0, drawn = 0;
  for (std::size_t i = 0; i < view->rgba.size(); i += 4) {
    for (int c = 0; c < 4; ++c) {
      if (std::abs(int(view->rgba[i + c]) - int(capture->rgba8[i + c])) > 2) {
        ++differing;
        break;
      }
    }
    if (view->rgba[i] != 0x18 || view->rgba[i + 1] != 0x1A) ++drawn;
  }
  EXPECT_GT(drawn, 100) << "the fixture draws something";
  EXPECT_LE(differing, int(view->rgba.size() / 4 / 200)) << "at most 0.5 % of the pixels differ";
}

// Drawn in pieces of a few triangles, the pass split between them, the view and its export
// capture keep every byte of the one-pass frame.
TEST_F(Render2dExport, split_frames_give_the_bytes_of_one_pass) {
  const auto model = document::load_drawing_file(fixture, app::loader::model_importers());
  ASSERT_FALSE(model.failed()) << model.error;
  Options whole = options(), split = options();
  whole.split_piece_indices = std::numeric_limits<std::uint32_t>::max();
  split.split_piece_indices = 3 * 40;
  auto view = render_model(model, model.adapted_background, whole);
  auto split_view = render_model(model, model.adapted_background, split);
  ASSERT_TRUE(view) << view.error();
  ASSERT_TRUE(split_view) << split_view.error();
  EXPECT_TRUE(view->rgba == split_view->rgba);
  auto capture = capture_export_view(model, model.adapted_background, whole);
  auto split_capture = capture_export_view(model, model.adapted_background, split);
  ASSERT_TRUE(capture) << capture.error();
  ASSERT_TRUE(split_capture) << split_capture.error();
  EXPECT_TRUE(capture->rgba8 == split_capture->rgba8);
  EXPECT_TRUE(capture->linear == split_capture->linear);
}

TEST_F(Render2dExport, a_transparent_capture_keeps_the_empty_view_clear) {
  const auto model = document::load_drawing_file(fixture, app::loader::model_importers());
  ASSERT_FALSE(model.failed()) << model.error;
  auto capture = capture_export_view(model, 0, options());
  ASSERT_TRUE(capture) << capture.error();
  int clear = 0, opaque = 0, covered = 0;
  for (std::size_t i = 3; i < capture->rgba8.size(); i += 4) {
    clear += capture->rgba8[i] == 0;
    opaque += capture->rgba8[i] == 255;
    covered += capture->rgba8[i] > 0;
  }
  EXPECT_GT(clear, int(capture->rgba8.size() / 4 / 2));
  EXPECT_GT(covered, 50);  // the fixture's thin strokes, with their anti-aliased edges
  EXPECT_GT(opaque, 10);
  EXPECT_EQ(capture->rgba8[3], 0);
  EXPECT_EQ(capture->linear[3], 0.0f);
}

TEST_F(Render2dExport, every_format_is_written_through_the_export_encoder) {
  struct Case {
    const char* flag;
    const char* file;
    bool transparent;
  };
  for (const Case& c : {Case{"png", "view.png", true}, Case{"jpeg", "view.jpg", true}, Case{"exr", "view.exr", false},
                        Case{"ultrahdr", "view", false}}) {
    SCOPED_TRACE(c.flag);
    std::vector<std::string> arguments{fixture, (folder.path() / c.file).string(), "--export", c.flag,
                                       "--size", "160x100", "--quality", "90"};
    if (c.transparent) arguments.push_back("--transparent");
    auto parsed = parse_arguments(arguments);
    ASSERT_TRUE(parsed) << parsed.error();
    parsed->gpu_validation = true;
    std::ostringstream err;
    ASSERT_EQ(run(*parsed, err), 0) << err.str();
    const fs::path written = std::string(c.flag) == "ultrahdr" ? folder.path() / "view.jpg" : folder.path() / c.file;
    const auto bytes = read_all(written);
    auto decoded = images::decode_image(bytes, {.rgba8 = true});
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->width, 160u);
    EXPECT_EQ(decoded->height, 100u);
    if (std::string(c.flag) == "png") {
      EXPECT_EQ(decoded->pixels[3], 0) << "transparent where nothing is drawn";
    }
    if (std::string(c.flag) == "jpeg") {
      // JPEG is always opaque: the corner shows the background (24, 26, 29).
      EXPECT_NEAR(decoded->pixels[0], 24, 4);
      EXPECT_NEAR(decoded->pixels[2], 29, 4);
    }
    if (std::string(c.flag) == "ultrahdr") {
      auto layout = ultrahdr::read_ultrahdr_layout(bytes);
      ASSERT_TRUE(layout) << layout.error();
      EXPECT_EQ(layout->gain_map.width, 80u);
      EXPECT_EQ(layout->gain_map.height, 50u);
    }
  }
}

TEST(Render2dExportArguments, options_and_errors) {
  auto ok = parse_arguments({"a.dxf", "out", "--export", "ultrahdr", "--quality", "70", "--transparent"});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->export_format, image_export::ExportFormat::ultra_hdr_jpeg);
  EXPECT_EQ(ok->quality, 70);
  EXPECT_TRUE(ok->transparent);
  struct Case {
    std::vector<std::string> arguments;
    const char* error;
  };
  for (const Case& c : {Case{{"a.dxf", "o", "--export", "tiff"}, "--export takes png, jpeg, exr or ultrahdr"},
                        Case{{"a.dxf", "o", "--export", "png", "--quality", "0"},
                             "--quality takes a JPEG quality from 1 to 100"},
                        Case{{"a.dxf", "o", "--export", "png", "--cpu"}, "--export captures on the GPU; drop --cpu"}}) {
    auto parsed = parse_arguments(c.arguments);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), c.error);
  }
}

TEST(Render2dExportArguments, a_wrong_extension_is_refused_before_loading) {
  auto parsed = parse_arguments({"missing.dxf", "out.png", "--export", "jpeg"});
  ASSERT_TRUE(parsed);
  std::ostringstream err;
  EXPECT_EQ(run(*parsed, err), 1);
  EXPECT_EQ(err.str(), "Choose a .jpg filename for JPEG image\n");
}

}  // namespace
}  // namespace korvaine::render2d
