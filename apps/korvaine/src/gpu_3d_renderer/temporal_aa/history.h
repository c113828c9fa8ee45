// Progressive still-view anti-aliasing, the GPU half: the two history textures the running
// average ping-pongs between and the accumulate pass's input bind groups over them. Created by
// the frame code on the GUI thread when a still view is first supersampled; the objects are
// immutable and dropped with the history.
#pragma once

#include <array>
#include <cstdint>

#include "apps/korvaine/src/gpu_3d_renderer/post_pipelines.h"
#include "apps/korvaine/src/gpu_3d_renderer/target_budget.h"
#include "libs/base/result.h"
#include "platform/gpu/device.h"

namespace korvaine::gpu_3d_renderer {

// Two "korvaine progressive AA history" textures of the base size in `color_format`: one mip,
// one sample, render attachment, texture binding and copy source. Errors: a failed creation.
base::Result<std::array<TextureTarget, 2>> create_history_textures(const gpu::Device& device,
                                                                   TargetSize size,
                                                                   gpu::TextureFormat color_format);

// For each listed history index i (0 or 1), the bind group "korvaine progressive AA history
// input" of the accumulate layout: 0 the scene colour, 1 history 1 − i (the previous average),
// 2 the accumulate sampler, 3 the blend uniform. Errors: an index other than 0 or 1, a failed
// creation.
base::Result<std::array<gpu::BindGroup, 2>> create_history_input_groups(
    std::array<std::uint32_t, 2> indices, const gpu::Device& device, const ProgressiveAa& aa,
    const std::array<TextureTarget, 2>& history, const gpu::TextureView& scene_color);

}  // namespace korvaine::gpu_3d_renderer
