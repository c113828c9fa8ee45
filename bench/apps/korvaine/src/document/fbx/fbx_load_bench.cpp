// FBX import: load_fbx_file against assimp's FBX importer (no post-processing) on one generated
// binary file of about 1,000,000 triangles (500,000 quads with per-corner normals and UVs, three
// materials, zlib-compressed arrays). Peak memory of one load of each is measured in forked
// children before any thread pool starts. Compare the ratios, not the absolute times.
#include <assimp/Importer.hpp>
#include <assimp/scene.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "apps/korvaine/src/document/fbx/fbx_import.h"
#include "bench/support/peak_memory.h"
#include "tests/formats/fbx/fbx_test_writer.h"
#include "tests/support/temp_folder.h"

namespace {
namespace fs = std::filesystem;
using namespace korvaine::test_support::fbx_writer;

// Shared by the timed loop and the peak measurement, so both cover the same work. The content is
// destroyed on return, which puts its release inside the timing too. A failed load aborts the
// process instead of yielding a number.
void load_korvaine(const fs::path& path) {
  auto content = korvaine::document::load_fbx_file(path);
  if (content.failed()) std::abort();
  benchmark::DoNotOptimize(content);
}

// The importer owns the scene, so the scene is valid just until the return and its release is part
// of the measured work.
void load_assimp(const fs::path& path) {
  Assimp::Importer importer;
  const aiScene* scene = importer.ReadFile(path.string(), 0);
  if (!scene) std::abort();
  benchmark::DoNotOptimize(scene);
}

// Built once, on the first call of input(): the constructor generates the grid, writes it to the
// folder and takes both peaks, before either benchmark loop loads the file in this process.
struct Input {
  korvaine::test_support::TempFolder folder;
  fs::path path;
  double korvaine_peak_mib = 0, assimp_peak_mib = 0;
  Input() {
    path = folder.path() / "grid.fbx";
    const std::uint32_t side = 708;  // 708 × 708 quads ≈ 1,002,528 triangles
    MeshData mesh;
    for (std::uint32_t y = 0; y <= side; ++y) {
      for (std::uint32_t x = 0; x <= side; ++x) {
        mesh.vertices.insert(mesh.vertices.end(), {x * 0.1, y * 0.1, std::sin(x * 0.05) * std::cos(y * 0.05)});
      }
    }
    for (std::uint32_t y = 0; y < side; ++y) {
      for (std::uint32_t x = 0; x < side; ++x) {
        // The four corners run around the quad, d sitting above a. For x = y = 0 they are 0, 1,
        // 710 and 709. FBX marks the last corner of a polygon by its bitwise complement, so 709 is
        // stored as -710.
        std::int32_t a = static_cast<std::int32_t>(y * (side + 1) + x), b = a + 1,
                     c = a + static_cast<std::int32_t>(side) + 2, d = c - 1;
        mesh.polygon.insert(mesh.polygon.end(), {a, b, c, ~d});
        for (int k = 0; k < 4; ++k) {
          mesh.normals.insert(mesh.normals.end(), {0.0, 0.0, 1.0});
          // The corner order must match a, b, c, d: k = 1 and 2 lie at x + 1, k = 2 and 3 at y +
          // 1.
          mesh.uvs.insert(mesh.uvs.end(), {double(x + (k == 1 || k == 2)) / side, double(y + (k >= 2)) / side});
        }
        // Blocks of 64 quads cycle through indices 0 to 2, one for each material added below: quad
        // (64, 64) gets (1 + 1) % 3 = 2.
        mesh.materials.push_back(static_cast<std::int32_t>((x / 64 + y / 64) % 3));
      }
    }
    SceneWriter w;
    std::int64_t model = w.add_model("Grid", 0);
    w.add_mesh(model, mesh);
    for (const char* name : {"A", "B", "C"}) w.add_material(model, name, {color_property("DiffuseColor", 0.5, 0.5, 0.5)});
    auto bytes = w.binary(true);
    // The temporary stream closes at the end of this statement, so the file is flushed before the
    // loads below open it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    korvaine_peak_mib = korvaine::bench::peak_mib([this] { load_korvaine(path); });
    assimp_peak_mib = korvaine::bench::peak_mib([this] { load_assimp(path); });
  }
};

Input& input() {
  static Input instance;
  return instance;
}

void BM_fbx_korvaine(benchmark::State& state) {
  Input& in = input();
  for (auto _ : state) load_korvaine(in.path);
  state.counters["peak_MiB"] = in.korvaine_peak_mib;
}

void BM_fbx_assimp(benchmark::State& state) {
  Input& in = input();
  for (auto _ : state) load_assimp(in.path);
  state.counters["peak_MiB"] = in.assimp_peak_mib;
}

BENCHMARK(BM_fbx_korvaine)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_fbx_assimp)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
