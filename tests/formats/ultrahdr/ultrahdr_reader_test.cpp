/*
 * Checks decoding of Ultra HDR JPEG files and reconstruction of linear HDR pixels from the base
 * image and its gain map. Files come either from the full encoder, fed with a synthetic scene, or
 * from three_channel_file, which assembles hand-picked JPEGs and metadata so that the expected
 * pixels can be computed exactly. Decoding fills two metadata slots, the ISO record at index 0 and
 * the XMP at index 1; a test picks one and passes it to reconstruct_hdr with a display boost.
 * Other tests read the ISO record, the ICC primaries and the image directory on their own, and the
 * last one feeds damaged files through the whole path.
 */
#include "formats/ultrahdr/ultrahdr_reader.h"

#include <gtest/gtest.h>

#include <cmath>

#include "formats/image_encoders/image_encoders.h"
#include "formats/ultrahdr/ultrahdr_writer.h"
#include "tests/support/hostile_bytes.h"
#include "tests/support/refused_or_valid.h"
#include "tests/support/ultrahdr_fixtures.h"

namespace korvaine::ultrahdr {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test_support::HdrScene;

// Applies the BT.709 weights, so p must point at three linear BT.709 values, not sRGB-encoded
// ones.
double luminance(const float* p) {
  return 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
}

// Undoes the sRGB transfer curve. Bytes up to 10 fall on the linear segment, since 10 / 255 is
// about 0.039; 128 gives about 0.216.
float srgb_decode(std::uint8_t b) {
  const double c = b / 255.0;
  return float(c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
}

// Mean relative error over channels whose source exceeds 0.05, and the relative error of the
// summed luminance inside the square (x0, y0, side).
struct Agreement {
  double mean_relative = 0;
  double square_power = 0;
};
// The rendition must cover the scene's width and height. The scene also needs at least one channel
// above 0.05 and some light inside the square, because both results are divided by sums over them.
Agreement compare(const HdrScene& scene, const HdrRendition& r, std::uint32_t x0, std::uint32_t y0,
                  std::uint32_t side) {
  double relative = 0, count = 0, source_power = 0, power = 0;
  for (std::uint32_t y = 0; y < scene.height; ++y) {
    for (std::uint32_t x = 0; x < scene.width; ++x) {
      const float* s = &scene.hdr_rgba[(std::size_t{y} * scene.width + x) * 4];
      // The stride is in bytes and the pixels are floats, hence the division by 4. The scene's
      // rows are packed, while the rendition's may carry padding.
      const float* o = &r.pixels[y * r.row_stride_bytes / 4 + x * 4];
      for (int c = 0; c < 3; ++c) {
        // Near black a tiny absolute error is a huge relative one and would swamp the mean.
        if (s[c] <= 0.05f) continue;
        relative += std::abs(o[c] - s[c]) / s[c];
        ++count;
      }
      // The square is half-open: x0 = 80 with side 4 covers columns 80 to 83. Luminance is summed
      // before comparing, so light that compression moves between pixels of the square does not
      // count as an error.
      if (x >= x0 && x < x0 + side && y >= y0 && y < y0 + side)
        source_power += luminance(s), power += luminance(o);
    }
  }
  return {relative / count, std::abs(power - source_power) / source_power};
}

TEST(UltraHdrReader, the_writers_sky_with_a_sun_reconstructs_within_tolerance) {
  // The last three arguments, the sun's square, must match those given to compare() below.
  const HdrScene scene = test_support::sky_with_sun(128, 64, 80, 20, 4);
  auto file = encode_ultrahdr_jpeg(
      scene.sdr_rgb, scene.hdr_rgba, scene.width, scene.height,
      {.primary_quality = 95, .gain_map_quality = 95, .full_resolution_gain_map = true});
  ASSERT_TRUE(file) << file.error();
  auto image = decode_ultrahdr_jpeg(*file);
  ASSERT_TRUE(image) << image.error();
  // The encoder's file yields only the XMP record, so the ISO slot stays empty.
  EXPECT_FALSE(image->metadata[0]);
  ASSERT_TRUE(image->metadata[1]);
  const GainMapParameters& p = *image->metadata[1];
  // With an SDR value of 1 and an HDR value of 20000, (20000 + 1/64) / (1 + 1/64) is about 19692.
  EXPECT_NEAR(p.max_content_boost[0], 20000.0 * 64 / 65,
              200);  // the ratio includes the 1/64 offsets
  EXPECT_EQ(image->layout.primaries, ColorPrimaries::bt709);
  // A display boost equal to hdr_capacity_max applies the gain map at full weight, which is what
  // makes the result comparable with the source scene.
  auto rendition = reconstruct_hdr(*image, p, p.hdr_capacity_max);
  ASSERT_TRUE(rendition) << rendition.error();
  EXPECT_EQ(rendition->width, 128u);
  EXPECT_EQ(rendition->height, 64u);
  EXPECT_EQ(rendition->layout, images::PixelLayout::rgba32f);
  // Four floats of 4 bytes make 16 bytes a pixel, with no padding at the end of a row.
  EXPECT_EQ(rendition->row_stride_bytes, 128u * 16);
  const Agreement a = compare(scene, *rendition, 80, 20, 4);
  EXPECT_LT(a.mean_relative, 0.05);
  EXPECT_LT(a.square_power, 0.10);
}

// A 16 × 8 grey primary with a uniform three-channel gain map (255, 0, 128).
struct Assembled {
  Bytes file;
  float sdr = 0;
};
// Quality 100 and 4:4:4 sampling keep the flat channel values close to what was put in. The gain
// map has half the base's size on each side. An empty xmp or icc stands for a file without that
// part. The returned sdr is the linear value of the grey, about 0.216, from which callers derive
// their expected pixels.
Assembled three_channel_file(const GainMapParameters& iso, const std::string& xmp, Bytes icc = {}) {
  const Bytes grey(16 * 8 * 3, 128);
  Bytes recovery(8 * 4 * 3);
  for (std::size_t i = 0; i < recovery.size(); i += 3)
    recovery[i] = 255, recovery[i + 1] = 0, recovery[i + 2] = 128;
  auto primary = images::encode_jpeg_rgb8(
      grey, 16, 8, {.quality = 100, .sampling = images::ChromaSampling::yuv444});
  auto gain = images::encode_jpeg_rgb8(
      recovery, 8, 4,
      {.quality = 100, .sampling = images::ChromaSampling::yuv444, .jfif_header = false});
  EXPECT_TRUE(primary && gain);
  auto file = assemble_ultrahdr_jpeg({.primary = *primary,
                                      .gain_map = *gain,
                                      .gain_map_xmp = xmp,
                                      .gain_map_iso = encode_iso_gain_map_metadata(iso),
                                      .icc_profile = std::move(icc)});
  EXPECT_TRUE(file) << file.error();
  return {file ? *file : Bytes{}, srgb_decode(128)};
}

// Boosts here are linear factors, so 8 means 3 stops. With both offsets at 0 the reconstruction
// reduces to SDR times gain, and a display boost of 8 reaches full capacity.
GainMapParameters boost_8() {
  GainMapParameters p;
  p.max_content_boost = {8, 8, 8};
  p.offset_sdr = p.offset_hdr = {0, 0, 0};
  p.hdr_capacity_max = 8;
  return p;
}

TEST(UltraHdrReader, iso_record_comes_first_and_each_channel_takes_its_gain) {
  struct Case {
    const char* name;
    float display_boost;
    bool hdr_base;
    // For an SDR base this is log2(display_boost) / log2(8), held at 0 from below: a boost of 2
    // gives 1/3, and 0.5 would give -1/3 but counts as 0. Not-a-number counts as 0 too. An HDR
    // base is already the full rendition, so at full capacity nothing is added.
    double weight;  // share of the log2 boost applied
  };
  // The XMP offers a boost of 2 against the 8 of the ISO record, so a mix-up of the two slots
  // shows in the numbers.
  const std::string xmp =
      test_support::hdrgm_xmp("0", "1", "1", " hdrgm:OffsetSDR=\"0\" hdrgm:OffsetHDR=\"0\"");
  for (const Case& c :
       {Case{"full capacity", 8, false, 1}, Case{"a third", 2, false, 1.0 / 3},
        Case{"below one", 0.5f, false, 0}, Case{"not a number", std::nanf(""), false, 0},
        Case{"HDR base at full capacity", 8, true, 0}}) {
    SCOPED_TRACE(c.name);
    GainMapParameters iso = boost_8();
    iso.base_rendition_is_hdr = c.hdr_base;
    const Assembled a = three_channel_file(iso, xmp);
    auto image = decode_ultrahdr_jpeg(a.file);
    ASSERT_TRUE(image) << image.error();
    ASSERT_TRUE(image->metadata[0]);
    ASSERT_TRUE(image->metadata[1]);
    EXPECT_FLOAT_EQ(image->metadata[1]->max_content_boost[0], 2.0f);  // the XMP's log2 1
    const GainMapParameters& p = *image->metadata[0];
    EXPECT_NEAR(p.max_content_boost[1], 8.0f, 1e-4);
    EXPECT_EQ(p.base_rendition_is_hdr, c.hdr_base);
    auto r = reconstruct_hdr(*image, p, c.display_boost);
    ASSERT_TRUE(r) << r.error();
    // The channels cover the top, the bottom and the middle of the map. At full weight red gains 3
    // stops (times 8), green stays at the SDR value, and blue gains 3 * 128 / 255 = 1.51 stops
    // (about times 2.84). At a weight of 1/3 red only doubles.
    const double expected[3] = {a.sdr * std::exp2(3 * c.weight), a.sdr,
                                a.sdr * std::exp2(3 * c.weight * 128 / 255.0)};
    // The first and the last pixel; the map is uniform, so they must agree. Indexing the last one
    // as 127 relies on packed rows.
    for (std::size_t i : {std::size_t{0}, std::size_t{16 * 8 - 1}}) {
      for (int ch = 0; ch < 3; ++ch)
        EXPECT_NEAR(r->pixels[i * 4 + ch], expected[ch], expected[ch] * 2e-3) << ch;
      EXPECT_EQ(r->pixels[i * 4 + 3], 1.0f);
    }
  }
}

// A record with unusable values empties its own slot only: decoding still succeeds and the other
// record stays available.
TEST(UltraHdrReader, unusable_records_are_absent) {
  struct Case {
    const char* name;
    GainMapParameters iso;
    std::string xmp;
    bool iso_present, xmp_present;
  };
  GainMapParameters gamma_0 = boost_8();
  // Gamma is used as the exponent 1 / gamma, so 0 has no meaning.
  gamma_0.gamma = {0, 0, 0};
  GainMapParameters inverted = boost_8();
  // The minimum of 16 lies above boost_8's maximum of 8.
  inverted.min_content_boost = {16, 16, 16};
  const std::string good = test_support::hdrgm_xmp("0", "1", "1");
  for (const Case& c :
       {Case{"gamma 0", gamma_0, good, false, true},
        Case{"max below min", inverted, good, false, true},
        Case{"NaN in the XMP", boost_8(), test_support::hdrgm_xmp("0", "nan", "1"), true, false},
        Case{"XMP max below min", boost_8(), test_support::hdrgm_xmp("2", "1", "1"), true, false},
        Case{"no XMP", boost_8(), "", true, false}}) {
    SCOPED_TRACE(c.name);
    auto image = decode_ultrahdr_jpeg(three_channel_file(c.iso, c.xmp).file);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->metadata[0].has_value(), c.iso_present);
    EXPECT_EQ(image->metadata[1].has_value(), c.xmp_present);
  }
}

TEST(UltraHdrReader, iso_records_round_trip_in_both_fraction_forms) {
  // Values that differ between channels force a record with separate fields per channel, and the
  // negative offset checks that the sign survives.
  GainMapParameters p;
  p.min_content_boost = {0.5f, 1, 1};
  p.max_content_boost = {4, 8, 16};
  p.gamma = {1, 2, 0.5f};
  p.offset_sdr = {0.01f, 0.02f, 0.03f};
  p.offset_hdr = {0.04f, 0.05f, -0.01f};
  p.hdr_capacity_max = 16;
  const Bytes record = encode_iso_gain_map_metadata(p);
  auto read = read_iso_gain_map_metadata(record);
  ASSERT_TRUE(read) << read.error();
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(read->min_content_boost[c], p.min_content_boost[c], 1e-5);
    EXPECT_NEAR(read->max_content_boost[c], p.max_content_boost[c], 1e-4);
    EXPECT_NEAR(read->gamma[c], p.gamma[c], 1e-6);
    EXPECT_NEAR(read->offset_sdr[c], p.offset_sdr[c], 1e-6);
    EXPECT_NEAR(read->offset_hdr[c], p.offset_hdr[c], 1e-6);
  }
  EXPECT_NEAR(read->hdr_capacity_max, 16, 1e-4);
  // One channel over a common denominator of 4: headrooms 0 and 2, min 0, max 3, gamma 1,
  // offsets 0.
  Bytes common{0, 0, 0, 0, 0x08 | 0x40};
  // The first value is the denominator shared by the rest: 8 / 4 = 2 gives a capacity of 2^2 = 4,
  // 12 / 4 = 3 gives a maximum boost of 2^3 = 8, and 4 / 4 gives a gamma of 1.
  for (std::uint32_t v : {4u, 0u, 8u, 0u, 12u, 4u, 0u, 0u}) test_support::put_be32(common, v);
  auto one = read_iso_gain_map_metadata(common);
  ASSERT_TRUE(one) << one.error();
  EXPECT_FLOAT_EQ(one->hdr_capacity_max, 4);
  // The record holds one channel, and its values are repeated for all three, so indexes 1 and 2
  // must be filled as well.
  EXPECT_FLOAT_EQ(one->max_content_boost[2], 8);
  EXPECT_FLOAT_EQ(one->gamma[1], 1);
  EXPECT_FLOAT_EQ(one->offset_sdr[0], 0);
  Bytes zero_denominator{0, 0, 0, 0, 0x08};
  // The same field order as above, with the shared denominator itself set to 0.
  for (std::uint32_t v : {0u, 1u, 1u, 0u, 0u, 1u, 0u, 0u})
    test_support::put_be32(zero_denominator, v);
  struct Bad {
    Bytes record;
    std::string error;
  };
  // The first record stops after its 4 version bytes. The second is just as short of fields, yet
  // the version is what gets reported, so that check comes first. The third lacks the last byte of
  // its final field.
  for (const Bad& b :
       {Bad{{0, 0, 0, 0}, "the ISO 21496-1 record holds no metadata"},
        Bad{{0, 1, 0, 0, 0}, "the ISO 21496-1 record needs reader version 1"},
        Bad{Bytes(common.begin(), common.end() - 1),
            "the ISO 21496-1 record ends inside its fields"},
        Bad{zero_denominator, "the ISO 21496-1 record has a fraction with denominator 0"}}) {
    auto bad = read_iso_gain_map_metadata(b.record);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), b.error);
  }
}

