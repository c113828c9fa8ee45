#include "apps/korvaine/src/document/dwg_dxf/dwg_import.h"

namespace korvaine::document {

ImportedContent load_dwg_file(const std::filesystem::path&) {
  return ImportedContent::failure("could not read DWG: DWG import is not available in this build");
}

}  // namespace korvaine::document
