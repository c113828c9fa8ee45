// The 3D renderer installed in a frame's render state, asked about the displayed scene: the
// Renderer3dQueries the central view's painting decisions run against in the window. Its
// display binding is keyed by the scene's texture-set identity, its upload by the scene data's
// generation and the texture set's. Holds a reference to the render state, which outlives the
// frame. GUI thread.
#pragma once

#include <cstdint>

#include "apps/korvaine/src/app/update/view_3d.h"
#include "apps/korvaine/src/gpu_3d_renderer/scene_gpu_data.h"
#include "platform/shell/render_state.h"

namespace korvaine::app {

class InstalledRenderer3d : public Renderer3dQueries {
 public:
  InstalledRenderer3d(const shell::RenderState& render_state, const gpu_3d_renderer::RendererScene& scene,
                      DisplayMode3d mode);
  // Whether the render state holds the 3D renderer's resources.
  static bool installed(const shell::RenderState& render_state);

  bool resolve_bind_group_stale() const override;
  bool scene_upload_outdated() const override;
  bool scene_shaders_compiling() const override;

 private:
  const shell::RenderState& render_state_;
  std::uint64_t material_generation_ = 0, texture_generation_ = 0;
  DisplayMode3d mode_;
};

}  // namespace korvaine::app
