// The application state: the preferences in force, the open document, the folder list it
// belongs to, the generation counters that decide which worker results are still wanted, the
// channels to the document workers, the cache of documents prepared ahead and the view of the
// document. It needs no window: the shell adapter (viewer_app.h) holds it and drives it once per
// frame; tests build it over fake importers.
//
// Every member is owned and used by the GUI thread. Workers share only the channels, the
// LoadProgress values and `shared_document_generation`, which the GUI thread release-stores
// after every increase of `document_generation` (bump_document_generation does both).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <array>
#include <functional>
#include <set>

#include "apps/korvaine/src/app/loader/animation.h"
#include "apps/korvaine/src/app/loader/document_loader.h"
#include "apps/korvaine/src/app/loader/refinement.h"
#include "apps/korvaine/src/app/loader/startup_load.h"
#include "apps/korvaine/src/app/preferences/preferences.h"
#include "apps/korvaine/src/app/state/measurement_state.h"
#include "apps/korvaine/src/environment/hdr_selection.h"
#include "apps/korvaine/src/gpu_3d_renderer/scene_gpu_data.h"
#include "apps/korvaine/src/gpu_3d_renderer/view_settings.h"
#include "apps/korvaine/src/view_2d/view_preparation.h"

namespace korvaine::app {

using Clock = std::chrono::steady_clock;

// How the last step through the folder wrapped.
enum class WrapKind : std::uint8_t { to_first = 0, to_last = 1, none = 2 };

// Documents prepared ahead, keyed by path, with their paths in insertion order (front = oldest).
// Invariant: every key is in `order` once, and at most `capacity` documents after an insertion.
struct PreloadCache {
  static constexpr std::size_t capacity = 5;
  std::map<std::filesystem::path, loader::PreparedDocument> documents;
  std::deque<std::filesystem::path> order;

  bool contains(const std::filesystem::path& path) const { return documents.contains(path); }
  // Removes and returns the path's document.
  std::optional<loader::PreparedDocument> take(const std::filesystem::path& path);
  void clear();
};

// Inserts the document at the back (replacing an entry for the same path), then evicts the
// oldest documents until at most five remain.
void insert_preloaded(PreloadCache& cache, const std::filesystem::path& path,
                      loader::PreparedDocument document);

using gpu_3d_renderer::DisplayMode3d;

enum class CameraMode3d : std::uint8_t { orbit, flight };

// The orbit, pan and zoom of the document view, reset by every opening of an entry.
struct DocumentView {
  static constexpr float initial_yaw_rad = -1.0471976f;   // -60 degrees
  static constexpr float initial_pitch_rad = 0.2617994f;  // 15 degrees
  float orbit_yaw_rad = initial_yaw_rad;
  float orbit_pitch_rad = initial_pitch_rad;
  float target_yaw_rad = initial_yaw_rad;
  float target_pitch_rad = initial_pitch_rad;
  float pan_x = 0.0f;
  float pan_y = 0.0f;
  float zoom_factor = 1.0f;
  CameraMode3d camera_mode = CameraMode3d::orbit;
  std::array<float, 3> flight_position{0.0f, 0.0f, 0.0f};
  float model_yaw_rad = 0.0f;
  float model_yaw_target_rad = 0.0f;
};

// A 3D document put aside while the 2D view of its file is shown.
struct Stashed3dDocument {
  loader::SharedModel model;
  std::optional<gpu_3d_renderer::RendererScene> atlases;
  float pan_x = 0.0f;
  float pan_y = 0.0f;
  float zoom_factor = 1.0f;
};

// One row of the CAD panel: a layer or a part-tree node of the scene, by index.
struct CadItem {
  enum class Kind : std::uint8_t { layer = 0, node = 1, none = 2 };
  Kind kind = Kind::none;
  std::size_t index = 0;
  bool operator==(const CadItem&) const = default;
};

// What the CAD part tree hides and expands (node and layer indices of the scene) and the
// panel's selection.
struct CadVisibility {
  std::set<std::size_t> hidden_nodes;
  std::set<std::size_t> hidden_layers;
  std::set<std::size_t> expanded_nodes;
  CadItem selected;
  bool scroll_to_selection = false;  // the panel scrolls the selection into view once
};

// Saves the preferences; the application's saver writes preferences.json.
using PreferencesSaver = std::function<base::Result<void>(const Preferences&)>;

struct ViewerState {
  ViewerState();
  ViewerState(const ViewerState&) = delete;
  ViewerState& operator=(const ViewerState&) = delete;

  loader::SharedFormatTable rows;  // what the document workers load with

  // Settings: the copy the UI edits and that is saved.
  Preferences preferences;
  PreferencesSaver save_preferences;
  std::optional<std::string> status_error;  // the last failed settings save

  // Folder navigation
  std::vector<std::filesystem::path> folder_files;
  std::size_t folder_index = 0;
  std::int64_t step_direction = 1;  // -1, 0 or +1; +1 after opening by path
  std::optional<Clock::time_point> wrap_notice_time;
  WrapKind wrap_kind = WrapKind::none;

