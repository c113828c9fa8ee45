// Animated glTF: the import of a generated skinned GLB (a 708 × 708 vertex grid, about
// 500,000 vertices and 1,000,000 triangles, four influences per vertex over a chain of 40
// joints, one clip of 40 rotation channels with 100 keys each), clips and animation sources
// included, against assimp's import of the same file (no post-processing; it reads the skin and
// the clip too); then the time of one animated frame on the fast path (new vertices from the
// animation sources) and on the full path (the whole scene rebuilt). Wall-clock time, since
// both the import and the fast path spread their work over threads.
#include <assimp/Importer.hpp>
#include <assimp/scene.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>

#include "apps/korvaine/src/document/gltf/gltf_animation.h"
#include "tests/apps/korvaine/src/document/gltf/gltf_animation_fixtures.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using korvaine::gltf::testing::add_channel;
using korvaine::gltf::testing::add_times;
using korvaine::gltf::testing::GltfWriter;
using json = nlohmann::json;

// Vertices per side, not quads: 707 × 707 quads give 999,698 triangles.
constexpr std::uint32_t grid = 708;
constexpr std::uint32_t joint_count = 40;
constexpr std::uint32_t key_count = 100;

std::vector<std::uint8_t> skinned_glb() {
  GltfWriter w;
  std::vector<float> positions, normals, weights;
  std::vector<std::uint8_t> joints;
  positions.reserve(std::size_t{grid} * grid * 3);
  for (std::uint32_t r = 0; r < grid; ++r) {
    // Rows are spread over the chain: each row follows the two joints around its height.
    const float height = float(r) / float(grid - 1) * float(joint_count - 1);
    // Heights run from 0 to 39, the bind heights of the joints. Row 100 has height about 5.52, so
    // j0 = 5, j1 = 6, j2 = 4, j3 = 7 and f is about 0.52. The clamps keep the indices inside the
    // chain: the last row gets 39, 39, 38, 39, and row 0 uses joint 0 for both j0 and j2.
    const auto j0 = static_cast<std::uint8_t>(std::floor(height));
    const auto j1 = static_cast<std::uint8_t>(std::min<std::uint32_t>(j0 + 1, joint_count - 1));
    const auto j2 = static_cast<std::uint8_t>(j0 > 0 ? j0 - 1 : 0);
    const auto j3 = static_cast<std::uint8_t>(std::min<std::uint32_t>(j0 + 2, joint_count - 1));
    const float f = height - float(j0);
    for (std::uint32_t c = 0; c < grid; ++c) {
      positions.insert(positions.end(), {float(c) / float(grid - 1), height, 0});
      normals.insert(normals.end(), {0, 0, 1});
      joints.insert(joints.end(), {j0, j1, j2, j3});
      // The two joints around the row share 0.8 by distance and the outer two take 0.1 each, so
      // the weights sum to 1 for any f. Row 100 gets about 0.39, 0.41, 0.1 and 0.1.
      weights.insert(weights.end(), {0.8f * (1 - f), 0.8f * f, 0.1f, 0.1f});
    }
  }
  std::vector<std::uint32_t> indices;
  indices.reserve(std::size_t{grid - 1} * (grid - 1) * 6);
  for (std::uint32_t r = 0; r + 1 < grid; ++r) {
    for (std::uint32_t c = 0; c + 1 < grid; ++c) {
      // d lies above a and e above b. Both triangles run counter-clockwise seen from +z, which
      // agrees with the normals.
      const std::uint32_t a = r * grid + c, b = a + 1, d = a + grid, e = d + 1;
      indices.insert(indices.end(), {a, b, e, a, e, d});
    }
  }
  json primitive;
  primitive["attributes"]["POSITION"] = w.add_data(positions, 5126, "VEC3", 3);
  primitive["attributes"]["NORMAL"] = w.add_data(normals, 5126, "VEC3", 3);
  primitive["attributes"]["JOINTS_0"] = w.add_data(joints, 5121, "VEC4", 4);
  primitive["attributes"]["WEIGHTS_0"] = w.add_data(weights, 5126, "VEC4", 4);
  primitive["indices"] = w.add_data(indices, 5125, "SCALAR", 1);
  const std::uint32_t mesh = w.push("meshes", {{"primitives", {primitive}}});
  // The chain: joint 0 at the origin, each further joint one unit above its parent.
  std::vector<std::uint32_t> chain;
  for (std::uint32_t j = 0; j < joint_count; ++j) {
    // Translations are relative to the parent, so the unit steps add up and joint j rests at y =
    // j, in the same units as the row heights.
    json node = {{"translation", {0, j == 0 ? 0 : 1, 0}}};
    chain.push_back(w.push("nodes", node));
    // The parent was pushed in the previous pass, so its node already exists and can be linked by
    // index.
    if (j > 0) w.root["nodes"][chain[j - 1]]["children"] = {chain[j]};
  }
  std::vector<float> inverse_bind;
  for (std::uint32_t j = 0; j < joint_count; ++j) {
    // glTF matrices are column-major, so the translation sits in elements 12 to 14. Moving by -j
    // undoes the joint's rest position: for joint 5, +5 and -5 cancel, and the unanimated pose
    // leaves the grid where it was built. Changing the spacing of the chain means changing this
    // too.
    inverse_bind.insert(inverse_bind.end(), {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, -float(j), 0, 1});
  }
  const std::uint32_t skin = w.push("skins", {{"joints", chain}, {"inverseBindMatrices", w.add_data(inverse_bind, 5126, "MAT4", 16)}});
  const std::uint32_t skinned = w.push("nodes", {{"mesh", mesh}, {"skin", skin}});
  // The mesh node and the first joint are both scene roots; the other joints are reached through
  // their parents.
  w.push("scenes", {{"nodes", {skinned, chain[0]}}});
  w.root["scene"] = 0;
  std::vector<float> times(key_count);
  // Keys are 1/30 s apart, so the last one, k = 99, is at 3.3 s.
  for (std::uint32_t k = 0; k < key_count; ++k) times[k] = float(k) / 30.0f;
  // One time accessor serves the rotation channels of all 40 joints.
  const std::uint32_t input = add_times(w, times);
  json animation = json::object();
  for (std::uint32_t j = 0; j < joint_count; ++j) {
    std::vector<float> rotations;
    for (std::uint32_t k = 0; k < key_count; ++k) {
      const float angle = 0.05f * std::sin(float(k) * 0.2f + float(j));
      // A quaternion in x, y, z, w order for a turn about x. The half angle's sine and cosine keep
      // it at unit length, as glTF requires of rotations. The angle stays within 0.05 radians, and
      // adding j to the phase makes the bend travel along the chain.
      rotations.insert(rotations.end(), {std::sin(angle / 2), 0, 0, std::cos(angle / 2)});
    }
    add_channel(w, animation, chain[j], "rotation", input, w.add_data(rotations, 5126, "VEC4", 4), "LINEAR");
  }
  w.push("animations", animation);
  return w.glb();
}

