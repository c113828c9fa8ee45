// R2007 files: a Reed-Solomon protected file header, page and section maps, and pages with
// their own compression.
#include "formats/dwg/dwg_internal.h"
#include "formats/dwg/reed_solomon.h"

namespace korvaine::dwg {

std::vector<std::uint8_t> deinterleave_reed_solomon(std::span<const std::uint8_t> encoded, std::size_t blocks,
                                                    std::size_t data_bytes) {
  if (data_bytes > 255 || blocks > encoded.size() / 255) {
    fail("Reed-Solomon data of " + std::to_string(encoded.size()) + " bytes holds fewer than " +
         std::to_string(blocks) + " code words");
  }
  std::vector<std::uint8_t> out(blocks * data_bytes);
  for (std::size_t i = 0; i < blocks; ++i) {
    for (std::size_t j = 0; j < data_bytes; ++j) out[i * data_bytes + j] = encoded[j * blocks + i];
  }
  return out;
}

Container read_r2007_container(std::span<const std::uint8_t>, const ReadOptions&, Diagnostics&) {
  fail("DWG version AC1021 (R2007) files are not read yet");
}

}  // namespace korvaine::dwg
