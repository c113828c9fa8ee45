// The environment convolution on lavapipe: every pass against a CPU port of the kernel, the
// layers a mirror pass leaves alone, the mips the diffuse pass leaves alone, the path-tracing
// slot, and the background fit.
#include "apps/korvaine/src/gpu_3d_renderer/environment/convolution.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "tests/apps/korvaine/src/gpu_3d_renderer/lavapipe_fixture.h"

namespace korvaine::gpu_3d_renderer {
namespace {

using environment::DiffuseSample;
using environment::EnvironmentRegions;
using environment::HalfFloatLevel;
using environment::ImportanceSample;
using environment::PreparedEnvironment;
using environment::RgbaFloatImage;
using Vec = std::array<float, 3>;

constexpr float pi = 3.14159265359f;
constexpr float sentinel = -7.0f;

// Region bounds a few thousandths away from every texel centre of the source and the outputs,
// so the GPU and the CPU put each texel and each sample in the same layer.
const EnvironmentRegions test_regions{{0.503f, 0.253f, 0.691f, 0.497f}, {0.067f, 0.371f, 0.191f, 0.747f}};

// A smooth panorama: a gradient sky with two soft bright spots inside the regions.
RgbaFloatImage test_panorama(std::uint32_t w, std::uint32_t h) {
  RgbaFloatImage image{w, h, std::vector<float>(std::size_t(w) * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const float u = (x + 0.5f) / w, v = (y + 0.5f) / h;
      const float key = 6.0f * std::exp(-(std::pow((u - 0.59f) / 0.05f, 2.0f) + std::pow((v - 0.37f) / 0.08f, 2.0f)));
      const float fill = 2.0f * std::exp(-(std::pow((u - 0.125f) / 0.04f, 2.0f) + std::pow((v - 0.56f) / 0.1f, 2.0f)));
      float* p = &image.pixels[(std::size_t(y) * w + x) * 4];
      p[0] = 0.3f + 0.4f * (1 - v) + key + 0.5f * fill;
      p[1] = 0.25f + 0.2f * std::cos(2 * pi * u) * 0.5f + 0.8f * key + fill;
      p[2] = 0.2f + 0.5f * v + 0.6f * key + 0.7f * fill;
      p[3] = 1;
    }
  }
  return image;
}

Vec add(Vec a, Vec b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Vec mul(Vec a, float s) { return {a[0] * s, a[1] * s, a[2] * s}; }
float dot(Vec a, Vec b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec cross(Vec a, Vec b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
Vec normalize(Vec a) { return mul(a, 1.0f / std::sqrt(dot(a, a))); }

// The kernel of environment_convolve.glsl, step for step, in the same float arithmetic.
struct CpuKernel {
  const RgbaFloatImage& source;
  const std::vector<DiffuseSample>& diffuse;
  const std::vector<ImportanceSample>& importance;
  EnvironmentRegions regions;
  float roughness = 0;
  int mode = 0;

  static float radical_inverse(std::uint32_t k) {
    std::uint32_t r = 0;
    for (int i = 0; i < 32; ++i) r |= ((k >> i) & 1u) << (31 - i);
    return float(r) * 2.3283064365386963e-10f;
  }
  static Vec direction(float u, float v) {
    const float phi = 2 * pi * u, theta = pi * v;
    return {std::cos(phi) * std::sin(theta), -std::sin(phi) * std::sin(theta), std::cos(theta)};
  }
  static std::array<float, 2> uv(Vec d) {
    float u = -std::atan2(d[1], d[0]) / (2 * pi) + 1;
    u -= std::floor(u);
    return {u, std::acos(std::clamp(d[2], -1.0f, 1.0f)) / pi};
  }
  int layer(std::array<float, 2> at) const {
    auto inside = [&](const environment::EnvironmentRegion& r) {
      return at[0] > r.min_u && at[1] > r.min_v && at[0] < r.max_u && at[1] < r.max_v;
    };
    return inside(regions.key) ? 1 : inside(regions.fill) ? 2 : 0;
  }
  Vec texel(int x, int y) const {
    const float* p = &source.pixels[(std::size_t(y) * source.width + x) * 4];
    return {p[0], p[1], p[2]};
  }
  Vec radiance(std::array<float, 2> at) const {
    const int w = int(source.width), h = int(source.height);
    const float px = at[0] * w - 0.5f, py = at[1] * h - 0.5f;
    const float bx = std::floor(px), by = std::floor(py);
    const float fx = px - bx, fy = py - by;
    int x0 = int(bx) % w;
    if (x0 < 0) x0 += w;
    const int x1 = (x0 + 1) % w;
    const int y0 = std::clamp(int(by), 0, h - 1), y1 = std::clamp(int(by) + 1, 0, h - 1);
    Vec out{};
    for (int c = 0; c < 3; ++c) {
      const float top = texel(x0, y0)[c] * (1 - fx) + texel(x1, y0)[c] * fx;
      const float bottom = texel(x0, y1)[c] * (1 - fx) + texel(x1, y1)[c] * fx;
      out[c] = std::max(top * (1 - fy) + bottom * fy, 0.0f);
    }
    return out;
  }
  std::uint32_t importance_index(std::array<float, 2> at) const {
    const int x = std::clamp(int(std::floor(at[0] * source.width)), 0, int(source.width) - 1);
    const int y = std::clamp(int(std::floor(at[1] * source.height)), 0, int(source.height) - 1);
    return std::uint32_t(y) * source.width + std::uint32_t(x);
  }
  std::array<float, 2> sample_environment(std::uint32_t k, std::uint32_t m) const {
    const auto count = std::uint32_t(importance.size());
    const std::uint32_t bucket = std::min(std::uint32_t(std::floor(radical_inverse(k) * float(count))), count - 1);
    const float coin = (float(k) + 0.5f) / float(m);
    const std::uint32_t index = coin < importance[bucket].threshold ? bucket : importance[bucket].alias_index;
    return {(float(index % source.width) + 0.5f) / source.width,
            (float(index / source.width) + 0.5f) / source.height};
  }
  float ggx_pdf(Vec n, Vec l) const {
    if (dot(n, l) <= 0) return 0;
    const Vec h = normalize(add(n, l));
    const float nh = std::max(dot(n, h), 0.0f);
    const float alpha = std::max(roughness * roughness, 0.0001f);
    if (mode == 2) return (2 + 1 / alpha) * std::pow(std::max(1 - nh * nh, 0.0f), 0.5f / alpha) / (8 * pi);
    const float a2 = alpha * alpha, d = nh * nh * (a2 - 1) + 1;
    return a2 / std::max(pi * d * d, 1e-20f) * 0.25f;
  }
  float smith(float c) const {
    const float a2 = roughness * roughness * roughness * roughness;
    return 2 * c / std::max(c + std::sqrt(a2 + (1 - a2) * c * c), 1e-20f);
  }

  // The three layers of one output texel; a layer the kernel does not write stays `sentinel`.
  std::array<Vec, 3> evaluate(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) const {
    const Vec n = direction((x + 0.5f) / w, (y + 0.5f) / h);
    std::array<Vec, 3> sums{};
    if (mode == 1 || (mode == 0 && roughness >= 0.6f)) {
      float weight = 0;
      for (const DiffuseSample& s : diffuse) {
        const Vec l{s.direction[0], s.direction[1], s.direction[2]};
        const float c = std::max(dot(n, l), 0.0f);
        const float kernel = mode == 1 ? c : ggx_pdf(n, l) * smith(c);
        sums[0] = add(sums[0], mul({s.room[0], s.room[1], s.room[2]}, kernel));
        sums[1] = add(sums[1], mul({s.key[0], s.key[1], s.key[2]}, kernel));
        sums[2] = add(sums[2], mul({s.fill[0], s.fill[1], s.fill[2]}, kernel));
        weight += s.direction[3] * kernel;
      }
      const float divisor = mode == 1 ? 1.0f : std::max(weight, 1e-20f);
      for (Vec& v : sums) v = mul(v, 1 / divisor);
      return sums;
    }
    if (roughness < 0.001f) {
      std::array<Vec, 3> out{Vec{sentinel, sentinel, sentinel}, Vec{sentinel, sentinel, sentinel},
                             Vec{sentinel, sentinel, sentinel}};
      const auto at = uv(n);
      out[layer(at)] = radiance(at);
      return out;
    }
    const Vec up = std::abs(n[2]) > 0.999f ? Vec{1, 0, 0} : Vec{0, 0, 1};
    const Vec t = normalize(cross(up, n)), b = cross(n, t);
    const std::uint32_t count = 512, m = 256;
    const float alpha = roughness * roughness, a2 = alpha * alpha;
    float weight = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t k = i % m;
      Vec l;
      if (i < m) {
        const float xi0 = (float(k) + 0.5f) / float(m), xi1 = radical_inverse(k);
        float cos_theta;
        if (mode == 2) {
          const float a = std::max(alpha, 0.0001f);
          const float s = std::pow(xi0, a / (2 * a + 1));
          cos_theta = std::sqrt(std::max(1 - s * s, 0.0f));
        } else {
          cos_theta = std::sqrt((1 - xi0) / (1 + (alpha * alpha - 1) * xi0));
        }
        const float sin_theta = std::sqrt(std::max(1 - cos_theta * cos_theta, 0.0f));
        const float phi = 2 * pi * xi1;
        const Vec hv = add(add(mul(t, std::cos(phi) * sin_theta), mul(b, std::sin(phi) * sin_theta)), mul(n, cos_theta));
        l = normalize(add(mul(hv, 2 * dot(n, hv)), mul(n, -1)));
      } else {
        const auto at = sample_environment(k, m);
        l = direction(at[0], at[1]);
      }
      const float nl = std::max(dot(n, l), 0.0f);
      const auto at = uv(l);
      const float p_s = ggx_pdf(n, l);
      const float p_e = importance[importance_index(at)].pdf;
      const float kernel = mode == 2 ? nl : 2 * nl / std::max(nl + std::sqrt(a2 + (1 - a2) * nl * nl), 1e-20f);
      const float contribution = p_s * kernel / std::max(p_s + p_e, 1e-20f);
      if (contribution <= 0) continue;
      sums[layer(at)] = add(sums[layer(at)], mul(radiance(at), contribution));
      weight += contribution;
    }
    for (Vec& v : sums) v = mul(v, 1 / std::max(weight, 0.00001f));
    return sums;
  }
};

std::uint16_t half_bits(float f) {
  // Exact for the sentinel and for the values the fixture writes (normal range).
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(f);
  const std::uint32_t sign = (bits >> 16) & 0x8000u;
  const int exponent = int((bits >> 23) & 0xFF) - 127 + 15;
  const std::uint32_t mantissa = (bits >> 13) & 0x3FFu;
  return std::uint16_t(sign | (std::uint32_t(exponent) << 10) | mantissa);
}

// rgba16f texels of one mip and layer as floats.
std::vector<float> read_layer(const gpu::Device& device, const gpu::Texture& texture,
                              std::uint32_t mip, std::uint32_t layer) {
  const auto bytes = gpu::testing::read_texture(device, texture, mip, layer);
  std::vector<std::uint16_t> halves(bytes.size() / 2);
  std::memcpy(halves.data(), bytes.data(), halves.size() * 2);
  std::vector<float> out(halves.size());
  for (std::size_t i = 0; i < halves.size(); ++i) out[i] = gpu::testing::half_to_float(halves[i]);
  return out;
}

class Convolution : public testing::LavapipeTest {
 protected:
  void TearDown() override {
    env_ = {};
    LavapipeTest::TearDown();
  }

  // A texture the passes write into, every texel of every mip and layer set to the sentinel.
  gpu::Texture sentinel_texture(gpu::Extent3d size, std::uint32_t layers, std::uint32_t mips) {
    auto texture = device().create_texture(
        {.label = "korvaine test convolution output",
         .size = {size.width, size.height, layers},
         .mip_level_count = mips,
         .format = gpu::TextureFormat::rgba16f,
         .usage = gpu::TextureUsage::storage_binding | gpu::TextureUsage::texture_binding |
                  gpu::TextureUsage::copy_src | gpu::TextureUsage::copy_dst});
    EXPECT_TRUE(texture) << texture.error();
    for (std::uint32_t mip = 0; mip < mips; ++mip) {
      const std::uint32_t w = std::max(size.width >> mip, 1u), h = std::max(size.height >> mip, 1u);
      const std::vector<std::uint16_t> texels(std::size_t(w) * h * 4 * layers, half_bits(sentinel));
      queue().write_texture({.texture = &*texture, .mip_level = mip},
                            std::as_bytes(std::span(texels)),
                            {.bytes_per_row = 8 * w, .rows_per_image = h}, {w, h, layers});
    }
    return std::move(*texture);
  }

  EnvironmentResources env_;
};

TEST_F(Convolution, every_pass_matches_the_cpu_kernel_and_leaves_unwritten_texels_alone) {
  const PreparedEnvironment prepared = environment::prepare_environment(test_panorama(32, 16), test_regions);
  ASSERT_EQ(prepared.source_mips[0].width, 32u);
  auto source = upload_source_mips(device(), queue(), prepared.source_mips);
  ASSERT_TRUE(source) << source.error();
  auto source_view = source->create_view();
  ASSERT_TRUE(source_view);
  auto diffuse_buffer = device().create_buffer_with_contents(
      {.label = "korvaine test diffuse samples", .usage = gpu::BufferUsage::storage},
      std::as_bytes(std::span(prepared.diffuse_samples)));
  auto importance_buffer = device().create_buffer_with_contents(
      {.label = "korvaine test importance samples", .usage = gpu::BufferUsage::storage},
      std::as_bytes(std::span(prepared.importance_samples)));
  ASSERT_TRUE(diffuse_buffer && importance_buffer);
  ASSERT_TRUE(ensure_convolution_kernel(env_, device()));

  {
    gpu::Texture specular = sentinel_texture({32, 16, 1}, 3, specular_mip_count);
    gpu::Texture diffuse = sentinel_texture({8, 4, 1}, 6, diffuse_mip_count);
    const ConvolutionInputs inputs{.source = &*source_view,
                                   .source_mip_count = std::uint32_t(prepared.source_mips.size()),
                                   .diffuse_samples = &*diffuse_buffer,
                                   .importance_samples = &*importance_buffer,
                                   .regions = test_regions};
    const auto passes = convolution_passes();
    // Pass 6 alone first: it may touch only mip 0 of layers 0 to 2.
    {
      auto encoder = device().create_command_encoder("korvaine test diffuse pass");
      ASSERT_TRUE(record_convolution_pass(*env_.kernel, device(), encoder, inputs, diffuse, passes[6]));
      gpu::testing::submit(device(), encoder);
      for (std::uint32_t mip = 0; mip < diffuse_mip_count; ++mip) {
        for (std::uint32_t layer = 0; layer < 6; ++layer) {
          const auto texels = read_layer(device(), diffuse, mip, layer);
          const bool written = mip == 0 && layer < 3;
          EXPECT_EQ(std::count(texels.begin(), texels.end(), sentinel) == 0, written)
              << "mip " << mip << " layer " << layer;
          if (!written) {
            EXPECT_TRUE(std::all_of(texels.begin(), texels.end(), [](float v) { return v == sentinel; }));
          }
        }
      }
    }
    auto encoder = device().create_command_encoder("korvaine test convolution");
    for (const ConvolutionPass& pass : passes) {
      ASSERT_TRUE(record_convolution_pass(*env_.kernel, device(), encoder, inputs,
                                          pass.diffuse_texture ? diffuse : specular, pass));
    }
    gpu::testing::submit(device(), encoder);

    const RgbaFloatImage& level0 = prepared.source_mips[0];
    std::uint32_t single_layer_texels = 0;
    for (std::size_t p = 0; p < passes.size(); ++p) {
      const ConvolutionPass& pass = passes[p];
      SCOPED_TRACE("pass " + std::to_string(p));
      const gpu::Texture& texture = pass.diffuse_texture ? diffuse : specular;
      const std::uint32_t w = std::max(texture.size().width >> pass.mip, 1u);
      const std::uint32_t h = std::max(texture.size().height >> pass.mip, 1u);
      std::array<std::vector<float>, 3> layers;
      for (std::uint32_t l = 0; l < 3; ++l) layers[l] = read_layer(device(), texture, pass.mip, pass.base_layer + l);
      const CpuKernel cpu{level0, prepared.diffuse_samples, prepared.importance_samples, test_regions,
                          pass.roughness, int(pass.mode)};
      const std::array<std::array<std::uint32_t, 2>, 5> texels{
          {{0, 0}, {w - 1, h - 1}, {w / 2, h / 2}, {(w * 3) / 5, h / 3}, {w / 8, (h * 2) / 3}}};
      for (const auto& [x, y] : texels) {
        const auto expected = cpu.evaluate(x, y, w, h);
        for (std::uint32_t l = 0; l < 3; ++l) {
          for (int c = 0; c < 3; ++c) {
            const float got = layers[l][(std::size_t(y) * w + x) * 4 + c];
            const float want = expected[l][c];
            EXPECT_NEAR(got, want, 3e-3f * std::max(std::abs(want), 1e-3f))
                << "texel " << x << "," << y << " layer " << l << " channel " << c;
          }
        }
      }
      if (p == 0) {
        // A mirror writes exactly one layer of every texel.
        for (std::size_t i = 0; i < std::size_t(w) * h; ++i) {
          int written = 0;
          for (std::uint32_t l = 0; l < 3; ++l) written += layers[l][i * 4] != sentinel;
          EXPECT_EQ(written, 1) << "texel " << i;
          single_layer_texels += written == 1;
        }
      }
    }
    EXPECT_EQ(single_layer_texels, 32u * 16u);
  }
}

TEST_F(Convolution, convolve_environment_fills_the_textures_and_the_path_tracing_slot_only_when_it_can_run) {
  struct Case {
    const char* name;
    bool path_tracing;
  };
  for (const Case c : {Case{"path tracing available", true}, Case{"path tracing failed", false}}) {
    SCOPED_TRACE(c.name);
    env_ = {};
    env_.hooks.specular_size = {32, 16, 1};
    env_.hooks.diffuse_size = {8, 4, 1};
    env_.hooks.path_tracing_available = [&] { return c.path_tracing; };
    PreparedEnvironment prepared = environment::prepare_environment(test_panorama(64, 32), test_regions);
    const float scale = prepared.scale;
    ASSERT_TRUE(convolve_environment(env_, device(), queue(), std::move(prepared), test_regions));
    EXPECT_TRUE(env_.lighting_ready);
    EXPECT_EQ(env_.scale, scale);
    EXPECT_EQ(env_.specular_texture.label(), "korvaine environment specular");
    EXPECT_EQ(env_.specular_texture.size().depth_or_array_layers, 3u);
    EXPECT_EQ(env_.specular_texture.mip_level_count(), 6u);
    EXPECT_EQ(env_.diffuse_texture.label(), "korvaine environment diffuse and sheen");
    EXPECT_EQ(env_.diffuse_texture.size().depth_or_array_layers, 6u);
    EXPECT_EQ(env_.diffuse_texture.mip_level_count(), 4u);
    // A 64 × 32 source fits the device: its own background.
    EXPECT_TRUE(env_.background_full_resolution);
    EXPECT_EQ(env_.background_texture.label(), "custom full-resolution HDR background");
    EXPECT_EQ(env_.background_bytes, background_chain_bytes(64, 32));
    ASSERT_EQ(env_.path_tracing_image != nullptr, c.path_tracing);
    if (c.path_tracing) {
      EXPECT_EQ(env_.path_tracing_image->width, 64u);
      EXPECT_EQ(env_.path_tracing_image->height, 32u);
    }
  }
  device().poll(true);
}

TEST_F(Convolution, texels_no_pass_writes_read_as_no_light_even_over_reused_memory) {
  env_.hooks.specular_size = {32, 16, 1};
  env_.hooks.diffuse_size = {8, 4, 1};
  // Textures of the same shapes, filled and released first, so the driver has memory holding
  // other values at hand when the convolution creates its own.
  for (int round = 0; round < 2; ++round) {
    gpu::Texture a = sentinel_texture(env_.hooks.specular_size, 3, specular_mip_count);
    gpu::Texture b = sentinel_texture(env_.hooks.diffuse_size, 6, diffuse_mip_count);
    ASSERT_FALSE(read_layer(device(), a, 0, 0).empty());
    ASSERT_FALSE(read_layer(device(), b, 0, 0).empty());
  }
  device().poll(true);
  ASSERT_TRUE(convolve_environment(env_, device(), queue(),
                                   environment::prepare_environment(test_panorama(64, 32), test_regions),
                                   test_regions));
  // The mirror level: one layer of each texel holds the panorama, the other two are zero.
  std::array<std::vector<float>, 3> mirror;
  for (std::uint32_t l = 0; l < 3; ++l) mirror[l] = read_layer(device(), env_.specular_texture, 0, l);
  ASSERT_EQ(mirror[0].size(), 32u * 16 * 4);
  std::size_t one_lit_two_dark = 0;
  for (std::size_t i = 0; i < 32 * 16; ++i) {
    int lit = 0, dark = 0;
    for (const auto& layer : mirror) {
      lit += layer[i * 4 + 3] == 1.0f && layer[i * 4] > 0.0f;
      dark += std::all_of(&layer[i * 4], &layer[i * 4 + 4], [](float v) { return v == 0.0f; });
    }
    one_lit_two_dark += lit == 1 && dark == 2;
  }
  EXPECT_EQ(one_lit_two_dark, 32u * 16);
  // Above mip 0 the diffuse layers are not written at all.
  for (std::uint32_t mip = 1; mip < diffuse_mip_count; ++mip) {
    for (std::uint32_t layer = 0; layer < 3; ++layer) {
      const auto texels = read_layer(device(), env_.diffuse_texture, mip, layer);
      ASSERT_FALSE(texels.empty());
      EXPECT_TRUE(std::all_of(texels.begin(), texels.end(), [](float v) { return v == 0.0f; }))
          << "mip " << mip << " layer " << layer;
    }
  }
  device().poll(true);
}

TEST(BackgroundFit, sizes_are_tried_from_full_size_down_within_the_limits) {
  // Only the sizes matter to the fit: levels without texels.
  auto chain = [](std::uint32_t w, std::uint32_t h) {
    std::vector<HalfFloatLevel> levels;
    while (true) {
      levels.push_back({w, h, {}});
      if (w == 1 && h == 1) return levels;
      w = std::max(w / 2, 1u);
      h = std::max(h / 2, 1u);
    }
  };
  struct Case {
    const char* name;
    std::uint32_t width, limit;
    std::optional<std::size_t> level;
    std::uint32_t fit_width;
    std::uint64_t bytes;
    std::optional<std::string> notice;
  };
  const Case cases[] = {
      {"8K at full size", 8192, 16384, 0, 8192, 357'913'944, std::nullopt},
      {"8K on a 4K device", 8192, 4096, 1, 4096, 89'478'488,
       "HDR background reduced from 8192 × 4096 to 4096 × 2048 to fit GPU limits"},
      {"2K on a 1K device", 2048, 1024, std::nullopt, 0, 0,
       "HDR background limited to filtered 1K because the GPU cannot fit a 2K source"},
      {"4K on a 2K device", 4096, 2048, 1, 2048, background_chain_bytes(2048, 1024),
       "HDR background reduced from 4096 × 2048 to 2048 × 1024 to fit GPU limits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto levels = chain(c.width, c.width / 2);
    const BackgroundFit fit = fit_environment_background(levels, c.limit);
    EXPECT_EQ(fit.first_level, c.level);
    EXPECT_EQ(fit.width, c.fit_width);
    EXPECT_EQ(fit.bytes, c.bytes);
    EXPECT_EQ(fit.notice, c.notice);
  }
  // A chain that stops before 1 × 1 does not match any size.
  auto cut = chain(256, 128);
  cut.pop_back();
  EXPECT_FALSE(fit_environment_background(cut, 16384).first_level);
}

TEST_F(Convolution, a_background_that_does_not_fit_is_the_filtered_specular_texture) {
  env_.hooks.specular_size = {32, 16, 1};
  env_.hooks.diffuse_size = {8, 4, 1};
  env_.hooks.max_texture_dimension = 32;
  env_.hooks.path_tracing_available = [] { return false; };
  ASSERT_TRUE(convolve_environment(env_, device(), queue(),
                                   environment::prepare_environment(test_panorama(64, 32), test_regions),
                                   test_regions));
  EXPECT_FALSE(env_.background_full_resolution);
  EXPECT_EQ(env_.background_bytes, 0u);
  EXPECT_EQ(env_.background_texture.object(), env_.specular_texture.object());
  EXPECT_EQ(env_.background_notice,
            "HDR background limited to filtered 1K because the GPU cannot fit a 2K source");
  device().poll(true);
}

}  // namespace
}  // namespace korvaine::gpu_3d_renderer
