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
  enum class Step { wait, open, down, scan, toggled, reopen, check, capture, captured, done } step = Step::wait;
  std::uint64_t at = 0;
  std::vector<app::CadItem> seen;
  // Part 2's check box, found by moving the pointer down the check box column.
  HarnessStep click_part_2 = click_when_hovered(
      "korvaine_cad_panel", [](ImGuiWindow& window) { return part_check_box(window, 2); },
      [] { return ImGui::GetStyle().WindowPadding.x + 20 + ImGui::GetFrameHeight() / 2; }, "the check box of part 2",
      5);
  const auto error = harness.run([&](HarnessFrame& f) {
    app::ViewerState& s = f.app.state();
    app::WindowState& w = f.app.window();
    if (f.index < at) return;
    switch (step) {
      case Step::wait:
        if (f.app.graphics_ready() && s.model && !s.loading_path && s.cad_scene_slot) step = Step::open;
        break;
      case Step::open:
        w.cad_panel_open = true;
        step = Step::down;
        at = f.index + 3;
        break;
      case Step::down:
        // One Down per two frames: the layer, then the two roots (the assembly is collapsed).
        if (!seen.empty() || s.cad_visibility.selected.kind != Kind::none) seen.push_back(s.cad_visibility.selected);
        if (seen.size() == 3) {
          EXPECT_EQ(seen, (std::vector<app::CadItem>{{Kind::layer, 0}, {Kind::node, 0}, {Kind::node, 2}}));
          step = Step::scan;
          break;
        }
        f.key(SDL_SCANCODE_DOWN);
        at = f.index + 2;
        break;
      case Step::scan:
        if (click_part_2(f)) {
          step = Step::toggled;
          at = f.index + 4;
        }
        break;
      case Step::toggled:
        EXPECT_EQ(s.cad_visibility.hidden_nodes, std::set<std::size_t>{2});
        EXPECT_EQ(s.cad_visibility.selected, (app::CadItem{Kind::node, 2}));
        w.cad_panel_open = false;
        step = Step::reopen;
        at = f.index + 3;
        break;
      case Step::reopen:
        w.cad_panel_open = true;
        step = Step::check;
        at = f.index + 3;
        break;
      case Step::check:
        EXPECT_TRUE(w.cad_panel_open);
        EXPECT_EQ(s.cad_visibility.hidden_nodes, std::set<std::size_t>{2}) << "closing the window showed the part";
        // The assembly expanded for the picture: the bolt one level in, the plate unticked and
        // selected, the pointer away from the window.
        s.cad_visibility.expanded_nodes = {0};
        f.move_pointer(1095, 755);
        step = Step::capture;
        at = f.index + 4;
        break;
      case Step::capture:
        f.capture(shot);
        step = Step::captured;
        break;
      case Step::captured:
        if (harness.written_captures.empty()) break;
        step = Step::done;
        f.close();
        break;
      case Step::done: break;
    }
  });
  ASSERT_FALSE(error) << *error;
  EXPECT_EQ(step, Step::done);
  EXPECT_TRUE(harness.messages().empty()) << harness.messages().front();
  EXPECT_EQ(compare_with_reference(shot, reference_folder() / "cad_tree_assembly.png", 0.002), "");
}

}  // namespace
}  // namespace korvaine::test_support
