/*
 * Checks the Ultra HDR writer and the layout reader against each other and against independent
 * measures. smooth_image builds an SDR picture with a known boost, encode() turns it into a file,
 * and read_ultrahdr_layout supplies the offsets with which slice() cuts out the two JPEG streams.
 * rebuild_hdr then applies the gain map with its own arithmetic, so the writer's result is
 * compared with the source pixels without help from the production reconstruction. exiftool serves
 * as an outside reader of the image directory. The remaining tests cover XMP written in element
 * form, refusals and damaged files.
 */
#include "formats/ultrahdr/ultrahdr_writer.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "formats/images/image_codecs.h"
#include "formats/ultrahdr/ultrahdr_layout.h"
#include "tests/support/hostile_bytes.h"
#include "tests/support/refused_or_valid.h"
#include "tests/support/temp_folder.h"

namespace korvaine::ultrahdr {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Gives the linear value that gains are applied to: 90, the lowest red in smooth_image, becomes
// about 0.102.
float srgb_decode(std::uint8_t b) {
  const double c = b / 255.0;
  return float(c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
}

// A smooth SDR image and its HDR rendition: the SDR colours boosted by a factor that grows
// from 1 on the left to 4 on the right.
struct TestImage {
  std::uint32_t width = 0, height = 0;
  Bytes sdr_rgb;
  std::vector<float> hdr_rgba;
};

// The width must be at least 2, or the division is by zero. For a width of 101, column 50 gives
// 2.5.
float boost_at(std::uint32_t x, std::uint32_t width) { return 1.0f + 3.0f * float(x) / float(width - 1); }

TestImage smooth_image(std::uint32_t w, std::uint32_t h) {
  TestImage image{w, h, Bytes(std::size_t{w} * h * 3), std::vector<float>(std::size_t{w} * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::size_t i = std::size_t{y} * w + x;
      // The values must fit in a byte, which allows x up to 165 and y up to 97. At 101 by 51 the
      // peaks are 190, 160 and 177. The lowest value is 60, so no channel is black and relative
      // errors can be divided by the source.
      const std::uint8_t rgb[3] = {static_cast<std::uint8_t>(90 + x), static_cast<std::uint8_t>(60 + 2 * y),
                                   static_cast<std::uint8_t>(140 + (x + y) / 4)};
      for (int c = 0; c < 3; ++c) {
        image.sdr_rgb[i * 3 + c] = rgb[c];
        image.hdr_rgba[i * 4 + c] = srgb_decode(rgb[c]) * boost_at(x, w);
      }
      image.hdr_rgba[i * 4 + 3] = 1;
    }
  }
  return image;
}

// Returns a value, so it cannot use ASSERT; on failure it reports and hands back an empty buffer,
// which the layout reader then refuses.
Bytes encode(const TestImage& image, bool full_resolution) {
  auto file = encode_ultrahdr_jpeg(image.sdr_rgb, image.hdr_rgba, image.width, image.height,
                                   {.primary_quality = 95, .gain_map_quality = 95,
                                    .full_resolution_gain_map = full_resolution});
  EXPECT_TRUE(file) << file.error();
  return file ? *file : Bytes{};
}

// A view into file, which must outlive it. The stream has to come from a layout read from these
// same bytes.
std::span<const std::uint8_t> slice(const Bytes& file, const JpegStream& stream) {
  return std::span(file).subspan(stream.offset, stream.size);
}

TEST(UltraHdrWriter, lays_out_two_mpf_images_with_every_hdrgm_field) {
  const TestImage image = smooth_image(101, 51);
  const Bytes file = encode(image, false);
  auto layout = read_ultrahdr_layout(file);
  ASSERT_TRUE(layout) << layout.error();
  ASSERT_EQ(layout->mpf_images.size(), 2u);
  EXPECT_EQ(layout->mpf_images[0].attribute, 0x20030000u);
  EXPECT_EQ(layout->mpf_images[0].offset, 0u);
  // With the first image at offset 0, sizes that add up to the file's length leave no room for a
  // gap or for trailing bytes.
  EXPECT_EQ(layout->mpf_images[0].size + layout->mpf_images[1].size, file.size());
  for (const MpfImage& m : layout->mpf_images) {
    // Guards the two reads below, which look for the JPEG start-of-image marker at offsets counted
    // from the start of the file.
    ASSERT_LT(m.offset + 1, file.size());
    EXPECT_EQ(file[m.offset], 0xFF);
    EXPECT_EQ(file[m.offset + 1], 0xD8);
  }
  EXPECT_EQ(layout->primary.width, 101u);
  EXPECT_EQ(layout->primary.height, 51u);
  EXPECT_EQ(layout->primary.components, 3);
  EXPECT_TRUE(layout->primary.progressive);
  // Half of 101 and of 51, rounded up. The single component means that all three colour channels
  // share one gain.
  EXPECT_EQ(layout->gain_map.width, 51u);
  EXPECT_EQ(layout->gain_map.height, 26u);
  EXPECT_EQ(layout->gain_map.components, 1);

  ASSERT_EQ(layout->container_items.size(), 2u);
  EXPECT_EQ(layout->container_items[0].semantic, "Primary");
  EXPECT_EQ(layout->container_items[1].semantic, "GainMap");
  EXPECT_EQ(layout->container_items[1].mime, "image/jpeg");
  EXPECT_EQ(layout->container_items[1].length, layout->gain_map.size);

  ASSERT_TRUE(layout->metadata);
  const GainMapMetadata& m = *layout->metadata;
  EXPECT_EQ(m.version, "1.0");
  // Metadata here is in log2 units, so a boost of 4 is 2. With a linear SDR value of 0.5 the
  // offsets give (2 + 1/64) / (0.5 + 1/64) = 3.91, or 1.97 in log2, inside the 0.05 tolerance.
  const float peak = std::log2(4.0f);
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(m.gain_map_min[c], 0);
    // The peak ratio includes the 1/64 offsets, so it stays just below the boost of 4.
    EXPECT_NEAR(m.gain_map_max[c], peak, 0.05);
    EXPECT_LT(m.gain_map_max[c], peak);
    EXPECT_EQ(m.gamma[c], 1);
    EXPECT_EQ(m.offset_sdr[c], 1.0f / 64);
    EXPECT_EQ(m.offset_hdr[c], 1.0f / 64);
  }
  EXPECT_EQ(m.hdr_capacity_min, 0);
  // The display needs exactly the peak gain to show the image in full, so both fields hold the
  // same number.
  EXPECT_EQ(m.hdr_capacity_max, m.gain_map_max[0]);
  EXPECT_FALSE(m.base_rendition_is_hdr);
}

TEST(UltraHdrWriter, gain_map_has_the_image_size_with_the_full_resolution_option) {
  const TestImage image = smooth_image(101, 51);
  const Bytes file = encode(image, true);
  auto layout = read_ultrahdr_layout(file);
  ASSERT_TRUE(layout) << layout.error();
  EXPECT_EQ(layout->gain_map.width, 101u);
  EXPECT_EQ(layout->gain_map.height, 51u);
  // Odd sides round up, so the last column or row still has a gain-map pixel and a side of 1 does
  // not shrink to 0.
  EXPECT_EQ(gain_map_side(101, false), 51u);
  EXPECT_EQ(gain_map_side(100, false), 50u);
  EXPECT_EQ(gain_map_side(1, false), 1u);
}

// Applies the gain map as an HDR display at full capacity would: per channel,
// hdr = (sdr + offset_sdr) × 2^(min + (max − min) × recovery^(1/gamma)... with gamma 1) − offset_hdr,
// the gain map sampled at the nearest gain-map pixel.
std::vector<float> rebuild_hdr(const Bytes& file, const UltraHdrLayout& layout) {
  auto primary = images::decode_image(slice(file, layout.primary), {.rgba8 = false});
  auto gain = images::decode_image(slice(file, layout.gain_map));
  EXPECT_TRUE(primary && gain);
  if (!primary || !gain) return {};
  const GainMapMetadata& m = *layout.metadata;
  const std::uint32_t w = primary->width, h = primary->height;
  std::vector<float> hdr(std::size_t{w} * h * 3);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // Integer scaling picks the gain pixel: column 100 of 101 maps to 100 * 51 / 101 = 50, the
      // last of 51. The min keeps the index inside the map.
      const std::uint32_t gx = std::min(gain->width - 1, x * gain->width / w);
      const std::uint32_t gy = std::min(gain->height - 1, y * gain->height / h);
      // One byte a pixel, since the gain map is grey; the primary below is read with three.
      const float recovery = gain->pixels[std::size_t{gy} * gain->width + gx] / 255.0f;
      for (int c = 0; c < 3; ++c) {
        const float log2_gain = m.gain_map_min[c] + (m.gain_map_max[c] - m.gain_map_min[c]) * recovery;
        const float sdr = srgb_decode(primary->pixels[(std::size_t{y} * w + x) * 3 + c]);
        // Reverses the ratio with offsets: an SDR value of 0.5 with a gain of 3.91 gives 0.515625
        // * 3.91 - 0.015625, about 2.0, which is 4 times the input.
        hdr[(std::size_t{y} * w + x) * 3 + c] = (sdr + m.offset_sdr[c]) * std::exp2(log2_gain) - m.offset_hdr[c];
      }
    }
  }
  return hdr;
}

