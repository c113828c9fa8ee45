/*
 * Builds a DXF byte stream in memory, one pair of group code and value at a time, in text or
 * binary form. The typed calls check the code against `value_kind`, turn the value into bytes and
 * hand them to `emit`, which reserves room for the whole pair before appending it. The first error
 * is kept in `error_` and turns later writes into no-ops, so a caller can write a whole drawing
 * and learn the outcome from `finish`. An integer with no binary form is not an error: it is left
 * out and noted in `expressible_`.
 */
#include "formats/dxf/dxf_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <type_traits>

namespace korvaine::dxf {
namespace {

// Data bytes per chunk group: 254 hex digits in text, and a count that fits the single length byte
// in binary.
constexpr std::size_t chunk_piece_bytes = 127;

const char* kind_name(ValueKind kind) {
  switch (kind) {
    case ValueKind::text: return "a text";
    case ValueKind::real: return "a real";
    case ValueKind::int16: return "a 16-bit integer";
    case ValueKind::int32: return "a 32-bit integer";
    case ValueKind::int64: return "a 64-bit integer";
    case ValueKind::boolean: return "a flag";
    case ValueKind::chunk: return "a binary chunk";
    case ValueKind::unknown: break;
  }
  return "no value";
}

bool is_integer_kind(ValueKind kind) {
  return kind == ValueKind::int16 || kind == ValueKind::int32 || kind == ValueKind::int64 ||
         kind == ValueKind::boolean;
}

bool integer_fits(ValueKind kind, std::int64_t v) {
  switch (kind) {
    // Text holds any 32-bit value in a 16-bit group (the reader takes polyface vertex numbers
    // so); binary holds the 16-bit ones.
    case ValueKind::int16:
    // Signed and unsigned readings both pass: as 32-bit binary values, -1 and 4294967295 give the
    // same four bytes.
    case ValueKind::int32: return v >= std::numeric_limits<std::int32_t>::min() && v <= 0xFFFFFFFFll;
    case ValueKind::boolean: return v >= 0 && v <= 255;
    default: return true;
  }
}

// The little-endian bytes of `value` in `buffer`.
template <class T>
std::string_view little_bytes(T value, std::array<char, 8>& buffer) {
  using U = std::conditional_t<sizeof(T) == 8, std::uint64_t,
                               std::conditional_t<sizeof(T) == 4, std::uint32_t,
                                                  std::conditional_t<sizeof(T) == 2, std::uint16_t, std::uint8_t>>>;
  U bits;
  std::memcpy(&bits, &value, sizeof bits);
  // Shifting instead of copying memory makes the order independent of the host: 0x1234 gives 34
  // 12.
  for (std::size_t i = 0; i < sizeof bits; ++i) buffer[i] = static_cast<char>(bits >> (8 * i));
  // The view borrows `buffer`, so the array must outlive its use.
  return {buffer.data(), sizeof bits};
}

}  // namespace

DxfWriter::DxfWriter(DxfForm form, std::uint64_t max_bytes) : form_(form), max_bytes_(max_bytes) {
  if (form_ == DxfForm::binary && reserve(binary_sentinel.size())) put(binary_sentinel);
}

// Gate of the typed writers. An earlier error wins over a new one, so `finish` reports the root
// cause; `what` completes a message such as "takes a real, not a text".
bool DxfWriter::check(int code, bool kind_fits, std::string_view what) {
  if (!error_.empty()) return false;
  if (kind_fits) return true;
  const ValueKind kind = value_kind(code);
  error_ = "group code " + std::to_string(code) +
           (kind == ValueKind::unknown ? std::string(" has no known value layout")
                                       : " takes " + std::string(kind_name(kind)) + ", not " + std::string(what));
  return false;
}

bool DxfWriter::reserve(std::size_t more) {
  if (!error_.empty()) return false;
  // The first test keeps the subtraction from wrapping. With a limit of 100 and 90 bytes held, 20
  // more fail because 90 > 80.
  if (more > max_bytes_ || out_.size() > max_bytes_ - more) {
    error_ = "the DXF of this drawing exceeds the safety limit of " + std::to_string(max_bytes_) + " bytes";
    return false;
  }
  const std::size_t needed = out_.size() + more;
  if (needed > out_.capacity()) {
    // Doubling, but never reserving past the limit.
    const std::size_t grown = std::max<std::size_t>(needed, std::max<std::size_t>(out_.capacity() * 2, 4096));
    // The cap cannot cut below `needed`, which already passed the limit test. At capacity 4096,
    // needing 4100 reserves 8192, or 5000 if that is the limit.
    out_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(grown, max_bytes_)));
  }
  return true;
}

void DxfWriter::put(std::string_view bytes) {
  out_.insert(out_.end(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
              reinterpret_cast<const std::uint8_t*>(bytes.data()) + bytes.size());
}

// Must match what `put_code` appends, since `emit` sizes the pair and `text` finds its value with
// it. In text, code 0 takes 4 bytes (two spaces, the digit, the line end) and 1071 takes 5.
std::size_t DxfWriter::code_bytes(int code) const {
  if (form_ == DxfForm::binary) return 2;
  std::size_t digits = code < 0 ? 2 : 1;
  for (int c = code < 0 ? -code : code; c >= 10; c /= 10) ++digits;
  return std::max<std::size_t>(digits, 3) + 1;
}

void DxfWriter::put_code(int code) {
  if (form_ == DxfForm::binary) {
    std::array<char, 8> bytes{};
    put(little_bytes(static_cast<std::int16_t>(code), bytes));
    return;
  }
  std::array<char, 8> digits{};
  auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), code);
  const std::size_t length = static_cast<std::size_t>(end - digits.data());
  for (std::size_t i = length; i < 3; ++i) out_.push_back(' ');
  put(std::string_view(digits.data(), length));
  out_.push_back('\n');
}

