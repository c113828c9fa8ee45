// One GUI frame drawn without a window: the ImGui renderer's prepare steps and paint callbacks
// run as in the window, into a pass (split where a paint callback asks) of the render state's target format, sample count and depth
// format, whose resolved image is read back to the CPU. Used by tools and captures that render
// the same shapes and callbacks the window draws. Runs on the thread that owns the renderer and
// blocks until the GPU has finished.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <vector>

#include "libs/base/result.h"
#include "platform/gpu/types.h"
#include "platform/shell/imgui_renderer.h"
#include "platform/shell/render_state.h"

namespace korvaine::shell {

struct OffscreenFrameOptions {
  uint32_t width_px = 0;
  uint32_t height_px = 0;
  float pixels_per_point = 1.0f;
  uint64_t frame_index = 0;  // passed to the prepare steps
  gpu::Color clear;          // in the target's encoding (linear for sRGB targets)
  // Optional: written around the window pass, two ticks in a 2-entry query set.
  const gpu::QuerySet* timestamps = nullptr;
};

// The resolved target's texels, rows top first, tightly packed, in the render state's format.
struct OffscreenFrame {
  uint32_t width = 0;
  uint32_t height = 0;
  gpu::TextureFormat format = gpu::TextureFormat::undefined;
  std::vector<uint8_t> bytes;
  std::vector<uint64_t> timestamps;  // two ticks when asked for and supported
  uint32_t passes = 1;               // more when a paint callback split the frame's pass
  uint32_t submissions = 1;          // more when the frame was submitted in pieces
};

// Errors: an empty size, a failed target creation, a failed readback.
base::Result<OffscreenFrame> render_offscreen_frame(const RenderState& state, ImGuiRenderer& renderer,
                                                    const ImDrawData* draw_data,
                                                    const OffscreenFrameOptions& options);

}  // namespace korvaine::shell
