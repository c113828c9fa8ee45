/*
 * Checks the HDR import from file name to finished environment. Small EXR and Ultra HDR JPEG files
 * are built in memory, written to a temporary folder where a path is needed, and handed to the
 * import, whose result or error text is then compared. The limit check, the memory check, the
 * rendition conversion and the JPEG decoding are also called on their own. Two helpers patch
 * headers so that a tiny file claims a huge image, which keeps the refusal tests cheap. The
 * expected texts also fix which check has to answer first when several would refuse.
 */
#include "apps/korvaine/src/environment/hdr_import.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "formats/image_encoders/image_encoders.h"
#include "formats/ultrahdr/ultrahdr_writer.h"
#include "tests/formats/images/image_fixtures.h"
#include "tests/support/ultrahdr_fixtures.h"

namespace korvaine::environment {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

constexpr const char* choose_text = "Choose an OpenEXR (.exr) or Ultra HDR JPEG (.jpg/.jpeg) file";
constexpr std::uint64_t gib = std::uint64_t{1} << 30;

// Every pixel gets the same colour. The channels are listed B, G, R because OpenEXR keeps its
// channel list sorted by name.
Bytes rgb_exr(std::uint32_t w, std::uint32_t h, float r, float g, float b) {
  const std::size_t n = std::size_t{w} * h;
  return test_images::exr_bytes(w, h,
                                {{"B", std::vector<float>(n, b)},
                                 {"G", std::vector<float>(n, g)},
                                 {"R", std::vector<float>(n, r)}});
}

// The sun is 2 pixels wide, in the middle column and a quarter of the way down: at (32, 8) for a
// 64 × 32 image.
Bytes ultrahdr_file(std::uint32_t w, std::uint32_t h,
                    ultrahdr::UltraHdrEncodeOptions options = {}) {
  const test_support::HdrScene scene = test_support::sky_with_sun(w, h, w / 2, h / 4, 2);
  auto file = ultrahdr::encode_ultrahdr_jpeg(scene.sdr_rgb, scene.hdr_rgba, w, h, options);
  // The streamed error() is evaluated only when the expectation fails, so it is not called on a
  // success. After a failure the helper returns an empty file and the test goes on.
  EXPECT_TRUE(file) << file.error();
  return file ? *file : Bytes{};
}

// The header of `exr` claiming w × h pixels (the pixel data stays that of the small image),
// padded so that the chunk table the header reader expects is there to read.
Bytes exr_claiming(std::uint32_t w, std::uint32_t h) {
  Bytes bytes = rgb_exr(8, 4, 1, 1, 1);
  const std::string name = "dataWindow";
  auto at = std::search(bytes.begin(), bytes.end(), name.begin(), name.end());
  EXPECT_NE(at, bytes.end());
  // An EXR attribute is its name and a NUL, its type and a NUL ("box2i", 6 bytes), a 4-byte size
  // and then the value. The box holds min x, min y, max x and max y as 32-bit integers, so the
  // maxima lie at 8 and 12.
  const std::size_t box = std::size_t(at - bytes.begin()) + name.size() + 1 + 6 + 4;
  // The box is inclusive: a width of 8194 is stored as max x 8193, given that min x is 0.
  const std::int32_t max_x = std::int32_t(w) - 1, max_y = std::int32_t(h) - 1;
  std::memcpy(&bytes[box + 8], &max_x, 4);
  std::memcpy(&bytes[box + 12], &max_y, 4);
  // At one row per chunk and 8 bytes per offset, 4097 rows need 32776 bytes of table, which 64 KiB
  // covers.
  bytes.resize(bytes.size() + 64 * 1024, 0);
  return bytes;
}

// A plain JPEG whose frame header claims w × h.
Bytes jpeg_claiming(std::uint32_t w, std::uint32_t h) {
  const Bytes grey(8 * 4, 100);
  auto jpeg = images::encode_jpeg_grey8(grey, 8, 4, {.progressive = false});
  EXPECT_TRUE(jpeg);
  Bytes bytes = *jpeg;
  // Starts after the two-byte SOI marker. The bound keeps i + 8, the last byte written, inside the
  // file. Both baseline (C0) and progressive (C2) frame headers are recognised.
  for (std::size_t i = 2; i + 9 < bytes.size(); ++i) {
    if (bytes[i] == 0xFF && (bytes[i + 1] == 0xC0 || bytes[i + 1] == 0xC2)) {
      // After the marker come a 2-byte length and a 1-byte precision, then height before width,
      // both big-endian. For 8194 × 4097 the bytes written are 10 01 20 02.
      bytes[i + 5] = std::uint8_t(h >> 8), bytes[i + 6] = std::uint8_t(h);
      bytes[i + 7] = std::uint8_t(w >> 8), bytes[i + 8] = std::uint8_t(w);
      break;
    }
  }
  return bytes;
}

// Replaces the reading of the machine's free memory by a fixed figure, so results don't depend on
// the host. A figure of 0 never refuses: the memory test expects even the largest image to pass
// with it.
HdrImportOptions with_memory(std::uint64_t available) {
  return {.available_memory = [available] { return available; }};
}

// An empty string stands for a successful import.
std::string import_error(const fs::path& path, const HdrImportOptions& options = {}) {
  auto result = import_custom_hdr(path, options);
  return result ? "" : result.error();
}

TEST(HdrImport, only_exr_and_jpeg_extensions_are_accepted) {
  test_images::TempFolder folder;
  const Bytes exr = rgb_exr(64, 32, 0.5f, 0.25f, 1), jpeg = ultrahdr_file(64, 32);
  struct Case {
    const char* name;
    const Bytes* content;
    std::string error;
  };
  // The name alone decides here: valid EXR bytes called .hdr are refused, and letter case is
  // ignored. The last name has an extension that is not valid UTF-8, which must give the ordinary
  // refusal.
  for (const Case& c : {Case{"sky.EXR", &exr, ""}, Case{"sky.exr", &exr, ""},
                        Case{"sky.JPEG", &jpeg, ""}, Case{"sky.Jpg", &jpeg, ""},
                        Case{"sky.hdr", &exr, choose_text}, Case{"sky.png", &jpeg, choose_text},
                        Case{"sky", &exr, choose_text}, Case{"sky.\xff\xfe", &exr, choose_text}}) {
    SCOPED_TRACE(c.name);
    const fs::path path = folder.path() / c.name;
    test_images::write_bytes(path, *c.content);
    auto result = import_custom_hdr(path, with_memory(0));
    EXPECT_EQ(result ? "" : result.error(), c.error);
    if (result) {
      EXPECT_EQ(result->source_mips.front().width, 64u);
      EXPECT_EQ(result->background_mips.front().height, 32u);
    }
  }
}

TEST(HdrImport, limits_follow_their_order) {
  struct Case {
    std::uint32_t w, h;
    std::uint64_t bytes;
    HdrImportLimits limits;
    std::string error;
  };
  HdrImportLimits few_pixels;
  few_pixels.max_pixels = 100;
  // 805306368 is 768 MiB, the largest size accepted. 8194 × 4097 is exactly 2:1, so only the
  // dimension limit can refuse it. 8192 × 4097 breaks both rules and must report the dimensions,
  // as must 0 × 0. The last case has 128 pixels against a limit of 100.
  for (const Case& c :
       {Case{8192, 4096, 805'306'368, {}, ""}, Case{2, 1, 10, {}, ""},
        Case{8194, 4097, 1, {}, "HDR must be at most 8192 × 4096 pixels"},
        Case{0, 0, 1, {}, "HDR must be at most 8192 × 4096 pixels"},
        Case{8192, 4097, 1, {}, "HDR must be at most 8192 × 4096 pixels"},
        Case{4000, 2001, 1, {}, "HDR must be a 2:1 equirectangular image"},
        Case{8192, 4096, 805'306'369, {}, "HDR exceeds the encoded or CPU working-memory limit"},
        Case{16, 8, 1, few_pixels, "HDR exceeds the encoded or CPU working-memory limit"}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    auto checked = check_hdr_limits(c.w, c.h, c.bytes, c.limits);
    EXPECT_EQ(checked ? "" : checked.error(), c.error);
  }
}

TEST(HdrImport, memory_check_names_both_figures) {
  struct Case {
    std::uint64_t available;
    HdrImportLimits limits;
    std::string error;
  };
  HdrImportLimits huge;
  // 2^40 bytes for each of 2^25 pixels is 2^65, too much for 64 bits. The expected 17592186044416
  // MiB is 2^64 bytes, so the sum has to stop at the maximum and be rounded up; wrapped around, it
  // would look small and pass.
  huge.working_bytes_per_pixel = std::uint64_t{1} << 40;
  // 8192 × 4096 needs 3328 MiB, and having exactly that is enough. One byte less is refused and
  // shown as 3327 MiB, because the available figure is rounded down.
  for (const Case& c : {Case{6 * gib, {}, ""}, Case{0, {}, ""}, Case{3328ull << 20, {}, ""},
                        Case{3 * gib,
                             {},
                             "HDR needs about 3328 MiB of free RAM including the system reserve; "
                             "3072 MiB is available"},
                        Case{(3328ull << 20) - 1,
                             {},
                             "HDR needs about 3328 MiB of free RAM including the system reserve; "
                             "3327 MiB is available"},
                        Case{gib, huge,
                             "HDR needs about 17592186044416 MiB of free RAM including the system "
                             "reserve; 1024 MiB is available"}}) {
    auto checked = check_hdr_memory(8192, 4096, c.available, c.limits);
    EXPECT_EQ(checked ? "" : checked.error(), c.error);
  }
}

TEST(HdrImport, headers_are_refused_before_any_pixel_is_decoded) {
  test_images::TempFolder folder;
  struct Case {
    const char* name;
    Bytes bytes;
    std::uint64_t available;
    std::string error;
  };
  const std::string memory =
      "HDR needs about 3328 MiB of free RAM including the system reserve; 3072 MiB is available";
  // Each file holds pixels for 8 × 4 only, so decoding it at the claimed size could not succeed;
  // getting the limit's own text shows that the header was enough. The size and shape cases use 0
  // available memory to keep the memory check out of the way.
  for (const Case& c :
       {Case{"wide.exr", exr_claiming(8194, 4097), 0, "HDR must be at most 8192 × 4096 pixels"},
        Case{"odd.exr", exr_claiming(4000, 2001), 0, "HDR must be a 2:1 equirectangular image"},
        Case{"full.exr", exr_claiming(8192, 4096), 3 * gib, memory},
        Case{"wide.jpg", jpeg_claiming(8194, 4097), 0, "HDR must be at most 8192 × 4096 pixels"},
        Case{"odd.jpeg", jpeg_claiming(4000, 2001), 0, "HDR must be a 2:1 equirectangular image"},
        Case{"full.jpg", jpeg_claiming(8192, 4096), 3 * gib, memory}}) {
    SCOPED_TRACE(c.name);
    test_images::write_bytes(folder.path() / c.name, c.bytes);
    EXPECT_EQ(import_error(folder.path() / c.name, with_memory(c.available)), c.error);
  }
}

TEST(HdrImport, file_size_limit_is_768_mib_on_sparse_files) {
  test_images::TempFolder folder;
  // The last accepted size and the first refused one. The zeros after the image must not disturb
  // the EXR reader, so the accepted file still has to yield its value of 2.
  for (std::uint64_t size : {805'306'368ull, 805'306'369ull}) {
    SCOPED_TRACE(size);
    const fs::path path = folder.path() / "large.exr";
    test_images::write_bytes(path, rgb_exr(64, 32, 2, 2, 2));
    fs::resize_file(path, size);  // a hole after the image: no disk space used
    auto result = import_custom_hdr(path, with_memory(0));
    if (size == 805'306'368ull) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_FLOAT_EQ(result->source_mips.front().pixels[0], 2.0f);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "HDR file exceeds 768 MiB");
    }
  }
}

