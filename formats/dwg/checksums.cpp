#include "formats/dwg/checksums.h"

#include <array>

namespace korvaine::dwg {
namespace {

constexpr std::array<std::uint16_t, 256> make_crc16_table() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned value = i;
    for (int bit = 0; bit < 8; ++bit) value = (value & 1) ? (value >> 1) ^ 0xA001u : value >> 1;
    table[i] = static_cast<std::uint16_t>(value);
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> make_crc32_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t value = i;
    for (int bit = 0; bit < 8; ++bit) value = (value & 1) ? (value >> 1) ^ 0xEDB88320u : value >> 1;
    table[i] = value;
  }
  return table;
}

constexpr auto crc16_table = make_crc16_table();
constexpr auto crc32_table = make_crc32_table();

}  // namespace

std::uint16_t crc16(std::uint16_t seed, std::span<const std::uint8_t> bytes) {
  std::uint16_t crc = seed;
  for (std::uint8_t b : bytes) crc = static_cast<std::uint16_t>((crc >> 8) ^ crc16_table[(crc ^ b) & 0xFF]);
  return crc;
}

std::uint32_t page_checksum(std::uint32_t seed, std::span<const std::uint8_t> bytes) {
  std::uint32_t sum1 = seed & 0xFFFF;
  std::uint32_t sum2 = seed >> 16;
  std::size_t at = 0;
  while (at < bytes.size()) {
    // 0x15B0 bytes keep both sums below 2^32 before the reduction.
    const std::size_t chunk = bytes.size() - at < 0x15B0 ? bytes.size() - at : 0x15B0;
    for (std::size_t i = 0; i < chunk; ++i) {
      sum1 += bytes[at + i];
      sum2 += sum1;
    }
    sum1 %= 0xFFF1;
    sum2 %= 0xFFF1;
    at += chunk;
  }
  return (sum2 << 16) | (sum1 & 0xFFFF);
}

std::uint32_t crc32(std::uint32_t seed, std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = ~seed;
  for (std::uint8_t b : bytes) crc = (crc >> 8) ^ crc32_table[(crc ^ b) & 0xFF];
  return ~crc;
}

}  // namespace korvaine::dwg
