// The Path Tracing display mode in the real window under Xvfb on lavapipe, driven by the window
// harness, with the path tracer loaded from beside this test: a glTF box opened and key 5
// pressed switch the view to path tracing and the Path Tracing button's hover shows the status
// "CPU ray tracing with progressive global illumination; background frame delivery"; the window
// keeps drawing while each path-traced frame renders in the background, the view settles, then
// no frame is drawn for two seconds and the process uses under 2 % of a core; an orbit drag
// (through XTest) restarts the accumulation. One run in one process: on a loaded machine the
// accumulation takes minutes, so the window is made as small as the viewer allows.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "apps/korvaine/src/app/graphics_startup/graphics_startup.h"
#include "apps/korvaine/src/gpu_3d_renderer/path_tracing/path_tracing_state.h"
#include "apps/korvaine/src/gpu_3d_renderer/path_tracing/status.h"
#include "apps/korvaine/src/instance/native_bridge.h"
#include "tests/apps/korvaine/src/app/update/x_pointer.h"
#include "tests/apps/korvaine/src/app/window_harness.h"
#include "tests/formats/gltf/gltf_writer.h"

namespace korvaine::test_support {
namespace {

namespace fs = std::filesystem;
namespace pt = gpu_3d_renderer::path_tracing;
using namespace std::chrono_literals;

constexpr const char* ready_status = "CPU ray tracing with progressive global illumination; background frame delivery";

// A closed cube of side 1 on y = 0 (glTF is y-up) in the default material.
std::vector<std::uint8_t> box_glb() {
  gltf::testing::GltfWriter w;
  std::vector<float> corners;
  for (int i = 0; i < 8; ++i) {
    corners.insert(corners.end(), {i & 1 ? 0.5f : -0.5f, i & 2 ? 1.0f : 0.0f, i & 4 ? 0.5f : -0.5f});
  }
  // Corners by bit: 0 x, 1 y, 2 z; every face wound outwards.
  w.add_triangle_scene(corners, {0, 1, 5, 0, 5, 4, 2, 6, 7, 2, 7, 3, 0, 2, 3, 0, 3, 1,
                                 4, 5, 7, 4, 7, 6, 0, 4, 6, 0, 6, 2, 1, 3, 7, 1, 7, 5});
  return w.glb();
}

SDL_Window* test_window() {
  for (Uint32 id = 1; id < 16; ++id) {
    if (SDL_Window* window = SDL_GetWindowFromID(id)) return window;
  }
  return nullptr;
}

// The driver's accumulation as the published state holds it; none while another thread holds
// the state (the preload) or before the path tracer is ready.
struct Accumulation {
  std::uint32_t samples = 0;
  bool settled = false;
};
std::optional<Accumulation> accumulation() {
  const auto state = pt::published_path_tracing_state();
  if (!state) return std::nullopt;
  auto lock = state->try_lock();
  if (!lock) return std::nullopt;
  auto* ready = std::get_if<std::unique_ptr<pt::Ready>>(&lock->status());
  if (!ready) return std::nullopt;
  return Accumulation{(*ready)->driver.accumulated_frames, (*ready)->driver.settled};
}

std::string status_text() { return pt::path_tracing_status_text(pt::published_path_tracing_state().get(), nullptr); }

// The CPU time of this process, every thread, user and system together.
std::chrono::duration<double> process_cpu_time() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return std::chrono::duration<double>(seconds(usage.ru_utime) + seconds(usage.ru_stime));
}

using Step = std::function<bool(HarnessFrame&)>;

class PathTracingWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    box = harness.work() / "box.glb";
    const std::vector<std::uint8_t> bytes = box_glb();
    std::ofstream(box, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    harness.arguments() = {box.string()};
    // The menu bar's end of the menu-state socket: without one the viewer retries its send
    // every 250 ms and never sleeps.
    const fs::path cache = harness.home() / "cache" / "Korvaine";
    fs::create_directories(cache);
    fs::permissions(cache, fs::perms::owner_all);
    auto bound = instance::MenuStateReceiver::bind(cache, ::getpid());
    ASSERT_TRUE(bound) << bound.error();
    menu_receiver.emplace(std::move(*bound));
  }