TEST(HdrImport, unreadable_files_give_their_stage_text) {
  test_images::TempFolder folder;
  const fs::path pipe = folder.path() / "pipe.exr";
  // Opening a FIFO for reading normally blocks until a writer appears, and there is none here, so
  // an import that opened it in the plain way would hang the test.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  fs::create_directory(folder.path() / "folder.jpg");
  // 0x5A matches neither the EXR magic number nor a JPEG start marker, so both codecs fail at the
  // header.
  test_images::write_bytes(folder.path() / "noise.exr", Bytes(300, 0x5A));
  test_images::write_bytes(folder.path() / "noise.jpg", Bytes(300, 0x5A));
  const Bytes plain_pixels(64 * 32 * 3, 120);
  auto plain = images::encode_jpeg_rgb8(plain_pixels, 64, 32, {});
  ASSERT_TRUE(plain);
  test_images::write_bytes(folder.path() / "plain.jpg", *plain);
  struct Case {
    const char* name;
    std::string error;  // a prefix for the codec's own texts
  };
  for (const Case& c :
       {Case{"missing.exr", "could not open HDR: No such file or directory"},
        Case{"pipe.exr", "could not inspect HDR: pipe.exr is not a regular file"},
        Case{"folder.jpg", "could not inspect HDR: folder.jpg is not a regular file"},
        Case{"noise.exr", "invalid OpenEXR header: "}, Case{"noise.jpg", "invalid JPEG header: "},
        Case{"plain.jpg", "JPEG has no Ultra HDR gain map; use an OpenEXR for HDR lighting"}}) {
    SCOPED_TRACE(c.name);
    const std::string error = import_error(folder.path() / c.name, with_memory(0));
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
    // An expected text ending in a space is a prefix, and the codec must add at least one
    // character of its own to it.
    EXPECT_GE(error.size(), c.error.size() + (c.error.back() == ' ' ? 1 : 0));
  }
}

