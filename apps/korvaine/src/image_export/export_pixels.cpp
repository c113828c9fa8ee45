#include "apps/korvaine/src/image_export/export_pixels.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "apps/korvaine/src/color_space/srgb_tables.h"

namespace korvaine::image_export {

std::vector<std::uint8_t> rgba_to_rgb_over_black(std::span<const std::uint8_t> rgba) {
  std::vector<std::uint8_t> rgb(rgba.size() / 4 * 3);
  for (std::size_t p = 0; p < rgba.size() / 4; ++p) {
    const unsigned a = rgba[p * 4 + 3];
    for (int c = 0; c < 3; ++c) rgb[p * 3 + c] = static_cast<std::uint8_t>((rgba[p * 4 + c] * a + 127) / 255);
  }
  return rgb;
}

std::vector<float> clamp_hdr_export_floats(std::span<const float> rgba) {
  std::vector<float> out(rgba.size());
  constexpr float largest = std::numeric_limits<float>::max();
  for (std::size_t i = 0; i < rgba.size(); ++i) {
    const float v = rgba[i];
    out[i] = !std::isfinite(v) || v < 0 ? 0.0f : std::min(v, i % 4 == 3 ? 1.0f : largest);
  }
  return out;
}

std::vector<float> srgb_bytes_to_linear_floats(std::span<const std::uint8_t> rgba) {
  const color_space::SrgbToLinearTable& to_linear = color_space::init_srgb_to_linear_table();
  std::vector<float> out(rgba.size());
  for (std::size_t i = 0; i < rgba.size(); ++i) {
    out[i] = i % 4 == 3 ? rgba[i] / 255.0f : to_linear[rgba[i]];
  }
  return out;
}

void composite_over_background(std::span<std::uint8_t> rgba8, std::span<float> linear_rgba,
                               std::array<std::uint8_t, 3> rgb) {
  for (std::size_t p = 0; p < rgba8.size() / 4; ++p) {
    std::uint8_t* px = &rgba8[p * 4];
    const unsigned a = px[3];
    for (int c = 0; c < 3; ++c) px[c] = static_cast<std::uint8_t>((a * px[c] + (255 - a) * rgb[c] + 127) / 255);
    px[3] = 255;
  }
  const std::array<float, 3> bg{static_cast<float>(color_space::srgb_decode(rgb[0] / 255.0)),
                                static_cast<float>(color_space::srgb_decode(rgb[1] / 255.0)),
                                static_cast<float>(color_space::srgb_decode(rgb[2] / 255.0))};
  for (std::size_t p = 0; p < linear_rgba.size() / 4; ++p) {
    float* px = &linear_rgba[p * 4];
    const float a = std::clamp(std::isnan(px[3]) ? 0.0f : px[3], 0.0f, 1.0f);
    for (int c = 0; c < 3; ++c) px[c] = px[c] * a + bg[c] * (1 - a);
    px[3] = 1;
  }
}

}  // namespace korvaine::image_export
