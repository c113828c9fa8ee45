// The 2D tools bar's state rules: the White background button writes only the preference of
// the drawing's kind and saves it, and the window buttons open and close their window; in a
// headless ImGui frame the bar draws its icons in the visuals of its frame.
#include "apps/korvaine/src/app/ui/tools_2d_bar.h"

#include <gtest/gtest.h>

#include "apps/korvaine/src/document/document.h"
#include "tests/apps/korvaine/src/app/ui/ui_frames.h"

namespace korvaine::app::ui {
namespace {

// One press of the button: the stored choices before it and those expected after it. An empty
// optional means that no choice is stored, and the drawing's own background then decides what is
// shown.
struct WhiteCase {
  const char* name;
  const char* path;
  std::uint32_t hint;  // the drawing's own background
  std::optional<bool> white_cad, white_svg;
  std::optional<bool> expected_cad, expected_svg;
};

class WhiteBackground : public ::testing::TestWithParam<WhiteCase> {};

// Sets up a drawing and the two stored choices, toggles once and checks both choices, so a write
// to the wrong kind fails as well.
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
  // Stands in for the disk: it keeps a copy of what each call hands over and reports success.
  state.save_preferences = [&](const Preferences& p) -> base::Result<void> {
    saved.push_back(p);
    return {};
  };
  // Must be read before the toggle, which changes what this function returns.
  const bool was_white = shows_white_background(state);
  toggle_white_background(state);
  EXPECT_EQ(state.preferences.white_background_cad, c.expected_cad);
  EXPECT_EQ(state.preferences.white_background_svg, c.expected_svg);
  EXPECT_EQ(shows_white_background(state), !was_white);
  // The size is asserted first because the next line reads saved[0].
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].white_background_svg, c.expected_svg);
}

