/*
 * Checks the keyboard rules and window texts of the viewer as plain function calls, with no window
 * or renderer. Table-driven cases cover digit keys in two stages: key presses and held modifiers
 * become a small code, and a code is then applied to a ViewerState within what the scene allows.
 * The stages are tested apart, so the code numbers in both tables have to agree. Another table
 * covers what Escape does for a given set of open panels, and plain tests cover ruler clearing and
 * the window title.
 */
#include "apps/korvaine/src/app/update/keys.h"

#include <SDL2/SDL_scancode.h>
#include <gtest/gtest.h>

namespace korvaine::app {
namespace {

// Shift can reach the lookup in two ways, on the press itself or through the held modifiers; this
// sets only the first.
shell::KeyPress press(SDL_Scancode code, bool shift = false) {
  return {.scancode = int32_t(code), .shift = shift};
}

struct DigitCase {
  // Becomes the last part of the test's name, so GoogleTest needs it unique within its table and
  // made of letters, digits and underscores.
  const char* name;
  std::vector<shell::KeyPress> presses;
  shell::HeldModifiers held;
  // The expected code, or -1 when no shortcut applies. Key 8 has none, so the codes close up after
  // it: key 4 gives 3, 9 gives 7 and 0 gives 8.
  int code;
};

class DigitShortcuts : public ::testing::TestWithParam<DigitCase> {};

TEST_P(DigitShortcuts, map_keys_to_codes) {
  EXPECT_EQ(digit_shortcut_code(GetParam().presses, GetParam().held), GetParam().code);
}

// In three_before_five the 5 comes first in the list, yet the result is 2, the code of key 3: the
// order of the presses does not decide.
INSTANTIATE_TEST_SUITE_P(
    Cases, DigitShortcuts,
    ::testing::Values(DigitCase{"one", {press(SDL_SCANCODE_1)}, {}, 0},
                      DigitCase{"eight_has_none", {press(SDL_SCANCODE_8)}, {}, -1},
                      DigitCase{"shift_one_pressed", {press(SDL_SCANCODE_1, true)}, {}, -1},
                      DigitCase{"shift_held", {press(SDL_SCANCODE_1)}, {.shift = true}, -1},
                      DigitCase{"ctrl_held", {press(SDL_SCANCODE_2)}, {.ctrl = true}, -1},
                      DigitCase{"three_before_five", {press(SDL_SCANCODE_5), press(SDL_SCANCODE_3)}, {}, 2},
                      DigitCase{"keypad_four", {press(SDL_SCANCODE_KP_4)}, {}, 3},
                      DigitCase{"nine", {press(SDL_SCANCODE_9)}, {}, 7},
                      DigitCase{"zero", {press(SDL_SCANCODE_0)}, {}, 8},
                      DigitCase{"no_key", {press(SDL_SCANCODE_A)}, {}, -1}),
    [](const auto& info) { return std::string(info.param.name); });

struct EscapeCase {
  const char* name;
  // Fields a case does not name keep their defaults, so each case lists just the conditions it is
  // about.
  EscapeInputs in;
  EscapeOutcome out;
};

class EscapeCascade : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeCascade, takes_the_first_matching_action) {
  EXPECT_EQ(escape_outcome(GetParam().in), GetParam().out);
}

// Cases with several things open pin the precedence. With rulers present, an open menu or window
// takes Escape alone and leaves them, while closing the rendering panel clears them in the same
// press.
INSTANTIATE_TEST_SUITE_P(
    Cases, EscapeCascade,
    ::testing::Values(
        EscapeCase{"nothing_open_closes_the_window", {}, {.close_application_window = true}},
        EscapeCase{"an_open_menu_first_and_nothing_else",
                   {.popup_open = true, .rendering_panel_open = true, .measure_mode = true, .has_rulers = true},
                   {.action = EscapeAction::close_popup}},
        EscapeCase{"default_material_first",
                   {.default_material_window_open = true, .window_open = true, .blocked = true},
                   {.action = EscapeAction::close_default_material_window}},
        EscapeCase{"window_closes_and_keeps_rulers",
                   {.window_open = true, .measure_mode = true, .has_rulers = true, .blocked = true},
                   {.action = EscapeAction::close_window}},
        EscapeCase{"cad_panel_with_scene",
                   {.cad_panel_open = true, .cad_scene_slot_filled = true},
                   {.action = EscapeAction::close_cad_panel}},
        EscapeCase{"cad_panel_without_scene_keeps_the_window", {.cad_panel_open = true}, {}},
        EscapeCase{"rendering_panel", {.rendering_panel_open = true}, {.action = EscapeAction::close_rendering_panel}},
        EscapeCase{"trash_prompt_never_quits",
                   {.trash_prompt_open = true, .rendering_panel_open = true, .blocked = true},
                   {}},
        EscapeCase{"rulers_cleared_without_quitting",
                   {.measure_mode = true, .has_rulers = true},
                   {.clear_rulers = true}},
        EscapeCase{"rendering_panel_and_rulers",
                   {.rendering_panel_open = true, .measure_mode = true, .has_rulers = true},
                   {.action = EscapeAction::close_rendering_panel, .clear_rulers = true}}),
    [](const auto& info) { return std::string(info.param.name); });

struct DigitEffectCase {
  const char* name;
  int code;
  SceneShortcutLimits limits;
  DisplayMode3d mode;  // the display mode after the key, from shaded_wire
  // The expected return value of apply_digit_shortcut, which reports a lighting change and not a
  // mode change.
  bool lighting_changed = false;
  LightingScene3d lighting = LightingScene3d(0);  // after the key, from the scene below
  LightingScene3d lighting_before = LightingScene3d(0);
};

class DigitEffects : public ::testing::TestWithParam<DigitEffectCase> {};

// Starting from shaded_wire makes a refused key visible as an unchanged mode. The check on
// chosen_display_mode also relies on a new ViewerState not having shaded_wire there: code 2
// without surfaces must leave the two different, while code 1 must make them equal.
TEST_P(DigitEffects, change_the_display_settings_the_scene_allows) {
  const DigitEffectCase& c = GetParam();
  ViewerState state;
  state.display_mode = DisplayMode3d::shaded_wire;
  state.lighting_scene = c.lighting_before;
  EXPECT_EQ(apply_digit_shortcut(c.code, state, c.limits), c.lighting_changed);
  EXPECT_EQ(state.display_mode, c.mode);
  // The user's choice follows every mode the key sets.
  EXPECT_EQ(state.chosen_display_mode == c.mode, c.mode != DisplayMode3d::shaded_wire || c.code == 1);
  EXPECT_EQ(state.lighting_scene, c.lighting);
}

constexpr SceneShortcutLimits surfaces{.has_surfaces = true};
constexpr SceneShortcutLimits textured{.has_surfaces = true, .has_textures = true};
constexpr SceneShortcutLimits tracing{.has_surfaces = true, .path_tracing_possible = true};

// The lighting scenes run from 0 to 10 and wrap both ways: code 7 takes 4 to 3 and 0 to 10, code 8
// takes 10 to 0. They change even with empty limits, as does the switch to wireframe.
INSTANTIATE_TEST_SUITE_P(
    Cases, DigitEffects,
    ::testing::Values(
        DigitEffectCase{"one_wireframe_always", 0, {}, DisplayMode3d::wireframe},
        DigitEffectCase{"two_shaded_wire", 1, surfaces, DisplayMode3d::shaded_wire},
        DigitEffectCase{"three_without_surfaces_keeps_the_mode", 2, {}, DisplayMode3d::shaded_wire},
        DigitEffectCase{"three_shaded_fill", 2, surfaces, DisplayMode3d::shaded_fill},
        DigitEffectCase{"four_without_textures_keeps_the_mode", 3, surfaces, DisplayMode3d::shaded_wire},
        DigitEffectCase{"four_textured_fill", 3, textured, DisplayMode3d::textured_fill},
        DigitEffectCase{"five_without_path_tracing_keeps_the_mode", 4, textured, DisplayMode3d::shaded_wire},
        DigitEffectCase{"five_path_tracing", 4, tracing, DisplayMode3d::path_tracing},
        DigitEffectCase{"nine_wraps_to_the_last_scene", 7, {}, DisplayMode3d::shaded_wire, true,
                        LightingScene3d(10)},
        DigitEffectCase{"nine_steps_back", 7, {}, DisplayMode3d::shaded_wire, true, LightingScene3d(3),
                        LightingScene3d(4)},
        DigitEffectCase{"zero_wraps_to_the_first_scene", 8, {}, DisplayMode3d::shaded_wire, true,
                        LightingScene3d(0), LightingScene3d(10)}),
    [](const auto& info) { return std::string(info.param.name); });

// Each key is applied twice to one state, so the second call must undo the first. The empty limits
// show that neither toggle depends on the scene's content.
TEST(DigitEffects, six_and_seven_toggle_the_projection_and_the_drag_mode) {
  ViewerState state;
  EXPECT_FALSE(apply_digit_shortcut(5, state, {}));
  EXPECT_EQ(state.projection, gpu_3d_renderer::Projection3d::orthographic);
  apply_digit_shortcut(5, state, {});
  EXPECT_EQ(state.projection, gpu_3d_renderer::Projection3d::perspective);
  apply_digit_shortcut(6, state, {});
  EXPECT_EQ(state.drag_mode_3d, DragMode3d::rotate_model);
  apply_digit_shortcut(6, state, {});
  EXPECT_EQ(state.drag_mode_3d, DragMode3d::orbit_view);
  // Nothing here sets a display mode, so this expects the starting one, untouched by both toggles.
  EXPECT_EQ(state.display_mode, DisplayMode3d::wireframe);
}

TEST(Rulers, clearing_drops_the_placed_and_the_pending_ruler_and_the_drag) {
  MeasurementState m;
  EXPECT_FALSE(has_rulers(m));
  m.pending_start = geometry::Point{1, 2};
  EXPECT_TRUE(has_rulers(m));
  // Taken away again so that the next has_rulers check cannot pass because of the pending point.
  m.pending_start.reset();
  m.rulers.push_back({{0, 0}, {1, 1}});
  m.grabbed_end = GrabbedRulerEnd{0, measure::RulerEnd::end};
  m.snap_vertices.push_back({3, 3});
  EXPECT_TRUE(has_rulers(m));
  clear_rulers(m);
  EXPECT_FALSE(has_rulers(m));
  // A grab that outlived the rulers would refer to one that is gone.
  EXPECT_FALSE(m.grabbed_end);
  EXPECT_EQ(m.snap_vertices.size(), 1u);  // the drawing's snapping data stays
}

// The displayed file wins even while another loads. Only the file name is used, without its
// folder, and with neither file the title has no dash.
TEST(WindowTitle, names_the_displayed_then_the_loading_file) {
  EXPECT_EQ(window_title(std::nullopt, std::nullopt), "Korvaine");
  EXPECT_EQ(window_title(std::filesystem::path("/a/plan.dxf"), std::filesystem::path("/a/b.stl")),
            "plan.dxf \xE2\x80\x94 Korvaine");
  EXPECT_EQ(window_title(std::nullopt, std::filesystem::path("/a/b.stl")), "b.stl \xE2\x80\x94 Korvaine");
}

// The single byte FF, invalid in UTF-8, becomes one U+FFFD (EF BF BD). The literals are split
// before "an" because a hex escape would otherwise take in the letter a as another digit.
TEST(WindowTitle, shows_replacement_characters_for_a_name_that_is_not_utf8) {
  EXPECT_EQ(window_title(std::filesystem::path("/a/pl\xFF" "an.dxf"), std::nullopt),
            "pl\xEF\xBF\xBD" "an.dxf \xE2\x80\x94 Korvaine");
}

}  // namespace
}  // namespace korvaine::app
