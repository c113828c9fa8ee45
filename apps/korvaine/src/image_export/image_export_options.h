// The export dialog's choices: ten one-byte fields in a fixed order, filled by the dialog,
// kept as the last choice by the application and read by the encoder thread. Plain values.
#pragma once

#include <cstdint>

namespace korvaine::image_export {

// The JPEG kinds are exactly the odd values.
enum class ExportFormat : std::uint8_t { png, jpeg, open_exr, ultra_hdr_jpeg };
// Chroma subsampling of a JPEG: "4:2:0 · smaller file", "4:2:2 · balanced", "4:4:4 · full color detail".
enum class ColorDetail : std::uint8_t { yuv420, yuv422, yuv444 };
// "Fast", "Balanced", "Smallest file".
enum class PngCompression : std::uint8_t { fast, balanced, smallest };
// "Fast (RLE)", "Balanced (ZIP)", "Compact (PIZ)".
enum class ExrCompression : std::uint8_t { fast, balanced, compact };

struct ImageExportOptions {
  bool transparent_background = false;  // read by the capture and the compositing, not the encoder
  bool include_ground_plane = true;     // read by the 3D capture
  bool full_resolution_gain_map = false;
  ColorDetail jpeg_color_detail = ColorDetail::yuv444;
  ColorDetail ultra_hdr_color_detail = ColorDetail::yuv420;
  PngCompression png_compression = PngCompression::balanced;
  ExrCompression exr_compression = ExrCompression::balanced;
  ExportFormat format = ExportFormat::png;
  std::uint8_t jpeg_quality = 95;      // 1 to 100; the plain JPEG and the Ultra HDR primary
  std::uint8_t gain_map_quality = 95;  // 1 to 100
  bool operator==(const ImageExportOptions&) const = default;
};
static_assert(sizeof(ImageExportOptions) == 10);

inline bool is_jpeg_kind(ExportFormat format) { return static_cast<std::uint8_t>(format) % 2 == 1; }
// PNG and OpenEXR keep an alpha channel; the JPEG kinds are always opaque.
inline bool keeps_alpha(ExportFormat format) { return !is_jpeg_kind(format); }

}  // namespace korvaine::image_export
