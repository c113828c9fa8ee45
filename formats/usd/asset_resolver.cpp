#include "formats/usd/asset_resolver.h"

#include "libs/base/files.h"

namespace korvaine::usd {
namespace {

// "scheme:" with a scheme of two or more characters (RFC 3986 letters, digits, + - .).
bool has_url_scheme(std::string_view path) {
  std::size_t i = 0;
  while (i < path.size()) {
    const char c = path[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (c == ':') return i >= 2;
    if (!letter && !(i > 0 && other)) return false;
    ++i;
  }
  return false;
}

}  // namespace

std::string asset_identifier(const AssetLocation& location) { return base::path_text(location.file); }

std::string asset_display_name(const AssetLocation& location) { return base::file_name_text(location.file); }

base::Result<AssetLocation> resolve_asset_path(const AssetLocation& anchor, std::string_view asset_path) {
  if (asset_path.empty()) return base::make_error("empty USD asset path");
  if (has_url_scheme(asset_path)) return base::make_error("unsupported USD asset path " + std::string(asset_path));
  const std::filesystem::path path(asset_path);
  if (path.is_absolute()) return AssetLocation{path.lexically_normal()};
  return AssetLocation{(anchor.file.parent_path() / path).lexically_normal()};
}

base::Result<std::vector<std::uint8_t>> read_asset(const AssetLocation& location, std::uint64_t max_bytes) {
  auto file = base::RegularFile::open(location.file, max_bytes);
  if (!file.ok()) return std::move(file).take_error();
  return file->read_all();
}

}  // namespace korvaine::usd
