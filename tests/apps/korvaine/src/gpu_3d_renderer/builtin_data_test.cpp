#include "apps/korvaine/src/gpu_3d_renderer/builtin_data.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "formats/images/image_codecs.h"

namespace korvaine::gpu_3d_renderer {
namespace {

std::vector<float> table() {
  const auto bytes = sheen_ggx_table_bytes();
  std::vector<float> values(bytes.size() / 4);
  std::memcpy(values.data(), bytes.data(), values.size() * 4);
  return values;
}

TEST(BuiltinData, sheen_table_matches_the_path_tracers_rows) {
  ASSERT_EQ(sheen_ggx_table_bytes().size(), sheen_ggx_table_bytes_count);
  const std::vector<float> t = table();
  struct Row {
    int row;
    std::array<float, 6> values;  // columns 0, 1, 2, 3, 8, 15
  };
  const Row rows[] = {
      {0, {1, 0, 0, 0, 0, 0}},
      {1, {1, 0.7715f, 0.2013f, 0.0475f, 0, 0}},
      {4, {0.8303f, 0.6600f, 0.4566f, 0.3260f, 0.0568f, 0.0003f}},
      {8, {0.6564f, 0.6471f, 0.5224f, 0.4348f, 0.1867f, 0.0353f}},
      {15, {0.7810f, 0.7868f, 0.6673f, 0.5842f, 0.3382f, 0.1638f}},
  };
  const int columns[] = {0, 1, 2, 3, 8, 15};
  for (const Row& r : rows) {
    for (int i = 0; i < 6; ++i) {
      EXPECT_NEAR(t[r.row * 16 + columns[i]], r.values[i], 0.005f)
          << "row " << r.row << " column " << columns[i];
    }
  }
  EXPECT_NEAR(t[255], 0.16376409f, 1e-4f);
}

TEST(BuiltinData, ggx_split_sum_corners) {
  const std::vector<float> t = table();
  auto entry = [&](int column, int row) {
    const std::size_t at = sheen_table_floats + (row * 64 + column) * 2;
    return std::array<float, 2>{t[at], t[at + 1]};
  };
  const auto first = entry(0, 0);
  EXPECT_NEAR(first[0], 0.0005f, 0.0005f * 0.02f);
  EXPECT_NEAR(first[1], 0.9995f, 0.9995f * 0.02f);
  const auto last = entry(63, 63);
  EXPECT_NEAR(last[0], 0.3068192f, 0.3068192f * 0.02f);
  EXPECT_NEAR(last[1], 0.0000336f, 0.0000336f * 0.02f);
  // A smooth surface seen head-on reflects everything through the scale term.
  const auto smooth = entry(63, 0);
  EXPECT_NEAR(smooth[0] + smooth[1], 1.0f, 1e-3f);
  for (float v : t) ASSERT_TRUE(std::isfinite(v) && v >= 0.0f && v <= 1.0f) << v;
}

TEST(BuiltinData, blue_noise_is_a_128_pixel_rgba_image_with_flat_histograms) {
  auto image = images::decode_image(blue_noise_png(), {.rgba8 = true});
  ASSERT_TRUE(image) << image.error();
  ASSERT_EQ(image->width, 128u);
  ASSERT_EQ(image->height, 128u);
  ASSERT_EQ(image->pixels.size(), 128u * 128u * 4u);
  for (int channel = 0; channel < 4; ++channel) {
    std::array<int, 256> histogram{};
    for (std::size_t i = channel; i < image->pixels.size(); i += 4) ++histogram[image->pixels[i]];
    for (int value = 0; value < 256; ++value) {
      ASSERT_EQ(histogram[value], 64) << "channel " << channel << " value " << value;
    }
  }
  // Blue noise has little low-frequency energy: 8 × 8 block means stay near the global mean.
  double worst = 0;
  for (int by = 0; by < 16; ++by) {
    for (int bx = 0; bx < 16; ++bx) {
      double sum = 0;
      for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) sum += image->pixels[((by * 8 + y) * 128 + bx * 8 + x) * 4];
      }
      worst = std::max(worst, std::abs(sum / 64 - 127.5));
    }
  }
  EXPECT_LT(worst, 12.0);  // white noise gives about 3.5 σ = 32 for 256 blocks
}

}  // namespace
}  // namespace korvaine::gpu_3d_renderer
