// What the 3D renderer's pipelines cost on the CPU Vulkan device: the renderer record
// (create_renderer_3d, which builds the base slots of one scene set), one scene pipeline of each
// kind (the slots a frame asks for) and a whole set of every slot at 1 and 4 samples. No
// persistent pipeline cache is open, so every pipeline is compiled (lavapipe's keeps nothing
// anyway). The GLSL of each entry point is compiled once per process: BM_first_surface_pipeline
// runs first and includes it, the others reuse it.
#include <benchmark/benchmark.h>

#include <stdexcept>

#include "apps/korvaine/src/gpu_3d_renderer/renderer_resources.h"
#include "apps/korvaine/src/gpu_3d_renderer/scene_pipelines.h"
#include "platform/shell/render_state.h"

namespace korvaine::gpu_3d_renderer {
namespace {

using Slot = ScenePipelineSlot;

shell::RenderState& render_state() {
  static shell::RenderState state = [] {
    auto made = shell::create_headless_render_state({.device_type = gpu::DeviceType::cpu},
                                                    gpu::TextureFormat::rgba8_srgb);
    if (!made) throw std::runtime_error(made.error());
    return std::move(*made);
  }();
  return state;
}

const gpu::BindGroupLayout& scene_layout() {
  static gpu::BindGroupLayout layout = [] {
    auto made = create_scene_bind_group_layout(render_state().device);
    if (!made) throw std::runtime_error(made.error());
    return std::move(*made);
  }();
  return layout;
}

void build(benchmark::State& st, std::uint32_t samples, ScenePipelineSlots slots) {
  auto set = build_scene_pipelines(render_state().device, scene_layout(),
                                   gpu::TextureFormat::rgba16f, samples,
                                   ShadowQuality3d::soft_high, slots, false);
  if (!set) st.SkipWithError(set.error().c_str());
}

void BM_first_surface_pipeline(benchmark::State& st) {
  for (auto _ : st) build(st, 4, {Slot::surface_double_sided});
}
BENCHMARK(BM_first_surface_pipeline)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_renderer_record(benchmark::State& st) {
  const shell::RenderState& state = render_state();
  for (auto _ : st) {
    auto record = create_renderer_3d(state.device, state.queue,
                                     {.target_format = state.target_format}, 4,
                                     gpu::TextureFormat::rgba16f, 4, true);
    if (!record) st.SkipWithError(record.error().c_str());
  }
}
BENCHMARK(BM_renderer_record)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_one_slot(benchmark::State& st) {
  const auto slot = Slot(st.range(0));
  for (auto _ : st) build(st, 4, {slot});
}
BENCHMARK(BM_one_slot)
    ->DenseRange(0, scene_pipeline_slot_count - 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

void BM_whole_set(benchmark::State& st) {
  for (auto _ : st) build(st, std::uint32_t(st.range(0)), ScenePipelineSlots::all());
}
BENCHMARK(BM_whole_set)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace korvaine::gpu_3d_renderer
