// The graphics quality report of every start: runs the quality probe, chooses the fast or the
// realistic 3D defaults from its timings, the adapter's multisampling and the available memory
// (unless the user chose quality by hand), and writes a 29-line plain-text report to
// "quality.log" in the logs folder (not to the terminal). Nothing reads the report back; file-system
// failures are silent. Runs on the graphics start-up thread and changes only the caller's copy
// of the preferences.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "apps/korvaine/src/app/preferences/preferences.h"
#include "apps/korvaine/src/gpu_3d_renderer/quality_probe.h"
#include "platform/gpu/instance.h"
#include "platform/shell/render_state.h"

namespace korvaine::app {

using gpu_3d_renderer::ProbeDuration;
using gpu_3d_renderer::QualityProbeHooks;
using gpu_3d_renderer::QualityProbeResults;

inline constexpr std::uint64_t required_memory_bytes = 3ull << 30;  // 3 GiB

// What the choice and the report are made from.
struct QualityFacts {
  gpu::AdapterInfo adapter;
  std::uint64_t memory_bytes = 0;
  bool msaa2 = false;  // rgba16float and depth32float both allow 2 samples
  bool msaa4 = false;  // and 4 samples
  QualityProbeResults probe;
};

struct QualityReportOptions {
  std::optional<std::uint64_t> memory_bytes;  // replaces the system figure
  QualityProbeHooks probe;
  // Replaces the probe run itself (tests of the choice and the report without a GPU run).
  std::function<QualityProbeResults(bool with_msaa4)> run_probe;
  std::optional<std::filesystem::path> log_folder;  // none: the user logs folder
  bool write_log_file = true;
  // Also receives the report (the render probe prints it); the viewer keeps it in quality.log
  // only, off its terminal.
  std::function<void(std::string_view)> also_to;
  // Receives the preferences as the choice leaves them as soon as the measurements taken so
  // far settle it, while the probe still runs: at most once, on the probe's thread; not called
  // when only the last measurement settles it.
  std::function<void(const Preferences&)> on_early_choice;
  // Asked, on the probe's thread, after on_early_choice and before each later measurement
  // (which then only fills the report): whether the measurements are still wanted. Once it
  // says no, the rest are left out and the report gives them as not measured; the choice is
  // the early one all the same. Empty: they are always taken.
  std::function<bool()> keep_measuring;
};

// The memory the kernel reports as available to applications (MemAvailable); none when it
// cannot be read.
std::optional<std::uint64_t> available_memory_bytes();

// A measurement passes when present and at most `limit`.
bool measurement_passes(const std::optional<ProbeDuration>& measured, ProbeDuration limit);

// Sets the realistic (x4, soft_low, pbr, progressive AA) or the fast (off, off, simple, none)
// defaults unless manual_quality_3d is set; returns whether the realistic ones were chosen.
bool apply_quality_choice(Preferences& preferences, const QualityFacts& facts);

// Whether the facts settle the choice once the first `measured` measurements (compute, then
// 1080p shading) are in them, whatever the later ones show: manual quality, too little memory
// or no 4x MSAA to measure settle it before any; a measurement that failed or could not run
// settles it on the fast defaults.
bool quality_choice_settled(const Preferences& preferences, const QualityFacts& so_far,
                            int measured);

// The report's 29 lines, each ending with a line feed.
std::string quality_report_text(const QualityFacts& facts, const Preferences& preferences);

// Probe, choice and report for the render state's adapter.
void write_quality_report(Preferences& preferences, const shell::RenderState& render_state,
                          const QualityReportOptions& options = {});

}  // namespace korvaine::app
