// The 3D view's render-target budget: one byte estimate for the per-frame targets, two
// searches for the largest scale that fits a budget, and the per-frame choice of sample count,
// supersampling, target size and SSAO status made from them. The budget (1 GiB in the
// program) is a parameter so tests can lower it.
//
// All arithmetic is checked 64-bit: an overflow or a zero side or sample count does not fit.
// Pure functions of their arguments; they allocate nothing and are safe from any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/gpu/instance.h"

namespace korvaine::gpu_3d_renderer {

inline constexpr std::uint64_t render_target_budget_bytes = std::uint64_t(1) << 30;

struct TargetSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const TargetSize&) const = default;
};

// Which optional targets an estimate includes. Refraction stands for the frozen opaque colour
// with its mip chain plus the sampleable depth.
struct TargetOptions {
  bool refraction = false;
  bool ssao = false;
  bool bloom = false;
};

// Estimated bytes of the targets at width × height with `samples` samples; none on overflow
// or when width, height or samples is 0.
std::optional<std::uint64_t> target_bytes(std::uint32_t width, std::uint32_t height,
                                          std::uint32_t samples, const TargetOptions& options);

// The full size when it fits the budget, else the largest uniformly scaled size that does
// (a 32.32 fixed-point bisection, sides at least 1); none when not even 1 × 1 fits or a side
// or the sample count is 0.
std::optional<TargetSize> largest_fitting_size(std::uint32_t width, std::uint32_t height,
                                               std::uint32_t samples,
                                               const TargetOptions& options,
                                               std::uint64_t budget_bytes);
// The same search over the base targets alone.
std::optional<TargetSize> largest_fitting_base_size(std::uint32_t width, std::uint32_t height,
                                                    std::uint32_t samples,
                                                    std::uint64_t budget_bytes);

// What the frame knows when it picks its targets.
struct TargetBudgetInputs {
  TargetSize base;                  // the render size
  std::uint32_t sample_limit = 1;   // min(max still samples, MSAA wanted)
  std::uint32_t max_texture_dimension_2d = 0;
  gpu::FormatCapabilities color_features;
  gpu::FormatCapabilities depth_features;
  bool refraction = false;
  bool ssao_wanted = false;
  bool ssao_supported = false;  // the adapter can sample depth and render r8unorm
  bool bloom_wanted = false;
  bool bloom_pipelines = false;  // the renderer has bloom pipelines
  bool has_surfaces = false;
  bool wireframe = false;  // display mode 0
  bool still_aa = false;   // still-view anti-aliasing is enabled
  bool view_still = false;
  std::uint64_t budget_bytes = render_target_budget_bytes;
};

// SsaoStatus values published to the rendering settings panel (3 is the panel's own pending).
enum class SsaoStatus : std::uint8_t {
  not_wanted = 0,
  running = 1,
  unsupported = 2,
  pending = 3,
  over_budget = 4,
  not_applicable = 5,  // no surfaces, or the wireframe display mode
};

struct TargetBudgetChoice {
  std::uint32_t plain_samples = 1;  // the count without SSAO and bloom
  std::uint32_t aware_samples = 1;  // the count with the eligible SSAO and bloom targets
  std::optional<TargetSize> aware_size;  // fixed by the SSAO- and bloom-aware search
  bool supersampled = false;
  TargetSize supersampled_size;
  std::uint32_t sample_count = 1;         // what the frame renders with
  std::optional<TargetSize> target_size;  // none: the viewport exceeds the budget
  // Where the targets go once a supersampled image has settled (none: nothing fits).
  std::optional<TargetSize> settled_size;
  bool ssao_eligible = false;
  bool bloom_eligible = false;
  bool ssao_runs = false;
  SsaoStatus ssao_status = SsaoStatus::not_wanted;
};

// The frame's choice. A target size of none is the frame's failure ("The viewport exceeds the
// GPU render-target budget"); SSAO is then over budget.
TargetBudgetChoice choose_frame_targets(const TargetBudgetInputs& inputs);

// True when a sample count above 1 is usable: the colour format offers it with multisample
// resolve and the depth format offers it; 1 is always usable.
bool sample_count_usable(std::uint32_t samples, const gpu::FormatCapabilities& color,
                         const gpu::FormatCapabilities& depth);

// Bloom fits when the targets at `size` with `samples`, refraction, SSAO when it runs, and
// the bloom pair stay within the budget.
bool bloom_fits(TargetSize size, std::uint32_t samples, bool refraction, bool ssao_runs,
                std::uint64_t budget_bytes = render_target_budget_bytes);

}  // namespace korvaine::gpu_3d_renderer
