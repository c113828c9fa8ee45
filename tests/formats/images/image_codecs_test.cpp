/*
 * Feeds small image files built in memory to the decoding layer and checks detection, header
 * reading, pixels, limits and refusals. A table of Fixture rows drives the parameterised tests;
 * each test calls the row's writer for its own copy of the bytes, which it may then cut or
 * corrupt. Most rows come from fixture(), which expects the source pattern back, while JPEG, GIF
 * and OpenEXR rows are put together by hand. The plain tests cover what does not fit the table,
 * such as forged headers, TGA files known only by name and direct WebP and OpenEXR calls.
 */
#include "formats/images/image_codecs.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include "tests/formats/images/image_fixtures.h"

namespace korvaine::images {
namespace {

using test_images::Bytes;

// One row of the table. Rows are filled by position in braces, so reordering or inserting a field
// means changing fixture() and every hand-made row as well.
struct Fixture {
  const char* name;
  std::function<Bytes()> write;
  ImageFormat format;
  PixelLayout layout;
  std::uint32_t width, height;
  Image expected;          // empty pixels: compare dimensions only
  int tolerance;           // largest allowed difference per 8-bit sample
  bool strict_truncation;  // every shortened copy must fail
};

Fixture fixture(const char* name, ImageFormat format, PixelLayout stored, PixelLayout decoded,
                std::function<Bytes(const Image&)> writer, int tolerance = 0, bool strict = true) {
  // The odd width matters for formats that pad their rows: 5 RGB pixels take 15 bytes, which BMP
  // pads to 16.
  Image source = test_images::pattern_image(stored, 5, 3);
  Image expected = source;
  // Only the layout label changes and the samples stay as they are, so the decoded layout must
  // arrange its samples like the stored one.
  expected.layout = decoded;
  // The writer and the source are captured by value because the closure runs long after this
  // function has returned.
  return {name,     [writer, source] { return writer(source); },
          format,   decoded,
          5,        3,
          expected, tolerance,
          strict};
}

std::vector<Fixture> fixtures() {
  using namespace test_images;
  // A final false turns off strict truncation: a shortened copy of that file may decode without
  // failing the test, though it is still run. The 0 before it is the tolerance, spelled out only
  // to reach that argument.
  std::vector<Fixture> rows{
      fixture("png_rgba8", ImageFormat::png, PixelLayout::rgba8, PixelLayout::rgba8, png_bytes),
      fixture("png_rgb8", ImageFormat::png, PixelLayout::rgb8, PixelLayout::rgb8, png_bytes),
      fixture("png_grey8", ImageFormat::png, PixelLayout::grey8, PixelLayout::grey8, png_bytes),
      fixture("png_grey16", ImageFormat::png, PixelLayout::grey16, PixelLayout::grey16, png_bytes),
      fixture("png_rgb16", ImageFormat::png, PixelLayout::rgb16, PixelLayout::rgb16, png_bytes),
      fixture("bmp_rgb8", ImageFormat::bmp, PixelLayout::rgb8, PixelLayout::rgb8, bmp_bytes, 0,
              false),
      fixture("bmp_rgba8", ImageFormat::bmp, PixelLayout::rgba8, PixelLayout::rgba8, bmp_bytes, 0,
              false),
      fixture("tiff_rgb8", ImageFormat::tiff, PixelLayout::rgb8, PixelLayout::rgb8, tiff_bytes),
      fixture("tiff_rgba8", ImageFormat::tiff, PixelLayout::rgba8, PixelLayout::rgba8, tiff_bytes),
      fixture("tiff_grey16", ImageFormat::tiff, PixelLayout::grey16, PixelLayout::grey16,
              tiff_bytes),
      fixture("webp_rgba8", ImageFormat::webp, PixelLayout::rgba8, PixelLayout::rgba8, webp_bytes),
      fixture("webp_rgb8", ImageFormat::webp, PixelLayout::rgb8, PixelLayout::rgb8, webp_bytes),
  };
  // JPEG is lossy: a flat colour survives within a small tolerance.
  Image flat = to_rgba8(solid_rgba8(8, 8, 200, 100, 50, 255));
  Image flat_rgb;
  flat_rgb.layout = PixelLayout::rgb8;
  flat_rgb.width = 8;
  flat_rgb.height = 8;
  // Drops the alpha byte of each pixel, since the row expects a three-channel image back.
  for (std::size_t i = 0; i < flat.pixels.size(); i += 4) {
    flat_rgb.pixels.insert(flat_rgb.pixels.end(),
                           {flat.pixels[i], flat.pixels[i + 1], flat.pixels[i + 2]});
  }
  rows.push_back({"jpeg_rgb8", [flat_rgb] { return jpeg_bytes(flat_rgb); }, ImageFormat::jpeg,
                  PixelLayout::rgb8, 8, 8, flat_rgb, 3, true});
  // Starts as two red pixels. Bytes 4 to 7 are the second one, so clearing byte 4 and setting byte
  // 6 makes it blue.
  Image gif = solid_rgba8(2, 1, 255, 0, 0, 255);
  gif.pixels[4] = 0;
  gif.pixels[6] = 255;
  rows.push_back({"gif_first_frame", gif_red_blue_2x1, ImageFormat::gif, PixelLayout::rgba8, 2, 1,
                  gif, 0, false});
  // OpenEXR: R, G, B and A of 32-bit float, returned exactly.
  Image exr;
  exr.layout = PixelLayout::rgba32f;
  exr.width = 2;
  exr.height = 2;
  std::vector<float> r{0.25f, 1.5f, -1.0f, 0.0f}, g{0.5f, 0.5f, 0.5f, 0.5f},
      b{1.0f, 2.0f, 3.0f, 4.0f}, a{1.0f, 0.0f, 0.5f, 1.0f};
  // Turns the four channel lists into interleaved pixels of 16 bytes in host byte order, the form
  // that expect_pixels_near compares with memcmp.
  for (int p = 0; p < 4; ++p) {
    float px[4] = {r[p], g[p], b[p], a[p]};
    auto* bytes = reinterpret_cast<std::uint8_t*>(px);
    exr.pixels.insert(exr.pixels.end(), bytes, bytes + 16);
  }
  rows.push_back({"exr_rgba32f",
                  [=] {
                    // The channel lists are captured by copy, as they are locals of fixtures() and
                    // the writer is called later.
                    return exr_bytes(2, 2, {{"R", r}, {"G", g}, {"B", b}, {"A", a, true}});
                  },
                  ImageFormat::exr, PixelLayout::rgba32f, 2, 2, exr, 0, true});
  return rows;
}

void expect_pixels_near(const Image& actual, const Image& expected, int tolerance) {
  ASSERT_EQ(actual.pixels.size(), expected.pixels.size());
  // A difference between single bytes of a float says nothing about its value, so float images
  // must match bit for bit and the tolerance is ignored.
  if (sample_type(expected.layout) == SampleType::f32) {
    EXPECT_EQ(0, std::memcmp(actual.pixels.data(), expected.pixels.data(), actual.pixels.size()));
    return;
  }
  int worst = 0;
  for (std::size_t i = 0; i < actual.pixels.size(); ++i) {
    // Samples are compared byte by byte, also in 16-bit layouts. That is exact with the tolerance
    // of 0 those rows use; a larger tolerance would be meaningless for their high bytes.
    worst = std::max(worst, std::abs(int(actual.pixels[i]) - int(expected.pixels[i])));
  }
  EXPECT_LE(worst, tolerance);
}

// GoogleTest finds this overload by argument type and prints the row's name instead of a dump of
// the struct's bytes.
void PrintTo(const Fixture& f, std::ostream* os) {
  *os << f.name;
}

// Carries the row for the TEST_P cases. These are registered under Formats/ImageCodecs, so the
// plain TEST cases named ImageCodecs form a separate suite.
class ImageCodecs : public ::testing::TestWithParam<Fixture> {};

TEST_P(ImageCodecs, detects_reads_header_and_decodes_by_content) {
  const Fixture& f = GetParam();
  Bytes bytes = f.write();
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(detect_image_format(bytes), f.format);
  // The content decides, whatever the name suggests.
  DecodeOptions options;
  // The hint is wrong on purpose. PNG rows need a different wrong answer from the others, because
  // for them a PNG hint would be correct.
  options.format_hint = f.format == ImageFormat::png ? ImageFormat::jpeg : ImageFormat::png;
  auto info = read_image_info(bytes, options);
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(info->format, f.format);
  EXPECT_EQ(info->width, f.width);
  EXPECT_EQ(info->height, f.height);
  EXPECT_EQ(info->layout, f.layout);
  std::uint64_t last_read = 0;
  // Set only after the header was read, so last_read comes from decode_image alone. The last
  // report must equal the file size, or a progress display would stop short of the end.
  options.on_read = [&](std::uint64_t consumed) { last_read = consumed; };
  auto image = decode_image(bytes, options);
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image->layout, f.layout);
  EXPECT_EQ(image->width, f.width);
  EXPECT_EQ(image->height, f.height);
  EXPECT_TRUE(image->is_consistent());
  EXPECT_EQ(last_read, bytes.size());
  expect_pixels_near(*image, f.expected, f.tolerance);
}

TEST_P(ImageCodecs, truncated_or_corrupt_input_gives_an_error_never_a_crash) {
  const Fixture& f = GetParam();
  Bytes bytes = f.write();
  DecodeOptions options;
  options.format_hint = f.format;
  // Tries every proper prefix, starting with the empty one. The correct hint is given so that a
  // cut too short to be recognised by content still has a format to go by.
  for (std::size_t length = 0; length < bytes.size(); ++length) {
    std::span<const std::uint8_t> cut(bytes.data(), length);
    auto image = decode_image(cut, options);
    // Rows that are not strict go through the same cuts, but only to show that decoding returns.
    if (f.strict_truncation) {
      EXPECT_FALSE(image.ok()) << "length " << length;
      if (!image.ok()) {
        EXPECT_FALSE(image.error().empty());
      }
    }
    (void)read_image_info(cut, options);
  }
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    Bytes corrupt = bytes;
    // Flips four bits, so the byte is sure to change. Damage may go unnoticed or hit only pixel
    // data, so success is allowed as long as size and layout still agree.
    corrupt[at] ^= 0x5a;
    auto image = decode_image(corrupt, options);
    if (image.ok()) {
      EXPECT_TRUE(image->is_consistent());
    }
  }
}