TEST(HdrImport, exr_channels_are_taken_as_stored) {
  test_images::TempFolder folder;
  const std::size_t n = 16 * 8;
  struct Case {
    const char* name;
    std::vector<test_images::ExrChannelData> channels;
    std::array<float, 3> expected;
  };
  // Different values per channel expose a swapped order. In the second file the stored alpha of
  // 0.25 neither scales the colours nor survives: green stays 4 and alpha reads 1. Its red of -1
  // is clamped to 0. A single Y channel fills all three colours.
  for (const Case& c :
       {Case{"rgb.exr",
             {{"B", std::vector<float>(n, 3)},
              {"G", std::vector<float>(n, 2)},
              {"R", std::vector<float>(n, 1)}},
             {1, 2, 3}},
        Case{"rgba.exr",
             {{"A", std::vector<float>(n, 0.25f)},
              {"B", std::vector<float>(n, 0.5f), true},
              {"G", std::vector<float>(n, 4)},
              {"R", std::vector<float>(n, -1)}},
             {0, 4, 0.5f}},
        Case{"grey.exr", {{"Y", std::vector<float>(n, 0.75f)}}, {0.75f, 0.75f, 0.75f}}}) {
    SCOPED_TRACE(c.name);
    test_images::write_bytes(folder.path() / c.name, test_images::exr_bytes(16, 8, c.channels));
    auto result = import_custom_hdr(folder.path() / c.name, with_memory(0));
    ASSERT_TRUE(result) << result.error();
    const std::vector<float>& level = result->source_mips.front().pixels;
    for (std::size_t i : {std::size_t{0}, n - 1}) {
      for (int ch = 0; ch < 3; ++ch) EXPECT_FLOAT_EQ(level[i * 4 + ch], c.expected[ch]);
      EXPECT_FLOAT_EQ(level[i * 4 + 3], 1.0f);
    }
  }
}

