// Making a prepared document the displayed one, and re-deriving what a displayed document shows
// after a user change: the drawing as drawn (hidden layers, background colour), the display mode
// a new scene starts in, the custom lighting environment. GUI thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "apps/korvaine/src/app/state/viewer_state.h"

namespace korvaine::app {

// Saves the preferences with the state's saver (persist_preferences without one); a failure
// becomes the status error, a success clears it.
void save_preferences_into_status(ViewerState& state);

// The display mode a newly installed document starts in, from the user's last choice and the
// document's scene: no scene, or one without surfaces, is wireframe; wireframe, shaded_wire and
// shaded_fill choices stay; textured_fill stays with textures (else shaded_fill); path_tracing
// stays when path tracing is possible (else textured_fill with textures, else shaded_fill);
// without a choice textured_fill with textures, else shaded_fill.
DisplayMode3d choose_display_mode(std::optional<DisplayMode3d> chosen,
                                  const gpu_3d_renderer::RendererScene* atlases,
                                  bool path_tracing_possible);

// The canvas colour a 2D drawing is adapted to: white or dark after `white_background_svg` (SVG
// and SVGZ documents) or `white_background_cad` (all others); none while that preference is
// unset.
std::optional<std::uint32_t> drawing_background_color(const Preferences& preferences,
                                                      const document::LoadedModel& model);

// Installs the document: records a loaded file in the recent files (saving the preferences
// when the list changed; the save's error goes to `status_error`), clears the previous
// document's stash, drawing loader, measurement, hidden layers and CAD visibility, makes the
// path current with nothing loading, zooms 1.5 for a 3D scene and 1.0 otherwise, chooses the
// display mode, moves the document's parts in (default surfaces take the default-material
// preference), adapts a drawing to the chosen background, fills the CAD scene slot for a part
// tree and restarts playback at the document's time.
void install_document(ViewerState& state, const std::filesystem::path& path,
                      loader::PreparedDocument document);

// Re-derives the shown drawing after a change of the hidden layers or the background
// preferences: a new document generation, then either the model drawn unchanged or a copy
// without the hidden layers' items (names compared with ASCII letters folded) and with its
// colours adapted; the prepared vector data and effect textures are dropped so the view is
// refined again, and the snap vertices are rebuilt while measuring.
void refresh_drawing_state(ViewerState& state);

// Returns to the built-in environment when a custom one is selected, clearing and saving the
// preference (the save's error goes to `status_error`).
void forget_custom_environment(ViewerState& state);

// Drains the cache and returns the renderer handles of its 3D documents (the exit hook drops
// them off the GUI thread); everything else of the cached documents is dropped here.
std::vector<gpu_3d_renderer::RendererScene> collect_cached_scenes(PreloadCache& cache);

}  // namespace korvaine::app
