// The DXF reader's drawing as the dispatch carries it: `DxfDrawing` wraps one `dxf::Drawing`
// behind the opaque `DxfDrawingData` of the reader seam. The conversion reaches the drawing
// through `dxf_drawing_of`. Owned by the dispatch for the length of one load.
#pragma once

#include "apps/korvaine/src/document/dwg_dxf/drawing_readers.h"
#include "formats/dxf/dxf_document.h"

namespace korvaine::document {

class DxfDrawing final : public DxfDrawingData {
 public:
  explicit DxfDrawing(dxf::Drawing drawing) : drawing(std::move(drawing)) {}
  dxf::Drawing drawing;
};

// The drawing inside `data`, or null when `data` came from another reader binding.
inline const dxf::Drawing* dxf_drawing_of(const DxfDrawingData& data) {
  auto* wrapped = dynamic_cast<const DxfDrawing*>(&data);
  return wrapped ? &wrapped->drawing : nullptr;
}

// True when the drawing holds content the mesh text scan reads: a top-level polyface POLYLINE
// with 32,768 or more vertex records, or a MESH class (record name "mesh" or class name
// "AcDbSubDMesh", ignoring ASCII case).
bool dxf_has_mesh_entities(const dxf::Drawing& drawing);

// Multiplies every MTEXT rotation by π/180, in the entity list and in every block.
void convert_mtext_rotations_to_radians(dxf::Drawing& drawing);

}  // namespace korvaine::document