TEST(HdrImport, renditions_become_clamped_bt709_panoramas) {
  ultrahdr::HdrRendition r;
  r.width = 2;
  r.height = 2;
  // A pixel is four floats, 16 bytes, so each row spans 12 floats of which 8 are used. Code that
  // ignored the stride would read the padding as the first pixel of row two.
  r.row_stride_bytes = 3 * 16;  // one pixel of padding per row
  // Negative and NaN colours become 0, any alpha becomes 1, and large values such as 1e30 are
  // kept, since HDR has no upper clamp here.
  r.pixels = {-1,    0.5f, std::nanf(""), 7, 1,     2,     3, 9, 0, 0, 0, 0,  //
              0.25f, 0.5f, 0.75f,         0, -0.0f, 1e30f, 1, 0, 0, 0, 0, 0};
  auto p = panorama_from_rendition(r, 2, 2);
  ASSERT_TRUE(p) << p.error();
  const std::vector<float> expected = {0,     0.5f, 0,     1, 1, 2,     3, 1,
                                       0.25f, 0.5f, 0.75f, 1, 0, 1e30f, 1, 1};
  EXPECT_EQ(p->pixels, expected);
  // Display P3 through the standard matrix, negatives clamped afterwards.
  r.primaries = ultrahdr::ColorPrimaries::display_p3;
  // Green, red, padding, then blue, white, padding. The result has no padding, so red starts at
  // index 4 and white at 12.
  r.pixels = {0, 1, 0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0};
  auto p3 = panorama_from_rendition(r, 2, 2);
  ASSERT_TRUE(p3);
  EXPECT_EQ(p3->pixels[0], 0.0f);  // -0.2247
  EXPECT_NEAR(p3->pixels[1], 1.0419f, 1e-3);
  EXPECT_NEAR(p3->pixels[4], 1.2249f, 1e-3);
  EXPECT_NEAR(p3->pixels[12] + p3->pixels[13] + p3->pixels[14], 3.0f, 1e-4);  // white stays white
  struct Bad {
    std::uint32_t w, h;
    images::PixelLayout layout;
    std::size_t stride, floats;
    std::string error;
  };
  // The first two cases disagree with the requested size or layout. Reading two rows touches 12 +
  // 8 = 20 floats, so 19 is one short. A stride of 16 bytes can't hold a row of two pixels, which
  // takes 32.
  for (const Bad& b :
       {Bad{3, 2, images::PixelLayout::rgba32f, 48, 24,
            "Ultra HDR reconstruction has unexpected dimensions or format"},
        Bad{2, 2, images::PixelLayout::rgb32f, 48, 24,
            "Ultra HDR reconstruction has unexpected dimensions or format"},
        Bad{2, 2, images::PixelLayout::rgba32f, 48, 19, "Ultra HDR pixel buffer has invalid size"},
        Bad{2, 2, images::PixelLayout::rgba32f, 16, 24,
            "Ultra HDR pixel buffer has invalid size"}}) {
    ultrahdr::HdrRendition bad = r;
    bad.layout = b.layout;
    bad.row_stride_bytes = b.stride;
    bad.pixels.resize(b.floats);
    auto refused = panorama_from_rendition(bad, b.w, b.h);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), b.error);
  }
}

