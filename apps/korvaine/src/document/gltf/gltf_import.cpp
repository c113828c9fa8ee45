#include "apps/korvaine/src/document/gltf/gltf_import.h"

namespace korvaine::document {

// The glTF reader is not part of this build yet; say so rather than pretend to read the file.
ImportedContent load_gltf_file(const std::filesystem::path& path) {
  (void)path;
  return ImportedContent::failure("glTF import is not available in this build");
}

}  // namespace korvaine::document
