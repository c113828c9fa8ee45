#include "apps/korvaine/src/document/step/step_import.h"

namespace korvaine::document {

// The STEP/IGES reader is not part of this build yet; say so rather than pretend to read the file.
ImportedContent load_step_or_iges(const std::filesystem::path& path,
                                  const SharedProgress& progress) {
  (void)path;
  (void)progress;
  return ImportedContent::failure("STEP/IGES import is not available in this build");
}

}  // namespace korvaine::document