TEST(HdrImport, tagged_primaries_decode_to_the_standard_matrix_of_the_untagged_file) {
  const test_support::HdrScene scene = test_support::sky_with_sun(64, 32, 20, 8, 2, 50);
  for (ultrahdr::ColorPrimaries primaries :
       {ultrahdr::ColorPrimaries::display_p3, ultrahdr::ColorPrimaries::bt2100}) {
    SCOPED_TRACE(ultrahdr::primaries_name(primaries));
    const Bytes profile =
        test_support::icc_profile_with_colorants(ultrahdr::icc_colorants(primaries));
    // Both files come from the same pixels and differ only in the profile, so the untagged values
    // put through the matrix must give the tagged ones.
    auto untagged_file = ultrahdr::encode_ultrahdr_jpeg(scene.sdr_rgb, scene.hdr_rgba, 64, 32, {});
    auto tagged_file = ultrahdr::encode_ultrahdr_jpeg(scene.sdr_rgb, scene.hdr_rgba, 64, 32,
                                                      {.icc_profile = profile});
    ASSERT_TRUE(untagged_file && tagged_file);
    auto untagged = decode_ultra_hdr_environment(*untagged_file);
    auto tagged = decode_ultra_hdr_environment(*tagged_file);
    ASSERT_TRUE(untagged) << untagged.error();
    ASSERT_TRUE(tagged) << tagged.error();
    const auto m = ultrahdr::rgb_to_bt709_matrix(primaries);
    double worst = 0;
    for (std::size_t i = 0; i < 64 * 32; ++i) {
      const float* u = &untagged->pixels[i * 4];
      for (int c = 0; c < 3; ++c) {
        const double expected = std::max(0.0, m[c][0] * u[0] + m[c][1] * u[1] + m[c][2] * u[2]);
        // The error is relative for values above 1 and absolute below, so dark pixels don't
        // inflate it.
        worst = std::max(worst,
                         std::abs(tagged->pixels[i * 4 + c] - expected) / std::max(1.0, expected));
      }
    }
    EXPECT_LT(worst, 1e-3);
  }
}

// Where the second MPF entry's offset lies in a file of the writer's layout.
std::size_t gain_map_offset_field(const Bytes& file) {
  auto header = ultrahdr::read_jpeg_header(file);
  EXPECT_TRUE(header);
  for (const ultrahdr::JpegSegment& s : header->segments) {
    // ICC profiles also travel in APP2 (0xE2) segments, so the signature is compared too,
    // including its NUL.
    if (s.marker == 0xE2 && std::memcmp(&file[s.payload_offset], "MPF", 4) == 0) {
      // Skips the signature (4), the TIFF header (8), the entry count (2), three 12-byte directory
      // entries, the next-directory offset (4), the first 16-byte image entry, and the second
      // one's attributes and size (8): 78 bytes in all.
      return s.payload_offset + 4 + 8 + 2 + 3 * 12 + 4 + 16 + 8;
    }
  }
  ADD_FAILURE() << "no MPF segment";
  return 0;
}