// One pair of `value` bytes; `terminated` adds the line end (text) or the zero byte (binary
// texts). The limit is checked against the exact size of the pair.
bool DxfWriter::emit(int code, std::string_view value, bool terminated) {
  // Reserving before the first append means a refused pair leaves no code without its value.
  if (!reserve(code_bytes(code) + value.size() + (terminated ? 1 : 0))) return false;
  put_code(code);
  put(value);
  if (terminated) out_.push_back(form_ == DxfForm::binary ? 0 : '\n');
  return true;
}

void DxfWriter::text(int code, std::string_view value) {
  if (!check(code, value_kind(code) == ValueKind::text, "a text")) return;
  // Taken before `emit` grows the buffer; this is where the value will begin.
  const std::size_t start = out_.size() + code_bytes(code);
  if (!emit(code, value, true)) return;
  // A line end inside the value would shift every later code and value, and a zero byte would end
  // a binary text early. Each is replaced one for one, so the reserved size still holds; the bound
  // spares the terminator itself.
  for (std::size_t i = start; i + 1 < out_.size(); ++i) {
    if (out_[i] == 0 || out_[i] == '\n' || out_[i] == '\r') out_[i] = ' ';
  }
}

void DxfWriter::real(int code, double value) {
  if (!check(code, value_kind(code) == ValueKind::real, "a real")) return;
  if (form_ == DxfForm::binary) {
    std::array<char, 8> bytes{};
    emit(code, little_bytes(value, bytes), false);
    return;
  }
  std::array<char, 32> digits{};
  // Without a precision, `to_chars` gives the shortest digits that read back as the same double,
  // whatever the locale.
  auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  emit(code, std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())), true);
}

void DxfWriter::integer(int code, std::int64_t value) {
  const ValueKind kind = value_kind(code);
  if (!check(code, is_integer_kind(kind), "an integer")) return;
  if (!integer_fits(kind, value)) {
    error_ = "the value " + std::to_string(value) + " does not fit group code " + std::to_string(code) + " (" +
             kind_name(kind) + ")";
    return;
  }
  if (form_ == DxfForm::binary) {
    // 40000 can be written in text but not in two signed bytes. `error_` stays empty, so later
    // pairs are still written and `finish` succeeds; only the flag records the omission.
    if (kind == ValueKind::int16 && (value < -32768 || value > 32767)) {
      expressible_ = false;  // no binary form; nothing is written
      return;
    }
    std::array<char, 8> bytes{};
    switch (kind) {
      case ValueKind::int16: emit(code, little_bytes(static_cast<std::uint16_t>(value), bytes), false); break;
      case ValueKind::int32: emit(code, little_bytes(static_cast<std::uint32_t>(value), bytes), false); break;
      case ValueKind::int64: emit(code, little_bytes(value, bytes), false); break;
      // Only the flag kind is left here, already limited to 0 to 255.
      default: emit(code, little_bytes(static_cast<std::uint8_t>(value), bytes), false); break;
    }
    return;
  }
  std::array<char, 24> digits{};
  auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  emit(code, std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())), true);
}

// Written as upper-case hex without leading zeros, 687 as "2AF" and 0 as "0". It goes through
// `text`, so the code must be one that takes a text.
void DxfWriter::handle(int code, std::uint64_t value) {
  std::array<char, 20> digits{};
  auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value, 16);
  for (char* c = digits.data(); c != end; ++c) {
    if (*c >= 'a' && *c <= 'f') *c = static_cast<char>(*c - 'a' + 'A');
  }
  text(code, std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
}

void DxfWriter::chunk(int code, std::span<const std::uint8_t> bytes) {
  if (!check(code, value_kind(code) == ValueKind::chunk, "a binary chunk")) return;
  std::size_t at = 0;
  // The body runs at least once, so empty input still yields one empty group. 300 bytes become
  // pieces of 127, 127 and 46 under the same code.
  do {
    const std::size_t n = std::min(chunk_piece_bytes, bytes.size() - at);
    std::array<char, 2 * chunk_piece_bytes> piece{};
    std::size_t length = 0;
    if (form_ == DxfForm::binary) {
      // The count byte tells where the piece ends, which is why binary pieces get no terminator.
      piece[length++] = static_cast<char>(n);
      for (std::size_t i = at; i < at + n; ++i) piece[length++] = static_cast<char>(bytes[i]);
    } else {
      static constexpr char hex[] = "0123456789ABCDEF";
      for (std::size_t i = at; i < at + n; ++i) {
        piece[length++] = hex[bytes[i] >> 4];
        piece[length++] = hex[bytes[i] & 15];
      }
    }
    if (!emit(code, std::string_view(piece.data(), length), form_ == DxfForm::text)) return;
    at += n;
  } while (at < bytes.size());
}

// The axes lie ten codes apart: code 10 puts x in 10, y in 20 and z in 30.
void DxfWriter::point(int code, const Vec3& p) {
  real(code, p.x);
  real(code + 10, p.y);
  real(code + 20, p.z);
}

void DxfWriter::point(int code, double x, double y) {
  real(code, x);
  real(code + 10, y);
}

// Callable only on an rvalue, because it moves the buffer or the error out and leaves the writer
// spent.
base::Result<std::vector<std::uint8_t>> DxfWriter::finish() && {
  if (!error_.empty()) return base::make_error(std::move(error_));
  return std::move(out_);
}

}  // namespace korvaine::dxf
