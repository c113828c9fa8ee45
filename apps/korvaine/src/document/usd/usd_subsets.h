// The material groups of one USD mesh: group 0 is the mesh's own material, then one group per
// "materialBind" face subset (GeomSubset prims of element type "face"), in walk order, with a
// face-to-group table. The fallback surface of every group is the default surface tinted by
// the mesh's constant primvars:displayColor and primvars:displayOpacity. Pure functions of the
// stage; the stage's thread rule holds.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "apps/korvaine/src/document/usd/usd_material.h"
#include "formats/usd/stage.h"
#include "libs/base/result.h"

namespace korvaine::document {

struct UsdMaterialGroups {
  std::vector<UsdBoundMaterial> groups;
  std::vector<std::uint64_t> face_groups;  // one per authored face
};

// The default surface with the display colour (linear, one element, sRGB-encoded into
// base_color) and display opacity (one element) applied. Fails with "could not read display
// color: {}" or "could not read display opacity: {}".
base::Result<SurfaceMaterial3d> usd_fallback_surface(const usd::Prim& mesh);

// Fails with the texts above, "could not read geometry subset {}: {}", the subset-indices
// texts ("subset indices has an unsupported value type", "has no subset indices"), "geometry
// subset {} contains a negative face index", "... an out-of-range face index", "material
// geometry subsets overlap at face {}" and the material binding's texts.
base::Result<UsdMaterialGroups> build_usd_material_groups(const usd::Stage& stage,
                                                          const usd::Prim& mesh,
                                                          std::span<const usd::Path> subsets,
                                                          std::uint64_t face_count);

}  // namespace korvaine::document
