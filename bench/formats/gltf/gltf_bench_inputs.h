// Generated glTF inputs shared by the glTF benchmarks, so the document-layer and the full-import
// figures are measured on the same bytes.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "tests/formats/gltf/gltf_writer.h"

namespace korvaine::gltf::bench {

// A GLB of one grid primitive, about 4 M triangles, with normals, UVs and tangents.
inline std::vector<std::uint8_t> geometry_heavy_glb() {
  const int n = 1415;  // (n - 1)² · 2 ≈ 4.0 M triangles
  std::vector<float> positions, normals, uvs, tangents;
  positions.reserve(std::size_t(n) * n * 3);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      float u = float(x) / (n - 1), v = float(y) / (n - 1);
      positions.insert(positions.end(), {u, std::sin(u * 7) * 0.1f, v});
      normals.insert(normals.end(), {0, 1, 0});
      uvs.insert(uvs.end(), {u, v});
      tangents.insert(tangents.end(), {1, 0, 0, 1});
    }
  }
  std::vector<std::uint32_t> indices;
  indices.reserve(std::size_t(n - 1) * (n - 1) * 6);
  for (int y = 0; y + 1 < n; ++y) {
    for (int x = 0; x + 1 < n; ++x) {
      std::uint32_t a = y * n + x, b = a + 1, c = a + n, d = c + 1;
      indices.insert(indices.end(), {a, c, b, b, c, d});
    }
  }
  testing::GltfWriter w;
  nlohmann::json primitive;
  primitive["attributes"]["POSITION"] = w.add_data(positions, 5126, "VEC3", 3);
  primitive["attributes"]["NORMAL"] = w.add_data(normals, 5126, "VEC3", 3);
  primitive["attributes"]["TEXCOORD_0"] = w.add_data(uvs, 5126, "VEC2", 2);
  primitive["attributes"]["TANGENT"] = w.add_data(tangents, 5126, "VEC4", 4);
  primitive["indices"] = w.add_data(indices, 5125, "SCALAR", 1);
  w.push("meshes", {{"primitives", {primitive}}});
  w.push("nodes", {{"mesh", 0}});
  w.push("scenes", {{"nodes", {0}}});
  return w.glb();
}

}  // namespace korvaine::gltf::bench
