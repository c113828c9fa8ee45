/*
 * Runs the viewer in this process and lets a test script act between its frames. The constructor
 * points the environment at a temporary home, so it has to come before run(), which prepares the
 * start-up, wraps the created application in ScriptedApp and blocks until the shell returns. After
 * each viewer frame the script gets a HarnessFrame, whose input goes through SDL's event queue or
 * the X pointer and so shows its effect in later frames. Callbacks collect messages and dialogs in
 * a shared, locked store. run_harness_steps builds a polled sequence of steps on top of this and
 * turns the outcome into test results.
 */
#include "tests/apps/korvaine/src/app/window_harness.h"

#include <gtest/gtest.h>

#include <SDL.h>
#include <dlfcn.h>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "apps/korvaine/src/app/crash/error_dialog.h"
#include "apps/korvaine/src/app/creator/app_creator.h"
#include "apps/korvaine/src/app/graphics_startup/graphics_startup.h"
#include "apps/korvaine/src/app/loader/model_importers.h"
#include "apps/korvaine/src/app/preferences/preferences_store.h"
#include "apps/korvaine/src/app/startup/startup.h"
#include "apps/korvaine/src/app/update/installed_renderer_3d.h"
#include "apps/korvaine/src/native_menu/menu_bar.h"

namespace korvaine::test_support {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Held through a shared_ptr that the error hook, the start-up printer and the GPU callback each
// copy, so the texts outlive whichever of them is dropped last.
struct WindowHarness::Shared {
  mutable std::mutex mutex;  // guards the texts
  std::vector<std::string> messages;
  std::vector<std::string> dialogs;
  void add_message(std::string text) {
    std::lock_guard lock(mutex);
    messages.push_back(std::move(text));
  }
  void add_dialog(std::string text) {
    std::lock_guard lock(mutex);
    dialogs.push_back(std::move(text));
  }
};

namespace {

// The application with the script run after each of its frames; the frames go on every 16 ms
// while the script runs, so that it sees time pass without input, or later when the script lets
// the window sleep.
class ScriptedApp : public shell::App {
 public:
  ScriptedApp(std::unique_ptr<shell::App> inner, WindowHarness& harness, const HarnessScript& script,
              Clock::time_point deadline)
      : inner_(std::move(inner)), harness_(harness), script_(script), deadline_(deadline) {}

  void update(shell::Frame& frame) override {
    // The application goes first, so the script sees the state this frame produced.
    inner_->update(frame);
    if (Clock::now() > deadline_) {
      frame.context.close();
      return;
    }
    // As long as the inner application is not a ViewerApp the script is not called and the index
    // stays put, so index 0 is the first frame the script sees.
    auto* viewer = dynamic_cast<app::ViewerApp*>(inner_.get());
    if (!viewer) return;
    HarnessFrame hf{harness_, frame, *viewer, index_++};
    script_(hf);
    // Read after the script, because let_sleep() sets it on this frame's object; 0 stands for the
    // usual 16 ms.
    frame.context.request_repaint_after(hf.sleep_ms != 0 ? hf.sleep_ms : 16);
  }
  std::array<float, 4> clear_color(const shell::RenderState& state) override { return inner_->clear_color(state); }
  void idle(shell::Context& context) override { inner_->idle(context); }
  void exit() override { inner_->exit(); }

