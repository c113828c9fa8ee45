#include "apps/korvaine/src/document/geometry/importer_helpers.h"

#include <string>

namespace korvaine::geometry {

base::Result<std::uint32_t> read_joint_index(std::int32_t index, std::string_view mesh_name) {
  if (index < 0) {
    return base::make_error("skinned mesh " + std::string(mesh_name) +
                            " has a negative joint index");
  }
  return static_cast<std::uint32_t>(index);
}

}  // namespace korvaine::geometry
