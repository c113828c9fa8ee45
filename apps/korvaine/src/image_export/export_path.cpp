#include "apps/korvaine/src/image_export/export_path.h"

#include <array>
#include <string>

#include "libs/base/text.h"

namespace korvaine::image_export {
namespace {

struct FormatRow {
  std::string_view default_extension;
  std::array<std::string_view, 2> accepted;  // an empty second entry when only one
  std::string_view name;
};

const FormatRow& row(ExportFormat format) {
  static constexpr std::array<FormatRow, 4> rows{{
      {"png", {"png", ""}, "PNG image"},
      {"jpg", {"jpg", "jpeg"}, "JPEG image"},
      {"exr", {"exr", ""}, "OpenEXR image"},
      {"jpg", {"jpg", "jpeg"}, "Ultra HDR JPEG image"},
  }};
  return rows[static_cast<std::size_t>(format) % rows.size()];
}

bool equals_ascii_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string_view default_extension(ExportFormat format) { return row(format).default_extension; }
std::string_view format_display_name(ExportFormat format) { return row(format).name; }

base::Result<std::filesystem::path> export_path_for_format(ExportFormat format, const std::filesystem::path& path) {
  const FormatRow& r = row(format);
  const std::string name = path.filename().native();
  const std::size_t dot = name.rfind('.');
  const bool has_extension = dot != std::string::npos && dot != 0;
  const std::string extension = has_extension ? name.substr(dot + 1) : std::string();
  if (!has_extension || !base::is_valid_utf8(extension)) {
    const std::string stem = has_extension ? name.substr(0, dot) : name;
    return path.parent_path() / (stem + "." + std::string(r.default_extension));
  }
  for (std::string_view accepted : r.accepted) {
    if (!accepted.empty() && equals_ascii_ignoring_case(extension, accepted)) return path;
  }
  return base::make_error("Choose a ." + std::string(r.default_extension) + " filename for " + std::string(r.name));
}

}  // namespace korvaine::image_export