 private:
  std::unique_ptr<shell::App> inner_;
  WindowHarness& harness_;
  // Only a reference: the script belongs to the caller of run(), which does not return before the
  // shell is done.
  const HarnessScript& script_;
  Clock::time_point deadline_;
  std::uint64_t index_ = 0;
};

// Falls back from the keyboard's window to the pointer's, then to id 1, the first that SDL hands
// out, so events carry a window id even when nothing has focus.
std::uint32_t focused_window_id() {
  SDL_Window* window = SDL_GetKeyboardFocus();
  if (!window) window = SDL_GetMouseFocus();
  return window ? SDL_GetWindowID(window) : 1;
}

void set_env(const char* name, const fs::path& value) { ::setenv(name, value.c_str(), 1); }

}  // namespace

void HarnessFrame::key(int32_t scancode, std::uint16_t modifiers) {
  // Press and release are queued together, so no key stays down after the call. The key symbol
  // follows from the scancode under the current layout.
  for (const Uint32 type : {SDL_KEYDOWN, SDL_KEYUP}) {
    SDL_Event event{};
    event.type = type;
    event.key.windowID = focused_window_id();
    event.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
    event.key.keysym.scancode = SDL_Scancode(scancode);
    event.key.keysym.sym = SDL_GetKeyFromScancode(SDL_Scancode(scancode));
    event.key.keysym.mod = modifiers;
    SDL_PushEvent(&event);
  }
}

void HarnessFrame::drop(const fs::path& file) {
  SDL_Event event{};
  event.type = SDL_DROPFILE;
  // The receiver of a drop event frees the name with SDL_free, so it has to be a copy from SDL's
  // allocator.
  event.drop.file = SDL_strdup(file.c_str());
  event.drop.windowID = focused_window_id();
  SDL_PushEvent(&event);
}

void HarnessFrame::move_pointer(float x_pt, float y_pt) {
  // A pushed motion event would not move SDL's own pointer state, which the toolkit reads: the
  // X pointer itself is warped, over the window under it (or this process's first window).
  if (SDL_Window* window = SDL_GetMouseFocus() ? SDL_GetMouseFocus() : SDL_GetKeyboardFocus()) {
    SDL_WarpMouseInWindow(window, int(x_pt), int(y_pt));
    return;
  }
  // Used when SDL reports no focus at all. With no window found, xargs -r runs nothing and the
  // pointer stays where it is.
  const std::string command = "xdotool search --pid " + std::to_string(::getpid()) +
                              " 2>/dev/null | head -n 1 | xargs -r -I{} xdotool mousemove --window {} " +
                              std::to_string(int(x_pt)) + " " + std::to_string(int(y_pt));
  [[maybe_unused]] const int status = std::system(command.c_str());
}

void HarnessFrame::click(float x_pt, float y_pt, bool double_click) {
  // The pointer has to be there before the button events, as the toolkit takes the position from
  // SDL's pointer state. A double click is one press and release marked with clicks = 2, not two
  // pairs.
  move_pointer(x_pt, y_pt);
  for (const Uint32 type : {SDL_MOUSEBUTTONDOWN, SDL_MOUSEBUTTONUP}) {
    SDL_Event event{};
    event.type = type;
    event.button.windowID = focused_window_id();
    event.button.button = SDL_BUTTON_LEFT;
    event.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
    event.button.clicks = double_click ? 2 : 1;
    event.button.x = int(x_pt);
    event.button.y = int(y_pt);
    SDL_PushEvent(&event);
  }
}

void HarnessFrame::wheel(float y) {
  SDL_Event event{};
  event.type = SDL_MOUSEWHEEL;
  event.wheel.windowID = focused_window_id();
  // The whole-number field drops the fraction: 0.5 gives y = 0, and only preciseY still carries
  // the movement.
  event.wheel.y = int(y);
  event.wheel.preciseY = y;
  SDL_PushEvent(&event);
}

void HarnessFrame::capture(const fs::path& png) {
  // The image arrives in a later frame, when this HarnessFrame is gone, so the callback captures
  // the harness pointer and the path rather than `this`.
  WindowHarness* harness = &this->harness;
  frame.capture_window([harness, png](base::Result<shell::Frame::Image> image) {
    if (!image) return;
    // Four bytes per pixel without row padding, hence a stride of width * 4. The path is listed
    // only after the file is written, so a script that finds it in written_captures can open the
    // PNG.
    if (stbi_write_png(png.c_str(), int(image->width), int(image->height), 4, image->rgba.data(),
                       int(image->width * 4)) != 0) {
      harness->written_captures.push_back(png);
    }
  });
}

void HarnessFrame::close() {
  // This mark is what later tells a close by the script from one by the application or the time
  // limit.
  harness.note_closed_by_script();
  frame.context.close();
}

WindowHarness::WindowHarness(HarnessOptions options)
    : options_(std::move(options)), shared_(std::make_shared<Shared>()) {
  fs::create_directories(work());
  fs::create_directories(home() / "runtime");
  // The XDG base directory specification wants the runtime folder open to its owner alone (mode
  // 0700).
  fs::permissions(home() / "runtime", fs::perms::owner_all);
  set_env("HOME", home());
  set_env("XDG_RUNTIME_DIR", home() / "runtime");
  set_env("XDG_CONFIG_HOME", home() / "config");
  set_env("XDG_CACHE_HOME", home() / "cache");
  set_env("XDG_STATE_HOME", home() / "state");
  set_env("XDG_DATA_HOME", home() / "data");
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  // Saved below the folder XDG_CONFIG_HOME names, before run() starts the application.
  app::Preferences preferences;
  preferences.open_files_fullscreen = options_.open_files_fullscreen;
  // Several harnesses may run side by side on the machine: each keeps its own listener.
  preferences.allow_multiple_instances = true;
  [[maybe_unused]] auto saved =
      app::save_preferences(preferences, home() / "config" / "Korvaine" / "preferences.json");
}

// The hook is global to the process and stays set after run(), so it is cleared here.
WindowHarness::~WindowHarness() { app::replace_error_dialog_hook({}); }

fs::path WindowHarness::open_socket() const {
  return home() / "cache" / "Korvaine" / ("open-" + std::to_string(::getpid()) + ".sock");
}

std::vector<std::string> WindowHarness::messages() const {
  // The lock covers the copy, so the caller can go through the result while callbacks add more
  // texts.
  std::lock_guard lock(shared_->mutex);
  return shared_->messages;
}

std::vector<std::string> WindowHarness::dialogs() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->dialogs;
}

