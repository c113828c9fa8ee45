// The OBJ importer's material mapping, which its tests check row by row. Not part of the
// importer's interface (obj_import.h).
#pragma once

#include <cstdint>

#include "apps/korvaine/src/document/surface_material.h"
#include "formats/obj/obj_reader.h"

namespace korvaine::document {

// Whether an MTL material asks for double-sided drawing: 0 single-sided, 1 double-sided, 2 not
// stated. The first two_sided / double_sided / backface_culling statement with a boolean
// value decides.
std::uint8_t obj_two_sided_flag(const obj::MtlMaterial& material);

// The surface material of an MTL material, with its authored material attached.
SurfaceMaterial3d obj_surface_material(const obj::MtlMaterial& material);

}  // namespace korvaine::document
