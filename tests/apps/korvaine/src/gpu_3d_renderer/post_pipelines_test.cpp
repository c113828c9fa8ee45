// The full-screen passes drawn for real on lavapipe with validation on, each against a CPU
// reference of its formula on small synthetic images.
#include "apps/korvaine/src/gpu_3d_renderer/post_pipelines.h"

#include <gtest/gtest.h>

#include "apps/korvaine/src/gpu_3d_renderer/hdr_resolve.h"
#include "tests/apps/korvaine/src/gpu_3d_renderer/lavapipe_fixture.h"
#include "tests/apps/korvaine/src/gpu_3d_renderer/post_test_support.h"

namespace korvaine::gpu_3d_renderer {
namespace {

using testing::bilinear;
using testing::draw_fullscreen;
using testing::Image;
using testing::keep_artifact;
using testing::noise;
using testing::Rgba;
using testing::upload;

// Renders small synthetic images through the post-processing passes, computes the same images on
// the CPU and compares the two, with a handful of checks on which pipelines and targets get
// created. Inputs for half-float textures are rounded to half precision first, so both sides start
// from identical numbers and a mismatch points at the shader arithmetic. PostPipelines supplies
// the sampler and the texture-plus-sampler bind group for the downsample and bloom tests. Ssao
// extends it with a run helper that chains occlusion generation into the bilateral filter, while
// AoScene holds the matching CPU formulas and the parameters sent to the GPU.
constexpr auto rgba16f = gpu::TextureFormat::rgba16f;

class PostPipelines : public testing::LavapipeSuite {
 protected:
  static gpu::Sampler linear_sampler() {
    return std::move(*device().create_sampler({.label = "korvaine test linear sampler",
                                                .mag_filter = gpu::FilterMode::linear,
                                                .min_filter = gpu::FilterMode::linear}));
  }
  static gpu::BindGroup texture_group(const gpu::BindGroupLayout& layout,
                                      const gpu::TextureView& view, const gpu::Sampler& sampler) {
    // The downsample and bloom layouts share this shape: texture at binding 0, sampler at binding
    // 1. The progressive and SSAO passes bind more resources and build their groups themselves.
    auto group = device().create_bind_group(
        {.label = "korvaine test group",
         .layout = &layout,
         .entries = {{.binding = 0, .texture_view = &view}, {.binding = 1, .sampler = &sampler}}});
    // ASSERT_TRUE returns without a value, so it cannot be used in a function that returns a bind
    // group.
    EXPECT_TRUE(group) << group.error();
    return std::move(*group);
  }
};

// The allowed error is relative for values above 1 in magnitude and absolute below that. With a
// tolerance of 0.001, a wanted 4.0 may be off by 0.004 while a wanted 0.2 may be off by 0.001, so
// values near zero do not demand impossible precision.
void expect_near_relative(const Image& gpu, const Image& cpu, float tolerance, const char* what) {
  ASSERT_EQ(gpu.texels.size(), cpu.texels.size());
  int failures = 0;
  for (std::uint32_t y = 0; y < cpu.height; ++y) {
    for (std::uint32_t x = 0; x < cpu.width; ++x) {
      for (int c = 0; c < 4; ++c) {
        const float want = cpu.texel(int(x), int(y))[c], got = gpu.texel(int(x), int(y))[c];
        // The counter moves only on a mismatch because && short-circuits. The first five are
        // reported, which already fails the test, and later ones stay silent to keep the log
        // readable.
        if (std::fabs(got - want) > tolerance * std::max(std::fabs(want), 1.0f) && failures++ < 5) {
          ADD_FAILURE() << what << " at " << x << ", " << y << " channel " << c << ": " << got
                        << " instead of " << want;
        }
      }
    }
  }
}

// The 1-3-3-1 row is applied in both directions, so the sixteen weights sum to 8 * 8 = 64, and
// dividing by 64 keeps overall brightness. The reference covers all four channels, so alpha is
// filtered like colour.
TEST_F(PostPipelines, rough_transmission_downsample_is_the_1331_kernel) {
  auto mip = create_rough_transmission_pipeline(device(), rgba16f);
  ASSERT_TRUE(mip) << mip.error();
  // Odd and even sizes: the footprint clamps at the image edges.
  for (auto [w, h] : {std::pair{16u, 12u}, std::pair{11u, 7u}}) {
    // Output texel x reads source columns 2x - 1 to 2x + 2. At width 16 the first texel reaches
    // column -1 and the last reaches column 16, so both edges clamp. At width 11 the output is 5
    // wide and its last texel reads columns 7 to 10, so only the low edge clamps.
    Image source = Image::filled(w, h);
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x)
        source.at(x, y) = {noise(x, y, 0), noise(x, y, 1) * 4, noise(x, y, 2), noise(x, y, 3)};
    source = testing::rounded_to_half(source);
    const auto input = upload(device(), source, rgba16f);
    const auto sampler = linear_sampler();
    const auto group = texture_group(mip->layout, input.view, sampler);
    const std::uint32_t ow = w / 2, oh = h / 2;
    const Image out = draw_fullscreen(
        device(), {.pipeline = &mip->pipeline, .groups = {&group}, .width = ow, .height = oh});
    keep_artifact(out, "rough_transmission_mip_" + std::to_string(w));
    Image want = Image::filled(ow, oh);
    const float k[4] = {1, 3, 3, 1};
    for (std::uint32_t y = 0; y < oh; ++y) {
      for (std::uint32_t x = 0; x < ow; ++x) {
        Rgba sum{};
        for (int j = 0; j < 4; ++j)
          for (int i = 0; i < 4; ++i)
            for (int c = 0; c < 4; ++c)
              sum[c] += k[i] * k[j] / 64.0f * source.texel(int(2 * x) - 1 + i, int(2 * y) - 1 + j)[c];
        want.at(x, y) = sum;
      }
    }
    expect_near_relative(out, want, 1e-3f, "downsample");
  }
}

// The bloom formulas on the CPU.
Rgba bloom_extract(const Image& scene, float u, float v) {
  // Half a source texel each way. With a target half the scene's size, an output pixel centre
  // lands on the corner shared by four scene texels: in a 48-wide scene, x = 0 gives u = 0.5 / 24,
  // which is texel coordinate 1.0. The offsets move the taps to 0.5 and 1.5, the exact texel
  // centres, so the result is a plain 2x2 average.
  const float dx = 0.5f / float(scene.width), dy = 0.5f / float(scene.height);
  Rgba c{};
  for (auto [sx, sy] : {std::pair{-1, -1}, {1, -1}, {-1, 1}, {1, 1}}) {
    const Rgba t = bilinear(scene, u + sx * dx, v + sy * dy);
    for (int i = 0; i < 3; ++i) c[i] += t[i] * 0.25f;
  }
  const float l = 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2];
  // The knee starts at luminance 0.35 and saturates at 0.9 once luminance reaches 1.25.
  const float knee = std::clamp(l - 0.35f, 0.0f, 0.9f);
  // A quadratic ramp covers the knee and a linear part is added above 1. Luminance 0.8 gives 0.45
  // * 0.45 / 1.8 = 0.1125 and a gain of about 0.14; luminance 2 gives 0.45 + 1 = 1.45 and a gain
  // of 0.725. At or below 0.35 the gain is 0, and the floor on the divisor keeps black from
  // dividing by zero.
  const float gain = (knee * knee / 1.8f + std::max(l - 1.0f, 0.0f)) / std::max(l, 0.0001f);
  Rgba e{c[0] * gain, c[1] * gain, c[2] * gain, 1};
  const float peak = 0.2126f * e[0] + 0.7152f * e[1] + 0.0722f * e[2];
  // Caps the extracted luminance at 2.5 by scaling all three channels together, which keeps their
  // ratios. An input luminance of 6 extracts to 5.45, so the limit is about 0.459; the cap begins
  // to act above an input of 3.05.
  const float limit = std::min(1.0f, 2.5f / std::max(peak, 0.0001f));
  for (int i = 0; i < 3; ++i) e[i] *= limit;
  return e;
}

