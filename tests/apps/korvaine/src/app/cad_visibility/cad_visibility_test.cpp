// CAD part visibility as tables: the hidden solids of hidden parts and layers, the panel's keys
// on a small part tree, and the displayed scene with the hidden solids' transforms zeroed.
#include "apps/korvaine/src/app/cad_visibility/cad_visibility.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "apps/korvaine/src/gpu_3d_renderer/scene_gpu_data.h"
#include "tests/apps/korvaine/src/app/navigation/state_fixture.h"

namespace korvaine::app::cad_visibility {
namespace {

using Kind = CadItem::Kind;

document::Mesh3d triangle() {
  document::Mesh3d mesh;
  mesh.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  mesh.indices = {0, 1, 2};
  return mesh;
}

// Node 0 "assembly" holds mesh 0 with sub-assembly 1 (mesh 1) and its part 2 (mesh 2) under it;
// node 3 is a second root (mesh 3); node 4 names itself as parent (an invalid hierarchy: no
// parent) and holds mesh 4. Layer 0 holds meshes 3 and 1, layer 1 mesh 2 and a mesh that does
// not exist.
document::Scene3d part_tree() {
  document::Scene3d scene;
  for (int i = 0; i < 5; ++i) scene.push_mesh(triangle());
  scene.nodes = {{.parent = std::nullopt, .name = "assembly", .meshes = {0}},
                 {.parent = 0, .name = "sub", .meshes = {1}},
                 {.parent = 1, .name = "bolt", .meshes = {2}},
                 {.parent = std::nullopt, .name = "frame", .meshes = {3}},
                 {.parent = 4, .name = "loop", .meshes = {4}}};
  scene.layers = {{.name = "A", .meshes = {3, 1}}, {.name = "B", .meshes = {99, 2}}};
  return scene;
}

struct HiddenCase {
  const char* name;
  std::set<std::size_t> nodes;
  std::set<std::size_t> layers;
  std::set<std::uint32_t> solids;
};

class CollectHiddenSolids : public ::testing::TestWithParam<HiddenCase> {};

TEST_P(CollectHiddenSolids, hides_the_solids_of_hidden_parts_and_layers) {
  const HiddenCase& c = GetParam();
  const auto hidden = collect_hidden_solids(part_tree(), c.nodes, c.layers);
  EXPECT_EQ(std::set<std::uint32_t>(hidden.begin(), hidden.end()), c.solids);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CollectHiddenSolids,
    ::testing::Values(HiddenCase{"nothing_hidden", {}, {}, {}},
                      HiddenCase{"a_hidden_parent_hides_its_children", {0}, {}, {0, 1, 2}},
                      HiddenCase{"a_hidden_sub_assembly", {1}, {}, {1, 2}},
                      // Showing the parent again: the child hidden by itself stays hidden.
                      HiddenCase{"the_parent_shown_again", {2}, {}, {2}},
                      HiddenCase{"a_hidden_layer_hides_solids_of_visible_nodes", {}, {0}, {1, 3}},
                      HiddenCase{"a_missing_solid_of_a_layer_is_ignored", {}, {1}, {2}},
                      HiddenCase{"a_parent_not_before_its_node_is_no_parent", {4}, {}, {4}},
                      HiddenCase{"indices_outside_the_tree_are_ignored", {9}, {7}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VisibleCadItems, lists_layers_then_the_expanded_tree) {
  const document::Scene3d scene = part_tree();
  EXPECT_EQ(visible_cad_items(scene, {}),
            (std::vector<CadItem>{{Kind::layer, 0}, {Kind::layer, 1}, {Kind::node, 0}, {Kind::node, 3}, {Kind::node, 4}}));
  EXPECT_EQ(visible_cad_items(scene, {0, 1}),
            (std::vector<CadItem>{{Kind::layer, 0}, {Kind::layer, 1}, {Kind::node, 0}, {Kind::node, 1},
                                  {Kind::node, 2}, {Kind::node, 3}, {Kind::node, 4}}));
  EXPECT_EQ(visible_cad_items(scene, {1}).size(), 5u) << "a child of a collapsed node stays out of view";
}

struct PartRowsCase {
  const char* name;
  std::vector<std::optional<std::uint32_t>> parents;  // one node per entry
  std::set<std::size_t> expanded;
  std::vector<CadPartRow> rows;
};

class CadPartRows : public ::testing::TestWithParam<PartRowsCase> {};

TEST_P(CadPartRows, lists_roots_and_children_by_index_depth_first) {
  const PartRowsCase& c = GetParam();
  document::Scene3d scene;
  for (const auto& parent : c.parents) scene.nodes.push_back({.parent = parent, .name = "n"});
  EXPECT_EQ(cad_part_rows(scene, c.expanded), c.rows);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CadPartRows,
    ::testing::Values(
        PartRowsCase{"collapsed_roots_only", {std::nullopt, 0, std::nullopt}, {}, {{0, 0, true}, {2, 0, false}}},
        // Children of 0 come by index (1 before 3), each subtree before the next sibling.
        PartRowsCase{"children_by_index_before_the_next_sibling",
                     {std::nullopt, 0, 1, 0, std::nullopt},
                     {0, 1},
                     {{0, 0, true}, {1, 1, true}, {2, 2, false}, {3, 1, false}, {4, 0, false}}},
        PartRowsCase{"a_parent_not_below_the_node_makes_a_root",
                     {2, std::nullopt, std::nullopt, 3},
                     {0, 1, 2, 3},
                     {{0, 0, false}, {1, 0, false}, {2, 0, false}, {3, 0, false}}},
        PartRowsCase{"an_expanded_child_under_a_collapsed_parent_stays_out",
                     {std::nullopt, 0, 1},
                     {1},
                     {{0, 0, true}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CadPartRowsDepth, a_chain_of_100000_nodes_lists_without_recursion) {
  document::Scene3d scene;
  constexpr std::size_t count = 100000;
  std::set<std::size_t> expanded;
  for (std::size_t i = 0; i < count; ++i) {
    scene.nodes.push_back({.parent = i == 0 ? std::nullopt : std::optional<std::uint32_t>(std::uint32_t(i - 1))});
    expanded.insert(i);
  }
  const std::vector<CadPartRow> rows = cad_part_rows(scene, expanded);
  ASSERT_EQ(rows.size(), count);
  EXPECT_EQ(rows.back(), (CadPartRow{count - 1, count - 1, false}));
}

TEST(CadPartRowsDepth, collapsing_and_expanding_again_restores_the_subtree) {
  document::Scene3d scene = part_tree();
  std::set<std::size_t> expanded{0, 1};
  const std::vector<CadPartRow> open = cad_part_rows(scene, expanded);
  expanded.erase(0);
  EXPECT_EQ(cad_part_rows(scene, expanded).size(), 3u) << "the subtree of node 0 is out of the list";
  expanded.insert(0);
  EXPECT_EQ(cad_part_rows(scene, expanded), open) << "node 1 kept its expanded state";
}

TEST(CadPanelKeys, move_expand_collapse_and_toggle) {
  const document::Scene3d scene = part_tree();
  CadVisibility v;
  struct Step {
    CadKey key;
    CadItem selected;
    bool changed = false;
  };
  const std::vector<Step> steps = {
      {CadKey::down, {Kind::layer, 0}},  // nothing selected: the first row
      {CadKey::space, {Kind::layer, 0}, true},
      {CadKey::down, {Kind::layer, 1}},
      {CadKey::down, {Kind::node, 0}},
      {CadKey::right, {Kind::node, 0}},  // expands
      {CadKey::down, {Kind::node, 1}},
      {CadKey::right, {Kind::node, 1}},
      {CadKey::down, {Kind::node, 2}},
      {CadKey::right, {Kind::node, 2}},  // no children: nothing to expand
      {CadKey::left, {Kind::node, 1}},   // not expanded: the parent
      {CadKey::left, {Kind::node, 1}},   // expanded: collapses
      {CadKey::left, {Kind::node, 0}},
      {CadKey::space, {Kind::node, 0}, true},
      {CadKey::down, {Kind::node, 1}},
      {CadKey::down, {Kind::node, 3}},
      {CadKey::down, {Kind::node, 4}},
      {CadKey::down, {Kind::node, 4}},  // the last stays
      {CadKey::left, {Kind::node, 4}},  // its parent is not valid: nothing
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto visible = visible_cad_items(scene, v.expanded_nodes);
    v.scroll_to_selection = false;
    EXPECT_EQ(apply_cad_key(v, scene, visible, steps[i].key), steps[i].changed) << "step " << i;
    EXPECT_EQ(v.selected, steps[i].selected) << "step " << i;
  }
  EXPECT_EQ(v.hidden_layers, std::set<std::size_t>{0});
  EXPECT_EQ(v.hidden_nodes, std::set<std::size_t>{0});
  EXPECT_EQ(v.expanded_nodes, std::set<std::size_t>{0});
}

TEST(CadPanelKeys, up_from_outside_the_rows_selects_the_last_and_the_first_stays) {
  const document::Scene3d scene = part_tree();
  CadVisibility v;
  v.selected = {Kind::node, 2};  // inside a collapsed node: not among the rows
  const auto visible = visible_cad_items(scene, {});
  apply_cad_key(v, scene, visible, CadKey::up);
  EXPECT_EQ(v.selected, (CadItem{Kind::node, 4}));
  EXPECT_TRUE(v.scroll_to_selection);
  v.selected = {Kind::layer, 0};
  apply_cad_key(v, scene, visible, CadKey::up);
  EXPECT_EQ(v.selected, (CadItem{Kind::layer, 0}));
  EXPECT_FALSE(apply_cad_key(v, scene, {}, CadKey::down)) << "no rows, nothing to select";
}

class ApplyHiddenSolids : public test_support::StateFixture {};

TEST_F(ApplyHiddenSolids, the_displayed_scene_zeroes_the_hidden_solids_only) {
  auto model = std::make_shared<document::LoadedModel>();
  model->scene = part_tree();
  auto built = gpu_3d_renderer::build_scene_gpu_data(*model->scene, {}, {});
  ASSERT_TRUE(built) << built.error();
  state->model = model;
  state->cad_scene_slot = *built;
  state->atlases = *built;
  state->cad_visibility.hidden_nodes = {1};
  const Clock::time_point now = Clock::now();
  apply_hidden_solids(*state, now);
  ASSERT_TRUE(state->atlases);
  const auto& records = state->atlases->transforms->transforms;
  ASSERT_EQ(records.size(), 6u);  // the identity, then one per mesh
  for (std::size_t mesh = 0; mesh < 5; ++mesh) {
    const bool zero = std::all_of(records[mesh + 1].model.begin(), records[mesh + 1].model.end(),
                                  [](float x) { return x == 0; });
    EXPECT_EQ(zero, mesh == 1 || mesh == 2) << "mesh " << mesh;
  }
  EXPECT_EQ(state->view_change_time, now);
  // The slot keeps the unfiltered transforms, so showing the part again needs no rebuild.
  EXPECT_EQ(state->cad_scene_slot->transforms, built->transforms);
  state->cad_visibility.hidden_nodes.clear();
  apply_hidden_solids(*state, now);
  const auto& shown = state->atlases->transforms->transforms;
  EXPECT_FALSE(std::all_of(shown[2].model.begin(), shown[2].model.end(), [](float x) { return x == 0; }));
}

TEST_F(ApplyHiddenSolids, nothing_changes_without_a_scene_slot) {
  auto model = std::make_shared<document::LoadedModel>();
  model->scene = part_tree();
  state->model = model;
  state->cad_visibility.hidden_nodes = {0};
  apply_hidden_solids(*state, Clock::now());
  EXPECT_FALSE(state->atlases);
  EXPECT_FALSE(state->view_change_time);
}

}  // namespace
}  // namespace korvaine::app::cad_visibility
