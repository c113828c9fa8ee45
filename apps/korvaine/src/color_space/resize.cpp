/*
 * Resizes 8-bit images in two passes, across columns and then down rows, with one set of tent
 * weights per axis. Both public resizers first convert an input they cannot read and call
 * themselves again, then return early for an equal size or a zero side. Otherwise they give
 * run_tent an allocated target and a pair of load and store lambdas. Those lambdas decide whether
 * samples are averaged as linear light or as stored numbers. Values stay in float through both
 * passes and are rounded once, at the store.
 */
#include "apps/korvaine/src/color_space/resize.h"

#include <algorithm>
#include <cmath>

#include "apps/korvaine/src/color_space/srgb_tables.h"

namespace korvaine::color_space {

// Shrinking 4 to 2 gives scale 2 and support 2. Target 0 centres at 1, its window -1 to 3 is
// clipped to sources 0 to 2, and the raw weights 0.75, 0.75, 0.25 divide by 1.75 into 3/7, 3/7,
// 1/7.
ResampleWeights resample_tent_weights(std::uint32_t source_size, std::uint32_t target_size) {
  ResampleWeights weights;
  weights.offsets.reserve(std::size_t{target_size} + 1);
  weights.offsets.push_back(0);
  if (source_size == 0 || target_size == 0) {
    // A zero side still yields target_size + 1 offsets, all 0, so reading offsets[i + 1] stays in
    // range and each target has an empty tap list.
    weights.offsets.resize(std::size_t{target_size} + 1, 0);
    return weights;
  }
  float scale = static_cast<float>(source_size) / static_cast<float>(target_size);
  // The floor of 1 makes enlarging blend neighbouring samples; with a support equal to a scale
  // below 1, some targets could miss every source centre and have no weight to divide by.
  float support = std::max(scale, 1.0f);
  for (std::uint32_t i = 0; i < target_size; ++i) {
    float centre = (static_cast<float>(i) + 0.5f) * scale;
    // Signed because the window can start before the first source, as in the -1 above; the clamps
    // below bring it into range before the cast to an unsigned index.
    auto first = static_cast<std::int64_t>(std::floor(centre - support));
    auto last = static_cast<std::int64_t>(std::ceil(centre + support));
    first = std::max<std::int64_t>(first, 0);
    last = std::min<std::int64_t>(last, source_size);
    std::size_t begin = weights.taps.size();
    float sum = 0.0f;
    for (std::int64_t j = first; j < last; ++j) {
      float w = std::max(1.0f - std::abs((static_cast<float>(j) + 0.5f - centre) / support), 0.0f);
      if (w > 0.0f) {
        weights.taps.push_back({static_cast<std::uint32_t>(j), w});
        sum += w;
      }
    }
    // Every target centre lies inside the source, so sum ≥ 0.5.
    for (std::size_t k = begin; k < weights.taps.size(); ++k) weights.taps[k].weight /= sum;
    weights.offsets.push_back(static_cast<std::uint32_t>(weights.taps.size()));
  }
  return weights;
}

namespace {

// Runs the separable filter over 8-bit samples with `channels` per pixel. `load(c, byte)`
// maps a stored sample of channel c to the filtered domain, `store(c, value)` maps back.
// Horizontal results are cached per source row in a ring: each target row reads a contiguous,
// non-decreasing window of source rows, and the cached sums equal what the direct form would
// compute, so the result does not depend on the cache.
template <class Load, class Store>
void run_tent(const images::Image& source, images::Image& target, std::uint32_t channels, Load load,
              Store store) {
  std::uint32_t ws = source.width, hs = source.height, wd = target.width, hd = target.height;
  ResampleWeights columns = resample_tent_weights(ws, wd);
  ResampleWeights rows = resample_tent_weights(hs, hd);
  // The widest row window sets the ring size. The rows of one window are consecutive, so modulo
  // the ring they land in different slots and cannot overwrite each other. Starting at 1 keeps the
  // modulo defined.
  std::size_t ring = 1;
  for (std::uint32_t y = 0; y < hd; ++y)
    ring = std::max<std::size_t>(ring, rows.offsets[y + 1] - rows.offsets[y]);
  std::size_t row_values = std::size_t{wd} * channels;
  std::vector<float> cache(ring * row_values);
  // Source rows are unsigned, so -1 matches none and each slot is filled on first use.
  std::vector<std::int64_t> cached_row(ring, -1);
  std::vector<float> accumulator(row_values);
  const std::uint8_t* src = source.pixels.data();
  std::size_t src_stride = std::size_t{ws} * channels;
  for (std::uint32_t y = 0; y < hd; ++y) {
    std::fill(accumulator.begin(), accumulator.end(), 0.0f);
    for (std::uint32_t t = rows.offsets[y]; t < rows.offsets[y + 1]; ++t) {
      const ResampleTap& row_tap = rows.taps[t];
      // With a ring of 3, source rows 0, 1 and 2 fill slots 0, 1 and 2, and row 3 then replaces
      // row 0, which a window reaching row 3 no longer includes.
      std::size_t slot = row_tap.source % ring;
      float* horizontal = cache.data() + slot * row_values;
      if (cached_row[slot] != row_tap.source) {
        const std::uint8_t* line = src + row_tap.source * src_stride;
        for (std::uint32_t x = 0; x < wd; ++x) {
          // Four sums bound the channel count: a layout with more channels would write past this
          // array.
          float sums[4] = {0, 0, 0, 0};
          for (std::uint32_t k = columns.offsets[x]; k < columns.offsets[x + 1]; ++k) {
            const ResampleTap& tap = columns.taps[k];
            const std::uint8_t* pixel = line + std::size_t{tap.source} * channels;
            for (std::uint32_t c = 0; c < channels; ++c) sums[c] += tap.weight * load(c, pixel[c]);
          }
          for (std::uint32_t c = 0; c < channels; ++c)
            horizontal[std::size_t{x} * channels + c] = sums[c];
        }
        cached_row[slot] = row_tap.source;
      }
      for (std::size_t i = 0; i < row_values; ++i) accumulator[i] += row_tap.weight * horizontal[i];
    }
    // Rows are packed without padding, and row_values is a multiple of channels, so i % channels
    // recovers the channel of each value.
    std::uint8_t* out = target.pixels.data() + std::size_t{y} * row_values;
    for (std::size_t i = 0; i < row_values; ++i)
      out[i] = store(static_cast<std::uint32_t>(i % channels), accumulator[i]);
  }
}

// Layout and width are set before row_bytes() is asked for the allocation size. The zero fill is
// itself the result when a caller stops at a zero side.
images::Image zero_target(const images::Image& source, images::PixelLayout layout,
                          std::uint32_t width, std::uint32_t height) {
  images::Image target;
  target.layout = layout;
  target.width = width;
  target.height = height;
  target.color = source.color;
  target.pixels.assign(target.row_bytes() * height, 0);
  return target;
}

}  // namespace

images::Image resize_srgb_rgba8(const images::Image& input, std::uint32_t wd, std::uint32_t hd) {
  // The recursion ends after one step because the converted image is expected to be consistent
  // RGBA8.
  if (input.layout != images::PixelLayout::rgba8 || !input.is_consistent()) {
    return resize_srgb_rgba8(images::to_rgba8(input), wd, hd);
  }
  if (input.width == wd && input.height == hd) return input;
  images::Image target = zero_target(input, images::PixelLayout::rgba8, wd, hd);
  // Replaces the description copied from the source, ahead of the zero-side return so that the
  // empty result carries it too.
  target.color = images::ColorDescription{};
  if (wd == 0 || hd == 0 || input.width == 0 || input.height == 0) return target;
  const SrgbToLinearTable& to_linear = init_srgb_to_linear_table();
  const LinearToSrgbTable& to_srgb = init_linear_to_srgb_u8_table();
  run_tent(
      input, target, 4,
      [&](std::uint32_t c, std::uint8_t v) { return c == 3 ? v / 255.0f : to_linear[v]; },
      [&](std::uint32_t c, float v) -> std::uint8_t {
        float clamped = std::clamp(v, 0.0f, 1.0f);  // NaN cannot arise: weights are finite
        if (c == 3)
          return static_cast<std::uint8_t>(std::min(std::round(clamped * 255.0f), 255.0f));
        // The clamp keeps the index within 0 to 65535. Black and white averaged equally give 0.5,
        // index 32768 and byte 188, where resize_tent_u8 would give 128.
        return to_srgb[static_cast<std::size_t>(std::round(clamped * 65535.0f))];
      });
  return target;
}

images::Image resize_tent_u8(const images::Image& input, std::uint32_t wd, std::uint32_t hd) {
  if (images::sample_type(input.layout) != images::SampleType::u8 || !input.is_consistent()) {
    return resize_tent_u8(images::to_rgba8(input), wd, hd);
  }
  if (input.width == wd && input.height == hd) return input;
  // Keeps the input's layout and colour description, since stored values are averaged without
  // being interpreted.
  images::Image target = zero_target(input, input.layout, wd, hd);
  if (wd == 0 || hd == 0 || input.width == 0 || input.height == 0) return target;
  run_tent(
      input, target, images::channel_count(input.layout),
      [](std::uint32_t, std::uint8_t v) { return static_cast<float>(v); },
      [](std::uint32_t, float v) -> std::uint8_t {
        // Clamping comes before the cast because rounding in the weights can push a sum slightly
        // above 255.
        return static_cast<std::uint8_t>(std::round(std::clamp(v, 0.0f, 255.0f)));
      });
  return target;
}

}  // namespace korvaine::color_space
