// The window shell: one SDL2 window (HiDPI aware) presenting through the GPU layer, Dear ImGui
// with its SDL2 platform backend and Korvaine's ImGui renderer, and the event loop. The loop
// sleeps until input arrives, a repaint is requested, or a requested repaint time is reached;
// it then runs the application's per-frame update and draws the frame: paint callbacks'
// prepare steps on the frame's encoder, then the window pass (4x MSAA, depth32float) with
// ImGui and the callbacks' paint steps. run() returns when the window closes.
#pragma once

#include <imgui.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/result.h"
#include "platform/shell/imgui_renderer.h"
#include "platform/shell/paint_callback.h"
#include "platform/shell/render_state.h"

namespace korvaine::shell {

struct WindowOptions {
  std::string title = "Korvaine";
  uint32_t width_pt = 1100;
  uint32_t height_pt = 760;
  uint32_t min_width_pt = 500;
  uint32_t min_height_pt = 350;
  bool start_fullscreen = false;
  // Where ImGui keeps its memory of window positions (saved every 30 s and at exit); none
  // keeps it in memory only.
  std::optional<std::filesystem::path> imgui_ini_path;
  // Window icon, RGBA8 rows top first (empty: none).
  std::vector<uint8_t> icon_rgba;
  uint32_t icon_size_px = 0;
  GpuOptions gpu;
};

// The pointer's shape over the window. `standard` lets ImGui choose (arrow, text beam, ...).
enum class Cursor : std::uint8_t { standard, hidden, crosshair, grabbing };

// A shared, thread-safe handle to the running window: repaint requests and window commands
// from any thread. Commands take effect on the GUI thread before the next frame.
class Context {
 public:
  Context();
  void request_repaint();
  void request_repaint_after(uint32_t delay_ms);
  void set_title(std::string title);
  void set_fullscreen(bool fullscreen);
  void set_window_size(uint32_t width_pt, uint32_t height_pt);
  void minimize();
  // Maximises the window, or restores it when it is maximised.
  void toggle_maximized();
  // Restores a minimised (or hidden) window and gives it the focus.
  void restore_and_focus();
  void close();
  bool is_fullscreen() const;
  // Applies from the end of the current frame on; GUI thread.
  void set_cursor(Cursor cursor);
  Cursor cursor() const;

  // Shell side.
  struct Command {
    enum Kind { title, fullscreen, size, minimize, maximize, restore, close } kind;
    std::string text;
    uint32_t a = 0, b = 0;
  };
  std::vector<Command> take_commands();
  // Milliseconds until the next requested repaint: 0 now, -1 none.
  int32_t repaint_timeout_ms();
  void set_fullscreen_state(bool fullscreen);
  uint32_t wake_event_type() const { return wake_event_; }

 private:
  void wake();
  mutable std::mutex mutex_;  // guards everything below
  bool repaint_now_ = false;
  std::optional<std::chrono::steady_clock::time_point> repaint_at_;
  std::vector<Command> commands_;
  bool fullscreen_ = false;
  Cursor cursor_ = Cursor::standard;
  uint32_t wake_event_ = 0;
};

// A key pressed since the previous frame, as SDL reported it (scancode: an SDL_Scancode value),
// with the modifiers held at that moment. Taken from the events, so quick taps under load are
// never lost between two frames.
struct KeyPress {
  int32_t scancode = 0;
  bool alt = false, ctrl = false, shift = false, super = false;
  bool repeat = false;
};

// The modifiers held at the start of the frame.
struct HeldModifiers {
  bool alt = false, ctrl = false, shift = false, super = false;
};

// One frame of the application's update, on the GUI thread.
class Frame {
 public:
  Context& context;
  const RenderState& render_state;
  ImGuiRenderer& renderer;
  std::vector<std::string> dropped_files;
  std::vector<KeyPress> key_presses;
  HeldModifiers modifiers;
  uint32_t primary_double_clicks = 0;  // double clicks of the primary button since the last frame
  bool pointer_moved = false;          // pointer motion since the last frame
  bool pointer_in_window = false;
  float pixels_per_point = 1.0f;
  uint32_t width_px = 0, height_px = 0;
  uint64_t index = 0;

  void add_paint_callback(ImDrawList* list, ImVec2 min, ImVec2 max,
                          std::shared_ptr<PaintCallback> callback) {
    renderer.add_paint_callback(list, min, max, std::move(callback));
  }

  // Copies this frame's window image to the CPU: RGBA8, rows top first. `done` runs on the
  // GUI thread during a later frame (or before run() returns).
  struct Image {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;
  };
  void capture_window(std::function<void(base::Result<Image>)> done) {
    captures.push_back(std::move(done));
  }
  std::vector<std::function<void(base::Result<Image>)>> captures;
};

class App {
 public:
  virtual ~App() = default;
  virtual void update(Frame& frame) = 0;
  // The colour the window pass clears to, as the target stores it: sRGB-encoded values for an
  // 8-bit target (the shell decodes them for an sRGB view), linear light for a half-float one.
  virtual std::array<float, 4> clear_color(const RenderState& state) {
    (void)state;
    return {0.02f, 0.02f, 0.025f, 1.0f};
  }
  // Runs on every wake while the window draws no frames (hidden or minimised), so that work
  // arriving from other threads is taken without a frame.
  virtual void idle(Context& context) { (void)context; }
  // Runs once when the event loop ends, before the application is dropped.
  virtual void exit() {}
};

struct CreationContext {
  std::shared_ptr<Context> context;
  std::optional<RenderState> render_state;  // always present with a working GPU
  ImGuiRenderer* renderer = nullptr;
};

using AppCreator = std::function<base::Result<std::unique_ptr<App>>(CreationContext&)>;

// Which step of run() failed: the window system (no display), the GPU (no Vulkan device that
// can present to the window), or a later one (the window's resources, the application creator,
// the loop).
enum class RunFailure : std::uint8_t { none, window_system, gpu, other };

// Opens the window, runs the loop until the window closes, and tears everything down.
// Errors: no display, no GPU that can present, a failing application creator. When `failure`
// is given it says which step an error comes from.
base::Result<void> run(const WindowOptions& options, const AppCreator& create_app,
                       RunFailure* failure = nullptr);

}  // namespace korvaine::shell