// One direction of a separable blur. The offsets fall between texel centres, so one bilinear fetch
// blends two neighbours: 1.485 covers texels 1 and 2, and 11.387 covers 11 and 12. Thirteen
// fetches therefore span 25 texels when the target and the source have the same size.
Rgba bloom_blur(const Image& source, float u, float v, bool horizontal) {
  static const float offsets[6] = {1.4850045f, 3.4650571f, 5.445221f,
                                   7.4255576f, 9.406127f,  11.386986f};
  // Counting each of these twice and adding the centre weight 0.08077993 gives 1 to within
  // rounding, so a constant image passes through unchanged. Changing one weight means rebalancing
  // the others.
  static const float weights[6] = {0.15374966f, 0.12613134f, 0.08831532f,
                                   0.05277744f, 0.02691862f, 0.01171764f};
  // The step is one texel along the blur axis and zero on the other, so the fetches stay on a
  // single row or column.
  const float su = horizontal ? 1.0f / float(source.width) : 0.0f;
  const float sv = horizontal ? 0.0f : 1.0f / float(source.height);
  Rgba sum{};
  const Rgba centre = bilinear(source, u, v);
  for (int c = 0; c < 3; ++c) sum[c] = centre[c] * 0.08077993f;
  for (int i = 0; i < 6; ++i) {
    const Rgba a = bilinear(source, u + offsets[i] * su, v + offsets[i] * sv);
    const Rgba b = bilinear(source, u - offsets[i] * su, v - offsets[i] * sv);
    for (int c = 0; c < 3; ++c) sum[c] += (a[c] + b[c]) * weights[i];
  }
  sum[3] = 1;
  return sum;
}

