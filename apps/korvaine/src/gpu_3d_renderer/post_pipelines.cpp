/*
 * Builds the GPU objects for the full-screen passes, each create function returning a finished
 * bundle or the first error met. They follow one path: compile a shared vertex module and one
 * fragment module per define, make the bind group layout, wrap it in a pipeline layout, then
 * create a pipeline per fragment through the pipeline cache. The order matters, because each step
 * takes pointers to the objects made before it. Fragment modules are matched to pipelines by
 * position alone, so a define list and its outputs must change together. The code keeps no state
 * of its own between calls.
 */
#include "apps/korvaine/src/gpu_3d_renderer/post_pipelines.h"

#include "apps/korvaine/shaders/embedded_shaders.h"
#include "apps/korvaine/src/gpu_3d_renderer/fullscreen_pass.h"
#include "apps/korvaine/src/gpu_3d_renderer/hdr_resolve.h"
#include "apps/korvaine/src/pipeline_cache/pipeline_cache.h"

namespace korvaine::gpu_3d_renderer {

namespace {

using gpu::BindingType;
using gpu::ShaderStageKind;
using gpu::TextureSampleType;
using gpu::TextureUsage;

// The span borrows the caller's memory, so the data must stay alive for as long as the span is in
// use. The size is in bytes and is not checked.
std::span<const std::byte> bytes_of(const void* data, std::size_t size) {
  return {static_cast<const std::byte*>(data), size};
}

// Visible to the fragment stage only, so a vertex shader in these passes cannot read any binding.
// Sampler and buffer entries simply leave sample_type at its default; it carries meaning for
// textures, such as the depth input of SSAO.
gpu::BindGroupLayoutEntry fragment_entry(std::uint32_t binding, BindingType type,
                                         TextureSampleType sample_type = TextureSampleType::float_) {
  return {.binding = binding,
          .visibility = gpu::ShaderStage::fragment,
          .type = type,
          .sample_type = sample_type};
}

// A texture and a filtering sampler, the input of the mip and bloom passes.
base::Result<gpu::BindGroupLayout> texture_and_sampler_layout(const gpu::Device& device,
                                                              const char* label) {
  // The binding numbers are a contract with both the shader source and the bind groups made
  // against this layout: texture at 0, sampler at 1. Renumbering one side alone breaks the pass.
  return device.create_bind_group_layout(
      {.label = label,
       .entries = {fragment_entry(0, BindingType::sampled_texture),
                   fragment_entry(1, BindingType::filtering_sampler)}});
}

// One vertex module serves all fragment modules of a shader file. The fragments stand in the order
// of the defines given to stages_of, and callers pick them by index.
struct Stages {
  gpu::ShaderModule vertex;
  std::vector<gpu::ShaderModule> fragments;
};

// Compiles the file once per stage, with a different define switched on each time. For
// {"GENERATE", "BILATERAL"} that is three modules: VERTEX, then fragments[0] and fragments[1]. The
// prefix goes into every one of them, the vertex module included.
base::Result<Stages> stages_of(const gpu::Device& device, const char* file, const char* label,
                               std::initializer_list<const char*> fragment_defines,
                               const std::string& prefix = {}) {
  Stages s;
  auto vertex = fullscreen_shader_module(device, file, label, ShaderStageKind::vertex, "VERTEX",
                                         prefix);
  if (!vertex) return std::move(vertex).take_error();
  s.vertex = std::move(*vertex);
  for (const char* define : fragment_defines) {
    auto fragment =
        fullscreen_shader_module(device, file, label, ShaderStageKind::fragment, define, prefix);
    // Returning at the first failure means a successful result has exactly one module per define,
    // so the fixed indices used by the callers are in range.
    if (!fragment) return std::move(fragment).take_error();
    s.fragments.push_back(std::move(*fragment));
  }
  return s;
}

// Wraps a single bind group layout, which therefore becomes group 0 of the pipeline. The layout is
// passed by address and must be the one the bind groups will be created with.
base::Result<gpu::PipelineLayout> pipeline_layout_of(const gpu::Device& device, const char* label,
                                                     const gpu::BindGroupLayout& layout) {
  return device.create_pipeline_layout({.label = label, .bind_group_layouts = {&layout}});
}

// Sets only the two filters and leaves the address mode at the descriptor's default, which is what
// the clamping depends on.
base::Result<gpu::Sampler> clamped_linear_sampler(const gpu::Device& device, const char* label) {
  return device.create_sampler({.label = label,
                                .mag_filter = gpu::FilterMode::linear,
                                .min_filter = gpu::FilterMode::linear});
}

// A 1 × 1 texture holding one texel, with its view.
base::Result<TextureTarget> single_texel(const gpu::Device& device, const gpu::Queue& queue,
                                         const char* label, gpu::TextureFormat format,
                                         std::span<const std::byte> texel) {
  // copy_dst is needed for the upload below and texture_binding for the later sampling. There is
  // no render_attachment, so the texel cannot be changed by drawing.
  auto texture = device.create_texture({.label = label,
                                        .size = {1, 1, 1},
                                        .format = format,
                                        .usage = TextureUsage::texture_binding |
                                                 TextureUsage::copy_dst});
  if (!texture) return std::move(texture).take_error();
  // The span must hold exactly one texel of the format: 4 bytes for rgba8_unorm, 1 byte for
  // r8_unorm. With a single row there is no row stride to give, so the data layout stays at its
  // defaults.
  queue.write_texture({.texture = &*texture}, texel, {}, {1, 1, 1});
  auto view = texture->create_view();
  if (!view) return std::move(view).take_error();
  return TextureTarget{std::move(*texture), std::move(*view)};
}

// Uses the size as given and does not halve it; the caller has already done that. For a 1281 × 721
// frame, half rounded up is 641 × 361, and those are the numbers expected here.
base::Result<TextureTarget> half_resolution_target(const gpu::Device& device, const char* label,
                                                   gpu::TextureFormat format, std::uint32_t width,
                                                   std::uint32_t height) {
  // One pass draws into the texture and a later one samples it, hence both usages. Without
  // copy_dst its contents can only come from rendering.
  auto texture = device.create_texture(
      {.label = label,
       .size = {width, height, 1},
       .format = format,
       .usage = TextureUsage::texture_binding | TextureUsage::render_attachment});
  if (!texture) return std::move(texture).take_error();
  auto view = texture->create_view();
  if (!view) return std::move(view).take_error();
  // The texture and its view are moved out together so that the owner holds both and releases them
  // as one when the viewport size changes.
  return TextureTarget{std::move(*texture), std::move(*view)};
}

}  // namespace

// Looks the source up by file name among the embedded shaders and reports a missing name as an
// error instead of compiling nothing. The stage argument and the define must agree, since the
// define alone decides which part of the source is switched on.
base::Result<gpu::ShaderModule> fullscreen_shader_module(const gpu::Device& device,
                                                         const char* file, const std::string& label,
                                                         gpu::ShaderStageKind stage,
                                                         const char* define,
                                                         const std::string& prefix) {
  const auto source = shaders::shader_source(file);
  if (!source) return base::make_error(std::string("The shader ") + file + " is not embedded");
  // With an empty prefix and the define EXTRACT the preamble is the single line "#define EXTRACT
  // 1". The prefix is put directly in front of that, so a prefix that is not empty has to end with
  // its own newline.
  return device.create_shader_module({.label = label,
                                      .stage = stage,
                                      .source = std::string(*source),
                                      .preamble = prefix + "#define " + define + " 1\n"});
}

// Maps the short description onto a full pipeline descriptor with exactly one colour target. The
// callers in this code set only label, layout, stages and format, leaving blend, depth, sample
// count and constants at the defaults of FullscreenPipeline.
base::Result<gpu::RenderPipeline> create_fullscreen_pipeline(const gpu::Device& device,
                                                             const FullscreenPipeline& p) {
  return pipeline_cache::create_render_pipeline_cached(
      device, {.label = p.label,
               .layout = p.layout,
               .vertex = p.vertex,
               .fragment = p.fragment,
               .targets = {{.format = p.format, .blend = p.blend}},
               .depth_stencil = p.depth,
               .multisample = {.count = p.samples},
               .constants = p.constants});
}

// The pipeline's target format has to equal that of the texture it draws into, so it is built for
// the scene colour format passed in. The bundle holds no sampler although the layout asks for one
// at binding 1; the caller supplies it when it makes the bind group.
base::Result<RoughTransmissionPipeline> create_rough_transmission_pipeline(
    const gpu::Device& device, gpu::TextureFormat color_format) {
  RoughTransmissionPipeline r;
  auto stages = stages_of(device, "rough_transmission_mip.glsl",
                          "korvaine 3D rough transmission mip shader", {"DOWNSAMPLE"});
  if (!stages) return std::move(stages).take_error();
  auto layout = texture_and_sampler_layout(device, "korvaine 3D rough transmission mip input");
  if (!layout) return std::move(layout).take_error();
  // The layout moves into the result first, and the pipeline layout is then made from r.layout,
  // because the local has been moved from and must not be used again.
  r.layout = std::move(*layout);
  auto pipeline_layout =
      pipeline_layout_of(device, "korvaine 3D rough transmission mip pipeline layout", r.layout);
  if (!pipeline_layout) return std::move(pipeline_layout).take_error();
  auto pipeline =
      create_fullscreen_pipeline(device, {.label = "korvaine 3D rough transmission mip pipeline",
                                          .layout = &*pipeline_layout,
                                          .vertex = &stages->vertex,
                                          .fragment = &stages->fragments[0],
                                          .format = color_format});
  if (!pipeline) return std::move(pipeline).take_error();
  r.pipeline = std::move(*pipeline);
  return r;
}

// Creates no bind group layout of its own. Using the caller's resolve layout lets a bind group
// made for the resolve pass serve the export passes too.
base::Result<ExportPipelines> create_export_pipelines(const gpu::Device& device,
                                                      const gpu::BindGroupLayout& resolve_layout,
                                                      gpu::TextureFormat color_format) {
  // Both fragment entries are compiled whatever the colour format, so an error in the linear one
  // fails the whole call even when its pipeline would not be built. Index 0 is the linear export
  // and index 1 the SDR one.
  auto stages = stages_of(device, "hdr_resolve.glsl", "korvaine linear HDR export shader",
                          {"FRAGMENT_EXPORT_LINEAR", "FRAGMENT_EXPORT_SDR"},
                          sdr_white_scale_line(1.0f));
  if (!stages) return std::move(stages).take_error();
  auto layout = pipeline_layout_of(device, "korvaine linear HDR export layout", resolve_layout);
  if (!layout) return std::move(layout).take_error();
  ExportPipelines e;
  // For other formats e.linear keeps its default, empty state and the call still succeeds, so a
  // user of the linear pipeline has to check for it first.
  if (color_format == gpu::TextureFormat::rgba16f) {
    auto linear = create_fullscreen_pipeline(device, {.label = "korvaine linear HDR export pipeline",
                                                      .layout = &*layout,
                                                      .vertex = &stages->vertex,
                                                      .fragment = &stages->fragments[0],
                                                      .format = gpu::TextureFormat::rgba16f});
    if (!linear) return std::move(linear).take_error();
    e.linear = std::move(*linear);
  }
  // Built for every colour format, because its target is always rgba8_unorm and does not depend on
  // the format of the scene image.
  auto sdr = create_fullscreen_pipeline(device, {.label = "korvaine SDR export pipeline",
                                                 .layout = &*layout,
                                                 .vertex = &stages->vertex,
                                                 .fragment = &stages->fragments[1],
                                                 .format = gpu::TextureFormat::rgba8_unorm});
  if (!sdr) return std::move(sdr).take_error();
  e.sdr = std::move(*sdr);
  return e;
}

base::Result<TextureTarget> create_bloom_fallback(const gpu::Device& device,
                                                  const gpu::Queue& queue) {
  // Four zero bytes make up one rgba8_unorm texel, so sampling it gives 0 in all channels, alpha
  // included, at any coordinate.
  const std::uint8_t black[4] = {0, 0, 0, 0};
  return single_texel(device, queue, "korvaine bloom black fallback",
                      gpu::TextureFormat::rgba8_unorm, bytes_of(black, sizeof black));
}

base::Result<std::optional<BloomPipelines>> create_bloom_pipelines(
    const gpu::Device& device, gpu::TextureFormat color_format) {
  // This is a success holding an empty optional, not an error. Callers have two things to check:
  // the result for failure, then the optional for whether bloom exists.
  if (color_format != gpu::TextureFormat::rgba16f) return std::optional<BloomPipelines>();
  auto stages = stages_of(device, "bloom.glsl", "korvaine HDR bloom",
                          {"EXTRACT", "BLUR_HORIZONTAL", "BLUR_VERTICAL"});
  if (!stages) return std::move(stages).take_error();
  BloomPipelines b;
  auto layout = texture_and_sampler_layout(device, "korvaine HDR bloom input");
  if (!layout) return std::move(layout).take_error();
  b.layout = std::move(*layout);
  auto pipeline_layout = pipeline_layout_of(device, "korvaine HDR bloom pipeline layout", b.layout);
  if (!pipeline_layout) return std::move(pipeline_layout).take_error();
  // The order must match the defines above: index 0 is EXTRACT, 1 BLUR_HORIZONTAL and 2
  // BLUR_VERTICAL. The pointers refer to members of the local b, so they are valid only until b is
  // moved into the return value.
  gpu::RenderPipeline* outputs[] = {&b.extract, &b.blur_horizontal, &b.blur_vertical};
  for (std::size_t i = 0; i < 3; ++i) {
    // The three passes share one layout and one target format, so the output of one can be the
    // source texture of the next with the same kind of bind group.
    auto pipeline = create_fullscreen_pipeline(device, {.label = "korvaine HDR bloom pass",
                                                        .layout = &*pipeline_layout,
                                                        .vertex = &stages->vertex,
                                                        .fragment = &stages->fragments[i],
                                                        .format = gpu::TextureFormat::rgba16f});
    if (!pipeline) return std::move(pipeline).take_error();
    *outputs[i] = std::move(*pipeline);
  }
  auto sampler = clamped_linear_sampler(device, "korvaine HDR bloom sampler");
  if (!sampler) return std::move(sampler).take_error();
  b.sampler = std::move(*sampler);
  // Reached only when all three pipelines and the sampler exist; a failure on the way returns an
  // error, never a half-filled bundle.
  return std::optional<BloomPipelines>(std::move(b));
}

// Blends two images by a weight read from a uniform, so one pipeline serves every accumulation
// step and only the buffer contents change. It is created for any colour format; there is no empty
// variant as with bloom.
base::Result<ProgressiveAa> create_progressive_aa(const gpu::Device& device,
                                                  gpu::TextureFormat color_format) {
  auto stages = stages_of(device, "progressive_aa.glsl", "korvaine progressive AA", {"FRAGMENT"});
  if (!stages) return std::move(stages).take_error();
  ProgressiveAa p;
  // Both textures share the single sampler at binding 2. A pass cannot sample the texture it is
  // drawing into, so the target has to be a different texture from the two bound here.
  auto layout = device.create_bind_group_layout(
      {.label = "korvaine progressive AA inputs",
       .entries = {fragment_entry(0, BindingType::sampled_texture),
                   fragment_entry(1, BindingType::sampled_texture),
                   fragment_entry(2, BindingType::filtering_sampler),
                   fragment_entry(3, BindingType::uniform_buffer)}});
  if (!layout) return std::move(layout).take_error();
  p.layout = std::move(*layout);
  auto pipeline_layout =
      pipeline_layout_of(device, "korvaine progressive AA pipeline layout", p.layout);
  if (!pipeline_layout) return std::move(pipeline_layout).take_error();
  auto pipeline = create_fullscreen_pipeline(device, {.label = "korvaine progressive AA pipeline",
                                                      .layout = &*pipeline_layout,
                                                      .vertex = &stages->vertex,
                                                      .fragment = &stages->fragments[0],
                                                      .format = color_format});
  if (!pipeline) return std::move(pipeline).take_error();
  p.pipeline = std::move(*pipeline);
  auto sampler = clamped_linear_sampler(device, "korvaine progressive AA sampler");
  if (!sampler) return std::move(sampler).take_error();
  p.sampler = std::move(*sampler);
  // 16 bytes hold one vec4 of four 4-byte floats. The buffer is created without contents, so the
  // weight must be written through copy_dst before a draw reads it.
  auto blend = device.create_buffer({.label = "korvaine progressive AA blend",
                                     .size_bytes = 16,
                                     .usage = gpu::BufferUsage::uniform | gpu::BufferUsage::copy_dst});
  if (!blend) return std::move(blend).take_error();
  p.blend_buffer = std::move(*blend);
  return p;
}

// Builds everything SSAO needs apart from its size-dependent targets, which come from
// create_ssao_target. That split lets a viewport change replace the targets without touching the
// pipelines.
base::Result<SsaoPipelines> create_ssao_pipelines(const gpu::Device& device,
                                                  const gpu::Queue& queue) {
  auto stages =
      stages_of(device, "ssao.glsl", "korvaine half-resolution SSAO", {"GENERATE", "BILATERAL"});
  if (!stages) return std::move(stages).take_error();
  SsaoPipelines s;
  // There is no sampler entry, so the shader cannot use hardware filtering on either texture. This
  // fits the declared types: one is a depth texture and the other is marked unfilterable.
  auto layout = device.create_bind_group_layout(
      {.label = "korvaine SSAO input layout",
       .entries = {fragment_entry(0, BindingType::sampled_texture, TextureSampleType::depth),
                   fragment_entry(1, BindingType::sampled_texture,
                                  TextureSampleType::unfilterable_float),
                   fragment_entry(2, BindingType::uniform_buffer)}});
  if (!layout) return std::move(layout).take_error();
  s.layout = std::move(*layout);
  auto pipeline_layout = pipeline_layout_of(device, "korvaine SSAO pipeline layout", s.layout);
  if (!pipeline_layout) return std::move(pipeline_layout).take_error();
  // Index 0 is GENERATE and index 1 BILATERAL, as in the define list. Both pipelines use the same
  // layout and both write r8_unorm, the format create_ssao_target uses.
  gpu::RenderPipeline* outputs[] = {&s.generate, &s.bilateral};
  for (std::size_t i = 0; i < 2; ++i) {
    auto pipeline = create_fullscreen_pipeline(device, {.label = "korvaine SSAO fullscreen pass",
                                                        .layout = &*pipeline_layout,
                                                        .vertex = &stages->vertex,
                                                        .fragment = &stages->fragments[i],
                                                        .format = gpu::TextureFormat::r8_unorm});
    if (!pipeline) return std::move(pipeline).take_error();
    *outputs[i] = std::move(*pipeline);
  }
  // Sized from the struct, so the buffer follows AoParams if that grows; the uniform block in the
  // shader must then be changed with it.
  auto buffer = device.create_buffer({.label = "korvaine SSAO projection",
                                      .size_bytes = sizeof(AoParams),
                                      .usage = gpu::BufferUsage::uniform | gpu::BufferUsage::copy_dst});
  if (!buffer) return std::move(buffer).take_error();
  s.projection_buffer = std::move(*buffer);
  // In r8_unorm a byte is read as value / 255, so 255 becomes 1.0, which stands for fully open. A
  // zero here would read as full occlusion.
  const std::uint8_t open = 255;
  auto neutral = single_texel(device, queue, "korvaine SSAO neutral texel",
                              gpu::TextureFormat::r8_unorm, bytes_of(&open, 1));
  if (!neutral) return std::move(neutral).take_error();
  s.neutral = std::move(*neutral);
  return s;
}

// The format must stay equal to the target format in create_bloom_pipelines, or those pipelines
// cannot draw into this texture.
base::Result<TextureTarget> create_bloom_target(const gpu::Device& device, std::uint32_t width,
                                                std::uint32_t height) {
  return half_resolution_target(device, "korvaine half-resolution HDR bloom",
                                gpu::TextureFormat::rgba16f, width, height);
}

// Shares r8_unorm with the SSAO pipelines and with the neutral texel, so a shader can be given
// either texture at the same binding.
base::Result<TextureTarget> create_ssao_target(const gpu::Device& device, std::uint32_t width,
                                               std::uint32_t height) {
  return half_resolution_target(device, "korvaine half-resolution SSAO",
                                gpu::TextureFormat::r8_unorm, width, height);
}

}  // namespace korvaine::gpu_3d_renderer
