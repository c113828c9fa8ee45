// Per-codec entry points behind image_codecs.h, and the size check they share.
#pragma once

#include <cstdint>
#include <span>

#include "formats/images/image_codecs.h"

namespace korvaine::images::detail {

using Bytes = std::span<const std::uint8_t>;

// Admits a decode of width × height pixels of `layout` plus `extra_bytes` of working memory
// from `input_bytes` of encoded data against the limits; `what` names the format in the message.
base::Result<void> check_decode_size(std::uint32_t width, std::uint32_t height, PixelLayout layout,
                                     std::uint64_t extra_bytes, const DecodeLimits& limits,
                                     const char* what, std::uint64_t input_bytes);
// The image a decoder writes into: check_decode_size for `info` (its format names it in the
// message), then width × height zeroed pixels of its layout.
base::Result<Image> allocate_decoded_image(const ImageInfo& info, std::uint64_t extra_bytes,
                                           const DecodeLimits& limits, std::uint64_t input_bytes);

base::Result<ImageInfo> png_info(Bytes bytes, const DecodeOptions& options);
base::Result<Image> png_decode(Bytes bytes, const DecodeOptions& options);
base::Result<ImageInfo> jpeg_info(Bytes bytes, const DecodeOptions& options);
base::Result<Image> jpeg_decode(Bytes bytes, const DecodeOptions& options);
base::Result<ImageInfo> tiff_info(Bytes bytes, const DecodeOptions& options);
base::Result<Image> tiff_decode(Bytes bytes, const DecodeOptions& options);
base::Result<ImageInfo> webp_info(Bytes bytes, const DecodeOptions& options);
base::Result<Image> webp_decode(Bytes bytes, const DecodeOptions& options);
// The header of a still WebP image (animations refused); `force_rgba` decodes into RGBA8 even
// when the file has no alpha.
base::Result<ImageInfo> webp_features(Bytes bytes);
base::Result<Image> webp_decode_as(Bytes bytes, const DecodeLimits& limits, bool force_rgba);
base::Result<ImageInfo> exr_info(Bytes bytes, const DecodeOptions& options);
base::Result<Image> exr_decode(Bytes bytes, const DecodeOptions& options);
// stb_image for BMP, TGA and GIF (the first frame).
base::Result<ImageInfo> stb_info(Bytes bytes, ImageFormat format, const DecodeOptions& options);
base::Result<Image> stb_decode(Bytes bytes, ImageFormat format, const DecodeOptions& options);

}  // namespace korvaine::images::detail
