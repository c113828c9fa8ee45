/*
 * Turns one panorama into lighting tables that share a single scale. The light estimate works on
 * the raw pixels and passes its regions to prepare_environment, which finds the peak, fixes the
 * scale, and then builds the background chain, the working panorama, the diffuse cells and the
 * source chain. The importance table comes last because it reads source level 0. Memory depends on
 * this order too: the panorama is swapped for a smaller one, then emptied, as soon as no later
 * step needs it.
 */
#include "apps/korvaine/src/environment/environment_preparation.h"

#include <Imath/half.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace korvaine::environment {
namespace {

constexpr double pi = std::numbers::pi;
// Totals at or below this count as an empty image for the importance table.
constexpr double empty_total = 2.220446049250313e-16;

float clamped(float value) {
  return std::isfinite(value) && value > 0 ? value : 0.0f;
}

// cos(π·y/h) − cos(π·(y+1)/h): the solid angle of a row up to the factor 2π / w.
double row_factor(std::uint32_t y, std::uint32_t height) {
  return std::cos(pi * y / height) - std::cos(pi * (y + 1.0) / height);
}

// The minus sign makes φ turn from +x towards −y: φ = θ = π / 2 gives (0, −1, 0).
std::array<float, 3> direction_of(double phi, double theta) {
  return {float(std::cos(phi) * std::sin(theta)), float(-std::sin(phi) * std::sin(theta)),
          float(std::cos(theta))};
}

// The filter both mip chains use: `read(x, y, c)` gives a source colour channel.
template <class Read, class Write>
void box_filter(std::uint32_t w, std::uint32_t h, std::uint32_t tw, std::uint32_t th, Read read,
                Write write) {
  std::vector<double> weights(h);
  for (std::uint32_t j = 0; j < h; ++j) weights[j] = row_factor(j, h);
  for (std::uint32_t y = 0; y < th; ++y) {
    const std::uint32_t y0 = std::min<std::uint64_t>(std::uint64_t{y} * h / th, h - 1);
    // When shrinking, a range ends where the next begins, so no row is skipped or counted twice: 5
    // rows into 2 gives rows 0–1 and 2–4. When enlarging, ranges could come out empty, which y0 +
    // 1 prevents.
    const std::uint32_t y1 = std::max<std::uint32_t>(std::uint64_t{y + 1} * h / th, y0 + 1);
    for (std::uint32_t x = 0; x < tw; ++x) {
      const std::uint32_t x0 = std::min<std::uint64_t>(std::uint64_t{x} * w / tw, w - 1);
      const std::uint32_t x1 = std::max<std::uint32_t>(std::uint64_t{x + 1} * w / tw, x0 + 1);
      double sum[3] = {0, 0, 0}, weight = 0;
      for (std::uint32_t j = y0; j < y1; ++j) {
        for (std::uint32_t i = x0; i < x1; ++i) {
          for (int c = 0; c < 3; ++c) sum[c] += weights[j] * read(i, j, c);
        }
        weight += weights[j] * (x1 - x0);
      }
      for (int c = 0; c < 3; ++c) write(x, y, c, weight > 0 ? sum[c] / weight : 0.0);
    }
  }
}

std::uint16_t to_half(double value) {
  return imath_float_to_half(float(value));
}

RgbaFloatImage blank_image(std::uint32_t w, std::uint32_t h) {
  RgbaFloatImage image{w, h, std::vector<float>(std::size_t{w} * h * 4)};
  for (std::size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 1.0f;
  return image;
}

// Vose's alias method: a draw picks a texel uniformly, keeps it with probability `threshold` and
// otherwise takes its alias. The weight is luminance times solid angle, so the many small texels
// near the poles are not oversampled.
std::vector<ImportanceSample> importance_table(const RgbaFloatImage& level) {
  const std::uint32_t w = level.width, h = level.height;
  const std::size_t n = std::size_t{w} * h;
  std::vector<double> p(n), texel_solid_angle(h);
  for (std::uint32_t y = 0; y < h; ++y) texel_solid_angle[y] = row_factor(y, h) * 2 * pi / w;
  double total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float* px = &level.pixels[i * 4];
    p[i] = luminance(px[0], px[1], px[2]) * texel_solid_angle[i / w];
    total += p[i];
  }
  // The negated test also catches NaN. With equal weights every scaled value is 1, so the pairing
  // loop does nothing and each texel stays its own alias.
  if (!(total > empty_total)) {
    std::fill(p.begin(), p.end(), 1.0);
    total = double(n);
  }
  std::vector<ImportanceSample> table(n);
  std::vector<double> scaled(n);
  std::vector<std::uint32_t> small, large;
  for (std::size_t i = 0; i < n; ++i) {
    scaled[i] = p[i] * double(n) / total;
    table[i].alias_index = std::uint32_t(i);
    (scaled[i] < 1 ? small : large).push_back(std::uint32_t(i));
  }
  // A texel below the mean fills the rest of its slot from one above it, and the donor gives up
  // that amount. Weights 1 and 3 scale to 0.5 and 1.5: texel 0 gets threshold 0.5 and alias 1,
  // texel 1 drops to 1.5 + 0.5 − 1 = 1. Leftovers, including those due to rounding, keep threshold
  // 1 and their own index.
  while (!small.empty() && !large.empty()) {
    const std::uint32_t s = small.back(), l = large.back();
    small.pop_back();
    large.pop_back();
    table[s].threshold = float(scaled[s]);
    table[s].alias_index = l;
    scaled[l] = scaled[l] + scaled[s] - 1;
    (scaled[l] >= 1 ? large : small).push_back(l);
  }
  // Dividing the texel's probability by its solid angle gives a density per steradian; `p` still
  // holds the weights from before the pairing.
  for (std::size_t i = 0; i < n; ++i) table[i].pdf = float(p[i] / total / texel_solid_angle[i / w]);
  return table;
}

// Divides by `scale` while summing, so it must be given the unscaled working panorama; source
// level 0 would be divided twice.
std::vector<DiffuseSample> diffuse_samples(const RgbaFloatImage& working,
                                           const EnvironmentRegions& regions, float scale) {
  constexpr std::uint32_t C = diffuse_grid_columns, R = diffuse_grid_rows;
  std::vector<DiffuseSample> samples(diffuse_sample_count);
  for (std::uint32_t i = 0; i < diffuse_sample_count; ++i) {
    const std::uint32_t x = i % C, y = i / C;
    const auto d = direction_of((x + 0.5) * 2 * pi / C, (y + 0.5) * pi / R);
    // The π of the solid angle cancels the division by π. Over the whole grid these weights add up
    // to 4.
    const double w = 2 * (std::cos(y * pi / R) - std::cos(y * pi / R + pi / R)) / C;
    samples[i].direction = {d[0], d[1], d[2], float(w)};
  }
  // Sums in double: a 2048 × 1024 panorama puts 256 pixels into each cell.
  std::vector<std::array<double, 9>> sums(diffuse_sample_count, std::array<double, 9>{});
  const std::uint32_t W = working.width, H = working.height;
  const auto inside = [](const EnvironmentRegion& r, double u, double v) {
    return u > r.min_u && u < r.max_u && v > r.min_v && v < r.max_v;
  };
  for (std::uint32_t y = 0; y < H; ++y) {
    const double weight = 2 * row_factor(y, H) / W / scale;
    const double v = (y + 0.5) / H;
    const std::size_t row_cell = std::size_t{C} * (std::uint64_t{y} * R / H);
    for (std::uint32_t x = 0; x < W; ++x) {
      const double u = (x + 0.5) / W;
      // The offset picks a triple within the cell: 0 room, 3 key, 6 fill. A pixel counts towards
      // one component, so no light is added twice. The two rectangles can overlap when their peaks
      // are close in height; the key then wins.
      const int part = inside(regions.key, u, v) ? 3 : inside(regions.fill, u, v) ? 6 : 0;
      std::array<double, 9>& cell = sums[row_cell + std::uint64_t{x} * C / W];
      const float* px = &working.pixels[(std::size_t{y} * W + x) * 4];
      for (int c = 0; c < 3; ++c) cell[part + c] += clamped(px[c]) * weight;
    }
  }
  for (std::uint32_t i = 0; i < diffuse_sample_count; ++i) {
    for (int c = 0; c < 3; ++c) {
      samples[i].room[c] = float(sums[i][c]);
      samples[i].key[c] = float(sums[i][3 + c]);
      samples[i].fill[c] = float(sums[i][6 + c]);
    }
  }
  return samples;
}

}  // namespace

