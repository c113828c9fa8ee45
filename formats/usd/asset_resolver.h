// Finding and reading the layers and assets a USD layer names. An asset path is absolute, or
// relative to the folder of the layer that names it (its anchor). Inside a USDZ package, paths
// resolve to entries of the same package: "." components are dropped; "..", absolute paths
// and drive prefixes are refused. Only regular files are read, through base::RegularFile with
// a size limit, so a FIFO or device named by a layer is never read; asset paths with a URL
// scheme ("http://…") are refused. Packages are ZIP archives read through formats/zip.
//
// AssetReader keeps the packages it opened for its lifetime; one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"

namespace korvaine::zip {
class ZipArchive;
}

namespace korvaine::usd {

// Where one layer or asset lives: a file, or an entry of the package at `file`.
struct AssetLocation {
  std::filesystem::path file;
  std::string entry;  // empty for a plain file
  friend bool operator==(const AssetLocation&, const AssetLocation&) = default;
};

// The text a layer is known by in Layer::identifier: the file path, or "package.usdz[entry]".
std::string asset_identifier(const AssetLocation& location);
// The last component, for short messages ("b.usda").
std::string asset_display_name(const AssetLocation& location);

// Fails with "empty USD asset path", "unsupported USD asset path <path>" (URL schemes) or, in
// a package, "USDZ asset path <path> leaves the package".
base::Result<AssetLocation> resolve_asset_path(const AssetLocation& anchor, std::string_view asset_path);

// True for the first bytes of a ZIP archive (a USDZ package).
bool looks_like_package(std::span<const std::uint8_t> bytes);

struct AssetReadOptions {
  std::uint64_t max_file_bytes = 1ull << 30;
  std::uint64_t max_package_entry_bytes = 1ull << 30;
};

class AssetReader {
 public:
  explicit AssetReader(AssetReadOptions options = {});
  ~AssetReader();
  AssetReader(const AssetReader&) = delete;
  AssetReader& operator=(const AssetReader&) = delete;

  // The whole asset. A package entry over the limit gives "USDZ entry <name> exceeds the limit
  // of <n> bytes"; a missing one "USDZ package <file> has no entry <name>"; files fail with
  // base::RegularFile's texts.
  base::Result<std::vector<std::uint8_t>> read(const AssetLocation& location);
  // The same bytes with what keeps them alive: a stored package entry is a view into the
  // package's bytes (its CRC checked), with no copy.
  struct SharedBytes {
    std::shared_ptr<const void> owner;
    std::span<const std::uint8_t> data;
  };
  base::Result<SharedBytes> read_shared(const AssetLocation& location);
  // Opens the package at `file` on its bytes, already read, so they are not read again; the
  // package's later errors are as if it had been opened from the file.
  void adopt_package(const std::filesystem::path& file, std::shared_ptr<const std::vector<std::uint8_t>> bytes);
  // The root layer of the package at `file`: its first entry.
  base::Result<AssetLocation> package_root(const std::filesystem::path& file);
  // The entry names of the package at `file`, in archive order.
  base::Result<std::vector<std::string>> package_entries(const std::filesystem::path& file);

 private:
  base::Result<const zip::ZipArchive*> package(const std::filesystem::path& file);
  AssetReadOptions options_;
  std::map<std::filesystem::path, std::unique_ptr<zip::ZipArchive>> packages_;
};

}  // namespace korvaine::usd
