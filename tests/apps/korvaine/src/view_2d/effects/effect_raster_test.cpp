/*
 * Checks the pixel routines under the 2D effects: drawing a mesh, the box kernels and blur, the
 * sRGB transfer on premultiplied colour, and the step to bytes. Meshes go through
 * make_sample_raster, rasterize_item_mesh and resolve_samples in that order, and assertions read
 * the resulting row-major floats at (y · width + x) · 4 + channel. The tests share no state.
 */
#include "apps/korvaine/src/view_2d/effects/effect_raster.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "libs/geometry2d/drawing_item.h"

namespace korvaine::view_2d::effects {
namespace {

namespace zm = geometry2d;

// Both triangles use corners 0 and 2, so the shared edge runs from (x0, y0) to (x1, y1); the
// blending test below picks its pixels by that diagonal.
ItemMesh quad(float x0, float y0, float x1, float y1, std::uint32_t colour) {
  ItemMesh mesh;
  mesh.vertices = {{{x0, y0}, {}, colour}, {{x1, y0}, {}, colour}, {{x1, y1}, {}, colour},
                   {{x0, y1}, {}, colour}};
  mesh.indices = {0, 1, 2, 0, 2, 3};
  return mesh;
}

float alpha_sum(const std::vector<float>& pixels, std::uint32_t channels, std::uint32_t channel) {
  float sum = 0;
  for (std::size_t i = channel; i < pixels.size(); i += channels) sum += pixels[i];
  return sum;
}

TEST(EffectRaster, covered_pixels_take_the_colour_and_shared_edges_blend_once) {
  SampleRaster raster = make_sample_raster(8, 6);
  rasterize_item_mesh(raster, quad(2, 1, 6, 5, zm::rgba_word(255, 0, 0, 255)));
  const std::vector<float> pixels = resolve_samples(raster);
  EXPECT_FLOAT_EQ(pixels[(3 * 8 + 3) * 4 + 0], 1.0f);
  EXPECT_FLOAT_EQ(pixels[(3 * 8 + 3) * 4 + 3], 1.0f);
  EXPECT_FLOAT_EQ(pixels[(0 * 8 + 0) * 4 + 3], 0.0f);
  EXPECT_FLOAT_EQ(alpha_sum(pixels, 4, 3), 16.0f);

  // Half-transparent halves over the shared diagonal: a sample on it is covered by both
  // triangles (the tolerance includes edges), and composites twice.
  SampleRaster half = make_sample_raster(4, 4);
  rasterize_item_mesh(half, quad(0, 0, 4, 4, zm::rgba_word(128, 0, 0, 128)));
  const std::vector<float> resolved = resolve_samples(half);
  const float single = 128.0f / 255.0f;
  EXPECT_NEAR(resolved[(0 * 4 + 3) * 4 + 3], single, 1e-6);  // off the diagonal
  // On the diagonal two samples of four lie on the shared edge.
  const float twice = single + (1 - single) * single;
  // With single ≈ 0.502 and twice ≈ 0.752, the mean of the four samples is about 0.627.
  EXPECT_NEAR(resolved[(1 * 4 + 1) * 4 + 3], (2 * single + 2 * twice) / 4, 1e-6);
}

// The alpha sum must be exactly 0, so a single stray sample fails a case. The mesh has three
// vertices, so index 7 also requires the rasterizer to drop a triangle with a bad index.
TEST(EffectRaster, degenerate_and_non_finite_triangles_draw_nothing) {
  struct Case {
    const char* name;
    Vec2 a, b, c;
  } cases[] = {
      {"collinear", {0, 0}, {2, 2}, {4, 4}},
      {"nan corner", {0, 0}, {NAN, 0}, {0, 4}},
      {"infinite corner", {0, 0}, {INFINITY, 0}, {0, 4}},
      {"outside", {-10, -10}, {-5, -10}, {-5, -5}},
  };
  for (const Case& c : cases) {
    SampleRaster raster = make_sample_raster(4, 4);
    ItemMesh mesh;
    const std::uint32_t white = zm::rgba_word(255, 255, 255, 255);
    mesh.vertices = {{c.a, {}, white}, {c.b, {}, white}, {c.c, {}, white}};
    mesh.indices = {0, 1, 2, 0, 1, 7};  // the second triangle indexes past the vertices
    rasterize_item_mesh(raster, mesh);
    const std::vector<float> pixels = resolve_samples(raster);
    EXPECT_EQ(alpha_sum(pixels, 4, 3), 0.0f) << c.name;
  }
}

// For σ 1 each of the three passes needs variance 1/3. With radius 0 that is 2α / (1 + 2α), so α =
// 0.25 and the weight is 1.5. NaN and negative deviations give the same kernel as σ 0.
TEST(EffectRaster, extended_box_kernels) {
  struct Case {
    double sigma;
    std::uint32_t radius;
    double alpha, weight;
  } cases[] = {
      {0, 0, 0, 1},
      {1, 0, 0.25, 1.5},
      {NAN, 0, 0, 1},
      {-3, 0, 0, 1},
  };
  for (const Case& c : cases) {
    const BoxKernel k = extended_box_kernel(c.sigma);
    EXPECT_EQ(k.radius, c.radius) << c.sigma;
    EXPECT_DOUBLE_EQ(k.alpha, c.alpha) << c.sigma;
    EXPECT_DOUBLE_EQ(k.weight, c.weight) << c.sigma;
  }
  // Three rounds of variance σ²/3 each give σ²: 2n + 1 + 2α normalises a kernel whose variance
  // is (n(n+1)(2n+1)/3 + 2α(n+1)²) / weight.
  for (double sigma : {1.7, 4.0, 16.56}) {
    const BoxKernel k = extended_box_kernel(sigma);
    const double n = k.radius;
    const double variance = (n * (n + 1) * (2 * n + 1) / 3 + 2 * k.alpha * (n + 1) * (n + 1)) / k.weight;
    EXPECT_NEAR(variance, sigma * sigma / 3, 1e-9) << sigma;
  }
}

TEST(EffectRaster, blur_of_sigma_zero_changes_nothing_and_a_blur_keeps_its_mass) {
  std::vector<float> values(20 * 10, 0.0f), scratch;
  for (int y = 3; y < 7; ++y) {
    for (int x = 5; x < 12; ++x) values[y * 20 + x] = 0.5f + 0.01f * x;
  }
  const std::vector<float> before = values;
  gaussian_blur(values, scratch, 20, 10, 1, 0, 0);
  EXPECT_EQ(values, before);

  std::vector<float> square(64 * 64, 0.0f);
  for (int y = 24; y < 40; ++y) {
    for (int x = 24; x < 40; ++x) square[y * 64 + x] = 1.0f;
  }
  gaussian_blur(square, scratch, 64, 64, 1, 3, 2);
  const float total = std::accumulate(square.begin(), square.end(), 0.0f);
  // The square holds 16 · 16 = 256 and has 24 empty pixels on every side, so the spread has room
  // and 1 % of loss is enough.
  EXPECT_NEAR(total, 256.0f, 2.56f);
  EXPECT_LT(square[32 * 64 + 32], 1.0f);
  EXPECT_GT(square[32 * 64 + 22], 0.0f);
}

// The curve applies to colour divided by alpha: green 0.25 / 0.5 = 0.5 becomes 0.214 and is stored
// as 0.107. At alpha 1e-8 the colour is zeroed and only the alpha survives.
TEST(EffectRaster, premultiplied_transfer_keeps_alpha_and_zeroes_empty_pixels) {
  std::vector<float> pixels = {0.5f, 0.25f, 0.0f, 0.5f, 0.3f, 0.3f, 0.3f, 1e-8f};
  premultiplied_srgb_to_linear(pixels);
  EXPECT_NEAR(pixels[0], 0.5f, 1e-6);                                        // 1.0 stays 1.0
  EXPECT_NEAR(pixels[1], 0.5f * std::pow((0.5f + 0.055f) / 1.055f, 2.4f), 1e-6);
  EXPECT_FLOAT_EQ(pixels[3], 0.5f);
  EXPECT_EQ(pixels[4], 0.0f);
  EXPECT_EQ(pixels[6], 0.0f);
  EXPECT_FLOAT_EQ(pixels[7], 1e-8f);
  premultiplied_linear_to_srgb(pixels);
  EXPECT_NEAR(pixels[1], 0.25f, 1e-5);
}

// 0.5 and 254.5 tell the rounding modes apart, since half-to-even would give 0 and 254.
TEST(EffectRaster, bytes_round_half_away_and_clamp) {
  const std::vector<float> pixels = {0.5f / 255, 1.5f / 255, 1.2f, -0.1f, NAN, 254.5f / 255, 1, 0};
  const std::vector<std::uint8_t> bytes = to_rgba8(pixels);
  const std::vector<std::uint8_t> expected = {1, 2, 255, 0, 0, 255, 255, 0};
  EXPECT_EQ(bytes, expected);
}

}  // namespace
}  // namespace korvaine::view_2d::effects