TEST_F(PostPipelines, bloom_extract_and_blurs_match_their_formulas) {
  auto bloom = create_bloom_pipelines(device(), rgba16f);
  ASSERT_TRUE(bloom) << bloom.error();
  // Creation has two layers of result: the outer one reports an error, the inner one may be empty
  // when the format does not support bloom. Both need checking before the pipelines are used.
  ASSERT_TRUE(bloom->has_value());
  const BloomPipelines& p = **bloom;
  // A scene with dark, knee and very bright regions.
  constexpr std::uint32_t w = 48, h = 20;
  Image scene = Image::filled(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      // The level climbs from 0 in the left column to 5.875 in the right one.
      const float level = float(x) / w * 6.0f;
      scene.at(x, y) = {level * noise(x, y, 0), level * 0.5f, level * noise(x, y, 2), 1};
    }
  scene = testing::rounded_to_half(scene);
  const auto input = upload(device(), scene, rgba16f);
  const auto sampler = linear_sampler();
  const auto group = texture_group(p.layout, input.view, sampler);
  const std::uint32_t hw = w / 2, hh = h / 2;
  const Image extracted = draw_fullscreen(
      device(), {.pipeline = &p.extract, .groups = {&group}, .width = hw, .height = hh});
  keep_artifact(extracted, "bloom_extract");
  Image want = Image::filled(hw, hh);
  for (std::uint32_t y = 0; y < hh; ++y)
    for (std::uint32_t x = 0; x < hw; ++x)
      want.at(x, y) = bloom_extract(scene, (x + 0.5f) / hw, (y + 0.5f) / hh);
  expect_near_relative(extracted, want, 1e-3f, "extract");

  // Both blurs on a smooth half-resolution image (bilinear weights are what the GPU rounds).
  Image half = Image::filled(hw, hh);
  for (std::uint32_t y = 0; y < hh; ++y)
    for (std::uint32_t x = 0; x < hw; ++x)
      half.at(x, y) = {1.0f + std::sin(x * 0.3f), 2.0f + std::cos(y * 0.5f), 0.5f + 0.02f * x, 1};
  half = testing::rounded_to_half(half);
  const auto half_input = upload(device(), half, rgba16f);
  const auto half_group = texture_group(p.layout, half_input.view, sampler);
  // Both directions read the same input instead of being chained, so a mistake in one is not mixed
  // into the other's result. They share a layout, which lets one bind group serve both.
  for (bool horizontal : {true, false}) {
    const Image blurred = draw_fullscreen(
        device(), {.pipeline = horizontal ? &p.blur_horizontal : &p.blur_vertical,
                   .groups = {&half_group},
                   .width = hw,
                   .height = hh});
    keep_artifact(blurred, horizontal ? "bloom_blur_horizontal" : "bloom_blur_vertical");
    Image blur_want = Image::filled(hw, hh);
    for (std::uint32_t y = 0; y < hh; ++y)
      for (std::uint32_t x = 0; x < hw; ++x)
        blur_want.at(x, y) = bloom_blur(half, (x + 0.5f) / hw, (y + 0.5f) / hh, horizontal);
    expect_near_relative(blurred, blur_want, 1e-3f, horizontal ? "horizontal" : "vertical");
  }
}

