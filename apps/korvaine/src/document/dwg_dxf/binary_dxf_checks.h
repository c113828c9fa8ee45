// Byte-level checks of the DXF the DWG route writes, before the DXF reader sees it:
// `is_binary_dxf`, whether a buffer is a complete binary DXF whose every text is 7-bit ASCII,
// and `repair_alignment_grip_codes`, which renumbers the orientation of block alignment grips
// (written as 140/150/160) to the 140/141/142 of that subclass, in binary or text DXF. Both walk
// the value layout of `dxf::value_kind` (formats/dxf/group_reader.h), the reader's own table.
// Pure functions over caller-owned bytes; no allocation; never fail.
#pragma once

#include <cstdint>
#include <span>

namespace korvaine::document {

// True exactly when `bytes` is the 22-byte sentinel followed by records with 16-bit codes that
// end at the end of the buffer: every code of known layout, every value inside the buffer, and
// every text and handle value terminated and below 0x80 byte by byte.
bool is_binary_dxf(std::span<const std::uint8_t> bytes);

// Rewrites, in place and without changing the length, codes 150 and 160 as 141 and 142 inside
// each AcDbBlockAlignmentGrip subclass (from its group 100 to the next group 0 or 100). Binary
// when the buffer starts with the sentinel, text otherwise; where the layout cannot be followed
// the walk stops and the rest stays as it is.
void repair_alignment_grip_codes(std::span<std::uint8_t> bytes);

}  // namespace korvaine::document
