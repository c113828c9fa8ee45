/*
 * Pins the sRGB conversion tables, the tent filter weights and the two image resizers to values
 * worked out by hand or by formula. The table checks come first because the expected colours of
 * the later blending test are computed with the decoding table. The sRGB resizer has to decode
 * each colour byte, blend in linear light and encode again, while the plain one filters the stored
 * bytes as they are. Exact byte results also fix the rounding, so a change in its order can show
 * up as a difference of one.
 */
#include "apps/korvaine/src/color_space/resize.h"

#include <gtest/gtest.h>

#include <cmath>

#include "apps/korvaine/src/color_space/srgb_tables.h"
#include "tests/formats/images/image_fixtures.h"

namespace korvaine::color_space {
namespace {

using images::Image;
using images::PixelLayout;

TEST(SrgbTables, hold_the_formula_values) {
  const auto& to_linear = init_srgb_to_linear_table();
  const auto& to_srgb = init_linear_to_srgb_u8_table();
  EXPECT_EQ(to_linear[0], 0.0f);
  EXPECT_EQ(to_linear[255], 1.0f);
  // Byte 10 is 0.039 and falls on the straight part near black; byte 188 tests the power curve.
  EXPECT_FLOAT_EQ(to_linear[10], static_cast<float>(10 / 255.0 / 12.92));
  EXPECT_FLOAT_EQ(to_linear[188], static_cast<float>(std::pow((188 / 255.0 + 0.055) / 1.055, 2.4)));
  EXPECT_EQ(to_srgb[0], 0);
  EXPECT_EQ(to_srgb[65535], 255);
  EXPECT_EQ(to_srgb[32768], 188);  // encode(0.5) · 255 = 187.5 rounds away from zero
  // The dark end is the tightest: byte 1 decodes to about 0.000304, which is entry 20 of 65536 and
  // encodes back to 1.
  for (int i = 0; i < 256; ++i) {
    // Decoding then encoding returns every byte.
    EXPECT_EQ(to_srgb[static_cast<std::size_t>(std::round(to_linear[i] * 65535.0f))], i) << i;
  }
  EXPECT_EQ(init_srgb_to_linear_exact_table(), to_linear);
  EXPECT_EQ(init_linear_to_srgb_exact_table(), to_srgb);
}

// Output 0 is centred at source position 1.0 and the tent reaches 2 to each side. Pixel centres
// 0.5, 1.5 and 2.5 lie 0.5, 0.5 and 1.5 away, giving 0.75, 0.75 and 0.25; dividing by their sum
// 1.75 normalises them.
TEST(ResampleTentWeights, four_to_two) {
  ResampleWeights w = resample_tent_weights(4, 2);
  ASSERT_EQ(w.offsets, (std::vector<std::uint32_t>{0, 3, 6}));
  const std::uint32_t sources[] = {0, 1, 2, 1, 2, 3};
  const float raw[] = {0.75f, 0.75f, 0.25f, 0.25f, 0.75f, 0.75f};
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(w.taps[k].source, sources[k]);
    EXPECT_FLOAT_EQ(w.taps[k].weight, raw[k] / 1.75f);
  }
}

// Nothing checks the byte count, so the caller must pass width · height · 4 bytes.
Image rgba(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> pixels) {
  Image image;
  image.layout = PixelLayout::rgba8;
  image.width = width;
  image.height = height;
  image.pixels = std::move(pixels);
  return image;
}

TEST(ResizeSrgbRgba8, blends_in_linear_light_without_premultiplying) {
  // Transparent red beside opaque blue: red survives in the colour; alpha averages.
  Image out = resize_srgb_rgba8(rgba(2, 1, {255, 0, 0, 0, 0, 0, 255, 255}), 1, 1);
  ASSERT_EQ(out.pixels.size(), 4u);
  // Linear 0.5 of each → 188 in sRGB.
  EXPECT_EQ(out.pixels, (std::vector<std::uint8_t>{188, 0, 188, 128}));

  // The 4 → 2 weights over a ramp of grey bytes, checked against the formula directly.
  Image ramp =
      rgba(4, 1, {0, 0, 0, 255, 100, 100, 100, 255, 200, 200, 200, 255, 255, 255, 255, 255});
  Image half = resize_srgb_rgba8(ramp, 2, 1);
  const auto& lin = init_srgb_to_linear_table();
  // The blend is rounded to a step of 1/65535 before encoding, just as a lookup in the 65536-entry
  // table does.
  auto expect = [&](float a, float b, float c, int ia, int ib, int ic) {
    float l = (a * lin[ia] + b * lin[ib] + c * lin[ic]) / (a + b + c);
    return static_cast<std::uint8_t>(
        std::round(srgb_encode(std::round(l * 65535.0f) / 65535.0) * 255.0));
  };
  EXPECT_EQ(half.pixels[0], expect(0.75f, 0.75f, 0.25f, 0, 100, 200));
  EXPECT_EQ(half.pixels[4], expect(0.25f, 0.75f, 0.75f, 100, 200, 255));
  EXPECT_EQ(half.pixels[3], 255);
}

TEST(ResizeSrgbRgba8, same_size_copies_and_zero_sides_give_empty_images) {
  Image source = test_images::pattern_image(PixelLayout::rgba8, 5, 4);
  // A value set by hand shows that the colour description is copied along with the pixels.
  source.color.primaries = 9;
  Image same = resize_srgb_rgba8(source, 5, 4);
  EXPECT_EQ(same.pixels, source.pixels);
  EXPECT_EQ(same.color.primaries, 9);
  Image none = resize_srgb_rgba8(source, 0, 4);
  EXPECT_EQ(none.width, 0u);
  EXPECT_TRUE(none.pixels.empty());
  // With no source pixels to weigh, the requested 2 × 2 size still comes back, as 16 zero bytes.
  Image from_empty = resize_srgb_rgba8(rgba(0, 0, {}), 2, 2);
  EXPECT_EQ(from_empty.pixels, std::vector<std::uint8_t>(16, 0));
}

TEST(ResizeSrgbRgba8, flat_colour_stays_flat_both_ways) {
  Image flat = test_images::solid_rgba8(9, 7, 40, 120, 230, 77);
  // The sizes cover shrinking, enlarging and a single pixel.
  for (auto [w, h] : {std::pair{3u, 2u}, std::pair{20u, 15u}, std::pair{1u, 1u}}) {
    Image out = resize_srgb_rgba8(flat, w, h);
    ASSERT_EQ(out.pixels.size(), std::size_t{w} * h * 4);
    EXPECT_EQ(out.pixels, test_images::solid_rgba8(w, h, 40, 120, 230, 77).pixels) << w << "x" << h;
  }
}

TEST(ResizeTentU8, filters_stored_values_of_any_channel_count) {
  Image grey;
  grey.layout = PixelLayout::grey8;
  grey.width = 4;
  grey.height = 1;
  grey.pixels = {0, 100, 200, 255};
  Image out = resize_tent_u8(grey, 2, 1);
  EXPECT_EQ(out.layout, PixelLayout::grey8);
  // (0.75·0 + 0.75·100 + 0.25·200) / 1.75 = 71.4; (0.25·100 + 0.75·200 + 0.75·255) / 1.75 = 209.3
  EXPECT_EQ(out.pixels, (std::vector<std::uint8_t>{71, 209}));
}

}  // namespace
}  // namespace korvaine::color_space