// An unsuitable format is not an error here: creation succeeds and returns an empty optional, so a
// caller has to test for that and use the fallback texture.
TEST_F(PostPipelines, bloom_needs_rgba16float_and_the_fallback_is_black) {
  auto none = create_bloom_pipelines(device(), gpu::TextureFormat::rgba8_unorm);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->has_value());
  auto fallback = create_bloom_fallback(device(), device().queue());
  ASSERT_TRUE(fallback) << fallback.error();
  // Sampled through the mip pass (the texture is not copyable): black and transparent.
  auto mip = create_rough_transmission_pipeline(device(), rgba16f);
  ASSERT_TRUE(mip) << mip.error();
  const auto sampler = linear_sampler();
  // The downsample pass carries alpha through its kernel, unlike the bloom passes, whose output
  // alpha is 1. That is what makes the fallback's transparency visible in the sampled result.
  const auto group = texture_group(mip->layout, fallback->view, sampler);
  const Image sampled =
      draw_fullscreen(device(), {.pipeline = &mip->pipeline, .groups = {&group}});
  EXPECT_EQ(sampled.texels[0], (Rgba{0, 0, 0, 0}));
  // Odd sizes come back exactly as requested, so a halved size has to be worked out by the caller.
  auto bloom = create_bloom_target(device(), 961, 541);
  ASSERT_TRUE(bloom) << bloom.error();
  EXPECT_EQ(bloom->texture.format(), rgba16f);
  EXPECT_EQ(bloom->texture.size().width, 961u);
  auto ssao = create_ssao_target(device(), 961, 541);
  ASSERT_TRUE(ssao) << ssao.error();
  EXPECT_EQ(ssao->texture.format(), gpu::TextureFormat::r8_unorm);
  EXPECT_EQ(ssao->texture.size().height, 541u);
}

// The SDR pipeline exists for both formats, while the linear one is absent for rgba8_unorm. Its
// absence is a valid outcome, so it must be tested before use.
TEST_F(PostPipelines, export_pipelines_follow_the_colour_format) {
  auto layout = create_hdr_resolve_layout(device());
  ASSERT_TRUE(layout) << layout.error();
  auto with_float = create_export_pipelines(device(), *layout, rgba16f);
  ASSERT_TRUE(with_float) << with_float.error();
  EXPECT_TRUE(with_float->linear && with_float->sdr);
  auto without = create_export_pipelines(device(), *layout, gpu::TextureFormat::rgba8_unorm);
  ASSERT_TRUE(without) << without.error();
  EXPECT_FALSE(without->linear);
  EXPECT_TRUE(without->sdr);
}

