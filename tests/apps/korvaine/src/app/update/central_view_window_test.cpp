// The central view in the real window under Xvfb on lavapipe: the application built as the
// program builds it (start-up state, graphics start-up, the viewer application) runs inside
// this process behind a scripted wrapper, which drives the X server's pointer and buttons
// through XTest (as a user's mouse would) and reads the application state and the window's
// pixels between frames. Measure mode is switched on by the script. Each step waits a few
// frames so the X events have arrived and been answered before the next.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "apps/korvaine/src/app/creator/app_creator.h"
#include "apps/korvaine/src/app/graphics_startup/graphics_startup.h"
#include "apps/korvaine/src/app/loader/model_importers.h"
#include "apps/korvaine/src/app/state/viewer_app.h"
#include "apps/korvaine/src/app/update/central_view.h"
#include "apps/korvaine/src/instance/native_bridge.h"
#include "platform/shell/shell.h"
#include "tests/apps/korvaine/src/app/update/x_pointer.h"
#include "tests/support/temp_folder.h"

namespace korvaine::app {
namespace {

namespace fs = std::filesystem;
using geometry::Point;
using geometry::ScreenPoint;

std::string dxf_line(double x1, double y1, double x2, double y2, int color) {
  return "0\nLINE\n8\n0\n62\n" + std::to_string(color) + "\n10\n" + std::to_string(x1) + "\n20\n" +
         std::to_string(y1) + "\n30\n0\n11\n" + std::to_string(x2) + "\n21\n" + std::to_string(y2) + "\n31\n0\n";
}

// Two axes (red along x, green along y) and a red solid from (10, 10) to (60, 50).
std::string plan_dxf() {
  const std::string solid =
      "0\nSOLID\n8\n0\n62\n1\n10\n10\n20\n10\n30\n0\n11\n60\n21\n10\n31\n0\n12\n10\n22\n50\n32\n0\n"
      "13\n60\n23\n50\n33\n0\n";
  return "0\nSECTION\n2\nENTITIES\n" + dxf_line(0, 0, 100, 0, 1) + dxf_line(0, 0, 0, 60, 3) + solid +
         "0\nENDSEC\n0\nEOF\n";
}

using test_support::test_window;
using test_support::XPointer;

struct Rgb {
  int r = 0, g = 0, b = 0;
};

struct Capture {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
  Rgb at(int x, int y) const {
    const std::size_t i = (std::size_t(y) * width + std::size_t(x)) * 4;
    return {rgba[i], rgba[i + 1], rgba[i + 2]};
  }
  int count(Rgb c, int tolerance, int x0, int y0, int x1, int y1) const {
    int n = 0;
    for (int y = std::max(y0, 0); y < std::min(y1, int(height)); ++y) {
      for (int x = std::max(x0, 0); x < std::min(x1, int(width)); ++x) {
        const Rgb p = at(x, y);
        n += std::abs(p.r - c.r) <= tolerance && std::abs(p.g - c.g) <= tolerance && std::abs(p.b - c.b) <= tolerance;
      }
    }
    return n;
  }
  // Writes the capture as a binary PPM (RGB), for a look after a failure.
  void write_ppm(const fs::path& file) const {
    std::ofstream out(file, std::ios::binary);
    out << "P6\n" << width << " " << height << "\n255\n";
    for (std::size_t i = 0; i < rgba.size(); i += 4) out.write(reinterpret_cast<const char*>(&rgba[i]), 3);
  }
  // The top row of the red solid (the first row with more than 20 pure red pixels) and the
  // right-most red column just below it.
  std::pair<int, int> solid_top_right() const {
    const auto red = [&](int x, int y) {
      const Rgb p = at(x, y);
      return p.r == 255 && p.g == 0 && p.b == 0;
    };
    for (int y = 0; y + 2 < int(height); ++y) {
      int n = 0;
      for (int x = 0; x < int(width); ++x) n += red(x, y);
      if (n <= 20) continue;
      int right = -1;
      for (int x = 0; x < int(width); ++x) {
        if (red(x, y + 2)) right = x;
      }
      return {right, y};
    }
    return {-1, -1};
  }
  // Pixels no brighter than `level` in green and blue and 110 in red: black at alpha 225 over
  // the dark background or over the red solid (blended in linear light: (96, 0, 0)).
  int dark(int level, int x0, int y0, int x1, int y1) const {
    int n = 0;
    for (int y = std::max(y0, 0); y < std::min(y1, int(height)); ++y) {
      for (int x = std::max(x0, 0); x < std::min(x1, int(width)); ++x) {
        const Rgb p = at(x, y);
        n += p.r <= 110 && p.g <= level && p.b <= level;
      }
    }
    return n;
  }
};

// One script step: runs once per frame until it returns true.
using Step = std::function<bool(shell::Frame&, ViewerState&)>;

class ScriptedApp : public shell::App {
 public:
  ScriptedApp(std::unique_ptr<shell::App> inner, std::vector<Step> steps, std::size_t& done, std::string& failure)
      : inner_(std::move(inner)), steps_(std::move(steps)), done_(done), failure_(failure) {}
  void update(shell::Frame& frame) override {
    inner_->update(frame);
    auto& viewer = static_cast<ViewerApp&>(*inner_);
    if (done_ < steps_.size() && frame.index >= wait_until_) {
      if (steps_[done_](frame, viewer.state())) {
        ++done_;
        wait_until_ = frame.index + 4;
      }
    }
    if (done_ == steps_.size() || frame.index > 3000) {
      if (done_ < steps_.size()) failure_ = "timed out at step " + std::to_string(done_);
      frame.context.close();
    }
    frame.context.request_repaint_after(8);
  }
  void idle(shell::Context& context) override { inner_->idle(context); }
  std::array<float, 4> clear_color(const shell::RenderState& state) override { return inner_->clear_color(state); }
  void exit() override { inner_->exit(); }

