// R2007 files: a Reed-Solomon protected file header, page and section maps, and pages with
// their own compression.
#include "formats/dwg/dwg_internal.h"

namespace korvaine::dwg {

Container read_r2007_container(std::span<const std::uint8_t>, const ReadOptions&, Diagnostics&) {
  fail("DWG version AC1021 (R2007) files are not read yet");
}

}  // namespace korvaine::dwg
