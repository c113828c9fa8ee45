#include "apps/korvaine/src/gpu_2d_capture/capture_readback.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace korvaine::gpu_2d_capture {
namespace {

std::uint32_t capture_bytes_per_pixel(gpu::TextureFormat format) {
  switch (format) {
    case gpu::TextureFormat::rgba8_unorm:
    case gpu::TextureFormat::rgba8_srgb:
    case gpu::TextureFormat::bgra8_unorm:
    case gpu::TextureFormat::bgra8_srgb: return 4;
    case gpu::TextureFormat::rgba16f: return 8;
    default: return 0;
  }
}

float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = std::uint32_t{h & 0x8000u} << 16;
  const std::uint32_t exponent = (h >> 10) & 0x1F;
  const std::uint32_t mantissa = h & 0x3FF;
  std::uint32_t bits = 0;
  if (exponent == 0) {
    if (mantissa == 0) {
      bits = sign;
    } else {
      // Subnormal: normalise.
      int e = -1;
      std::uint32_t m = mantissa;
      do {
        ++e;
        m <<= 1;
      } while ((m & 0x400) == 0);
      bits = sign | (std::uint32_t(127 - 15 - e) << 23) | ((m & 0x3FF) << 13);
    }
  } else if (exponent == 31) {
    bits = sign | 0x7F800000u | (mantissa << 13);
  } else {
    bits = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
  }
  float out;
  std::memcpy(&out, &bits, sizeof out);
  return out;
}

float decode_srgb(float c) {
  const float m = std::abs(c);
  const float v = m <= 0.04045f ? m / 12.92f : std::pow((m + 0.055f) / 1.055f, 2.4f);
  return std::copysign(v, c);
}

}  // namespace

base::Result<CaptureLayout> plan_2d_capture(gpu::TextureFormat format, std::uint32_t width, std::uint32_t height,
                                            const CaptureLimits& limits) {
  if (width == 0 || height == 0) return base::make_error("The viewport has no drawable area");
  CaptureLayout layout;
  layout.bytes_per_pixel = capture_bytes_per_pixel(format);
  if (layout.bytes_per_pixel == 0) {
    return base::make_error(std::string("Unsupported 2D capture surface format: ") + gpu::format_name(format));
  }
  if (width > limits.max_texture_dimension_2d || height > limits.max_texture_dimension_2d) {
    return base::make_error("The viewport exceeds the GPU's maximum texture size");
  }
  const std::uint64_t row_bytes = std::uint64_t{width} * layout.bytes_per_pixel;
  if (row_bytes > 4'294'967'040ull) return base::make_error("The viewport row is too wide to capture");
  layout.row_pitch = static_cast<std::uint32_t>((row_bytes + 255) / 256 * 256);
  layout.readback_bytes = std::uint64_t{height} * layout.row_pitch;
  if (layout.readback_bytes > limits.max_buffer_size) {
    return base::make_error("The viewport exceeds the GPU's readback buffer limit");
  }
  std::uint64_t targets = 0;
  const std::uint64_t per_pixel = 5ull * layout.bytes_per_pixel + 16;
  if (__builtin_mul_overflow(std::uint64_t{width} * height, per_pixel, &targets) ||
      __builtin_add_overflow(targets, layout.readback_bytes, &layout.temporary_bytes)) {
    return base::make_error("The viewport export is too large to allocate safely");
  }
  if (layout.temporary_bytes > max_capture_temporary_bytes) {
    return base::make_error(
        "The viewport export needs over 2 GiB of temporary GPU memory; reduce the window size and try again");
  }
  return layout;
}

std::uint8_t encode_srgb_byte(float c) {
  float v = 0;
  if (!(c > 0)) {
    v = 0;
  } else if (c <= 0.0031308f) {
    v = c * 3294.6f;
  } else if (c > 1) {
    v = 255;
  } else {
    v = 269.025f * std::pow(c, 1.0f / 2.4f) - 14.025f;
  }
  return static_cast<std::uint8_t>(std::min(v + 0.5f, 255.0f));
}

ViewportCapture convert_capture_rows(gpu::TextureFormat format, std::span<const std::byte> mapped,
                                     std::uint32_t width, std::uint32_t height, std::uint32_t row_pitch,
                                     float sdr_white_scale) {
  ViewportCapture capture;
  capture.width = width;
  capture.height = height;
  const std::size_t pixels = std::size_t{width} * height;
  capture.rgba8.resize(pixels * 4);
  capture.linear.resize(pixels * 4);
  const bool half = format == gpu::TextureFormat::rgba16f;
  const bool bgra = format == gpu::TextureFormat::bgra8_unorm || format == gpu::TextureFormat::bgra8_srgb;
  const std::size_t bytes_per_pixel = half ? 8 : 4;
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::byte* row = mapped.data() + std::size_t{y} * row_pitch;
    if (std::size_t{y} * row_pitch + std::size_t{width} * bytes_per_pixel > mapped.size()) break;
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::size_t out = (std::size_t{y} * width + x) * 4;
      std::uint8_t* bytes = &capture.rgba8[out];
      float* linear = &capture.linear[out];
      if (half) {
        std::uint16_t h[4];
        std::memcpy(h, row + std::size_t{x} * 8, sizeof h);
        const float a = half_to_float(h[3]);
        const float divisor = std::max(std::clamp(a, 0.0f, 1.0f), 0.0001f) * sdr_white_scale;
        for (int c = 0; c < 3; ++c) {
          linear[c] = half_to_float(h[c]) / divisor;
          bytes[c] = encode_srgb_byte(linear[c]);
        }
        linear[3] = a;
        bytes[3] = a > 0 ? static_cast<std::uint8_t>(std::min(std::round(a * 255.0f), 255.0f)) : 0;
      } else {
        std::uint8_t p[4];
        std::memcpy(p, row + std::size_t{x} * 4, sizeof p);
        if (bgra) std::swap(p[0], p[2]);
        const float a = p[3] / 255.0f;
        const float divisor = std::max(a, 0.0001f);
        for (int c = 0; c < 3; ++c) {
          linear[c] = std::clamp(decode_srgb(p[c] / 255.0f) / divisor, 0.0f, 1.0f);
          bytes[c] = encode_srgb_byte(linear[c]);
        }
        linear[3] = a;
        bytes[3] = p[3];
      }
    }
  }
  return capture;
}

}  // namespace korvaine::gpu_2d_capture