// The floor applies to the weighted sum, not to the channels: (−1, 1, 0) gives 0.5026 and (1, −1,
// 0) gives 0.
double luminance(float r, float g, float b) {
  const double l = 0.2126 * double(r) + 0.7152 * double(g) + 0.0722 * double(b);
  return l > 0 ? l : 0.0;
}

RgbaFloatImage scaled_environment_copy(const RgbaFloatImage& image, float factor) {
  RgbaFloatImage out{image.width, image.height, std::vector<float>(image.pixels.size())};
  for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
    for (int c = 0; c < 3; ++c) out.pixels[i + c] = clamped(image.pixels[i + c]) * factor;
    out.pixels[i + 3] = 1.0f;
  }
  return out;
}

RgbaFloatImage downsample_equirectangular(const RgbaFloatImage& image, std::uint32_t width,
                                          std::uint32_t height) {
  RgbaFloatImage out = blank_image(width, height);
  if (image.width == 0 || image.height == 0) return out;
  const std::uint32_t w = image.width;
  box_filter(
      w, image.height, width, height,
      [&](std::uint32_t x, std::uint32_t y, int c) {
        return clamped(image.pixels[(std::size_t{y} * w + x) * 4 + c]);
      },
      [&](std::uint32_t x, std::uint32_t y, int c, double value) {
        out.pixels[(std::size_t{y} * width + x) * 4 + c] = float(value);
      });
  return out;
}

