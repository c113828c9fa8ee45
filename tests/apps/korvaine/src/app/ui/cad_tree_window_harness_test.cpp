// The CAD layers and parts window in the application's window over a small assembly (a fake
// STEP importer stands in for the CAD converter): Down follows the rows as drawn, layers first;
// a part's check box hides it, and it stays hidden after the window is closed and opened again;
// the window with the assembly expanded then matches its reviewed reference.
#include <SDL2/SDL_scancode.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <fstream>

#include "apps/korvaine/src/app/loader/model_importers.h"
#include "tests/apps/korvaine/src/app/ui/window_steps.h"

namespace korvaine::test_support {
namespace {

namespace fs = std::filesystem;
using Kind = app::CadItem::Kind;

document::Mesh3d triangle(double z) {
  document::Mesh3d mesh;
  mesh.positions = {0, 0, z, 1, 0, z, 0, 1, z};
  mesh.indices = {0, 1, 2};
  return mesh;
}

// "assembly" (node 0) holds "bolt" (node 1, mesh 0); "plate" (node 2, mesh 1) is a second root;
// layer "Hidden edges" holds mesh 2.
document::ImportedContent assembly(const document::ImportRequest&) {
  document::ImportedContent content;
  document::Scene3d scene;
  for (int i = 0; i < 3; ++i) scene.push_mesh(triangle(i));
  scene.nodes = {{.parent = std::nullopt, .name = "assembly"},
                 {.parent = 0, .name = "bolt", .meshes = {0}},
                 {.parent = std::nullopt, .name = "plate", .meshes = {1}}};
  scene.layers = {{.name = "Hidden edges", .meshes = {2}}};
  scene.has_cad_structure = true;
  scene.bounds.min = {0, 0, 0};
  scene.bounds.max = {1, 1, 2};
  content.scene = std::move(scene);
  return content;
}

app::loader::SharedFormatTable fake_step_rows() {
  std::vector<document::ModelFormatRow> rows = app::loader::model_importers();
  for (document::ModelFormatRow& row : rows) {
    if (row.name == "STEP/STP") row.importer = assembly;
  }
  return std::make_shared<const std::vector<document::ModelFormatRow>>(std::move(rows));
}

fs::path reference_folder() { return KORVAINE_WINDOW_REFERENCES; }

// The id of part `node`'s check box in the window's "Parts" section.
ImGuiID part_check_box(ImGuiWindow& window, int node) {
  const ImGuiID parts = window.GetID("parts");
  const ImGuiID row = ImHashData(&node, sizeof node, parts);
  return ImHashStr("##shown", 0, row);
}

TEST(CadTreeWindowApp, keys_follow_the_drawn_rows_and_a_hidden_part_stays_hidden) {
  WindowHarness harness({.rows = fake_step_rows()});
  const fs::path model = harness.work() / "assembly.step";
  std::ofstream(model) << "ISO-10303-21;";
  harness.arguments() = {model.string()};
  const fs::path shot = test_artifacts() / "cad_tree_assembly.png";
  const auto selection = [](HarnessFrame& f) { return f.app.state().cad_visibility.selected; };
  // Down once the previous press has been seen, and the row it selected.
  const auto down_selects = [&](app::CadItem expected) {
    return [&, expected](HarnessFrame& f) {
      EXPECT_EQ(selection(f), expected) << "Down does not follow the drawn rows";
      f.key(SDL_SCANCODE_DOWN);
      return true;
    };
  };
  run_harness_steps(harness, {
      [](HarnessFrame& f) {
        const app::ViewerState& s = f.app.state();
        if (!f.app.graphics_ready() || !s.model || s.loading_path || !s.cad_scene_slot) return false;
        f.app.window().cad_panel_open = true;
        return true;
      },
      // Down until the first row is selected (the window takes the keys once it is drawn), then
      // the layer, the two roots (the assembly is collapsed).
      [&, pressed_at = std::uint64_t(0)](HarnessFrame& f) mutable {
        if (selection(f).kind != Kind::none) return true;
        if (pressed_at == 0 || f.index >= pressed_at + 3) {
          f.key(SDL_SCANCODE_DOWN);
          pressed_at = f.index;
        }
        return false;
      },
      down_selects({Kind::layer, 0}),
      down_selects({Kind::node, 0}),
      [&](HarnessFrame& f) {
        EXPECT_EQ(selection(f), (app::CadItem{Kind::node, 2}));
        return true;
      },
      // Part 2's check box, found by moving the pointer down the check box column.
      click_when_hovered(
          "korvaine_cad_panel", [](ImGuiWindow& window) { return part_check_box(window, 2); },
          [] { return ImGui::GetStyle().WindowPadding.x + 20 + ImGui::GetFrameHeight() / 2; },
          "the check box of part 2", 5),
      [&](HarnessFrame& f) {
        EXPECT_EQ(f.app.state().cad_visibility.hidden_nodes, std::set<std::size_t>{2});
        EXPECT_EQ(selection(f), (app::CadItem{Kind::node, 2}));
        f.app.window().cad_panel_open = false;
        return true;
      },
      [](HarnessFrame& f) {
        f.app.window().cad_panel_open = true;
        return true;
      },
      [](HarnessFrame& f) {
        app::CadVisibility& cad = f.app.state().cad_visibility;
        EXPECT_TRUE(f.app.window().cad_panel_open);
        EXPECT_EQ(cad.hidden_nodes, std::set<std::size_t>{2}) << "closing the window showed the part";
        // The assembly expanded for the picture: the bolt one level in, the plate unticked and
        // selected, the pointer away from the window.
        cad.expanded_nodes = {0};
        f.move_pointer(1095, 755);
        return true;
      },
      scene_settled(model),
      capture_into(shot),
      captures_written(harness, 1),
  });
  EXPECT_EQ(compare_with_reference(shot, reference_folder() / "cad_tree_assembly.png", capture_tolerance(0.002)), "");
}

}  // namespace
}  // namespace korvaine::test_support
