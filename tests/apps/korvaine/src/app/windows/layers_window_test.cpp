// The Layers window in the application's window: its Up, Down and Space select and toggle the
// drawing's layers and never step through the folder; Escape closes it.
#include <SDL2/SDL_scancode.h>
#include <gtest/gtest.h>

#include <fstream>

#include "tests/apps/korvaine/src/app/window_harness.h"

namespace korvaine::test_support {
namespace {

namespace fs = std::filesystem;

// Builds a minimal DXF text with one horizontal LINE on each of two layers, from x 0 to x 100 at y
// 0 and y 40. In the entity, group 8 names the layer, 10/20/30 give the start point and 11/21/31
// the end. There is no layer table, so the layer names can come only from the entities.
std::string two_layer_dxf() {
  auto line = [](const char* layer, int y) {
    return std::string("0\nLINE\n8\n") + layer + "\n10\n0\n20\n" + std::to_string(y) + "\n30\n0\n11\n100\n21\n" +
           std::to_string(y) + "\n31\n0\n";
  };
  return "0\nSECTION\n2\nENTITIES\n" + line("Doors", 0) + line("Walls", 40) + "0\nENDSEC\n0\nEOF\n";
}

TEST(LayersWindow, arrows_and_space_act_on_the_layers_not_the_folder) {
  WindowHarness harness;
  // All three files have the same contents, so a step through the folder would show in the current
  // path and the folder index but not in the layer names.
  for (const char* name : {"a.dxf", "b.dxf", "c.dxf"}) std::ofstream(harness.work() / name) << two_layer_dxf();
  const fs::path a = harness.work() / "a.dxf";
  harness.arguments() = {a.string()};
  enum class Step { wait, open_layers, keys, check, escape, closed, done } step = Step::wait;
  std::uint64_t at = 0;
  const auto error = harness.run([&](HarnessFrame& f) {
    const app::ViewerState& s = f.app.state();
    app::WindowState& w = f.app.window();
    // Pushed keys and a newly opened window need a few frames to take effect, so a step that sets
    // `at` holds the next one back until that frame index.
    if (f.index < at) return;
    switch (step) {
      case Step::wait:
        if (f.app.graphics_ready() && s.model && !s.loading_path && s.folder_files.size() == 3) step = Step::open_layers;
        break;
      case Step::open_layers:
        ASSERT_EQ(s.model->layer_names, (std::vector<std::string>{"Doors", "Walls"}));
        w.open_window = {app::OpenWindow::Kind::layers};
        step = Step::keys;
        at = f.index + 3;
        break;
      case Step::keys:
        // Down selects the first layer, Down the second, Up the first again, Space hides it.
        f.key(SDL_SCANCODE_DOWN);
        f.key(SDL_SCANCODE_DOWN);
        f.key(SDL_SCANCODE_UP);
        f.key(SDL_SCANCODE_SPACE);
        step = Step::check;
        at = f.index + 4;
        break;
      case Step::check:
        EXPECT_TRUE(w.open_window.is(app::OpenWindow::Kind::layers));
        EXPECT_EQ(s.current_path, a) << "a key stepped through the folder";
        // a.dxf sorts first of the three, so index 0 means that neither Down nor Space moved on.
        EXPECT_EQ(s.folder_index, 0u);
        EXPECT_EQ(s.hidden_layers, std::set<std::string>{"Doors"});
        EXPECT_FALSE(s.animation_playing);
        ASSERT_TRUE(s.shown_drawing) << "the drawing was not redrawn without the hidden layer";
        // Two lines less the one on the hidden Doors layer leave one item.
        EXPECT_EQ(s.shown_drawing->items.size(), 1u);
        step = Step::escape;
        break;
      case Step::escape:
        f.key(SDL_SCANCODE_ESCAPE);
        step = Step::closed;
        at = f.index + 3;
        break;
      case Step::closed:
        EXPECT_TRUE(w.open_window.none());
        step = Step::done;
        f.close();
        break;
      case Step::done: break;
    }
  });
  ASSERT_FALSE(error) << *error;
  // A run that ended early would skip the remaining checks without a failure; reaching the last
  // step proves that they ran.
  EXPECT_EQ(step, Step::done);
  EXPECT_TRUE(harness.messages().empty()) << harness.messages().front();
}

}  // namespace
}  // namespace korvaine::test_support
