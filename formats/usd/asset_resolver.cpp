/*
 * Turns asset paths found in USD layers into locations, and reads the bytes behind a location from
 * a plain file or from an entry inside a USDZ package. A location with an empty entry name means
 * the file itself. Path resolution works on text alone and keeps a path written inside a package
 * within that package. AssetReader keeps every package it has opened in packages_, so later reads,
 * listings and root lookups reuse the open archive.
 */
#include "formats/usd/asset_resolver.h"

#include <cstring>

#include "formats/zip/zip_archive.h"
#include "libs/base/files.h"

namespace korvaine::usd {
namespace {

// "scheme:" with a scheme of two or more characters (RFC 3986 letters, digits, + - .).
bool has_url_scheme(std::string_view path) {
  // A colon at index 2 or later decides it, so http: is a scheme while C: is not and goes on as a
  // drive path. A slash or other foreign character ends the scan, which lets a name such as
  // tex/a:b pass as an ordinary path.
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (c == ':') return i >= 2;
    if (!letter && !(i > 0 && other)) return false;
  }
  return false;
}

bool has_drive_prefix(std::string_view path) {
  return path.size() >= 2 && path[1] == ':' && ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'));
}

// `asset_path` relative to the folder of package entry `entry`, as an entry name.
base::Result<std::string> resolve_in_package(std::string_view entry, std::string_view asset_path) {
  auto leaves = [&] { return base::make_error("USDZ asset path " + std::string(asset_path) + " leaves the package"); };
  // Rooted and drive paths have no meaning within a package, so they are refused rather than
  // reinterpreted as relative.
  if (asset_path.front() == '/' || asset_path.front() == '\\' || has_drive_prefix(asset_path)) return leaves();
  std::vector<std::string_view> parts;
  const std::size_t slash = entry.rfind('/');
  std::string_view folder = slash == std::string_view::npos ? std::string_view() : entry.substr(0, slash);
  // Splits at both kinds of slash and drops empty and "." parts. From entry scenes/main.usda, the
  // path ./tex\a.png becomes scenes/tex/a.png. A ".." in the asset path fails outright, even where
  // it would stay inside, as in a/../b.png; in the entry's own folder it is only skipped.
  auto split = [&](std::string_view text, bool from_asset) -> bool {
    std::size_t start = 0;
    // The comparison includes the end so that the loop stops by itself: the last part sets start
    // to size + 1. A trailing slash yields one empty part, which is dropped.
    while (start <= text.size()) {
      std::size_t end = text.find_first_of("/\\", start);
      if (end == std::string_view::npos) end = text.size();
      const std::string_view part = text.substr(start, end - start);
      if (part == "..") {
        if (from_asset) return false;
      } else if (!part.empty() && part != ".") {
        parts.push_back(part);
      }
      start = end + 1;
    }
    return true;
  };
  if (!folder.empty()) split(folder, false);
  if (!split(asset_path, true)) return leaves();
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  // Nothing is left when, for example, "." is resolved from an entry at the top level, and an
  // empty entry name would mean the package file itself.
  if (out.empty()) return leaves();
  return out;
}

}  // namespace

// Gives text such as model.usdz[tex/a.png], so entries of the same package stay distinct.
std::string asset_identifier(const AssetLocation& location) {
  std::string text = base::path_text(location.file);
  if (!location.entry.empty()) text += "[" + location.entry + "]";
  return text;
}

std::string asset_display_name(const AssetLocation& location) {
  if (location.entry.empty()) return base::file_name_text(location.file);
  const std::size_t slash = location.entry.rfind('/');
  return slash == std::string::npos ? location.entry : location.entry.substr(slash + 1);
}

// Looks only at the signature of a leading ZIP entry, so a true result does not promise that the
// archive opens.
bool looks_like_package(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 4 && std::memcmp(bytes.data(), "PK\x03\x04", 4) == 0;
}

base::Result<AssetLocation> resolve_asset_path(const AssetLocation& anchor, std::string_view asset_path) {
  if (asset_path.empty()) return base::make_error("empty USD asset path");
  if (has_url_scheme(asset_path)) return base::make_error("unsupported USD asset path " + std::string(asset_path));
  // An anchor inside a package resolves to the same package file; such a path cannot reach a file
  // on disk.
  if (!anchor.entry.empty()) {
    auto entry = resolve_in_package(anchor.entry, asset_path);
    if (!entry.ok()) return std::move(entry).take_error();
    return AssetLocation{anchor.file, std::move(entry).value()};
  }
  const std::filesystem::path path(asset_path);
  if (path.is_absolute()) return AssetLocation{path.lexically_normal(), {}};
  // The anchor's file name is dropped first, so ../tex/b.png from /show/shots/a.usda becomes
  // /show/tex/b.png. Unlike in a package, ".." is allowed here. Normalising is purely lexical: it
  // touches no disk and does not follow symbolic links.
  return AssetLocation{(anchor.file.parent_path() / path).lexically_normal(), {}};
}

AssetReader::AssetReader(AssetReadOptions options) : options_(options) {}
AssetReader::~AssetReader() = default;

