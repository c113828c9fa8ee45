// Animated FBX: the import of a generated skinned file (a grid of 201,601 control points in quads,
// 60 bones along it, each control point weighted to its two nearest bones, two clips with 100
// keys on every rotation channel of every bone, zlib-compressed arrays), load_fbx_file with its
// rebuild cache against assimp's import of the same file (no post-processing; it reads the
// clusters and the curves), then frames at ten times on the fast path and on the full path.
// Compare the ratios, not the absolute times.
#include <assimp/Importer.hpp>
#include <assimp/scene.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>

#include "apps/korvaine/src/document/fbx/fbx_animation.h"
#include "apps/korvaine/src/document/fbx/fbx_import.h"
#include "tests/formats/fbx/fbx_test_writer.h"
#include "tests/support/temp_folder.h"

namespace {
namespace fs = std::filesystem;
using namespace korvaine::test_support::fbx_writer;
using korvaine::document::FbxAnimationData;

constexpr int side = 448;  // quads per side: (side + 1)² control points
constexpr int bones = 60;
constexpr int keys = 100;

std::vector<std::uint8_t> skinned_file() {
  SceneWriter w;
  w.up_axis = 2, w.front_axis = 1, w.front_sign = -1;
  std::vector<std::int64_t> bone_ids;
  for (int b = 0; b < bones; ++b) {
    const double x = (b + 0.5) * side / bones;
    bone_ids.push_back(w.add_model("Bone" + std::to_string(b), 0, {vector_property("Lcl Translation", x, 0, 0)}, "LimbNode"));
  }
  std::int64_t body = w.add_model("Sheet", 0);
  MeshData mesh;
  for (int y = 0; y <= side; ++y) {
    for (int x = 0; x <= side; ++x) mesh.vertices.insert(mesh.vertices.end(), {double(x), double(y), 0.0});
  }
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      std::int32_t a = y * (side + 1) + x, b = a + 1, c = a + side + 2, d = c - 1;
      mesh.polygon.insert(mesh.polygon.end(), {a, b, c, ~d});
      for (int k = 0; k < 4; ++k) mesh.normals.insert(mesh.normals.end(), {0.0, 0.0, 1.0});
    }
  }
  std::int64_t geometry = w.add_mesh(body, mesh);
  // Each control point is split between the two bones nearest along x.
  std::vector<std::vector<std::int32_t>> vertices(bones);
  std::vector<std::vector<double>> weights(bones);
  for (int y = 0; y <= side; ++y) {
    for (int x = 0; x <= side; ++x) {
      const double at = double(x) * bones / side - 0.5;
      const int lo = std::clamp(static_cast<int>(std::floor(at)), 0, bones - 1), hi = std::min(lo + 1, bones - 1);
      const double t = std::clamp(at - lo, 0.0, 1.0);
      const std::int32_t v = y * (side + 1) + x;
      vertices[lo].push_back(v), weights[lo].push_back(hi == lo ? 1.0 : 1.0 - t);
      if (hi != lo) vertices[hi].push_back(v), weights[hi].push_back(t);
    }
  }
  add_skin(w, geometry, bone_ids, vertices, weights);
  for (int clip = 0; clip < 2; ++clip) {
    std::int64_t stack = add_anim_stack(w, clip == 0 ? "Wave" : "Roll", 0, 4);
    std::int64_t layer = add_anim_layer(w, stack);
    for (int b = 0; b < bones; ++b) {
      std::vector<std::optional<CurveKeys>> curves;
      for (int channel = 0; channel < 3; ++channel) {
        CurveKeys c;
        c.flags = 0x8;
        for (int k = 0; k < keys; ++k) {
          c.times_s.push_back(4.0 * k / (keys - 1));
          c.values.push_back(static_cast<float>(20 * std::sin(0.3 * b + 0.2 * k + channel + clip)));
        }
        curves.push_back(std::move(c));
      }
      animate_property(w, layer, bone_ids[b], "Lcl Rotation", {"d|X", "d|Y", "d|Z"}, {0, 0, 0}, curves);
    }
  }
  return w.binary(true);
}

struct Input {
  korvaine::test_support::TempFolder folder;
  fs::path path;
  std::shared_ptr<const FbxAnimationData> state, full;
  Input() {
    path = folder.file("skinned.fbx", skinned_file());
    auto content = korvaine::document::load_fbx_file(path);
    if (content.failed() || !content.animation) std::abort();
    state = std::get<std::shared_ptr<const FbxAnimationData>>(content.animation->source);
    if (!state->cache) std::abort();
    auto copy = std::make_shared<FbxAnimationData>(*state);
    copy->cache.reset();
    full = std::move(copy);
  }
};

Input& input() {
  static Input instance;
  return instance;
}

void BM_fbx_skinned_import_korvaine(benchmark::State& state) {
  Input& in = input();
  for (auto _ : state) {
    auto content = korvaine::document::load_fbx_file(in.path);
    if (content.failed()) std::abort();
    benchmark::DoNotOptimize(content);
  }
}

void BM_fbx_skinned_import_assimp(benchmark::State& state) {
  Input& in = input();
  for (auto _ : state) {
    Assimp::Importer importer;
    const aiScene* scene = importer.ReadFile(in.path.string(), 0);
    if (!scene) std::abort();
    benchmark::DoNotOptimize(scene);
  }
}

void frames(benchmark::State& state, const FbxAnimationData& data, std::size_t kind) {
  for (auto _ : state) {
    for (int k = 0; k < 10; ++k) {
      auto frame = korvaine::document::evaluate_fbx_animation(data, 0.77f * static_cast<float>(k));
      if (frame.index() != kind) std::abort();
      benchmark::DoNotOptimize(frame);
    }
  }
}

void BM_fbx_ten_frames_fast_path(benchmark::State& state) {
  frames(state, *input().state, 2);  // vertex updates
}

void BM_fbx_ten_frames_full_path(benchmark::State& state) {
  frames(state, *input().full, 0);  // whole scene
}

BENCHMARK(BM_fbx_skinned_import_korvaine)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_fbx_skinned_import_assimp)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_fbx_ten_frames_fast_path)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_fbx_ten_frames_full_path)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
