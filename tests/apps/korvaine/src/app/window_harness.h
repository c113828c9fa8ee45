// The application in its real window for tests: the korvaine start-up, the application creator
// and the viewer state in this process, in the window shell under the test's Xvfb on lavapipe
// with the validation layer, its XDG folders in a temporary home, the production importers or
// fake ones, and a clock the script can move on. A per-frame script sees the application after
// each of its frames, pushes SDL events (keys, wheel, buttons, drops) that the next frames
// receive, moves the X pointer (xdotool) and captures frames to PNG. Captures are compared with
// their references through tests/support/golden_image.h at capture_tolerance (2 % fuzz, alpha
// off); KORVAINE_UPDATE_REFERENCES=1 writes the capture over its reference instead (review the
// new image before committing it). One harness runs at a time in a process. A held importer
// stands in for a slow load.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/korvaine/src/app/loader/document_loader.h"
#include "apps/korvaine/src/app/state/viewer_app.h"
#include "apps/korvaine/src/document/dispatch/model_dispatch.h"
#include "platform/shell/shell.h"
#include "tests/support/golden_image.h"
#include "tests/support/temp_folder.h"

namespace korvaine::native_menu {
class MenuBar;
}

namespace korvaine::test_support {

struct HarnessOptions {
  std::vector<std::string> arguments;  // as on the command line (a start-up path)
  app::loader::SharedFormatTable rows;  // none: the production importers
  bool open_files_fullscreen = false;   // Xvfb has no window manager to fit a full-screen window
  std::chrono::seconds limit{180};      // the run is closed after this
  bool menu_bar = false;                // the menu bar at the top of the window, as the viewer draws it
  // The graphics start-up's work; empty: the application's own (shader and quality checks).
  app::GraphicsStartupWork graphics_work;
};

class WindowHarness;

// What the script sees after one frame of the application.
struct HarnessFrame {
  WindowHarness& harness;
  shell::Frame& frame;
  app::ViewerApp& app;
  std::uint64_t index = 0;  // frames since the window opened

  // Events the next frames see.
  void key(int32_t scancode, std::uint16_t modifiers = 0);
  void drop(const std::filesystem::path& file);
  void move_pointer(float x_pt, float y_pt);  // the X pointer itself (xdotool)
  void click(float x_pt, float y_pt, bool double_click = false);
  void wheel(float y);
  // Writes this frame's image to `png` once it has been read back (a later frame).
  void capture(const std::filesystem::path& png);
  // Ends the run (the exit hook runs as on a closed window).
  void close();
  // This frame asks for the next one only after `ms`: until then only the application's own
  // requests and input draw frames (for idle measurements).
  void let_sleep(std::uint32_t ms) { sleep_ms = ms; }
  std::uint32_t sleep_ms = 0;
};

using HarnessScript = std::function<void(HarnessFrame&)>;

// One step of a script of steps: polled every frame until it reports done.
using HarnessStep = std::function<bool(HarnessFrame&)>;

class WindowHarness {
 public:
  explicit WindowHarness(HarnessOptions options = {});
  ~WindowHarness();
  WindowHarness(const WindowHarness&) = delete;
  WindowHarness& operator=(const WindowHarness&) = delete;

  // The temporary home and a work folder in it for the test's files.
  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path work() const { return home_.path() / "work"; }
  std::filesystem::path open_socket() const;
  // The command line's arguments, to be set before run().
  std::vector<std::string>& arguments() { return options_.arguments; }

  // The application's clock: the real clock plus the offsets of advance_clock, or, while held,
  // the time it was held at plus the offsets since. Thread-safe.
  app::Clock::time_point clock() const;
  // Moves the application's clock on.
  void advance_clock(std::chrono::milliseconds by);
  // Stops the application's clock where it is for the rest of the run, so that time judged by
  // it (a notice's length) passes only by advance_clock however slowly the frames come.
  void hold_clock();

