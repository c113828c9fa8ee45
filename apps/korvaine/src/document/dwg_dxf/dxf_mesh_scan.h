// The mesh scans of a DXF drawing's bytes: the drawing reader has no MESH entity, so the MESH
// scan reads those records from the group pairs and converts each at once; the polyface scan
// reads the polyface meshes of ENTITIES whose faces use vertex 32,768 or later. Both walk the
// pairs of formats/dxf/group_reader.h, text or binary (binary numbers are taken as stored, under
// the same limits and finiteness rules), on the bytes the drawing was read from, and stop at the
// EOF record as the reader does. Pure functions of their inputs; errors end the conversion.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "apps/korvaine/src/document/dwg_dxf/dxf_3d.h"
#include "apps/korvaine/src/document/dwg_dxf/dxf_mesh.h"
#include "libs/base/result.h"

namespace korvaine::document {

// The kept polyfaces, in file order.
base::Result<std::vector<LargePolyface>> scan_large_polyfaces(std::string_view bytes);

// Converts every MESH record (in ENTITIES or in a block definition alike) into `scene`;
// returns how many were converted. Stops early, without an error of its own, once the scene
// is over a limit (the scene then holds the error).
base::Result<std::uint64_t> scan_mesh_entities(std::string_view bytes, const DxfConversionContext& context,
                                               DxfSceneContent& scene);

}  // namespace korvaine::document
