#include "apps/korvaine/src/gpu_3d_renderer/hdr_resolve.h"

#include <cstdio>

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
  std::optional<gpu::DepthStencilState> depth;
  if (with_depth) {
    depth = gpu::DepthStencilState{.format = gpu::TextureFormat::d32f,
                                   .depth_write_enabled = false,
                                   .depth_compare = gpu::CompareFunction::always};
  }
  auto pipeline = create_fullscreen_pipeline(device, {.label = "korvaine 3D HDR resolve pipeline",
                                                      .layout = &r.pipeline_layout,
                                                      .vertex = &r.vertex_module,
                                                      .fragment = &r.fragment_module,
                                                      .format = target_format,
                                                      .blend = gpu::BlendState::premultiplied(),
                                                      .samples = std::max(sample_count, 1u),
                                                      .depth = depth});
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

}  // namespace korvaine::gpu_3d_renderer
