/*
 * Estimates the bytes of a frame's render targets and picks the sample count and size that stay
 * within a budget. Estimates are optional values, where an empty one means overflow or a zero
 * input and counts as not fitting. choose_frame_targets settles the plain count, then
 * supersampling, then the count that makes room for SSAO and bloom, and last the size and SSAO
 * status. Each later step reads the results of the earlier ones, so their order matters.
 */
#include "apps/korvaine/src/gpu_3d_renderer/target_budget.h"

#include <algorithm>

namespace korvaine::gpu_3d_renderer {

namespace {

using Bytes = std::optional<std::uint64_t>;

// An empty operand gives an empty result, so a chain of mul and add needs no checks in between;
// fits rejects the outcome at the end.
Bytes mul(Bytes a, Bytes b) {
  std::uint64_t r;
  if (!a || !b || __builtin_mul_overflow(*a, *b, &r)) return std::nullopt;
  return r;
}

Bytes add(Bytes a, Bytes b) {
  std::uint64_t r;
  if (!a || !b || __builtin_add_overflow(*a, *b, &r)) return std::nullopt;
  return r;
}

bool fits(Bytes bytes, std::uint64_t budget) { return bytes && *bytes <= budget; }

// Bytes per pixel of the base targets: resolved colour and depth, or per-sample colour and
// depth plus the resolved colour.
std::uint64_t base_bytes_per_pixel(std::uint32_t samples) {
  // With one sample this is 8 bytes of colour and 4 of depth; with 4 samples it is 12 × 4 + 8 =
  // 56.
  return samples == 1 ? 12 : 12 * std::uint64_t(samples) + 8;
}

Bytes base_bytes(std::uint32_t width, std::uint32_t height, std::uint32_t samples) {
  // Without this check a zero side would cost 0 bytes and fit any budget.
  if (width == 0 || height == 0 || samples == 0) return std::nullopt;
  return mul(mul(width, height), base_bytes_per_pixel(samples));
}

// Bisection on a 32.32 fixed-point scale for the largest size whose estimate fits.
template <class Estimate>
std::optional<TargetSize> bisect(std::uint32_t width, std::uint32_t height,
                                 std::uint64_t budget, const Estimate& estimate) {
  if (width == 0 || height == 0) return std::nullopt;
  if (fits(estimate(width, height), budget)) return TargetSize{width, height};
  // Scale 0 clamps to 1 × 1, so this test is what makes lo = 0 a valid starting point below.
  if (!fits(estimate(1, 1), budget)) return std::nullopt;
  auto scaled = [](std::uint32_t side, std::uint64_t scale) {
    // The product stays within 64 bits because the side is below 2^32 and the scale below 2^32. A
    // side of 1920 at scale 2^31 gives 960.
    return std::max<std::uint32_t>(1, std::uint32_t((std::uint64_t(side) * scale) >> 32));
  };
  // The size at lo fits and the size at hi does not; 2^32 stands for the full size, which has just
  // failed. The loop keeps this true until the two are adjacent, which relies on the estimate
  // never shrinking as the sides grow.
  std::uint64_t lo = 0, hi = std::uint64_t(1) << 32;
  while (lo + 1 < hi) {
    // Midpoint computed from the shared and differing bits, without forming lo + hi; the first one
    // is 2^31, half size.
    const std::uint64_t mid = (lo & hi) + ((lo ^ hi) >> 1);
    if (fits(estimate(scaled(width, mid), scaled(height, mid)), budget)) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return TargetSize{scaled(width, lo), scaled(height, lo)};
}

// Highest first, so loops that stop at the first fitting entry find the largest usable count.
constexpr std::uint32_t multisample_counts[] = {8, 4, 2};

}  // namespace

// Sums the base targets and whatever the options add. For 4 × 2 with one sample the base is 96
// bytes; refraction adds 11 chain texels × 8 + 8 × 4 = 120, SSAO then 2 × 2 = 4 and bloom 2 × 16 =
// 32, 252 in all.
std::optional<std::uint64_t> target_bytes(std::uint32_t width, std::uint32_t height,
                                          std::uint32_t samples, const TargetOptions& options) {
  Bytes total = base_bytes(width, height, samples);
  if (!total) return std::nullopt;
  const Bytes pixels = mul(width, height);
  // Half sizes round up, so 5 becomes 3; widening first keeps the + 1 from wrapping at the largest
  // 32-bit side.
  const Bytes half_pixels = mul((std::uint64_t(width) + 1) / 2, (std::uint64_t(height) + 1) / 2);
  if (options.refraction) {
    // The frozen colour's mip chain (8 bytes per texel) plus the sampleable depth.
    Bytes chain = 0;
    std::uint32_t w = width, h = height;
    while (true) {
      chain = add(chain, mul(w, h));
      // The exit test follows the addition so that the 1 × 1 level is counted, once. Sides halve
      // separately and stop at 1: 4 × 2, 2 × 1, 1 × 1.
      if (w == 1 && h == 1) break;
      w = std::max(w / 2, 1u);
      h = std::max(h / 2, 1u);
    }
    total = add(total, add(mul(chain, 8), mul(pixels, 4)));
  }
  if (options.ssao) {
    // The two r8 targets, plus their own sampleable depth when refraction does not bring one.
    total = add(total, mul(half_pixels, 2));
    if (!options.refraction) total = add(total, mul(pixels, 4));
  }
  if (options.bloom) total = add(total, mul(half_pixels, 16));
  return total;
}

std::optional<TargetSize> largest_fitting_size(std::uint32_t width, std::uint32_t height,
                                               std::uint32_t samples,
                                               const TargetOptions& options,
                                               std::uint64_t budget_bytes) {
  if (samples == 0) return std::nullopt;
  return bisect(width, height, budget_bytes, [&](std::uint32_t w, std::uint32_t h) {
    return target_bytes(w, h, samples, options);
  });
}

std::optional<TargetSize> largest_fitting_base_size(std::uint32_t width, std::uint32_t height,
                                                    std::uint32_t samples,
                                                    std::uint64_t budget_bytes) {
  if (samples == 0) return std::nullopt;
  return bisect(width, height, budget_bytes,
                [&](std::uint32_t w, std::uint32_t h) { return base_bytes(w, h, samples); });
}

bool sample_count_usable(std::uint32_t samples, const gpu::FormatCapabilities& color,
                         const gpu::FormatCapabilities& depth) {
  if (samples == 1) return true;
  // Colour and depth are drawn together, so both formats must offer the count.
  return color.supports_samples(samples) && color.multisample_resolve &&
         depth.supports_samples(samples);
}

bool bloom_fits(TargetSize size, std::uint32_t samples, bool refraction, bool ssao_runs,
                std::uint64_t budget_bytes) {
  return fits(target_bytes(size.width, size.height, samples,
                           {.refraction = refraction, .ssao = ssao_runs, .bloom = true}),
              budget_bytes);
}

TargetBudgetChoice choose_frame_targets(const TargetBudgetInputs& in) {
  TargetBudgetChoice out;
  const std::uint32_t w = in.base.width, h = in.base.height;
  const std::uint64_t budget = in.budget_bytes;
  const bool R = in.refraction;
  const bool drawn_surfaces = in.has_surfaces && !in.wireframe;
  // SSAO needs drawn surfaces, while bloom below depends only on being wanted and having
  // pipelines.
  const bool S = in.ssao_wanted && in.ssao_supported && drawn_surfaces;
  const bool B = in.bloom_wanted && in.bloom_pipelines;
  out.ssao_eligible = S;
  out.bloom_eligible = B;
  const TargetOptions eligible{.refraction = R, .ssao = S, .bloom = B};
  auto usable = [&](std::uint32_t c) {
    return c <= in.sample_limit && sample_count_usable(c, in.color_features, in.depth_features);
  };

  // Plain count.
  for (std::uint32_t c : multisample_counts) {
    // Counts refraction but neither SSAO nor bloom. When nothing fits, the count stays at its
    // default of 1, which is not tested against the budget here.
    if (usable(c) && fits(target_bytes(w, h, c, {.refraction = R}), budget)) {
      out.plain_samples = c;
      break;
    }
  }

  // Supersampling of a still view: up to twice the base size, within the largest texture.
  std::optional<TargetSize> supersampled;
  std::uint32_t supersampled_samples = 1;
  if (drawn_surfaces && in.still_aa && in.view_still && w != 0 && h != 0) {
    // s = min(2, D / w, D / h) as an exact fraction num / den.
    const std::uint64_t D = in.max_texture_dimension_2d;
    std::uint64_t num = 2, den = 1;
    for (std::uint64_t side : {std::uint64_t(w), std::uint64_t(h)}) {
      // Compares D / side with num / den by cross-multiplying, so no rounding enters. For 3000 ×
      // 2000 and D = 4096 the fraction becomes 4096 / 3000 and the wanted size 4096 × 2730.
      if (D * den < num * side) {
        num = D;
        den = side;
      }
    }
    const TargetSize wanted{std::uint32_t(std::uint64_t(w) * num / den),
                            std::uint32_t(std::uint64_t(h) * num / den)};
    if (!(wanted == in.base)) {
      // The two accumulation histories at the base size cost 16 bytes per base pixel.
      const std::uint64_t histories = std::uint64_t(w) * h * 16;
      // Stops at 0, because an unsigned subtraction would wrap to a huge budget.
      const std::uint64_t left = budget > histories ? budget - histories : 0;
      std::optional<TargetSize> chosen;
      for (std::uint32_t c : {8u, 4u, 2u, 1u}) {
        if (c > in.sample_limit || !sample_count_usable(c, in.color_features, in.depth_features))
          continue;
        // The search returns the full size only when it fits, so equality means this count needs
        // no shrinking.
        if (largest_fitting_size(wanted.width, wanted.height, c, eligible, left) == wanted) {
          chosen = wanted;
          supersampled_samples = c;
          break;
        }
      }
      if (!chosen) {
        // No count holds the full wanted size, so resolution is preferred: one sample at the
        // largest scale that fits.
        supersampled_samples = 1;
        chosen = largest_fitting_size(wanted.width, wanted.height, 1, eligible, left);
      }
      // A result no larger than the base on either side brings no supersampling, and the frame
      // falls back to the choices below.
      if (chosen && chosen->width > w && chosen->height > h) supersampled = chosen;
    }
  }

  // SSAO- and bloom-aware count.
  out.aware_samples = out.plain_samples;
  // SSAO and bloom outrank multisampling and then resolution: the count drops from 8 to 2, then to
  // 1 at the base size, and only then does the size shrink. If even that fails, aware_size stays
  // empty and the plain count remains.
  if (S || B) {
    bool found = false;
    for (std::uint32_t c : multisample_counts) {
      if (usable(c) && fits(target_bytes(w, h, c, eligible), budget)) {
        out.aware_samples = c;
        out.aware_size = in.base;
        found = true;
        break;
      }
    }
    if (!found && in.sample_limit >= 1 && fits(target_bytes(w, h, 1, eligible), budget)) {
      out.aware_samples = 1;
      out.aware_size = in.base;
      found = true;
    }
    if (!found) {
      if (auto size = largest_fitting_size(w, h, 1, eligible, budget)) {
        out.aware_samples = 1;
        out.aware_size = size;
      }
    }
  }

  out.supersampled = supersampled.has_value();
  if (supersampled) out.supersampled_size = *supersampled;
  out.sample_count = supersampled ? supersampled_samples : out.aware_samples;

  // Target size without supersampling: the size fixed above, else the base size when the base
  // targets (plus an allowance of 15 bytes per pixel for refraction) fit.
  if (out.aware_size) {
    out.settled_size = out.aware_size;
  } else {
    const std::uint64_t b = base_bytes_per_pixel(out.aware_samples);
    // Scaling the budget by b / (b + 15) reserves 15 bytes per pixel while the search still counts
    // only b. With b = 12 that leaves 4/9 of it. The product is taken in 128 bits because it could
    // exceed 64.
    const std::uint64_t G = R ? std::uint64_t((unsigned __int128)budget * b / (b + 15)) : budget;
    if (fits(mul(mul(w, h), b), G) && w != 0 && h != 0) {
      out.settled_size = in.base;
    } else if (G >= b) {
      // Reached only when G holds at least one pixel.
      out.settled_size = largest_fitting_base_size(w, h, out.aware_samples, G);
    }
  }
  out.target_size = supersampled ? supersampled : out.settled_size;

  // SSAO at the chosen size and count; a frame without targets reports it over budget.
  if (!out.target_size) {
    out.ssao_status = SsaoStatus::over_budget;
  } else if (!in.ssao_wanted) {
    out.ssao_status = SsaoStatus::not_wanted;
  } else if (!in.ssao_supported) {
    out.ssao_status = SsaoStatus::unsupported;
  } else if (!drawn_surfaces) {
    out.ssao_status = SsaoStatus::not_applicable;
  } else if (fits(target_bytes(out.target_size->width, out.target_size->height, out.sample_count,
                               {.refraction = R, .ssao = true}),
                  budget)) {
    // Bloom is left out of this estimate, so SSAO can run even where both together would not fit;
    // bloom_fits takes the SSAO outcome as an argument.
    out.ssao_status = SsaoStatus::running;
    out.ssao_runs = true;
  } else {
    out.ssao_status = SsaoStatus::over_budget;
  }
  return out;
}

}  // namespace korvaine::gpu_3d_renderer
