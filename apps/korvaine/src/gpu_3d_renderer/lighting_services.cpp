#include "apps/korvaine/src/gpu_3d_renderer/lighting_services.h"

#include "apps/korvaine/src/gpu_3d_renderer/path_tracing/status.h"

namespace korvaine::gpu_3d_renderer {

std::optional<std::uint64_t> hdr_selection_generation(const HdrSelection* selection) {
  if (!selection) return std::nullopt;
  return environment::hdr_selection_generation(*selection);
}

std::optional<LightEstimate> custom_hdr_light_estimate(const HdrSelection* selection) {
  if (!selection) return std::nullopt;
  return environment::custom_hdr_light_estimate(*selection);
}

bool apply_hdr_selection(const HdrSelection*, const gpu::Device&, const gpu::Queue&,
                         Renderer3dResources&) {
  return false;
}

bool path_tracing_available() {
  return path_tracing::path_tracing_available(path_tracing::published_path_tracing_state().get());
}

void path_tracing_frame(const gpu::Device&, const shell::ScreenDescriptor&, gpu::CommandEncoder&,
                        Renderer3dResources&) {}

void release_path_tracing_scene() {}

}  // namespace korvaine::gpu_3d_renderer
