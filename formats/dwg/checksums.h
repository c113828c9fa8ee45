// The checksums of DWG files: the 16-bit CRC of sections and objects, the 32-bit page checksum
// of R2004 and later data pages, and the CRC-32 of the R2004 file header. Pure functions.
#pragma once

#include <cstdint>
#include <span>

namespace korvaine::dwg {

// The 16-bit CRC (reflected polynomial 0xA001) continued from `seed`; sections and objects
// start from 0xC0C1, the R2000 file header from 0.
std::uint16_t crc16(std::uint16_t seed, std::span<const std::uint8_t> bytes);

// The page checksum of R2004 and later: two running sums modulo 0xFFF1 continued from `seed`.
std::uint32_t page_checksum(std::uint32_t seed, std::span<const std::uint8_t> bytes);

// The common CRC-32 (polynomial 0xEDB88320) continued from `seed` (0 to start).
std::uint32_t crc32(std::uint32_t seed, std::span<const std::uint8_t> bytes);

}  // namespace korvaine::dwg