 private:
  std::unique_ptr<shell::App> inner_;
  std::vector<Step> steps_;
  std::size_t& done_;
  std::string& failure_;
  std::uint64_t wait_until_ = 0;
};

// A temporary home, the plan in it, and the window run with a script.
class CentralViewWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"runtime", "config", "cache", "state", "data"}) fs::create_directories(home.path() / name);
    fs::permissions(home.path() / "runtime", fs::perms::owner_all);
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home.path() / "runtime").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home.path() / "state").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    plan = home.text_file("plan.dxf", plan_dxf());
  }

  // Runs the window with the plan open until the script ends or the window closes.
  void run(std::vector<Step> steps) {
    ASSERT_TRUE(pointer.ready()) << "no X display";
    auto state = std::make_unique<StartupState>();
    state->rows = std::make_shared<const std::vector<document::ModelFormatRow>>(loader::model_importers());
    state->preferences.open_files_fullscreen = false;
    state->startup_path = plan;
    auto load = loader::start_initial_loaders(plan, state->rows);
    ASSERT_TRUE(load) << load.error();
    state->startup_load.emplace(std::move(*load));
    auto socket = instance::bind_open_request_socket(home.path() / "cache", ::getpid());
    ASSERT_TRUE(socket) << socket.error();
    state->open_socket = *socket;
    const std::size_t count = steps.size();
    shell::WindowOptions options;
    auto ran = shell::run(options, [&](shell::CreationContext& creation) -> base::Result<std::unique_ptr<shell::App>> {
      auto app = create_app(std::move(state), creation, new_viewer_app,
                            [](const shell::RenderState& render_state, Preferences& preferences,
                               const PreferencesReady& ready,
                               const WaitForFirstView& wait_for_first_view) {
                              run_graphics_startup(render_state, preferences,
                                                   {.ready_early = ready,
                                                    .wait_for_first_view = wait_for_first_view});
                            });
      if (!app) return std::move(app).take_error();
      return std::unique_ptr<shell::App>(
          std::make_unique<ScriptedApp>(std::move(*app), std::move(steps), done, failure));
    });
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(done, count) << "the window closed after step " << done;
  }

  // The view is the window below the navigation bar (the top panel "toolbar"); no menu bar is
  // installed here.
  geometry::ViewMapping2d mapping(const shell::Frame& frame, const ViewerState& s) const {
    const float w = float(frame.width_px) / frame.pixels_per_point, h = float(frame.height_px) / frame.pixels_per_point;
    float top = 0;
    if (const ImGuiWindow* bar = ImGui::FindWindowByName("toolbar"); bar && bar->WasActive) top = bar->Pos.y + bar->Size.y;
    return {.view = {0, top, w, h},
            .extents = s.model->view_extents,
            .zoom = s.view.zoom_factor,
            .pan = {s.view.pan_x, s.view.pan_y}};
  }
  // Moves the X pointer over the drawing point; done once ImGui sees it there.
  Step hover(Point p) {
    return [this, p](shell::Frame& frame, ViewerState& s) {
      const ScreenPoint at = geometry::world_to_screen_2d(p, mapping(frame, s));
      return hover_view_point(frame, at);
    };
  }
  bool hover_view_point(shell::Frame& frame, ScreenPoint at) {
    const ImVec2 seen = ImGui::GetIO().MousePos;
    if (std::abs(seen.x - std::round(at[0])) < 0.5f && std::abs(seen.y - std::round(at[1])) < 0.5f) return true;
    pointer.move_in_window(int(std::lround(at[0] * frame.pixels_per_point)), int(std::lround(at[1] * frame.pixels_per_point)));
    return false;
  }
  Step press(unsigned button, bool down) {
    return [this, button, down](shell::Frame&, ViewerState&) {
      pointer.button(button, down);
      return true;
    };
  }
  void click(std::vector<Step>& steps, unsigned button) {
    steps.push_back(press(button, true));
    steps.push_back(press(button, false));
  }
  // A drag by (dx, dy) view points in steps of 2 points with `button` held.
  void drag(std::vector<Step>& steps, unsigned button, int dx, int dy) {
    steps.push_back(press(button, true));
    const int n = std::max(std::abs(dx), std::abs(dy)) / 2;
    for (int i = 1; i <= n; ++i) {
      steps.push_back([this, i, n, dx, dy](shell::Frame& frame, ViewerState&) {
        const ImVec2 seen = ImGui::GetIO().MousePos;
        (void)frame;
        if (i == 1) start_ = {seen.x, seen.y};
        pointer.move_in_window(int(start_[0]) + dx * i / n, int(start_[1]) + dy * i / n);
        return true;
      });
    }
    steps.push_back(press(button, false));
  }
  Step check(std::function<void(shell::Frame&, ViewerState&)> body) {
    return [body](shell::Frame& frame, ViewerState& s) {
      body(frame, s);
      return true;
    };
  }
  // Captures the next frame into `into`; done when the pixels have arrived.
  Step capture(Capture& into) {
    return [this, &into](shell::Frame& frame, ViewerState&) {
      if (!capture_requested_) {
        capture_requested_ = true;
        capture_arrived_ = false;
        frame.capture_window([this, &into](base::Result<shell::Frame::Image> image) {
          if (image) into = {image->width, image->height, std::move(image->rgba)};
          capture_arrived_ = true;
        });
        return false;
      }
      if (!capture_arrived_) return false;
      capture_requested_ = false;
      return true;
    };
  }
  Step ready() {
    return [](shell::Frame& frame, ViewerState& s) {
      return frame.index > 10 && s.model && !s.loading_path && !s.model->scene;
    };
  }

  test_support::TempFolder home;
  fs::path plan;
  XPointer pointer;
  std::size_t done = 0;
  std::string failure;
  ScreenPoint start_{0, 0};
  bool capture_requested_ = false, capture_arrived_ = false;
};

