// The FBX reader (binary and ASCII) over arbitrary bytes, with a small allocation budget.
#include "formats/fbx/fbx_reader.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  korvaine::fbx::FbxReadOptions options;
  options.max_allocation_bytes = 256u << 20;
  (void)korvaine::fbx::read_fbx(std::as_bytes(std::span<const std::uint8_t>(data, size)), options);
  return 0;
}
