// Group pairs of text and binary DXF: the tokenizer under the drawing reader, also usable on
// its own by scanners that walk the raw pairs of a file. Text DXF is two lines per pair (code,
// value), LF or CRLF line ends, comments (group 999) skipped. Binary DXF starts with the
// 22-byte sentinel "AutoCAD Binary DXF\r\n\x1a\0"; codes are 16-bit little-endian (older files
// use one byte, with 255 escaping a 16-bit code) and the value layout follows from the code.
// A reader does not own its bytes: they must outlive it. Single-thread object.
#pragma once

#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace korvaine::dxf {

inline constexpr std::string_view binary_sentinel{"AutoCAD Binary DXF\r\n\x1a\0", 22};

// How the value of a group code is laid out in binary DXF (and parsed from text).
enum class ValueKind : std::uint8_t { text, real, int16, int32, int64, boolean, chunk, unknown };

constexpr ValueKind value_kind(int code) {
  if (code < 0) return ValueKind::unknown;
  if (code <= 9) return ValueKind::text;
  if (code <= 59) return ValueKind::real;
  if (code <= 79) return ValueKind::int16;
  if (code <= 89) return ValueKind::unknown;
  if (code <= 99) return ValueKind::int32;
  if (code <= 109) return ValueKind::text;
  if (code <= 149) return ValueKind::real;
  if (code <= 159) return ValueKind::unknown;
  if (code <= 169) return ValueKind::int64;
  if (code <= 179) return ValueKind::int16;
  if (code <= 209) return ValueKind::unknown;
  if (code <= 239) return ValueKind::real;
  if (code <= 269) return ValueKind::unknown;
  if (code <= 289) return ValueKind::int16;
  if (code <= 299) return ValueKind::boolean;
  if (code <= 309) return ValueKind::text;
  if (code <= 319) return ValueKind::chunk;
  if (code <= 369) return ValueKind::text;  // handles
  if (code <= 389) return ValueKind::int16;
  if (code <= 399) return ValueKind::text;  // handles
  if (code <= 409) return ValueKind::int16;
  if (code <= 419) return ValueKind::text;
  if (code <= 429) return ValueKind::int32;
  if (code <= 439) return ValueKind::text;
  if (code <= 459) return ValueKind::int32;
  if (code <= 469) return ValueKind::real;
  if (code <= 481) return ValueKind::text;
  if (code == 999) return ValueKind::text;
  if (code < 1000) return ValueKind::unknown;
  if (code <= 1003) return ValueKind::text;
  if (code == 1004) return ValueKind::chunk;
  if (code <= 1009) return ValueKind::text;
  if (code <= 1059) return ValueKind::real;
  if (code <= 1070) return ValueKind::int16;
  if (code == 1071) return ValueKind::int32;
  return ValueKind::unknown;
}

// One group pair. In text form `text` is the value line without its line end; numbers are
// parsed from it on request. In binary form `text` holds string and chunk bytes and the
// numeric fields hold the value.
struct GroupPair {
  int code = 0;
  std::string_view text;
  double real = 0;
  std::int64_t integer = 0;
  // Text: the 1-based line of the group code. Binary: the byte offset of the group code.
  std::uint64_t position = 0;
};

// `value_kind` as a table for the codes that have a layout; the binary reader looks up every pair.
inline constexpr int value_kind_table_size = 1072;
inline constexpr auto value_kind_table = [] {
  std::array<ValueKind, value_kind_table_size> table{};
  for (int code = 0; code < value_kind_table_size; ++code) table[code] = value_kind(code);
  return table;
}();
inline ValueKind fast_value_kind(int code) {
  return code >= 0 && code < value_kind_table_size ? value_kind_table[code] : ValueKind::unknown;
}

inline bool is_binary_dxf_data(std::string_view bytes) {
  return bytes.size() >= binary_sentinel.size() &&
         bytes.substr(0, binary_sentinel.size()) == binary_sentinel;
}

