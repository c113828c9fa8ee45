/*
 * Encodes small synthetic images as PNG, JPEG and OpenEXR, then checks the pixels that come back
 * and the choices recorded in the encoded bytes. PNG and JPEG output goes through decode_image,
 * while idat_of and jpeg_sampling walk chunks and segments to reach the compression level, row
 * filters and sampling factors. OpenEXR output is read by the OpenEXR library through MemoryInput,
 * so the project's own decoder plays no part there. The refusal tests compare whole error texts,
 * so rewording a message in the encoders fails them.
 */
#include "formats/image_encoders/image_encoders.h"

#include <gtest/gtest.h>
#include <ImfChannelList.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfInputFile.h>
#include <ImfTileDescriptionAttribute.h>
#include <ImfFrameBuffer.h>
#include <Iex.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <set>

#include "formats/images/image_codecs.h"
#include "formats/ultrahdr/ultrahdr_layout.h"

namespace korvaine::images {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A smooth colour ramp with an alpha pattern (0 in one corner), as RGBA8.
Bytes ramp_rgba8(std::uint32_t w, std::uint32_t h) {
  Bytes rgba(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &rgba[(std::size_t{y} * w + x) * 4];
      // The ramp spans 0 to 255 exactly: with w = 37, x = 1 gives 255 / 36 = 7 and x = 36 gives
      // 255. Both sides must be at least 2, or the divisor is zero.
      p[0] = static_cast<std::uint8_t>(x * 255 / (w - 1));
      p[1] = static_cast<std::uint8_t>(y * 255 / (h - 1));
      p[2] = static_cast<std::uint8_t>(128 + (x + y) % 64);
      // The 4 × 4 corner keeps its colours under alpha 0, so an encoder that cleared invisible
      // pixels would fail the exact round trip. Elsewhere alpha runs from 64 to 255.
      p[3] = x < 4 && y < 4 ? 0 : static_cast<std::uint8_t>(64 + (x * 3 + y) % 192);
    }
  }
  return rgba;
}

Bytes rgb_of(const Bytes& rgba) {
  Bytes rgb;
  // Copies three of every four bytes, so the input length must be a multiple of 4.
  for (std::size_t i = 0; i < rgba.size(); i += 4) rgb.insert(rgb.end(), &rgba[i], &rgba[i] + 3);
  return rgb;
}

std::uint32_t be32(const Bytes& b, std::size_t at) {
  // The bytes are widened to unsigned before the shift; as a promoted int, a first byte of 0x80 or
  // more would overflow at << 24.
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// The concatenated IDAT data of a PNG file.
Bytes idat_of(const Bytes& png) {
  Bytes idat;
  // Starts after the 8-byte signature. Each chunk takes 12 bytes besides its data: length, type
  // and CRC of 4 bytes each. Expects a well-formed PNG.
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t length = be32(png, at);
    // One zlib stream may be split over several IDAT chunks, so their data is joined before
    // anything inflates it.
    if (std::memcmp(&png[at + 4], "IDAT", 4) == 0) idat.insert(idat.end(), &png[at + 8], &png[at + 8] + length);
    at += 12 + length;
  }
  return idat;
}

