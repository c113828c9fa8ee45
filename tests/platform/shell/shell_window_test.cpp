// The window shell under Xvfb: the window opens, ImGui draws text and an image, a paint
// callback draws after its prepare step, and the window image read back shows all three.
// The capture is written as window_capture.png to $KORVAINE_TEST_ARTIFACTS (or the working
// folder). Validation is on; any validation message fails the test.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stb/stb_image_write.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "platform/shell/shell.h"
#include "tests/platform/gpu/gpu_test_support.h"
#include "tests/platform/shell/shell_test_support.h"

namespace korvaine::shell {
namespace {

using namespace testing;

struct Outcome {
  std::vector<Frame::Image> captures;
  std::vector<std::string> capture_errors;
  std::vector<TestWindowLayout> layouts;
  float pixels_per_point = 1.0f;
  std::vector<std::pair<uint32_t, uint32_t>> frame_sizes;
};

// Runs `script(frame, step)` each frame after drawing the test window.
class TestApp : public App {
 public:
  using Script = std::function<void(Frame&, TestApp&)>;
  TestApp(ImTextureID image, Outcome& outcome, Script script)
      : image_(image), outcome_(outcome), script_(std::move(script)) {}

  void update(Frame& frame) override {
    last_layout = draw_test_window(frame.renderer, image_, paint_);
    outcome_.frame_sizes.emplace_back(frame.width_px, frame.height_px);
    outcome_.pixels_per_point = frame.pixels_per_point;
    script_(frame, *this);
  }

  void capture(Frame& frame) {
    const TestWindowLayout layout = last_layout;
    frame.capture_window([this, layout](base::Result<Frame::Image> image) {
      if (image) {
        outcome_.captures.push_back(std::move(*image));
        outcome_.layouts.push_back(layout);
      } else {
        outcome_.capture_errors.push_back(image.error());
      }
    });
  }

  std::array<float, 4> clear_color(const RenderState&) override { return clear; }
  void idle(Context& context) override {
    ++idle_calls;
    if (on_idle) on_idle(context);
  }
  void exit() override { ++*exit_calls; }

  TestWindowLayout last_layout;
  int step = 0;
  std::array<float, 4> clear{0.02f, 0.02f, 0.025f, 1.0f};
  int idle_calls = 0;
  std::function<void(Context&)> on_idle;
  std::shared_ptr<int> exit_calls = std::make_shared<int>(0);
  Outcome& outcome() { return outcome_; }

