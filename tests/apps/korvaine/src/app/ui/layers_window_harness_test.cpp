// The Layers window in the application's window: with a drawing of many layers, a keyboard move
// to a far row scrolls the list so that the row sits in the middle, once; the window then
// matches its reviewed reference.
#include <SDL2/SDL_scancode.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstdio>
#include <fstream>

#include "tests/apps/korvaine/src/app/ui/window_steps.h"

namespace korvaine::test_support {
namespace {

namespace fs = std::filesystem;

std::string many_layer_dxf(int layers) {
  std::string dxf = "0\nSECTION\n2\nENTITIES\n";
  for (int i = 0; i < layers; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "L%02d", i);
    dxf += std::string("0\nLINE\n8\n") + name + "\n10\n0\n20\n" + std::to_string(i * 10) + "\n30\n0\n11\n100\n21\n" +
           std::to_string(i * 10) + "\n31\n0\n";
  }
  return dxf + "0\nENDSEC\n0\nEOF\n";
}

ImGuiWindow* layer_list() { return shown_window("layers_window_contents"); }

fs::path reference_folder() { return KORVAINE_WINDOW_REFERENCES; }

TEST(LayersWindowList, a_keyboard_move_to_a_far_row_centres_it_once) {
  WindowHarness harness;
  const fs::path drawing = harness.work() / "layers.dxf";
  std::ofstream(drawing) << many_layer_dxf(60);
  const fs::path shot = test_artifacts() / "layers_far_row.png";
  harness.arguments() = {drawing.string()};
  std::vector<HarnessStep> steps{
      [](HarnessFrame& f) {
        const app::ViewerState& s = f.app.state();
        if (!f.app.graphics_ready() || !s.model || s.loading_path) return false;
        EXPECT_EQ(s.model->layer_names.size(), 60u);
        f.app.window().open_window = {app::OpenWindow::Kind::layers};
        f.move_pointer(1095, 755);  // away from the window, whose rows it would hover
        return true;
      },
      [](HarnessFrame&) {
        if (!layer_list()) return false;
        EXPECT_EQ(layer_list()->Scroll.y, 0.0f);
        return true;
      }};
  // Up without a selection selects the last row; nine more make row 50 the selection.
  for (int i = 0; i < 10; ++i) steps.push_back(press_key(SDL_SCANCODE_UP));
  steps.push_back([](HarnessFrame& f) {
    // The request is used once: it is cleared with the row in the middle.
    const app::windows::LayersWindowState& layers = f.app.windows().layers;
    if (layers.selected != 50u || layers.scroll_to_selection) return false;
    const ImGuiWindow* list = layer_list();
    if (!list) return false;
    const ImGuiStyle& style = ImGui::GetStyle();
    const float pitch = ImGui::GetFrameHeight() + style.ItemSpacing.y;
    const float row_centre = 50 * pitch + ImGui::GetFrameHeight() / 2;
    EXPECT_GT(list->Scroll.y, 0.0f);
    EXPECT_NEAR(list->Scroll.y + list->Size.y / 2, row_centre, pitch) << "the row is not in the middle";
    return true;
  });
  steps.push_back(capture_into(shot));
  steps.push_back(captures_written(harness, 1));
  run_harness_steps(harness, std::move(steps));
  EXPECT_EQ(compare_with_reference(shot, reference_folder() / "layers_far_row.png", capture_tolerance(0.002)), "");
}

}  // namespace
}  // namespace korvaine::test_support
