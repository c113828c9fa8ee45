#include "apps/korvaine/src/gpu_3d_renderer/hdr_targets.h"

#include <bit>
#include <cstdio>
#include <cstdlib>

#include "apps/korvaine/src/gpu_3d_renderer/renderer_resources.h"

namespace korvaine::gpu_3d_renderer {

namespace {

using gpu::TextureUsage;

// An internal invariant broken: the program cannot go on.
[[noreturn]] void stop(const char* what) {
  std::fprintf(stderr, "Korvaine internal error: %s\n", what);
  std::abort();
}

base::Result<TextureTarget> target(const gpu::Device& device, const char* label, TargetSize size,
                                   gpu::TextureFormat format, std::uint32_t usage,
                                   std::uint32_t samples = 1, std::uint32_t mips = 1) {
  auto texture = device.create_texture({.label = label,
                                        .size = {size.width, size.height, 1},
                                        .mip_level_count = mips,
                                        .sample_count = samples,
                                        .format = format,
                                        .usage = usage});
  if (!texture) return std::move(texture).take_error();
  auto view = texture->create_view();
  if (!view) return std::move(view).take_error();
  return TextureTarget{std::move(*texture), std::move(*view)};
}

TargetSize half_of(TargetSize size) { return {(size.width + 1) / 2, (size.height + 1) / 2}; }

gpu::RenderPass begin_fullscreen_pass(gpu::CommandEncoder& encoder, const char* label,
                                      const gpu::TextureView& view) {
  // Each pass rewrites every pixel; clearing costs nothing extra and avoids loading stale data.
  return encoder.begin_render_pass(
      {.label = label,
       .color_attachments = {{.view = &view, .load_op = gpu::LoadOp::clear}}});
}

// The history texture the resolve and bloom read, or none for the scene colour.
const TextureTarget* history_source(const Renderer3dResources& r) {
  switch (resolve_source_kind(r)) {
    case BloomSource::history_0:
      return &r.progressive_history->textures[0];
    case BloomSource::history_1:
      return &r.progressive_history->textures[1];
    case BloomSource::scene_color:
      break;
  }
  return nullptr;
}

const gpu::TextureView& source_view(const Renderer3dResources& r) {
  const TextureTarget* history = history_source(r);
  return history ? history->view : r.frame_targets->scene_color.view;
}

}  // namespace

BloomSource resolve_source_kind(const Renderer3dResources& r) {
  const auto& history = r.progressive_history;
  if (!history || history->accumulated_frames == 0) return BloomSource::scene_color;
  return history->accumulated_frames % 2 == 1 ? BloomSource::history_0 : BloomSource::history_1;
}

base::Result<void> refresh_hdr_resolve_bind_group(Renderer3dResources& r,
                                                  const gpu::Device& device) {
  if (!r.frame_targets) return {};
  HdrTargetSet& set = *r.frame_targets;
  const gpu::TextureView& bloom =
      set.bloom ? set.bloom->b.view : r.bloom_fallback_texture.view;
  // Binding 3 is the filtered specular map, binding 6 the background; until an environment is
  // prepared the placeholder stands in for both.
  const gpu::TextureView& filtered = r.environment.specular_view ? r.environment.specular_view
                                                                 : r.environment_placeholder_view;
  const gpu::TextureView& background = r.environment.background_view
                                           ? r.environment.background_view
                                           : r.environment_placeholder_view;
  auto group = device.create_bind_group(
      {.label = "korvaine 3D HDR resolve bind group",
       .layout = &r.hdr_resolve.bind_group_layout,
       .entries = {{.binding = 0, .texture_view = &source_view(r)},
                   {.binding = 1, .sampler = &r.hdr_resolve.sampler},
                   {.binding = 2, .buffer = &r.hdr_resolve.exposure_buffer},
                   {.binding = 3, .texture_view = &filtered},
                   {.binding = 4, .sampler = &r.environment_sampler},
                   {.binding = 5, .texture_view = &bloom},
                   {.binding = 6, .texture_view = &background}}});
  if (!group) return std::move(group).take_error();
  set.resolve_bind_group = std::move(*group);
  return {};
}

base::Result<void> allocate_hdr_targets(Renderer3dResources& r, const gpu::Device& device,
                                        TargetSize size) {
  const std::uint32_t samples = r.scene_pipelines.sample_count;
  if (r.frame_targets && r.frame_targets->size == size &&
      r.frame_targets->sample_count == samples) {
    return {};
  }
  HdrTargetSet set;
  set.size = size;
  set.sample_count = samples;
  std::uint32_t color_usage =
      TextureUsage::render_attachment | TextureUsage::texture_binding | TextureUsage::copy_dst;
  if (r.linear_export_supported) color_usage |= TextureUsage::copy_src;
  auto color = target(device, "korvaine 3D HDR scene color", size, r.color_format, color_usage);
  if (!color) return std::move(color).take_error();
  set.scene_color = std::move(*color);
  if (samples >= 2) {
    auto msaa = target(device, "korvaine 3D multisampled HDR color", size, r.color_format,
                       TextureUsage::render_attachment, samples);
    if (!msaa) return std::move(msaa).take_error();
    set.multisampled_color = std::move(*msaa);
  }
  auto depth = target(device, "korvaine 3D HDR depth", size, gpu::TextureFormat::d32f,
                      TextureUsage::render_attachment, samples);
  if (!depth) return std::move(depth).take_error();
  set.depth = std::move(*depth);
  if (r.frame_targets && r.frame_targets->ssao) r.scene_bind_group_stale = true;
  std::optional<HdrTargetSet> old = std::exchange(r.frame_targets, std::move(set));
  if (auto done = refresh_hdr_resolve_bind_group(r, device); !done) {
    r.frame_targets = std::move(old);
    return done;
  }
  return {};
}

base::Result<void> ensure_sampleable_opaque_depth(Renderer3dResources& r,
                                                  const gpu::Device& device) {
  if (!r.frame_targets || r.frame_targets->sampleable_depth) return {};
  auto depth = target(device, "korvaine 3D sampleable opaque depth", r.frame_targets->size,
                      gpu::TextureFormat::d32f,
                      TextureUsage::render_attachment | TextureUsage::texture_binding);
  if (!depth) return std::move(depth).take_error();
  r.frame_targets->sampleable_depth = std::move(*depth);
  return {};
}

base::Result<void> ensure_ssao_targets(Renderer3dResources& r, const gpu::Device& device) {
  if (auto done = ensure_sampleable_opaque_depth(r, device); !done) return done;
  if (!r.frame_targets || r.frame_targets->ssao) return {};
  HdrTargetSet& set = *r.frame_targets;
  if (!set.sampleable_depth) stop("sampleable opaque depth");
  const TargetSize half = half_of(set.size);
  SsaoTargets ssao;
  for (TextureTarget& t : ssao.targets) {
    auto created = create_ssao_target(device, half.width, half.height);
    if (!created) return std::move(created).take_error();
    t = std::move(*created);
  }
  const gpu::TextureView* inputs[2] = {&r.ssao_pipelines.neutral.view, &ssao.targets[0].view};
  for (int i = 0; i < 2; ++i) {
    auto group = device.create_bind_group(
        {.label = "korvaine SSAO input group",
         .layout = &r.ssao_pipelines.layout,
         .entries = {{.binding = 0, .texture_view = &set.sampleable_depth->view},
                     {.binding = 1, .texture_view = inputs[i]},
                     {.binding = 2, .buffer = &r.ssao_pipelines.projection_buffer}}});
    if (!group) return std::move(group).take_error();
    ssao.groups[i] = std::move(*group);
  }
  set.ssao = std::move(ssao);
  r.scene_bind_group_stale = true;
  return {};
}

base::Result<void> ensure_frozen_opaque_color(Renderer3dResources& r, const gpu::Device& device) {
  if (auto done = ensure_sampleable_opaque_depth(r, device); !done) return done;
  if (!r.frame_targets || r.frame_targets->frozen_opaque) return {};
  HdrTargetSet& set = *r.frame_targets;
  if (!set.sampleable_depth) stop("opaque snapshot creates sampleable depth");
  const std::uint32_t mips = std::bit_width(std::max(set.size.width, set.size.height));
  FrozenOpaqueColor frozen;
  auto color = target(device, "korvaine 3D frozen opaque HDR color", set.size, r.color_format,
                      TextureUsage::render_attachment | TextureUsage::texture_binding |
                          TextureUsage::copy_dst,
                      1, mips);
  if (!color) return std::move(color).take_error();
  frozen.color = std::move(*color);
  const ScenePipelines& scene = r.scene_pipelines;
  auto snapshot = device.create_bind_group(
      {.label = "korvaine 3D frozen opaque color bind group",
       .layout = &scene.opaque_snapshot_layout,
       .entries = {{.binding = 0, .texture_view = &frozen.color.view},
                   {.binding = 1, .sampler = &scene.opaque_snapshot_sampler},
                   {.binding = 2, .texture_view = &set.sampleable_depth->view}}});
  if (!snapshot) return std::move(snapshot).take_error();
  frozen.snapshot_group = std::move(*snapshot);
  for (std::uint32_t level = 0; level < mips; ++level) {
    auto view = frozen.color.texture.create_view(
        {.label = "korvaine 3D opaque mip level", .base_mip_level = level, .mip_level_count = 1});
    if (!view) return std::move(view).take_error();
    frozen.mip_views.push_back(std::move(*view));
  }
  for (std::uint32_t level = 0; level + 1 < mips; ++level) {
    auto group = device.create_bind_group(
        {.label = "korvaine 3D opaque mip source",
         .layout = &r.rough_transmission_pipeline.layout,
         .entries = {{.binding = 0, .texture_view = &frozen.mip_views[level]},
                     {.binding = 1, .sampler = &scene.opaque_snapshot_sampler}}});
    if (!group) return std::move(group).take_error();
    frozen.mip_groups.push_back(std::move(*group));
  }
  set.frozen_opaque = std::move(frozen);
  return {};
}

base::Result<void> bloom_source_bind_group(Renderer3dResources& r, const gpu::Device& device) {
  if (!r.frame_targets || !r.bloom_pipelines || !r.frame_targets->bloom) return {};
  BloomTargets& bloom = *r.frame_targets->bloom;
  const BloomSource wanted = resolve_source_kind(r);
  if (bloom.source_group && bloom.source == wanted) return {};
  auto group = device.create_bind_group({.label = "korvaine HDR bloom source",
                                         .layout = &r.bloom_pipelines->layout,
                                         .entries = {{.binding = 0, .texture_view = &source_view(r)},
                                                     {.binding = 1, .sampler = &r.hdr_resolve.sampler}}});
  if (!group) return std::move(group).take_error();
  bloom.source_group = std::move(*group);
  bloom.source = wanted;
  return {};
}

base::Result<void> allocate_bloom_targets(Renderer3dResources& r, const gpu::Device& device) {
  if (!r.frame_targets || !r.bloom_pipelines || r.frame_targets->bloom) return {};
  // The bloom source follows the accumulation history's size while one exists.
  const TargetSize source = r.progressive_history ? r.progressive_history->size
                                                  : r.frame_targets->size;
  const TargetSize half = half_of(source);
  BloomTargets bloom;
  for (TextureTarget* t : {&bloom.a, &bloom.b}) {
    auto created = create_bloom_target(device, half.width, half.height);
    if (!created) return std::move(created).take_error();
    *t = std::move(*created);
  }
  const gpu::TextureView* inputs[2] = {&bloom.a.view, &bloom.b.view};
  for (int i = 0; i < 2; ++i) {
    auto group = device.create_bind_group({.label = "korvaine HDR bloom source",
                                           .layout = &r.bloom_pipelines->layout,
                                           .entries = {{.binding = 0, .texture_view = inputs[i]},
                                                       {.binding = 1, .sampler = &r.bloom_pipelines->sampler}}});
    if (!group) return std::move(group).take_error();
    bloom.pair_groups[i] = std::move(*group);
  }
  r.frame_targets->bloom = std::move(bloom);
  auto source_done = bloom_source_bind_group(r, device);
  auto resolve_done = refresh_hdr_resolve_bind_group(r, device);
  if (!source_done || !resolve_done) {
    r.frame_targets->bloom.reset();
    return !source_done ? source_done : resolve_done;
  }
  return {};
}

base::Result<void> release_bloom_targets(Renderer3dResources& r, const gpu::Device& device) {
  if (!r.frame_targets || !r.frame_targets->bloom) return {};
  r.frame_targets->bloom.reset();
  return refresh_hdr_resolve_bind_group(r, device);
}

base::Result<BloomStatus> update_bloom_targets(Renderer3dResources& r, const gpu::Device& device,
                                               const BloomRequest& request) {
  BloomStatus status = BloomStatus::active;
  if (!request.bloom_wanted) {
    status = BloomStatus::off;
  } else if (!r.bloom_pipelines) {
    status = BloomStatus::unavailable;
  } else if (!bloom_fits(request.size, r.scene_pipelines.sample_count, request.refraction, request.ssao,
                         request.budget_bytes)) {
    status = BloomStatus::over_budget;
  }
  if (request.status_cell) request.status_cell->store(std::uint8_t(status));
  if (status == BloomStatus::active) {
    if (auto done = allocate_bloom_targets(r, device); !done) return std::move(done).take_error();
  } else {
    if (auto done = release_bloom_targets(r, device); !done) return std::move(done).take_error();
  }
  return status;
}

void encode_bloom_passes(gpu::CommandEncoder& encoder, const Renderer3dResources& r) {
  if (!r.frame_targets || !r.bloom_pipelines || !r.frame_targets->bloom) return;
  const BloomTargets& bloom = *r.frame_targets->bloom;
  if (!bloom.source_group || !bloom.pair_groups[0] || !bloom.pair_groups[1]) return;
  const BloomPipelines& p = *r.bloom_pipelines;
  struct Pass {
    const char* label;
    const gpu::TextureView* target;
    const gpu::RenderPipeline* pipeline;
    const gpu::BindGroup* input;
  };
  const Pass passes[] = {
      {"korvaine HDR bloom extract", &bloom.b.view, &p.extract, &bloom.source_group},
      {"korvaine HDR bloom narrow horizontal", &bloom.a.view, &p.blur_horizontal,
       &bloom.pair_groups[1]},
      {"korvaine HDR bloom narrow vertical", &bloom.b.view, &p.blur_vertical,
       &bloom.pair_groups[0]},
  };
  for (const Pass& pass : passes) {
    gpu::RenderPass rp = begin_fullscreen_pass(encoder, pass.label, *pass.target);
    rp.set_pipeline(*pass.pipeline);
    rp.set_bind_group(0, *pass.input);
    rp.draw(3);
    rp.end();
  }
}

void resolve_bind_group_for_source(Renderer3dResources& r, std::uint64_t source_id,
                                   std::uint32_t display_mode) {
  const gpu::RenderPipeline* pipeline = nullptr;
  const gpu::BindGroup* group = nullptr;
  const auto& settled = r.path_traced_display;
  if (display_mode == 4 && settled && settled->used_this_frame && settled->has_target()) {
    pipeline = &settled->blit_pipeline;
    group = &settled->bind_group;
  } else if (r.path_traced_output_group && r.path_traced_output_active) {
    pipeline = &r.hdr_resolve.pipeline;
    group = &r.path_traced_output_group;
  } else if (r.showing_settled && r.settled_image && r.settled_image->bind_group) {
    pipeline = &r.hdr_resolve.pipeline;
    group = &r.settled_image->bind_group;
  } else if (r.frame_targets && r.frame_targets->resolve_bind_group) {
    pipeline = r.frame_resolve_pipeline ? &r.frame_resolve_pipeline : &r.hdr_resolve.pipeline;
    group = &r.frame_targets->resolve_bind_group;
  } else {
    return;
  }
  r.display_binding = {.pipeline = gpu::RenderPipeline(pipeline->object()),
                       .bind_group = gpu::BindGroup(group->object()),
                       .source_id = source_id,
                       .display_mode = display_mode};
}

void release_gpu_targets(Renderer3dResources& r) {
  const bool any = r.frame_targets || r.path_traced_output_group ||
                   r.display_binding.display_mode != no_display_binding ||
                   r.path_traced_display || r.path_traced_output_active;
  r.frame_targets.reset();
  r.path_traced_output_group = {};
  r.display_binding = {};
  r.path_traced_display.reset();
  r.path_traced_output_active = false;
  if (any) r.resolve_params_written = false;
}

}  // namespace korvaine::gpu_3d_renderer
