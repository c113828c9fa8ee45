#include "apps/korvaine/src/document/dwg_dxf/dwg_import.h"

#include "libs/base/text.h"

namespace korvaine::document {

ImportedContent load_dwg_file(const std::filesystem::path&) {
  return ImportedContent::failure("could not read DWG: DWG import is not available in this build");
}

bool dxf_has_mesh_entities(const dxf::Drawing& drawing) {
  for (const dxf::Entity& entity : drawing.entities) {
    const auto* polyline = entity.as<dxf::Polyline>();
    if (polyline && (polyline->flags & 64) != 0 && polyline->vertices.size() >= 32768) return true;
  }
  for (const dxf::DxfClass& c : drawing.classes) {
    if (base::ascii_iequals(c.record_name, "mesh") || base::ascii_iequals(c.class_name, "AcDbSubDMesh")) {
      return true;
    }
  }
  return false;
}

}  // namespace korvaine::document
