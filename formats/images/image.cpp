/*
 * Defines what each PixelLayout means in channels, sample type and bytes, and converts images to
 * 8-bit RGBA or grey. Sizes are derived from channel_count and sample_type, so a new layout needs
 * a case in both and in layout_name. The two conversions share one path: copy size and colour
 * description, bound the pixels that may be read, then reduce each sample to 8 bits. Their output
 * has the full width × height even when the source buffer is short; the pixels it lacks stay zero.
 */
#include "formats/images/image.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace korvaine::images {

std::uint32_t channel_count(PixelLayout layout) {
  switch (layout) {
    case PixelLayout::grey8:
    case PixelLayout::grey16:
      return 1;
    case PixelLayout::grey_alpha8:
    case PixelLayout::grey_alpha16:
      return 2;
    case PixelLayout::rgb8:
    case PixelLayout::rgb16:
    case PixelLayout::rgb32f:
      return 3;
    case PixelLayout::rgba8:
    case PixelLayout::rgba16:
    case PixelLayout::rgba32f:
      return 4;
  }
  // Reached only by a value that is no enumerator. The switch has no default, so compilers can
  // warn when a new layout is not handled.
  return 4;
}

SampleType sample_type(PixelLayout layout) {
  switch (layout) {
    case PixelLayout::grey8:
    case PixelLayout::grey_alpha8:
    case PixelLayout::rgb8:
    case PixelLayout::rgba8:
      return SampleType::u8;
    case PixelLayout::grey16:
    case PixelLayout::grey_alpha16:
    case PixelLayout::rgb16:
    case PixelLayout::rgba16:
      return SampleType::u16;
    case PixelLayout::rgb32f:
    case PixelLayout::rgba32f:
      return SampleType::f32;
  }
  return SampleType::u8;
}

std::uint32_t bytes_per_sample(PixelLayout layout) {
  switch (sample_type(layout)) {
    case SampleType::u8:
      return 1;
    case SampleType::u16:
      return 2;
    case SampleType::f32:
      return 4;
  }
  return 1;
}

std::uint32_t bytes_per_pixel(PixelLayout layout) {
  // For example rgba16 gives 4 × 2 = 8 and rgb32f gives 3 × 4 = 12. The result is never zero,
  // which check_decode_size relies on when it divides by it.
  return channel_count(layout) * bytes_per_sample(layout);
}

bool has_alpha(PixelLayout layout) {
  std::uint32_t n = channel_count(layout);
  return n == 2 || n == 4;
}

const char* layout_name(PixelLayout layout) {
  switch (layout) {
    case PixelLayout::grey8:
      return "8-bit grey";
    case PixelLayout::grey_alpha8:
      return "8-bit grey with alpha";
    case PixelLayout::rgb8:
      return "8-bit RGB";
    case PixelLayout::rgba8:
      return "8-bit RGBA";
    case PixelLayout::grey16:
      return "16-bit grey";
    case PixelLayout::grey_alpha16:
      return "16-bit grey with alpha";
    case PixelLayout::rgb16:
      return "16-bit RGB";
    case PixelLayout::rgba16:
      return "16-bit RGBA";
    case PixelLayout::rgb32f:
      return "32-bit float RGB";
    case PixelLayout::rgba32f:
      return "32-bit float RGBA";
  }
  return "unknown";
}

bool Image::is_consistent() const {
  // Exact equality: a buffer that is too long is as inconsistent as one that is too short.
  return pixels.size() == row_bytes() * height;
}

