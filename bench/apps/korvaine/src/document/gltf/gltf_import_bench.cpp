// The full glTF import to a Scene3d (parse, validate, buffers, node walk, primitive
// conversion, bounds) on a generated geometry-heavy GLB: a grid of about 4 M triangles with
// normals, UVs and tangents. Compare with the tinygltf load-and-read figure of the document
// layer benchmark on the same grid.
#include <benchmark/benchmark.h>

#include <cmath>

#include "apps/korvaine/src/document/gltf/gltf_import.h"
#include "bench/formats/gltf/gltf_bench_inputs.h"
#include "tests/formats/gltf/gltf_writer.h"

namespace {

using korvaine::gltf::bench::geometry_heavy_glb;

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
