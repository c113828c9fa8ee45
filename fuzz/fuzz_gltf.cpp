// The glTF parser (JSON and GLB) over arbitrary bytes.
#include "formats/gltf/gltf_document.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)korvaine::gltf::parse_gltf(std::span<const std::uint8_t>(data, size));
  return 0;
}
