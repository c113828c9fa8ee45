/*
 * Checks the pure calculations behind the status overlays, with no window or real clock. A table
 * feeds file names and raw progress values to load_stage and compares the stage's text, percentage
 * and bar fill. The notice tests pass in both times themselves, so the limits can be hit to the
 * millisecond. The colour test converts premultiplied colours into the straight form that Dear
 * ImGui draws with.
 */
#include "apps/korvaine/src/app/overlays/status_overlays.h"

#include <gtest/gtest.h>

namespace korvaine::app::overlays {
namespace {

using namespace std::chrono_literals;

// One row of the table: a file and its raw progress value, then what the overlay must show. `name`
// becomes part of the test's name, so it may hold only letters, digits and underscores and must be
// unique.
struct StageCase {
  const char* name;
  const char* file;
  double v;
  std::string_view text;
  std::string percent;
  bool filled;  // the bar shows a fill over its track
};

class LoadStageTable : public ::testing::TestWithParam<StageCase> {};

TEST_P(LoadStageTable, gives_text_percentage_and_fill) {
  const StageCase& c = GetParam();
  const LoadStage stage = load_stage(c.file, c.v);
  EXPECT_EQ(stage.text, c.text);
  EXPECT_EQ(percentage_text(stage), c.percent);
  // Fill and text are checked apart, because a fraction can be above zero and still print as 0.0%.
  EXPECT_EQ(stage.fraction > 0, c.filled);
  // A load still running is never shown as full, so the fraction stops at 0.99.
  EXPECT_LE(stage.fraction, 0.99f);
}

// CAD files restart the bar in each phase of 1000: 1425 is 425/1000, so 42.5%. OBJ files use one
// bar over 4000: 3229/4000 is 80.7%, shown as 81%, and 3999/4000 is cut to 99%. The phase
// "Building geometry" of CAD files alone shows a decimal, so 1000.25 gives 0.0% with a sliver of
// fill. The extension's case does not matter, and a negative value counts as 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadStageTable,
    ::testing::Values(StageCase{"step_end_clamps_below_full", "part.step", 3999.5, "Preparing view", "99%", true},
                      StageCase{"cad_phase_start_is_empty", "part.step", 1000, "Building geometry", "0.0%", false},
                      StageCase{"cad_sliver", "part.iges", 1000.25, "Building geometry", "0.0%", true},
                      StageCase{"cad_one_decimal", "part.stp", 1425, "Building geometry", "42.5%", true},
                      StageCase{"cad_read_clamps", "part.step", 999, "Reading CAD file", "99%", true},
                      StageCase{"cad_tessellating_half", "part.step", 2500, "Tessellating", "50%", true},
                      StageCase{"obj_whole_part_over_whole_load", "mesh.obj", 2999.9, "Building scene", "75%", true},
                      StageCase{"obj_upper_case_extension", "mesh.OBJ", 10, "Parsing OBJ", "0%", true},
                      StageCase{"obj_last_loading", "mesh.obj", 3229, "Loading textures", "81%", true},
                      StageCase{"obj_first_decoding", "mesh.obj", 3230, "Decoding textures", "81%", true},
                      StageCase{"obj_resizing", "mesh.obj", 3270, "Resizing textures", "82%", true},
                      StageCase{"obj_finishing", "mesh.obj", 3400, "Finishing textures", "85%", true},
                      StageCase{"obj_preparing", "mesh.obj", 3999, "Preparing view", "99%", true},
                      StageCase{"negative_counts_as_start", "part.step", -5, "Reading CAD file", "0%", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoadStage, fractions_follow_the_formulas) {
  EXPECT_FLOAT_EQ(load_stage("a.step", 999).fraction, 0.99f);
  EXPECT_FLOAT_EQ(load_stage("a.step", 2500).fraction, 0.5f);
  // OBJ values lose their decimals before the division: 2999.9 counts as 2999.
  EXPECT_FLOAT_EQ(load_stage("a.obj", 2999.9).fraction, 2999.0f / 4000.0f);
  // CAD values keep them: 0.25/1000 is 0.00025.
  EXPECT_FLOAT_EQ(load_stage("a.step", 1000.25).fraction, 0.00025f);
}

TEST(Notices, export_feedback_shows_for_four_whole_seconds) {
  const Clock::time_point t0{};
  const NoticeFrame shown = export_feedback_frame(t0 + 3990ms, t0);
  EXPECT_TRUE(shown.shown);
  EXPECT_FALSE(shown.expired);
  // Only 10 ms are left, yet the next frame is asked for after 100 ms: the interval is not
  // shortened to the time remaining.
  EXPECT_EQ(shown.repaint_after, Clock::duration(100ms));
  // The limit itself already counts as expired.
  const NoticeFrame gone = export_feedback_frame(t0 + 4s, t0);
  EXPECT_FALSE(gone.shown);
  EXPECT_TRUE(gone.expired);
  EXPECT_FALSE(gone.repaint_after);
}

TEST(Notices, wrap_notice_asks_for_a_frame_when_it_expires) {
  const Clock::time_point t0{};
  const NoticeFrame shown = wrap_notice_frame(t0 + 1200ms, t0);
  EXPECT_TRUE(shown.shown);
  // Here the wait is exactly the time left: 1500 - 1200 = 300 ms.
  EXPECT_EQ(shown.repaint_after, Clock::duration(300ms));
  const NoticeFrame gone = wrap_notice_frame(t0 + 1500ms, t0);
  EXPECT_FALSE(gone.shown);
  EXPECT_TRUE(gone.expired);
  EXPECT_EQ(wrap_notice_text(0), "Wrapped to first image");
  EXPECT_EQ(wrap_notice_text(1), "Wrapped to last image");
}

TEST(OverlayColors, premultiplied_colours_become_straight) {
  EXPECT_EQ(straight_color({30, 30, 30, 30}), IM_COL32(255, 255, 255, 30));
  EXPECT_EQ(straight_color({0, 0, 0, 210}), IM_COL32(0, 0, 0, 210));
  EXPECT_EQ(straight_color({25, 28, 34, 255}), IM_COL32(25, 28, 34, 255));
  // Each channel is multiplied by 255 and divided by alpha, then rounded: 60 * 255 / 120 = 127.5
  // gives 128, and 30 * 255 / 120 = 63.75 gives 64.
  EXPECT_EQ(straight_color({60, 30, 0, 120}), IM_COL32(128, 64, 0, 120));
  // With alpha 0 there is nothing to divide by, so the result is all zero.
  EXPECT_EQ(straight_color({9, 9, 9, 0}), IM_COL32(0, 0, 0, 0));
}

}  // namespace
}  // namespace korvaine::app::overlays