std::optional<std::string> WindowHarness::run(const HarnessScript& script) {
  // The loader drops the driver and the layer with the instance; keeping them mapped keeps
  // leak reports attributable to their modules.
  for (const char* name : {"libvulkan_lvp.so", "libVkLayer_khronos_validation.so"}) {
    // The handle is not kept and a failed load is ignored: the run goes on without the extra
    // mapping.
    dlopen(name, RTLD_NOW | RTLD_NODELETE);
  }
  // Set before the start-up, so that its error dialogs are recorded too.
  app::replace_error_dialog_hook([shared = shared_](const std::string& text) { shared->add_dialog(text); });
  // Xvfb starts its pointer at the screen's centre, over the window: whether the toolkit saw it
  // there (and drew what lies under it hovered) depended on when the window got the focus. The
  // pointer waits in the screen's corner (the server clamps the position), outside the window,
  // until a script moves it.
  [[maybe_unused]] const int parked = std::system("xdotool mousemove 4095 4095 2>/dev/null");

  app::StartupOptions startup;
  // A port of its own, away from a running viewer's; a taken one only prints a line.
  startup.handoff.port = std::uint16_t(20000 + (::getpid() * 7 + std::rand()) % 20000);
  startup.print_error = [shared = shared_](std::string_view line) { shared->add_dialog(std::string(line)); };
  startup.rows = options_.rows ? options_.rows
                               : std::make_shared<const std::vector<document::ModelFormatRow>>(
                                     app::loader::model_importers({}));
  // The views point into options_.arguments, whose strings must stay unchanged while they are in
  // use.
  std::vector<std::string_view> arguments(options_.arguments.begin(), options_.arguments.end());
  app::StartupOutcome outcome = app::prepare_startup(arguments, startup);
  // A status here means that the start-up finished without wanting a window. It is returned as an
  // error text, and exit_status() stays at -1 because the shell never ran.
  if (outcome.exit_status) return "start-up ended with status " + std::to_string(*outcome.exit_status);

  shell::WindowOptions window;
  window.title = "Korvaine";
  window.imgui_ini_path = home() / "config" / "Korvaine" / "imgui.ini";
  window.start_fullscreen = outcome.state->start_fullscreen;  // as the viewer opens its window
  window.gpu.validation = true;
  // Info messages are dropped, since run_harness_steps fails on any recorded message.
  window.gpu.error_callback = [shared = shared_](gpu::MessageSeverity severity, const std::string& text) {
    if (severity != gpu::MessageSeverity::info) shared->add_message(text);
  };
  const Clock::time_point deadline = Clock::now() + options_.limit;
  // Taken before outcome.state is moved into the application; this copy keeps the socket alive
  // until the shell has returned.
  std::shared_ptr<instance::OpenRequestSocket> socket = outcome.state->open_socket;
  // As the viewer does: the bar's socket exists before the first menu state is sent.
  if (options_.menu_bar) menu_bar_ = native_menu::MenuBar::open();
  base::Result<void> ran = shell::run(window, [&](shell::CreationContext& creation)
                                                  -> base::Result<std::unique_ptr<shell::App>> {
    auto made = app::create_app(
        std::move(outcome.state), creation,
        [this](app::AppStateInputs inputs) {
          // Routes the application's time through clock(), so advance_clock() and hold_clock()
          // reach it. The lambda holds `this`, so the harness has to outlive the application.
          inputs.clock = [this] { return clock(); };
          return app::new_viewer_app(std::move(inputs));
        },
        options_.graphics_work ? options_.graphics_work
                               : [](const shell::RenderState& state, app::Preferences& preferences,
                                    const app::PreferencesReady& ready,
                                    const app::WaitForFirstView& wait_for_first_view) {
                                   app::run_graphics_startup(
                                       state, preferences,
                                       {.ready_early = ready,
                                        .wait_for_first_view = wait_for_first_view});
                                 });
    if (!made) return std::move(made).take_error();
    // ScriptedApp sits directly around the viewer because its cast to ViewerApp looks only at its
    // inner application; the menu bar therefore wraps the outside.
    std::unique_ptr<shell::App> scripted(new ScriptedApp(std::move(*made), *this, script, deadline));
    if (menu_bar_) return native_menu::with_menu_bar(std::move(scripted), *menu_bar_);
    return scripted;
  });
  socket.reset();
  exit_status_ = ran ? 0 : 1;
  if (!ran) return ran.error();
  return std::nullopt;
}

