#include "apps/korvaine/src/document/stl/stl_import.h"

namespace korvaine::document {

// The STL reader is not part of this build yet; say so rather than pretend to read the file.
ImportedContent load_stl(const std::filesystem::path& path) {
  (void)path;
  return ImportedContent::failure("STL import is not available in this build");
}

}  // namespace korvaine::document
