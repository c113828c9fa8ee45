// Preparing the folder's neighbours ahead on `korvaine-preloader`, and taking what it delivers:
// a result of the current open generation goes into the preload cache, or is installed when it
// is the file the user is waiting for. GUI thread only.
#pragma once

#include <filesystem>
#include <vector>

#include "apps/korvaine/src/app/loader/gui_context.h"
#include "apps/korvaine/src/app/state/viewer_state.h"

namespace korvaine::app {

// Simple shading outside path tracing, where only drawings are prepared ahead.
bool preload_drawings_only(const ViewerState& state);

// The neighbours to prepare next: the min(n - 1, 2) files after `folder_index` in the last step
// direction (backwards when it is negative), wrapping at both ends; none with fewer than two
// files. With `drawings_only` (simple shading outside path tracing, where a 3D file gains
// nothing from being prepared ahead) only SVG, SVGZ, DXF and DWG files are candidates. Skips the
// current file, cached files and files whose preload is in flight for this open generation.
std::vector<std::filesystem::path> preload_targets(const ViewerState& state, bool drawings_only);

// The renderer handle of the file one step ahead in the last step direction (wrapping), when the
// preloader has prepared it and it is a 3D document; null otherwise. The GPU preload prepares it
// next when the current document is installed.
const gpu_3d_renderer::RendererScene* next_preloaded_scene(const ViewerState& state);

// Sends a PreloadJob for every target (recording it in `preloads_in_flight`; a failed send
// removes the record again). Returns how many were sent.
std::size_t request_preloads(ViewerState& state, bool drawings_only,
                             const loader::SharedGuiContext& gui, loader::ViewRect view);

// Takes every waiting PreloadResult without blocking. Results of an older open generation are
// dropped; the awaited file is installed; a file of the folder that the cache lacks is cached
// (its scene with the current default-material preference); anything else is dropped.
void poll_preloader_results(ViewerState& state);

}  // namespace korvaine::app