TEST(UltraHdrReader, icc_colorants_name_the_primaries) {
  using Colorants = std::array<std::array<double, 3>, 3>;
  struct Case {
    const char* name;
    // One row per primary, red, green, blue, each as X, Y, Z relative to the D50 white of ICC
    // profiles. The three rows therefore add up to roughly 0.964, 1, 0.825.
    Colorants colorants;  // as published display profiles list them
    ColorPrimaries primaries;
    bool recognised;
  };
  for (const Case& c :
       {Case{"sRGB",
             {{{0.4361, 0.2225, 0.0139}, {0.3851, 0.7169, 0.0971}, {0.1431, 0.0606, 0.7141}}},
             ColorPrimaries::bt709,
             true},
        Case{"Display P3",
             {{{0.5151, 0.2412, -0.0011}, {0.2919, 0.6922, 0.0419}, {0.1571, 0.0666, 0.7841}}},
             ColorPrimaries::display_p3,
             true},
        Case{"BT.2020",
             {{{0.6734, 0.2790, -0.0019}, {0.1656, 0.6753, 0.0299}, {0.1251, 0.0456, 0.7973}}},
             ColorPrimaries::bt2100,
             true},
        Case{"Adobe RGB",
             {{{0.6097, 0.3111, 0.0195}, {0.2053, 0.6257, 0.0609}, {0.1492, 0.0632, 0.7446}}},
             ColorPrimaries::bt709,
             false}}) {
    SCOPED_TRACE(c.name);
    const Bytes profile = test_support::icc_profile_with_colorants(c.colorants);
    EXPECT_EQ(icc_profile_primaries(profile).has_value(), c.recognised);
    // Unknown primaries do not refuse the file: the layout falls back to BT.709 and records a
    // problem, as the last case expects.
    auto layout = read_ultrahdr_layout(three_channel_file(boost_8(), "", profile).file);
    ASSERT_TRUE(layout) << layout.error();
    EXPECT_EQ(layout->primaries, c.primaries);
    EXPECT_EQ(layout->problems.empty(), c.recognised);
  }
  EXPECT_FALSE(icc_profile_primaries(Bytes(100, 0)));
  // The standard linear-light matrices to BT.709.
  const auto p3 = rgb_to_bt709_matrix(ColorPrimaries::display_p3);
  // Rows are output channels and columns input channels. Each row adds up to 1 within rounding, so
  // white stays white.
  const double p3_expected[3][3] = {
      {1.2249, -0.2247, 0}, {-0.0420, 1.0419, 0}, {-0.0197, -0.0786, 1.0979}};
  const auto bt2020 = rgb_to_bt709_matrix(ColorPrimaries::bt2100);
  const double bt2020_expected[3][3] = {
      {1.6605, -0.5876, -0.0728}, {-0.1246, 1.1329, -0.0083}, {-0.0182, -0.1006, 1.1187}};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      // The expected values are rounded to four decimals, which limits the tolerance; the BT.709
      // matrix must be the identity and is held much tighter.
      EXPECT_NEAR(p3[i][j], p3_expected[i][j], 1e-3);
      EXPECT_NEAR(bt2020[i][j], bt2020_expected[i][j], 1e-3);
      EXPECT_NEAR(rgb_to_bt709_matrix(ColorPrimaries::bt709)[i][j], i == j ? 1 : 0, 1e-12);
    }
  }
}