TEST_P(ImageCodecs, limits_refuse_before_decoding) {
  const Fixture& f = GetParam();
  Bytes bytes = f.write();
  DecodeOptions narrow;
  // One pixel below the real width, so the refusal also proves that the limit is exact: a 5-pixel
  // image against a maximum of 4.
  narrow.limits.max_width = f.width - 1;
  auto refused = decode_image(bytes, narrow);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("exceeds the limit of"), std::string::npos) << refused.error();
  DecodeOptions small;
  // One byte below the decoded size: 5 × 3 RGBA8 pixels take 60 bytes, so the limit is 59. Fresh
  // options keep the width limit from refusing first.
  small.limits.max_alloc_bytes = std::uint64_t{f.width} * f.height * bytes_per_pixel(f.layout) - 1;
  refused = decode_image(bytes, small);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("decoding memory limit"), std::string::npos) << refused.error();
}

TEST(ImageCodecs, a_header_declaring_more_than_its_data_can_describe_is_refused) {
  // A 16 × 16 JPEG whose frame header says 16000 × 16000: the decoder would fill 768 MB.
  Bytes bytes = test_images::jpeg_bytes(test_images::pattern_image(PixelLayout::rgb8, 16, 16));
  // Starts after the two-byte SOI marker. Each step skips a marker (2 bytes) and its segment,
  // whose big-endian length counts its own two bytes, until the baseline frame header 0xC0 is
  // reached.
  std::size_t at = 2;
  while (at + 9 < bytes.size() && bytes[at + 1] != 0xC0) at += 2 + (bytes[at + 2] << 8 | bytes[at + 3]);
  ASSERT_LT(at + 9, bytes.size());
  // Shows that the file decodes before it is patched, so the later refusal can only come from the
  // new dimensions.
  ASSERT_TRUE(decode_image(bytes).ok());
  // From the marker, the height is at offset 5 and the width at 7, after the length and the
  // precision byte. 16000 is 0x3E80, written high byte first.
  for (std::size_t k : {at + 5, at + 7}) bytes[k] = 16000 >> 8, bytes[k + 1] = 16000 & 0xFF;
  auto refused = decode_image(bytes);
  ASSERT_FALSE(refused.ok());
  // The limit grows with the file: 1024 bytes per input byte plus 64 MiB. A file of 1000 bytes
  // could fill 1,024,000 + 67,108,864 = 68,132,864 bytes.
  EXPECT_EQ(refused.error(), "JPEG image of 16000 × 16000 pixels is more than its " + std::to_string(bytes.size()) +
                                 " bytes can describe (limit " + std::to_string(bytes.size() * 1024 + (64 << 20)) +
                                 " bytes)");
  // The bound is an option: without it only the fixed limit (here 1 MiB) refuses the header.
  DecodeOptions unbounded;
  // Zero switches the bound per input byte off, which leaves max_alloc_bytes as the limit that
  // answers.
  unbounded.limits.max_alloc_bytes_per_input_byte = 0;
  unbounded.limits.max_alloc_bytes = 1 << 20;
  refused = decode_image(bytes, unbounded);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("exceeds the decoding memory limit of 1048576 bytes"), std::string::npos)
      << refused.error();
}