TEST_F(PostPipelines, progressive_accumulation_blends_or_takes_the_current_frame) {
  auto aa = create_progressive_aa(device(), rgba16f);
  ASSERT_TRUE(aa) << aa.error();
  constexpr std::uint32_t w = 6, h = 4;
  Image previous = Image::filled(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      previous.at(x, y) = {noise(x, y, 4), noise(x, y, 5), 2 * noise(x, y, 6), 1};
  previous = testing::rounded_to_half(previous);
  // The history is uploaded once and only sampled, so the cases all blend against the same
  // previous frame. The scene and the blend factor are what change between them.
  const auto history = upload(device(), previous, rgba16f);
  struct Case {
    const char* name;
    std::uint32_t scale;  // scene size over history size
    float blend;
  };
  // A blend of 3 checks that the factor is not used as a raw mix. With 0.2 in the history and 0.6
  // in the scene, extrapolating would give 1.4, while the expected result is the current 0.6.
  const Case cases[] = {
      {"blend 1 is the current frame", 1, 1.0f},
      {"blend above 1 is the current frame", 1, 3.0f},
      {"blend 0.25 mixes", 1, 0.25f},
      {"supersampled scene averages four taps", 2, 0.25f},
      {"supersampled, blend 1", 2, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image scene = Image::filled(w * c.scale, h * c.scale);
    for (std::uint32_t y = 0; y < scene.height; ++y)
      for (std::uint32_t x = 0; x < scene.width; ++x)
        scene.at(x, y) = {noise(x, y, 0) * 3, noise(x, y, 1), noise(x, y, 2), noise(x, y, 3)};
    scene = testing::rounded_to_half(scene);
    const auto scene_input = upload(device(), scene, rgba16f);
    // The factor is the first of four floats, and the full 16 bytes are written before the draw
    // that reads them.
    const float blend[4] = {c.blend, 0, 0, 0};
    device().queue().write_buffer(aa->blend_buffer, 0, gpu::testing::as_bytes_of(blend, 16));
    auto group = device().create_bind_group(
        {.label = "korvaine test progressive group",
         .layout = &aa->layout,
         .entries = {{.binding = 0, .texture_view = &scene_input.view},
                     {.binding = 1, .texture_view = &history.view},
                     {.binding = 2, .sampler = &aa->sampler},
                     {.binding = 3, .buffer = &aa->blend_buffer}}});
    ASSERT_TRUE(group) << group.error();
    const Image out = draw_fullscreen(
        device(), {.pipeline = &aa->pipeline, .groups = {&*group}, .width = w, .height = h});
    Image want = Image::filled(w, h);
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        Rgba current{};
        // One history pixel covers s * s scene texels. At scale 2, x = 5 averages columns 10 and
        // 11 over two rows; at scale 1 the loops read a single texel.
        const int s = int(c.scale);
        for (int j = 0; j < s; ++j)
          for (int i = 0; i < s; ++i)
            for (int k = 0; k < 4; ++k)
              current[k] += scene.texel(s * int(x) + i, s * int(y) + j)[k] / float(s * s);
        for (int k = 0; k < 4; ++k) {
          const float p = previous.texel(int(x), int(y))[k];
          // All four channels are mixed, alpha included. With a blend of 0.25, a previous 0.2 and
          // a current 0.6 give 0.2 + 0.4 * 0.25 = 0.3.
          want.at(x, y)[k] = c.blend >= 1 ? current[k] : p + (current[k] - p) * c.blend;
        }
      }
    }
    expect_near_relative(out, want, 1e-3f, c.name);
  }
}

