// The FBX reader: bytes of a binary (6.0, 6.1 and 7.1 to 7.7, either byte order, both
// record-offset widths, arrays raw or zlib-compressed) or ASCII (6.0, 6.1, 7.x) FBX file in, a
// finished FbxScene (fbx_scene.h) out. 6.x files are read into the same scene as 7.x files,
// without their animation takes.
//
// The reader opens no file: embedded textures come from the file's own bytes and external ones
// are only named. Out-of-range indices are clamped, invalid UTF-8 becomes U+FFFD, missing
// normals are generated, skin clusters and blend shapes are applied at the file's pose, and a
// Model connected to two parents keeps the first.
//
// Animation: stacks, their layers in stack order, the curve nodes that animate a node, a light
// or a blend-shape channel (others are dropped), and their curves. A curve whose key times
// decrease, whose values or tangents are not finite, or whose time and value arrays differ in
// length fails the read with "animation curve <id> has invalid keys"; equal times are kept.
// Key attributes are shared by runs of keys as KeyAttrRefCount says, the last one repeating.
//
// Failure: an error text "<what> (<where>)", where names the byte offset (binary) or the line
// (ASCII). Every limit below has its own text; a default-constructed options value is valid.
// The reader starts no threads: independent compressed arrays are inflated through
// `parallel_for` when the caller gives one, else in order, with the same result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "formats/fbx/fbx_scene.h"
#include "libs/base/result.h"

namespace korvaine::fbx {

struct FbxReadOptions {
  std::uint64_t max_input_bytes = std::uint64_t{1} << 30;
  // Budget over everything the reader allocates for the scene and its working data.
  std::uint64_t max_allocation_bytes = std::uint64_t{4} << 30;
  std::uint32_t max_nesting_depth = 64;
  std::uint64_t max_records = 50'000'000;
  std::uint64_t max_array_elements = std::uint64_t{1} << 30;
  // Compressed arrays may inflate to at most this many bytes per input byte, plus the fixed
  // allowance below, all arrays together: "FBX arrays exceed the memory limit of <n> bytes".
  std::uint64_t max_inflated_bytes_per_input_byte = 64;
  std::uint64_t max_inflated_bytes_allowance = std::uint64_t{64} << 20;
  // Runs body(i) for every i below count, possibly at the same time; none: in order.
  std::function<void(std::size_t count, const std::function<void(std::size_t)>& body)>
      parallel_for;
};

base::Result<FbxScene> read_fbx(std::span<const std::byte> bytes, const FbxReadOptions& options);

}  // namespace korvaine::fbx
