/*
 * Checks conversion to 8-bit RGBA and grey from one-row images with hand-worked samples. One test
 * covers the value rules for several layouts, the other covers buffers whose length disagrees with
 * the declared size.
 */
#include "formats/images/image.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace korvaine::images {
namespace {

// The byte count is deliberately not checked against layout and width, since the mismatch test
// relies on that.
Image make(PixelLayout layout, std::uint32_t width, std::vector<std::uint8_t> bytes) {
  Image image;
  image.layout = layout;
  image.width = width;
  image.height = 1;
  image.pixels = std::move(bytes);
  return image;
}

// Copies values in the machine's own byte order, the form in which wide samples lie in the pixel
// buffer.
template <class T>
std::vector<std::uint8_t> raw(std::initializer_list<T> values) {
  std::vector<std::uint8_t> bytes(values.size() * sizeof(T));
  std::memcpy(bytes.data(), values.begin(), bytes.size());
  return bytes;
}

TEST(ImageConversion, to_rgba8_and_to_grey8_follow_the_sample_rules) {
  struct Case {
    const char* name;
    Image input;
    std::vector<std::uint8_t> rgba;
    std::vector<std::uint8_t> grey;
  };
  // Inputs without alpha become opaque, and grey ignores alpha: rgba16 has alpha 0 but still gives
  // 55. 16-bit samples scale by 1/257 with rounding, so 257 gives 1 and 128 gives 0. Floats are
  // clamped to 0..1, so 0.5 gives 127.5, rounded to 128, and NaN becomes 0.
  const Case cases[] = {
      {"grey8",
       make(PixelLayout::grey8, 2, {7, 250}),
       {7, 7, 7, 255, 250, 250, 250, 255},
       {7, 250}},
      {"grey_alpha8", make(PixelLayout::grey_alpha8, 1, {9, 128}), {9, 9, 9, 128}, {9}},
      {"rgb8", make(PixelLayout::rgb8, 1, {255, 0, 0}), {255, 0, 0, 255}, {54}},
      {"rgba16",
       make(PixelLayout::rgba16, 1, raw<std::uint16_t>({65535, 257, 128, 0})),
       {255, 1, 0, 0},
       {55}},
      {"rgb32f",
       make(PixelLayout::rgb32f, 1, raw<float>({-1.0f, 0.5f, 7.0f})),
       {0, 128, 255, 255},
       {110}},
      {"rgba32f_nan",
       make(PixelLayout::rgba32f, 1, raw<float>({NAN, 1.0f, 0.0f, 0.25f})),
       {0, 255, 0, 64},
       {182}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_rgba8(c.input).pixels, c.rgba) << c.name;
    EXPECT_EQ(to_grey8(c.input).pixels, c.grey) << c.name;
    EXPECT_EQ(to_rgba8(c.input).layout, PixelLayout::rgba8);
  }
}

TEST(ImageConversion, a_buffer_that_does_not_match_the_size_converts_only_what_both_hold) {
  // Two pixels declared: a short buffer leaves the missing pixel zero, a long one is cut off.
  const Image short_rgb = make(PixelLayout::rgb8, 2, {10, 20, 30});
  EXPECT_EQ(to_rgba8(short_rgb).pixels, (std::vector<std::uint8_t>{10, 20, 30, 255, 0, 0, 0, 0}));
  const Image long_grey = make(PixelLayout::grey8, 2, {1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(to_rgba8(long_grey).pixels, (std::vector<std::uint8_t>{1, 1, 1, 255, 2, 2, 2, 255}));
  // The input is already grey, so copying its buffer whole would wrongly keep all eight bytes.
  EXPECT_EQ(to_grey8(long_grey).pixels, (std::vector<std::uint8_t>{1, 2}));
}

}  // namespace
}  // namespace korvaine::images
