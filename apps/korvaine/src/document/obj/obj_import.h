// The OBJ/MTL importer entry: a scene; raises the progress (may be null) while it reads and loads
// material textures. Safe to call from any worker thread; never throws and never panics on bad
// input: every failure is an ImportedContent with outcome Failed and an error text (the dispatch
// adds the file name in front).
#pragma once

#include <cstdint>
#include <filesystem>

#include "apps/korvaine/src/document/document.h"
#include "apps/korvaine/src/document/load_progress.h"

namespace korvaine::obj {
struct MtlMaterial;
}

namespace korvaine::document {

ImportedContent load_obj_file(const std::filesystem::path& path, const SharedProgress& progress);

// Whether an MTL material asks for double-sided drawing: 0 single-sided, 1 double-sided, 2 not
// stated. The first two_sided / double_sided / backface_culling statement with a boolean
// value decides.
std::uint8_t obj_two_sided_flag(const obj::MtlMaterial& material);

// The surface material of an MTL material, with its authored material attached.
SurfaceMaterial3d obj_surface_material(const obj::MtlMaterial& material);

}  // namespace korvaine::document
