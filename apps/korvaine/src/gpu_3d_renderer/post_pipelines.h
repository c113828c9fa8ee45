// The full-screen passes that work on the HDR scene image, built once with the renderer: the
// rough-transmission mip chain (refraction), half-resolution SSAO (generate and bilateral),
// half-resolution bloom (extract and two blurs), progressive accumulation of a still view and
// the two export pipelines; their layouts, samplers, buffers and fixed textures, and the
// functions that create the half-resolution targets the frame sizes to the viewport.
//
// Every pipeline draws one full-screen triangle into one colour target with blending off and
// one sample, and goes through the persistent pipeline cache. Missing optional pipelines
// (bloom without rgba16float, linear export) are normal states, not errors.
// Immutable after creation; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "libs/base/result.h"
#include "platform/gpu/device.h"

namespace korvaine::gpu_3d_renderer {

// The SSAO pass's uniform (std140 in shaders/records.glsl), filled by the frame.
struct AoParams {
  std::array<float, 4> dimensions{};  // full width, full height, half width, half height
  std::array<float, 4> projection{};  // near, far, orthographic (> 0.5), tan(vertical fov / 2)
};
static_assert(sizeof(AoParams) == 32);

struct TextureTarget {
  gpu::Texture texture;
  gpu::TextureView view;
};

struct RoughTransmissionPipeline {
  gpu::BindGroupLayout layout;  // 0 source level, 1 filtering sampler
  gpu::RenderPipeline pipeline;
};

struct ExportPipelines {
  gpu::RenderPipeline linear;  // rgba16float; empty without a usable rgba16float
  gpu::RenderPipeline sdr;     // rgba8unorm
};

struct BloomPipelines {
  gpu::BindGroupLayout layout;  // 0 source, 1 filtering sampler
  gpu::RenderPipeline extract;
  gpu::RenderPipeline blur_horizontal;
  gpu::RenderPipeline blur_vertical;
  gpu::Sampler sampler;  // clamp-to-edge, linear
};

struct ProgressiveAa {
  gpu::BindGroupLayout layout;  // 0 scene colour, 1 previous colour, 2 sampler, 3 blend
  gpu::RenderPipeline pipeline;
  gpu::Sampler sampler;
  gpu::Buffer blend_buffer;  // vec4, x: the current frame's weight
};

struct SsaoPipelines {
  gpu::BindGroupLayout layout;  // 0 opaque depth, 1 raw AO (unfilterable), 2 AoParams
  gpu::RenderPipeline generate;
  gpu::RenderPipeline bilateral;
  gpu::Buffer projection_buffer;  // one AoParams
  TextureTarget neutral;          // 1 × 1 r8unorm holding 255: no occlusion
};

base::Result<RoughTransmissionPipeline> create_rough_transmission_pipeline(
    const gpu::Device& device, gpu::TextureFormat color_format);

// Both export entries of the resolve shader with an SDR white scale of 1, drawn with the
// resolve layout; the linear one only when `color_format` is rgba16float.
base::Result<ExportPipelines> create_export_pipelines(const gpu::Device& device,
                                                      const gpu::BindGroupLayout& resolve_layout,
                                                      gpu::TextureFormat color_format);

// "korvaine bloom black fallback": 1 × 1 rgba8unorm (0, 0, 0, 0), bound while bloom is off.
base::Result<TextureTarget> create_bloom_fallback(const gpu::Device& device,
                                                  const gpu::Queue& queue);
// None unless `color_format` is rgba16float (bloom is then unavailable).
base::Result<std::optional<BloomPipelines>> create_bloom_pipelines(
    const gpu::Device& device, gpu::TextureFormat color_format);

base::Result<ProgressiveAa> create_progressive_aa(const gpu::Device& device,
                                                  gpu::TextureFormat color_format);

base::Result<SsaoPipelines> create_ssao_pipelines(const gpu::Device& device,
                                                  const gpu::Queue& queue);

// Half-resolution targets (the frame passes half its render size, rounded up): bloom in
// rgba16float, SSAO in r8unorm; render attachment and texture binding, one mip, one sample.
base::Result<TextureTarget> create_bloom_target(const gpu::Device& device, std::uint32_t width,
                                                std::uint32_t height);
base::Result<TextureTarget> create_ssao_target(const gpu::Device& device, std::uint32_t width,
                                               std::uint32_t height);

}  // namespace korvaine::gpu_3d_renderer
