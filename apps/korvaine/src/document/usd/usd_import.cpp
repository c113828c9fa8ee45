#include "apps/korvaine/src/document/usd/usd_import.h"

namespace korvaine::document {

// The USD reader is not part of this build yet; say so rather than pretend to read the file.
ImportedContent load_usd_file(const std::filesystem::path& path) {
  (void)path;
  return ImportedContent::failure("USD import is not available in this build");
}

}  // namespace korvaine::document
