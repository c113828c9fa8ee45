// Queries on the path-tracing state for the status line, the display-mode controls and the
// settling of an accumulating view. None of them waits for the state's mutex: a state busy with
// the library counts as working. Each takes the state explicitly (null: none published); the
// application passes published_path_tracing_state().
#pragma once

#include <cstdint>
#include <string>

#include "apps/korvaine/src/gpu_3d_renderer/path_tracing/path_tracing_state.h"

namespace korvaine::shell {
class Context;
}

namespace korvaine::gpu_3d_renderer::path_tracing {

// The status line: "Native path-tracing backend is unavailable" without a state; "Preparing
// model for rendering…" while busy or poisoned; the progress line while loading (and a repaint
// after 100 ms through `context` when given); the failure message; when ready "CPU ray tracing
// with progressive global illumination; " and the frame-transfer status.
std::string path_tracing_status_text(PathTracingState* state, shell::Context* context,
                                     Clock::time_point now = Clock::now());

// Whether the path-tracing display mode may be offered: false without a state, poisoned or
// failed; true while busy, loading or ready.
bool path_tracing_possible(PathTracingState* state);
// As path_tracing_possible, but a poisoned state counts as available.
bool path_tracing_available(PathTracingState* state);

// What a scene offers the display modes.
struct SceneModeFlags {
  bool has_surfaces = false;
  bool has_diffuse_texture = false;
};
// Bits 0, 8, 16, 24 and 32 for wireframe, shaded + wire, shaded fill, textured fill and path
// tracing.
std::uint64_t render_mode_availability(SceneModeFlags scene, bool path_tracing_possible);

// True once an accumulation that started has at least 256 frames and more than one whole
// second since its first frame.
bool path_tracing_frame_settled(const DriverCache& record, Clock::time_point now);

}  // namespace korvaine::gpu_3d_renderer::path_tracing
