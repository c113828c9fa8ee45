// The HDR resolve pipeline of one output format: its bind group layout (scene colour and
// sampler, ResolveParams, environment background, bloom map, sharp panorama), the pipeline
// with the display entry the format calls for, its sampler and the ResolveParams buffer.
// The renderer builds one for the window's pass; the path-traced display cache builds its own
// for an offscreen target. The general pipeline reads every flag of ResolveParams per frame;
// pipelines specialised for one combination of the flags that choose the resolve's paths
// (environment background, atmosphere, bloom, path-traced dither) are built on first use, so
// a frame's first draw compiles only the paths it runs. Safe from any thread except the
// first-use build, which needs the caller's exclusive access.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "apps/korvaine/src/gpu_3d_renderer/frame_uniforms.h"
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

// The ResolveParams flags that choose the resolve's paths (each a 0 or 1 float there).
struct ResolveFlags {
  bool environment = false;  // exposure.y: the panorama behind the scene
  bool atmosphere = false;   // resolve_flags.y: the atmospheric background
  bool bloom = false;        // viewport_rotation.w
  bool path_traced = false;  // resolve_flags.w: the path-traced display's dither
  auto operator<=>(const ResolveFlags&) const = default;
};
inline constexpr std::size_t resolve_flag_combinations = 16;
ResolveFlags resolve_flags_of(const ResolveParams& params);
// 0 .. 15, one bit per flag in declaration order.
std::size_t resolve_flags_index(const ResolveFlags& flags);
// The resolve shader's specialization constants for `flags`: 0 flags known (1), then the four
// flags as ids 1 to 4.
std::vector<gpu::SpecializationConstant> resolve_flag_constants(const ResolveFlags& flags);

struct HdrResolvePipelines {
  gpu::ShaderModule vertex_module;
  gpu::ShaderModule fragment_module;
  gpu::BindGroupLayout bind_group_layout;
  gpu::PipelineLayout pipeline_layout;
  gpu::RenderPipeline pipeline;  // general: reads the flags per frame
  gpu::Sampler sampler;
  gpu::Buffer exposure_buffer;  // one ResolveParams, written by the frame
  ResolveEntry entry = ResolveEntry::fragment_gamma;
  // What the specialised pipelines are built for (the general one's state).
  gpu::TextureFormat target_format = gpu::TextureFormat::undefined;
  std::uint32_t sample_count = 1;
  bool with_depth = false;
  // By resolve_flags_index; empty until first asked for.
  std::array<gpu::RenderPipeline, resolve_flag_combinations> specialised;
};

base::Result<gpu::BindGroupLayout> create_hdr_resolve_layout(const gpu::Device& device);

// Premultiplied blending into `target_format` with max(samples, 1) samples; with_depth adds a
// depth32float attachment that is neither tested nor written (the window pass has one).
base::Result<HdrResolvePipelines> build_hdr_resolve_pipelines(const gpu::Device& device,
                                                              gpu::TextureFormat target_format,
                                                              std::uint32_t sample_count,
                                                              bool with_depth,
                                                              float sdr_white_scale);

// The pipeline specialised for `flags`, built now on the calling thread when `r` has none yet.
base::Result<gpu::RenderPipeline> hdr_resolve_pipeline_for(const gpu::Device& device,
                                                           HdrResolvePipelines& r,
                                                           const ResolveFlags& flags);

}  // namespace korvaine::gpu_3d_renderer