// The SSAO formulas on the CPU over a view-depth image.
struct AoScene {
  std::uint32_t w = 0, h = 0;
  std::vector<float> depth;  // raw depth per full-resolution pixel
  // Uploaded byte for byte to the shader, so its layout matters. In projection, the first two
  // values are the near and far distances, a third above 0.5 selects orthographic depth, and the
  // fourth scales the view-space size of a pixel.
  AoParams params;
  // Clamping repeats the border depth, so slopes and taps near an edge stay inside the vector.
  float raw(int x, int y) const {
    x = std::clamp(x, 0, int(w) - 1);
    y = std::clamp(y, 0, int(h) - 1);
    return depth[std::size_t(y) * w + x];
  }
  // Orthographic depth is a straight interpolation from near to far. The perspective branch undoes
  // the hyperbolic mapping: raw 0 returns near and raw 1 returns far.
  float view_z(int x, int y) const {
    const float d = raw(x, y), n = params.projection[0], f = params.projection[1];
    if (params.projection[2] > 0.5f) return n + d * (f - n);
    return n * f / std::max(f - d * (f - n), 0.0001f);
  }
  // A half-resolution pixel is represented by the lower-right pixel of its 2x2 block, so 8 maps to
  // 17. The clamp matters for odd sizes: at width 11 the sixth column would map to 11 and is held
  // at 10.
  std::pair<int, int> full(int hx, int hy) const {
    return {std::clamp(2 * hx + 1, 0, int(w) - 1), std::clamp(2 * hy + 1, 0, int(h) - 1)};
  }
  // Fits a tangent plane at the pixel, then looks at eight taps 8 or about 8.5 pixels away and
  // darkens for surfaces standing in front of that plane.
  float generate(int hx, int hy) const {
    const auto [cx, cy] = full(hx, hy);
    // Sky leaves early as fully open, before slopes are taken from depths that have no surface
    // behind them.
    if (raw(cx, cy) >= 0.9999f) return 1;
    const float z = view_z(cx, cy);
    const float reference = params.projection[2] > 0.5f ? params.projection[1] * 0.5f : z;
    // View-space size of one full-resolution pixel. In perspective it grows with depth: scale 0.5,
    // depth 10 and height 48 give about 0.208. In orthographic mode it is the same at every depth,
    // so half the far distance stands in for z.
    const float t = params.projection[3] * reference * 2 / float(h);
    const float dzdx = (view_z(cx + 1, cy) - view_z(cx - 1, cy)) * 0.5f;
    const float dzdy = (view_z(cx, cy + 1) - view_z(cx, cy - 1)) * 0.5f;
    float n[3] = {-dzdx / std::max(t, 1e-5f), -dzdy / std::max(t, 1e-5f), 1};
    const float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    for (float& c : n) c /= len;
    const int offsets[8][2] = {{8, 0}, {-8, 0}, {0, 8}, {0, -8}, {6, 6}, {-6, 6}, {6, -6}, {-6, -6}};
    // Both limits grow with depth and have a floor close to the camera. At depth 10 the radius is
    // 1.5 and the threshold 0.02.
    const float radius = std::max(0.15f * z, 0.02f), threshold = std::max(0.002f * z, 0.001f);
    float sum = 0;
    for (const auto& o : offsets) {
      // Extends the local slope to the tap, so a tilted surface is compared with its own plane and
      // does not darken itself. The 0.2 floor limits the extrapolation on surfaces seen nearly
      // edge-on.
      const float plane = z - (n[0] * o[0] * t + n[1] * o[1] * t) / std::max(n[2], 0.2f);
      const float diff = plane - view_z(cx + o[0], cy + o[1]);
      // A positive difference means the tap is nearer the camera than the plane. Tiny differences
      // are dropped as noise, and those beyond the radius are ignored so that a distant foreground
      // object casts no halo.
      if (diff > threshold && diff < radius) sum += 1 - diff / radius;
    }
    // Eight taps at full strength would give 0.2, which the floor raises to 0.25.
    return std::clamp(1 - 0.10f * sum, 0.25f, 1.0f);
  }
};

// Raw depth of a perspective view depth z.
float raw_depth_of(float z, float n, float f) { return (f - n * f / z) / (f - n); }

class Ssao : public PostPipelines {
 protected:
  struct Result {
    Image generated, filtered;
  };
  // Runs generate, then bilateral over `raw` (the generated image when none is given).
  Result run(const AoScene& scene, const Image* raw = nullptr) {
    auto p = create_ssao_pipelines(device(), device().queue());
    EXPECT_TRUE(p) << p.error();
    Image depth = Image::filled(scene.w, scene.h);
    for (std::size_t i = 0; i < depth.texels.size(); ++i) depth.texels[i][0] = scene.depth[i];
    const auto depth_input = upload(device(), depth, gpu::TextureFormat::d32f);
    device().queue().write_buffer(p->projection_buffer, 0,
                                  gpu::testing::as_bytes_of(&scene.params, sizeof scene.params));
    // Both passes use one layout and differ only in the occlusion texture at binding 1.
    auto group = [&](const gpu::TextureView& ao) {
      auto g = device().create_bind_group(
          {.label = "korvaine test SSAO group",
           .layout = &p->layout,
           .entries = {{.binding = 0, .texture_view = &depth_input.view},
                       {.binding = 1, .texture_view = &ao},
                       {.binding = 2, .buffer = &p->projection_buffer}}});
      EXPECT_TRUE(g) << g.error();
      return std::move(*g);
    };
    // Rounded up so that an odd last row or column still gets a half-resolution pixel, which the
    // clamp in full relies on.
    const std::uint32_t hw = (scene.w + 1) / 2, hh = (scene.h + 1) / 2;
    Result r;
    // Generation has no occlusion input yet, but the shared layout still has a slot for one, so
    // the neutral texture fills it.
    const auto generate_group = group(p->neutral.view);
    r.generated = draw_fullscreen(device(), {.pipeline = &p->generate,
                                             .groups = {&generate_group},
                                             .width = hw,
                                             .height = hh,
                                             .format = gpu::TextureFormat::r8_unorm});
    // The filter input is stored in 8 bits, the same precision as the generated target. Passing an
    // image replaces only this input; generation still runs and its result is returned.
    const auto raw_input = upload(device(), raw ? *raw : r.generated, gpu::TextureFormat::r8_unorm);
    const auto bilateral_group = group(raw_input.view);
    r.filtered = draw_fullscreen(device(), {.pipeline = &p->bilateral,
                                            .groups = {&bilateral_group},
                                            .width = hw,
                                            .height = hh,
                                            .format = gpu::TextureFormat::r8_unorm});
    return r;
  }
};