 private:
  ImTextureID image_;
  Outcome& outcome_;
  Script script_;
  std::shared_ptr<PaintCallback> paint_ = std::make_shared<TrianglePaint>();
};

struct WindowRun {
  Outcome outcome;
  std::shared_ptr<gpu::testing::Messages> messages = std::make_shared<gpu::testing::Messages>();
  base::Result<void> result;
};

void run_window(WindowRun& r, TestApp::Script script, bool start_fullscreen = false) {
  gpu::testing::keep_driver_modules_loaded();
  WindowOptions options;
  options.start_fullscreen = start_fullscreen;
  options.title = "Korvaine window test";
  options.gpu.validation = true;
  options.gpu.error_callback = [m = r.messages](gpu::MessageSeverity s, const std::string& t) {
    m->add(s, t);
  };
  // A small generated icon exercises the icon path.
  options.icon_size_px = 16;
  options.icon_rgba.assign(16 * 16 * 4, 200);
  std::pair<gpu::Texture, gpu::TextureView> image;
  ImTextureID image_id = nullptr;
  r.result = run(options, [&](CreationContext& creation) -> base::Result<std::unique_ptr<App>> {
    if (!creation.render_state) return base::make_error("no render state");
    if (auto installed = install_triangle_resources(*creation.render_state); !installed) {
      return std::move(installed).take_error();
    }
    auto made = solid_texture(*creation.render_state, 0, 0, 255);
    if (!made) return std::move(made).take_error();
    image = std::move(*made);
    image_id = creation.renderer->add_texture(image.second, false);
    return std::unique_ptr<App>(new TestApp(image_id, r.outcome, script));
  });
}

void expect_window_content(const Frame::Image& image, const TestWindowLayout& layout, float scale) {
  ASSERT_EQ(image.rgba.size(), size_t(image.width) * image.height * 4);
  auto at = [&](float x, float y) { return pixel_at(image.rgba, image.width, x * scale, y * scale); };
  const Rgba blue = at((layout.image.min.x + layout.image.max.x) / 2,
                       (layout.image.min.y + layout.image.max.y) / 2);
  EXPECT_EQ(blue.b, 255);
  EXPECT_LT(blue.r, 8);
  const Rgba red = at(layout.paint.min.x + 8, layout.paint.max.y - 8);
  EXPECT_EQ(red.r, 255);
  EXPECT_LT(red.g + red.b, 16);
  EXPECT_GT(bright_pixels(image.rgba, image.width, layout.text, scale), 20);
  EXPECT_GT(bright_pixels(image.rgba, image.width, layout.after, scale), 20);
}

TEST(ShellWindow, shows_imgui_text_image_and_paint_callback) {
  WindowRun r;
  run_window(r, [](Frame& frame, TestApp& app) {
    // Frames 0 and 1 settle ImGui's layout; frame 3 is captured.
    if (frame.index == 3) app.capture(frame);
    if (!app.outcome().captures.empty() || !app.outcome().capture_errors.empty()) {
      frame.context.close();
    } else {
      frame.context.request_repaint_after(5);
    }
  });
  ASSERT_TRUE(r.result) << r.result.error();
  ASSERT_TRUE(r.outcome.capture_errors.empty()) << r.outcome.capture_errors.front();
  ASSERT_EQ(r.outcome.captures.size(), 1u);
  const Frame::Image& image = r.outcome.captures.front();
  EXPECT_EQ(image.width, uint32_t(1100 * r.outcome.pixels_per_point));
  EXPECT_EQ(image.height, uint32_t(760 * r.outcome.pixels_per_point));
  expect_window_content(image, r.outcome.layouts.front(), r.outcome.pixels_per_point);
  const char* folder = std::getenv("KORVAINE_TEST_ARTIFACTS");
  const std::string png = std::string(folder ? folder : ".") + "/window_capture.png";
  EXPECT_NE(stbi_write_png(png.c_str(), int(image.width), int(image.height), 4, image.rgba.data(),
                           int(image.width * 4)),
            0)
      << png;
  const auto texts = r.messages->take();
  EXPECT_TRUE(texts.empty()) << gpu::testing::joined(texts);
}

TEST(ShellWindow, survives_resize_and_minimise_restore) {
  WindowRun r;
  std::thread restorer;
  run_window(r, [&](Frame& frame, TestApp& app) {
    switch (app.step) {
      case 0:
        if (frame.index >= 2) {
          frame.context.set_window_size(700, 500);
          app.step = 1;
        }
        break;
      case 1:
        if (frame.width_px == uint32_t(700 * frame.pixels_per_point)) {
          // Without a window manager Xvfb never iconifies, so the shell is also told through
          // the event it would get; a restore arrives from another thread, as from a hand-off.
          frame.context.minimize();
          SDL_Event event{};
          event.type = SDL_WINDOWEVENT;
          event.window.event = SDL_WINDOWEVENT_MINIMIZED;
          SDL_PushEvent(&event);
          restorer = std::thread([context = &frame.context] {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            context->restore_and_focus();
          });
          app.step = 2;
        }
        break;
      case 2:
        app.capture(frame);
        app.step = 3;
        break;
      default:
        if (!app.outcome().captures.empty() || !app.outcome().capture_errors.empty()) {
          frame.context.close();
        }
    }
    if (app.step < 4) frame.context.request_repaint_after(5);
  });
  if (restorer.joinable()) restorer.join();
  ASSERT_TRUE(r.result) << r.result.error();
  ASSERT_TRUE(r.outcome.capture_errors.empty()) << r.outcome.capture_errors.front();
  ASSERT_EQ(r.outcome.captures.size(), 1u);
  const Frame::Image& image = r.outcome.captures.front();
  EXPECT_EQ(image.width, uint32_t(700 * r.outcome.pixels_per_point));
  EXPECT_EQ(image.height, uint32_t(500 * r.outcome.pixels_per_point));
  expect_window_content(image, r.outcome.layouts.front(), r.outcome.pixels_per_point);
  const auto texts = r.messages->take();
  EXPECT_TRUE(texts.empty()) << gpu::testing::joined(texts);
}

// Without a window manager the full-screen request is never carried out: the window system
// reports the screen's size while the surface keeps the window's. The swapchain is made for
// that once, not again on every frame (which waits for the device each time).
TEST(ShellWindow, a_size_the_surface_does_not_take_configures_the_swapchain_once) {
  WindowRun r;
  std::vector<std::uint64_t> swapchains;
  run_window(
      r,
      [&](Frame& frame, TestApp&) {
        swapchains.push_back(frame.render_state.device.swapchains_created());
        if (swapchains.size() >= 8) {
          frame.context.close();
        } else {
          frame.context.request_repaint_after(5);
        }
      },
      true);
  ASSERT_TRUE(r.result) << r.result.error();
  ASSERT_GE(swapchains.size(), 8u);
  EXPECT_EQ(swapchains.back(), swapchains[2]) << "swapchains made by frame 2 and by the last frame";
  EXPECT_LE(swapchains.back(), 2u);
  const auto texts = r.messages->take();
  EXPECT_TRUE(texts.empty()) << gpu::testing::joined(texts);
}

TEST(ShellWindow, clears_to_the_application_colour_and_runs_its_exit_hook_once) {
  WindowRun r;
  std::shared_ptr<int> exits;
  run_window(r, [&](Frame& frame, TestApp& app) {
    exits = app.exit_calls;
    app.clear = {24 / 255.0f, 26 / 255.0f, 29 / 255.0f, 1.0f};
    if (frame.index == 3) app.capture(frame);
    if (!app.outcome().captures.empty() || !app.outcome().capture_errors.empty()) {
      frame.context.close();
    } else {
      frame.context.request_repaint_after(5);
    }
  });
  ASSERT_TRUE(r.result) << r.result.error();
  ASSERT_EQ(r.outcome.captures.size(), 1u);
  const Frame::Image& image = r.outcome.captures.front();
  // The bottom-right corner lies outside the test window: only the clear colour is there, in
  // the bytes the application asked for although the window's target is sRGB.
  const Rgba corner = pixel_at(image.rgba, image.width, image.width - 2, image.height - 2);
  EXPECT_NEAR(corner.r, 24, 1);
  EXPECT_NEAR(corner.g, 26, 1);
  EXPECT_NEAR(corner.b, 29, 1);
  ASSERT_TRUE(exits);
  EXPECT_EQ(*exits, 1);
}

TEST(ShellWindow, a_minimised_window_draws_nothing_but_takes_work_on_wakes) {
  WindowRun r;
  std::thread waker;
  std::atomic<int> frames_while_minimised{0};
  std::atomic<bool> minimised{false};
  std::atomic<bool> waker_done{false};
  int idles_seen = 0;
  run_window(r, [&](Frame& frame, TestApp& app) {
    if (minimised) ++frames_while_minimised;
    if (app.step == 0 && frame.index >= 2) {
      app.step = 1;
      minimised = true;
      // Only the event: without a window manager a real minimise request may be answered with
      // events that restore the window.
      SDL_Event event{};
      event.type = SDL_WINDOWEVENT;
      event.window.event = SDL_WINDOWEVENT_MINIMIZED;
      SDL_PushEvent(&event);
      // Repaint requests from another thread only wake the loop; the third wake restores the
      // window as a hand-off's Activate would.
      app.on_idle = [&, &app_ref = app](Context& context) {
        if (app_ref.idle_calls == 3) {
          minimised = false;
          idles_seen = app_ref.idle_calls;
          context.restore_and_focus();
        }
      };
      waker = std::thread([context = &frame.context, &waker_done] {
        for (int i = 0; i < 3; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          context->request_repaint();
        }
        waker_done = true;
      });
      // A repaint time must not spin the minimised loop either.
      frame.context.request_repaint_after(1);
    } else if (app.step == 1 && !minimised) {
      // The context must outlive the waker's last request: close only once it has returned.
      if (waker_done) {
        frame.context.close();
      } else {
        frame.context.request_repaint_after(5);
      }
    } else if (app.step == 0) {
      frame.context.request_repaint_after(5);
    }
  });
  if (waker.joinable()) waker.join();
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(idles_seen, 3);
  EXPECT_EQ(frames_while_minimised.load(), 0);
  const auto texts = r.messages->take();
  EXPECT_TRUE(texts.empty()) << gpu::testing::joined(texts);
}

TEST(ShellWindow, delivers_dropped_files_and_wakes_for_repaints_from_other_threads) {
  WindowRun r;
  std::vector<std::string> dropped;
  std::atomic<bool> woken{false};
  std::atomic<bool> watchdog_fired{false};
  std::atomic<bool> requested{false};
  int idle_frames = 0;
  std::thread waker, watchdog;
  run_window(r, [&](Frame& frame, TestApp& app) {
    for (auto& file : frame.dropped_files) dropped.push_back(file);
    switch (app.step) {
      case 0:
        if (frame.index >= 2) {
          SDL_Event event{};
          event.type = SDL_DROPFILE;
          event.drop.file = SDL_strdup("/tmp/korvaine drop test.step");
          SDL_PushEvent(&event);
          app.step = 1;
        }
        frame.context.request_repaint();
        break;
      case 1:
        if (!dropped.empty()) {
          // From here on nothing but the other thread asks for a frame.
          app.step = 2;
          waker = std::thread([context = &frame.context, &requested] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            requested = true;
            context->request_repaint();
          });
          watchdog = std::thread([context = &frame.context, &watchdog_fired, &woken] {
            for (int i = 0; i < 100 && !woken; ++i) {
              std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (!woken) {
              watchdog_fired = true;
              context->close();
            }
          });
        } else {
          frame.context.request_repaint_after(5);
        }
        break;
      case 2:
        // The input frames after the drop may still run; a frame after the request is the wake.
        if (!requested) ++idle_frames;
        if (requested) {
          woken = true;
          frame.context.close();
        }
        break;
    }
  });
  if (waker.joinable()) waker.join();
  if (watchdog.joinable()) watchdog.join();
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(dropped, std::vector<std::string>{"/tmp/korvaine drop test.step"});
  EXPECT_TRUE(woken);
  EXPECT_FALSE(watchdog_fired);
  // While nobody asks, the loop sleeps: at most the two settling frames after the drop.
  EXPECT_LE(idle_frames, 2);
  const auto texts = r.messages->take();
  EXPECT_TRUE(texts.empty()) << gpu::testing::joined(texts);
}

// Window tests start SDL's video while other threads of theirs run. Where SDL finds no session
// bus address, libdbus forks the process to autolaunch a bus, and under AddressSanitizer that
// child can hang on an allocator lock held at the fork. The test session names a bus that does
// not exist, so the video start-up forks nothing.
std::atomic<int> forks{0};

TEST(TestSession, starting_sdl_video_forks_no_process) {
  static const int registered = pthread_atfork([] { ++forks; }, nullptr, nullptr);
  ASSERT_EQ(registered, 0);
  SDL_Quit();  // SDL asks for the session bus once until it quits
  forks = 0;
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS), 0) << SDL_GetError();
  SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS);
  SDL_Quit();
  EXPECT_EQ(forks.load(), 0);
}

}  // namespace
}  // namespace korvaine::shell