TEST_F(CentralViewWindow, two_clicks_make_a_ruler_a_right_click_cancels_the_start_and_escape_clears) {
  Capture marker, ruler;
  ScreenPoint vertex_at{0, 0}, label_at{0, 0};
  std::vector<Step> steps{ready(), check([](shell::Frame&, ViewerState& s) { set_measure_mode(s, true); })};
  steps.push_back(hover({100, 0}));
  steps.push_back(capture(marker));
  steps.push_back(check([&](shell::Frame& frame, ViewerState& s) {
    vertex_at = geometry::world_to_screen_2d({100, 0}, mapping(frame, s));
    EXPECT_EQ(s.measurement.segment_cache_builds, 1u);
  }));
  click(steps, 1);
  steps.push_back(check([](shell::Frame&, ViewerState& s) {
    ASSERT_TRUE(s.measurement.pending_start);
    EXPECT_EQ(*s.measurement.pending_start, (Point{100, 0}));
    EXPECT_TRUE(s.measurement.start_edge);  // on the red axis
  }));
  steps.push_back(hover({0, 60}));
  click(steps, 1);
  steps.push_back(hover({85, 45}));  // away from every snap point
  steps.push_back(capture(ruler));
  steps.push_back(check([&](shell::Frame& frame, ViewerState& s) {
    ASSERT_EQ(s.measurement.rulers.size(), 1u);
    EXPECT_EQ(s.measurement.rulers[0].start, (Point{100, 0}));
    EXPECT_EQ(s.measurement.rulers[0].end, (Point{0, 60}));
    EXPECT_FALSE(s.measurement.pending_start);
    const ScreenPoint a = geometry::world_to_screen_2d({100, 0}, mapping(frame, s));
    const ScreenPoint b = geometry::world_to_screen_2d({0, 60}, mapping(frame, s));
    label_at = {(a[0] + b[0]) / 2 * frame.pixels_per_point, ((a[1] + b[1]) / 2 - 16) * frame.pixels_per_point};
  }));
  // A start is placed, then cancelled by the secondary click; the ruler stays.
  steps.push_back(hover({0, 0}));
  click(steps, 1);
  steps.push_back(check([](shell::Frame&, ViewerState& s) { EXPECT_TRUE(s.measurement.pending_start); }));
  click(steps, 3);
  steps.push_back(check([](shell::Frame&, ViewerState& s) {
    EXPECT_FALSE(s.measurement.pending_start);
    EXPECT_FALSE(s.measurement.start_edge);
    EXPECT_EQ(s.measurement.rulers.size(), 1u);
  }));
  const auto escape = [](shell::Frame&, ViewerState&) {
    SDL_Event event{};
    event.type = SDL_KEYDOWN;
    event.key.state = SDL_PRESSED;
    event.key.keysym.sym = SDLK_ESCAPE;
    event.key.keysym.scancode = SDL_SCANCODE_ESCAPE;
    if (SDL_Window* window = test_window()) event.key.windowID = SDL_GetWindowID(window);
    SDL_PushEvent(&event);
    event.type = SDL_KEYUP;
    event.key.state = SDL_RELEASED;
    SDL_PushEvent(&event);
    return true;
  };
  steps.push_back(escape);
  steps.push_back(check([](shell::Frame&, ViewerState& s) { EXPECT_TRUE(s.measurement.rulers.empty()); }));
  steps.push_back(escape);  // the window closes: the script ends here
  run(std::move(steps));

  // The marker ring around the hovered vertex, in the dark-background colour.
  ASSERT_GT(marker.width, 0u);
  const char* folder = std::getenv("KORVAINE_TEST_ARTIFACTS");
  if (folder && HasFailure()) {
    marker.write_ppm(fs::path(folder) / "central_view_marker.ppm");
    ruler.write_ppm(fs::path(folder) / "central_view_ruler.ppm");
  }
  const float ppp = float(marker.width) / 1100.0f;
  const int vx = int(vertex_at[0] * ppp), vy = int(vertex_at[1] * ppp);
  const int r = int(12 * ppp);
  EXPECT_GT(marker.count({95, 220, 255}, 40, vx - r, vy - r, vx + r, vy + r), 20);
  // The finished ruler's line and its label box (black at alpha 225 over the background).
  ASSERT_GT(ruler.width, 0u);
  EXPECT_GT(ruler.count({80, 205, 245}, 12, 0, 0, int(ruler.width), int(ruler.height)), 100);
  const int lx = int(label_at[0]), ly = int(label_at[1]);
  EXPECT_GT(ruler.dark(8, lx - 30, ly - 8, lx + 30, ly + 8), 200);
  EXPECT_GT(ruler.count({255, 255, 255}, 60, lx - 40, ly - 10, lx + 40, ly + 10), 10);  // the label's text
}