// The folder is a member so that the file stays available while the static instance lives; the
// benchmarks keep a reference to path.
struct Input {
  korvaine::test_support::TempFolder folder;
  fs::path path;
  Input() { path = folder.file("skinned walk.glb", skinned_glb()); }
};

const Input& input() {
  static const Input in;
  return in;
}

void BM_gltf_animated_import_korvaine(benchmark::State& state) {
  const fs::path& path = input().path;
  std::size_t vertices = 0;
  for (auto _ : state) {
    auto content = korvaine::document::load_gltf_file(path);
    // A missing clip counts as a failure, so an import that dropped the animation is not timed as
    // a fast one.
    if (content.failed() || !content.animation) {
      state.SkipWithError(content.failed() ? content.error.c_str() : "no animation");
      return;
    }
    // Read inside the loop because content is destroyed with each iteration. Positions are flat
    // floats, three per vertex.
    vertices = content.scene->meshes[0].positions.size() / 3;
    benchmark::DoNotOptimize(content);
  }
  state.counters["vertices"] = double(vertices);
}
BENCHMARK(BM_gltf_animated_import_korvaine)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

void BM_gltf_animated_import_assimp(benchmark::State& state) {
  const fs::path& path = input().path;
  std::size_t bones = 0, channels = 0;
  for (auto _ : state) {
    Assimp::Importer importer;
    const aiScene* scene = importer.ReadFile(path.string(), 0);
    if (!scene || scene->mNumMeshes == 0 || scene->mNumAnimations == 0) {
      state.SkipWithError("assimp could not read the file");
      return;
    }
    // The counts are copied out because the scene dies with its importer at the end of the
    // iteration. They show that the skin and the channels were really read.
    bones = scene->mMeshes[0]->mNumBones;
    channels = scene->mAnimations[0]->mNumChannels;
    benchmark::DoNotOptimize(scene);
  }
  state.counters["bones"] = double(bones);
  state.counters["channels"] = double(channels);
}
BENCHMARK(BM_gltf_animated_import_assimp)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

// Imports the file once and keeps just the animation source. The shared pointer holds it alive
// after the imported content is gone, and both frame benchmarks use the same one.
std::shared_ptr<const korvaine::document::GltfAnimationSource> animation_source() {
  static const auto source = [] {
    auto content = korvaine::document::load_gltf_file(input().path);
    if (content.failed() || !content.animation) std::abort();
    return std::get<std::shared_ptr<const korvaine::document::GltfAnimationSource>>(content.animation->source);
  }();
  return source;
}

void frame(benchmark::State& state, bool rebuild) {
  // Fetched before the loop, so the import is not part of the frame time.
  auto source = animation_source();
  float t = 0;
  for (auto _ : state) {
    auto result = korvaine::document::evaluate_gltf_animation(*source, t, {.rebuild_scene = rebuild});
    if (std::holds_alternative<korvaine::document::AnimationError>(result)) {
      state.SkipWithError(std::get<korvaine::document::AnimationError>(result).text.c_str());
      return;
    }
    benchmark::DoNotOptimize(result);
    // Each iteration evaluates a new time, starting from 0. t is not wrapped here: step 198
    // reaches the last key at 3.3 s, and longer runs pass times beyond it.
    t += 1.0f / 60.0f;
  }
}

void BM_gltf_animated_frame_fast_path(benchmark::State& state) { frame(state, false); }
BENCHMARK(BM_gltf_animated_frame_fast_path)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

void BM_gltf_animated_frame_full_path(benchmark::State& state) { frame(state, true); }
BENCHMARK(BM_gltf_animated_frame_full_path)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

}  // namespace
