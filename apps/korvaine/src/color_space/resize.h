// Resizing of 8-bit images with a separable tent (triangle) filter: in linear light for
// sRGB-encoded colour, on the stored values for data and grey images. Pure functions, safe
// from any thread; they never fail.
#pragma once

#include <cstdint>
#include <vector>

#include "formats/images/image.h"

namespace korvaine::color_space {

struct ResampleTap {
  std::uint32_t source = 0;
  float weight = 0.0f;
};

// Taps of every target index: target i uses taps[offsets[i] .. offsets[i + 1]). With scale
// s = source / target and support r = max(s, 1) (f32), target i centres at c = (i + 0.5)·s and
// takes the sources j in [max(floor(c − r), 0), min(ceil(c + r), source)) with weight
// max(1 − |(j + 0.5 − c) / r|, 0); zero weights are dropped and the rest divided by their sum.
struct ResampleWeights {
  std::vector<std::uint32_t> offsets;
  std::vector<ResampleTap> taps;
};
ResampleWeights resample_tent_weights(std::uint32_t source_size, std::uint32_t target_size);

// An sRGB RGBA8 image (straight alpha) resized in linear light: colour through the
// sRGB-to-linear table, alpha as a / 255, neither premultiplied; results are re-encoded through
// the 65,536-entry table. The same size returns a copy; a zero side on either image gives an
// all-zero image of the target size. A source of another layout is converted to RGBA8 first.
// The result carries the sRGB description.
images::Image resize_srgb_rgba8(const images::Image& source, std::uint32_t target_width,
                                std::uint32_t target_height);

// An 8-bit image (grey, grey with alpha, RGB or RGBA) resized on its stored values with the
// same tent weights; other layouts are converted to RGBA8 first. Same size and zero-side rules
// as resize_srgb_rgba8; the colour description is kept.
images::Image resize_tent_u8(const images::Image& source, std::uint32_t target_width,
                             std::uint32_t target_height);

}  // namespace korvaine::color_space
