// The lighting, path-tracing and animation services the application core calls but that this
// build does not have yet, each in its simplest honest form, so that documents load, install
// and show their states end to end. Each function keeps the signature the application calls;
// the subsystem that provides the real one replaces the body here (or the call site switches
// to it) without touching the callers.
//
// What the stand-ins do:
//   - path tracing is never possible and has no status or preparation text; render_mode_availability offers
//     every mode but path tracing.
//   - the HDR environment keeps the selection only; nothing is loaded.
//   - the FBX and USD animation evaluators answer "<FORMAT> animation is not available in this
//     build" (COLLADA and glTF frames come from their importers' own evaluators).
// The renderer's scene handle is the 3D renderer's own (gpu_3d_renderer/scene_gpu_data.h).
// Everything here is safe from any thread; the environment state is the GUI thread's.
#pragma once

#include <any>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "apps/korvaine/src/document/animated_frame.h"
#include "apps/korvaine/src/document/document.h"
#include "apps/korvaine/src/gpu_3d_renderer/scene_gpu_data.h"

namespace korvaine::app::services {

// The handle a prepared 3D document carries (its "material atlases record").
using RendererScene = gpu_3d_renderer::RendererScene;

// Whether the path-tracing display mode can be kept.
bool path_tracing_possible();

// The path-tracing status line; none when there is nothing to say.
std::optional<std::string> path_tracing_status_text();

// The path tracer's preparation of the document's scene: a status text while it prepares, none
// when it is ready or has nothing to do.
std::optional<std::string> poll_path_tracing_preparation(const RendererScene* scene);

// Availability bits of the five display modes for the 3D toolbar: mode m is available when bit
// 8·m is set.
std::uint64_t render_mode_availability(const RendererScene* scene);

// The HDR environment selection of the lighting subsystem, held by the application state.
struct EnvironmentState {
  std::uint64_t generation = 0;
  std::optional<std::filesystem::path> custom_path;
};

EnvironmentState spawn_hdr_loader();
// Selects the custom environment at `path` (a new generation).
void request_custom_hdr(EnvironmentState& state, const std::filesystem::path& path);
std::optional<std::filesystem::path> custom_hdr_path(const EnvironmentState& state);
// Returns to the built-in environment (a new generation).
void clear_custom_hdr(EnvironmentState& state);

// The animation evaluator of the importer that has none yet; it wraps the time into its clip
// and keeps its opened stage in `usd_stage` between frames.
document::AnimatedFrame evaluate_usd_animation(const document::AnimationSource& source, std::any& usd_stage,
                                               float time_s);

}  // namespace korvaine::app::services
