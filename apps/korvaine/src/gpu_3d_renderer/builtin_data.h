// Built-in data of the 3D renderer, generated once (tools/gen-brdf-tables,
// tools/gen-blue-noise), committed under data/ and embedded into the program at build time.
// Static, immutable bytes; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace korvaine::gpu_3d_renderer {

inline constexpr std::size_t sheen_table_floats = 256;  // 16 × 16 sheen albedo
inline constexpr std::size_t ggx_table_floats = 8192;   // 64 × 64 (scale, bias) pairs
inline constexpr std::size_t sheen_ggx_table_bytes_count =
    (sheen_table_floats + ggx_table_floats) * 4;

// The sheen and GGX directional-albedo tables as little-endian f32, sheen first: entry
// [row × 16 + column] (column N·V, row sheen roughness, both / 15), then the GGX pairs at
// 256 + (row × 64 + column) × 2 (column N·V, row perceptual roughness, both / 63).
std::span<const std::uint8_t> sheen_ggx_table_bytes();

// The 128 × 128 RGBA blue-noise texture as a PNG file.
std::span<const std::uint8_t> blue_noise_png();

}  // namespace korvaine::gpu_3d_renderer
