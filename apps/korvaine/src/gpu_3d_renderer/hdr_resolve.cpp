#include "apps/korvaine/src/gpu_3d_renderer/hdr_resolve.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "apps/korvaine/src/gpu_3d_renderer/fullscreen_pass.h"

namespace korvaine::gpu_3d_renderer {

namespace {

using gpu::BindingType;
using gpu::TextureViewDimension;

// Each display entry's name and the define that selects it in the shader, in enum order.
struct EntryRow {
  const char* name;
  const char* define;
};
constexpr EntryRow entry_rows[] = {
    {"fragment_hdr", "FRAGMENT_HDR"},
    {"fragment_linear", "FRAGMENT_LINEAR"},
    {"fragment_gamma", "FRAGMENT_GAMMA"},
};

const char* entry_define(ResolveEntry entry) { return entry_rows[std::size_t(entry)].define; }

}  // namespace

ResolveEntry resolve_entry_for_format(gpu::TextureFormat format) {
  if (format == gpu::TextureFormat::rgba16f) return ResolveEntry::fragment_hdr;
  if (gpu::is_srgb_format(format)) return ResolveEntry::fragment_linear;
  return ResolveEntry::fragment_gamma;
}

const char* resolve_entry_name(ResolveEntry entry) { return entry_rows[std::size_t(entry)].name; }

std::string sdr_white_scale_line(float sdr_white_scale) {
  char text[64];
  std::snprintf(text, sizeof text, "const float SDR_WHITE_SCALE = %.6f;\n", sdr_white_scale);
  return text;
}

ResolveFlags resolve_flags_of(const ResolveParams& params) {
  return {.environment = params.exposure[1] > 0.5f,
          .atmosphere = params.resolve_flags[1] > 0.5f,
          .bloom = params.viewport_rotation[3] > 0.5f,
          .path_traced = params.resolve_flags[3] > 0.5f};
}

std::size_t resolve_flags_index(const ResolveFlags& flags) {
  return std::size_t(flags.environment) | std::size_t(flags.atmosphere) << 1 |
         std::size_t(flags.bloom) << 2 | std::size_t(flags.path_traced) << 3;
}

std::vector<gpu::SpecializationConstant> resolve_flag_constants(const ResolveFlags& flags) {
  return {{.id = 0, .value = 1},
          {.id = 1, .value = flags.environment ? 1u : 0u},
          {.id = 2, .value = flags.atmosphere ? 1u : 0u},
          {.id = 3, .value = flags.bloom ? 1u : 0u},
          {.id = 4, .value = flags.path_traced ? 1u : 0u}};
}

namespace {

std::optional<gpu::DepthStencilState> resolve_depth(bool with_depth) {
  if (!with_depth) return std::nullopt;
  return gpu::DepthStencilState{.format = gpu::TextureFormat::d32f,
                                .depth_write_enabled = false,
                                .depth_compare = gpu::CompareFunction::always};
}

base::Result<gpu::RenderPipeline> create_resolve_pipeline(
    const gpu::Device& device, const HdrResolvePipelines& r,
    std::vector<gpu::SpecializationConstant> constants) {
  return create_fullscreen_pipeline(device, {.label = "korvaine 3D HDR resolve pipeline",
                                             .layout = &r.pipeline_layout,
                                             .vertex = &r.vertex_module,
                                             .fragment = &r.fragment_module,
                                             .format = r.target_format,
                                             .blend = gpu::BlendState::premultiplied(),
                                             .samples = std::max(r.sample_count, 1u),
                                             .depth = resolve_depth(r.with_depth),
                                             .constants = std::move(constants)});
}

}  // namespace

base::Result<gpu::BindGroupLayout> create_hdr_resolve_layout(const gpu::Device& device) {
  const std::uint32_t fragment = gpu::ShaderStage::fragment;
  auto texture = [&](std::uint32_t binding, TextureViewDimension dimension) {
    return gpu::BindGroupLayoutEntry{.binding = binding,
                                     .visibility = fragment,
                                     .type = BindingType::sampled_texture,
                                     .view_dimension = dimension};
  };
  auto entry = [&](std::uint32_t binding, BindingType type) {
    return gpu::BindGroupLayoutEntry{.binding = binding, .visibility = fragment, .type = type};
  };
  return device.create_bind_group_layout(
      {.label = "korvaine 3D HDR resolve layout",
       .entries = {texture(0, TextureViewDimension::d2), entry(1, BindingType::filtering_sampler),
                   entry(2, BindingType::uniform_buffer),
                   texture(3, TextureViewDimension::d2_array),
                   entry(4, BindingType::filtering_sampler), texture(5, TextureViewDimension::d2),
                   texture(6, TextureViewDimension::d2_array)}});
}

base::Result<HdrResolvePipelines> build_hdr_resolve_pipelines(const gpu::Device& device,
                                                              gpu::TextureFormat target_format,
                                                              std::uint32_t sample_count,
                                                              bool with_depth,
                                                              float sdr_white_scale) {
  HdrResolvePipelines r;
  r.entry = resolve_entry_for_format(target_format);
  const std::string prefix = sdr_white_scale_line(sdr_white_scale);
  const std::string label = "korvaine 3D HDR resolve";
  auto vertex = fullscreen_shader_module(device, "hdr_resolve.glsl", label,
                                         gpu::ShaderStageKind::vertex, "VERTEX", prefix);
  if (!vertex) return std::move(vertex).take_error();
  r.vertex_module = std::move(*vertex);
  auto fragment = fullscreen_shader_module(device, "hdr_resolve.glsl", label,
                                           gpu::ShaderStageKind::fragment, entry_define(r.entry),
                                           prefix);
  if (!fragment) return std::move(fragment).take_error();
  r.fragment_module = std::move(*fragment);
  auto layout = create_hdr_resolve_layout(device);
  if (!layout) return std::move(layout).take_error();
  r.bind_group_layout = std::move(*layout);
  auto pipeline_layout =
      device.create_pipeline_layout({.label = "korvaine 3D HDR resolve pipeline layout",
                                     .bind_group_layouts = {&r.bind_group_layout}});
  if (!pipeline_layout) return std::move(pipeline_layout).take_error();
  r.pipeline_layout = std::move(*pipeline_layout);
  r.target_format = target_format;
  r.sample_count = sample_count;
  r.with_depth = with_depth;
  auto pipeline = create_resolve_pipeline(device, r, {});
  if (!pipeline) return std::move(pipeline).take_error();
  r.pipeline = std::move(*pipeline);
  auto sampler = device.create_sampler({.label = "korvaine 3D HDR resolve sampler",
                                        .mag_filter = gpu::FilterMode::linear,
                                        .min_filter = gpu::FilterMode::linear});
  if (!sampler) return std::move(sampler).take_error();
  r.sampler = std::move(*sampler);
  auto buffer =
      device.create_buffer({.label = "korvaine 3D HDR resolve exposure",
                            .size_bytes = 192,
                            .usage = gpu::BufferUsage::uniform | gpu::BufferUsage::copy_dst});
  if (!buffer) return std::move(buffer).take_error();
  r.exposure_buffer = std::move(*buffer);
  return r;
}

base::Result<gpu::RenderPipeline> hdr_resolve_pipeline_for(const gpu::Device& device,
                                                           HdrResolvePipelines& r,
                                                           const ResolveFlags& flags) {
  gpu::RenderPipeline& slot = r.specialised[resolve_flags_index(flags)];
  if (!slot) {
    auto made = create_resolve_pipeline(device, r, resolve_flag_constants(flags));
    if (!made) return std::move(made).take_error();
    slot = std::move(*made);
  }
  return gpu::RenderPipeline(slot.object());
}

}  // namespace korvaine::gpu_3d_renderer
