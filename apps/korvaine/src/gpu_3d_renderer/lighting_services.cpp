#include "apps/korvaine/src/gpu_3d_renderer/lighting_services.h"

#include <cstdio>

#include "apps/korvaine/src/gpu_3d_renderer/hdr_targets.h"
#include "apps/korvaine/src/gpu_3d_renderer/path_tracing/status.h"
#include "apps/korvaine/src/gpu_3d_renderer/renderer_resources.h"

namespace korvaine::gpu_3d_renderer {

std::optional<std::uint64_t> hdr_selection_generation(const HdrSelection* selection) {
  if (!selection) return std::nullopt;
  return environment::hdr_selection_generation(*selection);
}

std::optional<LightEstimate> custom_hdr_light_estimate(const HdrSelection* selection) {
  if (!selection) return std::nullopt;
  return environment::custom_hdr_light_estimate(*selection);
}

bool apply_hdr_selection(const ViewSettings3d& settings, const HdrSelection* selection,
                         const gpu::Device& device, const gpu::Queue& queue,
                         Renderer3dResources& resources) {
  Renderer3dResources& r = resources;
  if (!apply_environment_selection(r.environment, settings.lighting_scene, selection, device,
                                   queue)) {
    return false;
  }
  r.frame_state.last_frame_hash.reset();
  r.frame_state.accumulation = {};
  r.settled_image.reset();
  r.showing_settled = false;
  r.scene_bind_group_stale = true;
  if (auto refreshed = refresh_hdr_resolve_bind_group(r, device); !refreshed) {
    // The old group keeps the previous textures alive; the next target change rebuilds it.
    std::fputs(("could not rebind the HDR resolve to the new environment: " + refreshed.error() + "\n").c_str(),
               stderr);
  }
  return true;
}

bool path_tracing_available() {
  return path_tracing::path_tracing_available(path_tracing::published_path_tracing_state().get());
}

void path_tracing_frame(const gpu::Device&, const shell::ScreenDescriptor&, gpu::CommandEncoder&,
                        Renderer3dResources&) {}

void release_path_tracing_scene() {}

}  // namespace korvaine::gpu_3d_renderer
