#include "apps/korvaine/src/document/document.h"

#include "libs/base/text.h"

namespace korvaine::document {

std::optional<std::string> path_extension_text(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  std::string extension = name.substr(dot + 1);
  if (!base::is_valid_utf8(extension)) return std::nullopt;
  return extension;
}

bool is_svg_document(const LoadedModel& model) {
  const auto extension = path_extension_text(model.path);
  return extension &&
         (base::ascii_iequals(*extension, "svg") || base::ascii_iequals(*extension, "svgz"));
}

bool is_cad_drawing_path(const LoadedModel& model) {
  const auto extension = path_extension_text(model.path);
  return extension &&
         (base::ascii_iequals(*extension, "dwg") || base::ascii_iequals(*extension, "dxf"));
}

}  // namespace korvaine::document
