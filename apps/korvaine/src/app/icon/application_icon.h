// The application icon embedded in the program (a 256 x 256 RGBA PNG) and its decoding for the
// window. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "libs/base/result.h"

namespace korvaine::app {

inline constexpr std::uint32_t application_icon_size_px = 256;

// The embedded PNG file.
std::span<const std::uint8_t> application_icon_png();

// `png` decoded to 8-bit RGBA rows (top first) of a square icon `size_px` on a side. Errors:
// "could not decode the window icon: <cause>", also for an image of another size.
base::Result<std::vector<std::uint8_t>> decode_icon(std::span<const std::uint8_t> png,
                                                    std::uint32_t size_px);

}  // namespace korvaine::app