TEST(PngEncoder, round_trips_alpha_at_every_level_with_the_level_in_the_zlib_header) {
  const std::uint32_t w = 37, h = 23;
  const Bytes rgba = ramp_rgba8(w, h);
  struct Case {
    PngLevel level;
    int zlib_flevel;  // the FLEVEL bits zlib writes for levels 1, 6 and 9
  };
  for (const Case& c : {Case{PngLevel::fast, 0}, Case{PngLevel::balanced, 2}, Case{PngLevel::smallest, 3}}) {
    SCOPED_TRACE(static_cast<int>(c.level));
    auto png = encode_png_rgba8(rgba, w, h, c.level);
    ASSERT_TRUE(png) << png.error();
    auto decoded = decode_image(*png);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->layout, PixelLayout::rgba8);
    EXPECT_EQ(decoded->width, w);
    EXPECT_EQ(decoded->height, h);
    EXPECT_EQ(decoded->pixels, rgba);
    const Bytes idat = idat_of(*png);
    ASSERT_GE(idat.size(), 2u);
    // The top two bits of the second zlib header byte are FLEVEL. Level 6 writes 0x9C there, and
    // 0x9C >> 6 = 2.
    EXPECT_EQ(idat[1] >> 6, c.zlib_flevel);
    // Adaptive filtering: the rows do not all use the same filter.
    Bytes raw(std::size_t{h} * (w * 4 + 1));
    // Goes in as the capacity of raw and comes out as the inflated size. Each row is a filter byte
    // plus 37 × 4 samples, so 23 rows take 23 × 149 = 3427 bytes.
    uLongf raw_size = raw.size();
    ASSERT_EQ(uncompress(raw.data(), &raw_size, idat.data(), idat.size()), Z_OK);
    std::set<std::uint8_t> filters;
    for (std::uint32_t y = 0; y < h; ++y) filters.insert(raw[y * (w * 4 + 1)]);
    EXPECT_GT(filters.size(), 1u);
  }
}

TEST(PngEncoder, refuses_an_empty_image_and_a_short_buffer) {
  const Bytes rgba = ramp_rgba8(4, 4);
  EXPECT_FALSE(encode_png_rgba8(rgba, 0, 4, PngLevel::fast));
  // One byte less than the 4 × 4 × 4 = 64 needed, to hit the exact boundary of the size check.
  auto short_buffer = encode_png_rgba8(std::span(rgba).first(rgba.size() - 1), 4, 4, PngLevel::fast);
  ASSERT_FALSE(short_buffer);
  EXPECT_EQ(short_buffer.error(), "63 bytes do not hold a 4 × 4 RGBA image");
}

// The sampling factors of each component in the frame header.
std::vector<std::pair<int, int>> jpeg_sampling(const Bytes& jpeg) {
  auto header = ultrahdr::read_jpeg_header(jpeg);
  EXPECT_TRUE(header) << header.error();
  std::vector<std::pair<int, int>> factors;
  // An ASSERT cannot be used in a function that returns a value, so a failed parse returns an
  // empty list and the caller's check for three components stops the test.
  if (!header) return factors;
  for (const auto& s : header->segments) {
    // 0xC0 is the baseline frame header and 0xC2 the progressive one.
    if (s.marker != 0xC0 && s.marker != 0xC2) continue;
    // The payload holds precision (1 byte), height (2) and width (2), then the component count at
    // offset 5. Three bytes follow per component: id, sampling factors, quantisation table.
    for (int c = 0; c < jpeg[s.payload_offset + 5]; ++c) {
      // The horizontal factor is in the high four bits and the vertical one in the low four, so
      // 0x21 becomes {2, 1}, which is 4:2:2 luma.
      const std::uint8_t hv = jpeg[s.payload_offset + 6 + c * 3 + 1];
      factors.emplace_back(hv >> 4, hv & 15);
    }
  }
  return factors;
}

