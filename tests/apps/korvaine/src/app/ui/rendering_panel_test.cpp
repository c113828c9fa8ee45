// The Rendering window's content in ImGui frames without a window, its controls found and
// clicked through ImGui's hover state: what Path Tracing disables, the pending shadow change and
// how it settles, which controls mark the quality as chosen by hand, "Choose HDRI…" through a
// chooser the test provides, and Reset appearance; the state texts and the dialog's filters as
// tables.
#include "apps/korvaine/src/app/ui/rendering_panel.h"

#include <gtest/gtest.h>

#include "apps/korvaine/src/gpu_3d_renderer/scene_callback.h"
#include "tests/apps/korvaine/src/app/ui/ui_frames.h"

namespace korvaine::app::ui {
namespace {

namespace fs = std::filesystem;

// The two numberings differ: the exceeded budget is 4 for SSAO but 3 for bloom. A value without a
// text of its own, such as 0 for SSAO or 7 for bloom, reads as pending.
TEST(RenderingPanelTexts, state_texts_by_value) {
  EXPECT_EQ(ssao_state_text(1), "SSAO is active for opaque indirect lighting.");
  EXPECT_EQ(ssao_state_text(2), "SSAO depth sampling is unsupported on this GPU.");
  EXPECT_EQ(ssao_state_text(3), "SSAO is pending.");
  EXPECT_EQ(ssao_state_text(4), "SSAO skipped: viewport target budget exceeded.");
  EXPECT_EQ(ssao_state_text(5), "SSAO needs shaded opaque surfaces.");
  EXPECT_EQ(ssao_state_text(0), "SSAO is pending.");
  EXPECT_EQ(bloom_state_text(1), "Bloom is active for the 3D HDR scene.");
  EXPECT_EQ(bloom_state_text(2), "Bloom requires an HDR render target on this GPU.");
  EXPECT_EQ(bloom_state_text(3), "Bloom skipped: viewport target budget exceeded.");
  EXPECT_EQ(bloom_state_text(7), "Bloom is pending.");
}

// The first file type sits in filter and the second in more_filters. Patterns are listed in both
// cases because a dialog may match names case-sensitively, which would hide a file such as
// STUDIO.EXR.
TEST(RenderingPanelTexts, the_hdri_dialog_offers_openexr_and_ultra_hdr_jpeg_in_both_cases) {
  const desktop::OpenDialogOptions options = hdri_dialog_options();
  EXPECT_EQ(options.filter.label, "OpenEXR");
  EXPECT_EQ(desktop::filter_patterns(options.filter), (std::vector<std::string>{"*.exr", "*.EXR"}));
  ASSERT_EQ(options.more_filters.size(), 1u);
  EXPECT_EQ(options.more_filters[0].label, "Ultra HDR JPEG");
  EXPECT_EQ(desktop::filter_patterns(options.more_filters[0]),
            (std::vector<std::string>{"*.jpg", "*.jpeg", "*.JPG", "*.JPEG"}));
}

TEST(PendingShadowChange, keeps_the_previous_quality_until_the_warm_up_reports_ready) {
  ViewerState state;
  state.preferences.shadow_quality_3d = ShadowQuality3d::soft_high;
  // Choosing the value already in force returns false and touches nothing, not even the flag for a
  // quality chosen by hand.
  EXPECT_FALSE(choose_shadow_quality(state, ShadowQuality3d::soft_high));
  EXPECT_FALSE(state.pending_shadow_change);
  EXPECT_FALSE(state.preferences.manual_quality_3d);
  ASSERT_TRUE(choose_shadow_quality(state, ShadowQuality3d::hard));
  // The pending field holds the quality being left, soft_high, while the preference already holds
  // the new one.
  EXPECT_EQ(state.pending_shadow_change, ShadowQuality3d::soft_high);
  EXPECT_EQ(state.preferences.shadow_quality_3d, ShadowQuality3d::hard);
  EXPECT_TRUE(state.preferences.manual_quality_3d);

  gpu_3d_renderer::SceneStatusCells cells;
  // True means the change is still waiting and another frame is needed. The new cells do not
  // report ready yet, so the pending value stays.
  EXPECT_TRUE(settle_pending_shadow_change(state, &cells, true));
  EXPECT_TRUE(state.pending_shadow_change);
  // Stands in for the renderer reporting that the warm-up is ready. The next settle clears the
  // pending value and puts the cell back to 0, so the following change cannot mistake this report
  // for its own.
  cells.warmup.store(2);
  EXPECT_FALSE(settle_pending_shadow_change(state, &cells, true));
  EXPECT_FALSE(state.pending_shadow_change);
  EXPECT_EQ(cells.warmup.load(), 0) << "the shell resets the cell";

  // Without a 3D scene on screen nothing warms up: the change does not stay pending.
  ASSERT_TRUE(choose_shadow_quality(state, ShadowQuality3d::off));
  EXPECT_FALSE(settle_pending_shadow_change(state, &cells, false));
  EXPECT_FALSE(state.pending_shadow_change);

  // Nor in Path Tracing, which skips the rasteriser: a change pending when the mode is entered
  // would otherwise ask for a frame every 16 ms for as long as the mode lasts.
  ASSERT_TRUE(choose_shadow_quality(state, ShadowQuality3d::soft_low));
  state.display_mode = DisplayMode3d::path_tracing;
  // The scene argument is true here, so only the display mode can end the wait.
  EXPECT_FALSE(settle_pending_shadow_change(state, &cells, true));
  EXPECT_FALSE(state.pending_shadow_change);
}

// Draws the panel through ui.body each frame and gathers its outputs in the members below, so a
// test sets the state, clicks a control by its label and reads the result.
class RenderingPanelFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ui.fonts_loaded());
    // Controls are clicked by hovering them, so they have to lie within the display; the height
    // leaves room for a long panel.
    ImGui::GetIO().DisplaySize = {400, 1700};
    // The import fails without opening anything, so the tests can choose paths that do not exist.
    ui.state.environment = environment::spawn_hdr_loader(
        {.import = [](const fs::path&) -> base::Result<environment::PreparedEnvironment> {
          return base::make_error("not read in this test");
        }});
    ui.body = [this](UpdateContext& u) {
      // Derived from the display mode each frame, so the input and the state cannot disagree and a
      // test sets only the mode.
      inputs.path_tracing = u.state.display_mode == DisplayMode3d::path_tracing;
      const RenderingPanelOutputs out = rendering_panel_tabs(u.state, inputs);
      // Gathered with "or", so a change reported in one frame of a click is not overwritten by a
      // later frame that reports none. The error below is likewise replaced only by another error.
      changed = changed || out.changed;
      if (out.error) error = out.error;
    };
  }

  // Clicks the control and reports whether the panel reported a change.
  bool click_changes(const char* label) {
    // Cleared first, so the answer covers this click alone.
    changed = false;
    // A control that cannot be clicked fails the test here. Without this check a misspelt label
    // would pass for a disabled control wherever no change is expected.
    EXPECT_TRUE(ui.click("frame", label));
    return changed;
  }

  UiFrames ui;
  RenderingPanelInputs inputs;
  bool changed = false;
  std::optional<std::string> error;
};