TEST(ImageCodecs, a_png_chunk_declaring_gigabytes_costs_no_gigabytes) {
  Bytes bytes = test_images::png_bytes(test_images::pattern_image(PixelLayout::rgb8, 4, 3));
  ASSERT_TRUE(decode_image(bytes).ok());
  // After the signature and IHDR (8 + 25 bytes): a text chunk declaring 2 GB, then nothing.
  const Bytes chunk = {0x7f, 0xff, 0xff, 0x00, 't', 'E', 'X', 't'};
  // Offset 33 is the first chunk boundary after IHDR. The declared length 0x7fffff00 is just
  // within the 2^31 - 1 that PNG allows, and the real chunks now lie inside the supposed text.
  bytes.insert(bytes.begin() + 33, chunk.begin(), chunk.end());
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  // The text chunk is never read: the image reads as if it were not there, or is refused.
  if (auto info = read_image_info(bytes); info.ok()) {
    EXPECT_EQ(info->width, 4u);
  }
  if (auto image = decode_image(bytes); image.ok()) {
    EXPECT_EQ(image->height, 3u);
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  // ru_maxrss is a peak that never falls, so memory that was filled and freed again during the
  // calls still counts. 256 << 10 kilobytes is 256 MiB, far below the declared 2 GB.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256L << 10);  // kilobytes
}

// Decoding straight into RGBA8 gives what converting the stored layout gives.
void expect_rgba8_option_matches_conversion(const Bytes& bytes) {
  auto stored = decode_image(bytes);
  ASSERT_TRUE(stored.ok()) << stored.error();
  DecodeOptions options;
  options.rgba8 = true;
  auto direct = decode_image(bytes, options);
  ASSERT_TRUE(direct.ok()) << direct.error();
  // The option affects only 8-bit sources. 16-bit and float images must come back in their stored
  // layout with the same bytes, so no precision is lost silently.
  if (sample_type(stored->layout) != SampleType::u8) {
    EXPECT_EQ(direct->layout, stored->layout);
    EXPECT_EQ(direct->pixels, stored->pixels);
    return;
  }
  EXPECT_EQ(direct->layout, PixelLayout::rgba8);
  EXPECT_EQ(direct->pixels, to_rgba8(*stored).pixels);
}

TEST_P(ImageCodecs, rgba8_option_matches_the_converted_stored_layout) {
  expect_rgba8_option_matches_conversion(GetParam().write());
}

TEST(ImageCodecs, rgba8_option_for_grey_sources) {
  // Grey JPEG and grey with alpha are missing from the table, so they are checked here. The 9 × 5
  // size also leaves partly filled 8 × 8 JPEG blocks.
  Image grey = test_images::pattern_image(PixelLayout::grey8, 9, 5);
  expect_rgba8_option_matches_conversion(test_images::jpeg_bytes(grey, 90));
  expect_rgba8_option_matches_conversion(
      test_images::png_bytes(test_images::pattern_image(PixelLayout::grey_alpha8, 4, 3)));
  expect_rgba8_option_matches_conversion(test_images::png_bytes(grey));
}

// The row names become the test name suffixes, so they must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Formats, ImageCodecs, ::testing::ValuesIn(fixtures()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ImageCodecs, tga_without_footer_is_decoded_by_its_name) {
  Image source = test_images::pattern_image(PixelLayout::rgba8, 4, 2);
  Bytes bytes = test_images::tga_bytes(source);
  // TGA has no signature at the start, and without the footer nothing in the content names the
  // format. Only the hint can select the decoder.
  EXPECT_EQ(detect_image_format(bytes), ImageFormat::unknown);
  auto unnamed = decode_image(bytes);
  ASSERT_FALSE(unnamed.ok());
  EXPECT_EQ(unnamed.error(), "The image format could not be determined from the content");
  DecodeOptions options;
  // The upper-case extension also checks that case is ignored.
  options.format_hint = format_from_extension("wall.TGA");
  auto image = decode_image(bytes, options);
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image->layout, PixelLayout::rgba8);
  EXPECT_EQ(image->pixels, source.pixels);
}