TEST(JpegEncoder, writes_each_sampling_progressively_and_decodes_within_tolerance) {
  const std::uint32_t w = 48, h = 32;
  const Bytes rgb = rgb_of(ramp_rgba8(w, h));
  struct Case {
    ChromaSampling sampling;
    std::pair<int, int> luma;
  };
  for (const Case& c : {Case{ChromaSampling::yuv420, {2, 2}}, Case{ChromaSampling::yuv422, {2, 1}},
                        Case{ChromaSampling::yuv444, {1, 1}}}) {
    SCOPED_TRACE(static_cast<int>(c.sampling));
    auto jpeg = encode_jpeg_rgb8(rgb, w, h, {.quality = 95, .sampling = c.sampling});
    ASSERT_TRUE(jpeg) << jpeg.error();
    const auto factors = jpeg_sampling(*jpeg);
    ASSERT_EQ(factors.size(), 3u);
    EXPECT_EQ(factors[0], c.luma);
    EXPECT_EQ(factors[1], std::make_pair(1, 1));
    EXPECT_EQ(factors[2], std::make_pair(1, 1));
    auto header = ultrahdr::read_jpeg_header(*jpeg);
    ASSERT_TRUE(header);
    EXPECT_TRUE(header->progressive);
    for (const auto& s : header->segments) {
      EXPECT_NE(s.marker, 0xE1) << "no EXIF or XMP";
      EXPECT_NE(s.marker, 0xE2) << "no ICC profile";
    }
    auto decoded = decode_image(*jpeg, {.rgba8 = false});
    ASSERT_TRUE(decoded) << decoded.error();
    ASSERT_EQ(decoded->layout, PixelLayout::rgb8);
    // The mean difference is bounded, not the largest one: blue drops from 191 to 128 where the
    // ramp wraps, and lossy coding may miss single samples at such an edge by much more than 3.
    double error = 0;
    for (std::size_t i = 0; i < rgb.size(); ++i) error += std::abs(int(decoded->pixels[i]) - int(rgb[i]));
    EXPECT_LT(error / rgb.size(), 3.0);
  }
}

TEST(JpegEncoder, baseline_grey_has_one_component) {
  const Bytes grey(20 * 10, 77);
  auto jpeg = encode_jpeg_grey8(grey, 20, 10, {.quality = 90, .progressive = false, .jfif_header = false});
  ASSERT_TRUE(jpeg) << jpeg.error();
  auto header = ultrahdr::read_jpeg_header(*jpeg);
  ASSERT_TRUE(header);
  EXPECT_FALSE(header->progressive);
  EXPECT_EQ(header->components, 1);
  // 0xE0 is APP0, the segment that carries the JFIF header and leads the file when one is written.
  EXPECT_NE(header->segments.front().marker, 0xE0);
  auto decoded = decode_image(*jpeg);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->layout, PixelLayout::grey8);
  // Sample 55 is row 2, column 15. The image is flat, so only rounding can move the value.
  EXPECT_NEAR(decoded->pixels[55], 77, 2);
}

TEST(JpegEncoder, refuses_sides_above_the_libjpeg_limit) {
  struct Case {
    std::uint32_t w, h;
    const char* error;
  };
  for (const Case& c : {Case{65501, 1, "the image is larger than 65500 pixels on a side"},
                        Case{1, 65501, "the image is larger than 65500 pixels on a side"},
                        Case{0, 5, "the image has no pixels"}}) {
    EXPECT_EQ(check_jpeg_size(c.w, c.h).error(), c.error);
    // The size check comes before the buffer is looked at.
    EXPECT_EQ(encode_jpeg_rgb8({}, c.w, c.h, {}).error(), c.error);
  }
  // 65500 × 7000 is 458.5 million pixels, inside both limits. The next case has 800 million with
  // each side below 65500, so only the pixel count can refuse it.
  EXPECT_TRUE(check_jpeg_size(65500, 7000));
  EXPECT_EQ(check_jpeg_size(40000, 20000).error(), "the image has more than 500000000 pixels");
}

// Lets OpenEXR read from memory. It holds a reference to the bytes, so they must outlive both the
// stream and the InputFile built on it.
class MemoryInput final : public Imf::IStream {
 public:
  explicit MemoryInput(const Bytes& bytes) : Imf::IStream("memory"), bytes_(bytes) {}
  bool read(char out[], int n) override {
    // OpenEXR expects an exception instead of a short read. The check precedes the copy, so a
    // failed read leaves the position unchanged.
    if (position_ + std::uint64_t(n) > bytes_.size()) throw Iex::InputExc("the file ends early");
    std::memcpy(out, bytes_.data() + position_, std::size_t(n));
    position_ += std::uint64_t(n);
    // The result tells whether bytes remain, so a read that ends exactly at the last byte succeeds
    // and returns false.
    return position_ < bytes_.size();
  }
  std::uint64_t tellg() override { return position_; }
  void seekg(std::uint64_t p) override { position_ = p; }

