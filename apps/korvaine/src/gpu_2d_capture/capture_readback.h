// The CPU side of the 2D viewport capture: the size checks made before any GPU work and the
// conversion of the mapped readback rows (premultiplied, in the target's encoding) into a
// ViewportCapture. Pure functions; any thread (the conversion runs in the map completion).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "apps/korvaine/src/gpu_2d_capture/capture_state.h"
#include "libs/base/result.h"
#include "platform/gpu/types.h"

namespace korvaine::gpu_2d_capture {

// What the device allows.
struct CaptureLimits {
  std::uint32_t max_texture_dimension_2d = 0;
  std::uint64_t max_buffer_size = 0;
};

struct CaptureLayout {
  std::uint32_t bytes_per_pixel = 0;  // 4 for 8-bit RGBA/BGRA (plain or sRGB), 8 for rgba16f
  std::uint32_t row_pitch = 0;        // width × bytes per pixel rounded up to 256
  std::uint64_t readback_bytes = 0;   // height × row pitch
  std::uint64_t temporary_bytes = 0;  // readback + 4× colour, resolve and 4× depth targets
};

// The 2 GiB bound of a capture's temporary GPU memory.
inline constexpr std::uint64_t max_capture_temporary_bytes = std::uint64_t{1} << 31;

// The checks of a capture, in order, with their texts: "The viewport has no drawable area",
// "Unsupported 2D capture surface format: <name>", "The viewport exceeds the GPU's maximum
// texture size", "The viewport row is too wide to capture", "The viewport exceeds the GPU's
// readback buffer limit", "The viewport export is too large to allocate safely", "The viewport
// export needs over 2 GiB of temporary GPU memory; reduce the window size and try again".
base::Result<CaptureLayout> plan_2d_capture(gpu::TextureFormat format, std::uint32_t width, std::uint32_t height,
                                            const CaptureLimits& limits);

// sRGB encoding of a linear value to a byte: 0 at or below 0, 255 above 1, rounded.
std::uint8_t encode_srgb_byte(float linear);

// The readback rows (`row_pitch` bytes apart, `height` rows) as a capture: alpha un-done
// (divided by max(alpha, 0.0001)), BGRA reordered, half floats divided by the SDR white scale.
ViewportCapture convert_capture_rows(gpu::TextureFormat format, std::span<const std::byte> mapped,
                                     std::uint32_t width, std::uint32_t height, std::uint32_t row_pitch,
                                     float sdr_white_scale);

}  // namespace korvaine::gpu_2d_capture
