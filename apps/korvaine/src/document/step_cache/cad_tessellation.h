// CadTessellation: the triangles of a STEP or IGES model with per-triangle colour and solid,
// plus the part hierarchy and layers read from the file. It is what the CAD bridge produces,
// what the mesh cache stores and what the document builder turns into a scene; a fresh read
// and a cache hit give equal records. Plain value, owned by whoever holds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "formats/mesh_cache/hierarchy_json.h"

namespace korvaine::document {

// The part hierarchy and layers, shaped as the mesh cache stores them.
using mesh_cache::CachedHierarchy;
using mesh_cache::CachedLayer;
using mesh_cache::CachedNode;

struct CadTessellation {
  std::vector<double> positions;         // x, y, z per vertex
  std::vector<double> normals;           // x, y, z per vertex, as many as positions
  std::vector<std::uint32_t> indices;    // three per triangle, each below the vertex count
  // Per triangle: the colour of its CAD face as RGBA8 (red in bits 0-7, alpha in 24-31);
  // 0 when the face has no colour.
  std::vector<std::uint32_t> triangle_colors;
  std::vector<std::uint32_t> triangle_solids;  // per triangle, its solid index
  std::vector<CachedNode> nodes;
  std::vector<CachedLayer> layers;

  std::size_t vertex_count() const { return positions.size() / 3; }
  std::size_t triangle_count() const { return indices.size() / 3; }
  bool operator==(const CadTessellation&) const = default;
};

}  // namespace korvaine::document
