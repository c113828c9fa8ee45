// The USD binary format (USDC "crate" files): bytes of one layer in, the same Layer the text
// reader builds out. Reads the bootstrap, the table of contents and the TOKENS, STRINGS,
// FIELDS, FIELDSETS, PATHS and SPECS sections (LZ4 in the crate's chunked framing and USD's
// integer coding), then every value representation the layer model holds. A value type the
// model does not hold is kept as an unsupported value with its type number.
//
// No count, index or offset read from the file sizes an allocation or a read before it is
// checked against the remaining bytes and the table it indexes; the path tree is decoded
// without recursion. Errors name the place: "USDC FIELDSETS: field index 4000000 is past the
// 812 fields". Starts no threads; any thread may call it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "formats/usd/layer.h"
#include "libs/base/result.h"

namespace korvaine::usd {

struct CrateOptions {
  // Bytes one section or array may decompress to.
  std::uint64_t max_decompressed_bytes = 1ull << 30;
  // Dictionaries inside dictionaries (and values inside time samples).
  std::uint32_t max_nesting_levels = 64;
  std::string identifier;
  // The owner of the bytes, when shared: uncompressed, aligned arrays then become views of
  // them instead of copies.
  std::shared_ptr<const void> owner;
};

bool looks_like_usdc(std::span<const std::uint8_t> bytes);

// USD's integer coding (after LZ4): a common delta, two-bit codes per integer (common, small,
// medium, full width), then the deltas; each integer is the running sum. Fails with
// "USDC integers: ..." when the codes or data end early.
base::Result<std::vector<std::int32_t>> decode_usd_integers32(std::span<const std::uint8_t> coded, std::uint64_t count);
base::Result<std::vector<std::int64_t>> decode_usd_integers64(std::span<const std::uint8_t> coded, std::uint64_t count);

base::Result<Layer> read_usdc(std::span<const std::uint8_t> bytes, const CrateOptions& options = {});

}  // namespace korvaine::usd
