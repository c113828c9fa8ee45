#include "apps/korvaine/src/app/update/keys.h"

#include <SDL2/SDL_scancode.h>
#include <gtest/gtest.h>

namespace korvaine::app {
namespace {

shell::KeyPress press(SDL_Scancode code, bool shift = false) {
  return {.scancode = int32_t(code), .shift = shift};
}

struct DigitCase {
  const char* name;
  std::vector<shell::KeyPress> presses;
  shell::HeldModifiers held;
  int code;
};

class DigitShortcuts : public ::testing::TestWithParam<DigitCase> {};

TEST_P(DigitShortcuts, map_keys_to_codes) {
  EXPECT_EQ(digit_shortcut_code(GetParam().presses, GetParam().held), GetParam().code);
}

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
  EscapeInputs in;
  EscapeOutcome out;
};

class EscapeCascade : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeCascade, takes_the_first_matching_action) {
  EXPECT_EQ(escape_outcome(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EscapeCascade,
    ::testing::Values(
        EscapeCase{"nothing_open_closes_the_window", {}, {.close_application_window = true}},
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

TEST(WindowTitle, names_the_displayed_then_the_loading_file) {
  EXPECT_EQ(window_title(std::nullopt, std::nullopt), "Korvaine");
  EXPECT_EQ(window_title(std::filesystem::path("/a/plan.dxf"), std::filesystem::path("/a/b.stl")),
            "plan.dxf \xE2\x80\x94 Korvaine");
  EXPECT_EQ(window_title(std::nullopt, std::filesystem::path("/a/b.stl")), "b.stl \xE2\x80\x94 Korvaine");
}

TEST(WindowTitle, shows_replacement_characters_for_a_name_that_is_not_utf8) {
  EXPECT_EQ(window_title(std::filesystem::path("/a/pl\xFF" "an.dxf"), std::nullopt),
            "pl\xEF\xBF\xBD" "an.dxf \xE2\x80\x94 Korvaine");
}

}  // namespace
}  // namespace korvaine::app
