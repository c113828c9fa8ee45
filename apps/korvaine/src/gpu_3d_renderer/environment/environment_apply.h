// The per-frame environment step: makes the GPU environment match the user's choice, a custom
// HDR file the loader has prepared or the built-in panorama of the lighting scene. A built-in
// panorama seen for the first time is decoded, prepared and convolved in that frame; later
// switches reuse its lighting textures and, while it is cached, its background. A custom file's
// result whose generation is no longer the selection's is dropped without touching the GPU.
//
// GUI thread only. The selection's lock is taken at most twice per call, briefly; the loader
// thread is never waited for.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "apps/korvaine/src/gpu_3d_renderer/render_settings.h"
#include "apps/korvaine/src/environment/hdr_selection.h"
#include "apps/korvaine/src/gpu_3d_renderer/environment/environment_resources.h"
#include "platform/gpu/device.h"

namespace korvaine::gpu_3d_renderer {

// Applies the selection to the environment; true when the active textures changed this frame.
// Without a selection handle only the lighting scene's built-in panorama is considered.
bool apply_environment_selection(EnvironmentResources& env, LightingScene3d scene,
                                 const environment::HdrSelection* selection,
                                 const gpu::Device& device, const gpu::Queue& queue);

// The custom half of the step for a result taken from the selection: applies it when its
// generation is `generation` (emptying the background cache and publishing the background
// notice to the selection) and returns true; a result of another generation is released and
// nothing changes.
bool apply_loaded_environment(EnvironmentResources& env, const environment::HdrSelection& selection,
                              std::uint64_t generation,
                              std::optional<environment::LoadedEnvironment> loaded,
                              const gpu::Device& device, const gpu::Queue& queue);

// Makes built-in panorama `index` the active one (nothing to do when it already is). A
// built-in file that does not decode gives a 2 × 1 grey panorama and a line on standard error.
void environment_panorama_cache(EnvironmentResources& env, const gpu::Device& device,
                                const gpu::Queue& queue, std::uint32_t index);

// Records the active full-resolution background (at most 192 MiB) for panorama `index`,
// dropping the least recently used entries to make room.
void cache_current_background(EnvironmentResources& env, std::uint32_t index);

// The RGBA 32-bit float panorama for the path tracer (at most 2048 × 1024, radiance divided by
// the scale), made on demand for a built-in panorama; none when there is none.
std::shared_ptr<const environment::RgbaFloatImage> path_tracing_environment_image(
    EnvironmentResources& env);

// The flat background colour of a lighting scene, sRGB bytes.
std::array<std::uint8_t, 3> flat_background_color(LightingScene3d scene);

}  // namespace korvaine::gpu_3d_renderer