// The label is the control to click, the two middle flags set up the state, and changes says
// whether the click should have an effect.
struct DisabledCase {
  const char* name;
  const char* label;
  bool path_tracing;
  bool ground_shown;
  bool changes;
};

class RenderingPanelDisabled : public RenderingPanelFrames, public ::testing::WithParamInterface<DisabledCase> {};

TEST_P(RenderingPanelDisabled, a_click_changes_only_an_enabled_control) {
  const DisabledCase& c = GetParam();
  ui.state.display_mode = c.path_tracing ? DisplayMode3d::path_tracing : DisplayMode3d::shaded_fill;
  ui.state.preferences.show_ground_3d = c.ground_shown;
  // Held on for all rows, so that the blur rows differ only in the display mode.
  ui.state.preferences.show_environment_background_3d = true;
  const Preferences before = ui.state.preferences;
  EXPECT_EQ(click_changes(c.label), c.changes);
  // Compares the whole preferences as well as the reported flag, which catches a panel that writes
  // a value without reporting it or reports one it did not write.
  EXPECT_EQ(!(ui.state.preferences == before), c.changes);
}

// Roughness needs both Path Tracing and a visible ground, so only one of its three rows changes
// anything. Ambient occlusion and blur work only when rasterised, while bloom stays enabled in
// Path Tracing.
INSTANTIATE_TEST_SUITE_P(
    Table, RenderingPanelDisabled,
    ::testing::Values(DisabledCase{"ssao_in_path_tracing", "Screen-space ambient occlusion", true, true, false},
                      DisabledCase{"ssao_rasterised", "Screen-space ambient occlusion", false, true, true},
                      DisabledCase{"still_aa_in_path_tracing", "High-quality AA when still", true, true, false},
                      DisabledCase{"blur_in_path_tracing", "Background blur//##value", true, true, false},
                      DisabledCase{"blur_rasterised", "Background blur//##value", false, true, true},
                      DisabledCase{"roughness_rasterised", "Roughness//##value", false, true, false},
                      DisabledCase{"roughness_without_ground", "Roughness//##value", true, false, false},
                      DisabledCase{"roughness_in_path_tracing", "Roughness//##value", true, true, true},
                      DisabledCase{"bloom_in_path_tracing", "HDR bloom", true, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RenderingPanelFrames, a_pending_shadow_change_disables_the_controls_that_rebuild_shaders) {
  ui.state.display_mode = DisplayMode3d::shaded_fill;
  ui.state.preferences.exposure_ev_3d = 2.5f;  // a click on the slider's middle sets 0
  ASSERT_TRUE(choose_shadow_quality(ui.state, ShadowQuality3d::hard));
  // Copied after the shadow choice, which itself changes the shadow quality and sets the flag for
  // a quality chosen by hand.
  const Preferences before = ui.state.preferences;
  for (const char* label : {"Screen-space ambient occlusion", "High-quality AA when still", "HDR bloom",
                            "Reset appearance", "##rendering_shadows_3d", "##rendering_msaa_3d"}) {
    EXPECT_FALSE(click_changes(label)) << label;
  }
  EXPECT_TRUE(ui.state.preferences == before);
  // ImGui gives the popup of a first-level combo this name and creates its window on first
  // opening, so a null result shows that neither combo opened during the loop.
  EXPECT_EQ(ImGui::FindWindowByName("##Combo_00"), nullptr) << "a disabled combo opened";
  // Exposure still works while the shaders are prepared.
  EXPECT_TRUE(click_changes("Exposure (EV)//##value"));
}

// The flag stays set once a quality control has set it, so the controls that must leave it alone
// are clicked first and the antialiasing one last.
TEST_F(RenderingPanelFrames, only_the_quality_controls_mark_the_quality_as_chosen_by_hand) {
  ui.state.display_mode = DisplayMode3d::shaded_fill;
  for (const char* label : {"Screen-space ambient occlusion", "HDR bloom", "Atmospheric background", "Show ground"}) {
    EXPECT_TRUE(click_changes(label)) << label;
    EXPECT_FALSE(ui.state.preferences.manual_quality_3d) << label;
  }
  EXPECT_TRUE(click_changes("High-quality AA when still"));
  EXPECT_TRUE(ui.state.preferences.manual_quality_3d);
}

TEST_F(RenderingPanelFrames, a_shadow_choice_in_the_combo_becomes_the_pending_change) {
  ui.state.display_mode = DisplayMode3d::shaded_fill;
  // The first click only opens the list; the choice is made by the second click, inside the
  // popup's own window.
  ASSERT_TRUE(ui.click("frame", "##rendering_shadows_3d"));
  ImGuiWindow* popup = ImGui::FindWindowByName("##Combo_00");
  ASSERT_NE(popup, nullptr) << "the combo did not open";
  ASSERT_TRUE(ui.click("##Combo_00", "Hard##1"));
  EXPECT_EQ(ui.state.preferences.shadow_quality_3d, ShadowQuality3d::hard);
  // The test sets no shadow quality, so the value being left is the default, soft_high.
  EXPECT_EQ(ui.state.pending_shadow_change, ShadowQuality3d::soft_high);
  EXPECT_TRUE(ui.state.preferences.manual_quality_3d);
}

TEST_F(RenderingPanelFrames, choose_hdri_switches_a_preset_without_image_lighting_and_cancel_changes_nothing) {
  std::optional<fs::path> answer;
  // Captures answer by reference, so the same chooser first acts as a cancelled dialog, with an
  // empty optional, and then returns the path assigned below.
  inputs.choose_hdri = [&]() -> base::Result<std::optional<fs::path>> { return answer; };
  ui.state.lighting_scene = LightingScene3d::studio_softbox;
  EXPECT_FALSE(click_changes("Choose HDRI\xE2\x80\xA6"));
  EXPECT_EQ(ui.state.lighting_scene, LightingScene3d::studio_softbox);
  EXPECT_FALSE(ui.state.preferences.custom_environment_path_3d);

  answer = fs::path("/hdr/studio.exr");
  EXPECT_TRUE(click_changes("Choose HDRI\xE2\x80\xA6"));
  // Studio Softbox has no image lighting and would not show the chosen picture, so the choice
  // moves the scene to an image-based preset.
  EXPECT_EQ(ui.state.lighting_scene, LightingScene3d::blue_photo_studio);
  EXPECT_EQ(ui.state.preferences.custom_environment_path_3d, fs::path("/hdr/studio.exr"));
  EXPECT_EQ(environment::custom_hdr_path(ui.state.environment), fs::path("/hdr/studio.exr"));

  // The path is held in two places, the environment selection and the preferences, and both have
  // to be emptied.
  EXPECT_TRUE(click_changes("Use built-in environment"));
  EXPECT_FALSE(environment::custom_hdr_path(ui.state.environment));
  EXPECT_FALSE(ui.state.preferences.custom_environment_path_3d);

  // A dialog that fails is not the same as a cancelled one: it also changes nothing, but its text
  // is reported behind a prefix.
  inputs.choose_hdri = []() -> base::Result<std::optional<fs::path>> { return base::make_error("no display"); };
  EXPECT_FALSE(click_changes("Choose HDRI\xE2\x80\xA6"));
  EXPECT_EQ(error, "Could not open the file dialog: no display");
}

TEST_F(RenderingPanelFrames, reset_appearance_reports_the_change_and_the_default_material_button_asks_for_its_editor) {
  ui.state.display_mode = DisplayMode3d::shaded_fill;
  // Both values differ from what a reset writes, so the checks below cannot pass unless the reset
  // ran.
  ui.state.preferences.msaa_samples_3d = MsaaSamples3d::off;
  ui.state.material_channel = 3;
  EXPECT_TRUE(click_changes("Reset appearance"));
  EXPECT_EQ(ui.state.preferences.msaa_samples_3d, MsaaSamples3d::x4);
  EXPECT_EQ(ui.state.material_channel, 0);

  bool requested = false;
  // Replaces the fixture's body, which ignores this output. The new body refers to a local
  // variable, so no frame may be drawn once the test function has returned.
  ui.body = [&](UpdateContext& u) { requested = requested || rendering_panel_tabs(u.state, inputs).default_material_requested; };
  ASSERT_TRUE(ui.click("frame", "Default material\xE2\x80\xA6"));
  EXPECT_TRUE(requested);
}

}  // namespace
}  // namespace korvaine::app::ui
