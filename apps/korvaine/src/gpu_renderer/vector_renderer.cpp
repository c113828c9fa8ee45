#include "apps/korvaine/src/gpu_renderer/vector_renderer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "apps/korvaine/shaders/embedded_shaders.h"
#include "apps/korvaine/src/pipeline_cache/pipeline_cache.h"

namespace korvaine::gpu_renderer {

using base::make_error;
using base::Result;

namespace {

Result<std::shared_ptr<TransformSlots>> make_slots(const gpu::Device& device,
                                                   const gpu::BindGroupLayout& layout,
                                                   std::uint32_t stride, std::uint32_t slots_per_ring) {
  auto slots = std::make_shared<TransformSlots>();
  slots->slots_per_ring = slots_per_ring;
  auto buffer = device.create_buffer(
      {.label = "korvaine vector transform",
       .size_bytes = std::uint64_t{stride} * slots_per_ring * transform_rings,
       .usage = gpu::BufferUsage::uniform | gpu::BufferUsage::copy_dst});
  if (!buffer) return std::move(buffer).take_error();
  slots->buffer = std::move(*buffer);
  auto group = device.create_bind_group(
      {.label = "korvaine vector bind group",
       .layout = &layout,
       .entries = {{.binding = 0, .buffer = &slots->buffer, .size = sizeof(Transform)}}});
  if (!group) return std::move(group).take_error();
  slots->group = std::move(*group);
  return slots;
}

// A mesh list as a GPU buffer: the list's own memory where the device reads host memory in
// place (the mesh never changes and the buffer keeps it alive), else a copy.
Result<gpu::Buffer> mesh_buffer(const gpu::Device& device, const char* label, std::uint32_t usage,
                                std::span<const std::byte> bytes,
                                const std::shared_ptr<const view_2d::VectorMesh>& mesh) {
  auto shared = device.create_buffer_over_host_bytes({.label = label, .usage = usage}, bytes, mesh);
  if (shared) return shared;
  return device.create_buffer_with_contents({.label = label, .usage = usage}, bytes);
}

bool opaque_triangle(const view_2d::VectorMesh& mesh, std::size_t first) {
  for (std::size_t k = first; k < first + 3; ++k) {
    const std::uint32_t v = mesh.indices[k];
    if (v >= mesh.vertices.size() || mesh.vertices[v].color[3] != 255) return false;
  }
  return true;
}

void report_missing_resources() {
  static std::atomic<bool> reported{false};
  if (!reported.exchange(true)) std::fputs("Korvaine vector resources must be installed\n", stderr);
}

}  // namespace

std::vector<IndexRun> opaque_index_runs(const view_2d::VectorMesh& mesh, std::uint32_t min_opaque_indices) {
  std::vector<IndexRun> runs;
  const auto count = static_cast<std::uint32_t>(mesh.indices.size());
  if (count == 0) return runs;
  auto append = [&](std::uint32_t start, std::uint32_t end, bool opaque) {
    if (start == end) return;
    if (!runs.empty() && runs.back().opaque == opaque) {
      runs.back().end = end;
    } else {
      runs.push_back({start, end, opaque});
    }
  };
  const std::uint32_t whole = count - count % 3;
  std::uint32_t blended_from = 0;  // start of the stretch not yet given to a run
  for (std::uint32_t i = 0; i < whole;) {
    if (!opaque_triangle(mesh, i)) {
      i += 3;
      continue;
    }
    std::uint32_t end = i + 3;
    while (end < whole && opaque_triangle(mesh, end)) end += 3;
    if (end - i >= std::max<std::uint32_t>(min_opaque_indices, 3)) {
      append(blended_from, i, false);
      append(i, end, true);
      blended_from = end;
    }
    i = end;
  }
  append(blended_from, count, false);
  return runs;
}

bool uses_linear_fragment(gpu::TextureFormat target_format) {
  return gpu::is_srgb_format(target_format) || target_format == gpu::TextureFormat::rgba16f;
}

Result<void> install_vector_renderer(const shell::RenderState& state, std::uint32_t sample_count,
                                     bool opaque_runs) {
  const gpu::Device& device = state.device;
  VectorResources r;
  r.device = device;
  r.queue = state.queue;
  char white_scale[64];
  std::snprintf(white_scale, sizeof white_scale, "const float SDR_WHITE_SCALE = %.6f;\n",
                double{state.sdr_white_scale});
  const std::optional<std::string_view> source = shaders::shader_source("vector.glsl");
  if (!source) return make_error("The vector shader vector.glsl is not embedded in this build");
  const std::string vector_shader(*source);
  auto vertex = device.create_shader_module(
      {.label = "korvaine vector shader", .stage = gpu::ShaderStageKind::vertex,
       .source = vector_shader,
       .preamble = std::string(white_scale) + "#define VECTOR_VERTEX_STAGE 1\n"});
  if (!vertex) return std::move(vertex).take_error();
  const char* fragment_entry =
      uses_linear_fragment(state.target_format) ? "fragment_linear" : "fragment_gamma";
  auto fragment = device.create_shader_module(
      {.label = "korvaine vector shader", .stage = gpu::ShaderStageKind::fragment,
       .source = vector_shader,
       .preamble = std::string(white_scale) + "#define VECTOR_FRAGMENT " + fragment_entry + "\n"});
  if (!fragment) return std::move(fragment).take_error();
  auto layout = device.create_bind_group_layout(
      {.label = "korvaine vector bind group layout",
       .entries = {{.binding = 0, .visibility = gpu::ShaderStage::vertex,
                    .type = gpu::BindingType::uniform_buffer, .has_dynamic_offset = true}}});
  if (!layout) return std::move(layout).take_error();
  r.layout = std::move(*layout);
  auto pipeline_layout = device.create_pipeline_layout(
      {.label = "korvaine vector pipeline layout", .bind_group_layouts = {&r.layout}});
  if (!pipeline_layout) return std::move(pipeline_layout).take_error();
  r.pipeline_layout = std::move(*pipeline_layout);
  gpu::RenderPipelineDescriptor descriptor{
      .label = "korvaine vector pipeline",
      .layout = &r.pipeline_layout,
      .vertex = &*vertex,
      .buffers = {{.array_stride = sizeof(view_2d::VectorVertex),
                   .attributes = {{gpu::VertexFormat::float32x2, 0, 0},
                                  {gpu::VertexFormat::unorm8x4, 8, 1},
                                  {gpu::VertexFormat::float32x2, 12, 2}}}},
      .fragment = &*fragment,
      .targets = {{.format = state.target_format, .blend = gpu::BlendState::premultiplied()}},
      .depth_stencil = gpu::DepthStencilState{.format = gpu::TextureFormat::d32f,
                                              .depth_write_enabled = false,
                                              .depth_compare = gpu::CompareFunction::always},
      .multisample = {.count = std::max<std::uint32_t>(sample_count, 1)}};
  auto pipeline = pipeline_cache::create_render_pipeline_cached(device, descriptor);
  if (!pipeline) return std::move(pipeline).take_error();
  r.pipeline = std::move(*pipeline);
  if (opaque_runs) {
    descriptor.label = "korvaine vector opaque pipeline";
    descriptor.targets[0].blend.reset();
    auto opaque = pipeline_cache::create_render_pipeline_cached(device, descriptor);
    if (!opaque) return std::move(opaque).take_error();
    r.opaque_pipeline = std::move(*opaque);
  }
  const std::uint32_t alignment = std::max<std::uint32_t>(device.limits().min_uniform_buffer_offset_alignment, 1);
  r.slot_stride = (std::uint32_t{sizeof(Transform)} + alignment - 1) / alignment * alignment;
  auto slots = make_slots(device, r.layout, r.slot_stride, 64);
  if (!slots) return std::move(slots).take_error();
  r.slots = std::move(*slots);
  const std::uint8_t white[4] = {255, 255, 255, 255};
  auto texture = shell::upload_texture(
      state, {.name = "korvaine vector white", .width = 1, .height = 1, .rgba = white});
  if (!texture) return std::move(texture).take_error();
  r.white = std::move(*texture);
  std::unique_lock lock(state.resources->lock);
  state.resources->map.insert(std::move(r));
  return {};
}

void VectorCallback::prepare(const gpu::Device& device, const shell::ScreenDescriptor& screen,
                             gpu::CommandEncoder&, shell::ResourceMap& resources) {
  buffers_.reset();
  slots_.reset();
  auto* r = resources.get<VectorResources>();
  if (!r) {
    report_missing_resources();
    return;
  }
  if (!r->frame_index || *r->frame_index != screen.frame_index) {
    r->frame_index = screen.frame_index;
    r->ring = (r->ring + 1) % transform_rings;
    r->slot_cursor = 0;
    ++r->frame_count;
    // Buffers of a mesh no frame has drawn for two frames go; frames still in flight keep
    // theirs alive through their callbacks and the GPU layer's submission records.
    std::erase_if(r->meshes, [&](const auto& entry) { return r->frame_count - entry.second.last_frame > 2; });
  }
  const view_2d::VectorMesh* mesh = callback_.mesh.get();
  if (!mesh || mesh->vertices.empty() || mesh->indices.empty()) return;

  auto& entry = r->meshes[mesh->id];
  if (!entry.buffers) {
    auto buffers = std::make_shared<VectorMeshBuffers>();
    auto vertices = mesh_buffer(device, "korvaine vector vertices", gpu::BufferUsage::vertex,
                                {reinterpret_cast<const std::byte*>(mesh->vertices.data()),
                                 mesh->vertices.size() * sizeof(view_2d::VectorVertex)},
                                callback_.mesh);
    auto indices = mesh_buffer(device, "korvaine vector indices", gpu::BufferUsage::index,
                               {reinterpret_cast<const std::byte*>(mesh->indices.data()),
                                mesh->indices.size() * sizeof(std::uint32_t)},
                               callback_.mesh);
    if (!vertices || !indices) {
      r->meshes.erase(mesh->id);
      return;
    }
    buffers->vertices = std::move(*vertices);
    buffers->indices = std::move(*indices);
    buffers->index_count = static_cast<std::uint32_t>(mesh->indices.size());
    if (r->opaque_pipeline) {
      buffers->runs = opaque_index_runs(*mesh, min_opaque_run_indices);
    } else {
      buffers->runs = {{0, buffers->index_count, false}};
    }
    entry.buffers = std::move(buffers);
    ++r->upload_count;
  }
  entry.last_frame = r->frame_count;

  if (r->slot_cursor >= r->slots->slots_per_ring) {
    // More callbacks this frame than slots: a larger buffer for the rest of the frame and
    // after; callbacks already prepared keep the old one.
    auto grown = make_slots(device, r->layout, r->slot_stride, r->slots->slots_per_ring * 2);
    if (!grown) return;
    r->slots = std::move(*grown);
  }
  const std::uint32_t slot = r->ring * r->slots->slots_per_ring + r->slot_cursor++;
  const float ppp = screen.pixels_per_point > 0 ? screen.pixels_per_point : 1.0f;
  const Transform transform{{callback_.old_origin[0], callback_.old_origin[1]},
                            {callback_.origin[0], callback_.origin[1]},
                            callback_.scale_ratio,
                            0,
                            {static_cast<float>(screen.width_px) / ppp,
                             static_cast<float>(screen.height_px) / ppp},
                            {0, 0}};
  slot_offset_ = slot * r->slot_stride;
  r->queue.write_buffer(r->slots->buffer, slot_offset_,
                        {reinterpret_cast<const std::byte*>(&transform), sizeof transform});
  slots_ = r->slots;
  buffers_ = entry.buffers;
}

void VectorCallback::paint(const shell::PaintInfo& info, gpu::RenderPass& pass,
                           const shell::ResourceMap& resources) {
  const auto* r = resources.get<VectorResources>();
  if (!r) {
    report_missing_resources();
    return;
  }
  if (!buffers_ || !slots_) return;
  const shell::PixelRect& clip = info.clip;
  if (clip.width == 0 || clip.height == 0) return;
  if (clip.x < 0 || clip.y < 0 || clip.width < 0 || clip.height < 0) return;
  const std::uint32_t end = std::min(callback_.index_end, buffers_->index_count);
  if (callback_.index_start >= end) return;
  pass.set_viewport(0, 0, static_cast<float>(info.screen.width_px),
                    static_cast<float>(info.screen.height_px), 0, 1);
  const auto x0 = static_cast<std::uint32_t>(std::floor(clip.x));
  const auto y0 = static_cast<std::uint32_t>(std::floor(clip.y));
  pass.set_scissor_rect(x0, y0, static_cast<std::uint32_t>(std::ceil(clip.x + clip.width)) - x0,
                        static_cast<std::uint32_t>(std::ceil(clip.y + clip.height)) - y0);
  const std::uint32_t offsets[1] = {slot_offset_};
  pass.set_vertex_buffer(0, buffers_->vertices);
  pass.set_index_buffer(buffers_->indices, gpu::IndexFormat::uint32);
  // The runs that meet the range, in order; both pipelines share the layout, so the bind group
  // stays bound across a change of pipeline.
  const std::vector<IndexRun>& runs = buffers_->runs;
  auto run = std::upper_bound(runs.begin(), runs.end(), callback_.index_start,
                              [](std::uint32_t index, const IndexRun& r) { return index < r.end; });
  const gpu::RenderPipeline* bound = nullptr;
  for (; run != runs.end() && run->start < end; ++run) {
    const std::uint32_t from = std::max(run->start, callback_.index_start);
    const std::uint32_t to = std::min(run->end, end);
    if (from >= to) continue;
    const gpu::RenderPipeline* pipeline = run->opaque && r->opaque_pipeline ? &r->opaque_pipeline : &r->pipeline;
    if (pipeline != bound) {
      pass.set_pipeline(*pipeline);
      if (!bound) pass.set_bind_group(0, slots_->group, offsets);
      bound = pipeline;
    }
    pass.draw_indexed(to - from, 1, from, 0, 0);
  }
}

}  // namespace korvaine::gpu_renderer
