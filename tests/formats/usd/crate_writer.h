// Test and benchmark support: writes a Layer as a USDC crate file (version 0.8.0), with or
// without the compressed forms (LZ4 sections are always compressed; `compress` adds the
// integer-coded arrays and the compressed float forms). Written from the file format's
// description, independently of the reader, so that round trips test the reader against a
// second implementation. Untyped metadata lists and paths have no crate form and are left out.
// Single-thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "formats/usd/layer.h"

namespace korvaine::usd::crate_test {

struct CrateWriteOptions {
  bool compress = true;
};

std::vector<std::uint8_t> write_usdc(const Layer& layer, const CrateWriteOptions& options = {});

// USD's integer coding of 32- and 64-bit integers (before LZ4), for table tests.
std::vector<std::uint8_t> encode_integers32(std::span<const std::int32_t> values);
std::vector<std::uint8_t> encode_integers64(std::span<const std::int64_t> values);

}  // namespace korvaine::usd::crate_test