  // Document
  std::optional<std::filesystem::path> current_path;
  std::optional<std::filesystem::path> loading_path;
  document::SharedProgress load_progress;
  loader::SharedModel model;  // the displayed model
  std::optional<std::string> error_text;
  std::vector<loader::MaterialUsage> material_usage;
  // The 2D document's prepared vector data and effect textures, handed to the per-view
  // preparation each frame.
  view_2d::VectorViewState vector_view;
  std::uint32_t view_prepared = 0;
  float effect_scale = 0.0f;
  std::optional<std::uint64_t> shown_frame;
  std::optional<gpu_3d_renderer::RendererScene> atlases;  // a 3D document's renderer handle
  // The 2D model as drawn, when it differs from `model` (hidden layers left out, colours
  // adapted to the chosen background).
  loader::SharedModel shown_drawing;
  std::optional<Stashed3dDocument> stashed_3d;
  // The 2D drawing of the open 3D file, loaded again on the drawing loader.
  std::optional<loader::DrawingLoader> drawing_loader;
  std::set<std::string> hidden_layers;  // of the 2D drawing
  CadVisibility cad_visibility;
  // The unfiltered scene the CAD visibility filter starts from (documents with a part tree).
  std::optional<gpu_3d_renderer::RendererScene> cad_scene_slot;
  bool measure_mode = false;
  MeasurementState measurement;

  // Display
  DisplayMode3d display_mode = DisplayMode3d::wireframe;
  std::optional<DisplayMode3d> chosen_display_mode;  // the user's last choice
  LightingScene3d lighting_scene = LightingScene3d::studio_softbox;
  DragMode3d drag_mode_3d = DragMode3d::orbit_view;
  gpu_3d_renderer::Projection3d projection = gpu_3d_renderer::Projection3d::perspective;
  gpu_3d_renderer::CullingMode3d culling = gpu_3d_renderer::CullingMode3d::by_material;
  std::uint8_t material_channel = 0;  // the channel the 3D view shows, 0 the rendered picture
  // After a change of the shadow quality: the quality drawn until the new one's shaders are
  // ready (the renderer warms the new one up meanwhile).
  std::optional<ShadowQuality3d> pending_shadow_change;
  bool fullscreen = false;
  environment::HdrSelection environment;  // the custom HDR environment and its loader
  // The start-up file's load and the folder scan of its folder, while they are wanted.
  std::optional<loader::StartupLoad> startup_load;
  std::optional<std::filesystem::path> startup_scan_path;
  std::optional<base::Receiver<std::vector<std::filesystem::path>>> startup_folder_scan;

  // Generations
  std::uint64_t animation_generation = 0;
  std::uint64_t load_generation = 0;
  std::uint64_t open_generation = 0;
  std::uint64_t document_generation = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> shared_document_generation;

  // Preloading
  PreloadCache preload_cache;
  std::map<std::pair<std::uint64_t, std::filesystem::path>, document::SharedProgress>
      preloads_in_flight;

  // View and playback
  DocumentView view;
  bool pending_refinement = false;
  std::uint64_t refinement_generation = 0;  // of the pending refinement request
  std::uint32_t refinement_key = 0;         // of the pending refinement request
  bool animation_playing = false;
  bool pending_animation = false;
  float animation_time = 0.0f;
  Clock::time_point animation_clock_start = Clock::now();
  Clock::time_point update_timer_start = Clock::now();
  // The last change of the view; while set the view counts as moving.
  std::optional<Clock::time_point> view_change_time;

  // The workers' channels; declared last so they close (and the workers are joined) first.
  std::optional<loader::LoaderChannels> loader;
  std::optional<loader::PreloaderChannels> preloader;
  std::optional<loader::RefinementChannels> refinement;
  std::optional<loader::AnimationChannels> animation;
};

struct ViewerStateInputs {
  loader::SharedFormatTable rows;  // the format table the workers load with
  Preferences preferences;
  PreferencesSaver save_preferences;  // empty: merging_preferences_saver of `preferences`
};

// The state with its workers started in order (`korvaine-loader`, `korvaine-preloader`,
// `korvaine-refinement` with the shared document-generation atomic, `korvaine-animation`) and
// the HDR environment loader, every member at its initial value: the display mode wireframe, the
// lighting scene from `default_lighting_scene_3d` (at least the first HDR scene when a custom
// environment is set), whose environment is requested at once, and the drag mode from
// `default_drag_mode_3d`. Fails with the start text of the worker that could not start. The
// start-up file or a pending path is opened afterwards (open_startup_document).
base::Result<std::unique_ptr<ViewerState>> new_viewer_state(ViewerStateInputs inputs);

// Increases `document_generation` and release-stores it into the shared atomic.
void bump_document_generation(ViewerState& state);

}  // namespace korvaine::app
