// The decode side of the image codec layer: one entry point over libpng, libjpeg-turbo,
// libtiff, libwebp, OpenEXR and stb_image (TGA, BMP, GIF). The format is recognised from the
// content; the file name decides only when the content is not recognised (TGA has no magic).
//
// Every function takes the whole file as bytes, starts no threads and keeps no state, so any
// thread may call them at the same time. Failures are error texts; malformed input never
// crashes or hangs, and no allocation is made for pixels before the limits have admitted the
// size read from the header. Encoders join this layer as further columns of the format table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formats/images/image.h"
#include "libs/base/result.h"

namespace korvaine::images {

enum class ImageFormat : std::uint8_t { unknown, png, jpeg, tiff, webp, exr, bmp, tga, gif };

// One row per format: its name in messages and its file-name extensions (lower case).
struct ImageFormatInfo {
  ImageFormat format;
  const char* name;
  std::span<const std::string_view> extensions;
};
std::span<const ImageFormatInfo> image_formats();
const char* format_name(ImageFormat format);

// The format whose signature starts `bytes` (a TGA is recognised only by its version-2
// footer); unknown when none.
ImageFormat detect_image_format(std::span<const std::uint8_t> bytes);
// The format that the extension of `path` names (ASCII letters in any case); unknown when none.
ImageFormat format_from_extension(const std::filesystem::path& path);

// Bounds of one decode. A default-constructed value is valid: no side limit and 1 GiB for the
// decoded pixels together with the decoder's working buffers, and no more of them than the
// encoded bytes can describe: `max_alloc_bytes_per_input_byte` per byte plus the allowance (a
// header declaring a huge image over a few bytes of data would otherwise cost its full size,
// as decoders fill what the data lacks). 0 per byte: no such bound.
struct DecodeLimits {
  std::uint32_t max_width = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t max_height = std::numeric_limits<std::uint32_t>::max();
  std::uint64_t max_alloc_bytes = std::uint64_t{1} << 30;
  std::uint64_t max_alloc_bytes_per_input_byte = 1024;
  std::uint64_t input_allowance_bytes = std::uint64_t{64} << 20;
};

struct DecodeOptions {
  DecodeLimits limits;
  // Used when the content is not recognised (usually format_from_extension of the file name).
  ImageFormat format_hint = ImageFormat::unknown;
  // When set, the bytes are read as this format whatever they look like (containers that
  // declare the format of what they hold); bytes of another format then fail as corrupt.
  ImageFormat forced_format = ImageFormat::unknown;
  // Called with the number of input bytes consumed so far while decoders that read the input
  // incrementally (PNG, BMP, TGA, GIF) run, and once with the whole length at the end.
  std::function<void(std::uint64_t consumed_bytes)> on_read;
  // OpenEXR files with a luminance channel Y and no R, G and B decode as grey: Y in each colour
  // channel (A kept when present). Otherwise such files are refused as having no RGB.
  bool exr_grey_from_luminance = false;
  // 8-bit images come out as RGBA8 (grey replicated, alpha 255 where the file has none); PNG,
  // JPEG and WebP decode straight into it, other formats are converted after decoding. 16-bit
  // and float images keep their layout.
  bool rgba8 = false;
};

// What the header says, without decoding pixels: the layout the decoder will produce.
struct ImageInfo {
  ImageFormat format = ImageFormat::unknown;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelLayout layout = PixelLayout::rgba8;
};

// The format decode_image would use: the content's, else the hint. Fails when neither names one.
base::Result<ImageFormat> resolve_image_format(std::span<const std::uint8_t> bytes,
                                               ImageFormat hint);

// Reads the header: dimensions and the layout of the decoded pixels.
base::Result<ImageInfo> read_image_info(std::span<const std::uint8_t> bytes,
                                        const DecodeOptions& options = {});

// Decodes the image into the layout the file stores (ImageInfo::layout): grey, grey with alpha,
// RGB or RGBA with 8- or 16-bit integer or 32-bit float samples. Palettes and transparency keys
// are expanded, CMYK JPEGs are converted to RGB, OpenEXR needs R, G and B channels (A optional)
// and gives float pixels. Decoded images carry the sRGB description (OpenEXR: linear transfer).
base::Result<Image> decode_image(std::span<const std::uint8_t> bytes,
                                 const DecodeOptions& options = {});

// The bytes read as a WebP image whatever they hold, for containers that declare an image to
// be WebP: the header (layout rgba8), and the pixels always as 8-bit RGBA (alpha 255 where the
// file has none). Animated WebP is refused; bytes that are not WebP fail as a corrupt stream.
base::Result<ImageInfo> read_webp_info(std::span<const std::uint8_t> bytes);
base::Result<Image> decode_webp_rgba8(std::span<const std::uint8_t> bytes,
                                      const DecodeLimits& limits = {});

// The first part of an OpenEXR file with all its channels as stored, for files the RGB decoder
// refuses (depth or other scalar channels). Samples of every type are widened to f32 (unsigned
// integers converted); x-/y-subsampled channels are refused.
struct ExrChannel {
  std::string name;
  std::vector<float> samples;  // width × height, rows from the top
};
struct ExrLayer {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::vector<ExrChannel> channels;  // in the file's (alphabetical) order
};
base::Result<ExrLayer> read_exr_layer(std::span<const std::uint8_t> bytes,
                                      const DecodeLimits& limits = {});

// ---- encoding ----

// Writes 8-bit RGBA pixels (rows top to bottom, width × 4 bytes each, straight alpha) as a PNG
// file. Fails on a zero side, a pixel buffer shorter than width × height × 4 bytes, or a file
// that cannot be written (the error names the path).
base::Result<void> write_png_rgba8(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                   std::uint32_t height, const std::filesystem::path& path);

}  // namespace korvaine::images
