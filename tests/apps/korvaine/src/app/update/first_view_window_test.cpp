// The first frames of a document opened at start-up, in the window harness with the menu bar
// drawn as the viewer draws it: from the first frame after the graphics start-up on, the view
// keeps one rectangle (the menu bar and the navigation bar are laid out before the view takes
// its size), and the first frame that shows the document already shows it where the settled
// view does. The documents are red (a DXF drawing of two axes, an OBJ cube), so the bounds of
// their red pixels in the window's captures locate them.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <climits>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/apps/korvaine/src/app/window_harness.h"

namespace korvaine::test_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether a status card (start-up, loading, model preparation, path-tracing preparation) was
// laid out in this frame: a document under one is not on show yet.
bool status_card_in_frame() {
  for (const char* id : {"startup_graphics_status", "file_loading_status",
                         "gpu_scene_preparing_status", "path_tracing_preparation_status"}) {
    const ImGuiWindow* window = ImGui::FindWindowByName(id);
    if (window && window->Active) return true;
  }
  return false;
}

bool same_rect(const geometry::ViewRect& a, const geometry::ViewRect& b) {
  return a.min_x == b.min_x && a.min_y == b.min_y && a.max_x == b.max_x && a.max_y == b.max_y;
}

std::string rect_text(const geometry::ViewRect& r) {
  std::ostringstream out;
  out << "(" << r.min_x << ", " << r.min_y << ")-(" << r.max_x << ", " << r.max_y << ")";
  return out.str();
}

// The bounds of the reddish pixels of a capture, in pixels; empty without any.
struct RedBounds {
  int left = INT_MAX, top = INT_MAX, right = -1, bottom = -1;
  bool empty() const { return right < 0; }
  std::string text() const {
    std::ostringstream out;
    out << "(" << left << ", " << top << ")-(" << right << ", " << bottom << ")";
    return out.str();
  }
};

RedBounds red_bounds(const Pixels& p) {
  RedBounds b;
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      if (!is_reddish(&p.rgb[(std::size_t(y) * p.width + x) * 3])) continue;
      b.left = std::min(b.left, x);
      b.right = std::max(b.right, x);
      b.top = std::min(b.top, y);
      b.bottom = std::max(b.bottom, y);
    }
  }
  return b;
}

struct FirstViewCase {
  const char* name;
  const char* file_name;
  void (*write)(const fs::path& file);
  bool scene;
};

void write_red_axes(const fs::path& file) {
  std::ofstream(file) << red_axes_dxf();
}

class FirstView : public ::testing::TestWithParam<FirstViewCase> {};

TEST_P(FirstView, the_first_frame_that_shows_the_document_shows_it_where_the_settled_view_does) {
  const FirstViewCase& c = GetParam();
  // Lavapipe draws the window on the CPU: on a loaded machine a frame takes up to a second.
  WindowHarness harness{HarnessOptions{.limit = 420s, .menu_bar = true}};
  const fs::path file = harness.work() / c.file_name;
  c.write(file);
  harness.arguments() = {file.string()};
  // The view of every frame after the graphics start-up, which must not change: the window keeps
  // its size.
  std::optional<geometry::ViewRect> first_view;
  std::vector<std::string> other_views;
  // Captures of the first frames that show the document, in order, and of the settled view.
  constexpr std::size_t first_frames = 3;
  std::vector<fs::path> shown;
  const fs::path settled =
      test_artifacts() / (std::string("first_view_") + c.name + "_settled.png");
  HarnessStep scene_settled_step = scene_settled(file);
  int frames_shown = 0;
  bool settled_asked = false;
  const auto error = harness.run([&](HarnessFrame& f) {
    if (!f.app.graphics_ready()) return;
    const geometry::ViewRect& view = *f.app.window().central_view;
    if (!first_view) {
      first_view = view;
    } else if (!same_rect(view, *first_view)) {
      other_views.push_back("frame " + std::to_string(f.index) + ": " + rect_text(view));
    }
    if (settled_asked) {
      if (!harness.written_captures.empty() && harness.written_captures.back() == settled)
        f.close();
      return;
    }
    const app::ViewerState& s = f.app.state();
    const bool document = s.model && s.current_path == file && !s.loading_path &&
                          s.model->scene.has_value() == c.scene;
    if (!document || status_card_in_frame()) return;
    ++frames_shown;
    if (shown.size() < first_frames) {
      shown.push_back(test_artifacts() / (std::string("first_view_") + c.name + "_" +
                                          std::to_string(shown.size()) + ".png"));
      fs::remove(shown.back());
      f.capture(shown.back());
    }
    const bool is_settled =
        c.scene ? scene_settled_step(f) : frames_shown > 30 && !s.pending_refinement;
    if (is_settled && shown.size() == first_frames) {
      fs::remove(settled);
      f.capture(settled);
      settled_asked = true;
    }
  });
  ASSERT_FALSE(error) << *error;
  ASSERT_TRUE(harness.closed_by_script()) << "the document never settled";
  EXPECT_TRUE(harness.messages().empty()) << harness.messages().front();
  ASSERT_TRUE(first_view);
  EXPECT_TRUE(other_views.empty())
      << "the view " << rect_text(*first_view)
      << " of the first frame after start-up changed later, first in " << other_views.front();

  const RedBounds expected = red_bounds(read_png(settled));
  ASSERT_FALSE(expected.empty()) << "the settled view shows no document: " << settled;
  // The first capture with the document's red pixels: a frame may show a document whose GPU
  // data is still on its way.
  const auto first = std::find_if(shown.begin(), shown.end(), [](const fs::path& png) {
    const Pixels p = read_png(png);
    return red_pixels(p, 0, 0, p.width, p.height) > 200;
  });
  ASSERT_NE(first, shown.end()) << "none of the first " << first_frames
                                << " frames shows the document";
  const RedBounds found = red_bounds(read_png(*first));
  // One pixel for an antialiased edge that the frames' rasterisation rounds either way.
  const auto near = [](int a, int b) { return std::abs(a - b) <= 1; };
  EXPECT_TRUE(near(found.left, expected.left) && near(found.top, expected.top) &&
              near(found.right, expected.right) && near(found.bottom, expected.bottom))
      << *first << " shows the document at " << found.text() << ", the settled view " << settled
      << " at " << expected.text();
}

INSTANTIATE_TEST_SUITE_P(
    Documents, FirstView,
    ::testing::Values(FirstViewCase{"drawing", "plan.dxf", write_red_axes, false},
                      FirstViewCase{"model", "cube.obj", write_red_cube, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvaine::test_support
