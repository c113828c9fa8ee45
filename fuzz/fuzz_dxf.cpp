// The DXF reader (text and binary) and the drawing conversion over arbitrary bytes, with small
// expansion limits so that one input stays fast.
#include "apps/korvaine/src/document/dwg_dxf/dxf_conversion.h"
#include "formats/dxf/dxf_reader.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto drawing = korvaine::dxf::read_dxf(bytes);
  if (!drawing) return 0;
  korvaine::document::DxfConversionOptions options;
  options.expansion_limit = 20'000;
  options.expansion_byte_limit = 16u << 20;
  options.scene_triangle_limit = 100'000;
  options.scene_segment_limit = 100'000;
  options.font_roots = std::vector<std::filesystem::path>{};
  (void)korvaine::document::convert_dxf_drawing("fuzz.dxf", *drawing, bytes, false, options);
  return 0;
}
