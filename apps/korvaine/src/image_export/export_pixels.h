// The pixel conversions of the image export: what each encoder takes from the captured RGBA8
// (sRGB, straight alpha) and linear RGBA float pixels, and the compositing of a capture over
// the viewer background for opaque exports. Pure functions that allocate their output once;
// any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace korvaine::image_export {

// RGB8 over black: each colour channel c with alpha a becomes (c × a + 127) / 255 (integers).
std::vector<std::uint8_t> rgba_to_rgb_over_black(std::span<const std::uint8_t> rgba);

// OpenEXR-ready floats: NaN, infinities and negative values become 0; colour is limited to the
// largest finite float and alpha (every fourth value) to 1.
std::vector<float> clamp_hdr_export_floats(std::span<const float> rgba);

// RGBA8 to linear floats: colour decoded from sRGB, alpha / 255.
std::vector<float> srgb_bytes_to_linear_floats(std::span<const std::uint8_t> rgba);

// Makes a capture opaque over the background `rgb` (sRGB bytes), in place: each 8-bit colour
// channel becomes (a·c + (255 − a)·bg + 127) / 255 (integers, truncating) and alpha 255; each
// float pixel c·a' + bg_linear·(1 − a') with a' its alpha clamped to 0..1, and alpha 1.
void composite_over_background(std::span<std::uint8_t> rgba8, std::span<float> linear_rgba,
                               std::array<std::uint8_t, 3> rgb);

}  // namespace korvaine::image_export
