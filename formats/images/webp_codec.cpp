// WebP through libwebp's simple decoder (still images; animations are refused).
#include <webp/decode.h>

#include <string>

#include "formats/images/codecs_internal.h"

namespace korvaine::images::detail {
namespace {

// Decodes a still WebP image into RGB or RGBA, or reports only its size and layout. Both uses
// start in webp_features, which parses the header and turns away animations and empty images.
// webp_decode_as then allocates the image within the limits and has libwebp write straight into
// it. Errors come back as return values, so no state is shared between calls.
const char* webp_status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OK:
      return "no error";
    case VP8_STATUS_OUT_OF_MEMORY:
      return "out of memory";
    case VP8_STATUS_INVALID_PARAM:
      return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR:
      return "the bitstream is corrupt";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "the file uses an unsupported feature";
    case VP8_STATUS_SUSPENDED:
      return "decoding was suspended";
    case VP8_STATUS_USER_ABORT:
      return "decoding was aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return "the file ends early";
  }
  return "unknown error";
}

}  // namespace

// Reads only the header, so success here does not mean that the pixels will decode.
base::Result<ImageInfo> webp_features(Bytes bytes) {
  WebPBitstreamFeatures features;
  VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &features);
  if (status != VP8_STATUS_OK) {
    return base::make_error(std::string("could not decode WebP image: ") +
                            webp_status_text(status));
  }
  if (features.has_animation) {
    return base::make_error("could not decode WebP image: animated WebP is not supported");
  }
  // Positive sizes also make the casts to unsigned below exact.
  if (features.width <= 0 || features.height <= 0) {
    return base::make_error("could not decode WebP image: the image is empty");
  }
  return ImageInfo{ImageFormat::webp, static_cast<std::uint32_t>(features.width),
                   static_cast<std::uint32_t>(features.height),
                   features.has_alpha ? PixelLayout::rgba8 : PixelLayout::rgb8};
}

base::Result<ImageInfo> webp_info(Bytes bytes, const DecodeOptions&) {
  return webp_features(bytes);
}

base::Result<Image> webp_decode(Bytes bytes, const DecodeOptions& options) {
  return webp_decode_as(bytes, options.limits, options.rgba8);
}

base::Result<Image> webp_decode_as(Bytes bytes, const DecodeLimits& limits, bool force_rgba) {
  auto info = webp_features(bytes);
  if (!info) return std::move(info).take_error();
  // Must come before the allocation, because both the buffer size and the choice of decoder follow
  // the layout. libwebp fills alpha with 255 when the file has none.
  if (force_rgba) info->layout = PixelLayout::rgba8;
  auto allocated = allocate_decoded_image(*info, 0, limits, bytes.size());
  if (!allocated) return std::move(allocated).take_error();
  Image image = std::move(*allocated);
  // WebP sides are at most 16383 pixels, so the largest stride is 16383 * 4 = 65532 and fits an
  // int.
  int stride = static_cast<int>(image.row_bytes());
  // Both calls are given the buffer's size and return null rather than write past it.
  std::uint8_t* done = image.layout == PixelLayout::rgba8
                           ? WebPDecodeRGBAInto(bytes.data(), bytes.size(), image.pixels.data(),
                                                image.pixels.size(), stride)
                           : WebPDecodeRGBInto(bytes.data(), bytes.size(), image.pixels.data(),
                                               image.pixels.size(), stride);
  // These calls give no status code, so the message is fixed instead of coming from
  // webp_status_text.
  if (!done) return base::make_error("could not decode WebP image: the bitstream is corrupt");
  return image;
}

}  // namespace korvaine::images::detail

namespace korvaine::images {

base::Result<ImageInfo> read_webp_info(std::span<const std::uint8_t> bytes) {
  auto info = detail::webp_features(bytes);
  // Reports rgba8 even for files without alpha, to match what decode_webp_rgba8 produces.
  if (info) info->layout = PixelLayout::rgba8;
  return info;
}

base::Result<Image> decode_webp_rgba8(std::span<const std::uint8_t> bytes,
                                      const DecodeLimits& limits) {
  return detail::webp_decode_as(bytes, limits, true);
}

}  // namespace korvaine::images
