// Helpers of the full-screen pass tests: small images uploaded as textures, one-triangle draws
// into a fresh target read back as floats, a CPU bilinear sampler with clamp-to-edge that
// matches the GPU's, and the output images written as test artifacts (PFM, in
// $KORVAINE_TEST_ARTIFACTS or artifacts/ under the test's working folder).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/platform/gpu/gpu_test_support.h"

namespace korvaine::gpu_3d_renderer::testing {

using Rgba = std::array<float, 4>;

// A width × height image of RGBA floats, row-major from the top.
struct Image {
  std::uint32_t width = 0, height = 0;
  std::vector<Rgba> texels;
  Rgba& at(std::uint32_t x, std::uint32_t y) { return texels[std::size_t(y) * width + x]; }
  // Clamped to the image, as clamp-to-edge sampling reads it.
  const Rgba& texel(int x, int y) const {
    x = std::clamp(x, 0, int(width) - 1);
    y = std::clamp(y, 0, int(height) - 1);
    return texels[std::size_t(y) * width + x];
  }
  static Image filled(std::uint32_t w, std::uint32_t h, Rgba value = {}) {
    return {w, h, std::vector<Rgba>(std::size_t(w) * h, value)};
  }
};

// Round to nearest even half float (normal and subnormal range; no NaN inputs).
inline std::uint16_t float_to_half(float f) {
  const std::uint32_t x = std::bit_cast<std::uint32_t>(f);
  const std::uint32_t sign = (x >> 16) & 0x8000u;
  const float a = std::fabs(f);
  if (a >= 65520.0f) return std::uint16_t(sign | 0x7C00u);
  if (a < 6.103515625e-05f) {  // subnormal: multiples of 2^-24
    return std::uint16_t(sign | std::uint32_t(std::nearbyint(a * 16777216.0f)));
  }
  std::uint32_t bits = std::bit_cast<std::uint32_t>(a);
  const std::uint32_t round = 0xFFFu + ((bits >> 13) & 1u);
  bits += round;
  return std::uint16_t(sign | (((bits >> 23) - 112u) << 10) | ((bits >> 13) & 0x3FFu));
}

// The value a half-float texture stores for f.
inline float as_half(float f) { return gpu::testing::half_to_float(float_to_half(f)); }

inline Image rounded_to_half(Image image) {
  for (Rgba& t : image.texels)
    for (float& c : t) c = as_half(c);
  return image;
}

struct Uploaded {
  gpu::Texture texture;
  gpu::TextureView view;
};

// rgba16f, r8_unorm (red channel × 255) or d32f (red channel) from an image; 2D-array views
// for `layers` > 1 or when `array_view` is set (layers repeat the image).
inline Uploaded upload(const gpu::Device& device, const Image& image, gpu::TextureFormat format,
                       std::uint32_t layers = 1, bool array_view = false) {
  std::vector<std::byte> bytes;
  for (std::uint32_t layer = 0; layer < layers; ++layer) {
    for (const Rgba& t : image.texels) {
      if (format == gpu::TextureFormat::rgba16f) {
        for (float c : t) {
          const std::uint16_t h = float_to_half(c);
          bytes.push_back(std::byte(h & 0xFF));
          bytes.push_back(std::byte(h >> 8));
        }
      } else if (format == gpu::TextureFormat::r8_unorm) {
        bytes.push_back(std::byte(std::lround(std::clamp(t[0], 0.0f, 1.0f) * 255.0f)));
      } else {
        std::byte b[4];
        std::memcpy(b, &t[0], 4);
        bytes.insert(bytes.end(), b, b + 4);
      }
    }
  }
  auto texture = device.create_texture(
      {.label = "korvaine test input",
       .size = {image.width, image.height, layers},
       .format = format,
       .usage = gpu::TextureUsage::texture_binding | gpu::TextureUsage::copy_dst});
  EXPECT_TRUE(texture) << texture.error();
  device.queue().write_texture({.texture = &*texture}, bytes, {},
                               {image.width, image.height, layers});
  auto view = texture->create_view(
      {.dimension = (layers > 1 || array_view) ? gpu::TextureViewDimension::d2_array
                                               : gpu::TextureViewDimension::d2});
  EXPECT_TRUE(view) << view.error();
  return {std::move(*texture), std::move(*view)};
}

// Texels of a readback as floats (rgba16f, rgba8 formats, r8 into the red channel).
inline Image decode(const std::vector<std::byte>& bytes, std::uint32_t w, std::uint32_t h,
                    gpu::TextureFormat format) {
  Image image = Image::filled(w, h);
  const bool bgra = format == gpu::TextureFormat::bgra8_unorm ||
                    format == gpu::TextureFormat::bgra8_srgb;
  for (std::size_t i = 0; i < image.texels.size(); ++i) {
    Rgba& t = image.texels[i];
    if (format == gpu::TextureFormat::rgba16f) {
      for (int c = 0; c < 4; ++c) {
        std::uint16_t half;
        std::memcpy(&half, &bytes[i * 8 + c * 2], 2);
        t[c] = gpu::testing::half_to_float(half);
      }
    } else if (format == gpu::TextureFormat::r8_unorm) {
      t = {float(bytes[i]) / 255.0f, 0, 0, 1};
    } else {
      for (int c = 0; c < 4; ++c) t[c] = float(bytes[i * 4 + c]);  // code values
      if (bgra) std::swap(t[0], t[2]);
    }
  }
  return image;
}

struct Draw {
  const gpu::RenderPipeline* pipeline = nullptr;
  std::vector<const gpu::BindGroup*> groups;
  std::uint32_t width = 1, height = 1;
  gpu::TextureFormat format = gpu::TextureFormat::rgba16f;
  bool with_depth = false;  // a depth attachment for pipelines made with one
};

// Draws one full-screen triangle into a cleared target and reads it back.
inline Image draw_fullscreen(const gpu::Device& device, const Draw& d) {
  auto target = device.create_texture(
      {.label = "korvaine test target",
       .size = {d.width, d.height, 1},
       .format = d.format,
       .usage = gpu::TextureUsage::render_attachment | gpu::TextureUsage::copy_src});
  EXPECT_TRUE(target) << target.error();
  auto view = target->create_view();
  gpu::Texture depth;
  gpu::TextureView depth_view;
  if (d.with_depth) {
    depth = std::move(*device.create_texture({.label = "korvaine test depth",
                                              .size = {d.width, d.height, 1},
                                              .format = gpu::TextureFormat::d32f,
                                              .usage = gpu::TextureUsage::render_attachment}));
    depth_view = std::move(*depth.create_view());
  }
  auto encoder = device.create_command_encoder("korvaine test draw");
  {
    gpu::RenderPassDescriptor pass{.label = "korvaine test pass",
                                   .color_attachments = {{.view = &*view}}};
    if (d.with_depth) pass.depth_stencil_attachment = gpu::RenderPassDepthAttachment{.view = &depth_view};
    gpu::RenderPass rp = encoder.begin_render_pass(pass);
    rp.set_pipeline(*d.pipeline);
    for (std::uint32_t i = 0; i < d.groups.size(); ++i) rp.set_bind_group(i, *d.groups[i]);
    rp.draw(3);
    rp.end();
  }
  gpu::testing::submit(device, encoder);
  return decode(gpu::testing::read_texture(device, *target), d.width, d.height, d.format);
}

inline Image read_image(const gpu::Device& device, const gpu::Texture& texture) {
  return decode(gpu::testing::read_texture(device, texture), texture.size().width,
                texture.size().height, texture.format());
}

// Bilinear sample with clamp-to-edge at normalised (u, v), texel centres at half integers.
inline Rgba bilinear(const Image& image, float u, float v) {
  const float x = u * float(image.width) - 0.5f, y = v * float(image.height) - 0.5f;
  const int x0 = int(std::floor(x)), y0 = int(std::floor(y));
  const float fx = x - float(x0), fy = y - float(y0);
  Rgba out{};
  for (int c = 0; c < 4; ++c) {
    const float top = image.texel(x0, y0)[c] * (1 - fx) + image.texel(x0 + 1, y0)[c] * fx;
    const float bottom = image.texel(x0, y0 + 1)[c] * (1 - fx) + image.texel(x0 + 1, y0 + 1)[c] * fx;
    out[c] = top * (1 - fy) + bottom * fy;
  }
  return out;
}

// Keeps an output image as a PFM file (RGB floats, bottom row first) named after the test.
inline void keep_artifact(const Image& image, const std::string& name) {
  const char* root = std::getenv("KORVAINE_TEST_ARTIFACTS");
  const std::filesystem::path folder =
      std::filesystem::path(root ? root : "artifacts") / "gpu_3d_renderer";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  std::ofstream out(folder / (name + ".pfm"), std::ios::binary);
  out << "PF\n" << image.width << " " << image.height << "\n-1.0\n";
  for (std::uint32_t y = image.height; y-- > 0;) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const Rgba& t = image.texel(int(x), int(y));
      out.write(reinterpret_cast<const char*>(t.data()), 3 * sizeof(float));
    }
  }
}

// A deterministic pseudo-random value in [0, 1).
inline float noise(std::uint32_t x, std::uint32_t y, std::uint32_t channel) {
  std::uint32_t h = x * 0x9E3779B1u ^ (y + 0x632BE5ABu) * 0x85EBCA77u ^ channel * 0xC2B2AE3Du;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return float(h & 0xFFFFFF) / 16777216.0f;
}

}  // namespace korvaine::gpu_3d_renderer::testing