app::Clock::time_point WindowHarness::clock() const {
  std::lock_guard lock(clock_mutex_);
  // With an offset of 200 ms, holding at real time T gives T + 200 ms; advancing by 500 ms then
  // gives T + 700 ms, however much real time has passed.
  return held_clock_ ? *held_clock_ : app::Clock::now() + clock_offset_;
}

void WindowHarness::advance_clock(std::chrono::milliseconds by) {
  std::lock_guard lock(clock_mutex_);
  // The held time already contains the offset from before the hold, so only one of the two may
  // move.
  if (held_clock_) {
    *held_clock_ += by;
  } else {
    clock_offset_ += by;
  }
}

void WindowHarness::hold_clock() {
  std::lock_guard lock(clock_mutex_);
  // A second call changes nothing, so time advanced since the first hold is kept.
  if (!held_clock_) held_clock_ = app::Clock::now() + clock_offset_;
}

void HeldImport::release() {
  {
    // The lock ends before the notification, so a woken load does not at once block on the mutex.
    // The flag is never cleared: once released, later loads return without waiting.
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

document::ImportedContent HeldImport::run(const document::ImportRequest& request) {
  // Raised before the wait, so the test can watch the progress while the load is held.
  if (request.progress) request.progress->raise_counter(counter_);
  std::unique_lock lock(mutex_);
  // The predicate covers a release that came before the wait as well as spurious wake-ups. Release
  // and timeout end in the same failure, so the result is not looked at.
  changed_.wait_for(lock, std::chrono::minutes(1), [&] { return released_; });
  return document::ImportedContent::failure("held for the test");
}

app::loader::SharedFormatTable rows_holding(std::string_view format, const std::shared_ptr<HeldImport>& held) {
  std::vector<document::ModelFormatRow> rows = app::loader::model_importers();
  for (document::ModelFormatRow& row : rows) {
    // The importer shares ownership of the held object, which thus lives as long as the table. A
    // name that matches no row leaves the production importers as they are.
    if (row.name == format) row.importer = [held](const document::ImportRequest& r) { return held->run(r); };
  }
  return std::make_shared<const std::vector<document::ModelFormatRow>>(std::move(rows));
}

int Pixels::count(std::uint8_t r, std::uint8_t g, std::uint8_t b, int tolerance, int x0, int y0, int x1,
                  int y1) const {
  // A negative right or bottom edge means the image's own. The rectangle excludes x1 and y1 and is
  // clipped to the image, so one reaching outside is fine.
  if (x1 < 0) x1 = width;
  if (y1 < 0) y1 = height;
  int n = 0;
  for (int y = std::max(y0, 0); y < std::min(y1, height); ++y) {
    for (int x = std::max(x0, 0); x < std::min(x1, width); ++x) {
      const std::uint8_t* p = &rgb[(std::size_t(y) * width + x) * 3];
      // Each channel is judged by itself: with tolerance 10, a wanted red of 200 accepts 190 to
      // 210, whatever the other two differ by within their own limits.
      if (std::abs(p[0] - r) <= tolerance && std::abs(p[1] - g) <= tolerance && std::abs(p[2] - b) <= tolerance) ++n;
    }
  }
  return n;
}

Pixels read_png(const fs::path& png) {
  Pixels pixels;
  int channels = 0;
  // The last argument makes stb convert to three channels, so grey or RGBA files also fit the
  // three bytes per pixel the counting relies on.
  unsigned char* data = stbi_load(png.c_str(), &pixels.width, &pixels.height, &channels, 3);
  if (!data) return {};
  pixels.rgb.assign(data, data + std::size_t(pixels.width) * pixels.height * 3);
  stbi_image_free(data);
  return pixels;
}

// The cube's material as bytes, about (204, 26, 26), passes; the orange (200, 110, 20) fails, as
// 200 is not above 220.
bool is_reddish(const std::uint8_t* c) { return c[0] > 40 && c[0] > 2 * c[1] && c[0] > 2 * c[2]; }

int red_pixels(const Pixels& p, int x0, int y0, int x1, int y1) {
  int n = 0;
  // Unlike Pixels::count, a negative x1 or y1 has no special meaning here: the rectangle is empty
  // and the result 0.
  for (int y = std::max(y0, 0); y < std::min(y1, p.height); ++y) {
    for (int x = std::max(x0, 0); x < std::min(x1, p.width); ++x) {
      n += is_reddish(&p.rgb[(std::size_t(y) * p.width + x) * 3]);
    }
  }
  return n;
}

HarnessStep scene_settled(std::filesystem::path file) {
  // The counter lives in the closure, so a copy of the step counts on its own from then.
  return [file = std::move(file), frames = 0](HarnessFrame& f) mutable {
    const app::ViewerState& s = f.app.state();
    const bool shown = f.app.graphics_ready() && s.model && s.model->scene && !s.loading_path && s.atlases &&
                       s.current_path == file;
    bool settled = false;
    // The renderer is queried only once it is installed and the document is shown; until then the
    // frame counts as unsettled.
    if (shown && app::InstalledRenderer3d::installed(f.frame.render_state)) {
      const app::InstalledRenderer3d renderer(f.frame.render_state, *s.atlases, s.display_mode);
      settled = !renderer.resolve_bind_group_stale() && !renderer.scene_upload_outdated() &&
                !renderer.scene_shaders_compiling() && !s.view_change_time &&
                s.view.orbit_yaw_rad == s.view.target_yaw_rad && s.view.orbit_pitch_rad == s.view.target_pitch_rad;
    }
    // One unsettled frame starts the count again, so the step is done on the sixth settled frame
    // in a row.
    frames = settled ? frames + 1 : 0;
    return frames > 5;
  };
}

HarnessStep check(std::function<void(HarnessFrame&)> body) {
  return [body = std::move(body)](HarnessFrame& f) {
    body(f);
    // Done whatever the body found, so a failed expectation does not keep the following steps from
    // running.
    return true;
  };
}

std::string red_axes_dxf() {
  auto line = [](int x1, int y1, int x2, int y2) {
    // Codes 10/20/30 and 11/21/31 are the two end points. Code 62 with value 1 makes the line
    // itself red, whatever its layer 0 has.
    return "0\nLINE\n8\n0\n62\n1\n10\n" + std::to_string(x1) + "\n20\n" + std::to_string(y1) + "\n30\n0\n11\n" +
           std::to_string(x2) + "\n21\n" + std::to_string(y2) + "\n31\n0\n";
  };
  return "0\nSECTION\n2\nENTITIES\n" + line(0, 0, 100, 0) + line(0, 0, 0, 60) + "0\nENDSEC\n0\nEOF\n";
}

void write_red_cube(const std::filesystem::path& obj) {
  std::ofstream(fs::path(obj).replace_extension(".mtl")) << "newmtl red\nKd 0.8 0.1 0.1\n";
  std::ofstream out(obj);
  // Only the file name is written, so the material is found as long as both files stay in one
  // folder.
  out << "mtllib " << fs::path(obj).replace_extension(".mtl").filename().string() << "\nusemtl red\n";
  // For example i = 5 (binary 101) writes "v 1 -1 1", which the faces call corner 6.
  for (int i = 0; i < 8; ++i) out << "v " << (i & 1 ? 1 : -1) << ' ' << (i & 2 ? 1 : -1) << ' ' << (i & 4 ? 1 : -1) << "\n";
  // Corners numbered from 1: bit 0 is x, bit 1 y, bit 2 z; faces wound outwards.
  out << "f 1 3 4 2\nf 5 6 8 7\nf 1 2 6 5\nf 3 7 8 4\nf 1 5 7 3\nf 2 4 8 6\n";
}

std::filesystem::path test_artifacts() {
  const char* folder = std::getenv("KORVAINE_TEST_ARTIFACTS");
  return folder ? folder : ".";
}

void run_harness_steps(WindowHarness& harness, std::vector<HarnessStep> steps, const HarnessScript& watch,
                       StepsEnd end) {
  std::size_t next = 0;
  std::uint64_t resume = 0;
  const bool application_closes = end == StepsEnd::application_closes;
  const auto error = harness.run([&](HarnessFrame& f) {
    // Runs ahead of the pause check, so the watcher also sees the frames between steps.
    if (watch) watch(f);
    if (f.index < resume) return;
    // Also reached when the application was to close its window but is still open after the wait;
    // the close below then counts as the script's and fails the check on closed_by_script().
    if (next == steps.size()) {
      f.close();
      return;
    }
    if (steps[next](f)) {
      ++next;
      // A step done in frame 10 lets the next one run in frame 13. If it was the last and the
      // application should close, the script steps in only from frame 210.
      resume = f.index + (application_closes && next == steps.size() ? 200 : 3);
    }
  });
  ASSERT_FALSE(error) << *error;
  // A run cut off by the time limit returns no error; it shows up here as steps left over.
  EXPECT_EQ(next, steps.size()) << "the script stopped at step " << next;
  EXPECT_EQ(harness.closed_by_script(), !application_closes)
      << (application_closes ? "the application left its window open" : "the window was closed by the application");
  EXPECT_TRUE(harness.messages().empty()) << harness.messages().front();
}

}  // namespace korvaine::test_support
