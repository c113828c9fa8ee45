#include "apps/korvaine/src/gpu_3d_renderer/scene_pipelines.h"

#include <optional>
#include <vector>

#include "apps/korvaine/shaders/embedded_shaders.h"
#include "apps/korvaine/src/pipeline_cache/pipeline_cache.h"

namespace korvaine::gpu_3d_renderer {

namespace {

using gpu::BindingType;
using gpu::ShaderStage;
using gpu::TextureSampleType;
using gpu::TextureViewDimension;
using gpu::VertexFormat;

constexpr const char* blocker_line = "const int SHADOW_BLOCKER_SAMPLES = 8;";
constexpr const char* filter_line = "const int SHADOW_FILTER_SAMPLES = 16;";

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

base::Result<gpu::ShaderModule> module_of(const gpu::Device& device, const std::string& source,
                                          const char* label, gpu::ShaderStageKind stage,
                                          const char* define, const char* variant = nullptr) {
  std::string preamble = std::string("#define ") + define + " 1";
  if (variant) preamble += std::string("\n#define ") + variant + " 1";
  return device.create_shader_module(
      {.label = label, .stage = stage, .source = source, .preamble = std::move(preamble)});
}

gpu::DepthStencilState depth_state(bool write) {
  return {.format = gpu::TextureFormat::d32f,
          .depth_write_enabled = write,
          .depth_compare = gpu::CompareFunction::less_equal};
}

struct SurfacePipeline {
  const char* label;
  const gpu::ShaderModule* vertex;
  const gpu::ShaderModule* fragment;  // none: depth only
  std::optional<gpu::BlendState> blend;
  gpu::CullMode cull = gpu::CullMode::none;
  bool depth_write = true;
  bool alpha_to_coverage = false;
  gpu::PrimitiveTopology topology = gpu::PrimitiveTopology::triangle_list;
  gpu::VertexBufferLayout buffer = surface_vertex_layout();
  std::uint32_t samples = 1;
};

base::Result<gpu::RenderPipeline> create_surface_pipeline(const gpu::Device& device,
                                                          const gpu::PipelineLayout& layout,
                                                          gpu::TextureFormat color_format,
                                                          const SurfacePipeline& p) {
  gpu::RenderPipelineDescriptor d{
      .label = p.label,
      .layout = &layout,
      .vertex = p.vertex,
      .buffers = {p.buffer},
      .fragment = p.fragment,
      .primitive = {.topology = p.topology, .front_face = gpu::FrontFace::ccw, .cull_mode = p.cull},
      .depth_stencil = depth_state(p.depth_write),
      .multisample = {.count = std::max(p.samples, 1u),
                      .alpha_to_coverage_enabled = p.alpha_to_coverage}};
  if (p.fragment) d.targets = {{.format = color_format, .blend = p.blend}};
  return pipeline_cache::create_render_pipeline_cached(device, d);
}

base::Result<PbrPipelineSet> create_pbr_pipeline_set(const gpu::Device& device,
                                                     const gpu::PipelineLayout& layout,
                                                     const PbrShaderModules& m,
                                                     gpu::TextureFormat color_format,
                                                     std::uint32_t samples, gpu::CullMode cull) {
  const auto premultiplied = gpu::BlendState::premultiplied();
  auto opaque = create_surface_pipeline(device, layout, color_format,
                                        {.label = "korvaine 3D PBR pipeline",
                                         .vertex = &m.surface_vertex,
                                         .fragment = &m.surface_fragment,
                                         .blend = premultiplied,
                                         .cull = cull,
                                         .samples = samples});
  if (!opaque) return std::move(opaque).take_error();
  // Alpha to coverage needs samples to cover; at one sample the shader's cutoff decides, or
  // a blue-noise discard where there is no cutoff.
  auto coverage = create_surface_pipeline(device, layout, color_format,
                                          {.label = "korvaine 3D alpha-to-coverage PBR pipeline",
                                           .vertex = &m.surface_vertex,
                                           .fragment = samples > 1 ? &m.coverage_fragment
                                                                   : &m.coverage_dither_fragment,
                                           .cull = cull,
                                           .alpha_to_coverage = samples > 1,
                                           .samples = samples});
  if (!coverage) return std::move(coverage).take_error();
  auto transparent = create_surface_pipeline(device, layout, color_format,
                                             {.label = "korvaine 3D transparent PBR pipeline",
                                              .vertex = &m.surface_vertex,
                                              .fragment = &m.transparent_fragment,
                                              .blend = premultiplied,
                                              .cull = cull,
                                              .depth_write = false,
                                              .samples = samples});
  if (!transparent) return std::move(transparent).take_error();
  return PbrPipelineSet{std::move(*opaque), std::move(*coverage), std::move(*transparent)};
}

}  // namespace

ShadowSampleCounts shadow_sample_counts(app::ShadowQuality3d quality) {
  switch (quality) {
    case app::ShadowQuality3d::soft_low:
      return {4, 8};
    case app::ShadowQuality3d::soft_medium:
      return {8, 12};
    case app::ShadowQuality3d::soft_ultra:
      return {12, 16};
    default:
      return {8, 16};
  }
}

std::string assemble_pbr_shader(app::ShadowQuality3d quality) {
  std::string text(shaders::shader_source("pbr.glsl").value_or(""));
  const ShadowSampleCounts counts = shadow_sample_counts(quality);
  replace_all(text, blocker_line,
              "const int SHADOW_BLOCKER_SAMPLES = " + std::to_string(counts.blocker) + ";");
  replace_all(text, filter_line,
              "const int SHADOW_FILTER_SAMPLES = " + std::to_string(counts.filter) + ";");
  return text;
}

gpu::VertexBufferLayout surface_vertex_layout() {
  return {.array_stride = 56,
          .attributes = {{VertexFormat::float32x3, 0, 0},
                         {VertexFormat::snorm16x2, 12, 1},
                         {VertexFormat::float16x2, 16, 2},
                         {VertexFormat::unorm8x4, 20, 3},
                         {VertexFormat::uint32, 24, 4},
                         {VertexFormat::unorm8x4, 28, 5},
                         {VertexFormat::float16x2, 32, 6},
                         {VertexFormat::unorm16x4, 36, 7},
                         {VertexFormat::uint16x2, 44, 8},
                         {VertexFormat::float16x2, 48, 9},
                         {VertexFormat::snorm8x4, 52, 10}}};
}

gpu::VertexBufferLayout line_vertex_layout() {
  return {.array_stride = 16,
          .attributes = {{VertexFormat::float32x3, 0, 0}, {VertexFormat::unorm8x4, 12, 1}}};
}

gpu::VertexBufferLayout indexed_line_vertex_layout() {
  return {.array_stride = 56,
          .attributes = {{VertexFormat::float32x3, 0, 0}, {VertexFormat::unorm8x4, 20, 1}}};
}

gpu::VertexBufferLayout shadow_vertex_layout() {
  return {.array_stride = 56, .attributes = {{VertexFormat::float32x3, 0, 0}}};
}

base::Result<gpu::BindGroupLayout> create_scene_bind_group_layout(const gpu::Device& device) {
  const std::uint32_t fragment = ShaderStage::fragment;
  const std::uint32_t both = ShaderStage::vertex | ShaderStage::fragment;
  auto texture = [&](std::uint32_t binding,
                     TextureViewDimension dimension = TextureViewDimension::d2,
                     TextureSampleType type = TextureSampleType::float_) {
    return gpu::BindGroupLayoutEntry{.binding = binding,
                                     .visibility = fragment,
                                     .type = BindingType::sampled_texture,
                                     .sample_type = type,
                                     .view_dimension = dimension};
  };
  auto entry = [](std::uint32_t binding, std::uint32_t visibility, BindingType type) {
    return gpu::BindGroupLayoutEntry{.binding = binding, .visibility = visibility, .type = type};
  };
  std::vector<gpu::BindGroupLayoutEntry> entries = {
      entry(0, both, BindingType::uniform_buffer),
      texture(1, TextureViewDimension::d2_array),
      entry(2, fragment, BindingType::filtering_sampler),
      texture(3, TextureViewDimension::d2, TextureSampleType::depth),
      entry(4, fragment, BindingType::comparison_sampler),
      texture(5),
      texture(6, TextureViewDimension::d2, TextureSampleType::unfilterable_float),
      texture(7, TextureViewDimension::d2, TextureSampleType::depth),
      texture(8, TextureViewDimension::d2_array),
      texture(9, TextureViewDimension::d2_array),
      entry(10, fragment, BindingType::filtering_sampler),
      entry(11, ShaderStage::vertex, BindingType::read_only_storage_buffer),
      texture(12),
      entry(13, both, BindingType::read_only_storage_buffer),
  };
  for (std::uint32_t binding = 14; binding <= 21; ++binding) entries.push_back(texture(binding));
  entries.push_back(entry(22, fragment, BindingType::read_only_storage_buffer));
  return device.create_bind_group_layout(
      {.label = "korvaine 3D bind group layout", .entries = std::move(entries)});
}

base::Result<gpu::BindGroupLayout> create_opaque_snapshot_layout(const gpu::Device& device) {
  const std::uint32_t fragment = ShaderStage::fragment;
  return device.create_bind_group_layout(
      {.label = "korvaine 3D opaque snapshot layout",
       .entries = {{.binding = 0, .visibility = fragment, .type = BindingType::sampled_texture},
                   {.binding = 1, .visibility = fragment, .type = BindingType::filtering_sampler},
                   {.binding = 2,
                    .visibility = fragment,
                    .type = BindingType::sampled_texture,
                    .sample_type = TextureSampleType::depth}}});
}

base::Result<PbrShaderModules> create_pbr_shader_modules(const gpu::Device& device,
                                                         const std::string& source) {
  PbrShaderModules m;
  const char* label = "korvaine 3D PBR shader";
  using S = gpu::ShaderStageKind;
  struct Entry {
    gpu::ShaderModule* module;
    S stage;
    const char* define;
    const char* variant = nullptr;
  };
  const Entry entries[] = {
      {&m.surface_vertex, S::vertex, "SURFACE_VERTEX"},
      {&m.ground_vertex, S::vertex, "GROUND_VERTEX"},
      {&m.line_vertex, S::vertex, "LINE_VERTEX"},
      {&m.surface_fragment, S::fragment, "SURFACE_FRAGMENT"},
      {&m.coverage_fragment, S::fragment, "COVERAGE_FRAGMENT"},
      {&m.coverage_dither_fragment, S::fragment, "COVERAGE_FRAGMENT", "COVERAGE_DITHER"},
      {&m.transparent_fragment, S::fragment, "TRANSPARENT_FRAGMENT"},
      {&m.refractive_fragment, S::fragment, "REFRACTIVE_FRAGMENT"},
      {&m.ground_fragment, S::fragment, "GROUND_FRAGMENT"},
      {&m.line_fragment, S::fragment, "LINE_FRAGMENT"},
      {&m.indexed_line_fragment, S::fragment, "INDEXED_LINE_FRAGMENT"},
      {&m.coverage_depth_fragment, S::fragment, "COVERAGE_DEPTH_FRAGMENT"},
  };
  for (const Entry& e : entries) {
    auto module = module_of(device, source, label, e.stage, e.define, e.variant);
    if (!module) return std::move(module).take_error();
    *e.module = std::move(*module);
  }
  return m;
}

base::Result<ScenePipelines> build_scene_pipelines(const gpu::Device& device,
                                                   const gpu::BindGroupLayout& scene_layout,
                                                   gpu::TextureFormat color_format,
                                                   std::uint32_t sample_count,
                                                   app::ShadowQuality3d shadow_quality,
                                                   bool save_cache) {
  auto modules = create_pbr_shader_modules(device, assemble_pbr_shader(shadow_quality));
  if (!modules) return std::move(modules).take_error();
  const PbrShaderModules& m = *modules;
  auto layout = device.create_pipeline_layout(
      {.label = "korvaine 3D pipeline layout", .bind_group_layouts = {&scene_layout}});
  if (!layout) return std::move(layout).take_error();
  ScenePipelines s;
  s.shadow_quality = shadow_quality;
  s.sample_count = sample_count;

  auto snapshot_layout = create_opaque_snapshot_layout(device);
  if (!snapshot_layout) return std::move(snapshot_layout).take_error();
  s.opaque_snapshot_layout = std::move(*snapshot_layout);
  auto snapshot_sampler = device.create_sampler({.label = "korvaine 3D opaque snapshot sampler",
                                                 .mag_filter = gpu::FilterMode::linear,
                                                 .min_filter = gpu::FilterMode::linear,
                                                 .mipmap_filter = gpu::FilterMode::linear});
  if (!snapshot_sampler) return std::move(snapshot_sampler).take_error();
  s.opaque_snapshot_sampler = std::move(*snapshot_sampler);
  auto refractive_layout = device.create_pipeline_layout(
      {.label = "korvaine 3D refractive pipeline layout",
       .bind_group_layouts = {&scene_layout, &s.opaque_snapshot_layout}});
  if (!refractive_layout) return std::move(refractive_layout).take_error();
  const auto premultiplied = gpu::BlendState::premultiplied();
  for (gpu::CullMode cull : {gpu::CullMode::none, gpu::CullMode::back}) {
    auto refractive = create_surface_pipeline(device, *refractive_layout, color_format,
                                              {.label = "korvaine 3D refractive pipeline",
                                               .vertex = &m.surface_vertex,
                                               .fragment = &m.refractive_fragment,
                                               .blend = premultiplied,
                                               .cull = cull,
                                               .depth_write = false,
                                               .samples = sample_count});
    if (!refractive) return std::move(refractive).take_error();
    (cull == gpu::CullMode::none ? s.refractive_double_sided : s.refractive_culled) =
        std::move(*refractive);
  }
  auto double_sided =
      create_pbr_pipeline_set(device, *layout, m, color_format, sample_count, gpu::CullMode::none);
  if (!double_sided) return std::move(double_sided).take_error();
  s.double_sided = std::move(*double_sided);
  auto culled =
      create_pbr_pipeline_set(device, *layout, m, color_format, sample_count, gpu::CullMode::back);
  if (!culled) return std::move(culled).take_error();
  s.culled = std::move(*culled);
  auto ground = create_surface_pipeline(device, *layout, color_format,
                                        {.label = "korvaine 3D dithered ground pipeline",
                                         .vertex = &m.ground_vertex,
                                         .fragment = &m.ground_fragment,
                                         .blend = premultiplied,
                                         .cull = gpu::CullMode::back,
                                         .depth_write = false,
                                         .samples = sample_count});
  if (!ground) return std::move(ground).take_error();
  s.ground = std::move(*ground);
  // Lines are never culled: one pipeline each serves both sidedness settings.
  auto wire = create_surface_pipeline(device, *layout, color_format,
                                      {.label = "korvaine 3D wire pipeline",
                                       .vertex = &m.line_vertex,
                                       .fragment = &m.line_fragment,
                                       .blend = premultiplied,
                                       .topology = gpu::PrimitiveTopology::line_list,
                                       .buffer = line_vertex_layout(),
                                       .samples = sample_count});
  if (!wire) return std::move(wire).take_error();
  s.wire = std::move(*wire);
  auto indexed_wire = create_surface_pipeline(device, *layout, color_format,
                                              {.label = "korvaine 3D wire pipeline",
                                               .vertex = &m.line_vertex,
                                               .fragment = &m.indexed_line_fragment,
                                               .blend = premultiplied,
                                               .topology = gpu::PrimitiveTopology::line_list,
                                               .buffer = indexed_line_vertex_layout(),
                                               .samples = sample_count});
  if (!indexed_wire) return std::move(indexed_wire).take_error();
  s.indexed_wire = std::move(*indexed_wire);
  if (save_cache) pipeline_cache::pipeline_cache_save(device);
  return s;
}

base::Result<DepthPrepasses> create_depth_prepasses(const gpu::Device& device,
                                                    const gpu::BindGroupLayout& scene_layout) {
  const std::string source = assemble_pbr_shader(app::ShadowQuality3d::soft_high);
  auto vertex = module_of(device, source, "korvaine 3D PBR shader", gpu::ShaderStageKind::vertex,
                          "SURFACE_VERTEX");
  auto masked = module_of(device, source, "korvaine 3D PBR shader", gpu::ShaderStageKind::fragment,
                          "COVERAGE_DEPTH_FRAGMENT");
  if (!vertex) return std::move(vertex).take_error();
  if (!masked) return std::move(masked).take_error();
  auto layout = device.create_pipeline_layout(
      {.label = "korvaine 3D pipeline layout", .bind_group_layouts = {&scene_layout}});
  if (!layout) return std::move(layout).take_error();
  DepthPrepasses d;
  struct Pass {
    gpu::RenderPipeline* out;
    const char* label;
    const gpu::ShaderModule* fragment;
    gpu::CullMode cull;
  };
  const Pass passes[] = {
      {&d.opaque_double_sided, "korvaine 3D sampleable opaque depth prepass", nullptr,
       gpu::CullMode::none},
      {&d.opaque_culled, "korvaine 3D sampleable opaque depth prepass", nullptr,
       gpu::CullMode::back},
      {&d.masked_double_sided, "korvaine 3D masked depth prepass", &*masked, gpu::CullMode::none},
      {&d.masked_culled, "korvaine 3D masked depth prepass", &*masked, gpu::CullMode::back},
  };
  for (const Pass& p : passes) {
    // Depth only, always single-sampled: the prepass feeds sampled depth, not the MSAA pass.
    gpu::RenderPipelineDescriptor descriptor{.label = p.label,
                                             .layout = &*layout,
                                             .vertex = &*vertex,
                                             .buffers = {surface_vertex_layout()},
                                             .fragment = p.fragment,
                                             .primitive = {.cull_mode = p.cull},
                                             .depth_stencil = depth_state(true)};
    auto pipeline = pipeline_cache::create_render_pipeline_cached(device, descriptor);
    if (!pipeline) return std::move(pipeline).take_error();
    *p.out = std::move(*pipeline);
  }
  return d;
}

base::Result<ShadowResources> create_shadow_resources(const gpu::Device& device,
                                                      const gpu::Buffer& transform_buffer) {
  const auto source = shaders::shader_source("shadow.glsl");
  if (!source) return base::make_error("The shader shadow.glsl is not embedded");
  auto module = device.create_shader_module({.label = "korvaine 3D shadow shader",
                                             .stage = gpu::ShaderStageKind::vertex,
                                             .source = std::string(*source)});
  if (!module) return std::move(module).take_error();
  ShadowResources r;
  auto camera =
      device.create_buffer({.label = "korvaine 3D shadow camera",
                            .size_bytes = 128,
                            .usage = gpu::BufferUsage::uniform | gpu::BufferUsage::copy_dst});
  if (!camera) return std::move(camera).take_error();
  r.camera_buffer = std::move(*camera);
  auto layout = device.create_bind_group_layout(
      {.label = "korvaine 3D shadow bind group layout",
       .entries = {
           {.binding = 0, .visibility = ShaderStage::vertex, .type = BindingType::uniform_buffer},
           {.binding = 1,
            .visibility = ShaderStage::vertex,
            .type = BindingType::read_only_storage_buffer}}});
  if (!layout) return std::move(layout).take_error();
  r.layout = std::move(*layout);
  auto pipeline_layout = device.create_pipeline_layout(
      {.label = "korvaine 3D shadow pipeline layout", .bind_group_layouts = {&r.layout}});
  if (!pipeline_layout) return std::move(pipeline_layout).take_error();
  auto pipeline = pipeline_cache::create_render_pipeline_cached(
      device,
      {.label = "korvaine 3D shadow pipeline",
       .layout = &*pipeline_layout,
       .vertex = &*module,
       .buffers = {shadow_vertex_layout()},
       .depth_stencil = gpu::DepthStencilState{.format = gpu::TextureFormat::d32f,
                                               .depth_write_enabled = true,
                                               .depth_compare = gpu::CompareFunction::less_equal,
                                               .depth_bias = 2,
                                               .depth_bias_slope_scale = 2.0f,
                                               .depth_bias_clamp = 0.0f}});
  if (!pipeline) return std::move(pipeline).take_error();
  r.pipeline = std::move(*pipeline);
  auto map = device.create_texture(
      {.label = "korvaine 3D shadow map",
       .size = {shadow_map_size_px, shadow_map_size_px, 1},
       .format = gpu::TextureFormat::d32f,
       .usage = gpu::TextureUsage::texture_binding | gpu::TextureUsage::render_attachment});
  if (!map) return std::move(map).take_error();
  r.map = std::move(*map);
  auto view = r.map.create_view();
  if (!view) return std::move(view).take_error();
  r.map_view = std::move(*view);
  auto sampler = device.create_sampler({.label = "korvaine 3D shadow sampler",
                                        .mag_filter = gpu::FilterMode::linear,
                                        .min_filter = gpu::FilterMode::linear,
                                        .compare = gpu::CompareFunction::less_equal});
  if (!sampler) return std::move(sampler).take_error();
  r.sampler = std::move(*sampler);
  if (auto group = rebuild_shadow_bind_group(device, r, transform_buffer); !group) {
    return std::move(group).take_error();
  }
  return r;
}

base::Result<void> rebuild_shadow_bind_group(const gpu::Device& device, ShadowResources& shadow,
                                             const gpu::Buffer& transform_buffer) {
  auto group = device.create_bind_group({.label = "korvaine 3D shadow bind group",
                                         .layout = &shadow.layout,
                                         .entries = {{.binding = 0, .buffer = &shadow.camera_buffer},
                                                     {.binding = 1, .buffer = &transform_buffer}}});
  if (!group) return std::move(group).take_error();
  shadow.bind_group = std::move(*group);
  return {};
}

}  // namespace korvaine::gpu_3d_renderer
