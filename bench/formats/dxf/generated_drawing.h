// The generated drawing of the DXF benchmarks: lines, closed three-vertex bulge polylines,
// circles and arcs in a 1000 × 1000 area (a quarter each, every fifth with a colour index, every
// seventh on the layer "Walls"), written as text or as binary DXF from one seeded generator, so
// every benchmark that reads it measures the same file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "formats/dxf/group_reader.h"

namespace korvaine::dxf_bench {

using korvaine::dxf::ValueKind;
using korvaine::dxf::value_kind;

// Writes the same pairs as text or as binary DXF.
class PairWriter {
 public:
  explicit PairWriter(bool binary) : binary_(binary) {
    // Added on construction, so the sentinel precedes every pair.
    if (binary) out_.append(korvaine::dxf::binary_sentinel);
  }
  void text(int code, std::string_view value) {
    if (!binary_) {
      line(code, value);
      return;
    }
    put_code(code);
    out_.append(value);
    // Binary strings carry no length; the zero byte ends them, so a value must not contain one.
    out_.push_back('\0');
  }
  void real(int code, double value) {
    if (!binary_) {
      char buffer[32];
      // Text keeps seven significant digits, so 123.456789 becomes 123.4568, while the binary form
      // stores the full double.
      int n = std::snprintf(buffer, sizeof buffer, "%.7g", value);
      line(code, std::string_view(buffer, n));
      return;
    }
    put_code(code);
    char bytes[8];
    std::memcpy(bytes, &value, 8);
    out_.append(bytes, 8);
  }
  void integer(int code, std::int64_t value) {
    if (!binary_) {
      line(code, std::to_string(value));
      return;
    }
    put_code(code);
    // The group code alone fixes the width, since a reader has nothing else to tell it how many
    // bytes to take.
    std::size_t size = value_kind(code) == ValueKind::int16 ? 2 : value_kind(code) == ValueKind::int32 ? 4 : 8;
    // Lowest byte first: 300 in two bytes becomes 2C 01. Higher bytes that do not fit the width
    // are dropped.
    for (std::size_t i = 0; i < size; ++i) out_.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
  std::string& bytes() { return out_; }

 private:
  void line(int code, std::string_view value) {
    char buffer[8];
    // Codes are right-aligned to three columns. The buffer holds six characters of code plus the
    // newline and terminator.
    int n = std::snprintf(buffer, sizeof buffer, "%3d\n", code);
    out_.append(buffer, n);
    out_.append(value);
    out_.push_back('\n');
  }
  void put_code(int code) {
    out_.push_back(static_cast<char>(code & 0xFF));
    out_.push_back(static_cast<char>((code >> 8) & 0xFF));
  }
  bool binary_;
  std::string out_;
};

inline std::string make_drawing(bool binary, int entity_count) {
  PairWriter w(binary);
  w.text(0, "SECTION");
  w.text(2, "HEADER");
  w.text(9, "$ACADVER");
  w.text(1, "AC1032");
  w.text(9, "$INSUNITS");
  w.integer(70, 4);
  w.text(0, "ENDSEC");
  w.text(0, "SECTION");
  w.text(2, "ENTITIES");
  std::uint64_t state = 12345;
  auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The top 53 bits divided by 2^53 give a value in [0, 1), scaled to [0, 1000).
    return static_cast<double>(state >> 11) / 9007199254740992.0 * 1000.0;
  };
  for (int i = 0; i < entity_count; ++i) {
    int kind = i % 4;
    w.text(0, kind == 0 ? "LINE" : kind == 1 ? "LWPOLYLINE" : kind == 2 ? "CIRCLE" : "ARC");
    char handle[16];
    // Counting from 256 gives each entity its own handle: 100, 101 and so on in hexadecimal.
    std::snprintf(handle, sizeof handle, "%X", i + 256);
    w.text(5, handle);
    w.text(100, "AcDbEntity");
    w.text(8, i % 7 == 0 ? "Walls" : "Layer-1");
    // Stays within 1 to 255: entity 250 gets 251 and entity 255 starts again at 1.
    if (i % 5 == 0) w.integer(62, 1 + i % 255);
    if (kind == 0) {
      w.text(100, "AcDbLine");
      for (int code : {10, 20, 30, 11, 21, 31}) w.real(code, code % 10 == 0 || code % 10 == 1 ? next() : 0.0);
    } else if (kind == 1) {
      w.text(100, "AcDbPolyline");
      // Must match the number of vertices the loop below writes.
      w.integer(90, 3);
      w.integer(70, 1);
      for (int v = 0; v < 3; ++v) {
        w.real(10, next());
        w.real(20, next());
        // A bulge belongs to the vertex written just before it, so only the segment from the
        // second to the third vertex is curved.
        if (v == 1) w.real(42, 0.5);
      }
    } else {
      w.text(100, "AcDbCircle");
      w.real(10, next());
      w.real(20, next());
      w.real(30, 0.0);
      w.real(40, next() / 10);
      // An arc is the circle's pairs followed by its start and end angles in degrees.
      if (kind == 3) {
        w.text(100, "AcDbArc");
        w.real(50, 15.0);
        w.real(51, 275.5);
      }
    }
  }
  w.text(0, "ENDSEC");
  w.text(0, "EOF");
  // bytes() returns a reference to the member, so without the move the whole drawing would be
  // copied.
  return std::move(w.bytes());
}

}  // namespace korvaine::dxf_bench