// Weighted 3x3 average in which neighbours at a different depth lose influence. Dividing by the
// sum of the weights leaves a uniform area unchanged.
float bilateral_reference(const AoScene& s, const Image& ao, int hx, int hy) {
  const float zc = s.view_z(s.full(hx, hy).first, s.full(hx, hy).second);
  const float falloff = std::max(0.02f * zc, 0.005f);
  float total = 0, weights = 0;
  for (int y = -1; y <= 1; ++y) {
    for (int x = -1; x <= 1; ++x) {
      // Clamped neighbours are counted again rather than skipped. In a corner at uniform depth,
      // the corner texel collects 4 + 2 + 2 + 1 = 9 of the 16 weight units.
      const int qx = std::clamp(hx + x, 0, int(ao.width) - 1);
      const int qy = std::clamp(hy + y, 0, int(ao.height) - 1);
      const float spatial = (x == 0 && y == 0) ? 4.0f : (x == 0 || y == 0) ? 2.0f : 1.0f;
      const auto [fx, fy] = s.full(qx, qy);
      // The weight halves for each falloff distance in depth. At depth 10 the falloff is 0.2, so a
      // neighbour at 9.2 is four steps away and keeps 1/16 of its spatial weight.
      const float w = spatial * std::exp2(-std::fabs(s.view_z(fx, fy) - zc) / falloff);
      total += w * ao.texel(qx, qy)[0];
      weights += w;
    }
  }
  return total / std::max(weights, 0.0001f);
}

