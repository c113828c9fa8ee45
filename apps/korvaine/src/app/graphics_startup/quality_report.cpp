/*
 * Turns GPU timings, multisampling support and free memory into one of two sets of 3D defaults,
 * and reports the figures as text. write_quality_report gathers the facts, runs the probe and
 * applies the choice; the report comes last because it shows the preferences as then set. While
 * the probe runs, the facts so far are judged after each measurement, and once they rule out the
 * realistic set, or manual quality makes them irrelevant, a copy of the preferences goes out
 * through on_early_choice.
 */
#include "apps/korvaine/src/app/graphics_startup/quality_report.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "libs/base/crash_log.h"
#include "libs/base/files.h"
#include "libs/base/user_folders.h"

namespace korvaine::app {

namespace {

using namespace std::chrono_literals;

constexpr ProbeDuration compute_limit = 2ms;
constexpr ProbeDuration raster_limit = 4ms;
constexpr ProbeDuration raster_msaa4_limit = 6ms;

// The count is taken as nanoseconds: 2500000 becomes "2.500".
std::string milliseconds(ProbeDuration duration) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", double(duration.count()) / 1e6);
  return text;
}

std::string measurement_line(const char* label, const std::optional<ProbeDuration>& measured,
                             ProbeDuration limit) {
  if (!measured) return std::string("  ") + label + ": not measured\n";
  // The verdict uses the unrounded duration, so 2000400 ns against the 2 ms limit prints as 2.000
  // ms and still reads FAIL.
  return std::string("  ") + label + ": " + milliseconds(*measured) + " ms (maximum " +
         milliseconds(limit) + " ms) [" + (measurement_passes(measured, limit) ? "PASS" : "FAIL") +
         "]\n";
}

// Pads to four digits, so 26 gives 0x001A; a wider id prints in full.
std::string hex_id(std::uint32_t id) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04X", id);
  return text;
}

const char* enabled(bool on) {
  return on ? "Enabled" : "Disabled";
}

const char* msaa_text(MsaaSamples3d samples) {
  switch (samples) {
    case MsaaSamples3d::off:
      return "Off";
    case MsaaSamples3d::x2:
      return "2×";
    case MsaaSamples3d::x4:
      return "4×";
    case MsaaSamples3d::x8:
      return "8×";
  }
  // Reached only by a value outside the enumerators.
  return "Off";
}

const char* shadow_text(ShadowQuality3d quality) {
  switch (quality) {
    case ShadowQuality3d::off:
      return "Off";
    case ShadowQuality3d::hard:
      return "Hard";
    case ShadowQuality3d::soft_low:
      return "Soft Low";
    case ShadowQuality3d::soft_medium:
      return "Soft Medium";
    case ShadowQuality3d::soft_high:
      return "Soft High";
    case ShadowQuality3d::soft_ultra:
      return "Soft Ultra";
  }
  return "Off";
}

bool memory_passes(std::uint64_t bytes) {
  // Exactly 3 GiB passes; 0, which stands for a figure that could not be read, fails.
  return bytes >= required_memory_bytes;
}

}  // namespace

std::optional<std::uint64_t> available_memory_bytes() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  std::string unit;
  // Expects name, number and unit; an entry without a unit puts the reading out of step, so a
  // later number fails to parse and the loop ends without a figure.
  while (meminfo >> key >> kib >> unit) {
    // The kernel's kB are units of 1024 bytes: 3145728 gives 3221225472, just enough to pass.
    if (key == "MemAvailable:") return kib * 1024;
  }
  return std::nullopt;
}

bool measurement_passes(const std::optional<ProbeDuration>& measured, ProbeDuration limit) {
  return measured && measured->count() >= 0 && *measured <= limit;
}

bool apply_quality_choice(Preferences& p, const QualityFacts& facts) {
  // A missing measurement fails, so facts left at their defaults select the fast set; the renderer
  // set-up thread makes its guess that way.
  const bool fast_enough = measurement_passes(facts.probe.compute, compute_limit) &&
                           measurement_passes(facts.probe.raster, raster_limit) &&
                           measurement_passes(facts.probe.raster_msaa4, raster_msaa4_limit) &&
                           memory_passes(facts.memory_bytes);
  // With manual quality the result is false even when the facts pass, so false does not prove that
  // the fast set was written.
  if (p.manual_quality_3d) return false;
  p.msaa_samples_3d = fast_enough ? MsaaSamples3d::x4 : MsaaSamples3d::off;
  p.shadow_quality_3d = fast_enough ? ShadowQuality3d::soft_low : ShadowQuality3d::off;
  p.shading_mode_3d = fast_enough ? ShadingMode3d::pbr : ShadingMode3d::simple;
  p.still_view_aa_3d = fast_enough;
  return fast_enough;
}

// May return true only where apply_quality_choice would give the same on the partial facts as on
// the full ones. Outside manual mode an early choice is therefore the fast set.
bool quality_choice_settled(const Preferences& p, const QualityFacts& so_far, int measured) {
  if (p.manual_quality_3d || !memory_passes(so_far.memory_bytes) || !so_far.msaa4) return true;
  // An empty timing means either failed or not yet taken, and the count tells them apart. With
  // compute at 1 ms and no raster timing, the choice is open when `measured` is 1 and settled when
  // it is 2.
  if (measured >= 1 && !measurement_passes(so_far.probe.compute, compute_limit)) return true;
  return measured >= 2 && !measurement_passes(so_far.probe.raster, raster_limit);
}