TEST(HdrImport, hostile_ultrahdr_files_give_their_texts) {
  test_images::TempFolder folder;
  const Bytes good = ultrahdr_file(64, 32);
  // The unchanged file has to decode first; otherwise the refusals below could come from the
  // fixture and not from the change under test. The assembled parts get the same check.
  ASSERT_TRUE(decode_ultra_hdr_environment(good));
  const Bytes grey(64 * 32 * 3, 128), recovery(32 * 16, 128), big_recovery(128 * 64, 128);
  auto primary = images::encode_jpeg_rgb8(grey, 64, 32, {});
  auto gain = images::encode_jpeg_grey8(recovery, 32, 16, {.jfif_header = false});
  auto big_gain = images::encode_jpeg_grey8(big_recovery, 128, 64, {.jfif_header = false});
  ASSERT_TRUE(primary && gain && big_gain);
  const auto assemble = [&](ultrahdr::UltraHdrParts parts) {
    auto file = ultrahdr::assemble_ultrahdr_jpeg(parts);
    EXPECT_TRUE(file) << file.error();
    return file ? *file : Bytes{};
  };
  const std::string xmp = test_support::hdrgm_xmp("0", "2", "2");
  ASSERT_TRUE(decode_ultra_hdr_environment(
      assemble({.primary = *primary, .gain_map = *gain, .gain_map_xmp = xmp})));

  Bytes past = good;
  const std::size_t field = gain_map_offset_field(past);
  past[field] = 0x7F;
  const fs::path secret = folder.path() / "capacity.txt";
  // If the parser resolved the entity, the capacity would read 3 and the metadata would be usable.
  // The expected refusal shows that the file's content is not taken in.
  test_images::write_bytes(secret, Bytes{'3'});
  const std::string entity_xmp =
      "<!DOCTYPE x:xmpmeta [<!ENTITY capacity SYSTEM \"file://" + secret.string() +
      "\">]>"
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
      "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
      "<rdf:Description xmlns:hdrgm=\"http://ns.adobe.com/hdr-gain-map/1.0/\" "
      "hdrgm:Version=\"1.0\" hdrgm:GainMapMax=\"2\">"
      "<hdrgm:HDRCapacityMax>&capacity;</hdrgm:HDRCapacityMax></rdf:Description></rdf:RDF></"
      "x:xmpmeta>";
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;
  };
  const std::string no_metadata = "JPEG has no usable Ultra HDR gain-map metadata";
  // In the second case GainMap is entry 5, counted from 0, while the file holds two images. In the
  // third, a 128 × 64 gain map meets a 64 × 32 primary.
  for (const Case& c :
       {Case{"gain-map offset past the data", past, "Ultra HDR gain-map range is invalid"},
        Case{"index 5 of 2",
             assemble({.primary = *primary,
             .gain_map = *gain,
             .gain_map_xmp = xmp,
             .container_semantics = {"Primary", "Depth", "Depth", "Depth", "Depth", "GainMap"}}),
             "Ultra HDR gain-map index is invalid"},
        Case{"gain map larger than the primary",
             assemble({.primary = *primary, .gain_map = *big_gain, .gain_map_xmp = xmp}),
             "Ultra HDR gain map exceeds the primary image dimensions"},
        Case{"external entity",
             assemble({.primary = *primary, .gain_map = *gain, .gain_map_xmp = entity_xmp}),
             no_metadata},
        Case{"no metadata", assemble({.primary = *primary, .gain_map = *gain}), no_metadata},
        Case{"no gain map", *primary,
             "JPEG has no Ultra HDR gain map; use an OpenEXR for HDR lighting"}}) {
    SCOPED_TRACE(c.name);
    auto result = decode_ultra_hdr_environment(c.bytes);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
  // Every truncation ends in one of the texts of the table, never in a crash or a success.
  const std::vector<std::string> texts = {"invalid JPEG header: ",
                                          "HDR must be at most",
                                          "invalid Ultra HDR JPEG: ",
                                          "JPEG has no Ultra HDR gain map",
                                          "Ultra HDR gain-map range is invalid",
                                          "invalid Ultra HDR gain-map header: ",
                                          "could not decode Ultra HDR JPEG: ",
                                          no_metadata};
  // Runs from the empty input to the file without its last byte; the full length is left out
  // because it decodes. Each step is a whole decoding attempt, so the image has to stay small.
  for (std::size_t length = 0; length < good.size(); ++length) {
    const Bytes cut(good.begin(), good.begin() + std::ptrdiff_t(length));
    auto result = decode_ultra_hdr_environment(cut);
    ASSERT_FALSE(result) << length;
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(),
                            [&](const std::string& t) { return result.error().starts_with(t); }))
        << length << ": " << result.error();
  }
}

}  // namespace
}  // namespace korvaine::environment
