// What an importer's animation evaluator returns for one playback time: a whole rebuilt scene,
// new per-mesh transforms, new per-mesh vertex positions and normals with the bounds of all
// animated positions, or an error text. Plain values, built on the animation worker and moved
// to the renderer-data build.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "apps/korvaine/src/document/scene.h"

namespace korvaine::document {

// One transform per scene mesh, in mesh order, with the bounds of the placed meshes when the
// evaluator computes them (empty otherwise).
struct AnimatedMeshTransforms {
  std::vector<MeshTransform> transforms;
  Bounds3d bounds;
};

// Positions and normals of one mesh, three f32 per vertex each, document axes.
struct AnimatedMeshVertices {
  std::vector<float> positions;
  std::vector<float> normals;
};

// One entry per scene mesh, stored at the mesh's index; an empty entry leaves that mesh as it is.
struct AnimatedVertexUpdates {
  std::vector<std::optional<AnimatedMeshVertices>> meshes;
  Bounds3d bounds;  // of every animated position
};

struct AnimationError {
  std::string text;
};

using AnimatedFrame = std::variant<Scene3d, AnimatedMeshTransforms, AnimatedVertexUpdates, AnimationError>;

}  // namespace korvaine::document
