/*
 * Connects the GUI thread to two workers: one refines the displayed drawing, the other reads a 3D
 * file again as a 2D drawing. Each has a function that starts work and one that is polled for
 * results without blocking. A refinement may deliver several results, matched by generation and
 * path until a final one ends the request. The drawing loader delivers one model, which replaces
 * the 3D document through stash_3d_document.
 */
#include "apps/korvaine/src/app/navigation/worker_results.h"

#include <utility>

#include "apps/korvaine/src/app/navigation/navigation.h"

namespace korvaine::app {

namespace fs = std::filesystem;

namespace {

bool same_components(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

bool send_refinement_request(ViewerState& state, const RefinementTarget& target,
                             const loader::SharedGuiContext& gui) {
  // Both operands are members of the state, so this is a reference and not a copy. The request
  // below takes its own shared handle, which keeps the drawing alive for the worker even if the
  // state moves on.
  const loader::SharedModel& drawing = state.shown_drawing ? state.shown_drawing : state.model;
  // A model with a scene is a 3D document, which has no drawing to refine.
  if (!drawing || drawing->scene || !state.current_path || !state.refinement) return false;
  bump_document_generation(state);
  const geometry::Point centre = geometry::drawing_centre_2d(drawing->view_extents);
  loader::RefinementRequest request{
      .drawing = drawing,
      .path = *state.current_path,
      .gui = gui,
      .generation = state.document_generation,
      .screen_centre = target.screen_centre,
      .drawing_centre = {centre.x, centre.y},
      .scale = target.scale,
      .effect_scale = target.effect_scale,
      .build_geometry = target.build_geometry,
      .effects = target.effects,
  };
  if (!state.refinement->requests.send(std::move(request))) {
    state.pending_refinement = false;
    return false;
  }
  state.pending_refinement = true;
  // Recording the number after sending is early enough, because results are taken on this same
  // thread. It is kept apart from document_generation, so code that raises that one to abandon a
  // refinement also clears the pending mark.
  state.refinement_generation = state.document_generation;
  return true;
}

void take_refinement_results(ViewerState& state) {
  if (!state.refinement) return;
  for (;;) {
    base::Received<loader::RefinementResult> received = state.refinement->results.try_recv();
    if (received.status != base::RecvStatus::value) return;
    loader::RefinementResult& result = *received.value;
    const bool wanted = state.pending_refinement && result.generation == state.refinement_generation &&
                        state.current_path && same_components(*state.current_path, result.path);
    if (!wanted) continue;
    if (result.geometry) {
      state.vector_view.prepared = std::move(*result.geometry);
      // The stored mesh id belongs to the geometry just replaced; keeping it would tie the old
      // mesh to the new data.
      state.vector_view.whole_drawing_mesh_id.reset();
    }
    if (result.item_texture) {
      const loader::SharedModel& drawing = state.shown_drawing ? state.shown_drawing : state.model;
      const std::size_t items = drawing ? drawing->items.size() : 0;
      // Gives each drawing item one slot. Results arrive one texture at a time, so the list is
      // sized at the first and kept for the rest.
      if (state.vector_view.effect_textures.size() != items) state.vector_view.effect_textures.resize(items);
      auto& [index, slot] = *result.item_texture;
      // With three items, index 3 is ignored rather than written past the end.
      if (index < items) state.vector_view.effect_textures[index] = std::move(slot);
    }
    // Earlier results leave the request pending, so the ones that follow are still accepted.
    if (result.final) {
      if (result.effect_scale) state.effect_scale = *result.effect_scale;
      state.view_prepared = 1;
      state.pending_refinement = false;
    }
  }
}

// Having nothing to do, including a drawing loader already running, counts as success; only a
// failure to start the loader returns an error.
base::Result<void> start_2d_view(ViewerState& state, const loader::SharedGuiContext& gui) {
  if (state.drawing_loader || !state.current_path || !state.model || !state.model->scene) {
    return base::Result<void>();
  }
  if (!document::is_cad_drawing_path(*state.model)) return base::Result<void>();
  auto started = loader::start_drawing_loader(*state.current_path, gui, state.rows);
  if (!started) return std::move(started).take_error();
  state.drawing_loader.emplace(std::move(*started));
  return base::Result<void>();
}

void take_drawing_loader_result(ViewerState& state) {
  if (!state.drawing_loader) return;
  base::Received<document::LoadedModel> received = state.drawing_loader->result.try_recv();
  if (received.status == base::RecvStatus::empty) return;
  // The received value already lives in the local, so the loader can go before the outcome is
  // examined, and each path below leaves room for a new start.
  state.drawing_loader.reset();
  if (received.status == base::RecvStatus::disconnected) {
    state.status_error = "The 2D drawing loader stopped unexpectedly";
    return;
  }
  document::LoadedModel& model = *received.value;
  // Only status_error is set, so the 3D document stays on display.
  if (model.failed()) {
    state.status_error = model.error;
    return;
  }
  if (!state.model) return;  // nothing displayed: the drawing is dropped
  stash_3d_document(state, std::move(model));
}

}  // namespace korvaine::app