TEST(UltraHdrWriter, primary_decodes_within_tolerance_and_the_gain_map_rebuilds_the_hdr_image) {
  const TestImage image = smooth_image(101, 51);
  // The half-size map tests that a coarser gain is still good enough; the full-size one takes the
  // scaling out of the comparison.
  for (bool full : {false, true}) {
    SCOPED_TRACE(full);
    const Bytes file = encode(image, full);
    auto layout = read_ultrahdr_layout(file);
    ASSERT_TRUE(layout) << layout.error();
    auto primary = images::decode_image(slice(file, layout->primary), {.rgba8 = false});
    ASSERT_TRUE(primary) << primary.error();
    double sdr_error = 0;
    for (std::size_t i = 0; i < image.sdr_rgb.size(); ++i) {
      sdr_error += std::abs(int(primary->pixels[i]) - int(image.sdr_rgb[i]));
    }
    // The mean difference in 8-bit steps, so single pixels may be off by more.
    EXPECT_LT(sdr_error / image.sdr_rgb.size(), 3.0);
    const std::vector<float> hdr = rebuild_hdr(file, *layout);
    // Stops here if rebuild_hdr gave up, because an empty vector would leave nothing to average.
    ASSERT_EQ(hdr.size(), std::size_t{image.width} * image.height * 3);
    double relative = 0;
    for (std::size_t i = 0; i < hdr.size(); ++i) {
      // Turns an index into packed RGB into one into RGBA: i = 7 is pixel 2, channel 1, found at 2
      // * 4 + 1 = 9.
      const float expected = image.hdr_rgba[i / 3 * 4 + i % 3];
      relative += std::abs(hdr[i] - expected) / expected;
    }
    EXPECT_LT(relative / hdr.size(), 0.05);
  }
}

