// Vector vertices for renderer tests: a wide vertex drawn at (x, y) moved by the stroke offset
// (ox, oy), which it also carries for the hairline widening; a mesh's compact copy.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

#include "apps/korvaine/src/view_2d/vector_mesh.h"

namespace korvaine::gpu_renderer::testing {

inline view_2d::VectorVertex vertex(float x, float y, std::array<std::uint8_t, 4> colour, float ox = 0,
                                    float oy = 0) {
  view_2d::VectorVertex v{};
  v.position[0] = x + ox;
  v.position[1] = y + oy;
  std::copy(colour.begin(), colour.end(), v.color);
  v.stroke_offset[0] = ox;
  v.stroke_offset[1] = oy;
  return v;
}

// The same mesh in the compact form, under a new id: `mesh` must carry no stroke offset.
inline std::shared_ptr<view_2d::VectorMesh> compact_copy(const view_2d::VectorMesh& mesh) {
  auto copy = std::make_shared<view_2d::VectorMesh>();
  copy->compact_vertices.resize(mesh.vertex_count());
  for (std::size_t v = 0; v < mesh.vertex_count(); ++v) {
    const view_2d::VectorVertex wide = mesh.vertex(v);
    view_2d::CompactVectorVertex& c = copy->compact_vertices[v];
    std::copy(wide.position, wide.position + 2, c.position);
    std::copy(wide.color, wide.color + 4, c.color);
  }
  copy->indices = mesh.indices;
  copy->id = view_2d::next_vector_mesh_id();
  return copy;
}

// The same mesh with short indices, under a new id: a block every `block_triangles` triangles,
// counting from the lowest vertex its triangles name, which must lie within 65,536 of the
// highest.
inline std::shared_ptr<view_2d::VectorMesh> short_copy(const view_2d::VectorMesh& mesh, std::size_t block_triangles) {
  auto copy = std::make_shared<view_2d::VectorMesh>();
  copy->vertices = mesh.vertices;
  copy->compact_vertices = mesh.compact_vertices;
  const std::size_t count = mesh.index_count();
  view_2d::IndexReader index(mesh);
  copy->short_indices.resize(count);
  for (std::size_t from = 0; from < count; from += 3 * block_triangles) {
    const std::size_t to = std::min(count, from + 3 * block_triangles);
    std::uint32_t base = index(from);
    for (std::size_t i = from; i < to; ++i) base = std::min(base, index(i));
    for (std::size_t i = from; i < to; ++i) copy->short_indices[i] = static_cast<std::uint16_t>(index(i) - base);
    copy->index_blocks.push_back({static_cast<std::uint32_t>(to), base});
  }
  copy->id = view_2d::next_vector_mesh_id();
  return copy;
}

}  // namespace korvaine::gpu_renderer::testing