  // Runs the steps in order, a few frames apart, watching every frame of the path-traced view.
  void run(std::vector<Step> steps) {
    ASSERT_TRUE(pointer.ready()) << "no X display";
    std::size_t done = 0;
    std::uint64_t wait_until = 0;
    const auto error = harness.run([&](HarnessFrame& f) {
      ++frames;
      menu_receiver->read_pending();
      watch(f);
      if (done == steps.size() || f.index < wait_until) return;
      if (steps[done](f)) {
        ++done;
        wait_until = f.index + 3;
      }
      if (done == steps.size()) f.close();
    });
    if (idle_thread.joinable()) idle_thread.join();
    ASSERT_FALSE(error) << *error;
    EXPECT_EQ(done, steps.size()) << "the window closed at step " << done;
    EXPECT_TRUE(harness.closed_by_script());
    EXPECT_TRUE(harness.messages().empty()) << harness.messages().front();
  }

  // While the view accumulates: how many window frames show the same path-traced sample.
  void watch(HarnessFrame& f) {
    if (f.app.state().display_mode != app::DisplayMode3d::path_tracing) return;
    const auto a = accumulation();
    if (!a || a->settled || a->samples == 0) return;
    ++accumulating_frames;
    if (a->samples == last_samples) {
      ++same_sample_frames;
    } else {
      longest_same_sample = std::max(longest_same_sample, same_sample_frames);
      same_sample_frames = 1;
      last_samples = a->samples;
    }
  }

  Step check(std::function<void(HarnessFrame&)> body) {
    return [body](HarnessFrame& f) {
      body(f);
      return true;
    };
  }

  // The pointer at a point of the window (the harness window has one pixel per point).
  void move_to(float x, float y) {
    int wx = 0, wy = 0;
    SDL_GetWindowPosition(test_window(), &wx, &wy);
    pointer.move(wx + int(x), wy + int(y));
  }

  // Moves the pointer along the 3D display bar, one point a frame, until ImGui reports the
  // Path Tracing button hovered; then waits for its tooltip.
  Step hover_path_tracing_button() {
    return [this, points = std::vector<ImVec2>(), next = std::size_t(0), hovered = 0](HarnessFrame&) mutable {
      ImGuiWindow* bar = ImGui::FindWindowByName("display_mode_3d");
      if (!bar || !bar->WasActive) return false;
      if (points.empty()) {
        for (float y = bar->Rect().Min.y + 21; y < bar->Rect().Max.y - 7; y += 32) {
          for (float x = bar->Rect().Min.x + 12; x < bar->Rect().Max.x - 10; x += 8) points.push_back({x, y});
        }
      }
      if (next > 0 && GImGui->HoveredId == bar->GetID("Path Tracing")) {
        ImGuiWindow* tooltip = ImGui::FindWindowByName("##Tooltip_00");
        if (tooltip && (tooltip->Active || tooltip->WasActive)) {
          tooltip_shown = true;
          return true;
        }
        return ++hovered > 200;
      }
      if (next >= points.size()) {
        ADD_FAILURE() << "the Path Tracing button was never hovered";
        return true;
      }
      move_to(points[next].x, points[next].y);
      ++next;
      return false;
    };
  }

  // Lets the window sleep and measures, from another thread, the frames drawn and the CPU used
  // over two seconds, a second after the last frame; then wakes the window.
  Step measure_idle() {
    return [this, started = false](HarnessFrame& f) mutable {
      // The frame that finds the result asks for the next one again.
      if (idle_measured.load()) return true;
      f.let_sleep();
      if (!started) {
        started = true;
        idle_thread = std::thread([this] {
          std::this_thread::sleep_for(1s);
          const std::uint64_t frames_before = frames.load();
          const auto cpu_before = process_cpu_time();
          const auto before = std::chrono::steady_clock::now();
          std::this_thread::sleep_for(2s);
          idle_frames = frames.load() - frames_before;
          idle_share = (process_cpu_time() - cpu_before) /
                       std::chrono::duration<double>(std::chrono::steady_clock::now() - before);
          idle_measured = true;
          wake_harness_window();
        });
      }
      return false;
    };
  }

  // A primary drag across the view's middle by 48 points, 8 points a step.
  void drag(std::vector<Step>& steps) {
    steps.push_back([this](HarnessFrame& f) {
      const auto& view = *f.app.window().central_view;
      start_x = (view.min_x + view.max_x) / 2 - 24;
      start_y = (view.min_y + view.max_y) / 2;
      move_to(start_x, start_y);
      return true;
    });
    steps.push_back([this](HarnessFrame&) {
      pointer.button(1, true);
      return true;
    });
    for (int moved = 8; moved <= 48; moved += 8) {
      steps.push_back([this, moved](HarnessFrame&) {
        move_to(start_x + float(moved), start_y);
        return true;
      });
    }
    steps.push_back([this](HarnessFrame&) {
      pointer.button(1, false);
      return true;
    });
  }

