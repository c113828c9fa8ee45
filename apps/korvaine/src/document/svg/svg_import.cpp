#include "apps/korvaine/src/document/svg/svg_import.h"

namespace korvaine::document {

// The SVG reader is not part of this build yet; say so rather than pretend to read the file.
ImportedContent load_svg_file(const std::filesystem::path& path) {
  (void)path;
  return ImportedContent::failure("SVG import is not available in this build");
}

ImportedContent load_svgz_file(const std::filesystem::path& path) {
  (void)path;
  return ImportedContent::failure("SVGZ import is not available in this build");
}

}  // namespace korvaine::document
