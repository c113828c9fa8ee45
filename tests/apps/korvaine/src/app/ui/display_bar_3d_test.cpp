// The 3D display bar and its groups: the texts and state rules as tables, and the row itself in
// ImGui frames without a window, its controls found and clicked through ImGui's hover state:
// availability of the display modes, clicks on disabled controls, the back-face cycle, the 2D
// request of a DXF scene, the window buttons and the wrapping of the row.
#include "apps/korvaine/src/app/ui/display_bar_3d.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "apps/korvaine/src/app/overlays/status_overlays.h"
#include "apps/korvaine/src/app/ui/display_groups_3d.h"
#include "tests/apps/korvaine/src/app/ui/ui_frames.h"

namespace korvaine::app::ui {
namespace {

using gpu_3d_renderer::CullingMode3d;

// One hover text case; name becomes the suffix of the generated test's name, so it has to be
// unique in the table and use only letters, digits and underscores.
struct HoverCase {
  const char* name;
  DisplayMode3d mode;
  bool enabled;
  bool texture;
  std::optional<std::string> status;
  std::string expected;
};

class DisplayModeHover : public ::testing::TestWithParam<HoverCase> {};

TEST_P(DisplayModeHover, names_the_shortcut_and_why_a_mode_is_missing) {
  const HoverCase& c = GetParam();
  EXPECT_EQ(display_mode_hover_text(c.mode, c.enabled, c.texture, c.status), c.expected);
}

// The missing-texture line appears only when texture is false: a textured mode disabled while a
// texture exists shows just its name and key. A path tracing status goes on a line before the
// usual text instead of after it.
INSTANTIATE_TEST_SUITE_P(
    Table, DisplayModeHover,
    ::testing::Values(
        HoverCase{"wireframe", DisplayMode3d::wireframe, true, false, std::nullopt, "Wireframe (1)"},
        HoverCase{"textured_without_texture", DisplayMode3d::textured_fill, false, false, std::nullopt,
                  "Textured Fill (4)\nThis model has no loadable diffuse image texture"},
        HoverCase{"textured_disabled_for_lines", DisplayMode3d::textured_fill, false, true, std::nullopt,
                  "Textured Fill (4)"},
        HoverCase{"path_tracing_with_status", DisplayMode3d::path_tracing, false, true,
                  std::string("Path tracing is unavailable"), "Path tracing is unavailable\nActivate Path Tracing (5)"},
        HoverCase{"path_tracing_without_status", DisplayMode3d::path_tracing, true, true, std::nullopt,
                  "Activate Path Tracing (5)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DisplayGroups, group_widths_add_label_spacing_and_content) {
  // The group width is a plain sum, 40 + 8 + 188 = 236. The combo takes the larger of its first
  // argument and the sum of the other two: 142 beats 100 + 30 = 130, while 20 + 30 = 50 beats 36.
  EXPECT_FLOAT_EQ(group_width(40, 8, 188), 236);
  EXPECT_FLOAT_EQ(combo_content_width(142, 100, 30), 142);
  EXPECT_FLOAT_EQ(combo_content_width(36, 20, 30), 50);
}

TEST(DisplayGroups, flight_starts_three_radii_out_along_the_view_and_orbit_clears_it) {
  constexpr float degree = std::numbers::pi_v<float> / 180;
  DocumentView view;
  view.orbit_yaw_rad = -60 * degree;
  view.orbit_pitch_rad = 15 * degree;
  set_camera_mode(view, CameraMode3d::flight);
  // With a distance of 3, x = 3 cos 15° cos(-60°) = 1.449, y = 3 cos 15° sin(-60°) = -2.509 and z
  // = 3 sin 15° = 0.776, so z is the up direction here.
  EXPECT_NEAR(view.flight_position[0], 1.449f, 1e-3);
  EXPECT_NEAR(view.flight_position[1], -2.509f, 1e-3);
  EXPECT_NEAR(view.flight_position[2], 0.776f, 1e-3);
  view.flight_position[0] = 5;  // moved while flying
  set_camera_mode(view, CameraMode3d::flight);
  EXPECT_EQ(view.flight_position[0], 5) << "choosing the current mode again changes nothing";
  set_camera_mode(view, CameraMode3d::orbit);
  // Going back to orbit zeroes the position, so a later switch to flight does not start from the
  // old spot.
  EXPECT_EQ(view.flight_position, (std::array<float, 3>{0, 0, 0}));
}

TEST(DisplayGroups, the_up_axis_is_stored_for_one_file_only_and_saved) {
  ViewerState state;
  int saves = 0;
  state.save_preferences = [&](const Preferences&) -> base::Result<void> {
    ++saves;
    return {};
  };
  // A second file already has an axis of its own, which would show if the change for a.stl
  // replaced the whole map or touched other entries.
  state.preferences.model_up_axes["/m/b.stl"] = UpAxis::x;
  WindowState window;
  shell::Context context;
  UpdateHooks hooks;
  UpdateContext u{state, window, context, hooks, {}, nullptr};
  apply_display_bar_outputs(u, {.up_axis_changed = std::pair{std::filesystem::path("/m/a.stl"), UpAxis::negative_z}});
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(stored_up_axis(state.preferences, "/m/a.stl"), UpAxis::negative_z);
  EXPECT_EQ(stored_up_axis(state.preferences, "/m/b.stl"), UpAxis::x);
  // A file with no stored entry falls back to Y.
  EXPECT_EQ(stored_up_axis(state.preferences, "/m/c.stl"), UpAxis::y);
  // The names are looked up by the enum's numeric value, so their order has to follow the order of
  // UpAxis.
  EXPECT_EQ(up_axis_names[std::size_t(stored_up_axis(state.preferences, "/m/a.stl"))], "-Z");
  // A request for the 2D view only raises a flag on the window state. No preference changes, so
  // the save count stays at 1.
  apply_display_bar_outputs(u, {.show_2d_requested = true});
  EXPECT_TRUE(window.show_2d_view_requested);
  EXPECT_EQ(saves, 1);
}

TEST(DisplayGroups, a_different_preset_drops_the_custom_hdri_and_its_saved_path) {
  ViewerState state;
  int saves = 0;
  state.save_preferences = [&](const Preferences&) -> base::Result<void> {
    ++saves;
    return {};
  };
  // The importer fails at once, so no HDR file is needed. The test relies on the requested path
  // being remembered, not on a loaded environment.
  state.environment = environment::spawn_hdr_loader(
      {.import = [](const std::filesystem::path&) -> base::Result<environment::PreparedEnvironment> {
        return base::make_error("not read in this test");
      }});
  environment::request_custom_hdr(state.environment, "/hdr/bay.exr");
  state.preferences.custom_environment_path_3d = "/hdr/bay.exr";
  // The current scene is set by hand to the preset chosen next, which makes that first choice a
  // repeat; it must keep the custom HDRI and must not save.
  state.lighting_scene = LightingScene3d::blue_photo_studio;
  choose_lighting_group_preset(state, LightingScene3d::blue_photo_studio);
  EXPECT_TRUE(environment::custom_hdr_path(state.environment)) << "the same preset changes nothing";
  choose_lighting_group_preset(state, LightingScene3d::rim_light);
  EXPECT_EQ(state.lighting_scene, LightingScene3d::rim_light);
  EXPECT_FALSE(environment::custom_hdr_path(state.environment));
  EXPECT_FALSE(state.preferences.custom_environment_path_3d);
  // Two choices were made but only the one that changed the scene saved the preferences.
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(lighting_hover_text(LightingScene3d::rim_light),
            "Low-key setup emphasizing silhouette and edges\nPrevious scene (9) \xC2\xB7 Next scene (0)");
}

TEST(DisplayGroups, texts_of_the_drag_animation_and_back_face_controls) {
  EXPECT_EQ(drag_hover_text(DragMode3d::orbit_view),
            "Left-drag orbits the camera. Ctrl + left-drag rotates the model. Shift + left-drag rotates the lighting "
            "and environment around the fixed model.\n7 toggles Orbit View / Rotate Model");
  // The first argument says whether the animation is playing, the second whether the model has
  // one. The icon shows the action a click would take, so a paused animation gets the play icon
  // and is not drawn as selected.
  const AnimationButtonLook paused = animation_button_look(false, true);
  EXPECT_EQ(paused.icon, 13);
  EXPECT_EQ(paused.hover, "Play animation (Space)");
  EXPECT_FALSE(paused.selected);
  const AnimationButtonLook playing = animation_button_look(true, true);
  EXPECT_EQ(playing.icon, 14);
  EXPECT_EQ(playing.hover, "Pause animation (Space)");
  EXPECT_TRUE(playing.selected);
  EXPECT_EQ(animation_button_look(false, false).hover, "This model does not contain a supported animation");
  EXPECT_EQ(back_face_icon(CullingMode3d::by_material), 10);
  EXPECT_EQ(back_face_icon(CullingMode3d::cull_back), 11);
  EXPECT_EQ(back_face_icon(CullingMode3d::none), 12);
  EXPECT_EQ(back_face_hover_text(CullingMode3d::none), "Back-face culling: forced off");
}

// The bar over a 3D scene, one row at most `max_width` wide.
class DisplayBarFrames : public ::testing::Test {
 protected:
  // The body reads max_width anew in each frame, so a test can change the width between frames. It
  // also overwrites outputs each frame, so outputs describes only the latest one. Without the
  // fonts the setup stops here and the test body does not run.
  void SetUp() override {
    ASSERT_TRUE(ui.fonts_loaded());
    ui.body = [this](UpdateContext& u) { outputs = display_mode_3d_contents(u, max_width); };
  }

  // Puts a model with an empty 3D scene into the state and describes it to the bar through two
  // flags: surfaces decides whether modes beyond wireframe can be offered, texture whether the
  // textured one can. The path matters too, since its extension decides whether the 2D button
  // exists. The mode is reset to wireframe, so any other value after a click comes from that
  // click.
  void show_scene(const char* path, bool surfaces, bool texture) {
    auto model = std::make_shared<document::LoadedModel>();
    model->path = path;
    model->scene.emplace();
    ui.state.model = model;
    ui.state.current_path = path;
    gpu_3d_renderer::RendererScene scene;
    scene.has_geometry = surfaces;
    scene.has_textures = texture;
    // The bar's availability rules read the renderer's scene from this field, so the two flags
    // have no effect until it is assigned.
    ui.state.atlases = scene;
    ui.state.display_mode = DisplayMode3d::wireframe;
  }

  UiFrames ui;
  float max_width = 1080;  // the bar of the 1100-point window
  DisplayBarOutputs outputs;
};

TEST_F(DisplayBarFrames, lines_only_offer_wireframe_and_clicks_on_disabled_modes_change_nothing) {
  show_scene("/m/lines.dxf", false, false);
  for (const char* label : {"Shaded + Wire", "Shaded Fill", "Textured Fill", "Path Tracing"}) {
    // A true result means the control was found and clicked, not that it reacted; a missing button
    // therefore fails here instead of passing as a disabled one.
    ASSERT_TRUE(ui.click("frame", label));
    EXPECT_EQ(ui.state.display_mode, DisplayMode3d::wireframe) << label;
    // The user's own choice is kept apart from the mode in use, and a click on a disabled mode
    // must leave it empty as well.
    EXPECT_FALSE(ui.state.chosen_display_mode) << label;
  }
  // An animation button without an animation is disabled too.
  ASSERT_TRUE(ui.click("frame", "Play animation"));
  EXPECT_FALSE(ui.state.animation_playing);
}

TEST_F(DisplayBarFrames, a_surface_scene_without_texture_offers_the_shaded_modes_only) {
  show_scene("/m/part.stl", true, false);
  ASSERT_TRUE(ui.click("frame", "Textured Fill"));
  EXPECT_EQ(ui.state.display_mode, DisplayMode3d::wireframe);
  ASSERT_TRUE(ui.click("frame", "Path Tracing"));
  EXPECT_EQ(ui.state.display_mode, DisplayMode3d::wireframe) << "path tracing cannot run in this build";
  ASSERT_TRUE(ui.click("frame", "Shaded Fill"));
  EXPECT_EQ(ui.state.display_mode, DisplayMode3d::shaded_fill);
  // An accepted click sets both the mode in use and the remembered choice.
  EXPECT_EQ(ui.state.chosen_display_mode, DisplayMode3d::shaded_fill);
  ASSERT_TRUE(ui.click("frame", "Orthographic"));
  EXPECT_EQ(ui.state.projection, gpu_3d_renderer::Projection3d::orthographic);
  EXPECT_FALSE(outputs.show_2d_requested);
  EXPECT_FALSE(ui.locate("frame", "2D")) << "only DWG and DXF files have the 2D button";
}

TEST_F(DisplayBarFrames, back_face_culling_cycles_back_to_model_derived_in_three_clicks) {
  show_scene("/m/part.stl", true, true);
  // The button is located once and the same point is clicked three times, so the test also depends
  // on the button staying in place as its state changes.
  const auto at = ui.locate("frame", "Back-face culling");
  ASSERT_TRUE(at);
  std::vector<CullingMode3d> seen;
  for (int i = 0; i < 3; ++i) {
    ui.click(*at);
    seen.push_back(ui.state.culling);
  }
  // The state is read after each click. Starting from by_material, the cycle is cull_back, none
  // and then by_material again, so the last entry shows that it closes.
  EXPECT_EQ(seen, (std::vector<CullingMode3d>{CullingMode3d::cull_back, CullingMode3d::none, CullingMode3d::by_material}));
}

TEST_F(DisplayBarFrames, the_window_buttons_open_their_windows_and_rendering_toggles_its_panel) {
  show_scene("/m/part.stl", true, true);
  // Both preferences are set before the export button is clicked, because the dialog's options are
  // filled from them when it opens: the format becomes OpenEXR and the ground plane is left out.
  ui.state.preferences.show_ground_3d = false;
  ui.state.preferences.last_export_format = ExportFormat::open_exr;
  ASSERT_TRUE(ui.click("frame", "Export current view"));
  ASSERT_TRUE(ui.window.export_options);
  EXPECT_EQ(ui.window.export_options->format, ExportFormat::open_exr);
  EXPECT_FALSE(ui.window.export_options->include_ground_plane);
  ASSERT_TRUE(ui.click("frame", "File information"));
  EXPECT_TRUE(ui.window.open_window.is(OpenWindow::Kind::file_information));
  ASSERT_TRUE(ui.click("frame", "Preferences"));
  EXPECT_TRUE(ui.window.open_window.is(OpenWindow::Kind::preferences));
  ASSERT_TRUE(ui.click("frame", "Preferences"));
  EXPECT_TRUE(ui.window.open_window.is(OpenWindow::Kind::preferences)) << "this button only opens";
  // The label ends in the UTF-8 bytes of an ellipsis, which are part of the text used to find the
  // button. Unlike Preferences, a second click closes this panel.
  ASSERT_TRUE(ui.click("frame", "Rendering\xE2\x80\xA6"));
  EXPECT_TRUE(ui.window.rendering_panel_open);
  ASSERT_TRUE(ui.click("frame", "Rendering\xE2\x80\xA6"));
  EXPECT_FALSE(ui.window.rendering_panel_open);
  EXPECT_FALSE(ui.locate("frame", "Layers\xE2\x80\xA6")) << "a scene without CAD layers or parts";
}

TEST_F(DisplayBarFrames, a_dxf_scene_asks_for_its_2d_view) {
  // The upper-case extension checks that the file type is recognised regardless of case.
  show_scene("/m/plan.DXF", true, false);
  const auto at = ui.locate("frame", "2D");
  ASSERT_TRUE(at);
  bool requested = false;
  // This body replaces the fixture's because a request can last a single frame and would be
  // overwritten by the next. Once requested is true, the short circuit skips drawing the row, so
  // the flag stays set.
  ui.body = [&](UpdateContext& u) { requested = requested || display_mode_3d_contents(u, max_width).show_2d_requested; };
  ui.click(*at);
  EXPECT_TRUE(requested);
}

TEST_F(DisplayBarFrames, the_row_wraps_at_its_width) {
  show_scene("/m/part.stl", true, true);
  max_width = 3000;  // one line
  // ImGui works out a window's ContentSize at its next Begin from what the previous frame laid
  // out, so each width needs two frames before it can be measured.
  ui.frame();
  ui.frame();
  const float wide = ImGui::FindWindowByName("frame")->ContentSize.y;
  max_width = 500;
  ui.frame();
  ui.frame();
  const ImGuiWindow* narrow = ImGui::FindWindowByName("frame");
  EXPECT_GE(narrow->ContentSize.y, 2 * wide) << "a 500-point row takes at least three lines";
  // One point of slack allows for rounding of the laid-out width.
  EXPECT_LE(narrow->ContentSize.x, 500 + 1);
}

}  // namespace
}  // namespace korvaine::app::ui

namespace korvaine::app::ui {
namespace {

TEST_F(DisplayBarFrames, the_row_in_its_overlay_frame_stays_within_the_view) {
  show_scene("/m/part.stl", true, true);
  // The overlay opens its own window, so the body must not run inside the harness window named
  // "frame".
  ui.in_window = false;
  // Declared outside the body so that the same variable is handed to the overlay in every frame;
  // it starts at zero, before the bar has been laid out.
  ImVec2 last{0, 0};
  ui.body = [&](UpdateContext& u) {
    overlays::show_display_mode_3d_bar(25, 1100, last, [&](float width) { display_mode_3d_contents(u, width); });
  };
  // Several frames let the bar's size and position settle before they are measured.
  for (int i = 0; i < 3; ++i) ui.frame();
  ImGuiWindow* bar = ImGui::FindWindowByName("display_mode_3d");
  ASSERT_NE(bar, nullptr);
  EXPECT_TRUE(bar->Active || bar->WasActive);
  EXPECT_GT(bar->Size.x, 500);
  EXPECT_LE(bar->Size.x, 1100);
  EXPECT_GT(bar->Size.y, 28);
  EXPECT_GE(bar->Pos.x, 0);
  // With 25 passed in as the first argument, the bar's top edge lies ten points lower, at 35.
  EXPECT_NEAR(bar->Pos.y, 35, 0.5);
}

}  // namespace
}  // namespace korvaine::app::ui