  // Runs the application until the script or the window closes it, or the limit. The error of
  // start-up or of the shell, else none; `closed_by_script` tells who ended it.
  std::optional<std::string> run(const HarnessScript& script);
  bool closed_by_script() const { return closed_by_script_; }
  int exit_status() const { return exit_status_; }
  // The menu bar of a run with one (HarnessOptions::menu_bar), else none.
  native_menu::MenuBar* menu_bar() const { return menu_bar_.get(); }
  // Validation messages and error dialogs seen so far.
  std::vector<std::string> messages() const;
  std::vector<std::string> dialogs() const;

  // Internal: the captures whose images have arrived.
  std::vector<std::filesystem::path> written_captures;
  void note_closed_by_script() { closed_by_script_ = true; }

 private:
  HarnessOptions options_;
  TempFolder home_;
  mutable std::mutex clock_mutex_;  // guards clock_offset_ and held_clock_
  app::Clock::duration clock_offset_{};
  std::optional<app::Clock::time_point> held_clock_;
  bool closed_by_script_ = false;
  int exit_status_ = -1;
  std::unique_ptr<native_menu::MenuBar> menu_bar_;
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// A step that runs `body` (its checks) once and is done.
HarnessStep check(std::function<void(HarnessFrame&)> body);

// A DXF drawing of one red line along x (100 units) and one along y (60), in the layer colour.
std::string red_axes_dxf();

// A cube of side 2 about the origin as an OBJ file with red faces (its material in a side file
// of the same name, extension .mtl).
void write_red_cube(const std::filesystem::path& obj);

// Where the tests write their captures (the test's build folder under CTest).
std::filesystem::path test_artifacts();

// How a run of steps ends: the script closes the window after the last step, or the last step
// makes the application close it (the window is then given 200 frames to go).
enum class StepsEnd : std::uint8_t { script_closes, application_closes };

// Runs the steps one after another, three frames apart (so that pushed events arrive), and
// closes the window after the last (or waits for the application to); `watch`, when given, sees
// every frame first. Records a test failure for an error of the run, a script that stopped
// early, a window closed by something else (or, for `application_closes`, by the script), or
// validation messages.
void run_harness_steps(WindowHarness& harness, std::vector<HarnessStep> steps, const HarnessScript& watch = {},
                       StepsEnd end = StepsEnd::script_closes);

// Done once the 3D scene of `file` is shown and has settled for a few frames: uploaded, its
// shaders compiled, its resolve binding current and the camera at rest (for captures).
HarnessStep scene_settled(std::filesystem::path file);

// A fake importer that holds its load until the test lets it go (or a minute has passed), after
// raising the load's progress counter to `counter` when its row takes progress; the load then
// fails with "held for the test". Thread-safe: the loader runs it, the script releases it.
class HeldImport {
 public:
  explicit HeldImport(std::uint32_t counter = 0) : counter_(counter) {}
  void release();
  document::ImportedContent run(const document::ImportRequest& request);

 private:
  std::mutex mutex_;  // guards released_
  std::condition_variable changed_;
  bool released_ = false;
  std::uint32_t counter_;
};

// The production rows with the importer of the format named `format` ("STEP/STP") replaced by
// the held one.
app::loader::SharedFormatTable rows_holding(std::string_view format, const std::shared_ptr<HeldImport>& held);

// The tolerance of a window capture against its reference (compare_with_reference): pixels
// differing beyond 2 % fuzz, alpha off, at most `max_fraction` of them.
constexpr ImageTolerance capture_tolerance(double max_fraction) {
  return {.fuzz_percent = 2, .ignore_alpha = true, .max_fraction = max_fraction};
}

// The RGB pixels of a PNG, rows top first; empty when it cannot be read.
struct Pixels {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  // Pixels within `tolerance` of the colour in the rectangle (whole image by default).
  int count(std::uint8_t r, std::uint8_t g, std::uint8_t b, int tolerance, int x0 = 0, int y0 = 0, int x1 = -1,
            int y1 = -1) const;
};
Pixels read_png(const std::filesystem::path& png);

// Whether an RGB pixel is reddish: red above 40 and above twice green and twice blue (the red
// cube's faces under any of the lights, the red drawing's antialiased hairlines).
bool is_reddish(const std::uint8_t* rgb);
// The reddish pixels in the rectangle.
int red_pixels(const Pixels& p, int x0, int y0, int x1, int y1);

}  // namespace korvaine::test_support
