// The DWG reader (containers, sections, objects) over arbitrary bytes.
#include "formats/dwg/dwg_reader.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)korvaine::dwg::read_dwg(std::span<const std::uint8_t>(data, size));
  return 0;
}