std::vector<HalfFloatLevel> background_half_float_mips(const RgbaFloatImage& image, float scale) {
  std::vector<HalfFloatLevel> levels;
  if (image.width == 0 || image.height == 0) return levels;
  const std::uint16_t one = to_half(1.0);
  HalfFloatLevel first{image.width, image.height, std::vector<std::uint16_t>(image.pixels.size())};
  for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
    for (int c = 0; c < 3; ++c) first.texels[i + c] = to_half(clamped(image.pixels[i + c]) / scale);
    first.texels[i + 3] = one;
  }
  levels.push_back(std::move(first));
  while (levels.back().width > 1 || levels.back().height > 1) {
    // `from` refers into `levels`, so the filter must finish before the push_back, which may move
    // the storage. Averages are taken from the previous level's rounded half floats.
    const HalfFloatLevel& from = levels.back();
    const std::uint32_t tw = std::max(from.width / 2, 1u), th = std::max(from.height / 2, 1u);
    HalfFloatLevel next{tw, th, std::vector<std::uint16_t>(std::size_t{tw} * th * 4, one)};
    box_filter(
        from.width, from.height, tw, th,
        [&](std::uint32_t x, std::uint32_t y, int c) {
          return double(
              imath_half_to_float(from.texels[(std::size_t{y} * from.width + x) * 4 + c]));
        },
        [&](std::uint32_t x, std::uint32_t y, int c, double value) {
          next.texels[(std::size_t{y} * tw + x) * 4 + c] = to_half(value);
        });
    levels.push_back(std::move(next));
  }
  return levels;
}

PreparedEnvironment prepare_environment(DecodedPanorama panorama,
                                        const EnvironmentRegions& regions) {
  PreparedEnvironment out;
  out.regions = regions;
  float peak = 0;
  for (std::size_t i = 0; i + 3 < panorama.pixels.size(); i += 4) {
    for (int c = 0; c < 3; ++c) peak = std::max(peak, clamped(panorama.pixels[i + c]));
  }
  // A peak of 65536 gives 65536 / 16384 = 4; a peak of 100 gives 1, so dim panoramas are not
  // brightened.
  out.scale = std::max(peak / stored_radiance_limit, 1.0f);
  out.background_mips = background_half_float_mips(panorama, out.scale);
  if (panorama.width > working_width_limit) {
    RgbaFloatImage working =
        downsample_equirectangular(panorama, working_width_limit, working_width_limit / 2);
    panorama = std::move(working);  // releases the full-resolution pixels
  }
  out.source_mips.push_back(scaled_environment_copy(panorama, 1.0f / out.scale));
  // Last reader of the working pixels; they are released right after, before the smaller levels
  // are allocated.
  out.diffuse_samples = diffuse_samples(panorama, regions, out.scale);
  panorama = {};
  while (out.source_mips.back().width > 1 || out.source_mips.back().height > 1) {
    const RgbaFloatImage& last = out.source_mips.back();
    RgbaFloatImage next = downsample_equirectangular(last, std::max(last.width / 2, 1u),
                                                     std::max(last.height / 2, 1u));
    out.source_mips.push_back(std::move(next));
  }
  out.importance_samples = importance_table(out.source_mips.front());
  return out;
}

