// Finding and reading the layers and assets a USD layer names. An asset path is absolute, or
// relative to the folder of the layer that names it (its anchor). Only regular files are read,
// through base::RegularFile with a size limit, so a FIFO or device named by a layer is never
// opened for reading; asset paths with a URL scheme ("http://…") are refused. Free functions;
// any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"

namespace korvaine::usd {

// Where one layer or asset lives.
struct AssetLocation {
  std::filesystem::path file;
  friend bool operator==(const AssetLocation&, const AssetLocation&) = default;
};

// The text a layer is known by in messages and in Layer::identifier (the file path).
std::string asset_identifier(const AssetLocation& location);
// The last component, for short messages ("b.usda").
std::string asset_display_name(const AssetLocation& location);

// Fails with "empty USD asset path" or "unsupported USD asset path <path>" (URL schemes).
base::Result<AssetLocation> resolve_asset_path(const AssetLocation& anchor, std::string_view asset_path);

// The whole asset; fails with base::RegularFile's texts (missing, not a regular file, over
// `max_bytes`).
base::Result<std::vector<std::uint8_t>> read_asset(const AssetLocation& location, std::uint64_t max_bytes);

}  // namespace korvaine::usd