std::string quality_report_text(const QualityFacts& facts, const Preferences& p) {
  const gpu::AdapterInfo& a = facts.adapter;
  std::ostringstream out;
  out << "Korvaine graphics quality report\n\nAdapter\n";
  out << "  Name: " << a.name << "\n";
  out << "  Type: " << gpu::device_type_name(a.device_type) << "\n";
  out << "  Backend: " << a.backend << "\n";
  out << "  Vendor: " << hex_id(a.vendor_id) << "\n";
  out << "  Device: " << hex_id(a.device_id) << "\n";
  out << "  Driver: " << a.driver << "\n";
  out << "  Driver version: " << a.driver_info << "\n";
  out << "\nMeasurements\n";
  out << measurement_line("Compute", facts.probe.compute, compute_limit);
  out << measurement_line("1080p textured shading", facts.probe.raster, raster_limit);
  out << measurement_line("1080p textured shading with 4x MSAA", facts.probe.raster_msaa4,
                          raster_msaa4_limit);
  // Whole MiB, rounded down: one byte below the limit prints 3071 and FAIL. The 3072 is written
  // out in the text, so it must change along with required_memory_bytes.
  out << "  Available memory: " << facts.memory_bytes / (1024 * 1024)
      << " MiB (requires at least 3072 MiB) ["
      << (memory_passes(facts.memory_bytes) ? "PASS" : "FAIL") << "]\n";
  out << "\nCapabilities\n";
  out << "  2x MSAA: " << (facts.msaa2 ? "true" : "false") << "\n";
  out << "  4x MSAA: " << (facts.msaa4 ? "true" : "false") << "\n";
  out << "\nSelection\n";
  out << "  Mode: "
      << (p.manual_quality_3d ? "Manual (benchmark results do not replace saved choices)"
                              : "Automatic")
      << "\n";
  out << "  Lighting: "
      << (p.shading_mode_3d == ShadingMode3d::pbr ? "Realistic lighting" : "Faster lighting")
      << "\n";
  out << "  MSAA: " << msaa_text(p.msaa_samples_3d) << "\n";
  out << "  Shadows: " << shadow_text(p.shadow_quality_3d) << "\n";
  out << "  Progressive AA: " << enabled(p.still_view_aa_3d) << "\n";
  out << "  Screen-space ambient occlusion: " << enabled(p.ssao_depth_diagnostic_3d) << "\n";
  out << "  Bloom: " << enabled(p.bloom_3d) << "\n";
  return out.str();
}

void write_quality_report(Preferences& preferences, const shell::RenderState& render_state,
                          const QualityReportOptions& options) {
  QualityFacts facts;
  facts.memory_bytes =
      options.memory_bytes ? *options.memory_bytes : available_memory_bytes().value_or(0);
  if (render_state.adapter) {
    facts.adapter = render_state.adapter.info();
    const auto color = render_state.adapter.format_capabilities(gpu::TextureFormat::rgba16f);
    const auto depth = render_state.adapter.format_capabilities(gpu::TextureFormat::d32f);
    // Colour and depth attachments of one pass need the same sample count, so both formats must
    // support it.
    facts.msaa2 = color.supports_samples(2) && depth.supports_samples(2);
    facts.msaa4 = color.supports_samples(4) && depth.supports_samples(4);
  }
  // Too little memory already decides for the fast set, so the 4x timing is then not asked for.
  const bool with_msaa4 = facts.msaa4 && memory_passes(facts.memory_bytes);
  bool told = false;
  // Tells the early choice once the measurements so far settle it.
  auto tell_if_settled = [&](const QualityProbeResults& so_far, int measured) {
    if (told || !options.on_early_choice) return;
    // facts.probe is filled only when the probe returns, so the timings so far go into a copy.
    QualityFacts partial = facts;
    partial.probe = so_far;
    if (!quality_choice_settled(preferences, partial, measured)) return;
    told = true;
    // The caller's preferences stay untouched until the final choice below.
    Preferences chosen = preferences;
    apply_quality_choice(chosen, partial);
    options.on_early_choice(chosen);
  };
  // After the early choice the measurements only fill the report.
  auto keep_measuring = [&] { return !told || !options.keep_measuring || options.keep_measuring(); };
  tell_if_settled({}, 0);
  int measured = 0;
  if (keep_measuring()) {
    facts.probe = options.run_probe ? options.run_probe(with_msaa4)
                                    : gpu_3d_renderer::run_quality_probe(
                                          render_state, with_msaa4, options.probe,
                                          [&](const QualityProbeResults& so_far) {
                                            // Each callback counts as one measurement, so they
                                            // must arrive singly, compute first. Telling comes
                                            // before asking, because the keep_measuring hook may
                                            // block until the told choice has been handed on.
                                            tell_if_settled(so_far, ++measured);
                                            return keep_measuring();
                                          });
  }
  // Timings left out after an early choice count as failed here, which agrees with that choice.
  apply_quality_choice(preferences, facts);
  const std::string report = quality_report_text(facts, preferences);

  // Comes before the log file's early returns, so the receiver gets the report even when no file
  // is written.
  if (options.also_to) options.also_to(report + "\n");
  if (!options.write_log_file) return;
  const auto folder = options.log_folder ? options.log_folder : base::log_dir();
  if (!folder || !base::create_folders(*folder, 0700)) return;
  (void)base::write_file_atomic(*folder / "quality.log", std::string_view(report));
}

}  // namespace korvaine::app
