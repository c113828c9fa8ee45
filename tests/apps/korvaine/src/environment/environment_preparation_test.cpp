/*
 * Runs small synthetic panoramas through the environment preparation and compares the results with
 * values worked out separately from geometry. A test lays down a uniform background, adds lamps or
 * a pattern, and passes the image either to prepare_environment() with given light regions or to
 * estimate_environment_lights(), which finds the regions itself. Both return one
 * PreparedEnvironment with mip levels, an importance table and diffuse samples, so the parts can
 * be checked against each other. Row 0 is the top of the sphere, towards +z. Rows near the poles
 * cover less of the sphere, so expected sums weight each texel by its solid angle.
 */
#include "apps/korvaine/src/environment/environment_preparation.h"

#include <Imath/half.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace korvaine::environment {
namespace {

constexpr double pi = std::numbers::pi;

// `value` fills the three colour channels, while alpha is reset to 1 even in a black image.
DecodedPanorama uniform(std::uint32_t w, std::uint32_t h, float value) {
  DecodedPanorama p{w, h, std::vector<float>(std::size_t{w} * h * 4, value)};
  for (std::size_t i = 3; i < p.pixels.size(); i += 4) p.pixels[i] = 1;
  return p;
}

// Grey, so the luminance equals `value`; alpha is left as it was.
void set_pixel(DecodedPanorama& p, std::uint32_t x, std::uint32_t y, float value) {
  for (int c = 0; c < 3; ++c) p.pixels[(std::size_t{y} * p.width + x) * 4 + c] = value;
}

// Lights a whole cell of the 128 × 64 grid of a 256 × 128 panorama (2 × 2 pixels).
void light_cell(DecodedPanorama& p, std::uint32_t column, std::uint32_t row, float value) {
  // Cell (40, 20), for example, covers the pixels 80 to 81 across and 40 to 41 down. Filling the
  // whole cell makes its average equal to `value`.
  for (std::uint32_t y = 2 * row; y < 2 * row + 2; ++y) {
    for (std::uint32_t x = 2 * column; x < 2 * column + 2; ++x) set_pixel(p, x, y, value);
  }
}

// The band between two polar angles has the area 2π (cos θ1 - cos θ2) on the unit sphere, divided
// here among the w texels of the row. Over all texels this adds up to 4π.
double texel_solid_angle(std::uint32_t y, std::uint32_t w, std::uint32_t h) {
  return (std::cos(pi * y / h) - std::cos(pi * (y + 1.0) / h)) * 2 * pi / w;
}

// The expected direction goes through the centre of the cell, hence the added halves. Columns
// start at +x and turn towards -y, so a quarter of the width looks along -y. The grid size is a
// parameter because small panoramas have a coarser grid.
void expect_direction(const EstimatedLight& light, double column, double row, double columns,
                      double rows) {
  const double phi = (column + 0.5) * 2 * pi / columns, theta = (row + 0.5) * pi / rows;
  EXPECT_EQ(light.present, 1u);
  EXPECT_NEAR(light.direction[0], std::cos(phi) * std::sin(theta), 1e-6);
  EXPECT_NEAR(light.direction[1], -std::sin(phi) * std::sin(theta), 1e-6);
  EXPECT_NEAR(light.direction[2], std::cos(theta), 1e-6);
}

// A peak above 16384 sets the scale, so that the stored maximum is 16384: 20000 gives 1.2207.
// Darker images keep a scale of 1 and are never brightened.
TEST(EnvironmentPreparation, scale_keeps_stored_values_in_half_float_range) {
  struct Case {
    float brightest;
    float scale;
  };
  for (const Case& c : {Case{20000, 20000.0f / 16384}, Case{100, 1}, Case{0, 1}}) {
    SCOPED_TRACE(c.brightest);
    DecodedPanorama p = uniform(32, 16, 0.5f);
    set_pixel(p, 3, 4, c.brightest);
    p.pixels[(4 * 32 + 5) * 4 + 1] = std::nanf("");  // not finite: clamped to 0
    const PreparedEnvironment e = prepare_environment(std::move(p), {});
    EXPECT_NEAR(e.scale, c.scale, 1e-4);
    float stored = 0;
    const std::vector<float>& level = e.source_mips.front().pixels;
    for (std::size_t i = 0; i < level.size(); ++i) {
      // Alpha is left out: its constant 1 would hide the colour maximum of 0.5 in the case where
      // the extra pixel is 0.
      if (i % 4 != 3) stored = std::max(stored, level[i]);
    }
    EXPECT_NEAR(stored, std::max(c.brightest, 0.5f) / c.scale, 1e-2);
    EXPECT_FLOAT_EQ(imath_half_to_float(e.background_mips.front().texels[(4 * 32 + 3) * 4]),
                    std::min(c.brightest / c.scale, 16384.0f));
    // The texels are half-float bit patterns, so the integer 0 means exactly +0.
    EXPECT_EQ(e.background_mips.front().texels[(4 * 32 + 5) * 4 + 1], 0u);
  }
  EXPECT_NEAR(20000.0f / 16384, 1.2207f, 1e-4);
}

// With a total weight of zero there is nothing to normalize by. The table falls back to choosing
// each texel equally: the threshold is 1, so the alias is never taken. The pdf is per solid angle,
// so it still grows towards the poles, where the texels are smaller.
TEST(EnvironmentPreparation, black_has_no_light_and_uniform_importance_weights) {
  const PreparedEnvironment e = estimate_environment_lights(uniform(64, 32, 0));
  EXPECT_EQ(e.light_estimate.key.present, 0u);
  EXPECT_EQ(e.light_estimate.fill.present, 0u);
  const double n = 64.0 * 32;
  ASSERT_EQ(e.importance_samples.size(), std::size_t(n));
  for (std::size_t i = 0; i < e.importance_samples.size(); ++i) {
    EXPECT_FLOAT_EQ(e.importance_samples[i].threshold, 1.0f);
    EXPECT_EQ(e.importance_samples[i].alias_index, i);
    EXPECT_NEAR(e.importance_samples[i].pdf,
                (1 / n) / texel_solid_angle(std::uint32_t(i / 64), 64, 32), 1e-4);
  }
}

// Brightness alone makes no light; something must stand out from its surroundings. The unused
// region stays at zero.
TEST(EnvironmentPreparation, uniform_grey_has_no_light) {
  const PreparedEnvironment e = estimate_environment_lights(uniform(256, 128, 0.7f));
  EXPECT_EQ(e.light_estimate.key.present, 0u);
  EXPECT_EQ(e.light_estimate.fill.present, 0u);
  EXPECT_EQ(e.regions.key.max_u, 0.0f);
}

// A second lamp becomes the fill light only if it exceeds a quarter of the key, here 250, and lies
// outside the key's suppressed surroundings. At (48, 24) it is 8 columns and 4 rows away and is
// suppressed; at (40, 26) it is 6 rows away and counts.
TEST(EnvironmentPreparation, lamps_give_key_and_fill_by_brightness_and_suppression) {
  struct Lamp {
    std::uint32_t column, row;
    float value;
  };
  struct Case {
    const char* name;
    Lamp second;
    bool fill;
  };
  const Lamp key{40, 20, 1000};
  for (const Case& c : {Case{"dimmer than a quarter", {90, 40, 200}, false},
                        Case{"brighter than a quarter", {90, 40, 400}, true},
                        Case{"inside the key's suppression", {48, 24, 900}, false},
                        Case{"across the suppressed rows", {40, 26, 900}, true}}) {
    SCOPED_TRACE(c.name);
    DecodedPanorama p = uniform(256, 128, 0.01f);
    light_cell(p, key.column, key.row, key.value);
    light_cell(p, c.second.column, c.second.row, c.second.value);
    const PreparedEnvironment e = estimate_environment_lights(std::move(p));
    expect_direction(e.light_estimate.key, key.column, key.row, 128, 64);
    // The region reaches five cells to each side of the peak: columns 35 to 45 and rows 15 to 25.
    // The maximum is the far edge of the last cell, hence 46 and 26.
    EXPECT_FLOAT_EQ(e.regions.key.min_u, 35.0f / 128);
    EXPECT_FLOAT_EQ(e.regions.key.min_v, 15.0f / 64);
    EXPECT_FLOAT_EQ(e.regions.key.max_u, 46.0f / 128);
    EXPECT_FLOAT_EQ(e.regions.key.max_v, 26.0f / 64);
    EXPECT_EQ(e.light_estimate.fill.present, c.fill ? 1u : 0u);
    if (c.fill) expect_direction(e.light_estimate.fill, c.second.column, c.second.row, 128, 64);
    if (!c.fill) {
      EXPECT_EQ(e.regions.fill.max_v, 0.0f);
    }
    // The lamp's light lands in the key component of the diffuse quadrature, with the dim
    // background of its region.
    double lamp = 0, key_energy = 0;
    // The factor 2 stands for the lamp's two pixel columns; the loop covers its two rows. Division
    // by π matches the weighting of the diffuse samples.
    for (std::uint32_t y = 2 * key.row; y < 2 * key.row + 2; ++y)
      lamp += 2 * key.value * texel_solid_angle(y, 256, 128) / pi;
    for (const DiffuseSample& s : e.diffuse_samples) key_energy += s.key[1];
    // The lower bound shows that no lamp light is lost to the room or fill parts. The upper one
    // leaves space for the region's background of 0.01, which adds less than 0.001.
    EXPECT_GE(key_energy, lamp * 0.9999);
    EXPECT_LT(key_energy, lamp + 0.01);
  }
}

// The region stops at the image edge, while suppression continues around it. From column 2,
// columns 127 and 120 are 3 and 10 cells away across the seam and are suppressed; 117 is 13 away
// and gives a fill light. At 900 the second lamp is bright enough in each case.
TEST(EnvironmentPreparation, a_peak_near_the_seam_keeps_its_region_and_suppresses_around_the_seam) {
  for (std::uint32_t second_column : {120u, 127u, 117u}) {
    SCOPED_TRACE(second_column);
    DecodedPanorama p = uniform(256, 128, 0.01f);
    light_cell(p, 2, 30, 1000);
    light_cell(p, second_column, 30, 900);
    const PreparedEnvironment e = estimate_environment_lights(std::move(p));
    expect_direction(e.light_estimate.key, 2, 30, 128, 64);
    EXPECT_EQ(e.regions.key.min_u, 0.0f);
    EXPECT_FLOAT_EQ(e.regions.key.max_u, 8.0f / 128);
    EXPECT_EQ(e.light_estimate.fill.present, second_column == 117 ? 1u : 0u);
  }
}

// Below 128 × 64 each pixel is a cell of its own, and the reach shrinks along with the grid. The
// region is one cell to each side, columns 7 to 9 and rows 3 to 5. Suppression covers the
// neighbouring columns but not the neighbouring row, so (8, 3) still gives a fill light.
TEST(EnvironmentPreparation, a_16_by_8_panorama_uses_its_own_grid) {
  for (auto [x, y, fill] : {std::tuple{9u, 4u, false}, std::tuple{7u, 4u, false},
                            std::tuple{10u, 4u, true}, std::tuple{8u, 3u, true}}) {
    SCOPED_TRACE(testing::Message() << x << "," << y);
    DecodedPanorama p = uniform(16, 8, 0.01f);
    set_pixel(p, 8, 4, 1000);
    set_pixel(p, x, y, 800);
    const PreparedEnvironment e = estimate_environment_lights(std::move(p));
    expect_direction(e.light_estimate.key, 8, 4, 16, 8);
    EXPECT_FLOAT_EQ(e.regions.key.min_u, 7.0f / 16);
    EXPECT_FLOAT_EQ(e.regions.key.max_u, 10.0f / 16);
    EXPECT_FLOAT_EQ(e.regions.key.min_v, 3.0f / 8);
    EXPECT_FLOAT_EQ(e.regions.key.max_v, 6.0f / 8);
    EXPECT_EQ(e.light_estimate.fill.present, fill ? 1u : 0u);
  }
}

// The source starts at half size, and 2048 = 2^11 gives 12 levels down to 1 × 1; the background
// keeps 4096 = 2^12 and has 13. The height reaches 1 a level earlier than the width and then stays
// there.
TEST(EnvironmentPreparation, a_4096_panorama_has_12_source_and_13_background_levels) {
  const PreparedEnvironment e = prepare_environment(uniform(4096, 2048, 2.0f), {});
  ASSERT_EQ(e.source_mips.size(), 12u);
  ASSERT_EQ(e.background_mips.size(), 13u);
  EXPECT_EQ(e.source_mips.front().width, 2048u);
  EXPECT_EQ(e.source_mips.front().height, 1024u);
  EXPECT_EQ(e.source_mips[10].width, 2u);
  EXPECT_EQ(e.source_mips[10].height, 1u);
  EXPECT_EQ(e.source_mips.back().width, 1u);
  EXPECT_EQ(e.background_mips.front().width, 4096u);
  EXPECT_EQ(e.background_mips.back().height, 1u);
  // One entry for each texel of the largest source level, not of the original panorama.
  EXPECT_EQ(e.importance_samples.size(), 2048u * 1024);
  // A uniform panorama stays uniform through both filters.
  EXPECT_FLOAT_EQ(e.source_mips.back().pixels[0], 2.0f);
  EXPECT_FLOAT_EQ(e.source_mips.back().pixels[3], 1.0f);
  EXPECT_FLOAT_EQ(imath_half_to_float(e.background_mips.back().texels[2]), 2.0f);
}

// The pattern repeats the values 0 to 22, so some texels have no weight at all, and one peak of
// 514 outweighs the others. The alias table has to handle both extremes.
TEST(EnvironmentPreparation, importance_alias_table_and_pdf_reproduce_the_weights) {
  DecodedPanorama p = uniform(64, 32, 0);
  for (std::uint32_t y = 0; y < 32; ++y) {
    for (std::uint32_t x = 0; x < 64; ++x)
      set_pixel(p, x, y, float((x * 7 + y * 13) % 23) + (x == 5 && y == 9 ? 500 : 0));
  }
  // The panorama is moved into the preparation, so the weights need their own copy. At 64 × 32 the
  // source is not reduced, and the entries match the texels one to one.
  const DecodedPanorama copy = p;
  const PreparedEnvironment e = prepare_environment(std::move(p), {});
  const std::size_t n = 64 * 32;
  std::vector<double> weight(n);
  double total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float* px = &copy.pixels[i * 4];
    weight[i] = luminance(px[0], px[1], px[2]) * texel_solid_angle(std::uint32_t(i / 64), 64, 32);
    total += weight[i];
  }
  // Selecting a texel uniformly and keeping it below its threshold, else taking its alias.
  std::vector<double> chance(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const ImportanceSample& s = e.importance_samples[i];
    // Checked before the index is used to write into `chance`.
    ASSERT_LT(s.alias_index, n);
    chance[i] += s.threshold / double(n);
    chance[s.alias_index] += (1 - s.threshold) / double(n);
  }
  double integral = 0;
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_NEAR(chance[i], weight[i] / total, 1e-6) << i;
    // A density over the sphere must integrate to 1, which also ties the pdf to the same solid
    // angles as the weights.
    integral += e.importance_samples[i].pdf * texel_solid_angle(std::uint32_t(i / 64), 64, 32);
  }
  EXPECT_NEAR(integral, 1.0, 1e-4);
}

