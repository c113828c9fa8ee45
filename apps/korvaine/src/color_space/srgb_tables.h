// The sRGB transfer function and its lookup tables. Each table is built once, on first use, by
// an initialiser that is safe against concurrent first use, and is then read-only for the life
// of the process; every function here may run on any thread.
//
// decode(x) = x / 12.92 for x ≤ 0.04045, else ((x + 0.055) / 1.055)^2.4;
// encode(l) = 12.92·l for l ≤ 0.0031308, else 1.055·l^(1/2.4) − 0.055.
// Table entries are rounded half away from zero.
#pragma once

#include <array>
#include <cstdint>

namespace korvaine::color_space {

double srgb_decode(double encoded);
double srgb_encode(double linear);

using SrgbToLinearTable = std::array<float, 256>;  // entry i: decode(i / 255)
using LinearToSrgbTable =
    std::array<std::uint8_t, 65536>;  // entry i: round(encode(i / 65535) · 255)

// The pair the linear-light resize reads.
const SrgbToLinearTable& init_srgb_to_linear_table();
const LinearToSrgbTable& init_linear_to_srgb_u8_table();
// The same values, a second pair kept for the 3D renderer's texture atlas packing.
const SrgbToLinearTable& init_srgb_to_linear_exact_table();
const LinearToSrgbTable& init_linear_to_srgb_exact_table();

}  // namespace korvaine::color_space
