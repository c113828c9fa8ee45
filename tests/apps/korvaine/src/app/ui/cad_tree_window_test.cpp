// The CAD layers and parts window's content in a headless ImGui window: the row order it
// reports (the order the keys walk), the check boxes and the expander, and the indent rule.
#include "apps/korvaine/src/app/ui/cad_tree_window.h"

#include <gtest/gtest.h>

#include "apps/korvaine/src/app/cad_visibility/cad_visibility.h"
#include "tests/apps/korvaine/src/app/ui/headless_window.h"

namespace korvaine::app::ui {
namespace {

using Kind = CadItem::Kind;
using test_support::HeadlessWindow;

// Node 0 "assembly" with children 1 "sub" (child 2 "bolt") and 3 "nut"; node 4 a second root.
document::Scene3d assembly(bool with_layers) {
  document::Scene3d scene;
  scene.nodes = {{.parent = std::nullopt, .name = "assembly"},
                 {.parent = 0, .name = "sub"},
                 {.parent = 1, .name = "bolt"},
                 {.parent = 0, .name = "nut"},
                 {.parent = std::nullopt, .name = "frame"}};
  if (with_layers) scene.layers = {{.name = "Layer A"}, {.name = "Layer B"}};
  return scene;
}

class CadTreeWindow : public ::testing::Test {
 protected:
  std::function<void()> body() {
    return [this] {
      last = cad_tree_window_contents(scene, visibility);
      changed_frames += last.changed ? 1 : 0;
    };
  }
  // Row `i` of the drawn list counting both section headers (0 = "Layers" header).
  static float line_y(std::size_t i) {
    const float h = ImGui::GetFrameHeight();
    return ImGui::GetStyle().WindowPadding.y + float(i) * (h + ImGui::GetStyle().ItemSpacing.y) + h / 2;
  }
  static float left(float offset) { return ImGui::GetStyle().WindowPadding.x + offset; }

  HeadlessWindow window{{300, 360}};
  document::Scene3d scene = assembly(true);
  CadVisibility visibility;
  CadTreeFrame last;
  int changed_frames = 0;
};

TEST_F(CadTreeWindow, reports_the_rows_as_drawn_layers_first_as_the_keys_walk_them) {
  visibility.expanded_nodes = {0};
  window.frame(body());
  EXPECT_EQ(last.rows, (std::vector<CadItem>{{Kind::layer, 0}, {Kind::layer, 1}, {Kind::node, 0}, {Kind::node, 1},
                                             {Kind::node, 3}, {Kind::node, 4}}));
  EXPECT_EQ(last.rows, cad_visibility::visible_cad_items(scene, visibility.expanded_nodes));
  EXPECT_FALSE(last.changed);
}

TEST_F(CadTreeWindow, a_scene_without_layers_lists_only_parts) {
  scene = assembly(false);
  window.frame(body());
  EXPECT_EQ(last.rows, (std::vector<CadItem>{{Kind::node, 0}, {Kind::node, 4}}));
  // The first line is then the "Parts" header and the next the first part: its check box hides it.
  const float h = ImGui::GetFrameHeight();
  window.click(body(), {left(20 + h / 2), line_y(1)});
  EXPECT_EQ(visibility.hidden_nodes, (std::set<std::size_t>{0}));
}

TEST_F(CadTreeWindow, check_boxes_edit_the_hidden_sets_and_select_their_row) {
  window.frame(body());
  const float h = ImGui::GetFrameHeight();
  window.click(body(), {left(h / 2), line_y(2)});  // layer 1
  EXPECT_EQ(visibility.hidden_layers, (std::set<std::size_t>{1}));
  EXPECT_EQ(visibility.selected, (CadItem{Kind::layer, 1}));
  window.click(body(), {left(20 + h / 2), line_y(5)});  // part 4 (line 3 is the "Parts" header)
  EXPECT_EQ(visibility.hidden_nodes, (std::set<std::size_t>{4}));
  EXPECT_EQ(visibility.selected, (CadItem{Kind::node, 4}));
  window.click(body(), {left(20 + h / 2), line_y(5)});
  EXPECT_TRUE(visibility.hidden_nodes.empty());
  EXPECT_EQ(changed_frames, 3);
}

TEST_F(CadTreeWindow, the_expander_opens_and_closes_a_part_and_selects_it) {
  window.frame(body());
  window.click(body(), {left(10), line_y(4)});  // part 0's expander
  EXPECT_EQ(visibility.expanded_nodes, (std::set<std::size_t>{0}));
  EXPECT_EQ(visibility.selected, (CadItem{Kind::node, 0}));
  window.frame(body());
  EXPECT_EQ(last.rows.size(), 6u) << "sub and nut are listed under assembly";
  window.click(body(), {left(10), line_y(4)});
  EXPECT_TRUE(visibility.expanded_nodes.empty());
  EXPECT_EQ(changed_frames, 0) << "expanding changes no hidden set";
}

TEST_F(CadTreeWindow, a_press_on_a_name_selects_without_toggling) {
  window.frame(body());
  window.click(body(), {left(150), line_y(1)});
  EXPECT_EQ(visibility.selected, (CadItem{Kind::layer, 0}));
  EXPECT_TRUE(visibility.hidden_layers.empty());
}

struct IndentCase {
  std::size_t depth;
  float indent;
};

class CadRowIndent : public ::testing::TestWithParam<IndentCase> {};

TEST_P(CadRowIndent, is_22_points_a_level_up_to_12_levels) {
  EXPECT_FLOAT_EQ(cad_row_indent_pt(GetParam().depth), GetParam().indent);
}

INSTANTIATE_TEST_SUITE_P(Table, CadRowIndent,
                         ::testing::Values(IndentCase{0, 0}, IndentCase{1, 22}, IndentCase{12, 264},
                                           IndentCase{13, 264}, IndentCase{100000, 264}));

}  // namespace
}  // namespace korvaine::app::ui
