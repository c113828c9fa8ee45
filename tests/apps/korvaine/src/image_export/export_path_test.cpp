#include "apps/korvaine/src/image_export/export_path.h"

#include <gtest/gtest.h>

namespace korvaine::image_export {
namespace {

struct Case {
  const char* name;
  ExportFormat format;
  std::string path;
  std::string expected;  // the path, or the error text
  bool ok;
};

class ExportPathForFormat : public ::testing::TestWithParam<Case> {};

TEST_P(ExportPathForFormat, completes_or_refuses_the_extension) {
  const Case& c = GetParam();
  auto result = export_path_for_format(c.format, c.path);
  ASSERT_EQ(result.ok(), c.ok) << (result ? result->native() : result.error());
  if (c.ok) {
    EXPECT_EQ(result->native(), c.expected);
  } else {
    EXPECT_EQ(result.error(), c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExportPathForFormat,
    ::testing::Values(
        Case{"png_added", ExportFormat::png, "out/view", "out/view.png", true},
        Case{"jpg_added_for_ultra_hdr", ExportFormat::ultra_hdr_jpeg, "view", "view.jpg", true},
        Case{"exr_added", ExportFormat::open_exr, "/tmp/shot", "/tmp/shot.exr", true},
        Case{"upper_case_png_kept", ExportFormat::png, "View.PNG", "View.PNG", true},
        Case{"jpeg_kept_for_ultra_hdr", ExportFormat::ultra_hdr_jpeg, "shot.JPEG", "shot.JPEG", true},
        Case{"jpg_kept_for_jpeg", ExportFormat::jpeg, "a.b/shot.jpg", "a.b/shot.jpg", true},
        Case{"tif_refused_for_exr", ExportFormat::open_exr, "scene.tif", "Choose a .exr filename for OpenEXR image", false},
        Case{"png_refused_for_jpeg", ExportFormat::jpeg, "scene.png", "Choose a .jpg filename for JPEG image", false},
        Case{"jpg_refused_for_png", ExportFormat::png, "scene.jpg", "Choose a .png filename for PNG image", false},
        Case{"trailing_dot_png", ExportFormat::png, "view.", "Choose a .png filename for PNG image", false},
        Case{"trailing_dot_jpeg", ExportFormat::jpeg, "view.", "Choose a .jpg filename for JPEG image", false},
        Case{"trailing_dot_exr", ExportFormat::open_exr, "view.", "Choose a .exr filename for OpenEXR image", false},
        Case{"trailing_dot_ultra_hdr", ExportFormat::ultra_hdr_jpeg, "view.",
             "Choose a .jpg filename for Ultra HDR JPEG image", false},
        Case{"leading_dot_only", ExportFormat::png, ".png", ".png.png", true},
        Case{"undecodable_extension_replaced", ExportFormat::png, "view.\xff\xfe", "view.png", true},
        Case{"non_utf8_stem_kept", ExportFormat::png, "vi\xe9w", "vi\xe9w.png", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExportFormatRows, name_the_formats_as_the_save_dialog_shows_them) {
  EXPECT_EQ(format_display_name(ExportFormat::open_exr), "OpenEXR image");
  EXPECT_EQ(format_display_name(ExportFormat::ultra_hdr_jpeg), "Ultra HDR JPEG image");
  EXPECT_EQ(default_extension(ExportFormat::jpeg), "jpg");
  EXPECT_TRUE(is_jpeg_kind(ExportFormat::ultra_hdr_jpeg));
  EXPECT_FALSE(is_jpeg_kind(ExportFormat::open_exr));
}

}  // namespace
}  // namespace korvaine::image_export
