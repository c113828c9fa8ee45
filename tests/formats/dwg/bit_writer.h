// A writer of DWG bit streams for tests: each primitive in the encoding the test names, most
// significant bit of each byte first, so hand-built streams can be read back field by field.
// Test code only; single-thread.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace korvaine::dwg::testing {

class BitWriter {
 public:
  void bits(std::uint64_t value, unsigned count) {
    for (unsigned i = count; i-- > 0;) bit((value >> i) & 1);
  }
  void bit(bool on) {
    if (bit_count_ % 8 == 0) bytes_.push_back(0);
    if (on) bytes_.back() |= static_cast<std::uint8_t>(0x80u >> (bit_count_ % 8));
    ++bit_count_;
  }
  void b(bool v) { bit(v); }
  void bb(unsigned v) { bits(v, 2); }
  void rc(std::uint8_t v) { bits(v, 8); }
  void rs(std::uint16_t v) { rc(v & 0xFF), rc(v >> 8); }
  void rl(std::uint32_t v) { rs(v & 0xFFFF), rs(v >> 16); }
  void rll(std::uint64_t v) { rl(static_cast<std::uint32_t>(v)), rl(static_cast<std::uint32_t>(v >> 32)); }
  void rd(double v) { rll(std::bit_cast<std::uint64_t>(v)); }

  // BS in its shortest form (0 → code 2, 256 → code 3, 0..255 → code 1, else code 0).
  void bs(std::int16_t v) {
    const auto u = static_cast<std::uint16_t>(v);
    if (u == 0) bb(2);
    else if (u == 256) bb(3);
    else if (u < 256) bb(1), rc(static_cast<std::uint8_t>(u));
    else bb(0), rs(u);
  }
  void bs_full(std::int16_t v) { bb(0), rs(static_cast<std::uint16_t>(v)); }
  void bl(std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    if (u == 0) bb(2);
    else if (u < 256) bb(1), rc(static_cast<std::uint8_t>(u));
    else bb(0), rl(u);
  }
  void bll(std::uint64_t v, unsigned byte_count) {
    bits(byte_count, 3);
    for (unsigned i = 0; i < byte_count; ++i) rc(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void bd(double v) {
    if (v == 1.0) bb(1);
    else if (v == 0.0 && !std::signbit(v)) bb(2);
    else bb(0), rd(v);
  }
  void bd_full(double v) { bb(0), rd(v); }
  // DD against `def` in the given code (0 default, 1 four bytes, 2 six bytes, 3 full).
  void dd(double v, double def, unsigned code) {
    bb(code);
    unsigned char bytes[8];
    std::memcpy(bytes, &v, 8);
    (void)def;
    if (code == 1) for (int i = 0; i < 4; ++i) rc(bytes[i]);
    if (code == 2) {
      rc(bytes[4]), rc(bytes[5]);
      for (int i = 0; i < 4; ++i) rc(bytes[i]);
    }
    if (code == 3) rd(v);
  }
  void mc(std::int64_t v) {
    std::uint64_t m = v < 0 ? static_cast<std::uint64_t>(-v) : static_cast<std::uint64_t>(v);
    for (;;) {
      if (m < 0x40) {
        rc(static_cast<std::uint8_t>(m | (v < 0 ? 0x40 : 0)));
        return;
      }
      rc(static_cast<std::uint8_t>(0x80 | (m & 0x7F)));
      m >>= 7;
    }
  }
  void umc(std::uint64_t v) {
    do {
      const std::uint8_t low = v & 0x7F;
      v >>= 7;
      rc(static_cast<std::uint8_t>(low | (v ? 0x80 : 0)));
    } while (v);
  }
  void ms(std::uint32_t v) {
    do {
      const std::uint16_t low = v & 0x7FFF;
      v >>= 15;
      rs(static_cast<std::uint16_t>(low | (v ? 0x8000 : 0)));
    } while (v);
  }
  // H: code and the value's bytes, most significant first, in as few bytes as hold it.
  void h(unsigned code, std::uint64_t value) {
    unsigned count = 0;
    for (std::uint64_t v = value; v; v >>= 8) ++count;
    bits(code, 4), bits(count, 4);
    for (unsigned i = count; i-- > 0;) rc(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  void tv(std::string_view text) {
    bs(static_cast<std::int16_t>(text.size()));
    for (char c : text) rc(static_cast<std::uint8_t>(c));
  }
  void tu(std::u16string_view text) {
    bs(static_cast<std::int16_t>(text.size()));
    for (char16_t c : text) rs(static_cast<std::uint16_t>(c));
  }
  void align() {
    while (bit_count_ % 8) bit(false);
  }

  std::uint64_t bit_count() const { return bit_count_; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint64_t bit_count_ = 0;
};

}  // namespace korvaine::dwg::testing
