#include "apps/korvaine/src/gpu_3d_renderer/frame_passes.h"

#include <cmath>

#include "apps/korvaine/src/gpu_3d_renderer/renderer_resources.h"
#include "apps/korvaine/src/gpu_3d_renderer/scene_pipeline_cache.h"

namespace korvaine::gpu_3d_renderer {

namespace {

std::span<const VertexChunk> chunks_of(const UploadedScene3d& upload, VertexList list) {
  switch (list) {
    case VertexList::surface:
      return upload.surface_chunks;
    case VertexList::coverage:
      return upload.coverage_chunks;
    case VertexList::lines:
      return upload.line_chunks;
  }
  return {};
}

const std::vector<std::uint32_t>& sorted_list(const TransparentOrder& order, SortedList list) {
  switch (list) {
    case SortedList::refractive:
      return order.refractive;
    case SortedList::other:
      return order.others;
    case SortedList::all:
      break;
  }
  return order.sorted;
}

// The HDR scene passes over the frame's targets.
class GpuScenePassOpener : public ScenePassOpener {
 public:
  GpuScenePassOpener(gpu::CommandEncoder& encoder, Renderer3dResources& r, const gpu::Device& device,
                     std::span<const MeshTransform> transforms, FramePassReport& report)
      : encoder_(encoder), r_(r), device_(device), transforms_(transforms), report_(report) {}

  SceneDrawSink* begin_scene_pass(bool refractive_pass) override {
    if (!r_.frame_targets || !r_.scene_bind_group) return nullptr;
    HdrTargetSet& t = *r_.frame_targets;
    if (refractive_pass && (!t.frozen_opaque || !t.frozen_opaque->snapshot_group)) return nullptr;
    const gpu::LoadOp load = refractive_pass ? gpu::LoadOp::load : gpu::LoadOp::clear;
    gpu::RenderPassColorAttachment color{
        .view = t.multisampled_color ? &t.multisampled_color->view : &t.scene_color.view,
        .resolve_target = t.multisampled_color ? &t.scene_color.view : nullptr,
        .load_op = load,
        .clear_value = {0, 0, 0, 0}};
    const char* label = refractive_pass ? refractive_pass_label : hdr_scene_pass_label;
    pass_.emplace(encoder_.begin_render_pass(
        {.label = label,
         .color_attachments = {color},
         .depth_stencil_attachment =
             gpu::RenderPassDepthAttachment{.view = &t.depth.view, .depth_load_op = load}}));
    pass_->set_bind_group(0, r_.scene_bind_group);
    if (refractive_pass) pass_->set_bind_group(1, t.frozen_opaque->snapshot_group);
    label_ = label;
    sink_.emplace(*pass_, r_, transforms_, GpuSceneDrawSink::Pipelines::scene);
    return &*sink_;
  }

  void end_scene_pass() override {
    sink_.reset();
    pass_->end();
    pass_.reset();
    report_.pass_done(encoder_, label_);
  }

  void take_opaque_snapshot() override {
    if (!r_.frame_targets) return;
    HdrTargetSet& t = *r_.frame_targets;
    if (!ensure_frozen_opaque_color(r_, device_) || !t.frozen_opaque) return;
    FrozenOpaqueColor& frozen = *t.frozen_opaque;
    encoder_.copy_texture_to_texture({.texture = &t.scene_color.texture},
                                     {.texture = &frozen.color.texture},
                                     {t.size.width, t.size.height, 1});
    report_.pass_done(encoder_, "korvaine 3D opaque snapshot copy");
    const std::size_t levels = frozen.mip_views.size();
    for (std::size_t level = 1; level < levels && level <= frozen.mip_groups.size(); ++level) {
      gpu::RenderPass mip = encoder_.begin_render_pass(
          {.label = "korvaine 3D rough transmission mip",
           .color_attachments = {{.view = &frozen.mip_views[level], .clear_value = {0, 0, 0, 0}}}});
      mip.set_pipeline(r_.rough_transmission_pipeline.pipeline);
      mip.set_bind_group(0, frozen.mip_groups[level - 1]);
      mip.draw(3);
      mip.end();
      report_.pass_done(encoder_, "korvaine 3D rough transmission mip");
    }
  }

