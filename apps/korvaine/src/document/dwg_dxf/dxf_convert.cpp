#include "apps/korvaine/src/document/dwg_dxf/dxf_convert.h"

#include "apps/korvaine/src/document/dwg_dxf/dxf_conversion.h"
#include "apps/korvaine/src/document/dwg_dxf/dxf_drawing.h"

namespace korvaine::document {

ImportedContent convert_dxf_drawing(const std::filesystem::path& path, const DxfDrawingData& data,
                                    std::optional<std::span<const std::uint8_t>> dxf_text,
                                    const DwgDocumentData*, bool drawing_only) {
  const dxf::Drawing* drawing = dxf_drawing_of(data);
  if (!drawing) return ImportedContent::failure("The DXF drawing does not come from this build's DXF reader");
  return convert_dxf_drawing(path, *drawing, dxf_text, drawing_only);
}

}  // namespace korvaine::document
