// The full glTF import to a Scene3d (parse, validate, buffers, node walk, primitive
// conversion, bounds) on a generated geometry-heavy GLB: a grid of about 4 M triangles with
// normals, UVs and tangents. Compare with the tinygltf load-and-read figure of the document
// layer benchmark on the same grid.
#include <benchmark/benchmark.h>

#include <cmath>

#include "apps/korvaine/src/document/gltf/gltf_import.h"
#include "tests/formats/gltf/gltf_writer.h"

namespace {

std::vector<std::uint8_t> geometry_heavy_glb() {
  const int n = 1415;  // (n - 1)² · 2 ≈ 4.0 M triangles
  std::vector<float> positions, normals, uvs, tangents;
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
  for (int y = 0; y + 1 < n; ++y) {
    for (int x = 0; x + 1 < n; ++x) {
      std::uint32_t a = y * n + x, b = a + 1, c = a + n, d = c + 1;
      indices.insert(indices.end(), {a, c, b, b, c, d});
    }
  }
  korvaine::gltf::testing::GltfWriter w;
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

void BM_import_geometry_heavy(benchmark::State& state) {
  static const std::vector<std::uint8_t> bytes = geometry_heavy_glb();
  std::size_t triangles = 0;
  for (auto _ : state) {
    auto content = korvaine::document::load_gltf_from_slice(bytes);
    if (content.failed()) {
      state.SkipWithError(content.error.c_str());
      return;
    }
    triangles = content.scene->meshes[0].indices.size() / 3;
  }
  state.counters["triangles"] = double(triangles);
}
BENCHMARK(BM_import_geometry_heavy)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace
