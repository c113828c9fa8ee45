// Writes DXF group pairs into memory, as text or binary DXF, each value laid out by the kind
// `value_kind` (group_reader.h) gives its code, so that `GroupReader` reads every pair back
// exactly. Text: the code right-aligned in three columns, the value on the next line, LF line
// ends, reals in the shortest form that reads back to the same double. Binary: the 22-byte
// sentinel, 16-bit little-endian codes, fixed-size little-endian numbers, zero-terminated texts
// and length-prefixed chunks.
//
// A value that does not fit its code's kind (a text for a real code, an integer out of its
// range, a code of unknown layout) or output beyond the byte limit makes the writer fail: the
// first error is kept, later calls write nothing, and `finish` returns the error. The buffer
// never grows past the limit. Text values are written with NUL, CR and LF bytes replaced by
// spaces, since neither form can carry them inside a value. Single-thread object.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formats/dxf/dxf_document.h"
#include "formats/dxf/group_reader.h"
#include "libs/base/result.h"

namespace korvaine::dxf {

enum class DxfForm : std::uint8_t { text, binary };

inline constexpr std::uint64_t default_dxf_output_limit_bytes = 1ull << 30;

class DxfWriter {
 public:
  explicit DxfWriter(DxfForm form, std::uint64_t max_bytes = default_dxf_output_limit_bytes);

  DxfForm form() const { return form_; }
  bool failed() const { return !error_.empty(); }
  // False once a value was met that binary DXF cannot hold: the binary output is incomplete.
  bool expressible() const { return expressible_; }
  const std::string& error() const { return error_; }
  std::uint64_t size_bytes() const { return out_.size(); }

  // Codes of the text kind (names, handles, ...).
  void text(int code, std::string_view value);
  // Codes of the real kind.
  void real(int code, double value);
  // Codes of the 16-bit, 32-bit, 64-bit and flag kinds; the value must fit the kind, 32-bit
  // values up to 0xFFFFFFFF taken as stored words. A 16-bit group takes any 32-bit value in
  // text; in binary, a value outside -32768..32767 is not written and clears `expressible`.
  void integer(int code, std::int64_t value);
  // A handle as upper-case hexadecimal text (codes of the text kind).
  void handle(int code, std::uint64_t value);
  // A binary chunk (310-319, 1004), as pairs of at most 127 bytes each (hexadecimal in text).
  void chunk(int code, std::span<const std::uint8_t> bytes);
  // x, y, z as `code`, `code` + 10, `code` + 20.
  void point(int code, const Vec3& p);
  void point(int code, double x, double y);

  // The bytes written, or the first error.
  base::Result<std::vector<std::uint8_t>> finish() &&;

 private:
  bool check(int code, bool kind_fits, std::string_view what);
  bool reserve(std::size_t more);
  std::size_t code_bytes(int code) const;
  bool emit(int code, std::string_view value, bool terminated);
  void put(std::string_view bytes);
  void put_code(int code);

  DxfForm form_;
  std::uint64_t max_bytes_;
  std::vector<std::uint8_t> out_;
  std::string error_;
  bool expressible_ = true;
};

}  // namespace korvaine::dxf
