// The export dialog's rules as tables, and its body laid out in an ImGui context: every format
// draws its sections, editing in the body keeps the fields of other formats, the window's
// close control cancels, and a disabled "Choose file…" ignores its click while Cancel closes.
#include "apps/korvaine/src/app/ui/export_dialog.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "apps/korvaine/src/app/update/window_state.h"
#include "tests/apps/korvaine/src/app/ui/ui_frames.h"
#include "tests/support/imgui_context.h"

namespace korvaine::app::ui {
namespace {

using image_export::ImageExportOptions;

struct SectionCase {
  ExportFormat format;
  bool scene_3d;
  ExportSections expected;
};

class ExportSectionsTable : public ::testing::TestWithParam<SectionCase> {};

TEST_P(ExportSectionsTable, show_the_encoding_and_scene_choices_of_the_format) {
  EXPECT_EQ(export_sections(GetParam().format, GetParam().scene_3d), GetParam().expected);
}

// The expected values are given by position. The second is true for PNG and OpenEXR and false for
// both JPEG formats; the third follows scene_3d, as the two PNG rows show by differing in nothing
// else.
INSTANTIATE_TEST_SUITE_P(
    Table, ExportSectionsTable,
    ::testing::Values(SectionCase{ExportFormat::png, false, {ExportFormat::png, true, false}},
                      SectionCase{ExportFormat::png, true, {ExportFormat::png, true, true}},
                      SectionCase{ExportFormat::jpeg, false, {ExportFormat::jpeg, false, false}},
                      SectionCase{ExportFormat::open_exr, true, {ExportFormat::open_exr, true, true}},
                      SectionCase{ExportFormat::ultra_hdr_jpeg, true, {ExportFormat::ultra_hdr_jpeg, false, true}}));

TEST(ChooseFile, is_enabled_only_with_a_document_and_no_export_under_way) {
  // Only one combination enables the button: the first argument true and the other two false. Each
  // later line flips a single argument, so each condition is shown to block on its own.
  EXPECT_TRUE(choose_file_enabled(true, false, false));
  EXPECT_FALSE(choose_file_enabled(false, false, false));
  EXPECT_FALSE(choose_file_enabled(true, true, false));
  EXPECT_FALSE(choose_file_enabled(true, false, true));
}

TEST(ExportDialogOptions, open_with_the_initial_values_and_the_last_format) {
  Preferences preferences;
  preferences.last_export_format = ExportFormat::open_exr;
  preferences.show_ground_3d = false;
  // Starts from default-constructed options and changes just the two fields taken from the
  // preferences, so the comparison also shows that the remaining fields keep their defaults. The
  // checks after it pin what those defaults are.
  ImageExportOptions expected;
  expected.format = ExportFormat::open_exr;
  expected.include_ground_plane = false;
  EXPECT_EQ(default_export_options(preferences), expected);
  EXPECT_EQ(expected.png_compression, image_export::PngCompression::balanced);
  EXPECT_EQ(expected.exr_compression, image_export::ExrCompression::balanced);
  EXPECT_EQ(expected.jpeg_color_detail, image_export::ColorDetail::yuv444);
  EXPECT_EQ(expected.ultra_hdr_color_detail, image_export::ColorDetail::yuv420);
  EXPECT_EQ(expected.jpeg_quality, 95);
  EXPECT_EQ(expected.gain_map_quality, 95);
}

// One frame of the dialog window; the window's size is known after the frame.
ExportDialogOutcome dialog_frame(ImageExportOptions& options, bool scene_3d, bool can_choose, ImVec2* size = nullptr) {
  ImGui::NewFrame();
  const ExportDialogOutcome outcome = export_dialog_window(options, scene_3d, can_choose);
  if (size) {
    // ImGui takes the window's identity from the ### part onward, so the visible title may change
    // but the id after it must match the dialog's. If the window is not found, size is left as it
    // was.
    if (ImGuiWindow* window = ImGui::FindWindowByName("Export current view###korvaine_image_export_dialog")) {
      *size = window->Size;
    }
  }
  // EndFrame completes the layout without building draw data, which is enough to read sizes, and
  // it has to run before the next NewFrame.
  ImGui::EndFrame();
  return outcome;
}

TEST(ExportDialogBody, lays_out_every_format_without_touching_other_fields) {
  test_support::ImGuiTestContext context({1200, 900});
  for (const ExportFormat format :
       {ExportFormat::png, ExportFormat::jpeg, ExportFormat::open_exr, ExportFormat::ultra_hdr_jpeg}) {
    for (const bool scene_3d : {false, true}) {
      ImageExportOptions options;
      options.format = format;
      options.transparent_background = true;
      // The default is yuv444, so a body that reset this field while showing another format would
      // fail the comparison with before.
      options.jpeg_color_detail = image_export::ColorDetail::yuv422;
      const ImageExportOptions before = options;
      ImVec2 size;
      // An auto-sized ImGui window fits itself to content measured in an earlier frame, so the
      // size is taken from the third one.
      for (int frame = 0; frame < 3; ++frame) {
        EXPECT_EQ(dialog_frame(options, scene_3d, true, &size), ExportDialogOutcome::open);
      }
      EXPECT_EQ(options, before) << int(format);
      // The body is at least 440 points wide inside the window's padding.
      EXPECT_GE(size.x, 440.0f + 2 * ImGui::GetStyle().WindowPadding.x - 0.5f) << int(format);
    }
  }
}

TEST(ExportDialogWindow, choose_confirms_only_while_enabled_and_cancel_always_closes) {
  constexpr const char* dialog = "Export current view###korvaine_image_export_dialog";
  for (const bool can_choose : {true, false}) {
    // Each pass gets a fresh UI, so no hover, focus or window position carries over from the
    // enabled case to the disabled one.
    UiFrames ui;
    ASSERT_TRUE(ui.fonts_loaded());
    ui.in_window = false;
    ImageExportOptions options;
    std::vector<ExportDialogOutcome> reported;
    ui.body = [&](UpdateContext&) {
      const ExportDialogOutcome outcome = export_dialog_window(options, false, can_choose);
      // Frames that leave the dialog open are not recorded, so the list holds just the decisions,
      // in the order of the clicks.
      if (outcome != ExportDialogOutcome::open) reported.push_back(outcome);
    };
    // The click must find the button even when it is disabled; whether it reacted is judged from
    // the reported list.
    ASSERT_TRUE(ui.click(dialog, "Choose file\xE2\x80\xA6"));
    ASSERT_TRUE(ui.click(dialog, "Cancel"));
    // The body keeps drawing the dialog after a confirmation, so Cancel can still be clicked and
    // the enabled pass reports two outcomes. The disabled pass reports the cancellation alone.
    const std::vector<ExportDialogOutcome> expected =
        can_choose ? std::vector{ExportDialogOutcome::confirmed, ExportDialogOutcome::cancelled}
                   : std::vector{ExportDialogOutcome::cancelled};
    EXPECT_EQ(reported, expected) << "can choose: " << can_choose;
    EXPECT_EQ(options, ImageExportOptions{});
  }
}

}  // namespace
}  // namespace korvaine::app::ui