TEST(ImageCodecs, webp_read_as_rgba8_whatever_the_content) {
  Image rgb = test_images::pattern_image(PixelLayout::rgb8, 3, 2);
  Bytes bytes = test_images::webp_bytes(rgb);
  auto info = read_webp_info(bytes);
  ASSERT_TRUE(info.ok()) << info.error();
  // The source has no alpha and the general reader reports such a file as rgb8; this entry point
  // promises RGBA8 for it already in the header.
  EXPECT_EQ(info->layout, PixelLayout::rgba8);
  EXPECT_EQ(info->width, 3u);
  auto image = decode_webp_rgba8(bytes);
  ASSERT_TRUE(image.ok()) << image.error();
  ASSERT_EQ(image->layout, PixelLayout::rgba8);
  ASSERT_EQ(image->pixels.size(), 24u);
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(image->pixels[4 * i + c], rgb.pixels[3 * i + c]);
    // Alpha is filled in as opaque where the file stores none.
    EXPECT_EQ(image->pixels[4 * i + 3], 255);
  }
  DecodeLimits small;
  // One byte less than the 3 × 2 × 4 = 24 that the RGBA8 result needs. The limit must count the
  // four output channels: as RGB the image would fit in 18.
  small.max_alloc_bytes = 23;
  EXPECT_FALSE(decode_webp_rgba8(bytes, small).ok());
  // A PNG is not WebP even though the layer could decode it by content.
  Bytes png = test_images::png_bytes(rgb);
  auto refused = decode_webp_rgba8(png);
  ASSERT_FALSE(refused.ok());
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // decoder's own wording open.
  EXPECT_EQ(refused.error().rfind("could not decode WebP image: ", 0), 0u) << refused.error();
  EXPECT_FALSE(read_webp_info(png).ok());
}

