// The Path Tracing display mode in the real window under Xvfb on lavapipe, driven by the window
// harness, with the path tracer loaded from beside this test: a glTF box opened and key 5
// pressed switch the view to path tracing and the Path Tracing button's hover shows the status
// "CPU ray tracing with progressive global illumination; background frame delivery"; the window
// keeps drawing while each path-traced frame renders in the background, the view settles with
// the rasteriser's still-view anti-aliasing off, then no frame is drawn for five seconds and the
// process uses under 2 % of a core; an orbit drag
// (through XTest) restarts the accumulation. One run in one process: on a loaded machine the
// accumulation takes minutes, so the window is made as small as the viewer allows.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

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

// The CPU time of the calling thread.
std::chrono::duration<double> window_thread_cpu_time() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::duration<double>(double(t.tv_sec) + double(t.tv_nsec) / 1e9);
}

// Window frames of one kind: their intervals, the window thread's CPU time in each, and the
// whole process's.
struct FrameFigures {
  std::vector<double> intervals_ms;
  double thread_cpu_s = 0, process_cpu_s = 0, wall_s = 0;

  void add(std::chrono::duration<double> interval, std::chrono::duration<double> thread_cpu,
           std::chrono::duration<double> process_cpu) {
    intervals_ms.push_back(interval.count() * 1e3);
    thread_cpu_s += thread_cpu.count();
    process_cpu_s += process_cpu.count();
    wall_s += interval.count();
  }
  // "name: N frames, interval median M ms, 95th percentile P ms, window thread T ms a frame,
  // the process C cores".
  std::string text(const char* name) const {
    if (intervals_ms.empty()) return std::string(name) + ": no frames";
    std::vector<double> sorted = intervals_ms;
    std::sort(sorted.begin(), sorted.end());
    const auto at = [&](double q) { return sorted[std::size_t(q * double(sorted.size() - 1))]; };
    char line[256];
    std::snprintf(line, sizeof line,
                  "%s: %zu frames, interval median %.1f ms, 95th percentile %.1f ms, window thread %.1f ms a "
                  "frame, the process %.2f cores",
                  name, sorted.size(), at(0.5), at(0.95), thread_cpu_s * 1e3 / double(sorted.size()),
                  process_cpu_s / wall_s);
    return line;
  }
};

using Step = HarnessStep;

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
    run_harness_steps(harness, std::move(steps), [this](HarnessFrame& f) {
      ++frames;
      menu_receiver->read_pending();
      watch(f);
    });
    if (idle_thread.joinable()) idle_thread.join();
  }

  // While the view accumulates: how many window frames show the same path-traced sample; and
  // for the figures, each frame's interval and the window thread's CPU time, accumulating and
  // settled apart.
  void watch(HarnessFrame& f) {
    const auto now = std::chrono::steady_clock::now();
    const auto thread_cpu = window_thread_cpu_time();
    const auto previous = std::exchange(last_frame, now);
    const auto previous_cpu = std::exchange(last_thread_cpu, thread_cpu);
    const auto previous_process_cpu = std::exchange(last_process_cpu, process_cpu_time());
    if (f.app.state().display_mode != app::DisplayMode3d::path_tracing) return;
    const auto a = accumulation();
    if (!a || a->samples == 0) return;
    FrameFigures& figures = a->settled ? settled_figures : accumulating_figures;
    figures.add(now - previous, thread_cpu - previous_cpu, last_process_cpu - previous_process_cpu);
    if (a->settled) return;
    ++accumulating_frames;
    if (a->samples == last_samples) {
      ++same_sample_frames;
    } else {
      longest_same_sample = std::max(longest_same_sample, same_sample_frames);
      same_sample_frames = 1;
      last_samples = a->samples;
    }
  }

  void move_to(float x, float y) { pointer.move_in_window(int(x), int(y)); }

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

  // Lets the window sleep for seven seconds and measures, from another thread, the frames drawn
  // and the CPU used over five of them, a second after the last frame; the harness's own
  // repaint request ends the sleep.
  Step measure_idle() {
    return [this, started = false](HarnessFrame& f) mutable {
      if (started) {
        if (idle_thread.joinable()) idle_thread.join();
        return true;
      }
      started = true;
      f.let_sleep(7000);
      idle_thread = std::thread([this] {
        std::this_thread::sleep_for(1s);
        const std::uint64_t frames_before = frames.load();
        const auto cpu_before = process_cpu_time();
        const auto before = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(5s);
        idle_frames = frames.load() - frames_before;
        idle_share = (process_cpu_time() - cpu_before) /
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - before);
      });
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
      .graphics_work = [](const shell::RenderState& state, app::Preferences& preferences,
                          const app::PreferencesReady& ready,
                          const app::WaitForFirstView& wait_for_first_view) {
        app::run_graphics_startup(state, preferences,
                                  {.renderer_3d = {.start_path_tracing_probe = [](const shell::RenderState& s) {
                                     pt::start_path_tracing_probe(s.adapter.info().name);
                                   }},
                                   .ready_early = ready,
                                   .wait_for_first_view = wait_for_first_view});
      }}};
  XPointer pointer;
  std::optional<instance::MenuStateReceiver> menu_receiver;
  fs::path box;
  std::atomic<std::uint64_t> frames{0};
  std::uint64_t accumulating_frames = 0, same_sample_frames = 0, longest_same_sample = 0;
  std::uint32_t last_samples = 0, settled_samples = 0;
  std::chrono::steady_clock::time_point last_frame = std::chrono::steady_clock::now();
  std::chrono::duration<double> last_thread_cpu{}, last_process_cpu{};
  FrameFigures accumulating_figures, settled_figures;
  bool tooltip_shown = false;
  std::thread idle_thread;
  std::atomic<std::uint64_t> idle_frames{0};
  std::atomic<double> idle_share{1.0};
  float start_x = 0, start_y = 0;
};

TEST_F(PathTracingWindow, key_5_path_traces_the_model_until_it_settles_then_sleeps_and_an_orbit_restarts) {
  std::vector<Step> steps{
      // The box is shown in 3D, with still-view anti-aliasing off as the start-up probe leaves it
      // on lavapipe: the path-traced view settles all the same.
      [this](HarnessFrame& f) {
        const app::ViewerState& s = f.app.state();
        if (!f.app.graphics_ready() || !s.model || !s.model->scene || s.loading_path || !s.atlases ||
            s.current_path != box) {
          return false;
        }
        f.app.state().preferences.still_view_aa_3d = false;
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
      // Settled frames for the figures (the harness still asks for a frame every 16 ms).
      [this](HarnessFrame&) { return settled_figures.intervals_ms.size() >= 60; },
      check([this](HarnessFrame&) {
        std::printf("%s\n%s\n", accumulating_figures.text("accumulating").c_str(),
                    settled_figures.text("settled").c_str());
      }),
      measure_idle(),
      check([this](HarnessFrame&) {
        EXPECT_EQ(idle_frames.load(), 0u) << "a settled view keeps drawing";
        EXPECT_LT(idle_share.load(), 0.02) << "a settled view keeps the CPU busy";
        std::printf("settled and idle: %lu frames in 5 s, the process %.2f %% of a core\n",
                    static_cast<unsigned long>(idle_frames.load()), idle_share.load() * 100);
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