 private:
  gpu::CommandEncoder& encoder_;
  Renderer3dResources& r_;
  const gpu::Device& device_;
  std::span<const MeshTransform> transforms_;
  FramePassReport& report_;
  std::optional<gpu::RenderPass> pass_;
  std::optional<GpuSceneDrawSink> sink_;
  const char* label_ = "";
};

void encode_shadow_maps(gpu::CommandEncoder& encoder, Renderer3dResources& r,
                        const gpu::Device& device, const FramePassInputs& in,
                        FramePassReport& report) {
  const std::uint64_t key = shadow_cache_key(in.shadow_key);
  if (r.frame_state.shadow_cache_key == key) return;
  const gpu::Queue queue = device.queue();
  const UploadedScene3d& upload = r.scene_upload;
  const bool casters = in.shadow_caster_vertex_count > 0 || !upload.indexed_meshes.empty();
  struct Light {
    ShadowResources* resources;
    const ShadowCamera* camera;
  };
  for (const Light& light : {Light{&r.key_shadow, &in.key_shadow}, Light{&r.fill_shadow, &in.fill_shadow}}) {
    queue.write_buffer(light.resources->camera_buffer, 0,
                       std::as_bytes(std::span(light.camera, 1)));
    gpu::RenderPass pass = encoder.begin_render_pass(
        {.label = "korvaine 3D cached shadow pass",
         .depth_stencil_attachment = gpu::RenderPassDepthAttachment{.view = &light.resources->map_view}});
    if (casters) {
      pass.set_pipeline(light.resources->pipeline);
      pass.set_bind_group(0, light.resources->bind_group);
      draw_vertex_chunks(pass, upload.surface_chunks, 0, in.shadow_caster_vertex_count);
      gpu_3d_renderer::draw_indexed_meshes(pass, upload.indexed_meshes, IndexedDrawKind::opaque,
                                           in.transforms, SidednessFilter::all);
    }
    pass.end();
    report.pass_done(encoder, "korvaine 3D cached shadow pass");
  }
  r.frame_state.shadow_cache_key = key;
  report.shadow_maps_rendered = true;
}

base::Result<void> encode_depth_and_ssao(gpu::CommandEncoder& encoder, Renderer3dResources& r,
                                         const gpu::Device& device, const FramePassInputs& in,
                                         FramePassReport& report) {
  if (in.refraction || in.ssao_runs) {
    if (auto made = ensure_sampleable_opaque_depth(r, device); !made) return made;
    if (r.frame_targets && r.frame_targets->sampleable_depth) {
      if (auto built = ensure_depth_prepasses(r, device); !built) return built;
      gpu::RenderPass pass = encoder.begin_render_pass(
          {.label = "korvaine 3D sampleable opaque depth prepass",
           .depth_stencil_attachment = gpu::RenderPassDepthAttachment{
               .view = &r.frame_targets->sampleable_depth->view}});
      if (r.scene_bind_group) {
        pass.set_bind_group(0, r.scene_bind_group);
        GpuSceneDrawSink sink(pass, r, in.transforms, GpuSceneDrawSink::Pipelines::depth_prepass);
        SceneDrawInputs draws = in.draws;
        draws.ground_enabled = false;  // the ground is not an occluder
        encode_opaque_scene(sink, draws);
      }
      pass.end();
      report.pass_done(encoder, "korvaine 3D sampleable opaque depth prepass");
    }
  }
  if (in.ssao_runs) {
    if (auto made = ensure_ssao_targets(r, device); !made) return made;
    if (r.frame_targets && r.frame_targets->ssao) {
      SsaoTargets& ssao = *r.frame_targets->ssao;
      const AoParams params = ao_params(r.frame_targets->size, *in.camera);
      device.queue().write_buffer(r.ssao_pipelines.projection_buffer, 0,
                                  std::as_bytes(std::span(&params, 1)));
      struct Step {
        const char* label;
        const gpu::RenderPipeline* pipeline;
        std::size_t target;
      };
      for (const Step& step : {Step{"korvaine SSAO generate", &r.ssao_pipelines.generate, 0},
                               Step{"korvaine SSAO bilateral", &r.ssao_pipelines.bilateral, 1}}) {
        gpu::RenderPass pass = encoder.begin_render_pass(
            {.label = step.label,
             .color_attachments = {{.view = &ssao.targets[step.target].view,
                                    .clear_value = {1, 1, 1, 1}}}});
        pass.set_pipeline(*step.pipeline);
        pass.set_bind_group(0, ssao.groups[step.target]);
        pass.draw(3);
        pass.end();
        report.pass_done(encoder, step.label);
      }
    }
  } else if (r.frame_targets) {
    HdrTargetSet& t = *r.frame_targets;
    if (t.ssao) r.scene_bind_group_stale = true;
    t.ssao.reset();
    if (!in.refraction) t.sampleable_depth.reset();
  }
  if (r.scene_bind_group_stale || !r.scene_bind_group) {
    if (auto built = rebuild_scene_bind_group(r, device); !built) return built;
  }
  return {};
}

void encode_accumulation(gpu::CommandEncoder& encoder, Renderer3dResources& r,
                         const gpu::Device& device, FramePassReport& report) {
  if (!r.progressive_history || !r.progressive_history->input_groups[0]) return;
  ProgressiveHistory& history = *r.progressive_history;
  const AccumulationAdvance advance = advance_accumulation(r.frame_state.accumulation);
  const float blend[4] = {advance.weight, 0, 0, 0};
  device.queue().write_buffer(r.progressive_aa.blend_buffer, 0, std::as_bytes(std::span(blend)));
  gpu::RenderPass pass = encoder.begin_render_pass(
      {.label = "korvaine progressive AA accumulate",
       .color_attachments = {{.view = &history.textures[advance.target].view,
                              .clear_value = {0, 0, 0, 0}}}});
  pass.set_pipeline(r.progressive_aa.pipeline);
  pass.set_bind_group(0, history.input_groups[advance.target]);
  pass.draw(3);
  pass.end();
  history.accumulated_frames = r.frame_state.accumulation.steps;
  report.pass_done(encoder, "korvaine progressive AA accumulate");
  report.accumulation = advance;
}

}  // namespace

void draw_vertex_chunks(gpu::RenderPass& pass, std::span<const VertexChunk> chunks,
                        std::uint32_t first, std::uint32_t end) {
  std::vector<ChunkSpan> spans;
  spans.reserve(chunks.size());
  for (const VertexChunk& c : chunks) spans.push_back({std::uint32_t(c.first), std::uint32_t(c.end)});
  for (const ChunkDraw& d : plan_vertex_chunk_draws(spans, first, end)) {
    pass.set_vertex_buffer(0, chunks[d.chunk].buffer);
    pass.draw(d.vertex_count, 1, d.first_vertex, 0);
  }
}

AoParams ao_params(TargetSize size, const Camera& camera) {
  const float d = camera.center_distance[3];
  AoParams p;
  p.dimensions = {float(size.width), float(size.height), float((size.width + 1) / 2),
                  float((size.height + 1) / 2)};
  p.projection = {d * 0.01f, d * 2.0f, camera.camera_position_projection[3],
                  camera.right_tan_half_fov[3]};
  return p;
}

GpuSceneDrawSink::GpuSceneDrawSink(gpu::RenderPass& pass, const Renderer3dResources& r,
                                   std::span<const MeshTransform> transforms, Pipelines pipelines)
    : pass_(pass), r_(r), transforms_(transforms), pipelines_(pipelines) {}

const gpu::RenderPipeline* GpuSceneDrawSink::pipeline_for(ScenePipelineSlot slot) const {
  const ScenePipelines& s = r_.scene_pipelines;
  if (pipelines_ == Pipelines::depth_prepass) {
    const DepthPrepasses& d = r_.depth_prepasses;
    switch (slot) {
      case ScenePipelineSlot::surface_single_sided: return &d.opaque_culled;
      case ScenePipelineSlot::surface_double_sided: return &d.opaque_double_sided;
      case ScenePipelineSlot::coverage_single_sided: return &d.masked_culled;
      case ScenePipelineSlot::coverage_double_sided: return &d.masked_double_sided;
      default: return nullptr;
    }
  }
  return &s.pipeline(slot);
}

void GpuSceneDrawSink::set_pipeline(ScenePipelineSlot slot) {
  if (const gpu::RenderPipeline* p = pipeline_for(slot); p && *p) pass_.set_pipeline(*p);
}

void GpuSceneDrawSink::draw_vertex_range(VertexList list, std::uint32_t first, std::uint32_t end) {
  draw_vertex_chunks(pass_, chunks_of(r_.scene_upload, list), first, end);
}

void GpuSceneDrawSink::draw_indexed_meshes(IndexedDrawKind kind, SidednessFilter sidedness) {
  gpu_3d_renderer::draw_indexed_meshes(pass_, r_.scene_upload.indexed_meshes, kind, transforms_,
                                       sidedness);
}

void GpuSceneDrawSink::draw_sorted_meshes(SortedList list, ScenePipelineSlot cull_none,
                                          ScenePipelineSlot cull_back) {
  const std::vector<std::uint32_t>& order = sorted_list(r_.transparent_order, list);
  if (order.empty()) return;
  // A slot the set lacks binds nothing (the frame asks for every slot its lists draw with).
  auto built = [this](ScenePipelineSlot slot) {
    const gpu::RenderPipeline* p = pipeline_for(slot);
    return p && *p ? p : nullptr;
  };
  const SortedPipelinePair pair{built(cull_none), built(cull_back)};
  draw_sorted_indexed_meshes(pass_, r_.scene_upload.indexed_meshes, order, transforms_, &pair);
}

base::Result<FramePassReport> encode_frame_passes(gpu::CommandEncoder& encoder,
                                                  Renderer3dResources& r,
                                                  const gpu::Device& device,
                                                  const FramePassInputs& in) {
  FramePassReport report{.timer = in.timer};
  if (in.timer) in.timer->begin(encoder);
  if (auto done = encode_depth_and_ssao(encoder, r, device, in, report); !done) {
    return std::move(done).take_error();
  }
  if (in.shadows) encode_shadow_maps(encoder, r, device, in, report);
  GpuScenePassOpener opener(encoder, r, device, in.transforms, report);
  encode_scene_passes(opener, in.draws, in.refraction);
  if (in.accumulate) encode_accumulation(encoder, r, device, report);
  if (in.bloom) {
    if (auto source = bloom_source_bind_group(r, device); !source) return std::move(source).take_error();
    encode_bloom_passes(encoder, r);
    if (r.frame_targets && r.frame_targets->bloom) report.pass_done(encoder, "korvaine HDR bloom");
  }
  if (in.timer) in.timer->resolve(encoder);
  return report;
}

}  // namespace korvaine::gpu_3d_renderer