TEST_F(Ssao, plane_and_box) {
  // A frontal plane at view depth 10 with a raised block at 9.2 in the middle and an empty sky
  // (depth 1) along the top rows.
  constexpr float n = 0.1f, f = 100.0f;
  AoScene s{.w = 64, .h = 48};
  s.params.dimensions = {64, 48, 32, 24};
  s.params.projection = {n, f, 0, 0.5f};
  s.depth.resize(std::size_t(s.w) * s.h);
  for (std::uint32_t y = 0; y < s.h; ++y) {
    for (std::uint32_t x = 0; x < s.w; ++x) {
      float z = 10.0f;
      if (x >= 20 && x < 44 && y >= 16 && y < 40) z = 9.2f;
      s.depth[std::size_t(y) * s.w + x] = y < 6 ? 1.0f : raw_depth_of(z, n, f);
    }
  }
  const auto r = run(s);
  keep_artifact(r.generated, "ssao_generate_plane_and_box");
  keep_artifact(r.filtered, "ssao_bilateral_plane_and_box");
  int mismatches = 0;
  for (std::uint32_t y = 0; y < 24; ++y) {
    for (std::uint32_t x = 0; x < 32; ++x) {
      const float got = r.generated.texel(int(x), int(y))[0];
      EXPECT_GE(got, 0.25f - 0.5f / 255) << x << ", " << y;
      EXPECT_LE(got, 1.0f);
      // Storing in 8 bits can shift a value by half a step, so one step leaves about half a step
      // for floating-point differences.
      if (std::fabs(got - s.generate(int(x), int(y))) > 1.01f / 255 && mismatches++ < 5) {
        ADD_FAILURE() << "generate at " << x << ", " << y << ": " << got << " instead of "
                      << s.generate(int(x), int(y));
      }
      // Half-resolution rows 0 to 2 sample full rows 1, 3 and 5, all sky. Row 3 samples row 7,
      // which is already the plane.
      if (y < 3) {
        EXPECT_EQ(got, 1.0f) << "sky at " << x << ", " << y;
      }
    }
  }
  // The plane beside the block is occluded; the open plane and the block's top are not.
  const float crease = r.generated.texel(8, 12)[0];   // full pixel (17, 25), 3 left of the block
  const float open = r.generated.texel(4, 20)[0];     // full pixel (9, 41)
  const float top = r.generated.texel(16, 14)[0];     // the block's middle
  EXPECT_LT(crease, open - 0.05f);
  EXPECT_EQ(open, 1.0f);
  EXPECT_EQ(top, 1.0f);
  EXPECT_LT(r.filtered.texel(8, 12)[0], open - 0.03f);
  // The reference filters the image the GPU generated, so errors from the first pass do not count
  // against the second.
  for (std::uint32_t y = 0; y < 24; ++y)
    for (std::uint32_t x = 0; x < 32; ++x)
      EXPECT_NEAR(r.filtered.texel(int(x), int(y))[0],
                  bilateral_reference(s, r.generated, int(x), int(y)), 1.01f / 255)
          << x << ", " << y;
}

TEST_F(Ssao, bilateral_keeps_a_depth_step_apart) {
  // View depth 1 on the left, 10 on the right; AO 0.3 on the left, 1 on the right.
  constexpr float n = 0.1f, f = 100.0f;
  AoScene s{.w = 32, .h = 16};
  s.params.dimensions = {32, 16, 16, 8};
  s.params.projection = {n, f, 0, 0.5f};
  Image raw = Image::filled(16, 8);
  for (std::uint32_t y = 0; y < s.h; ++y)
    for (std::uint32_t x = 0; x < s.w; ++x) s.depth.push_back(raw_depth_of(x < 16 ? 1.0f : 10.0f, n, f));
  for (std::uint32_t y = 0; y < 8; ++y)
    for (std::uint32_t x = 0; x < 16; ++x) raw.at(x, y) = {x < 8 ? 0.3f : 1.0f, 0, 0, 1};
  // Supplying the occlusion image isolates the filter from what generation makes of this scene.
  const auto r = run(s, &raw);
  keep_artifact(r.filtered, "ssao_bilateral_depth_step");
  for (std::uint32_t y = 0; y < 8; ++y) {
    // Column 7 samples full column 15 and column 8 samples 17, on either side of the step. From
    // the left, a difference of 9 over a falloff of 0.02 underflows to zero weight; from the right
    // it is 2 to the power -45, too small to alter an 8-bit value.
    EXPECT_NEAR(r.filtered.texel(7, int(y))[0], 77.0f / 255, 0.5f / 255);  // 0.3 stored as 77
    EXPECT_EQ(r.filtered.texel(8, int(y))[0], 1.0f);
  }
}

TEST_F(Ssao, orthographic_depth_and_open_sky) {
  // Orthographic: depth is linear; an empty image is all 1.
  AoScene s{.w = 16, .h = 16};
  s.params.dimensions = {16, 16, 8, 8};
  s.params.projection = {0.1f, 100.0f, 1, 0.5f};
  // Slightly below 1 but above the 0.9999 cutoff, so every pixel counts as sky without holding the
  // exact clear depth. The filter then averages only ones and must return 1.
  s.depth.assign(256, 0.99995f);
  const auto r = run(s);
  for (const Rgba& t : r.generated.texels) EXPECT_EQ(t[0], 1.0f);
  for (const Rgba& t : r.filtered.texels) EXPECT_EQ(t[0], 1.0f);
}

}  // namespace
}  // namespace korvaine::gpu_3d_renderer
