// The Ultra HDR reader: decodes the two JPEG streams of a gain-map file (ultrahdr_layout.h
// locates them) through libjpeg-turbo, reports its gain-map metadata records, and rebuilds the
// HDR rendition for a display boost with the format's gain formula:
//   l = recovery^(1/gamma), boost = 2^((log2 min_boost · (1 − l) + log2 max_boost · l) · w),
//   hdr = (sdr + offset_sdr) · boost − offset_hdr,
// where w = clamp((log2 D − log2 capacity_min) / (log2 capacity_max − log2 capacity_min), 0, 1)
// for a display boost D (1 − w when the base rendition is the HDR one). The gain map (one or
// three channels) is upsampled bilinearly to the primary's size; the primary's sRGB values are
// linearised first. The rendition keeps the primary's colour primaries.
//
// Bytes in, plain values out; no state and no threads, so any thread may call these at the
// same time. Limits are options; malformed input gives an error text, never a crash.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "formats/images/image.h"
#include "formats/images/image_codecs.h"
#include "formats/ultrahdr/ultrahdr_layout.h"
#include "libs/base/result.h"

namespace korvaine::ultrahdr {

struct UltraHdrDecodeOptions {
  // Each JPEG stream: sides and the decoder's allocations (libjpeg's max_memory_to_use
  // bounds its header reading too).
  images::DecodeLimits limits{
      .max_width = 65535, .max_height = 65535, .max_alloc_bytes = std::uint64_t{1} << 30};
  // The reconstructed RGBA float pixels.
  std::uint64_t max_rendition_bytes = std::uint64_t{1} << 30;
};

// A decoded gain-map file.
struct UltraHdrImage {
  UltraHdrLayout layout;
  images::Image primary;   // rgb8 (grey8 for a grey primary), sRGB-encoded
  images::Image gain_map;  // grey8 or rgb8 recovery values
  // The metadata records in order of preference: ISO 21496-1, then the hdrgm XMP fields; a
  // record that is missing or that gain_map_parameters_usable refuses is absent.
  std::array<std::optional<GainMapParameters>, 2> metadata;
};

// Fails with the layout's text, "primary image: <codec text>" or "gain map: <codec text>".
base::Result<UltraHdrImage> decode_ultrahdr_jpeg(std::span<const std::uint8_t> file,
                                                 const UltraHdrDecodeOptions& options = {});

// The reconstructed HDR rendition: linear light, SDR white at 1.0, alpha 1.
struct HdrRendition {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  images::PixelLayout layout = images::PixelLayout::rgba32f;
  ColorPrimaries primaries = ColorPrimaries::bt709;
  std::size_t row_stride_bytes = 0;
  std::vector<float> pixels;  // height rows of row_stride_bytes
};

// `display_boost` below 1 (or not a number) counts as 1. Fails when the rendition would exceed
// max_rendition_bytes or the gain map is larger than the primary.
base::Result<HdrRendition> reconstruct_hdr(const UltraHdrImage& image,
                                           const GainMapParameters& parameters, float display_boost,
                                           const UltraHdrDecodeOptions& options = {});

}  // namespace korvaine::ultrahdr
