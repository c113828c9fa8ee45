// The Layers window's rows in a headless ImGui window: check boxes edit the hidden names, a
// press in a row selects it, and a keyboard move centres the selected row once.
#include "apps/korvaine/src/app/ui/layers_window.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/apps/korvaine/src/app/ui/headless_window.h"

namespace korvaine::app::ui {
namespace {

using test_support::HeadlessWindow;

class LayersWindowRows : public ::testing::Test {
 protected:
  // The centre of row `i`'s check box: rows start at the window padding, one frame height plus
  // the item spacing apart.
  static ImVec2 check_box(std::size_t i) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const float h = ImGui::GetFrameHeight();
    return {style.WindowPadding.x + h / 2, style.WindowPadding.y + float(i) * (h + style.ItemSpacing.y) + h / 2};
  }
  std::function<void()> body() {
    return [this] { changed_frames += layers_window_contents(names, hidden, layers) ? 1 : 0; };
  }

  HeadlessWindow window{{320, 400}};
  std::vector<std::string> names{"Walls", "walls", "Doors"};
  std::set<std::string> hidden;
  windows::LayersWindowState layers;
  int changed_frames = 0;
};

TEST_F(LayersWindowRows, names_differing_in_case_are_two_layers_and_unchecking_all_hides_all) {
  window.frame(body());
  window.click(body(), check_box(1));
  EXPECT_EQ(hidden, (std::set<std::string>{"walls"}));
  EXPECT_EQ(layers.selected, 1u) << "a click on the check box selects its row";
  window.click(body(), check_box(0));
  window.click(body(), check_box(2));
  EXPECT_EQ(hidden, (std::set<std::string>{"Walls", "walls", "Doors"}));
  EXPECT_EQ(changed_frames, 3);
  window.click(body(), check_box(0));
  EXPECT_EQ(hidden, (std::set<std::string>{"walls", "Doors"})) << "checking one shows only that one";
}

TEST_F(LayersWindowRows, a_press_on_the_name_selects_the_row_without_toggling) {
  window.frame(body());
  const ImVec2 box = check_box(2);
  window.click(body(), {box.x + 120, box.y});
  EXPECT_EQ(layers.selected, 2u);
  EXPECT_TRUE(hidden.empty());
  EXPECT_EQ(changed_frames, 0);
}

TEST_F(LayersWindowRows, a_scroll_request_centres_a_far_row_once) {
  names.clear();
  for (int i = 0; i < 200; ++i) names.push_back("Layer " + std::to_string(i));
  window.frame(body());
  EXPECT_EQ(HeadlessWindow::child_scroll_y("layers_window_contents"), 0.0f);
  layers.selected = 150;
  layers.scroll_to_selection = true;
  window.frame(body());
  window.frame(body());  // the scroll set in a frame applies in the next one
  EXPECT_FALSE(layers.scroll_to_selection) << "the request is used once";
  const float scroll = HeadlessWindow::child_scroll_y("layers_window_contents");
  const ImGuiStyle& style = ImGui::GetStyle();
  const float pitch = ImGui::GetFrameHeight() + style.ItemSpacing.y;
  const float visible = 400 - 2 * style.WindowPadding.y;
  const float row_centre = 150 * pitch + ImGui::GetFrameHeight() / 2;
  EXPECT_NEAR(scroll + visible / 2, row_centre, pitch) << "the selected row sits in the middle";
  window.frame(body());
  EXPECT_EQ(HeadlessWindow::child_scroll_y("layers_window_contents"), scroll) << "and stays put afterwards";
}

TEST(SetLayerShown, shows_and_hides_by_exact_name) {
  std::set<std::string> hidden{"A", "a"};
  set_layer_shown(hidden, "A", true);
  EXPECT_EQ(hidden, (std::set<std::string>{"a"}));
  set_layer_shown(hidden, "B", false);
  set_layer_shown(hidden, "B", false);
  EXPECT_EQ(hidden, (std::set<std::string>{"B", "a"}));
}

}  // namespace
}  // namespace korvaine::app::ui
