// The windows over the view, one at a time as the window state's `open_window` names them
// (Preferences, File Information, Layers, Help, Licenses, About), and the move-to-trash
// confirmation: what the per-frame update's window steps show and what they change. The host
// frames each window (title, id, size, close control) and keeps what the windows need across
// frames; the window bodies are WindowContents. Until a body is installed, File Information
// shows its record in two grids, Layers a check box per layer, and the others their titled frame
// alone, which closes as the full window would. GUI thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "apps/korvaine/src/app/about_music/about_music.h"
#include "apps/korvaine/src/app/update/update_context.h"
#include "apps/korvaine/src/app/windows/trash_confirmation.h"
#include "apps/korvaine/src/document/step_cache/step_cache_usage.h"
#include "libs/base/channel.h"
#include "libs/base/worker.h"
#include "libs/geometry2d/geometry.h"

namespace korvaine::app::windows {

// ---- File Information ----

// What the File Information window shows besides the model itself.
struct FileInformation {
  std::filesystem::path path;
  std::string format;                          // the extension in ASCII upper case, or "Unknown"
  std::optional<std::uint64_t> file_size_bytes;  // none when the metadata cannot be read
  std::uint64_t vertex_count = 0;              // 3D vertices plus 2D vertices and control points
  std::uint64_t triangle_count = 0;
  std::uint64_t segment_count = 0;
  std::uint64_t mesh_count = 0;
  std::uint64_t vector_object_count = 0;  // geometry entries over all drawing items
  bool operator==(const FileInformation&) const = default;
};

// The extension of the path in ASCII upper case; "Unknown" without one or when it is not UTF-8.
std::string file_format_text(const std::filesystem::path& path);

// The points a 2D geometry is defined by: a line's two ends, an arc's centre, a polyline's
// points, a spline's control points, a path's start and each segment's control and end points.
std::uint64_t geometry_point_count(const geometry2d::NativeGeometry& geometry);

// The record for the displayed model: the 3D counts from the renderer's statistics when the
// document has its renderer handle, else counted from the scene; the file size read now.
FileInformation file_information(const document::LoadedModel& model, const gpu_3d_renderer::RendererScene* atlases);

// ---- Preferences ----

// The height of the Preferences content for a window whose content is `window_height_pt`
// high: clamp(h − 180, 180, 360).
float preferences_content_height(float window_height_pt);

// What the CAD file cache measurement last gave: nothing yet, a measurement under way, the
// cache's size, or a message (an error of the measurement or of its worker).
struct CacheUsage {
  enum class Kind : std::uint8_t { unknown, measuring, bytes, message };
  Kind kind = Kind::unknown;
  std::uint64_t bytes = 0;
  std::string message;
  bool operator==(const CacheUsage&) const = default;
};

// What the Preferences window keeps across frames and while it is closed: the selected page,
// the CAD cache measurement with the time it was last made, and the CAD cache clearing with the
// status text it leaves (none while nothing was cleared; `cache_status_is_error` tells a
// failure from "CAD file cache cleared."). A receiver is present exactly while its worker has
// not delivered.
struct PreferencesWindowState {
  std::size_t page = 0;  // 0 General, 1 3D view defaults, 2 CAD file cache, 3 File associations
  CacheUsage usage;
  std::optional<std::chrono::steady_clock::time_point> measured_at;
  std::optional<base::Receiver<document::StepCacheCleared>> clearing;
  std::optional<base::Receiver<document::StepCacheUsage>> measuring;
  base::Worker clear_worker;
  base::Worker usage_worker;
  std::optional<std::string> cache_status;
  bool cache_status_is_error = false;
};

// Polls the clearing: a result becomes the status ("CAD file cache cleared." or its error),
// drops both receivers and forgets the measurement time, so that the usage is measured afresh;
// a worker that ended without one gives "The CAD cache cleanup stopped unexpectedly." and drops
// the clearing receiver. Called every frame.
void poll_cache_clearing(PreferencesWindowState& preferences);

// ---- Layers ----

// The selected row of the Layers window (an index into the drawing's layer names).
struct LayersWindowState {
  std::optional<std::size_t> selected;
  bool scroll_to_selection = false;
};

struct LayerKeys {
  bool up = false;
  bool down = false;
  bool space = false;
};

// Down selects the next layer (the last stays; the first without a selection), Up the previous
// (the first stays; the last without a selection); Space toggles the selected layer's name in
// the hidden layers and refreshes the drawing. True when the hidden layers changed.
bool apply_layer_keys(ViewerState& state, LayersWindowState& layers, const LayerKeys& keys);

// ---- hosting ----

// What a window body reports for this frame.
struct WindowReport {
  bool open = true;      // false: the body asked to close
  bool changed = false;  // Preferences: a setting changed and is to be saved
};

struct WindowsHost;

// The bodies of the windows; an empty one leaves the window its frame alone.
struct WindowContents {
  std::function<WindowReport(UpdateContext&, WindowsHost&, float content_height_pt)> preferences;
  std::function<WindowReport(UpdateContext&, const FileInformation&)> file_information;
  std::function<WindowReport(UpdateContext&, WindowsHost&)> layers;
  std::function<WindowReport(UpdateContext&)> help;
  std::function<WindowReport(UpdateContext&)> licenses;
  std::function<WindowReport(UpdateContext&)> about;
};

struct WindowsHost {
  PreferencesWindowState preferences;
  LayersWindowState layers;
  about_music::AboutMusic music;
  WindowContents contents;
  TrashMover move_to_trash;  // empty: the desktop's trash
};

// Step 31 of the frame: the window `open_window` names, then the About music's fade (started
// once About is no longer open).
void show_open_window(UpdateContext& update, WindowsHost& host);

// The move-to-trash confirmation step with the host's mover.
void show_trash_confirmation(UpdateContext& update, WindowsHost& host);

// Fills the update's trash, window and About-music hooks with this host.
void install_window_hooks(UpdateHooks& hooks, std::shared_ptr<WindowsHost> host);

}  // namespace korvaine::app::windows
