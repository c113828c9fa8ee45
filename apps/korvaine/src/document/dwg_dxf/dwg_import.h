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

}  // namespace korvaine::document