class GroupReader {
 public:
  explicit GroupReader(std::string_view bytes) : bytes_(bytes) {
    if (is_binary_dxf_data(bytes)) {
      binary_ = true;
      offset_ = binary_sentinel.size();
      // The first record is group 0 "SECTION": with one-byte codes the byte after the 0 is
      // the value's first letter, with two-byte codes it is the code's high byte.
      one_byte_codes_ = bytes.size() > offset_ + 1 && bytes[offset_] == 0 && bytes[offset_ + 1] != 0;
    } else if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
      offset_ = 3;  // a UTF-8 byte-order mark before the first group code
    }
  }

  bool binary() const { return binary_; }
  std::size_t bytes_left() const { return bytes_.size() - offset_; }
  // Where the last pair began: "line N" or "offset N".
  std::string place(const GroupPair& pair) const {
    return (binary_ ? "offset " : "line ") + std::to_string(pair.position);
  }
  // Set when `next` failed on malformed data; empty at a clean end.
  const std::string& error() const { return error_; }

  // Reads the next pair (comments skipped). False at the end of the data or on an error.
  [[gnu::always_inline]] bool next(GroupPair& pair) {
    for (;;) {
      if (!(binary_ ? next_binary(pair) : next_text(pair))) return false;
      if (pair.code != 999) return true;
    }
  }

  // Numbers of a text pair, or of a binary pair of a numeric kind. On failure they set
  // `error()` and return false. The binary case is inlined into the callers' loops; text
  // numbers are parsed out of line.
  [[gnu::always_inline]] bool real_value(const GroupPair& pair, double& out) {
    if (binary_) {
      out = fast_value_kind(pair.code) == ValueKind::real ? pair.real : static_cast<double>(pair.integer);
      return true;
    }
    return text_real_value(pair, out);
  }

  [[gnu::always_inline]] bool integer_value(const GroupPair& pair, std::int64_t& out) {
    if (binary_) {
      out = fast_value_kind(pair.code) == ValueKind::real ? static_cast<std::int64_t>(pair.real) : pair.integer;
      return true;
    }
    return text_integer_value(pair, out);
  }

  // A string value with trailing white space of the line end removed.
  static std::string_view text_value(const GroupPair& pair) { return pair.text; }

  bool fail(const GroupPair& pair, std::string_view what) {
    if (error_.empty()) error_ = "DXF " + place(pair) + ": " + std::string(what);
    return false;
  }

  [[gnu::always_inline]] static std::string_view trim(std::string_view t) {
    if (!t.empty() && !is_space(t.front()) && !is_space(t.back())) return t;  // the common case
    return trim_blanks(t);
  }

 private:
  static std::string_view trim_blanks(std::string_view t) {
    while (!t.empty() && is_space(t.front())) t.remove_prefix(1);
    while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
    return t;
  }

  bool text_real_value(const GroupPair& pair, double& out) {
    std::string_view t = trim(pair.text);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    const char* end = t.data() + t.size();
    auto [ptr, ec] = std::from_chars(t.data(), end, out);
    if (ec == std::errc() && ptr == end && !t.empty()) return true;
    return fail_real(pair, t, ec == std::errc::result_out_of_range);
  }

  bool text_integer_value(const GroupPair& pair, std::int64_t& out) {
    std::string_view t = trim(pair.text);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    const char* end = t.data() + t.size();
    auto [ptr, ec] = std::from_chars(t.data(), end, out);
    if (ec == std::errc() && ptr == end && !t.empty()) return true;
    return fail_integer(pair, t);
  }

  [[gnu::always_inline]] static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

  // One line without its LF and a CR before it; false at the end of the data.
  bool next_line(std::string_view& line) {
    if (offset_ >= bytes_.size()) return false;
    const char* start = bytes_.data() + offset_;
    std::size_t left = bytes_.size() - offset_;
    const void* lf = std::memchr(start, '\n', left);
    std::size_t length = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) : left;
    offset_ += length + (lf ? 1 : 0);
    if (length > 0 && start[length - 1] == '\r') --length;
    line = std::string_view(start, length);
    ++line_;
    return true;
  }

  // The common form of a pair: a code of digits with blanks around it, then the value line.
  // Anything else (tabs, signs, cut data, codes out of range) goes to the general path,
  // which reports the errors.
  bool next_text(GroupPair& pair) {
    const char* const data_end = bytes_.data() + bytes_.size();
    const char* p = bytes_.data() + offset_;
    while (p < data_end && *p == ' ') ++p;
    const bool negative = p < data_end && *p == '-';
    if (negative) ++p;
    const char* const digits = p;
    int code = 0;
    while (p < data_end && p - digits < 6 && static_cast<unsigned>(*p - '0') < 10) code = code * 10 + (*p++ - '0');
    if (p == digits || code > (negative ? 32768 : 32767)) return next_text_general(pair);
    while (p < data_end && (*p == ' ' || *p == '\r')) ++p;
    if (p + 1 >= data_end || *p != '\n') return next_text_general(pair);
    const char* const value = p + 1;
    const char* q = value;
    while (q < data_end && *q != '\n') ++q;
    std::size_t length = static_cast<std::size_t>(q - value);
    if (length > 0 && value[length - 1] == '\r') --length;
    pair.code = negative ? -code : code;
    pair.text = std::string_view(value, length);
    pair.position = line_ + 1;
    line_ += 2;
    offset_ = static_cast<std::size_t>((q < data_end ? q + 1 : q) - bytes_.data());
    return true;
  }

  bool next_text_general(GroupPair& pair) {
    std::string_view code_line;
    if (!next_line(code_line)) return false;
    pair.position = line_;
    std::string_view t = trim(code_line);
    int code = 0;
    const char* end = t.data() + t.size();
    auto [ptr, ec] = std::from_chars(t.data(), end, code);
    if (t.empty() || ec != std::errc() || ptr != end || code < -32768 || code > 32767) {
      if (t.empty() && offset_ >= bytes_.size()) return false;  // a last empty line
      return fail(pair, "expected a group code, found \"" + std::string(t.substr(0, 40)) + "\"");
    }
    pair.code = code;
    if (!next_line(pair.text)) {
      return fail(pair, "the data ends between group code " + std::to_string(code) + " and its value");
    }
    return true;
  }

  // The little-endian value of N bytes at `p`.
  template <std::size_t N>
  static std::uint64_t load_little(const char* p) {
    std::uint64_t value = 0;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&value, p, N);
    } else {
      for (std::size_t i = 0; i < N; ++i) value |= std::uint64_t(static_cast<unsigned char>(p[i])) << (8 * i);
    }
    return value;
  }

  [[gnu::cold, gnu::noinline]] bool fail_value(const GroupPair& pair, int code) {
    return fail(pair, "the data ends inside the value of group " + std::to_string(code));
  }

  // Inlined into `next`: a call per pair costs as much as the work of most pairs.
  [[gnu::always_inline]] bool next_binary(GroupPair& pair) {
    const std::size_t size = bytes_.size();
    std::size_t at = offset_;
    if (at >= size) return false;
    pair.position = at;
    const char* const data = bytes_.data();
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };
    int code;
    if (one_byte_codes_ && byte(at) != 255) {
      code = byte(at);
      at += 1;
    } else {
      std::size_t skip = one_byte_codes_ ? 1 : 0;
      if (size - at < skip + 2) return fail_code_cut(pair);
      code = static_cast<std::int16_t>(static_cast<std::uint16_t>(byte(at + skip) | (byte(at + skip + 1) << 8)));
      at += skip + 2;
    }
    pair.code = code;
    offset_ = at;
    const std::size_t left = size - at;
    const char* const v = data + at;
    const ValueKind kind = fast_value_kind(code);
    // Reals are most pairs: a test ahead of the jump table, which predicts worse.
    if (kind == ValueKind::real) {
      if (left < 8) return fail_value(pair, code);
      std::uint64_t bits = load_little<8>(v);
      std::memcpy(&pair.real, &bits, 8);
      offset_ = at + 8;
      return true;
    }
    switch (kind) {
      case ValueKind::text: {
        // Most strings are short names: a plain scan of their first bytes beats a call.
        const std::size_t quick = left < 32 ? left : 32;
        std::size_t length = 0;
        while (length < quick && v[length] != 0) ++length;
        if (length == quick) {
          const void* nul = std::memchr(v + quick, 0, left - quick);
          if (!nul) return fail_unterminated(pair, code);
          length = static_cast<std::size_t>(static_cast<const char*>(nul) - v);
        }
        pair.text = std::string_view(v, length);
        offset_ = at + length + 1;
        return true;
      }
      case ValueKind::real: {
        if (left < 8) return fail_value(pair, code);
        std::uint64_t bits = load_little<8>(v);
        std::memcpy(&pair.real, &bits, 8);
        offset_ = at + 8;
        return true;
      }
      case ValueKind::int16:
        if (left < 2) return fail_value(pair, code);
        pair.integer = static_cast<std::int16_t>(load_little<2>(v));
        offset_ = at + 2;
        return true;
      case ValueKind::int32:
        if (left < 4) return fail_value(pair, code);
        pair.integer = static_cast<std::int32_t>(load_little<4>(v));
        offset_ = at + 4;
        return true;
      case ValueKind::int64:
        if (left < 8) return fail_value(pair, code);
        pair.integer = static_cast<std::int64_t>(load_little<8>(v));
        offset_ = at + 8;
        return true;
      case ValueKind::boolean:
        if (left < 1) return fail_value(pair, code);
        pair.integer = static_cast<unsigned char>(v[0]);
        offset_ = at + 1;
        return true;
      case ValueKind::chunk: {
        if (left < 1) return fail_value(pair, code);
        std::size_t length = static_cast<unsigned char>(v[0]);
        if (left < 1 + length) return fail_value(pair, code);
        pair.text = std::string_view(v + 1, length);
        offset_ = at + 1 + length;
        return true;
      }
      case ValueKind::unknown:
        break;
    }
    return fail_unknown_layout(pair, code);
  }

  // The error paths, out of line so that the pair loop stays small.
  [[gnu::cold, gnu::noinline]] bool fail_real(const GroupPair& pair, std::string_view t, bool out_of_range) {
    if (out_of_range) {
      return fail(pair, "the value of group " + std::to_string(pair.code) + " is out of range: \"" + std::string(t) + "\"");
    }
    return fail(pair, "expected a number for group " + std::to_string(pair.code) + ", found \"" + std::string(t) + "\"");
  }
  [[gnu::cold, gnu::noinline]] bool fail_integer(const GroupPair& pair, std::string_view t) {
    return fail(pair, "expected an integer for group " + std::to_string(pair.code) + ", found \"" + std::string(t) + "\"");
  }
  [[gnu::cold, gnu::noinline]] bool fail_code_cut(const GroupPair& pair) {
    return fail(pair, "the data ends inside a group code");
  }
  [[gnu::cold, gnu::noinline]] bool fail_unterminated(const GroupPair& pair, int code) {
    return fail(pair, "the text of group " + std::to_string(code) + " has no terminating zero byte");
  }
  [[gnu::cold, gnu::noinline]] bool fail_unknown_layout(const GroupPair& pair, int code) {
    return fail(pair, "group code " + std::to_string(code) + " has no known value layout");
  }

  std::string_view bytes_;
  std::size_t offset_ = 0;
  std::uint64_t line_ = 0;
  bool binary_ = false;
  bool one_byte_codes_ = false;
  std::string error_;
};

}  // namespace korvaine::dxf
