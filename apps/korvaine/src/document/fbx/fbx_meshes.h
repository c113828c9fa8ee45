// The FBX scene conversion: every visible node's light and mesh become scene lights, one
// triangle mesh per (node, material) bucket in world space, and coloured line segments from
// two-index faces, under the scene-wide vertex, triangle and light limits. Pure function of its
// inputs; safe from any thread.
#pragma once

#include <functional>
#include <vector>

#include "apps/korvaine/src/document/scene.h"
#include "formats/fbx/fbx_scene.h"
#include "libs/base/result.h"

namespace korvaine::document {

inline constexpr std::uint64_t fbx_max_vertices = 16'000'000;
inline constexpr std::uint64_t fbx_max_triangles = 20'000'000;

// Runs body(i) for every i below count, possibly at the same time.
using FbxParallelFor = std::function<void(std::size_t count, const std::function<void(std::size_t)>& body)>;

struct FbxConvertOptions {
  FbxParallelFor parallel_for;  // none: in order; the result is the same either way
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
