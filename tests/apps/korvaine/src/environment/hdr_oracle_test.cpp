// The HDR import against an independent Ultra HDR writer and against real panoramas (both from
// the HDR oracle, tools/hdr-oracle).
#include "tests/support/hdr_oracle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <sstream>

#include "apps/korvaine/src/environment/hdr_import.h"
#include "formats/image_encoders/image_encoders.h"
#include "formats/ultrahdr/ultrahdr_writer.h"
#include "tests/formats/images/image_fixtures.h"
#include "tests/support/ultrahdr_fixtures.h"

namespace korvaine::environment {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

Bytes read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The braces make the end-of-stream iterator. A file that can't be opened gives an empty result,
  // which then fails in the decoder.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

double luminance_of(const float* p) {
  return 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
}

TEST(HdrOracle, ultrahdr_files_of_a_sky_with_a_sun_decode_within_tolerance) {
  test_images::TempFolder folder;
  const std::uint32_t w = 256, h = 128, sun_x = 150, sun_y = 30, side = 4;
  const test_support::HdrScene scene = test_support::sky_with_sun(w, h, sun_x, sun_y, side);
  // The external writer gets the same HDR pixels through an EXR file, so both JPEGs can be
  // compared with one source.
  auto exr = images::encode_exr_rgba32f(scene.hdr_rgba, w, h, images::ExrLayout::zip_scan_lines);
  ASSERT_TRUE(exr) << exr.error();
  test_images::write_bytes(folder.path() / "sky.exr", *exr);
  auto written =
      test_support::run_hdr_oracle({"write-ultrahdr", (folder.path() / "sky.exr").string(),
                                    (folder.path() / "hdrify.jpg").string()});
  ASSERT_TRUE(written) << written.error();
  auto ours = ultrahdr::encode_ultrahdr_jpeg(scene.sdr_rgb, scene.hdr_rgba, w, h,
                                             {.full_resolution_gain_map = true});
  ASSERT_TRUE(ours) << ours.error();
  struct Case {
    const char* writer;
    Bytes file;
  };
  for (const Case& c :
       {Case{"hdrify", read_bytes(folder.path() / "hdrify.jpg")}, Case{"Korvaine", *ours}}) {
    SCOPED_TRACE(c.writer);
    auto panorama = decode_ultra_hdr_environment(c.file);
    ASSERT_TRUE(panorama) << panorama.error();
    ASSERT_EQ(panorama->width, w);
    double relative = 0, count = 0, source_sun = 0, sun = 0;
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        const std::size_t i = (std::size_t{y} * w + x) * 4;
        for (int ch = 0; ch < 3; ++ch) {
          const float s = scene.hdr_rgba[i + ch];
          // Channels at or below 0.05 are left out, as dividing by a value near zero would let
          // tiny errors rule the mean.
          if (s <= 0.05f) continue;
          relative += std::abs(panorama->pixels[i + ch] - s) / s;
          ++count;
        }
        if (x >= sun_x && x < sun_x + side && y >= sun_y && y < sun_y + side) {
          source_sun += luminance_of(&scene.hdr_rgba[i]);
          sun += luminance_of(&panorama->pixels[i]);
        }
      }
    }
    // A mean over the counted channels would hide a dim sun of 16 pixels, so the sun's summed
    // luminance is checked separately, within 10 percent.
    EXPECT_LT(relative / count, 0.05);
    EXPECT_NEAR(sun / source_sun, 1.0, 0.10);
  }
}

TEST(HdrOracle, every_real_panorama_imports_and_the_sky_keys_on_its_sun) {
  test_images::TempFolder folder;
  auto names = test_support::run_hdr_oracle({"extract-panoramas", folder.path().string()});
  ASSERT_TRUE(names) << names.error();
  std::istringstream lines(*names);
  std::size_t count = 0;
  for (std::string name; std::getline(lines, name);) {
    SCOPED_TRACE(name);
    auto prepared = import_custom_hdr(folder.path() / (name + ".exr"));
    ASSERT_TRUE(prepared) << prepared.error();
    ++count;
    EXPECT_EQ(prepared->source_mips.front().width, 512u);
    // One sample per pixel, 131072 in all.
    EXPECT_EQ(prepared->importance_samples.size(), 512u * 256);
    if (name != "sky") continue;
    const EstimatedLight& key = prepared->light_estimate.key;
    ASSERT_EQ(key.present, 1u);
    // Turns the direction back into image coordinates: the angle around the vertical axis gives u,
    // with the minus sign setting the way it runs. atan2 covers -π to π, so negative results are
    // moved up by one turn.
    double u =
        std::atan2(-double(key.direction[1]), double(key.direction[0])) / (2 * std::numbers::pi);
    if (u < 0) u += 1;
    // Straight up (z = 1) gives v = 0, the top row, and straight down gives 1.
    const double v = std::acos(double(key.direction[2])) / std::numbers::pi;
    // On a 512 × 256 image the expected point is about column 306, row 58, and the tolerance about
    // 5 columns or 2.6 rows.
    EXPECT_NEAR(u, 0.598, 0.01);
    EXPECT_NEAR(v, 0.227, 0.01);
  }
  // Without this, an empty list of names would pass, since the loop would check nothing.
  EXPECT_EQ(count, 18u);
}

}  // namespace
}  // namespace korvaine::environment
