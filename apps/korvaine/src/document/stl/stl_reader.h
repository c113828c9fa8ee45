// Reading of stereolithography files, binary or ASCII, into one flat-shaded triangle list:
// every kept facet adds three unshared vertices carrying the facet's normal. Degenerate facets
// are dropped silently. Runs on the calling (loader) thread; binary files are decoded with
// help from the oneTBB pool. No shared state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "apps/korvaine/src/document/scene.h"
#include "libs/base/result.h"

namespace korvaine::document {

inline constexpr std::uint64_t stl_file_limit_bytes = 1ull << 30;
inline constexpr std::uint64_t stl_facet_limit = 5'000'000;
inline constexpr std::size_t stl_token_limit_bytes = 256;

struct StlMesh {
  std::vector<double> positions;  // three per vertex
  std::vector<double> normals;    // three per vertex
  std::vector<std::uint32_t> indices;
  // Of every position, folded in vertex order as finish_scene_bounds folds them, so the
  // importer need not walk the positions again.
  Bounds3d bounds;
};

// Reads the file; a file without any kept facet fails with "STL contains no supported
// drawable geometry". The error texts are the importer's own ("STL file is too large …",
// "ASCII STL ends before endloop", …).
base::Result<StlMesh> read_stl_file(const std::filesystem::path& path);

}  // namespace korvaine::document
