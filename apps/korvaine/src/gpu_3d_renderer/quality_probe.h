// The start-up GPU quality probe: times a compute workload (1,024 workgroups of integer
// hashing) and a 1920 × 1080 textured full-screen shading workload, once with one sample and,
// when asked, once with 4× multisampling. A workload that cannot run gives no duration; the
// probe never fails otherwise. Runs synchronously on the calling thread (the graphics start-up
// thread, before any renderer uses the queue); one process-wide mutex keeps probes apart.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "platform/gpu/device.h"
#include "platform/shell/render_state.h"

namespace korvaine::gpu_3d_renderer {

using ProbeDuration = std::chrono::nanoseconds;

struct QualityProbeResults {
  std::optional<ProbeDuration> compute;
  std::optional<ProbeDuration> raster;        // 1080p textured shading, one sample
  std::optional<ProbeDuration> raster_msaa4;  // the same with 4 samples; absent unless asked
};

inline constexpr std::uint32_t compute_probe_invocations = 65536;

// Test hooks, empty in the application.
struct QualityProbeHooks {
  // Replaces the monotonic clock.
  std::function<ProbeDuration()> clock;
  // Replaces the wait for one submission; returns whether it completed (default: wait, then
  // the device is not lost).
  std::function<bool(const gpu::Device&, gpu::SubmissionIndex)> wait;
  // Replaces the device's limit of workgroups per dispatch dimension.
  std::optional<std::uint32_t> max_compute_workgroups;
  // Sees every texture the probe creates.
  std::function<void(const gpu::TextureDescriptor&)> on_texture;
  // Receives the compute output of the warm-up run (65,536 words).
  std::function<void(std::span<const std::uint32_t>)> on_compute_output;
};

// Sees the results after each workload but the last (the compute run, then the single-sample
// raster run when the 4-sample one follows), the later ones still absent; on the probe's
// thread, before the next workload starts. Returns whether the probe goes on: false leaves the
// later workloads absent.
using QualityProbeProgress = std::function<bool(const QualityProbeResults& so_far)>;

QualityProbeResults run_quality_probe(const shell::RenderState& render_state, bool with_msaa4,
                                      const QualityProbeHooks& hooks = {},
                                      const QualityProbeProgress& progress = {});

// The median of three timed raster runs divided by the three draws of one run.
ProbeDuration raster_probe_duration(ProbeDuration a, ProbeDuration b, ProbeDuration c);

}  // namespace korvaine::gpu_3d_renderer
