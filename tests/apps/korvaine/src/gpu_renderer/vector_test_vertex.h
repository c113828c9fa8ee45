// Vector vertices for renderer tests: a wide vertex drawn at (x, y) moved by the stroke offset
// (ox, oy), which it also carries for the hairline widening; a mesh's compact copy.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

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

// Gives `mesh` these vertices in the stroked form, with their colours as runs (consecutive
// vertices of one colour share a run).
inline void set_vertices(view_2d::VectorMesh& mesh, const std::vector<view_2d::VectorVertex>& wide) {
  mesh.vertices.resize(wide.size());
  mesh.compact_vertices.clear();
  mesh.colours = {};
  for (std::size_t v = 0; v < wide.size(); ++v) {
    const view_2d::VectorVertex& w = wide[v];
    mesh.vertices[v] = {{w.position[0], w.position[1]}, {w.stroke_offset[0], w.stroke_offset[1]}};
    const std::uint32_t colour = w.color[0] | w.color[1] << 8 | w.color[2] << 16 | std::uint32_t{w.color[3]} << 24;
    view_2d::append_colour_run(mesh.colours.runs, static_cast<std::uint32_t>(v), colour);
  }
  view_2d::index_colour_runs(mesh.colours, wide.size());
}

// The same mesh in the compact form, under a new id: `mesh` must carry no stroke offset.
inline std::shared_ptr<view_2d::VectorMesh> compact_copy(const view_2d::VectorMesh& mesh) {
  auto copy = std::make_shared<view_2d::VectorMesh>();
  copy->compact_vertices.resize(mesh.vertex_count());
  for (std::size_t v = 0; v < mesh.vertex_count(); ++v) {
    const view_2d::StrokedVectorVertex wide = mesh.stroked_vertex(v);
    copy->compact_vertices[v] = {{wide.position[0], wide.position[1]}};
  }
  copy->colours = mesh.colours;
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
  copy->colours = mesh.colours;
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
