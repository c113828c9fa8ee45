// Scene preparation: build_material_atlases on an imported GLB of 1,001,000 shared vertices and
// 1,998,000 triangles without normals (it welds normals by position, chunks and packs the 56-byte
// vertices) against assimp's post-processing of the same file (smooth normals and both mesh
// splits, limits set to our chunk sizes). Both sides read the file untimed. Also the transparent
// sort of 1 M triangles, keys included, against std::sort of the same 16-byte entries. Compare
// the ratios, not the absolute times (RelWithDebInfo, shared build machine).
#include <assimp/Importer.hpp>
#include <assimp/config.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>

#include "apps/korvaine/src/document/gltf/gltf_import.h"
#include "apps/korvaine/src/gpu_3d_renderer/indexed/gpu_indexed_meshes.h"
#include "apps/korvaine/src/gpu_3d_renderer/scene_gpu_data.h"
#include "tests/formats/gltf/gltf_writer.h"

namespace {

namespace fs = std::filesystem;
using namespace korvaine;
using namespace korvaine::gpu_3d_renderer;

constexpr std::uint32_t columns = 1001, rows = 1000;

struct Input {
  fs::path folder, glb;
  document::Scene3d scene;
  Input() {
    std::string pattern = (fs::temp_directory_path() / "korvaine-bench-XXXXXX").string();
    folder = ::mkdtemp(pattern.data());
    glb = folder / "grid.glb";
    gltf::testing::GltfWriter w;
    std::vector<float> positions;
    positions.reserve(3 * columns * rows);
    for (std::uint32_t y = 0; y < rows; ++y) {
      for (std::uint32_t x = 0; x < columns; ++x) {
        positions.insert(positions.end(), {x * 0.1f, y * 0.1f,
                                           std::sin(x * 0.05f) * std::cos(y * 0.05f)});
      }
    }
    std::vector<std::uint32_t> indices;
    indices.reserve(6 * (columns - 1) * (rows - 1));
    for (std::uint32_t y = 0; y + 1 < rows; ++y) {
      for (std::uint32_t x = 0; x + 1 < columns; ++x) {
        const std::uint32_t v = y * columns + x;
        indices.insert(indices.end(), {v, v + 1, v + columns, v + 1, v + columns + 1, v + columns});
      }
    }
    w.add_triangle_scene(positions, indices);
    const auto bytes = w.glb();
    std::ofstream(glb, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto content = document::load_gltf_file(glb);
    if (content.scene) scene = std::move(*content.scene);
  }
  ~Input() { fs::remove_all(folder); }
};

const Input& input() {
  static const Input value;
  return value;
}

void BM_korvaine_build_material_atlases(benchmark::State& state) {
  const document::Scene3d& scene = input().scene;
  if (scene.meshes.empty()) {
    state.SkipWithError("the GLB did not import");
    return;
  }
  for (auto _ : state) {
    auto built = build_material_atlases(scene);
    benchmark::DoNotOptimize(built);
  }
  state.counters["triangles"] = double(scene.meshes[0].indices.size() / 3);
}
BENCHMARK(BM_korvaine_build_material_atlases)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_assimp_post_processing(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Assimp::Importer importer;
    importer.SetPropertyInteger(AI_CONFIG_PP_SLM_VERTEX_LIMIT,
                                int(chunk_byte_limit / sizeof(SurfaceInput)));
    importer.SetPropertyInteger(AI_CONFIG_PP_SLM_TRIANGLE_LIMIT, int(chunk_byte_limit / 24));
    const aiScene* scene = importer.ReadFile(input().glb.string(), 0);
    if (!scene) {
      state.SkipWithError(importer.GetErrorString());
      return;
    }
    state.ResumeTiming();
    // assimp 5.2 has one flag for both splits (triangle and vertex limits).
    const aiScene* processed =
        importer.ApplyPostProcessing(aiProcess_GenSmoothNormals | aiProcess_SplitLargeMeshes);
    benchmark::DoNotOptimize(processed);
    state.PauseTiming();
    importer.FreeScene();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_assimp_post_processing)->Unit(benchmark::kMillisecond)->Iterations(3);

// One sorted-transparent mesh of 1 M triangles with centroids spread through a box.
GpuIndexedMesh sorted_mesh() {
  constexpr std::uint32_t triangles = 1'000'000;
  GpuIndexedMesh mesh;
  mesh.flags.sorted_transparent = true;
  auto indices = std::make_shared<TriangleIndexList>(3 * triangles);
  for (std::uint32_t i = 0; i < 3 * triangles; ++i) (*indices)[i] = i;
  mesh.cpu_indices = indices;
  mesh.index_count = 3 * triangles;
  std::mt19937 random(7);
  std::uniform_real_distribution<float> along(-50, 50);
  mesh.centroids.resize(triangles);
  for (Vec3& c : mesh.centroids) c = {along(random), along(random), along(random)};
  return mesh;
}

void BM_korvaine_sort_transparent_meshes(benchmark::State& state) {
  std::vector<GpuIndexedMesh> meshes;
  meshes.push_back(sorted_mesh());
  const std::vector<MeshTransform> transforms(1);
  std::vector<std::uint32_t> order;
  const gpu::Queue no_queue;  // the mesh has no index buffer: nothing is written
  for (auto _ : state) {
    sort_transparent_meshes(no_queue, meshes, transforms, {0.3f, -0.5f, 0.8f}, order);
    benchmark::DoNotOptimize(meshes[0].sorted_indices.data());
  }
}
BENCHMARK(BM_korvaine_sort_transparent_meshes)->Unit(benchmark::kMillisecond);

void BM_std_sort_entries(benchmark::State& state) {
  const GpuIndexedMesh mesh = sorted_mesh();
  const Vec3 d{0.3f, -0.5f, 0.8f};
  std::vector<SortEntry> keyed(mesh.centroids.size());
  for (std::size_t t = 0; t < keyed.size(); ++t) {
    const Vec3& c = mesh.centroids[t];
    keyed[t] = {c[0] * d[0] + c[1] * d[1] + c[2] * d[2],
                {std::uint32_t(3 * t), std::uint32_t(3 * t + 1), std::uint32_t(3 * t + 2)}};
  }
  std::vector<SortEntry> entries;
  for (auto _ : state) {
    state.PauseTiming();
    entries = keyed;
    state.ResumeTiming();
    std::sort(entries.begin(), entries.end(), [](const SortEntry& a, const SortEntry& b) {
      return sortable_key_bits(a.key) > sortable_key_bits(b.key);
    });
    benchmark::DoNotOptimize(entries.data());
  }
}
BENCHMARK(BM_std_sort_entries)->Unit(benchmark::kMillisecond);

}  // namespace
