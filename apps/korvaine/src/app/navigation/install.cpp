/*
 * Replaces the displayed document and derives what is drawn from it. install_document clears the
 * state tied to the previous document, moves the prepared parts into ViewerState and calls
 * refresh_drawing_state only when a drawing needs a different background than it was adapted to.
 * refresh_drawing_state leaves state.model untouched and puts a filtered, recoloured copy in
 * state.shown_drawing; when that is empty, state.model itself is drawn. Preference changes made
 * here are saved through save_preferences_into_status, so a failed save shows as a status error
 * and doesn't stop the operation.
 */
#include "apps/korvaine/src/app/navigation/install.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "apps/korvaine/src/app/preferences/preferences_store.h"
#include "apps/korvaine/src/document/background_hint.h"
#include "apps/korvaine/src/document/surface_material.h"
#include "apps/korvaine/src/gpu_3d_renderer/path_tracing/path_tracing_state.h"
#include "apps/korvaine/src/gpu_3d_renderer/path_tracing/status.h"
#include "apps/korvaine/src/gpu_3d_renderer/scene_edits.h"
#include "libs/base/files.h"

namespace korvaine::app {

namespace fs = std::filesystem;

namespace {

// Folds A to Z only, independent of the locale; the bytes of multi-byte UTF-8 characters pass
// through unchanged.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

void save_preferences_into_status(ViewerState& state) {
  base::Result<void> saved =
      state.save_preferences ? state.save_preferences(state.preferences) : persist_preferences(state.preferences);
  if (saved) {
    state.status_error.reset();
  } else {
    state.status_error = saved.error();
  }
}

// The fallback affects only the returned mode. The caller's stored choice is not changed, so a
// path tracing choice that can't be honoured for one document is tried again for the next.
DisplayMode3d choose_display_mode(std::optional<DisplayMode3d> chosen,
                                  const gpu_3d_renderer::RendererScene* atlases,
                                  bool path_tracing_possible) {
  if (!atlases || !atlases->has_geometry) return DisplayMode3d::wireframe;
  const DisplayMode3d textured =
      atlases->has_textures ? DisplayMode3d::textured_fill : DisplayMode3d::shaded_fill;
  if (!chosen) return textured;
  switch (*chosen) {
    case DisplayMode3d::wireframe:
    case DisplayMode3d::shaded_wire:
    case DisplayMode3d::shaded_fill:
      return *chosen;
    case DisplayMode3d::textured_fill:
      return textured;
    case DisplayMode3d::path_tracing:
      return path_tracing_possible ? DisplayMode3d::path_tracing : textured;
  }
  // Reached only when the value matches no enumerator.
  return textured;
}

std::optional<std::uint32_t> drawing_background_color(const Preferences& preferences,
                                                      const document::LoadedModel& model) {
  const std::optional<bool>& white = document::is_svg_document(model)
                                         ? preferences.white_background_svg
                                         : preferences.white_background_cad;
  // An unset preference differs from false: unset leaves the drawing's colours as they were
  // adapted, false asks for the dark canvas.
  if (!white) return std::nullopt;
  return *white ? document::white_background : document::dark_canvas_background;
}

void install_document(ViewerState& state, const fs::path& path, loader::PreparedDocument document) {
  // A document without a model is still installed: it replaces the previous one and brings its
  // error text, but doesn't enter the recent files.
  if (document.model) {
    // What the import left out without failing has no place in the window: it goes to the log.
    for (const std::string& diagnostic : document.model->diagnostics) {
      std::fprintf(stderr, "Korvaine: %s: %s\n", base::file_name_text(path).c_str(), diagnostic.c_str());
    }
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    // If the absolute form can't be determined, the path is recorded as given.
    if (error) absolute = path;
    if (add_recent_file(state.preferences.recent_files, std::move(absolute))) save_preferences_into_status(state);
  }

  state.stashed_3d.reset();
  state.drawing_loader.reset();
  state.measure_mode = false;
  state.measurement = MeasurementState{};
  state.hidden_layers.clear();
  state.cad_visibility = CadVisibility{};
  state.shown_drawing.reset();

  state.current_path = path;
  state.loading_path.reset();
  state.load_progress.reset();
  // The zoom and the display mode read document.atlases, so both must be set before the atlases
  // are moved into the state below.
  state.view.zoom_factor = document.atlases ? 1.5f : 1.0f;
  state.display_mode = choose_display_mode(state.chosen_display_mode,
                                           document.atlases ? &*document.atlases : nullptr,
                                           gpu_3d_renderer::path_tracing::path_tracing_possible(
                                               gpu_3d_renderer::path_tracing::published_path_tracing_state().get()));

  state.model = std::move(document.model);
  state.material_usage = std::move(document.material_usage);
  for (loader::MaterialUsage& usage : state.material_usage) {
    // Surfaces without a material of their own follow the user's default material; the others keep
    // what the import gave them.
    if (usage.material.is_default) {
      usage.material = document::surface_material_from_default(state.preferences.default_material_3d);
    }
  }
  state.error_text = std::move(document.error_text);
  // Starting from a fresh view state drops the previous document's prepared data before the new
  // parts are moved in.
  state.vector_view = view_2d::VectorViewState{};
  state.vector_view.prepared = std::move(document.vector_drawing);
  state.vector_view.effect_textures = std::move(document.item_textures);
  state.view_prepared = document.view_prepared;
  state.effect_scale = document.effect_scale;
  state.atlases = std::move(document.atlases);
  if (state.atlases) gpu_3d_renderer::refresh_edited_materials(*state.atlases, state.preferences.default_material_3d);

  // Runs only for models without a 3D scene, and after the model and vector view are in place,
  // because the refresh reads the model and throws the prepared vector data away. When the
  // background already matches, skipping it keeps that prepared data. The hidden layers were
  // cleared above, so this refresh only recolours.
  if (state.model && !state.model->scene) {
    const std::optional<std::uint32_t> background = drawing_background_color(state.preferences, *state.model);
    if (background && *background != state.model->adapted_background) refresh_drawing_state(state);
  }

  const bool has_part_tree = state.model && state.model->scene && !state.model->scene->nodes.empty();
  if (has_part_tree && state.atlases) {
    // Assigned after refresh_edited_materials, so the slot receives the scene with the default
    // material applied.
    state.cad_scene_slot = state.atlases;
  } else {
    state.cad_scene_slot.reset();
  }
  state.view_change_time = state.atlases ? std::optional(Clock::now()) : std::nullopt;

  state.animation_playing = false;
  // Playback begins stopped at the document's own time and frame, with the clock origin set to
  // now.
  state.animation_time = document.animation_time;
  state.animation_clock_start = Clock::now();
  state.shown_frame = document.shown_frame;
  state.pending_animation = false;
}

void refresh_drawing_state(ViewerState& state) {
  // Comes before the model check, so the generation advances even when there is nothing to derive.
  bump_document_generation(state);
  state.pending_refinement = false;
  if (!state.model) return;
  const std::optional<std::uint32_t> background = drawing_background_color(state.preferences, *state.model);
  // Without a background preference this is false, and the colours stay as imported.
  const bool recolour = background && *background != state.model->adapted_background;
  // Nothing hidden and nothing to recolour means no copy is needed, and the model is drawn
  // directly.
  if (state.hidden_layers.empty() && !recolour) {
    state.shown_drawing.reset();
  } else {
    std::set<std::string> hidden;
    for (const std::string& name : state.hidden_layers) hidden.insert(ascii_lower(name));
    // Copied field by field so that the items of hidden layers are never duplicated. The scene and
    // the diagnostics are left out; a new LoadedModel field that drawing depends on has to be
    // added here.
    document::LoadedModel shown;
    shown.outcome = state.model->outcome;
    shown.declared_extents = state.model->declared_extents;
    shown.animation = state.model->animation;
    shown.path = state.model->path;
    shown.layer_names = state.model->layer_names;
    shown.view_extents = state.model->view_extents;
    shown.units_label = state.model->units_label;
    shown.unit_scale = state.model->unit_scale;
    shown.adapted_background = state.model->adapted_background;
    shown.declared_extents_trusted = state.model->declared_extents_trusted;
    for (const document::DrawingItem& item : state.model->items) {
      // Both sides are folded, so hiding Walls also drops items named WALLS.
      if (!hidden.empty() && hidden.contains(ascii_lower(item.name))) continue;
      shown.items.push_back(item);
    }
    // Recolours the copy, not the model, so a later switch of background starts again from the
    // model's colours rather than from already adapted ones.
    if (background) document::adapt_item_colors(shown, *background);
    state.shown_drawing = std::make_shared<const document::LoadedModel>(std::move(shown));
  }
  // The prepared data belongs to the drawing as it was shown before; resetting the count with it
  // makes the view start over.
  state.vector_view = view_2d::VectorViewState{};
  state.view_prepared = 0;
  if (state.measure_mode) {
    const document::LoadedModel& drawn = state.shown_drawing ? *state.shown_drawing : *state.model;
    // Snap vertices come from the drawing as shown, so hidden layers offer none. The segment cache
    // was cut from the old items and is dropped; until another is built, the search finds no edges
    // or perpendicular feet.
    state.measurement.snap_vertices = geometry::collect_snap_geometry(drawn.items);
    state.measurement.segment_cache.reset();
  }
}

void forget_custom_environment(ViewerState& state) {
  // Without a custom environment nothing changes, which also avoids a needless save.
  if (!environment::custom_hdr_path(state.environment)) return;
  environment::clear_custom_hdr(state.environment);
  state.preferences.custom_environment_path_3d.reset();
  save_preferences_into_status(state);
}

std::vector<gpu_3d_renderer::RendererScene> collect_cached_scenes(PreloadCache& cache) {
  std::vector<gpu_3d_renderer::RendererScene> scenes;
  for (auto& [path, document] : cache.documents) {
    // The scenes must be moved out before the clear, which destroys whatever the cached documents
    // still hold.
    if (document.atlases) scenes.push_back(std::move(*document.atlases));
  }
  cache.clear();
  return scenes;
}

}  // namespace korvaine::app
