// The HDR resolve pipeline of one output format: its bind group layout (scene colour and
// sampler, ResolveParams, environment background, bloom map, sharp panorama), the pipeline
// with the display entry the format calls for, its sampler and the ResolveParams buffer.
// The renderer builds one for the window's pass; the path-traced display cache builds its own
// for an offscreen target. Immutable after creation; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "libs/base/result.h"
#include "platform/gpu/device.h"

namespace korvaine::gpu_3d_renderer {

// The display entries of the resolve shader.
enum class ResolveEntry : std::uint8_t { fragment_hdr, fragment_linear, fragment_gamma };

// rgba16float gets the extended-range entry, sRGB-encoding formats the linear entry (the
// hardware encodes), every other format the gamma entry.
ResolveEntry resolve_entry_for_format(gpu::TextureFormat format);
const char* resolve_entry_name(ResolveEntry entry);

// "const float SDR_WHITE_SCALE = <scale with six decimals>;\n": GLSL takes it after #version.
std::string sdr_white_scale_line(float sdr_white_scale);

struct HdrResolvePipelines {
  gpu::ShaderModule vertex_module;
  gpu::ShaderModule fragment_module;
  gpu::BindGroupLayout bind_group_layout;
  gpu::PipelineLayout pipeline_layout;
  gpu::RenderPipeline pipeline;
  gpu::Sampler sampler;
  gpu::Buffer exposure_buffer;  // one ResolveParams, written by the frame
  ResolveEntry entry = ResolveEntry::fragment_gamma;
};

base::Result<gpu::BindGroupLayout> create_hdr_resolve_layout(const gpu::Device& device);

// Premultiplied blending into `target_format` with max(samples, 1) samples; with_depth adds a
// depth32float attachment that is neither tested nor written (the window pass has one).
base::Result<HdrResolvePipelines> build_hdr_resolve_pipelines(const gpu::Device& device,
                                                              gpu::TextureFormat target_format,
                                                              std::uint32_t sample_count,
                                                              bool with_depth,
                                                              float sdr_white_scale);

}  // namespace korvaine::gpu_3d_renderer
