#include "formats/dwg/bit_reader.h"

#include "libs/base/text.h"

#include <bit>
#include <cstring>
#include <string>
#include <vector>

namespace korvaine::dwg {

void fail(std::string message) { throw BitFailure{std::move(message)}; }

void BitReader::fail_at(const char* what, std::uint64_t bits_needed) const {
  fail(std::string("reading ") + what + " at bit " + std::to_string(bit_) + " needs " +
       std::to_string(bits_needed) + " bits, but the data ends at bit " + std::to_string(end_bit_));
}

void BitReader::seek(std::uint64_t bit) {
  if (bit > end_bit_) {
    fail("seek to bit " + std::to_string(bit) + " is past the end of the data (bit " +
         std::to_string(end_bit_) + ")");
  }
  bit_ = bit;
}

void BitReader::limit(std::uint64_t end_bit) {
  const std::uint64_t size_bits = std::uint64_t{bytes_.size()} * 8;
  if (end_bit > size_bits) {
    fail("a stream end at bit " + std::to_string(end_bit) + " is past the data (" +
         std::to_string(size_bits) + " bits)");
  }
  end_bit_ = end_bit;
}

void BitReader::align() {
  const std::uint64_t aligned = (bit_ + 7) & ~std::uint64_t{7};
  bit_ = aligned > end_bit_ ? end_bit_ : aligned;
}

std::uint64_t BitReader::read_bits(unsigned count, const char* what) {
  need(count, what);
  std::uint64_t value = 0;
  while (count > 0) {
    const std::uint8_t byte = bytes_[bit_ >> 3];
    const unsigned offset = static_cast<unsigned>(bit_ & 7);
    const unsigned available = 8 - offset;
    const unsigned take = count < available ? count : available;
    const unsigned shift = available - take;
    const std::uint8_t bits = static_cast<std::uint8_t>((byte >> shift) & ((1u << take) - 1));
    value = (value << take) | bits;
    bit_ += take;
    count -= take;
  }
  return value;
}

std::uint8_t BitReader::read_3b() {
  std::uint8_t value = 0;
  for (int i = 0; i < 3; ++i) {
    const std::uint8_t bit = static_cast<std::uint8_t>(read_bits(1, "3B"));
    value = static_cast<std::uint8_t>((value << 1) | bit);
    if (bit == 0) break;
  }
  return value;
}

std::uint16_t BitReader::read_rs() {
  need(16, "RS");
  const std::uint16_t lo = static_cast<std::uint16_t>(read_bits(8, "RS"));
  const std::uint16_t hi = static_cast<std::uint16_t>(read_bits(8, "RS"));
  return static_cast<std::uint16_t>(lo | (hi << 8));
}

std::uint32_t BitReader::read_rl() {
  need(32, "RL");
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(read_bits(8, "RL")) << (8 * i);
  return value;
}

std::uint64_t BitReader::read_rll() {
  need(64, "RLL");
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= read_bits(8, "RLL") << (8 * i);
  return value;
}

double BitReader::read_rd() {
  need(64, "RD");
  const std::uint64_t bits = read_rll();
  return std::bit_cast<double>(bits);
}

void BitReader::read_bytes(std::span<std::uint8_t> out, const char* what) {
  need(std::uint64_t{out.size()} * 8, what);
  if ((bit_ & 7) == 0) {
    std::memcpy(out.data(), bytes_.data() + (bit_ >> 3), out.size());
    bit_ += std::uint64_t{out.size()} * 8;
    return;
  }
  for (std::uint8_t& b : out) b = static_cast<std::uint8_t>(read_bits(8, what));
}

std::int16_t BitReader::read_bs() {
  switch (read_bits(2, "BS")) {
    case 0: return static_cast<std::int16_t>(read_rs());
    case 1: return static_cast<std::int16_t>(read_bits(8, "BS"));
    case 2: return 0;
    default: return 256;
  }
}

std::int32_t BitReader::read_bl() {
  switch (read_bits(2, "BL")) {
    case 0: return static_cast<std::int32_t>(read_rl());
    case 1: return static_cast<std::int32_t>(read_bits(8, "BL"));
    case 2: return 0;
    default: fail("BL at bit " + std::to_string(bit_ - 2) + " has the unused code 3");
  }
}

std::uint64_t BitReader::read_bll() {
  const unsigned count = static_cast<unsigned>(read_bits(3, "BLL"));
  std::uint64_t value = 0;
  for (unsigned i = 0; i < count; ++i) value |= read_bits(8, "BLL") << (8 * i);
  return value;
}

double BitReader::read_bd() {
  switch (read_bits(2, "BD")) {
    case 0: return read_rd();
    case 1: return 1.0;
    case 2: return 0.0;
    default: fail("BD at bit " + std::to_string(bit_ - 2) + " has the unused code 3");
  }
}

double BitReader::read_dd(double default_value) {
  switch (read_bits(2, "DD")) {
    case 0: return default_value;
    case 1: {
      // Four new low-order bytes; the high four stay those of the default.
      unsigned char bytes[8];
      std::memcpy(bytes, &default_value, 8);
      for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(read_bits(8, "DD"));
      double value;
      std::memcpy(&value, bytes, 8);
      return value;
    }
    case 2: {
      // Bytes 4 and 5 first, then bytes 0..3; bytes 6 and 7 stay those of the default.
      unsigned char bytes[8];
      std::memcpy(bytes, &default_value, 8);
      bytes[4] = static_cast<unsigned char>(read_bits(8, "DD"));
      bytes[5] = static_cast<unsigned char>(read_bits(8, "DD"));
      for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(read_bits(8, "DD"));
      double value;
      std::memcpy(&value, bytes, 8);
      return value;
    }
    default: return read_rd();
  }
}

std::int64_t BitReader::read_mc() {
  std::uint64_t value = 0;
  for (unsigned shift = 0; shift < 64; shift += 7) {
    const std::uint8_t byte = static_cast<std::uint8_t>(read_bits(8, "MC"));
    if ((byte & 0x80) == 0) {
      // The last byte carries the sign in its 0x40 bit.
      const std::uint64_t magnitude = value | (std::uint64_t{byte & 0x3Fu} << shift);
      return (byte & 0x40) ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    }
    value |= std::uint64_t{byte & 0x7Fu} << shift;
  }
  fail("MC before bit " + std::to_string(bit_) + " runs over ten bytes");
}

std::uint64_t BitReader::read_umc() {
  std::uint64_t value = 0;
  for (unsigned shift = 0; shift < 64; shift += 7) {
    const std::uint8_t byte = static_cast<std::uint8_t>(read_bits(8, "UMC"));
    value |= std::uint64_t{byte & 0x7Fu} << shift;
    if ((byte & 0x80) == 0) return value;
  }
  fail("UMC before bit " + std::to_string(bit_) + " runs over ten bytes");
}

std::uint32_t BitReader::read_ms() {
  std::uint64_t value = 0;
  for (unsigned shift = 0; shift < 32; shift += 15) {
    const std::uint16_t word = read_rs();
    value |= std::uint64_t{word & 0x7FFFu} << shift;
    if ((word & 0x8000) == 0) {
      if (value > 0xFFFFFFFFull) break;
      return static_cast<std::uint32_t>(value);
    }
  }
  fail("MS before bit " + std::to_string(bit_) + " is longer than 32 bits");
}

std::uint16_t BitReader::read_ot(bool r2010_form) {
  if (!r2010_form) return static_cast<std::uint16_t>(read_bs());
  switch (read_bits(2, "OT")) {
    case 0: return static_cast<std::uint16_t>(read_bits(8, "OT"));
    case 1: return static_cast<std::uint16_t>(read_bits(8, "OT") + 0x1F0);
    default: return read_rs();
  }
}

Point3 BitReader::read_be(bool r2000_form) {
  if (r2000_form && read_bits(1, "BE")) return {0, 0, 1};
  return read_3bd();
}

double BitReader::read_bt(bool r2000_form) {
  if (r2000_form && read_bits(1, "BT")) return 0.0;
  return read_bd();
}

Point2 BitReader::read_2rd() {
  const double x = read_rd();
  const double y = read_rd();
  return {x, y};
}

Point3 BitReader::read_3rd() {
  const double x = read_rd();
  const double y = read_rd();
  const double z = read_rd();
  return {x, y, z};
}

Point2 BitReader::read_2bd() {
  const double x = read_bd();
  const double y = read_bd();
  return {x, y};
}

Point3 BitReader::read_3bd() {
  const double x = read_bd();
  const double y = read_bd();
  const double z = read_bd();
  return {x, y, z};
}

Point2 BitReader::read_2dd(const Point2& d) {
  const double x = read_dd(d.x);
  const double y = read_dd(d.y);
  return {x, y};
}

Point3 BitReader::read_3dd(const Point3& d) {
  const double x = read_dd(d.x);
  const double y = read_dd(d.y);
  const double z = read_dd(d.z);
  return {x, y, z};
}

HandleRef BitReader::read_h(std::uint64_t reference) {
  const std::uint8_t code = static_cast<std::uint8_t>(read_bits(4, "H"));
  const unsigned counter = static_cast<unsigned>(read_bits(4, "H"));
  need(std::uint64_t{counter} * 8, "H");
  if (counter > 8) fail("handle at bit " + std::to_string(bit_ - 8) + " has " + std::to_string(counter) + " bytes (at most 8)");
  std::uint64_t value = 0;
  for (unsigned i = 0; i < counter; ++i) value = (value << 8) | read_bits(8, "H");
  HandleRef ref{code, value};
  switch (code) {
    case 6: ref.handle = reference + 1; break;
    case 8: ref.handle = reference - 1; break;
    case 10: ref.handle = reference + value; break;
    case 12: ref.handle = reference - value; break;
    default: break;
  }
  return ref;
}

std::string BitReader::read_tv() {
  const std::int16_t length = read_bs();
  if (length < 0) fail("text at bit " + std::to_string(bit_) + " has the negative length " + std::to_string(length));
  std::string text(static_cast<std::size_t>(length), '\0');
  read_bytes({reinterpret_cast<std::uint8_t*>(text.data()), text.size()}, "TV");
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

std::string BitReader::read_tu() {
  const std::int16_t length = read_bs();
  if (length < 0) fail("text at bit " + std::to_string(bit_) + " has the negative length " + std::to_string(length));
  need(std::uint64_t(length) * 16, "TU");
  std::vector<std::uint16_t> units(static_cast<std::size_t>(length));
  for (auto& unit : units) unit = read_rs();
  while (!units.empty() && units.back() == 0) units.pop_back();
  std::string out;
  append_utf16_as_utf8(units, out);
  return out;
}

std::string BitReader::read_tf(std::size_t size) {
  std::string text(size, '\0');
  read_bytes({reinterpret_cast<std::uint8_t*>(text.data()), text.size()}, "TF");
  return text;
}

StoredColour BitReader::read_cmc(bool r2004_form, bool unicode_names) {
  StoredColour colour;
  colour.index = read_bs();
  if (!r2004_form) return colour;
  colour.rgb = read_bl_unsigned();
  colour.has_rgb = true;
  const std::uint8_t flags = read_rc();
  if (flags & 1) colour.name = unicode_names ? read_tu() : read_tv();
  if (flags & 2) colour.book_name = unicode_names ? read_tu() : read_tv();
  return colour;
}

StoredColour BitReader::read_enc() {
  StoredColour colour;
  const std::uint16_t value = static_cast<std::uint16_t>(read_bs());
  colour.index = static_cast<std::int16_t>(value & 0x1FF);
  if (value & 0x8000) {
    colour.rgb = read_bl_unsigned();
    colour.has_rgb = true;
  }
  if (value & 0x4000) colour.has_book_handle = true;
  if (value & 0x2000) {
    colour.transparency = read_bl_unsigned();
    colour.has_transparency = true;
  }
  return colour;
}

void append_utf16_as_utf8(std::span<const std::uint16_t> units, std::string& out) {
  auto put = [&out](std::uint32_t cp) { base::append_utf8(out, static_cast<char32_t>(cp)); };
  for (std::size_t i = 0; i < units.size(); ++i) {
    const std::uint32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
        put(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
        ++i;
      } else {
        put(0xFFFD);
      }
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      put(0xFFFD);
    } else {
      put(u);
    }
  }
}

}  // namespace korvaine::dwg