 private:
  const Bytes& bytes_;
  std::uint64_t position_ = 0;
};

TEST(ExrEncoder, writes_the_compression_tiling_and_line_order_of_each_layout_with_exact_values) {
  const std::uint32_t w = 70, h = 300;  // more than one tile either way for both tile sizes
  std::vector<float> rgba(std::size_t{w} * h * 4);
  // The values run from -2.5 to about 14.4, so clamping to 0..1 would show. 977 shares no factor
  // with the 280 values of a row, so shifted rows or swapped channels do not compare equal.
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<float>(i % 977) * 0.0173f - 2.5f;
  struct Case {
    ExrLayout layout;
    Imf::Compression compression;
    int tile;  // 0: scan lines
    Imf::LineOrder order;
  };
  for (const Case& c : {Case{ExrLayout::rle_tiles_64, Imf::RLE_COMPRESSION, 64, Imf::RANDOM_Y},
                        Case{ExrLayout::zip_scan_lines, Imf::ZIP_COMPRESSION, 0, Imf::INCREASING_Y},
                        Case{ExrLayout::piz_tiles_256, Imf::PIZ_COMPRESSION, 256, Imf::RANDOM_Y}}) {
    SCOPED_TRACE(static_cast<int>(c.layout));
    auto exr = encode_exr_rgba32f(rgba, w, h, c.layout);
    ASSERT_TRUE(exr) << exr.error();
    MemoryInput stream(*exr);
    Imf::InputFile file(stream, 0);
    const Imf::Header& header = file.header();
    EXPECT_EQ(header.compression(), c.compression);
    EXPECT_EQ(header.lineOrder(), c.order);
    EXPECT_EQ(header.hasTileDescription(), c.tile != 0);
    if (c.tile) {
      EXPECT_EQ(header.tileDescription().xSize, unsigned(c.tile));
      EXPECT_EQ(header.tileDescription().ySize, unsigned(c.tile));
      EXPECT_EQ(header.tileDescription().mode, Imf::ONE_LEVEL);
    }
    // Windows in OpenEXR include their maximum, so a width of 70 ends at 69.
    EXPECT_EQ(header.dataWindow().max.x, int(w) - 1);
    EXPECT_EQ(header.displayWindow().max.y, int(h) - 1);
    // -99 lies outside the source range, so a pixel that readPixels leaves unwritten shows up in
    // the comparison.
    std::vector<float> back(rgba.size(), -99);
    Imf::FrameBuffer buffer;
    const char* names[] = {"R", "G", "B", "A"};
    for (int ch = 0; ch < 4; ++ch) {
      const Imf::Channel* channel = header.channels().findChannel(names[ch]);
      ASSERT_NE(channel, nullptr);
      EXPECT_EQ(channel->type, Imf::FLOAT);
      // The slices interleave the channels: each starts ch floats in, steps 16 bytes (four floats)
      // per pixel and 16 × w per row.
      buffer.insert(names[ch], Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(back.data() + ch), 16, 16 * w));
    }
    file.setFrameBuffer(buffer);
    file.readPixels(0, int(h) - 1);
    // RLE, ZIP and PIZ are lossless for 32-bit floats, so equality is exact.
    EXPECT_EQ(back, rgba);
  }
}

TEST(ExrEncoder, refuses_a_buffer_of_another_size) {
  // The size is counted in floats, not bytes: 63 where 64 are needed.
  std::vector<float> rgba(4 * 4 * 4 - 1);
  EXPECT_EQ(encode_exr_rgba32f(rgba, 4, 4, ExrLayout::zip_scan_lines).error(),
            "63 values do not hold a 4 × 4 RGBA image");
}

}  // namespace
}  // namespace korvaine::images
