// A DWG document written as DXF in memory, text or binary, at the document's version (the DWG
// route sets AC1032; texts are written as UTF-8): HEADER ($ACADVER, $DWGCODEPAGE, $INSUNITS,
// $LTSCALE, $STYLESHEET, $HANDSEED), CLASSES, TABLES (LTYPE, LAYER, STYLE, BLOCK_RECORD), BLOCKS
// (every block record; those of model and paper space empty), ENTITIES (model space, then paper
// space with group 67) and OBJECTS (the root dictionary, the material dictionary and the
// MATERIAL objects).
//
// Every entity keeps its handle, owner, layer, colour, linetype, linetype scale, visibility and
// material, and every field the DXF model of formats/dxf keeps for its kind; HATCH (boundary
// paths, pattern lines, gradient), VIEWPORT, IMAGE, OLE2FRAME and MESH are written from their
// DWG records, MULTILEADER and the kinds without fields with their common values. An MTEXT is
// written with its x-axis direction in 11/21/31 and, when not zero, the rotation it gives in
// degrees in group 50. Extended data is not written. Block-grip objects are not written.
//
// Pure function of the document; single call per thread. Fails only with the DXF writer's
// error: output over `max_bytes`, or a value its group code cannot hold. The binary form of a
// document holding values that binary DXF cannot (polyface vertex numbers over 32,767 in a
// 16-bit group) is empty, which is no binary DXF: the DWG route then reads the text form.
#pragma once

#include <cstdint>
#include <vector>

#include "formats/dwg/dwg_document.h"
#include "formats/dxf/dxf_writer.h"
#include "libs/base/result.h"

namespace korvaine::document {

base::Result<std::vector<std::uint8_t>> write_dwg_as_dxf(
    const dwg::DwgDocument& document, dxf::DxfForm form,
    std::uint64_t max_bytes = dxf::default_dxf_output_limit_bytes);

// The rotation in degrees that an MTEXT's x-axis direction gives in the plane of its extrusion
// direction (0 for a direction along that plane's x axis).
double mtext_rotation_degrees(const dxf::MText& text);

}  // namespace korvaine::document