TEST(UltraHdrReader, the_directory_finds_the_gain_map_by_its_container_item) {
  const Bytes grey(16 * 8 * 3, 90), recovery(8 * 4, 200);
  auto primary = images::encode_jpeg_rgb8(grey, 16, 8, {});
  auto gain = images::encode_jpeg_grey8(recovery, 8, 4, {.jfif_header = false});
  ASSERT_TRUE(primary && gain);
  // The container names six items while the file carries two images, so the gain map's position
  // points past the end of the MPF list.
  auto listed = assemble_ultrahdr_jpeg(
      {.primary = *primary,
       .gain_map = *gain,
       .gain_map_xmp = test_support::hdrgm_xmp("0", "1", "1"),
       .container_semantics = {"Primary", "Depth", "Depth", "Depth", "Depth", "GainMap"}});
  ASSERT_TRUE(listed) << listed.error();
  auto directory = read_ultrahdr_directory(*listed);
  ASSERT_TRUE(directory) << directory.error();
  EXPECT_EQ(directory->mpf_images.size(), 2u);
  // The index counts from 0, while the message below counts images from 1, so index 5 appears
  // there as image 6. Reading the directory succeeds regardless; the layout is what refuses the
  // mismatch.
  EXPECT_EQ(directory->gain_map_index, std::optional<std::size_t>(5));
  auto layout = read_ultrahdr_layout(*listed);
  ASSERT_FALSE(layout);
  EXPECT_EQ(layout.error(), "the gain map is MPF image 6, but the directory lists 2");
  auto plain = read_ultrahdr_directory(*primary);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_FALSE(plain->gain_map_index);
  // Without a GainMap item the index stays empty, even though a gain map was put into the file.
  auto none_listed = assemble_ultrahdr_jpeg(
      {.primary = *primary, .gain_map = *gain, .container_semantics = {"Primary"}});
  ASSERT_TRUE(none_listed);
  EXPECT_FALSE(read_ultrahdr_directory(*none_listed)->gain_map_index);
}

TEST(UltraHdrReader, survives_every_truncation_and_corruption) {
  const HdrScene scene = test_support::sky_with_sun(24, 12, 4, 4, 2);
  auto file = encode_ultrahdr_jpeg(scene.sdr_rgb, scene.hdr_rgba, 24, 12, {});
  ASSERT_TRUE(file);
  // Counts the variants that still decode. If all were refused, the checks in the callback would
  // pass without having run.
  std::size_t decoded = 0;
  test_support::for_each_hostile_variant(*file, [&](const test_support::HostileVariant& v) {
    test_support::expect_refused_or_valid(decode_ultrahdr_jpeg(v.bytes), v.label, [&](const auto& image) {
      ++decoded;
      for (const auto& record : image.metadata) {
        if (!record) continue;
        auto r = reconstruct_hdr(image, *record, record->hdr_capacity_max);
        // Reconstruction may refuse a damaged record; when it succeeds, the pixel buffer must
        // match the size it reports, at four floats a pixel.
        if (r) {
          EXPECT_EQ(r->pixels.size(), std::size_t{r->width} * r->height * 4) << v.label;
        }
      }
    });
  });
  EXPECT_GT(decoded, 0u);
}

}  // namespace
}  // namespace korvaine::ultrahdr
