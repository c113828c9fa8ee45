/*
 * Walks DXF data record by record, a group code and then its value, without building a drawing.
 * One entry checks that a buffer is well-formed binary DXF to its last byte; the other renumbers
 * two codes in place, choosing a binary or a text walk by the sentinel. Binary steps take their
 * length from the layout of the code, so one wrong length would shift everything read after it.
 * The check measures codes as they stand, so a grip still carrying 150 or 160 is measured by those
 * codes until it is repaired.
 */
#include "apps/korvaine/src/document/dwg_dxf/binary_dxf_checks.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "formats/dxf/group_reader.h"

namespace korvaine::document {
namespace {

using dxf::ValueKind;

constexpr std::string_view grip_subclass = "AcDbBlockAlignmentGrip";

bool starts_with_sentinel(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= dxf::binary_sentinel.size() &&
         std::memcmp(bytes.data(), dxf::binary_sentinel.data(), dxf::binary_sentinel.size()) == 0;
}

// Reads the code as little-endian and signed: bytes 96 00 (hex) give 150, FF FF gives -1. The
// caller makes sure that two bytes are left.
int code_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8)));
}

std::size_t fixed_size(ValueKind kind) {
  switch (kind) {
    case ValueKind::boolean: return 1;
    case ValueKind::int16: return 2;
    case ValueKind::int32: return 4;
    case ValueKind::int64:
    case ValueKind::real: return 8;
    default: return 0;
  }
}

bool is_blank(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The view points into the line itself, so later writes to those bytes show through it; a blank
// line gives an empty view.
std::string_view trimmed(std::span<std::uint8_t> line) {
  std::size_t begin = 0, end = line.size();
  while (begin < end && is_blank(line[begin])) ++begin;
  while (end > begin && is_blank(line[end - 1])) --end;
  return {reinterpret_cast<const char*>(line.data()) + begin, end - begin};
}

void repair_binary(std::span<std::uint8_t> bytes) {
  // Room for the sentinel and one code; it also keeps the subtraction in the loop condition from
  // wrapping around.
  if (bytes.size() < 24) return;
  bool in_grip = false;
  std::size_t at = dxf::binary_sentinel.size();
  while (bytes.size() - at >= 2) {
    const std::size_t code_offset = at;
    const int code = code_at(bytes, at);
    at += 2;
    int layout_code = code;
    // Inside a grip the value is measured by the layout of the new code, since a step sized for
    // 150 or 160 could land in the middle of a record.
    if (in_grip && code == 150) layout_code = 141;
    if (in_grip && code == 160) layout_code = 142;
    const ValueKind kind = dxf::fast_value_kind(layout_code);
    const std::size_t left = bytes.size() - at;
    std::size_t size = 0;
    if (kind == ValueKind::unknown) return;
    if (kind == ValueKind::text) {
      const auto* nul = static_cast<const std::uint8_t*>(std::memchr(bytes.data() + at, 0, left));
      if (nul == nullptr) return;
      size = static_cast<std::size_t>(nul - (bytes.data() + at)) + 1;
    } else if (kind == ValueKind::chunk) {
      if (left < 1 || left < 1 + std::size_t{bytes[at]}) return;
      size = 1 + std::size_t{bytes[at]};
    } else {
      size = fixed_size(kind);
      if (size > left) return;
    }
    if (code == 0) {
      in_grip = false;
    } else if (code == 100) {
      // The size counts the closing NUL, so the 22-character name needs 23; testing it first also
      // keeps memcmp inside the value.
      in_grip = size == grip_subclass.size() + 1 &&
                std::memcmp(bytes.data() + at, grip_subclass.data(), grip_subclass.size()) == 0;
    } else if (in_grip && (code == 150 || code == 160)) {
      // Low byte first, as code_at reads it: 150 (96 00) becomes 141 (8D 00).
      bytes[code_offset] = static_cast<std::uint8_t>(layout_code & 0xFF);
      bytes[code_offset + 1] = static_cast<std::uint8_t>(layout_code >> 8);
    }
    at += size;
  }
}

void repair_text(std::span<std::uint8_t> bytes) {
  bool in_grip = false;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto* code_end = static_cast<std::uint8_t*>(std::memchr(bytes.data() + at, '\n', bytes.size() - at));
    if (code_end == nullptr) return;  // a code line without a value line
    const std::size_t code_length = static_cast<std::size_t>(code_end - (bytes.data() + at));
    std::span<std::uint8_t> code_line = bytes.subspan(at, code_length);
    const std::size_t value_at = at + code_length + 1;
    const auto* value_end =
        static_cast<std::uint8_t*>(std::memchr(bytes.data() + value_at, '\n', bytes.size() - value_at));
    const std::size_t value_length =
        value_end ? static_cast<std::size_t>(value_end - (bytes.data() + value_at)) : bytes.size() - value_at;
    const std::string_view code = trimmed(code_line);
    if (code == "0") {
      in_grip = false;
    } else if (code == "100") {
      in_grip = trimmed(bytes.subspan(value_at, value_length)) == grip_subclass;
    } else if (in_grip && (code == "150" || code == "160")) {
      auto digit = std::find_if(code_line.begin(), code_line.end(), [](std::uint8_t c) { return c >= '0' && c <= '9'; });
      // Picked before the copy because `code` views the bytes about to be overwritten. Padding and
      // a carriage return stay in place, so " 150" becomes " 141".
      const char* renumbered = code == "150" ? "141" : "142";
      std::copy(renumbered, renumbered + 3, digit);
    }
    if (value_end == nullptr) return;
    at = value_at + value_length + 1;
  }
}

}  // namespace

bool is_binary_dxf(std::span<const std::uint8_t> bytes) {
  if (!starts_with_sentinel(bytes)) return false;
  std::size_t at = dxf::binary_sentinel.size();
  for (;;) {
    const std::size_t left = bytes.size() - at;
    // Ending exactly after a value is the only success, so the bare sentinel passes too, while one
    // spare byte fails.
    if (left == 0) return true;
    if (left == 1) return false;
    const ValueKind kind = dxf::fast_value_kind(code_at(bytes, at));
    at += 2;
    const std::size_t n = left - 2;
    switch (kind) {
      case ValueKind::unknown: return false;
      case ValueKind::text: {
        const std::uint8_t* value = bytes.data() + at;
        const auto* nul = static_cast<const std::uint8_t*>(std::memchr(value, 0, n));
        if (nul == nullptr) return false;
        if (std::any_of(value, nul, [](std::uint8_t c) { return c >= 0x80; })) return false;
        at += static_cast<std::size_t>(nul - value) + 1;
        break;
      }
      case ValueKind::chunk:
        // n - 1 bytes follow the length byte: with n = 4 a length of 3 fits and 4 does not.
        // Testing n < 1 first guards both the read and the subtraction.
        if (n < 1 || n - 1 < bytes[at]) return false;
        at += 1 + std::size_t{bytes[at]};
        break;
      default:
        if (fixed_size(kind) > n) return false;
        at += fixed_size(kind);
        break;
    }
  }
}

void repair_alignment_grip_codes(std::span<std::uint8_t> bytes) {
  if (starts_with_sentinel(bytes)) {
    repair_binary(bytes);
  } else {
    repair_text(bytes);
  }
}

}  // namespace korvaine::document
