#include "apps/korvaine/src/app/services/services.h"

#include <string_view>

#include "apps/korvaine/src/gpu_3d_renderer/path_tracing/status.h"

namespace korvaine::app::services {

namespace {

document::AnimatedFrame not_available(std::string_view format) {
  return document::AnimationError{std::string(format) + " animation is not available in this build"};
}

}  // namespace

// The path-tracing display mode has no per-frame driver yet (the view would stay empty), so it
// is not offered, whatever the library's state; the status line reports that state as it is.
constexpr bool path_tracing_display_drawn = false;

bool path_tracing_possible() {
  return path_tracing_display_drawn && gpu_3d_renderer::path_tracing::path_tracing_possible(
                                           gpu_3d_renderer::path_tracing::published_path_tracing_state().get());
}

std::optional<std::string> path_tracing_status_text() {
  return gpu_3d_renderer::path_tracing::path_tracing_status_text(
      gpu_3d_renderer::path_tracing::published_path_tracing_state().get(), nullptr);
}

std::optional<std::string> poll_path_tracing_preparation(const RendererScene*) { return std::nullopt; }

std::uint64_t render_mode_availability(const RendererScene* scene) {
  const gpu_3d_renderer::path_tracing::SceneModeFlags flags{
      .has_surfaces = scene != nullptr && scene->has_geometry,
      .has_diffuse_texture = scene != nullptr && scene->has_textures};
  return gpu_3d_renderer::path_tracing::render_mode_availability(flags, path_tracing_possible());
}

document::AnimatedFrame evaluate_usd_animation(const document::AnimationSource&, std::any&, float) {
  return not_available("USD");
}

}  // namespace korvaine::app::services