TEST(UltraHdrWriter, hdr_equal_to_sdr_gives_an_empty_boost) {
  TestImage image = smooth_image(9, 7);
  for (std::size_t i = 0; i < image.hdr_rgba.size(); ++i) {
    // Overwrites the boosted pixels with the plain SDR values and keeps alpha at 1. The index runs
    // over RGBA here: i = 9 is pixel 2, channel 1, taken from byte 7 of the RGB data.
    image.hdr_rgba[i] = i % 4 == 3 ? 1.0f : srgb_decode(image.sdr_rgb[i / 4 * 3 + i % 4]);
  }
  const Bytes file = encode(image, false);
  auto layout = read_ultrahdr_layout(file);
  ASSERT_TRUE(layout) << layout.error();
  // Equal images give a ratio of 1 even with the offsets, and log2 of 1 is 0.
  EXPECT_NEAR(layout->metadata->gain_map_max[0], 0, 1e-4);
  EXPECT_NEAR(layout->metadata->hdr_capacity_max, 0, 1e-4);
}

TEST(UltraHdrWriter, exiftool_lists_both_mpf_images) {
  const TestImage image = smooth_image(101, 51);
  const Bytes file = encode(image, false);
  test_support::TempFolder folder;
  const std::filesystem::path path = folder.path() / "view.jpg";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before exiftool opens it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
  // The directory's fields as exiftool reads them.
  FILE* listing = ::popen(("exiftool -G1 -a -s '" + path.string() + "' 2>&1").c_str(), "r");
  ASSERT_NE(listing, nullptr);
  std::string text;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, listing)) text.append(buffer, n);
  // The loop above reads to the end of the pipe first, so exiftool can finish writing and exit.
  // Its error output was merged into the text and appears in the message.
  ASSERT_EQ(::pclose(listing), 0) << "exiftool (tools/install-deps installs it) failed:\n" << text;
  // The padding belongs to exiftool's column layout, so the spaces must match exactly.
  EXPECT_NE(text.find("NumberOfImages                  : 2"), std::string::npos) << text;
  EXPECT_NE(text.find("[MPImage1]"), std::string::npos) << text;
  EXPECT_NE(text.find("[MPImage2]"), std::string::npos) << text;
  EXPECT_NE(text.find("MPImageLength                   : " + std::to_string(read_ultrahdr_layout(file)->gain_map.size)),
            std::string::npos)
      << text;
  // exiftool extracts the second image, which is the gain map JPEG.
  FILE* extracted = ::popen(("exiftool -b -MPImage2 '" + path.string() + "'").c_str(), "r");
  ASSERT_NE(extracted, nullptr);
  // Raw JPEG bytes; this command leaves the error output apart, so messages cannot mix into them.
  Bytes second;
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, extracted)) second.insert(second.end(), buffer, buffer + n);
  EXPECT_EQ(::pclose(extracted), 0);
  auto gain = images::decode_image(second);
  ASSERT_TRUE(gain) << gain.error();
  // The same size as in the layout test: a primary here would be 101 by 51.
  EXPECT_EQ(gain->width, 51u);
  EXPECT_EQ(gain->height, 26u);
}