TEST_F(CentralViewWindow, the_wheel_zooms_about_the_pointer_and_drags_pan_only_above_zoom_1) {
  Capture before, after;
  ScreenPoint pointer_at{0, 0};
  Point under_pointer;
  float pan_before = 0;
  std::vector<Step> steps{ready(), check([](shell::Frame&, ViewerState& s) { set_measure_mode(s, true); })};
  steps.push_back(hover({60, 50}));  // the solid's top-right corner
  steps.push_back(capture(before));
  // The pointer sits on the whole point nearest to the corner; the drawing point under it is
  // the one that has to stay.
  steps.push_back(check([&](shell::Frame& frame, ViewerState& s) {
    pointer_at = {ImGui::GetIO().MousePos.x, ImGui::GetIO().MousePos.y};
    under_pointer = geometry::screen_to_world_2d(pointer_at, mapping(frame, s));
    EXPECT_EQ(s.measurement.segment_cache_builds, 1u);
  }));
  // Five notches change the scale by e^0.4 < 1.5: the snap chords stay; the sixth rebuilds them.
  for (int notch = 1; notch <= 6; ++notch) {
    click(steps, 4);
    steps.push_back(check([&, notch](shell::Frame& frame, ViewerState& s) {
      EXPECT_NEAR(s.view.zoom_factor, std::exp(0.08 * notch), 1e-4) << notch;
      const ScreenPoint now = geometry::world_to_screen_2d(under_pointer, mapping(frame, s));
      EXPECT_NEAR(now[0], pointer_at[0], 1e-3) << notch;
      EXPECT_NEAR(now[1], pointer_at[1], 1e-3) << notch;
      EXPECT_EQ(s.measurement.segment_cache_builds, notch < 6 ? 1u : 2u) << notch;
    }));
  }
  steps.push_back(capture(after));
  // The secondary button pans above zoom 1; the primary one does not while measuring.
  steps.push_back(check([&](shell::Frame&, ViewerState& s) { pan_before = s.view.pan_x; }));
  drag(steps, 3, 40, 20);
  steps.push_back(check([&](shell::Frame&, ViewerState& s) {
    EXPECT_GT(s.view.pan_x - pan_before, 30.0f);
    EXPECT_LE(s.view.pan_x - pan_before, 40.5f);
    pan_before = s.view.pan_x;
  }));
  drag(steps, 1, 40, 0);
  steps.push_back(check([&](shell::Frame&, ViewerState& s) {
    EXPECT_EQ(s.view.pan_x, pan_before);
    EXPECT_TRUE(s.measurement.rulers.empty());
    EXPECT_FALSE(s.measurement.pending_start);  // a drag is no click
    set_measure_mode(s, false);
  }));
  drag(steps, 1, 40, 0);
  steps.push_back(check([&](shell::Frame&, ViewerState& s) {
    EXPECT_GT(s.view.pan_x - pan_before, 30.0f);
  }));
  // Wheel down to zoom 1 or below: the view is centred again and no drag pans it.
  for (int notch = 0; notch < 8; ++notch) click(steps, 5);
  steps.push_back(check([&](shell::Frame&, ViewerState& s) {
    EXPECT_LE(s.view.zoom_factor, 1.0f);
    EXPECT_EQ(s.view.pan_x, 0.0f);
    EXPECT_EQ(s.view.pan_y, 0.0f);
  }));
  drag(steps, 3, 40, 20);
  steps.push_back(check([&](shell::Frame&, ViewerState& s) { EXPECT_EQ(s.view.pan_x, 0.0f); }));
  run(std::move(steps));

  // On screen the corner stayed under the pointer while the solid grew around it.
  ASSERT_GT(before.width, 0u);
  ASSERT_GT(after.width, 0u);
  const auto [right_before, top_before] = before.solid_top_right();
  const auto [right_after, top_after] = after.solid_top_right();
  ASSERT_GT(right_before, 0);
  EXPECT_NEAR(right_after, right_before, 2);
  EXPECT_NEAR(top_after, top_before, 2);
  EXPECT_GT(after.count({255, 0, 0}, 0, 0, 0, int(after.width), int(after.height)),
            before.count({255, 0, 0}, 0, 0, 0, int(before.width), int(before.height)) * 3 / 2);
}

}  // namespace
}  // namespace korvaine::app
