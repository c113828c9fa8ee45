// The SVG document walk (XML, definitions, references, filters) over arbitrary bytes.
#include "formats/svg/svg_document.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)korvaine::svg::import_display_bytes({}, "fuzz.svg", std::span<const std::uint8_t>(data, size));
  return 0;
}