TEST(UltraHdrLayout, reads_hdrgm_element_form_with_three_channel_sequences) {
  const std::string xml =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
      "<rdf:Description xmlns:g=\"http://ns.adobe.com/hdr-gain-map/1.0/\">"
      "<g:Version>1.0</g:Version>"
      "<g:GainMapMax><rdf:Seq><rdf:li>1.5</rdf:li>\n <rdf:li>2</rdf:li><rdf:li>2.5</rdf:li></rdf:Seq></g:GainMapMax>"
      "<g:HDRCapacityMax> 2.5 </g:HDRCapacityMax><g:BaseRenditionIsHDR>True</g:BaseRenditionIsHDR>"
      "</rdf:Description></rdf:RDF></x:xmpmeta>";
  // The gain-map namespace is bound to the prefix g, so fields must be matched by namespace and
  // not by the usual prefix. Blanks around 2.5 and the line break between list items must be
  // ignored.
  auto content = read_xmp_content(std::span(reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size()));
  ASSERT_TRUE(content) << content.error();
  ASSERT_TRUE(content->gain_map);
  EXPECT_EQ(content->gain_map->gain_map_max, (std::array<float, 3>{1.5f, 2.0f, 2.5f}));
  EXPECT_EQ(content->gain_map->hdr_capacity_max, 2.5f);
  EXPECT_TRUE(content->gain_map->base_rendition_is_hdr);
  // Gamma is not in the XML, so this is its default.
  EXPECT_EQ(content->gain_map->gamma[1], 1.0f);
}

TEST(UltraHdrLayout, refuses_files_without_a_gain_map) {
  struct Case {
    std::string name;
    Bytes bytes;
    std::string error;
  };
  const TestImage image = smooth_image(9, 7);
  auto plain = images::encode_jpeg_rgb8(image.sdr_rgb, 9, 7, {});
  ASSERT_TRUE(plain);
  std::vector<Case> cases = {
      {"empty", {}, "not a JPEG file"},
      {"png", {0x89, 'P', 'N', 'G'}, "not a JPEG file"},
      {"plain JPEG", *plain, "the JPEG file has no MPF segment, so it holds no gain map"},
  };
  // Offsets come from the intact file. Replacing one byte moves nothing, so they still hold for
  // the damaged copy.
  Bytes moved = encode(image, false);
  auto layout = read_ultrahdr_layout(moved);
  ASSERT_TRUE(layout);
  moved[layout->gain_map.offset + 1] = 0x00;  // the gain map's SOI
  // The directory stays readable, so the refusal comes from checking the image it points to. The
  // message counts images from 1, which makes the gain map image 2.
  cases.push_back({"gain map without SOI", moved,
                   "MPF image 2 at offset " + std::to_string(layout->gain_map.offset) +
                       " does not start with a JPEG SOI marker"});
  for (const Case& c : cases) {
    auto result = read_ultrahdr_layout(c.bytes);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
}

TEST(UltraHdrLayout, survives_every_truncation_and_corruption) {
  const Bytes file = encode(smooth_image(17, 9), false);
  test_support::for_each_hostile_variant(file, [&](const test_support::HostileVariant& v) {
    test_support::expect_refused_or_valid(read_ultrahdr_layout(v.bytes), v.label, [&](const auto& layout) {
      for (const JpegStream* s : {&layout.primary, &layout.gain_map}) {
        // Measured against the variant's own length, since a truncated file is shorter than the
        // original and stale sizes would reach past its end.
        EXPECT_LE(s->offset + s->size, v.bytes.size()) << v.label;
        EXPECT_EQ(v.bytes[s->offset], 0xFF) << v.label;
      }
    });
  });
}

}  // namespace
}  // namespace korvaine::ultrahdr
