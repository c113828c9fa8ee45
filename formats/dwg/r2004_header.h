// The encrypted 0x6C-byte file header of R2004 and later (at file offset 0x80): XOR with the
// byte stream of a linear congruential generator seeded with 1. Pure functions; used by the
// container reader and by tests.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace korvaine::dwg {

inline constexpr std::size_t r2004_header_size = 0x6C;

struct R2004Header {
  std::array<std::uint8_t, r2004_header_size> bytes{};
};

// XORs the first 0x6C bytes of `encrypted` with the generator's stream (the same operation
// encrypts). `encrypted` must hold at least 0x6C bytes.
inline R2004Header decrypt_r2004_header(std::span<const std::uint8_t> encrypted) {
  R2004Header out;
  std::uint32_t seed = 1;
  for (std::size_t i = 0; i < r2004_header_size; ++i) {
    seed = seed * 0x343FDu + 0x269EC3u;
    out.bytes[i] = static_cast<std::uint8_t>(encrypted[i] ^ (seed >> 16));
  }
  return out;
}

}  // namespace korvaine::dwg
