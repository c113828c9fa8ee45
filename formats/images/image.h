// Image: a block of decoded pixels with its layout and colour description. What the decoders
// produce and what the encoders take. A plain value that owns its pixels; safe to move between
// threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace korvaine::images {

// Channel arrangement and sample type. 16-bit samples are native-endian std::uint16_t and
// float samples native float, both stored in the byte buffer.
enum class PixelLayout : std::uint8_t {
  grey8,
  grey_alpha8,
  rgb8,
  rgba8,
  grey16,
  grey_alpha16,
  rgb16,
  rgba16,
  rgb32f,
  rgba32f,
};

enum class SampleType : std::uint8_t { u8, u16, f32 };

std::uint32_t channel_count(PixelLayout layout);
SampleType sample_type(PixelLayout layout);
std::uint32_t bytes_per_sample(PixelLayout layout);
std::uint32_t bytes_per_pixel(PixelLayout layout);
bool has_alpha(PixelLayout layout);
const char* layout_name(PixelLayout layout);

// ITU-T H.273 code points. The default is sRGB: BT.709 primaries, sRGB transfer, identity
// matrix (RGB), full range.
struct ColorDescription {
  std::uint8_t primaries = 1;
  std::uint8_t transfer = 13;
  std::uint8_t matrix = 0;
  bool full_range = true;
  bool operator==(const ColorDescription&) const = default;
};

struct Image {
  PixelLayout layout = PixelLayout::rgba8;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // rows from the top, no padding
  ColorDescription color;

  std::size_t row_bytes() const { return std::size_t{width} * bytes_per_pixel(layout); }
  // True when the buffer holds exactly width × height pixels of the layout.
  bool is_consistent() const;
};

// The image as 8-bit RGBA with straight alpha. Grey is replicated; a missing alpha becomes 255;
// 16-bit samples are rounded to 8 bits (v / 257); float samples are clamped to 0..1, scaled by
// 255 and rounded (no transfer function is applied). The colour description is kept.
Image to_rgba8(const Image& image);

// The image as 8-bit grey: RGB is reduced by its BT.709 luma weights (0.2126, 0.7152, 0.0722)
// applied to the stored values; alpha is dropped. Same sample rules as to_rgba8.
Image to_grey8(const Image& image);

}  // namespace korvaine::images
