/*
 * Runs decode_image_file on small files written to a temporary folder and compares the layout,
 * pixels or exact error text. The table shows that the content picks the reader, while the .exr
 * extension, in either case, decides whether an EXR without RGB may be shown as grey from a single
 * channel. Separate tests cover paths refused before decoding: a missing file, a FIFO and a file
 * over the size cap.
 */
#include "apps/korvaine/src/color_space/decoded_image.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>

#include "tests/formats/images/image_fixtures.h"

namespace korvaine::color_space {
namespace {

using images::PixelLayout;
using test_images::Bytes;

// A 3 by 1 EXR with one channel whose samples lie inside, below and above the range 0 to 1. As
// grey, 0.25 gives 63.75, rounded to 64, while -3 and 7 are clamped to 0 and 255.
Bytes scalar_exr(const char* name) {
  return test_images::exr_bytes(3, 1, {{name, {0.25f, -3.0f, 7.0f}}});
}

struct Case {
  const char* name;
  const char* file_name;
  std::function<Bytes()> write;
  const char* error;  // nullptr: decodes
  PixelLayout layout;
  std::vector<std::uint8_t> pixels;  // empty: not compared
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failure
// messages instead of its raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class DecodeImageFile : public ::testing::TestWithParam<Case> {};

TEST_P(DecodeImageFile, decodes_by_content_with_the_scalar_exr_route) {
  const Case& c = GetParam();
  test_images::TempFolder folder;
  std::filesystem::path path = folder.path() / c.file_name;
  test_images::write_bytes(path, c.write());
  auto image = decode_image_file(path);
  // A case with an error ends here, so its layout and pixels are only placeholders.
  if (c.error) {
    ASSERT_FALSE(image.ok());
    EXPECT_EQ(image.error(), c.error);
    return;
  }
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image->layout, c.layout);
  EXPECT_EQ(image->color, images::ColorDescription{});
  if (!c.pixels.empty()) {
    EXPECT_EQ(image->pixels, c.pixels);
  }
}

// Written out as PNG by the tests below; its pixels are also the expected result, as PNG is
// lossless.
const images::Image png_source = test_images::pattern_image(PixelLayout::rgba8, 3, 2);

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeImageFile,
    ::testing::Values(
        Case{"png_under_any_name", "photo.jpg", [] { return test_images::png_bytes(png_source); },
             nullptr, PixelLayout::rgba8, png_source.pixels},
        Case{"z_only_exr_is_grey",
             "photo.EXR",
             [] { return scalar_exr("Z"); },
             nullptr,
             PixelLayout::grey8,
             {64, 0, 255}},
        Case{
            "y_is_chosen_among_channels",
            "depth.exr",
            [] {
              // 1.0 gives 255, and 0.5 gives 127.5, rounded to 128. Z is zero throughout, so
              // choosing it by mistake would give 0, 0.
              return test_images::exr_bytes(2, 1, {{"Y", {1.0f, 0.5f}, true}, {"Z", {0.0f, 0.0f}}});
            },
            nullptr,
            PixelLayout::grey8,
            {255, 128}},
        Case{"no_rgb_and_no_scalar",
             "uv.exr",
             [] {
               // Neither channel is one that the grey route accepts, so even the .exr name does
               // not help.
               return test_images::exr_bytes(1, 1, {{"U", {0.5f}}, {"V", {0.5f}}});
             },
             "EXR has neither RGB nor a scalar channel",
             PixelLayout::grey8,
             {}},
        Case{"failed_jpg_is_never_read_as_exr",
             "photo.jpg",
             [] { return scalar_exr("Z"); },
             "could not decode OpenEXR image: it has no R, G and B channels",
             PixelLayout::grey8,
             {}},
        Case{"unknown_content",
             "notes.dat",
             [] {
               return Bytes{'h', 'e', 'l', 'l', 'o'};
             },
             "The image format could not be determined from the content",
             PixelLayout::grey8,
             {}},
        Case{"broken_exr_keeps_the_reader_text",
             "cut.exr",
             [] { return Bytes{0x76, 0x2f, 0x31, 0x01, 2, 0}; },
             "could not read OpenEXR image: Cannot read image file \"image\". the file ends early",
             PixelLayout::grey8,
             {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeImageFile, refuses_missing_files_and_fifos_at_once) {
  test_images::TempFolder folder;
  auto missing = decode_image_file(folder.path() / "absent.png");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();

  std::filesystem::path fifo = folder.path() / "pipe.png";
  // Opening a FIFO for reading normally waits for a writer, and there is none here. The file type
  // therefore has to be tested before a blocking open, which the time limit below confirms.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto start = std::chrono::steady_clock::now();
  auto refused = decode_image_file(fifo);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("is not a regular file"), std::string::npos) << refused.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(DecodeImageFile, file_size_cap_applies_before_reading) {
  test_images::TempFolder folder;
  std::filesystem::path path = folder.path() / "big.png";
  test_images::write_bytes(path, test_images::png_bytes(png_source));
  ImageFileOptions options;
  // A PNG's signature and header chunk alone take 33 bytes, so the file is sure to exceed 16. The
  // message names the file without its folder.
  options.max_file_bytes = 16;
  auto refused = decode_image_file(path, options);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "big.png exceeds the safety limit of 16 bytes");
}

}  // namespace
}  // namespace korvaine::color_space
