#include "apps/korvaine/src/document/threemf/threemf_import.h"

namespace korvaine::document {

// The 3MF reader is not part of this build yet; say so rather than pretend to read the file.
ImportedContent load_3mf_file(const std::filesystem::path& path) {
  (void)path;
  return ImportedContent::failure("3MF import is not available in this build");
}

}  // namespace korvaine::document
