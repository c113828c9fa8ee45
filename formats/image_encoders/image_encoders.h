// Image encoders into memory: PNG (8-bit RGBA), JPEG (8-bit RGB or grey, baseline or
// progressive) and OpenEXR (one RGBA part of 32-bit floats). Each takes tightly packed pixels,
// rows from the top, and returns the whole file as bytes, so that writing it to disk is the
// caller's one separate step (and a failed encode never touches a file).
//
// Free functions without state and without threads of their own; any thread may call them at
// the same time. Failures are error texts in lower case ("the image is larger than 65500
// pixels on a side"), meant to follow the caller's "could not <verb> <format>: ".
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "libs/base/result.h"

namespace korvaine::images {

using EncodedBytes = std::vector<std::uint8_t>;

// zlib levels 1, 6 and 9; every row filter is tried per row (adaptive filtering).
enum class PngLevel : std::uint8_t { fast, balanced, smallest };

// `rgba` holds width × height × 4 bytes, straight alpha. Fails on a zero side or a buffer of
// another size.
base::Result<EncodedBytes> encode_png_rgba8(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                            std::uint32_t height, PngLevel level);

// Chroma subsampling of a colour JPEG: 2 × 2, 2 × 1 or none.
enum class ChromaSampling : std::uint8_t { yuv420, yuv422, yuv444 };

struct JpegEncodeOptions {
  int quality = 90;  // 1 to 100 (clamped)
  ChromaSampling sampling = ChromaSampling::yuv420;
  // Progressive scans with Huffman tables optimised for the image; otherwise baseline with
  // the standard tables.
  bool progressive = true;
  // The JFIF APP0 segment after SOI. No ICC profile, EXIF or other colour metadata is ever
  // written.
  bool jfif_header = true;
};

// libjpeg's own limit on a side.
inline constexpr std::uint32_t jpeg_max_side = 65500;
// The largest image the JPEG encoder takes.
inline constexpr std::uint64_t jpeg_max_pixels = 500'000'000;

// Whether the JPEG encoder takes an image of this size: fails with "the image is larger than
// 65500 pixels on a side" or "the image has more than 500000000 pixels" (and on a zero side).
base::Result<void> check_jpeg_size(std::uint32_t width, std::uint32_t height);

// `rgb` holds width × height × 3 bytes (sRGB). Fails with "the image is larger than 65500
// pixels on a side", "the image has more than 500000000 pixels", on a zero side or a buffer
// of another size, or with libjpeg's message.
base::Result<EncodedBytes> encode_jpeg_rgb8(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                            std::uint32_t height, const JpegEncodeOptions& options);
// One channel (`sampling` is not used); `grey` holds width × height bytes.
base::Result<EncodedBytes> encode_jpeg_grey8(std::span<const std::uint8_t> grey, std::uint32_t width,
                                             std::uint32_t height, const JpegEncodeOptions& options);

// How an OpenEXR file is compressed and laid out.
enum class ExrLayout : std::uint8_t {
  rle_tiles_64,     // RLE, 64 × 64 tiles, one resolution level, random-Y line order
  zip_scan_lines,   // ZIP (16 scan lines per block), scan lines in increasing-Y order
  piz_tiles_256,    // PIZ, 256 × 256 tiles, one resolution level, random-Y line order
};

// `rgba` holds width × height × 4 floats (R, G, B, A). Written as one part with the channels
// R, G, B and A as 32-bit floats, data and display window (0, 0)–(width − 1, height − 1).
// Fails on a zero side, a side above 2^31 − 1, a buffer of another size, or with the
// library's message.
base::Result<EncodedBytes> encode_exr_rgba32f(std::span<const float> rgba, std::uint32_t width,
                                              std::uint32_t height, ExrLayout layout);

}  // namespace korvaine::images