// The stored value is the opposite of what is shown, not of what was stored. The first row has no
// choice and a dark hint, so white is not shown and true is stored; the last has a white hint, so
// false is stored. The upper-case SVGZ row shows that the case of the extension does not matter.
INSTANTIATE_TEST_SUITE_P(
    Table, WhiteBackground,
    ::testing::Values(
        WhiteCase{"svg_on_its_own_dark_hint", "a.svg", document::dark_canvas_background, std::nullopt, std::nullopt,
                  std::nullopt, true},
        WhiteCase{"svg_on_white_keeps_the_cad_choice", "b.SVGZ", document::white_background, false, true, false, false},
        WhiteCase{"dxf_on_white", "plan.dxf", document::dark_canvas_background, true, std::nullopt, false, std::nullopt},
        WhiteCase{"dwg_on_its_white_hint", "plan.dwg", document::white_background, std::nullopt, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The new choice stays in the preferences even when saving it fails, so the button still takes
// effect in the running session.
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
  // Holding a scene is what makes this model a 3D one. The choice is true at this point, so a
  // toggle that wrongly treated the scene as a CAD drawing would turn it to false.
  scene->scene.emplace();
  state.model = scene;
  toggle_white_background(state);
  EXPECT_EQ(state.preferences.white_background_cad, true);
}

// One slot holds the open window, so opening the preferences replaces the layers without a
// separate close. A second press on the same kind empties the slot.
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

// Measure off clears the rulers and the snapping state; on again collects the snap geometry of
// the drawing on display afresh.
TEST(Tools2dBarMeasure, off_and_on_again_rebuilds_the_snap_geometry_with_no_rulers) {
  UiFrames ui;
  ASSERT_TRUE(ui.fonts_loaded());
  auto model = std::make_shared<document::LoadedModel>();
  model->path = "plan.dxf";
  geometry2d::GeometryList lines;
  lines.emplace_back(geometry2d::Line{{0, 0}, {100, 0}});
  lines.emplace_back(geometry2d::Line{{100, 0}, {100, 60}});
  model->items.push_back(geometry2d::new_drawing_item("0", std::move(lines), {}));
  ui.state.model = model;
  ui.body = [](UpdateContext& u) { tools_2d_bar_contents(u); };
  ASSERT_TRUE(ui.click("frame", "Measure"));
  ASSERT_TRUE(ui.state.measure_mode);
  // A copy, not a reference, because the presses below clear the list and fill it again.
  const std::vector<geometry::Point> snap = ui.state.measurement.snap_vertices;
  EXPECT_FALSE(snap.empty());
  // Plants state that must not survive: a ruler, a half-finished measurement and a snap point at
  // (7, 7), which lies on neither line of the drawing.
  ui.state.measurement.rulers.push_back({});
  ui.state.measurement.pending_start = geometry::Point{1, 2};
  ui.state.measurement.snap_vertices.push_back({7, 7});

  ASSERT_TRUE(ui.click("frame", "Measure"));
  EXPECT_FALSE(ui.state.measure_mode);
  EXPECT_TRUE(ui.state.measurement.rulers.empty());
  EXPECT_FALSE(ui.state.measurement.pending_start);
  EXPECT_TRUE(ui.state.measurement.snap_vertices.empty());

  ASSERT_TRUE(ui.click("frame", "Measure"));
  EXPECT_TRUE(ui.state.measure_mode);
  EXPECT_TRUE(ui.state.measurement.rulers.empty());
  // Equality with the first list shows that the points were collected again and that the planted
  // (7, 7) is gone.
  EXPECT_EQ(ui.state.measurement.snap_vertices, snap);
}

// One pairing of desktop theme and frame in which the two call for opposite text colours, so that
// the vertices tell which one the bar used.
struct LookCase {
  const char* name;
  bool desktop_light;
  std::optional<bool> white_background;
  ImU32 icon_color;   // the text colour of the frame's visuals
  ImU32 theme_color;  // the desktop theme's text colour, which the bar must not use
};

class Tools2dBarLook : public ::testing::TestWithParam<LookCase> {};

// Over a dark drawing the frame is dark whatever the desktop theme, so a light theme's black
// icons would vanish in it; the icons follow the frame.
TEST_P(Tools2dBarLook, draws_its_icons_in_the_visuals_of_its_frame) {
  const LookCase& c = GetParam();
  UiFrames ui;
  ASSERT_TRUE(ui.fonts_loaded());
  // Has to come after UiFrames is constructed, since its constructor sets the dark style.
  if (c.desktop_light) ImGui::StyleColorsLight();
  auto model = std::make_shared<document::LoadedModel>();
  model->path = "plan.dxf";
  model->adapted_background = document::dark_canvas_background;
  ui.state.model = model;
  ui.state.preferences.white_background_cad = c.white_background;
  ui.body = [](UpdateContext& u) { tools_2d_bar_contents(u); };
  ui.frame();
  // The window keeps the vertices of its last frame until it is begun again, so they can still be
  // read after frame() has rendered.
  ImGuiWindow* window = ImGui::FindWindowByName("frame");
  ASSERT_NE(window, nullptr);
  int icon = 0, theme = 0;
  // Counts vertices by exact colour, alpha included, so the transparent edge of anti-aliased
  // shapes is not counted.
  for (const ImDrawVert& v : window->DrawList->VtxBuffer) {
    icon += v.col == c.icon_color;
    theme += v.col == c.theme_color;
  }
  // The threshold asks for far more than a stray shape or two, while a single vertex in the
  // theme's colour is enough to fail the next check.
  EXPECT_GT(icon, 100);
  EXPECT_EQ(theme, 0);
}

// The first row has no stored choice, so the dark hint gives a dark frame and white icons under a
// light desktop. In the second the stored choice overrides the same dark hint, giving a white
// frame and black icons under a dark desktop.
INSTANTIATE_TEST_SUITE_P(Table, Tools2dBarLook,
                         ::testing::Values(LookCase{"dark_drawing_light_desktop", true, std::nullopt,
                                                    IM_COL32(255, 255, 255, 255), IM_COL32(0, 0, 0, 255)},
                                           LookCase{"white_drawing_dark_desktop", false, true,
                                                    IM_COL32(0, 0, 0, 255), IM_COL32(255, 255, 255, 255)}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvaine::app::ui