namespace {

// Used for packages opened from memory and from disk alike, so both obey the same limits and
// report errors under the same label.
zip::ZipOptions package_options(const AssetReadOptions& options) {
  zip::ZipOptions zip_options;
  zip_options.max_archive_bytes = options.max_file_bytes;
  zip_options.max_entry_bytes = options.max_package_entry_bytes;
  zip_options.label = "USDZ";
  return zip_options;
}

}  // namespace

// Lets a caller that already holds a package's bytes spare the reader a second load. The first
// archive stored for a path stays, and oversized bytes are ignored without an error because this
// method has no way to report one.
void AssetReader::adopt_package(const std::filesystem::path& file,
                                std::shared_ptr<const std::vector<std::uint8_t>> bytes) {
  if (packages_.contains(file) || bytes->size() > options_.max_file_bytes) return;
  auto archive = zip::ZipArchive::open_bytes(std::move(bytes), package_options(options_));
  // A package that does not open is opened from its file again when asked for, which gives
  // the same error text.
  if (archive.ok()) packages_.emplace(file, std::make_unique<zip::ZipArchive>(std::move(archive).value()));
}

// Opens a package on first use and returns a pointer owned by the cache. Each archive sits in its
// own heap object, so the pointer stays valid while other packages are added, but it must not
// outlive the reader. Failures are not cached, so the next call tries the file again. The key is
// the path as given, so two spellings of one file are opened separately.
base::Result<const zip::ZipArchive*> AssetReader::package(const std::filesystem::path& file) {
  auto it = packages_.find(file);
  if (it != packages_.end()) return static_cast<const zip::ZipArchive*>(it->second.get());
  auto archive = zip::ZipArchive::open_file(file, package_options(options_));
  if (!archive.ok()) return std::move(archive).take_error();
  auto owned = std::make_unique<zip::ZipArchive>(std::move(archive).value());
  const zip::ZipArchive* raw = owned.get();
  packages_.emplace(file, std::move(owned));
  return raw;
}

base::Result<std::vector<std::uint8_t>> AssetReader::read(const AssetLocation& location) {
  if (location.entry.empty()) {
    auto file = base::RegularFile::open(location.file, options_.max_file_bytes);
    if (!file.ok()) return std::move(file).take_error();
    return file->read_all();
  }
  auto archive = package(location.file);
  if (!archive.ok()) return std::move(archive).take_error();
  auto index = (*archive)->find(location.entry);
  if (!index) {
    return base::make_error("USDZ package " + base::file_name_text(location.file) + " has no entry " + location.entry);
  }
  return (*archive)->read(*index);
}

// Avoids a copy where possible by returning a view into the package's own buffer together with
// shared ownership of that buffer. An entry that is not found falls through to read(), which
// produces the error text.
base::Result<AssetReader::SharedBytes> AssetReader::read_shared(const AssetLocation& location) {
  if (!location.entry.empty()) {
    auto archive = package(location.file);
    if (!archive.ok()) return std::move(archive).take_error();
    if (auto index = (*archive)->find(location.entry)) {
      auto view = (*archive)->checked_stored_bytes(*index);
      if (!view.ok()) return std::move(view).take_error();
      // A view keeps the whole package alive with the layer, so it is taken only when the
      // entry is most of the package (a layer beside large textures is copied instead).
      const auto& owner = (*archive)->bytes_owner();
      // The view is taken from half the package size upwards: in a package of 100 bytes an entry
      // of 50 qualifies and one of 49 is copied. The view is also empty for entries whose bytes
      // cannot be used directly, and these are copied by read() as well.
      if (*view && (*view)->size() * 2 >= owner->size()) return SharedBytes{owner, **view};
    }
  }
  auto bytes = read(location);
  if (!bytes.ok()) return std::move(bytes).take_error();
  auto owned = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes).value());
  // The span is made before owned is moved away. It stays valid afterwards because moving a
  // shared_ptr leaves the vector and its data where they are.
  const std::span<const std::uint8_t> data(*owned);
  return SharedBytes{std::move(owned), data};
}

// Takes the first entry in archive order as the package's root layer, as USDZ defines it.
base::Result<AssetLocation> AssetReader::package_root(const std::filesystem::path& file) {
  auto archive = package(file);
  if (!archive.ok()) return std::move(archive).take_error();
  if ((*archive)->entries().empty()) return base::make_error("USDZ package " + base::file_name_text(file) + " is empty");
  const std::string& name = (*archive)->entries().front().name;
  // The root entry's name must stay inside the package like every name resolved from it.
  auto inside = resolve_in_package("", name);
  // Comparing with the original also rejects names that resolve but change on the way: a\b would
  // become a/b and ./a would become a. Such a rewritten name might not be found in the archive
  // later.
  if (!inside.ok() || *inside != name) return base::make_error("USDZ entry name " + name + " leaves the package");
  return AssetLocation{file, name};
}

// Names are copied in archive order, so the list does not depend on the cached archive and its
// first item is the entry package_root examines.
base::Result<std::vector<std::string>> AssetReader::package_entries(const std::filesystem::path& file) {
  auto archive = package(file);
  if (!archive.ok()) return std::move(archive).take_error();
  std::vector<std::string> names;
  for (const auto& entry : (*archive)->entries()) names.push_back(entry.name);
  return names;
}

}  // namespace korvaine::usd
