// Changed versions of a prepared scene without a new build: the edited default material
// (refresh_edited_materials), hidden CAD solids (transforms_with_hidden_solids), a rigid
// animation frame (animated_mesh_transforms) and a deforming one (animated_scene_frame). Each
// shares what did not change and stamps what did with a fresh upload generation, so the
// renderer uploads again only the changed part.
//
// The material refresh and the hidden solids run on the GUI thread, the animation operations on
// the animation worker. A published SceneGpuData is never changed while someone else holds it:
// the refresh edits in place only when its handle holds the only reference, else it copies.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "apps/korvaine/src/document/default_material.h"
#include "apps/korvaine/src/gpu_3d_renderer/scene_gpu_data.h"
#include "libs/base/result.h"

namespace korvaine::gpu_3d_renderer {

// Rewrites the editable (default-material) records and the material words of the batches that
// use them from the user's default material, and the batches' transparent and refractive flags.
// Nothing changes, the generation included, when the records and words already match.
void refresh_edited_materials(RendererScene& scene, const document::DefaultMaterial3d& settings);

// A copy of the handle whose transform set zeroes every record of each hidden mesh's instance
// range (a zero model matrix draws nothing); indices past the scene's meshes are ignored.
RendererScene transforms_with_hidden_solids(const RendererScene& scene,
                                            const std::unordered_set<std::uint32_t>& hidden);

// The scene with a new transform set: identity, then the given per-mesh records.
RendererScene animated_mesh_transforms(std::span<const MeshTransform> transforms,
                                       const RendererScene& scene);

// New vertex positions and normals of one animated mesh, three f32 each per source vertex.
struct AnimatedMeshVertices {
  std::vector<float> positions;
  std::vector<float> normals;
};
// Per scene mesh; an empty entry leaves that mesh as it is.
using AnimatedVertexFrame = std::vector<std::optional<AnimatedMeshVertices>>;

// The scene with new scene data whose batches of animated meshes take the new positions and
// normals (of their source vertices, for as many vertices as the batch has source ids). A source
// vertex outside the new lists fails: "Animation frame: vertex 12 of mesh 2 is outside its 10
// new positions".
base::Result<RendererScene> animated_scene_frame(const AnimatedVertexFrame& frame,
                                                 const RendererScene& scene);

}  // namespace korvaine::gpu_3d_renderer
