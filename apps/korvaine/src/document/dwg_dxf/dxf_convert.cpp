#include "apps/korvaine/src/document/dwg_dxf/dxf_convert.h"

namespace korvaine::document {

// The DXF conversion is not part of this build yet; say so rather than pretend to convert.
ImportedContent convert_dxf_drawing(const std::filesystem::path&, const DxfDrawingData&,
                                    std::optional<std::span<const std::uint8_t>>,
                                    const DwgDocumentData*, bool) {
  return ImportedContent::failure("DXF import is not available in this build");
}

}  // namespace korvaine::document
