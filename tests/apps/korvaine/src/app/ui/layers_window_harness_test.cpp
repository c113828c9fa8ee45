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
    char name[8];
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
  enum class Step { wait, open, keys, check, captured, done } step = Step::wait;
  std::uint64_t at = 0;
  int presses = 0;
  const auto error = harness.run([&](HarnessFrame& f) {
    const app::ViewerState& s = f.app.state();
    if (f.index < at) return;
    switch (step) {
      case Step::wait:
        if (f.app.graphics_ready() && s.model && !s.loading_path) step = Step::open;
        break;
      case Step::open:
        ASSERT_EQ(s.model->layer_names.size(), 60u);
        f.app.window().open_window = {app::OpenWindow::Kind::layers};
        f.move_pointer(1095, 755);  // away from the window, whose rows it would hover
        step = Step::keys;
        at = f.index + 3;
        break;
      case Step::keys:
        ASSERT_TRUE(layer_list());
        if (presses == 0) {
          EXPECT_EQ(layer_list()->Scroll.y, 0.0f);
        }
        // Up without a selection selects the last row; nine more make row 50 the selection. The
        // window takes one press of a key per frame, so they go two frames apart.
        f.key(SDL_SCANCODE_UP);
        at = f.index + 2;
        if (++presses == 10) {
          step = Step::check;
          at = f.index + 6;
        }
        break;
      case Step::check: {
        EXPECT_EQ(f.app.windows().layers.selected, 50u);
        EXPECT_FALSE(f.app.windows().layers.scroll_to_selection) << "the request is used once";
        const ImGuiWindow* list = layer_list();
        ASSERT_TRUE(list);
        const ImGuiStyle& style = ImGui::GetStyle();
        const float pitch = ImGui::GetFrameHeight() + style.ItemSpacing.y;
        const float row_centre = 50 * pitch + ImGui::GetFrameHeight() / 2;
        EXPECT_GT(list->Scroll.y, 0.0f);
        EXPECT_NEAR(list->Scroll.y + list->Size.y / 2, row_centre, pitch) << "the row is not in the middle";
        f.capture(shot);
        step = Step::captured;
        break;
      }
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
  EXPECT_EQ(compare_with_reference(shot, reference_folder() / "layers_far_row.png", 0.002), "");
}

}  // namespace
}  // namespace korvaine::test_support
