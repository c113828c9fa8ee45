// Helpers of the full-screen passes (post-processing and the HDR resolve): a shader module of
// one entry of an embedded full-screen source, and a pipeline that draws one triangle from the
// vertex index with no vertex buffer, one colour target, no culling, through the persistent
// pipeline cache. Internal to the 3D renderer; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/result.h"
#include "platform/gpu/device.h"

namespace korvaine::gpu_3d_renderer {

// The embedded file `file` compiled for `stage` with `#define <define> 1` after `prefix`
// (constants that must precede the source).
base::Result<gpu::ShaderModule> fullscreen_shader_module(const gpu::Device& device,
                                                         const char* file, const std::string& label,
                                                         gpu::ShaderStageKind stage,
                                                         const char* define,
                                                         const std::string& prefix = {});

struct FullscreenPipeline {
  std::string label;
  const gpu::PipelineLayout* layout = nullptr;
  const gpu::ShaderModule* vertex = nullptr;
  const gpu::ShaderModule* fragment = nullptr;
  gpu::TextureFormat format = gpu::TextureFormat::undefined;
  std::optional<gpu::BlendState> blend;  // none: blending off
  std::uint32_t samples = 1;
  std::optional<gpu::DepthStencilState> depth;
  std::vector<gpu::SpecializationConstant> constants;
};
base::Result<gpu::RenderPipeline> create_fullscreen_pipeline(const gpu::Device& device,
                                                             const FullscreenPipeline& p);

}  // namespace korvaine::gpu_3d_renderer