TEST(ImageCodecs, exr_without_rgb_is_refused_but_its_layer_reads_every_channel) {
  Bytes bytes =
      test_images::exr_bytes(3, 1, {{"U", {0.5f, 1.0f, 2.0f}, true}, {"Z", {0.25f, -3.0f, 7.0f}}});
  auto image = decode_image(bytes);
  ASSERT_FALSE(image.ok());
  EXPECT_EQ(image.error(), "could not decode OpenEXR image: it has no R, G and B channels");
  // The layer reader takes channels by whatever name they have, so the file that decode_image has
  // just refused is readable here.
  auto layer = read_exr_layer(bytes);
  ASSERT_TRUE(layer.ok()) << layer.error();
  EXPECT_EQ(layer->width, 3u);
  EXPECT_EQ(layer->height, 1u);
  ASSERT_EQ(layer->channels.size(), 2u);
  EXPECT_EQ(layer->channels[0].name, "U");
  // Exact comparison works because these samples are all exactly representable in binary floating
  // point.
  EXPECT_EQ(layer->channels[0].samples, (std::vector<float>{0.5f, 1.0f, 2.0f}));
  EXPECT_EQ(layer->channels[1].samples, (std::vector<float>{0.25f, -3.0f, 7.0f}));
  DecodeLimits tight;
  tight.max_alloc_bytes = 23;  // 3 pixels × 2 channels × 4 bytes = 24
  auto refused = read_exr_layer(bytes, tight);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("decoding memory limit"), std::string::npos);
}

TEST(ImageCodecs, names_map_to_formats) {
  struct Case {
    const char* name;
    ImageFormat format;
  };
  for (const Case& c : {Case{"a.PNG", ImageFormat::png}, Case{"b.jpeg", ImageFormat::jpeg},
                        Case{"c.Jpg", ImageFormat::jpeg}, Case{"d.tif", ImageFormat::tiff},
                        Case{"e.webp", ImageFormat::webp}, Case{"f.EXR", ImageFormat::exr},
                        Case{"g.bmp", ImageFormat::bmp}, Case{"h.tga", ImageFormat::tga},
                        Case{"i.gif", ImageFormat::gif}, Case{"j.txt", ImageFormat::unknown},
                        Case{"noext", ImageFormat::unknown}}) {
    // Covers mixed case, two spellings of JPEG, an unrelated extension and a name without a dot;
    // the last two give unknown, not an error.
    EXPECT_EQ(format_from_extension(c.name), c.format) << c.name;
  }
  EXPECT_EQ(detect_image_format(Bytes{'B', 'M', 0, 0}),
            ImageFormat::unknown);  // too short to be a BMP
}

}  // namespace
}  // namespace korvaine::images
