#include "apps/korvaine/src/image_export/export_pixels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace korvaine::image_export {
namespace {

TEST(ExportPixels, rgb_over_black_scales_by_alpha) {
  const std::vector<std::uint8_t> rgba{255, 200, 100, 0, 255, 10, 0, 128, 7, 8, 9, 255};
  EXPECT_EQ(rgba_to_rgb_over_black(rgba), (std::vector<std::uint8_t>{0, 0, 0, 128, 5, 0, 7, 8, 9}));
}

TEST(ExportPixels, hdr_floats_are_clamped_for_openexr) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const std::vector<float> rgba{nan, -1, 0.5f, 3, inf, 1e38f, 2, -inf};
  EXPECT_EQ(clamp_hdr_export_floats(rgba), (std::vector<float>{0, 0, 0.5f, 1, 0, 1e38f, 2, 0}));
}

TEST(ExportPixels, srgb_bytes_decode_to_linear_with_straight_alpha) {
  const std::vector<float> floats = srgb_bytes_to_linear_floats(std::vector<std::uint8_t>{188, 0, 255, 255});
  EXPECT_NEAR(floats[0], 0.5, 0.005);
  EXPECT_EQ(floats[1], 0);
  EXPECT_EQ(floats[2], 1);
  EXPECT_EQ(floats[3], 1);
}

TEST(ExportPixels, composites_over_the_viewer_background) {
  struct Case {
    std::array<std::uint8_t, 4> pixel;
    std::array<std::uint8_t, 4> expected;
  };
  // Alpha 128 over (24, 26, 29): (128·c + 127·bg + 127) / 255.
  for (const Case& c : {Case{{255, 0, 100, 128}, {140, 13, 65, 255}}, Case{{9, 9, 9, 0}, {24, 26, 29, 255}},
                        Case{{1, 2, 3, 255}, {1, 2, 3, 255}}}) {
    std::array<std::uint8_t, 4> px = c.pixel;
    std::vector<float> linear{1.0f, 0.0f, 4.0f, static_cast<float>(c.pixel[3]) / 255.0f};
    composite_over_background(px, linear, {24, 26, 29});
    EXPECT_EQ(px, c.expected);
    const float a = c.pixel[3] / 255.0f;
    EXPECT_NEAR(linear[0], 1.0f * a + 0.0091340f * (1 - a), 1e-5);
    EXPECT_NEAR(linear[2], 4.0f * a + 0.0122865f * (1 - a), 1e-5);
    EXPECT_EQ(linear[3], 1.0f);
  }
  std::vector<float> negative_alpha{2, 2, 2, -0.5f, 2, 2, 2, 7};
  composite_over_background({}, negative_alpha, {255, 255, 255});
  EXPECT_EQ(negative_alpha, (std::vector<float>{1, 1, 1, 1, 2, 2, 2, 1}));
}

}  // namespace
}  // namespace korvaine::image_export
