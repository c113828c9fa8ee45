#include "apps/korvaine/src/document/fbx/fbx_import.h"

namespace korvaine::document {

// The FBX reader is not part of this build yet; say so rather than pretend to read the file.
ImportedContent load_fbx_file(const std::filesystem::path& path) {
  (void)path;
  return ImportedContent::failure("FBX import is not available in this build");
}

}  // namespace korvaine::document