PreparedEnvironment estimate_environment_lights(DecodedPanorama panorama) {
  const std::uint32_t W = panorama.width, H = panorama.height;
  const std::uint32_t C = std::min(W, 128u), R = std::min(H, 64u);
  LightEstimate estimate;
  EnvironmentRegions regions;
  if (C > 0 && R > 0) {
    std::vector<double> cells(std::size_t{C} * R, 0.0);
    for (std::uint32_t y = 0; y < H; ++y) {
      const std::size_t row = std::size_t{C} * (std::uint64_t{y} * R / H);
      for (std::uint32_t x = 0; x < W; ++x) {
        const float* px = &panorama.pixels[(std::size_t{y} * W + x) * 4];
        cells[row + std::uint64_t{x} * C / W] += luminance(px[0], px[1], px[2]);
      }
    }
    double sum = 0;
    for (double c : cells) sum += c;
    // Three times the mean cell, fixed before the first light is blanked out, so the second light
    // faces the same bar. An evenly lit panorama peaks near its mean and yields no light.
    const double threshold = sum / (double(C) * R) * 3;
    const std::uint32_t rx = std::max(C / 24, 1u), ry = std::max(R / 12, 1u);
    const std::uint32_t suppress_columns = C / 12, suppress_rows = R / 12;
    double first_peak = 0;
    for (int n = 0; n < 2; ++n) {
      std::size_t best = 0;
      for (std::size_t i = 0; i < cells.size(); ++i) {
        if (cells[i] >= cells[best]) best = i;
      }
      // Stopping at n = 0 also skips the second pass, so a fill implies a key.
      const double peak = cells[best];
      // A peak needs light in it: an all-black panorama has none.
      if (!(peak > 0) || peak < threshold || (n == 1 && peak < 0.25 * first_peak)) break;
      if (n == 0) first_peak = peak;
      const std::uint32_t c = std::uint32_t(best % C), r = std::uint32_t(best / C);
      EstimatedLight& light = n == 0 ? estimate.key : estimate.fill;
      light.present = 1;
      light.direction = direction_of((c + 0.5) * 2 * pi / C, (r + 0.5) * pi / R);
      EnvironmentRegion& region = n == 0 ? regions.key : regions.fill;
      // On the full grid rx and ry are 5: a peak in column 64 covers u from 59 / 128 to 70 / 128.
      // The comparisons keep the unsigned subtraction from wrapping, and a region is cut off at
      // the panorama's edge.
      region.min_u = float(double(c > rx ? c - rx : 0) / C);
      region.min_v = float(double(r > ry ? r - ry : 0) / R);
      region.max_u = float(double(std::min(c + rx + 1, C)) / C);
      region.max_v = float(double(std::min(r + ry + 1, R)) / R);
      for (std::uint32_t j = 0; j < R; ++j) {
        if ((j > r ? j - r : r - j) > suppress_rows) continue;
        for (std::uint32_t k = 0; k < C; ++k) {
          const std::uint32_t d = k > c ? k - c : c - k;
          // Column distance runs round the seam at u = 0: with c = 2, column 125 is 123 away one
          // way but 5 the other, so it is cleared. On the full grid this blanks 10 columns and 5
          // rows to either side, so that the key's surroundings are not picked as the fill.
          if (std::min(d, C - d) <= suppress_columns) cells[std::size_t{j} * C + k] = 0;
        }
      }
    }
  }
  PreparedEnvironment out = prepare_environment(std::move(panorama), regions);
  out.light_estimate = estimate;
  return out;
}

}  // namespace korvaine::environment
