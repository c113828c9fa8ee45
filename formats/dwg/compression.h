// The LZ77 form that compresses the data and system pages of R2004 and later files. Pure
// function over caller-owned buffers; throws `BitFailure` (bit_reader.h) on malformed input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace korvaine::dwg {

// Decompresses `in` into `out`, whose size is the declared decompressed size, and returns the
// number of bytes written (at most `out.size()`). Fails, naming the input offset, on a back
// reference before the start of the output, on output past the declared size, and on input that
// ends before the end mark (0x11).
std::size_t decompress_r2004(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

}  // namespace korvaine::dwg
