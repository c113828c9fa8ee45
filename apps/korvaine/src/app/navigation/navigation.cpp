/*
 * Drives which document the viewer shows: open_path starts a new folder, folder_step moves within
 * it, and both hand over to open_folder_entry, which installs a cached document, waits for a
 * preload already running or sends a job. Everything lives in ViewerState, where current_path
 * names the chosen entry and loading_path is set while its document is awaited. Workers are not
 * stopped by waiting for them; raising a generation number makes their late results fail the
 * checks in the take functions. The same state also holds a 3D document put aside while its 2D
 * drawing is shown, and the separate route of the start-up file.
 */
#include "apps/korvaine/src/app/navigation/navigation.h"

#include <algorithm>

#include "apps/korvaine/src/app/navigation/install.h"
#include "apps/korvaine/src/app/navigation/preloading.h"
#include "libs/base/text.h"

namespace korvaine::app {

namespace fs = std::filesystem;

namespace {

// Compares element by element without touching the disk, so "a//b" equals "a/b", but "a/b/"
// differs from "a/b" because the trailing slash adds an empty element.
bool same_components(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

void reset_view(ViewerState& state) {
  state.view = DocumentView{};
  state.pending_refinement = false;
}

void stop_measuring(ViewerState& state) {
  state.measure_mode = false;
  state.measurement = MeasurementState{};
}

// The raised generation gives later animation work a number that differs from the one held by
// requests made before the stop.
void stop_animation(ViewerState& state) {
  state.animation_playing = false;
  state.pending_animation = false;
  ++state.animation_generation;
}

// Moves the displayed document's parts out of the state.
loader::PreparedDocument take_displayed(ViewerState& state) {
  // A moved-from optional still counts as engaged, which is why the optionals here are exchanged
  // with nullopt or reset afterwards. Without that the state would claim to have an error text or
  // a scene whose contents are gone.
  loader::PreparedDocument document;
  document.model = std::move(state.model);
  document.error_text = std::move(state.error_text);
  document.material_usage = std::move(state.material_usage);
  document.vector_drawing = std::move(state.vector_view.prepared);
  document.item_textures = std::move(state.vector_view.effect_textures);
  // Must follow the two moves out of vector_view, since it replaces the whole view state, mesh id
  // included.
  state.vector_view = view_2d::VectorViewState{};
  document.atlases = std::exchange(state.atlases, std::nullopt);
  document.view_prepared = std::exchange(state.view_prepared, 0);
  document.effect_scale = std::exchange(state.effect_scale, 0.0f);
  document.shown_frame = std::exchange(state.shown_frame, std::nullopt);
  document.animation_time = state.animation_time;
  state.model.reset();
  state.error_text.reset();
  state.material_usage.clear();
  return document;
}

// Stops the current load whose result is about to be dropped (a CAD read in its worker ends
// at once). A preload's progress is left alone: its result still goes to the preload cache.
void cancel_abandoned_load(ViewerState& state) {
  if (!state.load_progress) return;
  // open_folder_entry can make load_progress the very handle of a running preload. Finding the
  // same handle in the map is how such a borrowed load is told from a job of the loader's own.
  for (const auto& [key, progress] : state.preloads_in_flight) {
    if (progress == state.load_progress) return;
  }
  state.load_progress->cancel();
}

}  // namespace

std::string background_loader_stopped_text(const fs::path& path) {
  // prefix_error_with_file_name falls back to the whole path; this text wants the empty name
  const std::string name = base::utf8_lossy(path.filename().native());
  return name + ": the background file loader stopped unexpectedly";
}

void close_document(ViewerState& state) {
  // The stash goes first, so nothing can bring the old 3D document back once the rest is cleared.
  state.stashed_3d.reset();
  state.drawing_loader.reset();
  bump_document_generation(state);
  state.pending_refinement = false;
  stop_animation(state);
  // A result already on its way carries the old number, so take_loader_results drops it.
  ++state.load_generation;
  state.loading_path.reset();
  // Has to run before load_progress is reset, because it cancels through that handle.
  cancel_abandoned_load(state);
  state.load_progress.reset();
  state.startup_load.reset();
  state.current_path.reset();
  // The returned document is discarded on purpose: closing frees it, whereas open_folder_entry
  // puts it in the preload cache.
  take_displayed(state);
}

void cancel_all_loads(ViewerState& state) {
  // Only signals the workers and leaves the state as it is. A load that shares its handle with a
  // preload is simply cancelled twice.
  if (state.load_progress) state.load_progress->cancel();
  for (const auto& [key, progress] : state.preloads_in_flight) {
    if (progress) progress->cancel();
  }
}

void open_path(ViewerState& state, const fs::path& path) {
  state.startup_folder_scan.reset();
  state.startup_scan_path.reset();
  state.startup_load.reset();
  // The number is part of the key in preloads_in_flight and travels with each preload job, so a
  // result from the previous folder is recognised in poll_preloader_results even after the map has
  // been cleared.
  ++state.open_generation;
  // Preloads of the folder left are dropped: a CAD read among them ends now instead of holding
  // the worker the new file needs.
  for (const auto& [key, progress] : state.preloads_in_flight) {
    if (progress) progress->cancel();
  }
  state.preloads_in_flight.clear();
  state.preload_cache.clear();
  // Leaves current_path empty, so open_folder_entry below finds no entry being left and does not
  // put the old folder's document into the cache just cleared.
  close_document(state);
  state.step_direction = 1;
  state.wrap_notice_time.reset();
  state.wrap_kind = WrapKind::none;
  // Returning here keeps the previous folder_files and folder_index, so folder_step can still move
  // on from the old position.
  if (!is_supported_extension(path)) {
    state.error_text = unsupported_file_message(path);
    return;
  }
  state.folder_files = list_folder_files(path);
  const auto match = std::find_if(state.folder_files.begin(), state.folder_files.end(),
                                  [&](const fs::path& entry) { return same_file_path(entry, path); });
  state.folder_index =
      match == state.folder_files.end() ? 0 : std::size_t(match - state.folder_files.begin());
  // A file its folder does not list (gone, or never there) is opened itself, so that its load
  // reports why it cannot be shown, rather than another file of the folder in its place.
  if (state.folder_files.empty() || match == state.folder_files.end()) {
    state.folder_files = {path};
    state.folder_index = 0;
  }
  open_folder_entry(state);
}

// Leaves the present entry and shows the one at folder_index. The order matters: the target is
// taken from the cache, the 3D view is restored, the old document is stored or its load abandoned,
// and only then is the new one installed or requested.
void open_folder_entry(ViewerState& state) {
  bump_document_generation(state);
  reset_view(state);
  if (state.folder_index >= state.folder_files.size()) {
    close_document(state);
    return;
  }
  const fs::path path = state.folder_files[state.folder_index];
  // Taken out before the document being left is inserted, so whatever the insertion does to the
  // cache cannot affect the one about to be shown.
  std::optional<loader::PreparedDocument> cached = state.preload_cache.take(path);
  // Puts a stashed 3D document back first, so that take_displayed below caches the file's 3D model
  // and not the 2D drawing that stood in for it.
  return_to_3d_view(state);
  state.drawing_loader.reset();  // a 2D view being prepared for the old document is abandoned

  if (std::optional<fs::path> left = std::exchange(state.current_path, std::nullopt)) {
    stop_animation(state);
    // Decides whether the state holds a finished document for the entry left. If that entry is
    // still loading there is nothing of its own to cache, so the load is abandoned instead.
    if (state.loading_path && same_components(*state.loading_path, *left)) {
      // the entry left was still loading: its result will be dropped when it arrives
      state.loading_path.reset();
      cancel_abandoned_load(state);
      state.load_progress.reset();
      ++state.load_generation;
      state.startup_load.reset();
    } else {
      insert_preloaded(state.preload_cache, *left, take_displayed(state));
    }
  }

  if (cached) {
    install_document(state, path, std::move(*cached));
    return;
  }
  // Asking the loader as well would read the file twice. Borrowing the preload's progress handle
  // lets the display follow that work, and poll_preloader_results installs the result because both
  // paths name this file.
  if (auto preload = state.preloads_in_flight.find({state.open_generation, path});
      preload != state.preloads_in_flight.end()) {
    // a preload of this file is under way: its result is installed when it arrives
    ++state.load_generation;
    state.current_path = path;
    state.loading_path = path;
    state.load_progress = preload->second;
    return;
  }
  ++state.load_generation;
  state.current_path = path;
  state.loading_path = path;
  state.load_progress = loader::new_load_progress(path);
  const bool sent =
      state.loader && state.loader->jobs.send({path, state.load_generation, state.load_progress});
  // With no loader, or a closed job queue, no result can arrive, so the waiting fields are
  // cleared. current_path stays set, so the error belongs to this file and stepping away works as
  // usual.
  if (!sent) {
    state.error_text = background_loader_stopped_text(path);
    state.loading_path.reset();
    state.load_progress.reset();
  }
}

// Only the sign of delta counts, so 5 moves one entry just as 1 does. With three files, a forward
// step from index 2 goes to 0 and records to_first; a backward step from 0 goes to 2 and records
// to_last.
void folder_step(ViewerState& state, std::int64_t delta, Clock::time_point now) {
  const std::size_t count = state.folder_files.size();
  if (count < 2) return;
  poll_preloader_results(state);  // finished neighbours first, so the step may find them cached
  // Clamps an index beyond the list to the last entry before stepping from it.
  const std::size_t index = std::min(state.folder_index, count - 1);
  WrapKind wrap = WrapKind::none;
  if (delta < 0) {
    wrap = index == 0 ? WrapKind::to_last : WrapKind::none;
    state.folder_index = index == 0 ? count - 1 : index - 1;
  } else {
    wrap = index == count - 1 ? WrapKind::to_first : WrapKind::none;
    state.folder_index = index == count - 1 ? 0 : index + 1;
  }
  state.step_direction = delta < 0 ? -1 : (delta > 0 ? 1 : 0);
  // A step that does not wrap clears the time, which also ends a notice still showing from an
  // earlier wrap.
  state.wrap_notice_time =
      wrap == WrapKind::none ? std::nullopt : std::optional<Clock::time_point>(now);
  state.wrap_kind = wrap;
  open_folder_entry(state);
}

void return_to_3d_view(ViewerState& state) {
  if (!state.stashed_3d) return;
  // Moved to a local and the optional reset at once, so the state no longer reports a stash while
  // the fields are being restored.
  Stashed3dDocument stashed = std::move(*state.stashed_3d);
  state.stashed_3d.reset();
  bump_document_generation(state);
  // Without a pending mark, take_refinement_results drops late results made for the drawing, which
  // would otherwise be applied to the 3D document.
  state.pending_refinement = false;
  state.model = std::move(stashed.model);
  state.atlases = std::move(stashed.atlases);
  state.view.pan_x = stashed.pan_x;
  state.view.pan_y = stashed.pan_y;
  state.view.zoom_factor = stashed.zoom_factor;
  state.shown_drawing.reset();
  stop_measuring(state);
  state.vector_view = view_2d::VectorViewState{};
  state.hidden_layers.clear();
  state.view_change_time = Clock::now();
}

// Expects a displayed model to put aside; take_drawing_loader_result checks for one before
// calling. The drawing is moved into a new shared model, so the stashed one stays untouched.
void stash_3d_document(ViewerState& state, document::LoadedModel drawing) {
  Stashed3dDocument stashed;
  stashed.model = std::move(state.model);
  stashed.atlases = std::exchange(state.atlases, std::nullopt);
  // Pan and zoom are saved before being set to 0, 0 and 1 below for the drawing.
  stashed.pan_x = state.view.pan_x;
  stashed.pan_y = state.view.pan_y;
  stashed.zoom_factor = state.view.zoom_factor;
  state.stashed_3d = std::move(stashed);
  state.model = std::make_shared<const document::LoadedModel>(std::move(drawing));
  state.view.pan_x = 0.0f;
  state.view.pan_y = 0.0f;
  state.view.zoom_factor = 1.0f;
  state.shown_drawing.reset();
  stop_measuring(state);
  state.hidden_layers.clear();
  state.vector_view = view_2d::VectorViewState{};
  // Marks the drawing as not yet prepared; take_refinement_results sets this to 1 when the final
  // result arrives.
  state.view_prepared = 0;
  state.effect_scale = 0.0f;
  // Comes last because it needs the drawing installed as the model and the old drawing's state
  // cleared.
  refresh_drawing_state(state);
}

void open_startup_document(ViewerState& state, std::optional<loader::StartupLoad> load,
                           const std::optional<fs::path>& pending_path) {
  if (load) {
    adopt_startup_load(state, std::move(*load));
  } else if (pending_path) {
    open_path(state, *pending_path);
  }
}

void adopt_startup_load(ViewerState& state, loader::StartupLoad load) {
  if (!is_supported_extension(load.path)) {
    state.error_text = unsupported_file_message(load.path);
    return;  // dropping the load detaches its threads; their results are discarded
  }
  state.folder_files = {load.path};
  state.folder_index = 0;
  state.current_path = load.path;
  state.loading_path = load.path;
  // The progress handle and the folder scan are taken out of the load before the load itself is
  // moved into the state on the last line.
  state.load_progress = load.progress;
  state.startup_scan_path = load.path;
  state.startup_folder_scan.emplace(std::move(load.folder_scan));
  state.startup_load.emplace(std::move(load));
}

// True means the load was consumed, even if its document was dropped because the user had moved to
// another file.
bool take_startup_load(ViewerState& state) {
  if (!state.startup_load || !state.startup_load->ready()) return false;
  loader::StartupLoad load = std::move(*state.startup_load);
  // Cleared before installing, so the state no longer holds a start-up load when install_document
  // runs.
  state.startup_load.reset();
  loader::PreparedDocument document = load.take_document();
  if (state.loading_path && same_file_path(load.path, *state.loading_path) &&
      state.current_path && same_file_path(load.path, *state.current_path)) {
    install_document(state, load.path, std::move(document));
  }
  return true;
}

void take_startup_folder_scan(ViewerState& state) {
  if (!state.startup_folder_scan) return;
  base::Received<std::vector<fs::path>> received = state.startup_folder_scan->try_recv();
  if (received.status == base::RecvStatus::empty) return;
  // Copied out because the reset below clears the stored path while the comparisons still need it.
  const fs::path scanned = state.startup_scan_path.value_or(fs::path());
  state.startup_folder_scan.reset();
  state.startup_scan_path.reset();
  // The one-entry list made by adopt_startup_load then stays, and folder_step does nothing with
  // it.
  if (received.status != base::RecvStatus::value) return;  // the scanner ended without a list
  if (!state.current_path || !same_file_path(*state.current_path, scanned)) return;
  std::vector<fs::path> files = std::move(*received.value);
  // Searched afresh on each call, since appending and sorting invalidate earlier iterators. If the
  // scan lists a.obj and c.obj but not b.obj, the file is appended, sorted into place and found at
  // index 1.
  auto position = [&] {
    return std::find_if(files.begin(), files.end(),
                        [&](const fs::path& entry) { return same_file_path(entry, scanned); });
  };
  if (position() == files.end()) {
    files.push_back(scanned);
    sort_paths_by_file_name(files);
  }
  // The index is worked out before the list is moved away.
  state.folder_index = std::size_t(position() - files.begin());
  state.folder_files = std::move(files);
}

std::size_t take_loader_results(ViewerState& state) {
  if (!state.loader) return 0;
  std::size_t installed = 0;
  for (;;) {
    base::Received<loader::LoadResult> received = state.loader->results.try_recv();
    if (received.status != base::RecvStatus::value) break;
    loader::LoadResult& result = *received.value;
    // The generation alone rejects abandoned loads: after a step raises it from 7 to 8, a result
    // tagged 7 is dropped even if the user has come back to the same path. The path checks also
    // guard against a request that has since been cleared.
    const bool wanted = result.load_generation == state.load_generation && state.loading_path &&
                        same_components(*state.loading_path, result.path) &&
                        state.current_path && same_components(*state.current_path, result.path);
    if (!wanted) continue;
    install_document(state, result.path, std::move(result.document));
    ++installed;
  }
  return installed;
}

}  // namespace korvaine::app
