// The surface material of one DXF (or DWG, through its DXF form) entity: built from the
// drawing's MATERIAL object that the entity names, else inherited, else the entity's colour.
// Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <span>

#include "apps/korvaine/src/document/surface_material.h"
#include "formats/dxf/dxf_document.h"

namespace korvaine::document {

// `color` is the entity's resolved colour as an RGBA word (red in the lowest byte);
// `explicit_color` says whether the entity set its own colour; `fallback` is the material
// inherited from an enclosing block reference, or null.
SurfaceMaterial3d material_for_entity(std::span<const dxf::Material> materials,
                                      const dxf::Entity& entity, std::uint32_t color,
                                      bool explicit_color, const SurfaceMaterial3d* fallback);

}  // namespace korvaine::document
