// Image files as the importers read them: a regular file only (a FIFO or device named inside a
// model file is refused without blocking), decoded by content with the codec layer, and
// single-channel OpenEXR files (depth, luminance) read by their own route when the RGB decoder
// refuses them. Free functions, safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

#include "formats/images/image.h"
#include "formats/images/image_codecs.h"
#include "libs/base/result.h"

namespace korvaine::color_space {

// The codecs' decoded image: layout, size, pixels rows from the top, colour description.
using DecodedImage = images::Image;

struct ImageFileOptions {
  std::uint64_t max_file_bytes = std::uint64_t{1} << 30;
  images::DecodeLimits limits;
  std::function<void(std::uint64_t consumed_bytes)> on_read;  // see images::DecodeOptions
  bool rgba8 = false;                                         // see images::DecodeOptions
};

// Reads and decodes `path`: the format comes from the content (the name decides only when the
// content is not recognised). When that fails and the extension is exr (any letter case), the
// file is read as an OpenEXR layer instead: its "Y" channel, else its only channel, becomes an
// 8-bit grey image (samples clamped to 0..1, times 255, rounded; no transfer function) with the
// sRGB description; "EXR has neither RGB nor a scalar channel" when there is no such channel.
// Other failures return the codec's text; nothing is retried otherwise.
base::Result<DecodedImage> decode_image_file(const std::filesystem::path& path);
base::Result<DecodedImage> decode_image_file(const std::filesystem::path& path,
                                             const ImageFileOptions& options);

// The same once the file's bytes are in memory; `path` supplies the name (format hint and the
// OpenEXR route).
base::Result<DecodedImage> decode_image_bytes(std::span<const std::uint8_t> bytes,
                                              const std::filesystem::path& path,
                                              const ImageFileOptions& options = {});

}  // namespace korvaine::color_space
