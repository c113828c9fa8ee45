// The full glTF import to a Scene3d (parse, validate, buffers, node walk, primitive
// conversion, bounds) on a generated geometry-heavy GLB: a grid of about 4 M triangles with
// normals, UVs and tangents; in the same run, tinygltf loading the same bytes plus the
// accessor reads of the document layer, the peer the import is measured against; and the
// import of the same bytes from a file. Wall-clock time, since the import spreads its
// per-vertex work over threads.
#include <benchmark/benchmark.h>

#include <cmath>

#include "apps/korvaine/src/document/gltf/gltf_import.h"
#include "bench/formats/gltf/gltf_bench_inputs.h"
#include "bench/formats/gltf/gltf_tinygltf_peer.h"
#include "tests/support/temp_folder.h"

namespace {

using korvaine::gltf::bench::geometry_heavy_glb;

const std::vector<std::uint8_t>& input() {
  static const std::vector<std::uint8_t> bytes = geometry_heavy_glb();
  return bytes;
}

void BM_import_geometry_heavy(benchmark::State& state) {
  const auto& bytes = input();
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
BENCHMARK(BM_import_geometry_heavy)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

// The same bytes from a file, through the entry that opens documents from disk (the file is
// in the page cache after the first read).
void BM_import_geometry_heavy_file(benchmark::State& state) {
  korvaine::test_support::TempFolder folder;
  const auto path = folder.file("geometry heavy.glb", input());
  std::size_t triangles = 0;
  for (auto _ : state) {
    auto content = korvaine::document::load_gltf_file(path);
    if (content.failed()) {
      state.SkipWithError(content.error.c_str());
      return;
    }
    triangles = content.scene->meshes[0].indices.size() / 3;
  }
  state.counters["triangles"] = double(triangles);
}
BENCHMARK(BM_import_geometry_heavy_file)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

void BM_tinygltf_geometry_heavy(benchmark::State& state) {
  const auto& bytes = input();
  std::size_t values = 0;
  for (auto _ : state) values = korvaine::gltf::bench::tinygltf_load(bytes);
  if (values == 0) state.SkipWithError("load failed");
  state.counters["values"] = double(values);
}
BENCHMARK(BM_tinygltf_geometry_heavy)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

}  // namespace
