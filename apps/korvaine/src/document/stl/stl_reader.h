// Reading of stereolithography files, binary or ASCII, into one flat-shaded triangle list:
// every kept facet adds three unshared vertices carrying the facet's normal. Degenerate facets
// are dropped silently. Runs on the calling (loader) thread; binary files are decoded with
// help from the oneTBB pool. No shared state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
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

// Appends one facet: fails on non-finite values or a full u32 vertex range, skips a facet of
// zero area. `file_normal` is used when its squared length exceeds 2^-52, else the winding's.
base::Result<void> build_stl_mesh(StlMesh& mesh, const double file_normal[3],
                                  const double vertices[9], std::uint64_t facet_index);

// A byte source with an 8 KiB buffer over an open file, for the ASCII tokenizer.
class StlByteReader {
 public:
  explicit StlByteReader(int fd) : fd_(fd) {}
  // Next byte, or -1 at the end; a read error is returned as text.
  base::Result<int> next();

 private:
  base::Result<bool> refill();
  int fd_;
  std::uint8_t buffer_[8192];
  std::size_t at_ = 0, filled_ = 0;
};

// The next whitespace-separated token of an ASCII STL, or an empty monostate at the end.
using StlToken = std::variant<std::monostate, std::string>;
base::Result<StlToken> stl_ascii_token(StlByteReader& reader);

}  // namespace korvaine::document
