// The FBX scene conversion: every visible node's light and mesh become scene lights, one
// triangle mesh per (node, material) bucket in world space, and coloured line segments from
// two-index faces, under the scene-wide vertex, triangle and light limits. Pure function of its
// inputs; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "apps/korvaine/src/document/scene.h"
#include "formats/fbx/fbx_animation.h"
#include "formats/fbx/fbx_scene.h"
#include "libs/base/result.h"

namespace korvaine::document {

inline constexpr std::uint64_t fbx_max_vertices = 16'000'000;
inline constexpr std::uint64_t fbx_max_triangles = 20'000'000;

// Runs body(i) for every i below count, possibly at the same time.
using FbxParallelFor = std::function<void(std::size_t count, const std::function<void(std::size_t)>& body)>;

// One scene mesh that animation frames can recompute vertex by vertex: the face corner of every
// vertex of the scene mesh, in vertex order, and the node it was built from.
struct FbxMeshSource {
  std::vector<std::uint32_t> source_indices;
  std::uint32_t node = 0;        // index into FbxScene::nodes
  std::uint32_t mesh_index = 0;  // index into Scene3d::meshes
  std::uint64_t node_id = 0;     // the node's element id
};

// Face corners of one node's mesh joined into smooth-normal slots (hard edges unless the file
// marks them smooth).
struct FbxNormalMapping {
  std::vector<std::uint32_t> slots;  // one per face corner
  std::uint32_t slot_count = 0;
};

// What the first conversion records for the per-mesh rebuild of animation frames.
struct FbxRebuildCache {
  std::vector<FbxMeshSource> mesh_sources;
  std::map<std::uint32_t, FbxNormalMapping> normal_mappings;  // by node index
  bool rebuild_per_mesh = true;  // cleared by lights, lines and meshes without vertex normals
  bool no_shape_deformers = true;  // cleared by blend shapes and vertex caches
};

// Where a scene mesh came from: its node and the FBX material of its bucket (none: the default
// material).
struct FbxMeshOrigin {
  std::uint32_t node = 0;
  std::optional<std::uint32_t> material;  // index into FbxScene::materials
};

struct FbxConvertOptions {
  FbxParallelFor parallel_for;  // none: in order; the result is the same either way
  FbxRebuildCache* cache = nullptr;  // filled when given
  std::vector<FbxMeshOrigin>* origins = nullptr;  // one per scene mesh when given
  // An animation frame of the scene: its nodes, lights and deformed meshes replace the
  // scene's; a mesh the frame did not deform reads its stored control points.
  const fbx::FbxSceneFrame* frame = nullptr;
};

// The scene with `textures` moved in, or the first failure's text (nothing partial). Vertex
// numbers, triangle counts and the vertex and triangle limits are settled per mesh before any
// attribute is read, so a file breaking a limit fails before its attributes are checked.
base::Result<Scene3d> convert_fbx_meshes(const fbx::FbxScene& scene, std::vector<SceneTexture> textures,
                                         const FbxConvertOptions& options = {});
// The same, giving up each mesh's attribute arrays as soon as its last node has read them, so
// that the source and the result are not both whole in memory. The scene is left without them.
base::Result<Scene3d> convert_fbx_meshes(fbx::FbxScene&& scene, std::vector<SceneTexture> textures,
                                         const FbxConvertOptions& options = {});

}  // namespace korvaine::document
