// The 2D tools bar's state rules: the White background button writes only the preference of
// the drawing's kind and saves it, and the window buttons open and close their window.
#include "apps/korvaine/src/app/ui/tools_2d_bar.h"

#include <gtest/gtest.h>

#include "apps/korvaine/src/document/document.h"

namespace korvaine::app::ui {
namespace {

struct WhiteCase {
  const char* name;
  const char* path;
  std::uint32_t hint;  // the drawing's own background
  std::optional<bool> white_cad, white_svg;
  std::optional<bool> expected_cad, expected_svg;
};

class WhiteBackground : public ::testing::TestWithParam<WhiteCase> {};

TEST_P(WhiteBackground, stores_the_opposite_for_the_drawing_kind_and_saves) {
  const WhiteCase& c = GetParam();
  ViewerState state;
  auto model = std::make_shared<document::LoadedModel>();
  model->path = c.path;
  model->adapted_background = c.hint;
  state.model = model;
  state.preferences.white_background_cad = c.white_cad;
  state.preferences.white_background_svg = c.white_svg;
  std::vector<Preferences> saved;
  state.save_preferences = [&](const Preferences& p) -> base::Result<void> {
    saved.push_back(p);
    return {};
  };
  const bool was_white = shows_white_background(state);
  toggle_white_background(state);
  EXPECT_EQ(state.preferences.white_background_cad, c.expected_cad);
  EXPECT_EQ(state.preferences.white_background_svg, c.expected_svg);
  EXPECT_EQ(shows_white_background(state), !was_white);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].white_background_svg, c.expected_svg);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WhiteBackground,
    ::testing::Values(
        WhiteCase{"svg_on_its_own_dark_hint", "a.svg", document::dark_canvas_background, std::nullopt, std::nullopt,
                  std::nullopt, true},
        WhiteCase{"svg_on_white_keeps_the_cad_choice", "b.SVGZ", document::white_background, false, true, false, false},
        WhiteCase{"dxf_on_white", "plan.dxf", document::dark_canvas_background, true, std::nullopt, false, std::nullopt},
        WhiteCase{"dwg_on_its_white_hint", "plan.dwg", document::white_background, std::nullopt, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WhiteBackground, a_failed_save_becomes_the_status_error_and_a_3d_scene_is_left_alone) {
  ViewerState state;
  auto model = std::make_shared<document::LoadedModel>();
  model->path = "plan.dxf";
  state.model = model;
  state.save_preferences = [](const Preferences&) -> base::Result<void> { return base::make_error("disk full"); };
  toggle_white_background(state);
  EXPECT_EQ(state.status_error, "disk full");
  EXPECT_EQ(state.preferences.white_background_cad, true);

  auto scene = std::make_shared<document::LoadedModel>();
  scene->path = "part.stl";
  scene->scene.emplace();
  state.model = scene;
  toggle_white_background(state);
  EXPECT_EQ(state.preferences.white_background_cad, true);
}

TEST(ToggleWindow, opens_the_window_or_closes_it_when_it_is_the_one_open) {
  using Kind = OpenWindow::Kind;
  WindowState window;
  toggle_window(window, Kind::layers);
  EXPECT_TRUE(window.open_window.is(Kind::layers));
  toggle_window(window, Kind::preferences);
  EXPECT_TRUE(window.open_window.is(Kind::preferences));
  toggle_window(window, Kind::preferences);
  EXPECT_TRUE(window.open_window.none());
}

}  // namespace
}  // namespace korvaine::app::ui
