// What the 3D frame keeps between frames beside the renderer's GPU objects: the shadow cache
// key, the last written frame-inputs hash, the progressive accumulation's step state, the
// pipelines-pending, showing-settled and view-still marks. Part of Renderer3dResources; used
// on the GUI thread under the callback resources' lock.
#pragma once

#include <cstdint>
#include <optional>

#include "apps/korvaine/src/gpu_3d_renderer/temporal_aa/accumulation.h"

namespace korvaine::gpu_3d_renderer {

struct FrameState3d {
  std::optional<std::uint64_t> shadow_cache_key;  // none: the maps must be rendered
  std::optional<std::uint64_t> last_frame_hash;   // none: the next frame writes and encodes
  AccumulationState accumulation;
  bool pipelines_pending = false;
  bool view_still = false;
};

}  // namespace korvaine::gpu_3d_renderer
