// The window side of the application state: which window or prompt is open over the view, the
// panels, the export dialog's options and feedback, and what was last sent to the window and
// the menu bar. The document side is ViewerState; the per-frame update drives both. GUI thread
// only; plain values.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "apps/korvaine/src/app/preferences/preferences.h"
#include "apps/korvaine/src/view_2d/view_preparation.h"
#include "apps/korvaine/src/view_2d/view_mapping.h"
#include "apps/korvaine/src/image_export/image_export_options.h"
#include "apps/korvaine/src/instance/native_bridge.h"

namespace korvaine::gpu_3d_renderer {
struct SceneStatusCells;
}

namespace korvaine::app {

// The single window open over the view.
struct OpenWindow {
  enum class Kind : std::uint8_t { none, preferences, help, licenses, file_information, layers, about };
  Kind kind = Kind::none;
  std::chrono::steady_clock::time_point about_opened{};  // set with Kind::about
  bool is(Kind k) const { return kind == k; }
  bool none() const { return kind == Kind::none; }
};

// The move-to-trash confirmation: the file and the error of the last attempt.
struct TrashPrompt {
  std::filesystem::path path;
  std::optional<std::string> error;
};

using image_export::ImageExportOptions;

// The dialog's options when it opens: transparency and the full-resolution gain map off, the
// ground plane as the view shows it, the last format used, qualities 95.
ImageExportOptions default_export_options(const Preferences& preferences);

// An export confirmed in the dialog and not yet captured: where it goes, the file it was
// confirmed for, the options, and whether the capture was asked for.
struct PendingExport {
  std::filesystem::path target;
  std::filesystem::path source;
  ImageExportOptions options;
  std::uint8_t capture_stage = 0;  // 0 not yet requested, 1 requested
};

// The bloom watch: while `watching` is not `not_watching` the window repaints every 16 ms until
// the 3D renderer reports bloom unavailable in the shared status (0 off, 1 active,
// 2 unavailable, 3 off for the target budget).
struct BloomWatch {
  static constexpr std::uint8_t not_watching = 0xFF;
  static constexpr std::uint8_t unavailable = 2;
  std::uint8_t watching = not_watching;
  std::shared_ptr<std::atomic<std::uint8_t>> status = std::make_shared<std::atomic<std::uint8_t>>(0);
};

// The preferences in force, the full-screen flag, the status error and the displayed drawing's
// vector data are the application state's (ViewerState).
struct WindowState {
  OpenWindow open_window;
  std::optional<TrashPrompt> trash_prompt;
  bool default_material_window_open = false;
  bool cad_panel_open = false;
  bool rendering_panel_open = false;
  // Present while the export dialog is open.
  std::optional<ImageExportOptions> export_options;
  std::optional<std::string> export_feedback;
  std::optional<std::chrono::steady_clock::time_point> export_feedback_time;
  std::optional<PendingExport> pending_export;
  BloomWatch bloom;
  // The 3D renderer's status cells (SSAO, bloom, shadow-shader warm-up), shared with its paint
  // callbacks; none where no renderer paints (tests of the window-free update).
  std::shared_ptr<gpu_3d_renderer::SceneStatusCells> scene_cells;
  // Set by the 3D display bar's contents: load the displayed DWG or DXF file again as a drawing.
  bool show_2d_view_requested = false;

  // What the window and the menu bar were last told.
  std::optional<std::string> last_title;
  std::optional<instance::MenuState> last_menu_state;
  std::chrono::steady_clock::time_point pointer_idle_since = std::chrono::steady_clock::now();

  // Graphics start-up: the failure text is set once and shown on every later frame.
  bool graphics_ready = false;
  std::optional<std::string> graphics_failure;
  // Whether the 3D renderer's large targets may still be held.
  bool targets_3d_in_use = true;
  bool about_targets_held = false;
  // The GUI style in force: true while it follows the desktop (2D drawing or nothing shown).
  std::optional<bool> style_follows_system;
  float output_brightness_scale = 1.0f;  // of a half-float target
  bool view_hovered = false;             // the pointer is over the central view this frame
  // The central view's rectangle (points) as the last frame laid it out; none before the first.
  std::optional<geometry::ViewRect> central_view;
  // The 3D display bar's size in the previous frame.
  float display_bar_width = 0, display_bar_height = 0;
};

}  // namespace korvaine::app