// The fourth component of a sample's direction is its weight, the solid angle divided by π, so the
// weights add up to 4π / π = 4. Room, key and fill split the radiance between them without
// overlap, and their sum must give the full 4 again. The key part comes to about 0.354.
TEST(EnvironmentPreparation, diffuse_quadrature_covers_the_sphere) {
  const PreparedEnvironment e =
      prepare_environment(uniform(512, 256, 1.0f), {.key = {0.25f, 0.25f, 0.5f, 0.5f}});
  ASSERT_EQ(e.diffuse_samples.size(), 8192u);
  double weights = 0, radiance = 0, key = 0;
  for (const DiffuseSample& s : e.diffuse_samples) {
    weights += s.direction[3];
    radiance += s.room[0] + s.key[0] + s.fill[0];
    key += s.key[0];
    EXPECT_NEAR(std::hypot(s.direction[0], s.direction[1], s.direction[2]), 1.0, 1e-6);
  }
  EXPECT_NEAR(weights, 4.0, 1e-6);
  // A radiance of 1 everywhere integrates to 4π / π.
  EXPECT_NEAR(radiance, 4.0, 1e-4);
  // The key rectangle: a quarter of the width and rows from θ = π/4 to π/2.
  EXPECT_NEAR(key, 4.0 * 0.25 * (std::cos(pi / 4) - std::cos(pi / 2)) / 2, 2e-3);
  // The first sample looks just off straight up, towards +x.
  EXPECT_GT(e.diffuse_samples[0].direction[2], 0.99f);
  EXPECT_GT(e.diffuse_samples[0].direction[0], 0.0f);
}

