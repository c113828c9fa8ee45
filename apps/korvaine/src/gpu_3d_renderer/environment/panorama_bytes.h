// The built-in panorama files as linked into the program (panorama_bytes.cpp, generated at
// configure time from apps/korvaine/assets/panoramas). Static data; any thread.
#pragma once

#include <cstdint>
#include <span>

namespace korvaine::gpu_3d_renderer {

// The bytes of built-in panorama `index` (0 to 4).
std::span<const std::uint8_t> embedded_panorama(std::uint32_t index);

}  // namespace korvaine::gpu_3d_renderer
