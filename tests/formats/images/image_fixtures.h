// Small image files written in memory by the tests, one writer per codec, from an Image with
// 8-bit samples (16-bit for the PNG writer's wide layouts).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "formats/images/image.h"

namespace korvaine::test_images {

using Bytes = std::vector<std::uint8_t>;

// A width × height image of `layout` whose samples follow a fixed pattern of distinct values.
images::Image pattern_image(images::PixelLayout layout, std::uint32_t width, std::uint32_t height);
// Every pixel the same RGBA8 colour.
images::Image solid_rgba8(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g,
                          std::uint8_t b, std::uint8_t a);

Bytes png_bytes(const images::Image& image);                      // any 8- or 16-bit layout
Bytes jpeg_bytes(const images::Image& image, int quality = 100);  // rgb8
Bytes bmp_bytes(const images::Image& image);                      // rgb8 or rgba8
Bytes tga_bytes(const images::Image& image);                      // any 8-bit layout, no footer
Bytes tiff_bytes(const images::Image& image);                     // any 8- or 16-bit layout
Bytes webp_bytes(const images::Image& image);                     // rgb8 or rgba8, lossless
Bytes gif_red_blue_2x1();                                         // a red and a blue pixel

struct ExrChannelData {
  std::string name;
  std::vector<float> samples;  // width × height
  bool half = false;           // stored as 16-bit float instead of 32-bit
};
Bytes exr_bytes(std::uint32_t width, std::uint32_t height,
                const std::vector<ExrChannelData>& channels);

void write_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// A fresh folder below the system's temporary folder, removed with everything in it.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace korvaine::test_images
