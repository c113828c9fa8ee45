// The DWG importer entry. No DWG reader is part of this build yet, so every DWG file is refused
// with "could not read DWG: DWG import is not available in this build". When the reader exists,
// the route takes this place: read the document, write it out as DXF (MTEXT rotations in degrees,
// as DXF stores them), then read and convert that DXF as dxf_import.h does, with the drawing
// step below in between.
// Safe from any thread.
#pragma once

#include <filesystem>

#include "apps/korvaine/src/document/document.h"
#include "formats/dxf/dxf_document.h"

namespace korvaine::document {

ImportedContent load_dwg_file(const std::filesystem::path& path);

// True when the drawing holds content the mesh text scan reads: a top-level polyface POLYLINE
// with 32,768 or more vertex records, or a MESH class (record name "mesh" or class name
// "AcDbSubDMesh", ignoring ASCII case).
bool dxf_has_mesh_entities(const dxf::Drawing& drawing);

}  // namespace korvaine::document
