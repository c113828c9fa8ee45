// The FBX scene conversion: every visible node's light and mesh become scene lights, one
// triangle mesh per (node, material) bucket in world space, and coloured line segments from
// two-index faces, under the scene-wide vertex, triangle and light limits. Pure function of its
// inputs; safe from any thread.
#pragma once

#include <vector>

#include "apps/korvaine/src/document/scene.h"
#include "formats/fbx/fbx_scene.h"
#include "libs/base/result.h"

namespace korvaine::document {

inline constexpr std::uint64_t fbx_max_vertices = 16'000'000;
inline constexpr std::uint64_t fbx_max_triangles = 20'000'000;

// The scene with `textures` moved in, or the first failure's text (nothing partial).
base::Result<Scene3d> convert_fbx_meshes(const fbx::FbxScene& scene, std::vector<SceneTexture> textures);

}  // namespace korvaine::document
