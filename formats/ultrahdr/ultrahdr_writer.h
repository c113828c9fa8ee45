// The Ultra HDR JPEG writer: an SDR JPEG primary image with a one-channel gain map that
// restores the HDR rendition, in one file as the layout parser (ultrahdr_layout.h) reads it:
//   primary: SOI, [JFIF APP0], APP1 container-directory XMP (hdrgm:Version and the
//            Container:Directory with the Primary and GainMap items), APP2 MPF directory of
//            both images, then the primary's own JPEG segments and scans;
//   gain map: a grey JPEG whose APP1 XMP carries the hdrgm fields.
// The MPF offsets and the gain map's item length are filled in once both streams exist.
//
// The gain map stores, per gain-map pixel, the BT.709 luminance ratio of HDR to SDR
// (means over the pixels the gain-map pixel covers) as recovery = log2(ratio) / log2(max boost),
// clamped to 0..1, times 255. Parameters (as the hdrgm fields store them):
//   Gamma 1; OffsetSDR and OffsetHDR 1/64; minimum boost 1 (GainMapMin 0); maximum boost the
//   content's peak ratio (GainMapMax = log2 of it, 0 when the HDR is nowhere brighter);
//   HDRCapacityMin = GainMapMin and HDRCapacityMax = GainMapMax; BaseRenditionIsHDR False
//   (the primary is the SDR base); Version 1.0.
//
// No state and no threads; any thread may call it at the same time.
#pragma once

#include <cstdint>
#include <span>

#include "formats/image_encoders/image_encoders.h"
#include "formats/ultrahdr/ultrahdr_layout.h"
#include "libs/base/result.h"

namespace korvaine::ultrahdr {

struct UltraHdrEncodeOptions {
  int primary_quality = 95;
  images::ChromaSampling primary_sampling = images::ChromaSampling::yuv420;
  int gain_map_quality = 95;
  // The gain map at the image's size; otherwise half the width and half the height, each
  // rounded up.
  bool full_resolution_gain_map = false;
};

// The gain map's side for an image side.
std::uint32_t gain_map_side(std::uint32_t image_side, bool full_resolution);

// `sdr_rgb`: width × height × 3 sRGB bytes (the primary); `hdr_rgba`: width × height × 4
// linear floats with SDR white at 1.0 (alpha unused), finite and not negative. Fails on sizes
// that do not match, on the JPEG encoder's limits (its texts) and when a segment would exceed
// 65,535 bytes.
base::Result<images::EncodedBytes> encode_ultrahdr_jpeg(std::span<const std::uint8_t> sdr_rgb,
                                                        std::span<const float> hdr_rgba, std::uint32_t width,
                                                        std::uint32_t height, const UltraHdrEncodeOptions& options);

}  // namespace korvaine::ultrahdr
