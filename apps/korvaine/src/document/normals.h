// The normal table of importers that smooth normals by position: face normals summed per
// position (keyed by the bit patterns of the coordinates), then normalised per vertex. Used by
// the OBJ importer and the renderer's smoothing of loose triangles. Pure functions over values
// the caller owns; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <unordered_map>
#include <vector>

#include "apps/korvaine/src/document/scene.h"
#include "libs/base/result.h"

namespace korvaine::document {

// Hash key of a position by the bit patterns of its coordinates, −0 taken as +0, so that every
// position (NaN included) finds its own entry again.
struct PositionKey {
  std::array<std::uint64_t, 3> bits{};
  static PositionKey of(const Vec3d& position);
  bool operator==(const PositionKey&) const = default;
};
struct PositionKeyHash {
  std::size_t operator()(const PositionKey& key) const;
};
using NormalAccumulator = std::unordered_map<PositionKey, Vec3d, PositionKeyHash>;

// Adds a face normal to the entry of `position`.
void accumulate_normal(NormalAccumulator& normals, const Vec3d& position, const Vec3d& normal);

// For each position (three f64 per vertex) its accumulated normal, normalised with a minimum
// length of 1.1920929e-7; a position without an entry fails with "no entry found for key".
base::Result<std::vector<Vec3f>> smooth_vertex_normals(std::span<const double> positions,
                                                       const NormalAccumulator& normals);

// smooth_vertex_normals over the first vertex list, the three corners of every loose triangle
// (in order, three normals per triangle) and the last list; before every 8,192nd triangle k of
// n it reports 650 + floor(349·k / max(n, 1)) per mille to `progress` (may be empty).
struct LooseTriangleNormals {
  std::vector<Vec3f> first;
  std::vector<Vec3f> triangle_corners;
  std::vector<Vec3f> last;
};
base::Result<LooseTriangleNormals> smooth_loose_triangle_normals(
    std::span<const double> first_positions, std::span<const LooseTriangle3d> triangles,
    std::span<const double> last_positions, const NormalAccumulator& normals,
    const std::function<void(std::uint32_t)>& progress);

}  // namespace korvaine::document
