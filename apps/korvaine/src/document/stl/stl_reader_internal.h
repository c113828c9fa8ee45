// Pieces of the STL reader that its tests reach: the facet builder and the ASCII tokenizer over
// an open file. Not part of the reader's interface (stl_reader.h).
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "apps/korvaine/src/document/stl/stl_reader.h"
#include "libs/base/files.h"
#include "libs/base/result.h"

namespace korvaine::document {

// Appends one facet: fails on non-finite values or a full u32 vertex range, skips a facet of
// zero area. `file_normal` is used when its squared length exceeds 2^-52, else the winding's.
base::Result<void> build_stl_mesh(StlMesh& mesh, const double file_normal[3],
                                  const double vertices[9], std::uint64_t facet_index);

// A byte source with an 8 KiB buffer over an open file, for the ASCII tokenizer.
class StlByteReader {
 public:
  explicit StlByteReader(const base::RegularFile& file) : file_(file) {}
  // Next byte, or -1 at the end; a read error is returned as its reason (errno text).
  base::Result<int> next();

 private:
  base::Result<bool> refill();
  const base::RegularFile& file_;
  std::uint64_t offset_ = 0;
  std::uint8_t buffer_[8192];
  std::size_t at_ = 0, filled_ = 0;
};

// The next whitespace-separated token of an ASCII STL, or an empty monostate at the end.
using StlToken = std::variant<std::monostate, std::string>;
base::Result<StlToken> stl_ascii_token(StlByteReader& reader);

}  // namespace korvaine::document
