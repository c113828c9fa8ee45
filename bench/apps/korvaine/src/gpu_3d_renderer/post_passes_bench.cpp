// GPU timestamps of the full-screen passes on the CPU Vulkan device at 960 × 540 and
// 1920 × 1080: both SSAO passes, the three bloom passes, the whole rough-transmission mip
// chain, one progressive accumulation step and the HDR resolve. Each counter is one pass's
// milliseconds at one size ("<pass>_540p_ms", "<pass>_1080p_ms") and the ratio of the two
// ("<pass>_ratio"): with four times the pixels a pass should take at most 4.5 times as long.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "apps/korvaine/src/gpu_3d_renderer/frame_uniforms.h"
#include "apps/korvaine/src/gpu_3d_renderer/hdr_targets.h"
#include "apps/korvaine/src/gpu_3d_renderer/post_pipelines.h"
#include "apps/korvaine/src/gpu_3d_renderer/renderer_resources.h"
#include "platform/shell/render_state.h"

namespace korvaine::gpu_3d_renderer {
namespace {

constexpr const char* pass_names[] = {"ssao_generate", "ssao_bilateral", "bloom_extract",
                                      "bloom_horizontal", "bloom_vertical", "mip_chain",
                                      "accumulate", "resolve"};
constexpr std::uint32_t pass_count = std::size(pass_names);

struct Frame {
  TextureTarget output;  // what the resolve draws into
  TextureTarget output_depth;
  gpu::BindGroup accumulate_group;
};

// Milliseconds per pass for one frame at `size`, averaged over `repeats` submissions.
base::Result<std::vector<double>> time_passes(const shell::RenderState& state,
                                              Renderer3dResources& r, TargetSize size,
                                              int repeats) {
  const gpu::Device& device = state.device;
  if (auto done = allocate_hdr_targets(r, device, size); !done) return std::move(done).take_error();
  if (auto done = ensure_ssao_targets(r, device); !done) return std::move(done).take_error();
  if (auto done = ensure_frozen_opaque_color(r, device); !done) return std::move(done).take_error();
  if (auto done = allocate_bloom_targets(r, device); !done) return std::move(done).take_error();
  // The accumulation history at the same size, drawn into slot 0 from the scene and slot 1.
  ProgressiveHistory history;
  history.size = size;
  for (TextureTarget& t : history.textures) {
    auto texture = device.create_texture(
        {.label = "korvaine progressive AA history",
         .size = {size.width, size.height, 1},
         .format = r.color_format,
         .usage = gpu::TextureUsage::texture_binding | gpu::TextureUsage::render_attachment |
                  gpu::TextureUsage::copy_src});
    if (!texture) return std::move(texture).take_error();
    auto view = texture->create_view();
    if (!view) return std::move(view).take_error();
    t = {std::move(*texture), std::move(*view)};
  }
  r.progressive_history = std::move(history);
  auto accumulate_group = device.create_bind_group(
      {.label = "korvaine progressive AA group",
       .layout = &r.progressive_aa.layout,
       .entries = {{.binding = 0, .texture_view = &r.frame_targets->scene_color.view},
                   {.binding = 1, .texture_view = &r.progressive_history->textures[1].view},
                   {.binding = 2, .sampler = &r.progressive_aa.sampler},
                   {.binding = 3, .buffer = &r.progressive_aa.blend_buffer}}});
  if (!accumulate_group) return std::move(accumulate_group).take_error();
  auto output = device.create_texture({.label = "korvaine bench output",
                                       .size = {size.width, size.height, 1},
                                       .format = state.target_format,
                                       .usage = gpu::TextureUsage::render_attachment});
  auto output_depth = device.create_texture({.label = "korvaine bench output depth",
                                             .size = {size.width, size.height, 1},
                                             .format = gpu::TextureFormat::d32f,
                                             .usage = gpu::TextureUsage::render_attachment});
  if (!output || !output_depth) return base::make_error("The benchmark output could not be made");
  auto output_view = output->create_view();
  auto depth_view = output_depth->create_view();
  if (!output_view || !depth_view) return base::make_error("The benchmark output views failed");

  AoParams ao{.dimensions = {float(size.width), float(size.height), float((size.width + 1) / 2),
                             float((size.height + 1) / 2)},
              .projection = {0.1f, 100.0f, 0, 0.577f}};
  state.queue.write_buffer(r.ssao_pipelines.projection_buffer, 0,
                           {reinterpret_cast<const std::byte*>(&ao), sizeof ao});
  const float blend[4] = {0.25f, 0, 0, 0};
  state.queue.write_buffer(r.progressive_aa.blend_buffer, 0,
                           {reinterpret_cast<const std::byte*>(blend), sizeof blend});
  ResolveParams params;
  params.exposure = {1, 0, 0, 1};
  params.viewport_rotation = {0, 0, 0, 1};
  params.resolve_flags = {0, 0, 0, 1};  // display dither on
  state.queue.write_buffer(r.hdr_resolve.exposure_buffer, 0,
                           {reinterpret_cast<const std::byte*>(&params), sizeof params});

  auto queries = device.create_query_set({.label = "korvaine bench timestamps",
                                          .count = 2 * pass_count});
  const std::uint64_t bytes = 16 * pass_count;
  auto resolved = device.create_buffer({.label = "korvaine bench timestamps",
                                        .size_bytes = bytes,
                                        .usage = gpu::BufferUsage::query_resolve |
                                                 gpu::BufferUsage::copy_src});
  if (!queries || !resolved) return base::make_error("No timestamp queries");
  const HdrTargetSet& set = *r.frame_targets;
  std::vector<double> ms(pass_count, 0.0);
  for (int repeat = 0; repeat <= repeats; ++repeat) {  // the first round warms up
    auto readback = device.create_buffer({.label = "korvaine bench timestamp readback",
                                          .size_bytes = bytes,
                                          .usage = gpu::BufferUsage::map_read |
                                                   gpu::BufferUsage::copy_dst});
    if (!readback) return std::move(readback).take_error();
    auto encoder = device.create_command_encoder("korvaine bench post passes");
    std::uint32_t pass = 0;
    auto fullscreen = [&](const char* label, const gpu::TextureView& target,
                          const gpu::RenderPipeline& pipeline, const gpu::BindGroup& group) {
      gpu::RenderPass rp = encoder.begin_render_pass(
          {.label = label, .color_attachments = {{.view = &target}}});
      rp.set_pipeline(pipeline);
      rp.set_bind_group(0, group);
      rp.draw(3);
      rp.end();
    };
    auto timed = [&](auto&& record) {
      encoder.write_timestamp(*queries, 2 * pass);
      record();
      encoder.write_timestamp(*queries, 2 * pass + 1);
      ++pass;
    };
    {
      // Untimed inputs: a lit scene and a depth every pixel of which does the SSAO work.
      gpu::RenderPass clear = encoder.begin_render_pass(
          {.label = "korvaine bench inputs",
           .color_attachments = {{.view = &set.scene_color.view, .clear_value = {2, 1.5, 1, 1}}},
           .depth_stencil_attachment = gpu::RenderPassDepthAttachment{
               .view = &set.sampleable_depth->view, .depth_clear_value = 0.5f}});
      clear.end();
    }
    timed([&] {
      fullscreen("korvaine SSAO generate", set.ssao->targets[0].view, r.ssao_pipelines.generate,
                 set.ssao->groups[0]);
    });
    timed([&] {
      fullscreen("korvaine SSAO bilateral", set.ssao->targets[1].view, r.ssao_pipelines.bilateral,
                 set.ssao->groups[1]);
    });
    const BloomTargets& bloom = *set.bloom;
    timed([&] {
      fullscreen("korvaine HDR bloom extract", bloom.b.view, r.bloom_pipelines->extract,
                 bloom.source_group);
    });
    timed([&] {
      fullscreen("korvaine HDR bloom narrow horizontal", bloom.a.view,
                 r.bloom_pipelines->blur_horizontal, bloom.pair_groups[1]);
    });
    timed([&] {
      fullscreen("korvaine HDR bloom narrow vertical", bloom.b.view,
                 r.bloom_pipelines->blur_vertical, bloom.pair_groups[0]);
    });
    timed([&] {
      const FrozenOpaqueColor& frozen = *set.frozen_opaque;
      for (std::size_t level = 0; level < frozen.mip_groups.size(); ++level) {
        fullscreen("korvaine 3D opaque mip", frozen.mip_views[level + 1],
                   r.rough_transmission_pipeline.pipeline, frozen.mip_groups[level]);
      }
    });
    timed([&] {
      fullscreen("korvaine progressive AA accumulate", r.progressive_history->textures[0].view,
                 r.progressive_aa.pipeline, *accumulate_group);
    });
    timed([&] {
      gpu::RenderPass rp = encoder.begin_render_pass(
          {.label = "korvaine 3D HDR resolve",
           .color_attachments = {{.view = &*output_view}},
           .depth_stencil_attachment = gpu::RenderPassDepthAttachment{.view = &*depth_view}});
      rp.set_pipeline(r.hdr_resolve.pipeline);
      rp.set_bind_group(0, set.resolve_bind_group);
      rp.draw(3);
      rp.end();
    });
    encoder.resolve_query_set(*queries, 0, 2 * pass_count, *resolved, 0);
    encoder.copy_buffer_to_buffer(*resolved, 0, *readback, 0, bytes);
    std::vector<gpu::CommandBuffer> list;
    list.push_back(encoder.finish());
    state.queue.submit(std::move(list));
    std::optional<gpu::WorkStatus> status;
    readback->map_read_async([&](gpu::WorkStatus s, const std::string&) { status = s; });
    device.poll(true);
    if (status != gpu::WorkStatus::success) return base::make_error("The timestamps were not read");
    std::vector<std::uint64_t> ticks(2 * pass_count);
    std::memcpy(ticks.data(), readback->mapped_bytes().data(), bytes);
    if (repeat == 0) continue;
    for (std::uint32_t i = 0; i < pass_count; ++i) {
      ms[i] += double(ticks[2 * i + 1] - ticks[2 * i]) * device.timestamp_period_ns() / 1e6 /
               repeats;
    }
  }
  r.progressive_history.reset();
  release_gpu_targets(r);
  return ms;
}

void post_passes(benchmark::State& bench) {
  auto state = shell::create_headless_render_state({.device_type = gpu::DeviceType::cpu},
                                                   gpu::TextureFormat::rgba8_srgb);
  if (!state) {
    bench.SkipWithError(state.error().c_str());
    return;
  }
  auto record = create_renderer_resources(*state, 1, 8);
  if (!record) {
    bench.SkipWithError(record.error().c_str());
    return;
  }
  std::vector<double> small, large;
  for (auto _ : bench) {
    auto a = time_passes(*state, *record, {960, 540}, 3);
    auto b = time_passes(*state, *record, {1920, 1080}, 3);
    if (!a || !b) {
      bench.SkipWithError((!a ? a.error() : b.error()).c_str());
      return;
    }
    small = *a;
    large = *b;
  }
  for (std::uint32_t i = 0; i < pass_count; ++i) {
    const std::string name = pass_names[i];
    bench.counters[name + "_540p_ms"] = small[i];
    bench.counters[name + "_1080p_ms"] = large[i];
    bench.counters[name + "_ratio"] = small[i] > 0 ? large[i] / small[i] : 0;
  }
}

BENCHMARK(post_passes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace korvaine::gpu_3d_renderer
