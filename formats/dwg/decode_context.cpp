/*
 * Writes handles as hexadecimal, turns code-page text into UTF-8, and splits a record's bits into
 * data and strings by working backwards from the record's end.
 */
#include "formats/dwg/decode_context.h"

namespace korvaine::dwg {

std::string hex(std::uint64_t value) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  // The body runs once even for 0, which gives "0" instead of an empty text.
  do {
    out.insert(out.begin(), digits[value & 15]);
    value >>= 4;
  } while (value != 0);
  return out;
}

std::string DecodeContext::decode_text(const std::string& raw) {
  bool ascii = true;
  for (char ch : raw) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
  if (ascii) return raw;
  std::string out;
  if (!decoder->decode(raw, out)) {
    // Drops whatever the failed decode left behind; each byte from 0x80 up then becomes its own
    // U+FFFD.
    out.clear();
    for (char ch : raw) {
      if (static_cast<unsigned char>(ch) < 0x80) out.push_back(ch);
      else out += "\xEF\xBF\xBD";
    }
  }
  return out;
}

BitReader split_string_stream(BitReader& data, std::uint64_t end_bit) {
  BitReader strings = data;
  if (end_bit == 0 || end_bit > data.end()) {
    fail("the string stream end at bit " + std::to_string(end_bit) + " is outside the data (" +
         std::to_string(data.end()) + " bits)");
  }
  BitReader probe = data;
  probe.seek(end_bit - 1);
  if (probe.read_b() == 0) {
    data.limit(end_bit - 1);
    strings.seek(0);
    strings.limit(0);
    return strings;
  }
  if (end_bit < 17) fail("the string stream size before bit " + std::to_string(end_bit) + " is cut short");
  std::uint64_t size_at = end_bit - 17;
  probe.seek(size_at);
  std::uint64_t size = probe.read_rs();
  // Bit 15 says that a second word, stored just before this one, holds the bits from 15 up: 0x8005
  // with a high word of 2 gives 5 + 65536 = 65541.
  if (size & 0x8000) {
    if (size_at < 16) fail("the string stream size before bit " + std::to_string(end_bit) + " is cut short");
    size_at -= 16;
    probe.seek(size_at);
    const std::uint64_t high = probe.read_rs();
    size = (size & 0x7FFF) | (high << 15);
  }
  if (size > size_at) {
    fail("the string stream of " + std::to_string(size) + " bits before bit " + std::to_string(size_at) +
         " starts before the data");
  }
  // With end_bit 1000 and a one-word size of 100, size_at is 983, so the strings take bits 883 to
  // 982 and the data ends at 883.
  const std::uint64_t start = size_at - size;
  strings.limit(size_at);
  strings.seek(start);
  data.limit(start);
  return strings;
}

}  // namespace korvaine::dwg
