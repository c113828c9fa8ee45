#include "apps/korvaine/src/document/obj/obj_import.h"

namespace korvaine::document {

// The OBJ reader is not part of this build yet; say so rather than pretend to read the file.
ImportedContent load_obj_file(const std::filesystem::path& path, const SharedProgress& progress) {
  (void)path;
  (void)progress;
  return ImportedContent::failure("OBJ import is not available in this build");
}

}  // namespace korvaine::document