namespace {

// Reads sample `index` of the buffer as an 8-bit value.
inline std::uint8_t sample_u8(const std::uint8_t* data, SampleType type, std::size_t index) {
  switch (type) {
    case SampleType::u8:
      return data[index];
    case SampleType::u16: {
      // `index` counts samples, not bytes. memcpy reads the value without assuming that the byte
      // buffer is aligned for it.
      std::uint16_t v;
      std::memcpy(&v, data + index * 2, 2);
      // Adding half the divisor rounds to nearest: 128 gives 65407 / 65535 = 0, 129 gives 65662 /
      // 65535 = 1, and 65535 gives 255. The largest sum stays well inside 32 bits.
      return static_cast<std::uint8_t>((std::uint32_t{v} * 255 + 32767) / 65535);
    }
    case SampleType::f32: {
      float v;
      std::memcpy(&v, data + index * 4, 4);
      // Written as a negation because every comparison with NaN is false; `v <= 0` would let NaN
      // through to the integer cast, which is undefined for it.
      if (!(v > 0.0f)) return 0;  // negative values and NaN
      if (v >= 1.0f) return 255;
      return static_cast<std::uint8_t>(std::min(std::round(v * 255.0f), 255.0f));
    }
  }
  return 0;
}

inline std::uint8_t luma(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  // The weights add up to 1, so equal inputs keep their value; pure green 255 gives 182.376,
  // stored as 182. The min guards the cast against a sum that float rounding pushes above 255.
  float y = 0.2126f * r + 0.7152f * g + 0.0722f * b;
  return static_cast<std::uint8_t>(std::min(std::round(y), 255.0f));
}

// The conversion of `image` to `layout`: its size and colour description, no pixels yet.
Image converted_shell(const Image& image, PixelLayout layout) {
  Image out;
  out.layout = layout;
  out.width = image.width;
  out.height = image.height;
  out.color = image.color;
  return out;
}

// The pixels a conversion reads: width × height, or fewer when the buffer holds fewer whole
// pixels. A longer buffer is read no further than width × height: the output has that size.
std::size_t converted_pixel_count(const Image& image) {
  const std::size_t pixels = std::size_t{image.width} * image.height;
  if (image.is_consistent()) return pixels;
  // For example, a 4 × 4 rgb8 image needs 48 bytes; with only 32 present, 32 / 3 = 10 whole pixels
  // are read.
  return std::min(pixels, image.pixels.size() / std::max(bytes_per_pixel(image.layout), 1u));
}

}  // namespace

Image to_rgba8(const Image& image) {
  Image out = converted_shell(image, PixelLayout::rgba8);
  const std::size_t count = converted_pixel_count(image);
  // Only a consistent buffer is copied as it is. An RGBA8 image with a wrong length goes through
  // the loop, so the output still gets the exact size.
  if (image.layout == PixelLayout::rgba8 && image.is_consistent()) {
    out.pixels = image.pixels;
    return out;
  }
  // Pixels beyond `count` keep these zeros and come out as transparent black.
  out.pixels.assign(std::size_t{image.width} * image.height * 4, 0);
  std::uint32_t channels = channel_count(image.layout);
  SampleType type = sample_type(image.layout);
  const std::uint8_t* src = image.pixels.data();
  std::uint8_t* dst = out.pixels.data();
  for (std::size_t p = 0; p < count; ++p) {
    // `s` is a sample index and `d` a byte position: for pixel 2 of an rgb16 image s is 6, and d
    // is 8 bytes into the output.
    std::size_t s = p * channels;
    std::uint8_t* d = dst + p * 4;
    // One or two channels means grey, with alpha as the second sample; three or four means colour.
    if (channels <= 2) {
      std::uint8_t g = sample_u8(src, type, s);
      d[0] = d[1] = d[2] = g;
      d[3] = channels == 2 ? sample_u8(src, type, s + 1) : 255;
    } else {
      d[0] = sample_u8(src, type, s);
      d[1] = sample_u8(src, type, s + 1);
      d[2] = sample_u8(src, type, s + 2);
      d[3] = channels == 4 ? sample_u8(src, type, s + 3) : 255;
    }
  }
  return out;
}

Image to_grey8(const Image& image) {
  Image out = converted_shell(image, PixelLayout::grey8);
  const std::size_t count = converted_pixel_count(image);
  out.pixels.assign(std::size_t{image.width} * image.height, 0);
  std::uint32_t channels = channel_count(image.layout);
  SampleType type = sample_type(image.layout);
  const std::uint8_t* src = image.pixels.data();
  for (std::size_t p = 0; p < count; ++p) {
    std::size_t s = p * channels;
    if (channels <= 2) {
      out.pixels[p] = sample_u8(src, type, s);
    } else {
      // Colour samples are reduced to 8 bits before weighting, so wide samples are rounded twice.
      // A fourth sample, the alpha, is not read.
      out.pixels[p] =
          luma(sample_u8(src, type, s), sample_u8(src, type, s + 1), sample_u8(src, type, s + 2));
    }
  }
  return out;
}

}  // namespace korvaine::images