  // The graphics start-up as the viewer's: with the path tracer's probe. Path tracing on CPU
  // cores next to lavapipe takes minutes under load.
  WindowHarness harness{HarnessOptions{
      .limit = std::chrono::seconds(1500),
      .graphics_work = [](const shell::RenderState& state, app::Preferences& preferences) {
        app::run_graphics_startup(state, preferences,
                                  {.renderer_3d = {.start_path_tracing_probe = [](const shell::RenderState& s) {
                                     pt::start_path_tracing_probe(s.adapter.info().name);
                                   }}});
      }}};
  XPointer pointer;
  std::optional<instance::MenuStateReceiver> menu_receiver;
  fs::path box;
  std::atomic<std::uint64_t> frames{0};
  std::uint64_t accumulating_frames = 0, same_sample_frames = 0, longest_same_sample = 0;
  std::uint32_t last_samples = 0, settled_samples = 0;
  bool tooltip_shown = false;
  std::thread idle_thread;
  std::atomic<bool> idle_measured{false};
  std::atomic<std::uint64_t> idle_frames{0};
  std::atomic<double> idle_share{1.0};
  float start_x = 0, start_y = 0;
};

TEST_F(PathTracingWindow, key_5_path_traces_the_model_until_it_settles_then_sleeps_and_an_orbit_restarts) {
  std::vector<Step> steps{
      // The box is shown in 3D; still-view anti-aliasing lets the path-traced view settle.
      [this](HarnessFrame& f) {
        const app::ViewerState& s = f.app.state();
        if (!f.app.graphics_ready() || !s.model || !s.model->scene || s.loading_path || !s.atlases ||
            s.current_path != box) {
          return false;
        }
        f.app.state().preferences.still_view_aa_3d = true;
        f.frame.context.set_window_size(500, 350);
        return true;
      },
      [](HarnessFrame& f) {
        const auto& view = f.app.window().central_view;
        return view && view->max_x - view->min_x <= 500.5f;
      },
      [](HarnessFrame& f) {
        f.key(SDL_SCANCODE_5);
        return true;
      },
      [](HarnessFrame& f) { return f.app.state().display_mode == app::DisplayMode3d::path_tracing; },
      // Once the first frames are delivered the status names the transfer.
      [](HarnessFrame&) { return status_text() == ready_status; },
      hover_path_tracing_button(),
      check([this](HarnessFrame& f) {
        EXPECT_TRUE(tooltip_shown) << "the Path Tracing button shows no hover text";
        EXPECT_EQ(status_text(), ready_status);
        const auto& view = *f.app.window().central_view;
        move_to((view.min_x + view.max_x) / 2, view.max_y - 10);
      }),
      [this](HarnessFrame&) {
        const auto a = accumulation();
        if (!a || !a->settled) return false;
        settled_samples = a->samples;
        return true;
      },
      check([this](HarnessFrame& f) {
        EXPECT_EQ(f.app.state().display_mode, app::DisplayMode3d::path_tracing) << "the mode fell back";
        EXPECT_GE(settled_samples, 256u);
        // Frames are delivered in the background: the window draws several frames while one
        // renders.
        longest_same_sample = std::max(longest_same_sample, same_sample_frames);
        EXPECT_GE(longest_same_sample, 3u) << accumulating_frames << " frames for " << settled_samples << " samples";
        EXPECT_GT(accumulating_frames, std::uint64_t(settled_samples));
      }),
      measure_idle(),
      check([this](HarnessFrame&) {
        EXPECT_EQ(idle_frames.load(), 0u) << "a settled view keeps drawing";
        EXPECT_LT(idle_share.load(), 0.02) << "a settled view keeps the CPU busy";
        const auto a = accumulation();
        ASSERT_TRUE(a);
        EXPECT_TRUE(a->settled);
        EXPECT_EQ(a->samples, settled_samples);
      }),
  };
  drag(steps);
  // The orbit starts the accumulation again.
  steps.push_back([this](HarnessFrame&) {
    const auto a = accumulation();
    return a && !a->settled && a->samples >= 1 && a->samples < settled_samples;
  });
  run(std::move(steps));
}

}  // namespace
}  // namespace korvaine::test_support
