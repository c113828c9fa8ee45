#include "apps/korvaine/src/document/dae/dae_import.h"

namespace korvaine::document {

// The COLLADA reader is not part of this build yet; say so rather than pretend to read the file.
ImportedContent load_dae_file(const std::filesystem::path& path) {
  (void)path;
  return ImportedContent::failure("COLLADA import is not available in this build");
}

}  // namespace korvaine::document
