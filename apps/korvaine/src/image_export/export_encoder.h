// The image export encoder: validates a captured view's pixel buffers, converts them for the
// chosen format, encodes the whole file in memory and replaces the target with it (a temporary
// beside the target, flushed and renamed; libs/base/files.h replace_document_file), so a
// failed export never loses or truncates the user's file. One job per unnamed encoder thread;
// the job owns all it reads, so threads share nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "apps/korvaine/src/image_export/image_export_options.h"
#include "libs/base/files.h"
#include "libs/base/result.h"

namespace korvaine::image_export {

// Owned by the encoder thread that receives it.
struct ImageExportJob {
  std::filesystem::path target;
  ImageExportOptions options;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> sdr_rgba;        // width × height × 4, sRGB, straight alpha, rows from the top
  std::optional<std::vector<float>> hdr_rgba;  // width × height × 4, linear, straight alpha
};

struct ImageExportReply {
  std::filesystem::path target;
  ExportFormat format = ExportFormat::png;
  base::Result<void> result;
};

// Test hooks of the file replacement.
struct ExportWriteHooks {
  base::BeforeRename before_rename;
};

// Validation, in order (D = width × height in 64 bits): "invalid export dimensions" (D = 0),
// "export image too large" (D ≥ 2^62), "SDR export pixel count does not match dimensions",
// "HDR export pixel count does not match dimensions". Then per format:
//   PNG: 8-bit RGBA, adaptive filters, zlib level 1, 6 or 9; "could not write PNG: <encoder>".
//   JPEG: RGB over black, progressive with optimised Huffman tables, no ICC, EXIF or colour
//     metadata; "could not prepare JPEG: <size refusal>", "could not encode JPEG: <encoder>".
//   OpenEXR: clamped HDR floats (or the decoded SDR bytes), compression and tiling by
//     exr_compression; "could not write OpenEXR: <writer>".
//   Ultra HDR JPEG: primary as JPEG with ultra_hdr_color_detail, gain map from the same floats;
//     "could not prepare JPEG primary: <size refusal>", "could not encode Ultra HDR JPEG: …".
// The file step then fails with "could not create <format>: <reason>" (the target is not a
// regular file, its folder is missing or not writable) or "could not write <format>: <reason>"
// (writing, flushing or renaming failed), <format> being PNG, JPEG, OpenEXR or Ultra HDR JPEG.
base::Result<void> export_encode_worker(const std::filesystem::path& target, const ImageExportOptions& options,
                                        std::uint32_t width, std::uint32_t height,
                                        std::span<const std::uint8_t> sdr_rgba,
                                        std::optional<std::span<const float>> hdr_rgba,
                                        const ExportWriteHooks& hooks = {});

// The encoder thread's body for a 3D view: the HDR pixels are passed only to OpenEXR and
// Ultra HDR JPEG.
ImageExportReply encode_export_job(ImageExportJob job, const ExportWriteHooks& hooks = {});
// The same for a 2D view, whose job carries HDR pixels only when the capture produced floats.
ImageExportReply encode_export_job_optional_hdr(ImageExportJob job, const ExportWriteHooks& hooks = {});

}  // namespace korvaine::image_export
