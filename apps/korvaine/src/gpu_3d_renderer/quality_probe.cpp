/*
 * Measures how fast the GPU is by timing fixed workloads: one compute dispatch, then a full-screen
 * raster pass with one sample and, on request, with four. Each probe builds its resources, runs
 * once untimed, then repeats the work while waiting for every submission, so that CPU clock
 * differences cover the GPU's execution. A probe that cannot run leaves its result empty instead
 * of failing the call. Between probes a progress callback sees the results so far and may stop the
 * rest. Hooks can replace the clock, the wait and a limit, and a process-wide mutex keeps two
 * measurements from overlapping.
 */
#include "apps/korvaine/src/gpu_3d_renderer/quality_probe.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "apps/korvaine/shaders/embedded_shaders.h"
#include "apps/korvaine/src/pipeline_cache/pipeline_cache.h"

namespace korvaine::gpu_3d_renderer {

namespace {

// The workload is constant so that times from different devices can be compared. All groups lie
// along the x dimension, which is why a single per-dimension limit is checked before the dispatch.
constexpr std::uint32_t compute_workgroups = 1024;
// The raster size is fixed as well and independent of the window; the result describes the GPU,
// not the current viewport.
constexpr std::uint32_t probe_width = 1920;
constexpr std::uint32_t probe_height = 1080;

// A function-local static is initialised on first use, and the language makes that initialisation
// thread-safe, so there is no dependence on static construction order.
std::mutex& probe_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The steady clock never runs backwards, so a difference of two readings cannot become negative
// when the system time is adjusted. Only differences are used; a single reading has no meaning.
ProbeDuration now(const QualityProbeHooks& hooks) {
  if (hooks.clock) return hooks.clock();
  return std::chrono::duration_cast<ProbeDuration>(
      std::chrono::steady_clock::now().time_since_epoch());
}

// Blocks until the submission is done and returns false if the device is lost, since the elapsed
// time would then say nothing. A wait hook replaces both the waiting and the verdict.
bool wait_for(const gpu::Device& device, gpu::SubmissionIndex index,
              const QualityProbeHooks& hooks) {
  if (hooks.wait) return hooks.wait(device, index);
  device.wait_for(index);
  return !device.is_lost();
}

// Finishes the encoder, so it must not record anything afterwards. The returned index is what
// wait_for blocks on. The list is filled with push_back because a braced initialiser would copy
// the command buffer.
gpu::SubmissionIndex submit(const gpu::Queue& queue, gpu::CommandEncoder& encoder) {
  std::vector<gpu::CommandBuffer> list;
  list.push_back(encoder.finish());
  return queue.submit(std::move(list));
}

// The hook sees the descriptor before the texture is created, so it is told about requests that
// then fail as well.
base::Result<gpu::Texture> create_texture(const gpu::Device& device,
                                          const gpu::TextureDescriptor& descriptor,
                                          const QualityProbeHooks& hooks) {
  if (hooks.on_texture) hooks.on_texture(descriptor);
  return device.create_texture(descriptor);
}

base::Result<gpu::ShaderModule> probe_shader(const gpu::Device& device, const char* file,
                                             const char* label, gpu::ShaderStageKind stage,
                                             std::string preamble = {}) {
  const auto source = shaders::shader_source(file);
  if (!source) return base::make_error(std::string("The shader ") + file + " is not embedded");
  return device.create_shader_module({.label = label,
                                      .stage = stage,
                                      .source = std::string(*source),
                                      .preamble = std::move(preamble)});
}

// Records, submits and waits in one call, so a caller that reads the clock before and after gets
// recording, submission and execution together. False means the wait failed and the time must be
// dropped.
bool dispatch_compute_quality_probe(const gpu::Device& device, const gpu::ComputePipeline& pipeline,
                                    const gpu::BindGroup& group, const gpu::Queue& queue,
                                    const QualityProbeHooks& hooks) {
  auto encoder = device.create_command_encoder("Korvaine quality probe commands");
  {
    // The inner scope destroys the pass before submit finishes the encoder it was recording into.
    gpu::ComputePass pass = encoder.begin_compute_pass();
    pass.set_pipeline(pipeline);
    pass.set_bind_group(0, group);
    pass.dispatch_workgroups(compute_workgroups, 1, 1);
    pass.end();
  }
  return wait_for(device, submit(queue, encoder), hooks);
}

// Copies the probe's output to the CPU for a hook (tests compare it with a CPU reference).
void read_compute_output(const gpu::Device& device, const gpu::Buffer& output,
                         const QualityProbeHooks& hooks) {
  const std::uint64_t size = output.size_bytes();
  // Storage memory is not mapped directly; the data goes through a separate buffer that allows
  // mapping. Any failure here returns without calling the hook and does not affect the
  // measurement.
  auto readback =
      device.create_buffer({.label = "Korvaine quality probe readback",
                            .size_bytes = size,
                            .usage = gpu::BufferUsage::map_read | gpu::BufferUsage::copy_dst});
  if (!readback) return;
  auto encoder = device.create_command_encoder("Korvaine quality probe readback");
  encoder.copy_buffer_to_buffer(output, 0, *readback, 0, size);
  // The copy has to be finished before the buffer is mapped, otherwise the words could be read
  // before they were written.
  if (!wait_for(device, submit(device.queue(), encoder), hooks)) return;
  bool mapped = false;
  readback->map_read_async([&](gpu::WorkStatus status, const std::string&) {
    mapped = status == gpu::WorkStatus::success;
  });
  // The callback sets a local through a reference, so it has to run during this blocking poll; the
  // flag is read right after it.
  device.poll(true);
  if (!mapped) return;
  const auto bytes = readback->mapped_bytes();
  // Copying into a vector of words avoids reading the bytes through a pointer of another type. The
  // buffer has 4 bytes per invocation, so the hook receives one word for each.
  std::vector<std::uint32_t> words(bytes.size() / 4);
  std::memcpy(words.data(), bytes.data(), words.size() * 4);
  hooks.on_compute_output(words);
}

// Returns the faster of two timed dispatches, or nothing if the limit is too low, an object cannot
// be created or a wait fails.
std::optional<ProbeDuration> run_compute_probe(const shell::RenderState& state,
                                               const QualityProbeHooks& hooks) {
  const gpu::Device& device = state.device;
  const std::uint32_t limit = hooks.max_compute_workgroups
                                  ? *hooks.max_compute_workgroups
                                  : device.limits().max_compute_workgroups_per_dimension;
  // A smaller dispatch would give a time that cannot be compared, so there is no result at all: a
  // limit of 512 gives none, while exactly 1024 is enough.
  if (limit < compute_workgroups) return std::nullopt;
  auto shader = probe_shader(device, "quality_probe.comp", "Korvaine quality probe",
                             gpu::ShaderStageKind::compute);
  // The copy usage is added only when a hook wants the output, so an ordinary run measures a plain
  // storage buffer.
  std::uint32_t usage = gpu::BufferUsage::storage;
  if (hooks.on_compute_output) usage |= gpu::BufferUsage::copy_src;
  auto output = device.create_buffer({.label = "Korvaine quality probe output",
                                      .size_bytes = compute_probe_invocations * 4,
                                      .usage = usage});
  auto layout =
      device.create_bind_group_layout({.label = "Korvaine quality probe layout",
                                       .entries = {{.binding = 0,
                                                    .visibility = gpu::ShaderStage::compute,
                                                    .type = gpu::BindingType::storage_buffer}}});
  // This check must stay ahead of the bind group and pipeline layout, which dereference the output
  // and layout results.
  if (!shader || !output || !layout) return std::nullopt;
  auto group = device.create_bind_group({.label = "Korvaine quality probe bind group",
                                         .layout = &*layout,
                                         .entries = {{.binding = 0, .buffer = &*output}}});
  auto pipeline_layout = device.create_pipeline_layout(
      {.label = "Korvaine quality probe pipeline layout", .bind_group_layouts = {&*layout}});
  if (!group || !pipeline_layout) return std::nullopt;
  auto pipeline = pipeline_cache::create_compute_pipeline_cached(
      device, {.label = "Korvaine quality probe pipeline",
               .layout = &*pipeline_layout,
               .compute = &*shader});
  if (!pipeline) return std::nullopt;

  // The first dispatch is not timed, which keeps one-time costs of first use out of the
  // measurement. Its output is also what the hook reads, so the readback is over before the clock
  // starts.
  if (!dispatch_compute_quality_probe(device, *pipeline, *group, state.queue, hooks)) {
    return std::nullopt;
  }
  if (hooks.on_compute_output) read_compute_output(device, *output, hooks);
  std::optional<ProbeDuration> best;
  // Interruptions can only lengthen a run, so the smaller time is the better estimate: 5 ms
  // followed by 4 ms gives 4 ms. If either run fails the whole probe has no result, even when the
  // other one succeeded.
  for (int run = 0; run < 2; ++run) {
    const ProbeDuration start = now(hooks);
    if (!dispatch_compute_quality_probe(device, *pipeline, *group, state.queue, hooks)) {
      return std::nullopt;
    }
    const ProbeDuration time = now(hooks) - start;
    best = best ? std::min(*best, time) : time;
  }
  return best;
}

// Holds references only and owns nothing. The objects are locals of run_raster_probes and must
// outlive both the single-sample and the four-sample run, which share them.
struct RasterProbeContext {
  const gpu::Device& device;
  const gpu::Queue& queue;
  const gpu::PipelineLayout& layout;
  const gpu::ShaderModule& vertex;
  const gpu::ShaderModule& fragment;
  const gpu::BindGroup& group;
};

// Draws and waits like the compute counterpart. The resolve pointer is null for a single-sample
// target; with several samples the pass also includes the cost of resolving them.
bool raster_probe_pass(const RasterProbeContext& context, const gpu::RenderPipeline& pipeline,
                       const gpu::TextureView& target, const gpu::TextureView* resolve,
                       const QualityProbeHooks& hooks) {
  auto encoder = context.device.create_command_encoder("Korvaine raster probe commands");
  {
    gpu::RenderPass pass =
        encoder.begin_render_pass({.label = "Korvaine raster probe pass",
                                   .color_attachments = {{.view = &target,
                                                          .resolve_target = resolve,
                                                          .load_op = gpu::LoadOp::clear,
                                                          .store_op = gpu::StoreOp::store,
                                                          .clear_value = {0, 0, 0, 1}}}});
    pass.set_pipeline(pipeline);
    pass.set_bind_group(0, context.group);
    // Three identical draws in one pass make the measured work larger compared with the fixed cost
    // of a submission. raster_probe_duration divides by this same 3, so the two numbers must
    // change together.
    for (int draw = 0; draw < 3; ++draw) pass.draw(3, 1);
    pass.end();
  }
  return wait_for(context.device, submit(context.queue, encoder), hooks);
}

std::optional<ProbeDuration> run_raster_quality_probe(const RasterProbeContext& context,
                                                      std::uint32_t samples,
                                                      const QualityProbeHooks& hooks) {
  const gpu::Device& device = context.device;
  auto target = create_texture(device,
                               {.label = "Korvaine raster probe target",
                                .size = {probe_width, probe_height, 1},
                                .sample_count = samples,
                                .format = gpu::TextureFormat::rgba16f,
                                .usage = gpu::TextureUsage::render_attachment},
                               hooks);
  if (!target) return std::nullopt;
  auto target_view = target->create_view();
  if (!target_view) return std::nullopt;
  // Declared outside the branch so that the resolve texture and view live until the last pass.
  // With one sample they stay empty and are never handed to the pass.
  base::Result<gpu::Texture> resolve = gpu::Texture();
  base::Result<gpu::TextureView> resolve_view = gpu::TextureView();
  if (samples > 1) {
    resolve = create_texture(device,
                             {.label = "Korvaine raster probe resolve target",
                              .size = {probe_width, probe_height, 1},
                              .format = gpu::TextureFormat::rgba16f,
                              .usage = gpu::TextureUsage::render_attachment},
                             hooks);
    if (!resolve) return std::nullopt;
    resolve_view = resolve->create_view();
    if (!resolve_view) return std::nullopt;
  }
  // The sample count here must equal that of the target texture, so the runs with 1 and 4 samples
  // each need their own pipeline; the shaders and layout stay the same.
  auto pipeline = pipeline_cache::create_render_pipeline_cached(
      device, {.label = "Korvaine raster probe pipeline",
               .layout = &context.layout,
               .vertex = &context.vertex,
               .fragment = &context.fragment,
               .targets = {{.format = gpu::TextureFormat::rgba16f}},
               .multisample = {.count = samples}});
  if (!pipeline) return std::nullopt;
  const gpu::TextureView* resolve_target = samples > 1 ? &*resolve_view : nullptr;
  // An untimed pass again comes first, so that the three timed ones start with the pipeline and
  // targets already used once.
  if (!raster_probe_pass(context, *pipeline, *target_view, resolve_target, hooks)) {
    return std::nullopt;
  }
  std::array<ProbeDuration, 3> times{};
  for (ProbeDuration& time : times) {
    const ProbeDuration start = now(hooks);
    if (!raster_probe_pass(context, *pipeline, *target_view, resolve_target, hooks)) {
      return std::nullopt;
    }
    time = now(hooks) - start;
  }
  return raster_probe_duration(times[0], times[1], times[2]);
}

// Creates the input and shaders once for both raster runs and writes into results as it goes. An
// early return leaves the raster fields as they were, which is how a failure is reported.
void run_raster_probes(const shell::RenderState& state, bool with_msaa4,
                       const QualityProbeHooks& hooks, const QualityProbeProgress& progress,
                       QualityProbeResults& results) {
  const gpu::Device& device = state.device;
  auto input =
      create_texture(device,
                     {.label = "Korvaine raster probe input",
                      .size = {64, 64, 1},
                      .format = gpu::TextureFormat::rgba8_unorm,
                      .usage = gpu::TextureUsage::texture_binding | gpu::TextureUsage::copy_dst},
                     hooks);
  if (!input) return;
  // 64 × 64 texels of 4 bytes are 16384 bytes, and a row is 64 × 4 = 256 bytes, the stride given
  // below. Every channel is 0x80, or 128 / 255, about 0.5.
  const std::vector<std::byte> grey(64 * 64 * 4, std::byte{0x80});
  state.queue.write_texture({.texture = &*input}, grey, {.bytes_per_row = 256}, {64, 64, 1});
  auto input_view = input->create_view();
  auto sampler = device.create_sampler({});
  auto layout =
      device.create_bind_group_layout({.label = "Korvaine raster probe layout",
                                       .entries = {{.binding = 0,
                                                    .visibility = gpu::ShaderStage::fragment,
                                                    .type = gpu::BindingType::sampled_texture},
                                                   {.binding = 1,
                                                    .visibility = gpu::ShaderStage::fragment,
                                                    .type = gpu::BindingType::filtering_sampler}}});
  auto vertex = probe_shader(device, "raster_probe.glsl", "Korvaine raster quality probe",
                             gpu::ShaderStageKind::vertex, "#define VERTEX 1");
  // Both stages come from the same file, but only the vertex module gets a define; the fragment
  // part is what the source yields without it.
  auto fragment = probe_shader(device, "raster_probe.glsl", "Korvaine raster quality probe",
                               gpu::ShaderStageKind::fragment);
  if (!input_view || !sampler || !layout || !vertex || !fragment) return;
  auto group = device.create_bind_group({.label = "Korvaine raster probe bind group",
                                         .layout = &*layout,
                                         .entries = {{.binding = 0, .texture_view = &*input_view},
                                                     {.binding = 1, .sampler = &*sampler}}});
  auto pipeline_layout = device.create_pipeline_layout(
      {.label = "Korvaine raster probe pipeline layout", .bind_group_layouts = {&*layout}});
  if (!group || !pipeline_layout) return;
  const RasterProbeContext context{device,  state.queue, *pipeline_layout,
                                   *vertex, *fragment,   *group};
  results.raster = run_raster_quality_probe(context, 1, hooks);
  if (!with_msaa4) return;
  // Asked only when a second run is due, and by then the single-sample result is already stored,
  // so the callback can judge by it. An empty callback means carry on. A failed first run does not
  // by itself prevent the second.
  if (progress && !progress(results)) return;
  results.raster_msaa4 = run_raster_quality_probe(context, 4, hooks);
}

}  // namespace

// Sorts the three pass times, takes the median and divides it by the three draws of a pass. Times
// of 9, 30 and 12 ms sort to 9, 12, 30, and 12 / 3 gives 4 ms per draw; the 30 ms outlier has no
// influence.
ProbeDuration raster_probe_duration(ProbeDuration a, ProbeDuration b, ProbeDuration c) {
  std::array<ProbeDuration, 3> times{a, b, c};
  std::sort(times.begin(), times.end());
  return times[1] / 3;
}

QualityProbeResults run_quality_probe(const shell::RenderState& render_state, bool with_msaa4,
                                      const QualityProbeHooks& hooks,
                                      const QualityProbeProgress& progress) {
  // Held for the whole call, including the progress callbacks and hooks. None of them may start
  // another probe on the same thread, because the mutex is not recursive.
  std::lock_guard lock(probe_mutex());
  QualityProbeResults results;
  if (!render_state.device) return results;
  results.compute = run_compute_probe(render_state, hooks);
  // The callback runs after the compute probe even when that gave no result. Returning false skips
  // all raster work but keeps what has been measured.
  if (!progress || progress(results)) run_raster_probes(render_state, with_msaa4, hooks, progress, results);
  // Also reached after a stop or a failed probe. By now the probes' own buffers, textures and
  // pipelines have gone out of scope, and the lock is still held.
  render_state.device.poll(true);
  return results;
}

}  // namespace korvaine::gpu_3d_renderer
