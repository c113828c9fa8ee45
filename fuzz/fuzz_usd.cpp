// The USD text and crate readers over arbitrary bytes, with a small decompression budget.
#include "formats/usd/crate_reader.h"
#include "formats/usd/usda_reader.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  korvaine::usd::CrateOptions crate;
  crate.max_decompressed_bytes = 64u << 20;
  (void)korvaine::usd::read_usda(bytes);
  (void)korvaine::usd::read_usdc(bytes, crate);
  return 0;
}