// Averaging goes by area on the sphere and not by the number of rows. With four rows, a polar band
// has 1 - cos(π/4) = 0.293 and its neighbour 0.707, so a bright polar row gives 0.293 where a
// plain mean would give 0.5.
TEST(EnvironmentPreparation, downsampling_weights_rows_by_solid_angle) {
  // Two rows: the top one bright. Both rows have the same solid angle, so the mean is halfway.
  DecodedPanorama p = uniform(4, 2, 0);
  for (std::uint32_t x = 0; x < 4; ++x) set_pixel(p, x, 0, 2);
  const RgbaFloatImage one = downsample_equirectangular(p, 1, 1);
  EXPECT_FLOAT_EQ(one.pixels[0], 1.0f);
  EXPECT_FLOAT_EQ(one.pixels[3], 1.0f);
  // Four rows: the polar rows count less than the equatorial ones.
  DecodedPanorama q = uniform(2, 4, 0);
  for (std::uint32_t x = 0; x < 2; ++x) set_pixel(q, x, 0, 1);
  const RgbaFloatImage half = downsample_equirectangular(q, 1, 2);
  const double polar = 1 - std::cos(pi / 4), equatorial = std::cos(pi / 4);
  EXPECT_NEAR(half.pixels[0], polar / (polar + equatorial), 1e-6);
  // The lower output pixel is made only from the two lower rows, which are black.
  EXPECT_FLOAT_EQ(half.pixels[4], 0.0f);
  // Scaled copies clamp before scaling.
  set_pixel(q, 1, 1, -3);
  const RgbaFloatImage scaled = scaled_environment_copy(q, 0.5f);
  EXPECT_FLOAT_EQ(scaled.pixels[0], 0.5f);
  // Pixel (1, 1) of the image of width 2. The -3 becomes 0 and not -1.5.
  EXPECT_FLOAT_EQ(scaled.pixels[(2 + 1) * 4], 0.0f);
}

}  // namespace
}  // namespace korvaine::environment
