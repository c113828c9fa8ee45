// Helpers shared by the vector tests: areas of buffers and meshes, and small items.
#pragma once

#include <cmath>
#include <cstring>
#include <vector>

#include "apps/korvaine/src/view_2d/vector_mesh.h"
#include "libs/geometry2d/drawing_item.h"

namespace korvaine::view_2d::testing {

namespace zm = geometry2d;

inline double triangle_area(Vec2 a, Vec2 b, Vec2 c) {
  return 0.5 * std::fabs((double{b[0]} - a[0]) * (double{c[1]} - a[1]) -
                         (double{c[0]} - a[0]) * (double{b[1]} - a[1]));
}

inline double area_of(const TriangleBuffers& b) {
  double sum = 0;
  for (std::size_t i = 0; i + 2 < b.indices.size(); i += 3) {
    sum += triangle_area(b.positions[b.indices[i]], b.positions[b.indices[i + 1]],
                         b.positions[b.indices[i + 2]]);
  }
  return sum;
}

inline double area_of(const ItemMesh& m) {
  double sum = 0;
  for (std::size_t i = 0; i + 2 < m.indices.size(); i += 3) {
    sum += triangle_area(m.vertices[m.indices[i]].position, m.vertices[m.indices[i + 1]].position,
                         m.vertices[m.indices[i + 2]].position);
  }
  return sum;
}

// Every vertex of a combined mesh in the wide form, whichever form the mesh holds.
inline std::vector<VectorVertex> wide_vertices(const VectorMesh& mesh) {
  std::vector<VectorVertex> out(mesh.vertex_count());
  for (std::size_t v = 0; v < out.size(); ++v) out[v] = mesh.vertex(v);
  return out;
}

// Every index of a combined mesh as the vertex it names, whichever form the mesh holds.
inline std::vector<std::uint32_t> wide_indices(const VectorMesh& mesh) {
  std::vector<std::uint32_t> out(mesh.index_count());
  IndexReader index(mesh);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = index(i);
  return out;
}

// Whether two vertex lists hold the same bytes.
inline bool same_vertex_bytes(const std::vector<VectorVertex>& a, const std::vector<VectorVertex>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(VectorVertex)) == 0;
}

inline zm::NativeGeometry square(double x, double y, double side) {
  return zm::Polyline{{{x, y}, {x + side, y}, {x + side, y + side}, {x, y + side}}, {}, true};
}

inline zm::NativeGeometry circle(double x, double y, double r) {
  return zm::Arc{{x, y}, r, 0, 360};
}

inline zm::Paint solid(std::uint32_t color) { return zm::SolidPaint{color}; }

inline constexpr std::uint32_t red = 0xff0000ffu;

}  // namespace korvaine::view_2d::testing
