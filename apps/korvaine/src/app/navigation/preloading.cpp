/*
 * Chooses which neighbours of the current file to prepare ahead, sends them to the preloader and
 * sorts what comes back into the display, the cache or nowhere. Each request is recorded in
 * preloads_in_flight under its open generation and path. That record prevents duplicate requests
 * and lets open_folder_entry wait for a running preload instead of starting a second load. It is
 * removed when the result is polled or when sending fails.
 */
#include "apps/korvaine/src/app/navigation/preloading.h"

#include <algorithm>

#include "apps/korvaine/src/app/loader/model_importers.h"
#include "apps/korvaine/src/app/navigation/navigation.h"
#include "apps/korvaine/src/gpu_3d_renderer/scene_edits.h"
#include "libs/base/text.h"

namespace korvaine::app {

namespace fs = std::filesystem;

namespace {

bool same_components(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// A path with no known format gives a null row and counts as not a drawing.
bool is_drawing_file(const fs::path& path) {
  const document::ModelFormatRow* row = loader::model_format_of(path);
  return row && row->drawing;
}

}  // namespace

bool preload_drawings_only(const ViewerState& state) {
  return state.preferences.shading_mode_3d == ShadingMode3d::simple &&
         state.display_mode != DisplayMode3d::path_tracing;
}

// With five files, index 4 and a forward direction, the candidates are 0 and 1; going backwards
// from index 0 they are 4 and 3. A direction of 0 counts as forward.
std::vector<fs::path> preload_targets(const ViewerState& state, bool drawings_only) {
  const std::size_t count = state.folder_files.size();
  if (count < 2) return {};
  // Never more than the other files in the list, so with two files only one neighbour is visited
  // and the walk does not come round to the start.
  const std::size_t steps = std::min<std::size_t>(count - 1, 2);
  std::size_t index = std::min(state.folder_index, count - 1);
  std::vector<fs::path> targets;
  for (std::size_t step = 0; step < steps; ++step) {
    index = state.step_direction < 0 ? (index == 0 ? count - 1 : index - 1)
                                     : (index + 1 == count ? 0 : index + 1);
    const fs::path& path = state.folder_files[index];
    // A skipped file still uses up its step, so the search does not reach further out to replace
    // it.
    if (drawings_only && !is_drawing_file(path)) continue;
    if (state.current_path && same_components(*state.current_path, path)) continue;
    if (state.preload_cache.contains(path)) continue;
    if (state.preloads_in_flight.contains({state.open_generation, path})) continue;
    targets.push_back(path);
  }
  return targets;
}

// The pointer refers into the cache entry itself, so it must not be kept past a change that takes
// or removes that entry. A cached document without a scene, such as a drawing, gives null.
const gpu_3d_renderer::RendererScene* next_preloaded_scene(const ViewerState& state) {
  const std::size_t count = state.folder_files.size();
  if (count < 2) return nullptr;
  const std::size_t index = std::min(state.folder_index, count - 1);
  const std::size_t next = state.step_direction < 0 ? (index == 0 ? count - 1 : index - 1)
                                                    : (index + 1 == count ? 0 : index + 1);
  const auto found = state.preload_cache.documents.find(state.folder_files[next]);
  if (found == state.preload_cache.documents.end() || !found->second.atlases) return nullptr;
  return &*found->second.atlases;
}

std::size_t request_preloads(ViewerState& state, bool drawings_only,
                             const loader::SharedGuiContext& gui, loader::ViewRect view) {
  std::size_t sent = 0;
  // The targets are computed once, before the loop, so the records added to the map do not alter
  // the list being walked.
  for (const fs::path& path : preload_targets(state, drawings_only)) {
    document::SharedProgress progress = loader::new_load_progress(path);
    const auto key = std::make_pair(state.open_generation, path);
    // The job gets the same progress handle, so cancelling through the map reaches the worker.
    state.preloads_in_flight[key] = progress;
    const bool ok = state.preloader &&
                    state.preloader->jobs.send({path, state.open_generation, progress, gui, view});
    if (ok) {
      ++sent;
    } else {
      state.preloads_in_flight.erase(key);
    }
  }
  return sent;
}

void poll_preloader_results(ViewerState& state) {
  if (!state.preloader) return;
  for (;;) {
    base::Received<loader::PreloadResult> received = state.preloader->results.try_recv();
    if (received.status != base::RecvStatus::value) return;
    loader::PreloadResult& result = *received.value;
    // Done before any check, so a dropped result does not leave a record that would block a later
    // preload of that file. For an older generation the key may already be gone, and erasing it
    // does nothing.
    state.preloads_in_flight.erase({result.open_generation, result.path});
    if (result.open_generation != state.open_generation) continue;
    if (state.current_path && same_components(*state.current_path, result.path)) {
      // True when open_folder_entry stepped onto this file while its preload was running and is
      // now waiting for it.
      if (state.loading_path && same_components(*state.loading_path, result.path)) {
        install_document(state, result.path, std::move(result.document));
      }
      continue;  // otherwise the file is displayed already
    }
    const bool in_folder = std::find(state.folder_files.begin(), state.folder_files.end(),
                                     result.path) != state.folder_files.end();
    // A copy already cached is kept, and the new result is dropped.
    if (in_folder && !state.preload_cache.contains(result.path)) {
      if (result.document.atlases) {
        // The preference may have changed while the worker was preparing the scene, so it is
        // applied again before caching.
        gpu_3d_renderer::refresh_edited_materials(*result.document.atlases,
                                                  state.preferences.default_material_3d);
      }
      insert_preloaded(state.preload_cache, result.path, std::move(result.document));
    }
  }
}

}  // namespace korvaine::app
