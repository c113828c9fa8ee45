/*
 * Builds the viewer's document state with its workers running, and keeps the two pieces of
 * bookkeeping that outlive a single document: the bounded preload cache and the document
 * generation. The cache pairs a map with a queue of paths, and both must change together or
 * eviction would go by stale entries. The generation exists as a plain number and as an atomic
 * handed to the refinement worker when it starts.
 */
#include "apps/korvaine/src/app/state/viewer_state.h"

#include <algorithm>

#include "apps/korvaine/src/app/preferences/preferences_store.h"

namespace korvaine::app {

std::optional<loader::PreparedDocument> PreloadCache::take(const std::filesystem::path& path) {
  auto it = documents.find(path);
  if (it == documents.end()) return std::nullopt;
  loader::PreparedDocument document = std::move(it->second);
  documents.erase(it);
  std::erase(order, path);
  return document;
}

void PreloadCache::clear() {
  documents.clear();
  order.clear();
}

void insert_preloaded(PreloadCache& cache, const std::filesystem::path& path,
                      loader::PreparedDocument document) {
  // Emplace leaves an existing key untouched, so without this erase a newer document for the same
  // path would be dropped.
  cache.documents.erase(path);
  std::erase(cache.order, path);
  cache.order.push_back(path);
  cache.documents.emplace(path, std::move(document));
  // With five documents held, a sixth path evicts the oldest; replacing one of the five goes from
  // four back to five and evicts nothing.
  while (cache.documents.size() > PreloadCache::capacity && !cache.order.empty()) {
    cache.documents.erase(cache.order.front());
    cache.order.pop_front();
  }
}

ViewerState::ViewerState()
    : shared_document_generation(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

base::Result<std::unique_ptr<ViewerState>> new_viewer_state(ViewerStateInputs inputs) {
  auto state = std::make_unique<ViewerState>();
  auto loader = loader::start_loader(inputs.rows);
  // Returning early destroys the partly built state, and with it the channels of workers already
  // started.
  if (!loader) return std::move(loader).take_error();
  state->loader.emplace(std::move(*loader));
  auto preloader = loader::start_preloader(inputs.rows);
  if (!preloader) return std::move(preloader).take_error();
  state->preloader.emplace(std::move(*preloader));
  auto refinement = loader::start_refinement(state->shared_document_generation);
  if (!refinement) return std::move(refinement).take_error();
  state->refinement.emplace(std::move(*refinement));
  auto animation = loader::start_animation();
  if (!animation) return std::move(animation).take_error();
  state->animation.emplace(std::move(*animation));

  state->rows = inputs.rows;
  state->environment = environment::spawn_hdr_loader();
  const Preferences& preferences = inputs.preferences;
  if (preferences.custom_environment_path_3d) {
    environment::request_custom_hdr(state->environment, *preferences.custom_environment_path_3d);
  }
  state->lighting_scene = preferences.default_lighting_scene_3d;
  const auto scene = static_cast<std::uint8_t>(state->lighting_scene);
  const auto first_hdr = static_cast<std::uint8_t>(LightingScene3d::blue_photo_studio);
  const auto last_hdr = static_cast<std::uint8_t>(LightingScene3d::historic_cloister_passage);
  // A scene inside the HDR range is kept; one outside it would not go with the custom environment.
  if (preferences.custom_environment_path_3d && (scene < first_hdr || scene > last_hdr)) {
    state->lighting_scene = LightingScene3d::blue_photo_studio;
  }
  state->drag_mode_3d = preferences.default_drag_mode_3d;
  // `preferences` refers to the object moved from here, so its last read must come before this
  // line.
  state->preferences = std::move(inputs.preferences);
  // The default saver is built from the state's copy, which is filled only by the move above.
  state->save_preferences = inputs.save_preferences ? std::move(inputs.save_preferences)
                                                    : PreferencesSaver(merging_preferences_saver(state->preferences));
  return state;
}

void bump_document_generation(ViewerState& state) {
  ++state.document_generation;
  state.shared_document_generation->store(state.document_generation, std::memory_order_release);
}

}  // namespace korvaine::app
