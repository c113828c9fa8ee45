// Hostile variants of a valid input, for reader sweeps: every truncation (every length from 0 to
// size - 1) and a few deterministic corruptions (single bytes set to 0x00, 0xFF or with the top
// bit flipped, and 32-bit words set to huge counts, at positions spread over the input).
// Test code only; single-thread.
//
// Usage: build a small valid fixture in the test, then
//
//   test_support::for_each_hostile_variant(valid, [&](const test_support::HostileVariant& v) {
//     auto result = read_thing(v.bytes);          // or v.text() for readers of text
//     if (result.ok()) expect_valid_scene(*result);  // tests/support/scene_invariants.h
//     else EXPECT_FALSE(result.error().empty()) << v.label;
//   });
//
// A variant may be accepted (a truncated OBJ is still an OBJ); what a reader must never do is
// crash, hang or read outside the variant. Each variant lives in its own allocation of exactly
// its length, so the sanitizers see a read one byte past its end; run the sweeps under the asan
// preset. Keep fixtures small (a few kilobytes): the truncations alone are size² bytes of work.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvaine::test_support {

struct HostileVariant {
  std::string label;  // "truncated to 17 bytes", "byte 40 set to 0xff", ...
  std::span<const std::uint8_t> bytes;

  std::string_view text() const {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }
};

using HostileVisitor = std::function<void(const HostileVariant&)>;

// Calls `visit` with every prefix of `valid` shorter than it, shortest first.
inline void for_each_truncation(std::span<const std::uint8_t> valid, const HostileVisitor& visit) {
  for (std::size_t length = 0; length < valid.size(); ++length) {
    // A fresh exact-size buffer per length: a prefix view of the whole input would hide reads
    // past the cut from the sanitizers.
    std::vector<std::uint8_t> cut(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(length));
    visit({"truncated to " + std::to_string(length) + " bytes", cut});
  }
}

// Calls `visit` with a few corruptions of `valid` at up to `positions` places spread evenly over
// it (always including the first and the last byte). The same input gives the same variants.
inline void for_each_corruption(std::span<const std::uint8_t> valid, const HostileVisitor& visit,
                                std::size_t positions = 16) {
  if (valid.empty() || positions == 0) return;
  std::vector<std::size_t> places;
  const std::size_t count = std::min(positions, valid.size());
  for (std::size_t i = 0; i < count; ++i) {
    places.push_back(count == 1 ? 0 : i * (valid.size() - 1) / (count - 1));
  }
  places.erase(std::unique(places.begin(), places.end()), places.end());

  auto hex = [](unsigned value) {
    const char* digits = "0123456789abcdef";
    return std::string{'0', 'x', digits[(value >> 4) & 15], digits[value & 15]};
  };
  std::vector<std::uint8_t> bytes;
  for (std::size_t at : places) {
    for (std::uint8_t value : {std::uint8_t{0x00}, std::uint8_t{0xFF},
                               static_cast<std::uint8_t>(valid[at] ^ 0x80)}) {
      if (value == valid[at]) continue;
      bytes.assign(valid.begin(), valid.end());
      bytes[at] = value;
      visit({"byte " + std::to_string(at) + " set to " + hex(value), bytes});
    }
    // Little-endian words that read as huge counts or sizes.
    if (at + 4 <= valid.size()) {
      for (std::uint32_t word : {0x7FFFFFFFu, 0xFFFFFFFFu}) {
        bytes.assign(valid.begin(), valid.end());
        for (int b = 0; b < 4; ++b) bytes[at + b] = static_cast<std::uint8_t>(word >> (8 * b));
        visit({"word at " + std::to_string(at) + " set to " + std::to_string(word), bytes});
      }
    }
  }
}

// Every truncation, then the corruptions.
inline void for_each_hostile_variant(std::span<const std::uint8_t> valid, const HostileVisitor& visit) {
  for_each_truncation(valid, visit);
  for_each_corruption(valid, visit);
}

inline void for_each_hostile_variant(std::string_view valid, const HostileVisitor& visit) {
  for_each_hostile_variant(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(valid.data()), valid.size()), visit);
}

}  // namespace korvaine::test_support
