/*
 * Answers the view's questions about the installed renderer by passing the render state, and the
 * identities captured at construction, to free functions of the 3D renderer. The scene itself is
 * read only in the constructor, so an object keeps describing the scene it was built from and must
 * be built anew once the scene's data or atlases are replaced.
 */
#include "apps/korvaine/src/app/update/installed_renderer_3d.h"

#include <shared_mutex>

#include "apps/korvaine/src/gpu_3d_renderer/material_atlases.h"
#include "apps/korvaine/src/gpu_3d_renderer/renderer_resources.h"

namespace korvaine::app {

// Both pointers may be null; the missing part then counts as generation 0.
InstalledRenderer3d::InstalledRenderer3d(const shell::RenderState& render_state,
                                         const gpu_3d_renderer::RendererScene& scene, DisplayMode3d mode)
    : render_state_(render_state),
      material_generation_(scene.gpu_data ? scene.gpu_data->generation : 0),
      texture_generation_(scene.atlases ? scene.atlases->identity : 0),
      mode_(mode) {}

bool InstalledRenderer3d::installed(const shell::RenderState& render_state) {
  if (!render_state.resources) return false;
  // The shared lock covers the lookup, and only the yes or no leaves the function, never the
  // pointer.
  std::shared_lock lock(render_state.resources->lock);
  return render_state.resources->map.get<gpu_3d_renderer::Renderer3dResources>() != nullptr;
}

bool InstalledRenderer3d::resolve_bind_group_stale() const {
  return gpu_3d_renderer::resolve_bind_group_stale(render_state_, texture_generation_, std::uint32_t(mode_));
}

bool InstalledRenderer3d::scene_upload_outdated() const {
  return gpu_3d_renderer::scene_upload_outdated(render_state_, material_generation_, texture_generation_);
}

bool InstalledRenderer3d::scene_shaders_compiling() const {
  return gpu_3d_renderer::scene_shaders_compiling(render_state_);
}

}  // namespace korvaine::app
