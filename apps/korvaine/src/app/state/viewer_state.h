// The document side of the application state: the open document, the folder list it belongs
// to, the generation counters that decide which worker results are still wanted, the channel to
// `korvaine-loader`, the cache of documents prepared ahead and the view of the document. It
// needs no window: the shell adapter (viewer_app.h) holds it and drives it once per frame.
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

#include "apps/korvaine/src/app/loader/document_loader.h"
#include "apps/korvaine/src/app/loader/startup_load.h"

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
};

struct ViewerState {
  ViewerState();
  ViewerState(const ViewerState&) = delete;
  ViewerState& operator=(const ViewerState&) = delete;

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
  std::uint32_t view_prepared = 0;
  float effect_scale = 0.0f;
  std::optional<std::uint64_t> shown_frame;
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
  bool animation_playing = false;
  bool pending_animation = false;
  float animation_time = 0.0f;
  Clock::time_point animation_clock_start = Clock::now();

  // The workers' channels; declared last so they close (and the workers are joined) first.
  std::optional<loader::LoaderChannels> loader;
  std::optional<loader::PreloaderChannels> preloader;
};

// The state with `korvaine-loader` and then `korvaine-preloader` started over `rows`; fails
// with the start text of the worker that could not start.
base::Result<std::unique_ptr<ViewerState>> new_viewer_state(loader::SharedFormatTable rows);

// Increases `document_generation` and release-stores it into the shared atomic.
void bump_document_generation(ViewerState& state);

}  // namespace korvaine::app
