// HDR environment file import: turns a user's OpenEXR or Ultra HDR JPEG panorama into linear
// RGBA float pixels with BT.709 primaries, within size, shape and memory limits, and prepares it
// (environment_preparation.h). The header and the limits are checked before any pixel is
// decoded and the memory check runs before the large allocations, so an unsuitable file is
// refused quickly and without a large allocation. An OpenEXR file is decoded from a read-only
// mapping (no copy of up to 768 MiB); an Ultra HDR JPEG is read into memory.
//
// Every failure is one English message the Lighting settings show as it stands; nothing is
// retried and no partial result remains. No state; runs on the HDR loader thread (any thread
// may call these).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

#include "apps/korvaine/src/environment/environment_preparation.h"
#include "formats/ultrahdr/ultrahdr_reader.h"
#include "libs/base/result.h"

namespace korvaine::environment {

// Bytes are 2^20 per MiB in messages.
struct HdrImportLimits {
  std::uint64_t max_file_bytes = 805'306'368;  // 768 MiB
  std::uint32_t max_width = 8192;
  std::uint32_t max_height = 4096;
  std::uint64_t max_pixels = 40'265'318;
  std::uint64_t exr_max_alloc_bytes = std::uint64_t{1} << 30;        // the OpenEXR decoder
  std::uint64_t jpeg_header_alloc_bytes = std::uint64_t{512} << 20;  // JPEG header reading
  std::uint64_t ultrahdr_max_alloc_bytes = std::uint64_t{1} << 30;   // each Ultra HDR stream
  // Working memory: width × height × bytes_per_pixel + system_reserve_bytes.
  std::uint64_t working_bytes_per_pixel = 40;
  std::uint64_t system_reserve_bytes = std::uint64_t{2} << 30;
};

struct HdrImportOptions {
  HdrImportLimits limits;
  // The memory the system reports as available, in bytes, 0 when it reports nothing; unset:
  // MemAvailable of /proc/meminfo.
  std::function<std::uint64_t()> available_memory;
};

// Reads, checks, decodes and prepares one file. Only "exr", "jpg" and "jpeg" (any letter case)
// are accepted, and only regular files (a FIFO would block the loader). Messages, {} being the
// inner text: "Choose an OpenEXR (.exr) or Ultra HDR JPEG (.jpg/.jpeg) file", "could not open
// HDR: {}", "could not inspect HDR: {}" (also "<name> is not a regular file"), "HDR file
// exceeds 768 MiB", "could not read HDR: {}", "invalid JPEG header: {}", "invalid OpenEXR
// header: {}", the texts of check_hdr_limits and check_hdr_memory, those of
// decode_ultra_hdr_environment, "could not decode OpenEXR: {}" and "OpenEXR dimensions changed
// during decode".
base::Result<PreparedEnvironment> import_custom_hdr(const std::filesystem::path& path,
                                                    const HdrImportOptions& options = {});

// Decodes one Ultra HDR JPEG held in memory into a panorama (also the built-in panoramas).
// Messages: "invalid JPEG header: {}", the texts of check_hdr_limits, "invalid Ultra HDR JPEG:
// {}", "JPEG has no Ultra HDR gain map; use an OpenEXR for HDR lighting", "Ultra HDR gain-map
// index is invalid", "Ultra HDR gain-map range is invalid", "invalid Ultra HDR gain-map
// header: {}", "Ultra HDR gain map exceeds the primary image dimensions", "could not decode
// Ultra HDR JPEG: {}", "JPEG has no usable Ultra HDR gain-map metadata", "could not
// reconstruct Ultra HDR pixels: {}" and those of panorama_from_rendition.
base::Result<DecodedPanorama> decode_ultra_hdr_environment(std::span<const std::uint8_t> bytes,
                                                           const HdrImportLimits& limits = {});

// In this order: "HDR must be at most 8192 × 4096 pixels", "HDR must be a 2:1 equirectangular
// image", "HDR exceeds the encoded or CPU working-memory limit" (bytes or pixel count).
base::Result<void> check_hdr_limits(std::uint32_t width, std::uint32_t height,
                                    std::uint64_t byte_length, const HdrImportLimits& limits = {});

// Succeeds when `available_bytes` is 0 (unknown) or covers width × height × 40 + 2 GiB (with
// saturation); otherwise "HDR needs about <need, MiB rounded up> MiB of free RAM including the
// system reserve; <available, MiB rounded down> MiB is available".
base::Result<void> check_hdr_memory(std::uint32_t width, std::uint32_t height,
                                    std::uint64_t available_bytes,
                                    const HdrImportLimits& limits = {});

// The rendition's pixels as a BT.709 panorama of width × height: Display P3 and BT.2020
// colours through the standard linear-light matrices, each colour channel then max(v, 0) (not
// a number gives 0), alpha 1. "Ultra HDR reconstruction has unexpected dimensions or format"
// when the size or layout differs; "Ultra HDR pixel buffer has invalid size" when the buffer
// does not hold the rows its stride describes.
base::Result<DecodedPanorama> panorama_from_rendition(const ultrahdr::HdrRendition& rendition,
                                                      std::uint32_t width, std::uint32_t height);

}  // namespace korvaine::environment
