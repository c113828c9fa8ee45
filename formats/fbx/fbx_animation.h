// Animation over an FbxScene: curve values at a time, the animated properties of one stack with
// its layers combined, node matrices and visibility recomputed as the reader computes them at
// load, and skins and blend shapes applied at a frame.
//
// Layers are applied in stack order over the value the file sets (the static property). With w
// the layer's weight / 100 and v the layer's value (a channel without a curve takes its curve
// node's default):
//   - override (and override-passthrough): value = value + w · (v − value);
//   - additive: value = value + w · v, except scaling, which multiplies: value · (1 + w · (v − 1)).
// The first layer always overrides. Visibility is on when its value is at least 0.5.
//
// Pure functions of their inputs: the scene is only read, so frames may be evaluated on several
// threads at once. None can fail.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "formats/fbx/fbx_scene.h"

namespace korvaine::fbx {

// The value of `curve` at `time_s` (seconds): the default without keys, the first key's value
// before it and the last one's after it. Between keys k and k + 1 the segment's interpolation
// is k's: constant keeps k's value (the next key's with the constant-next flag 0x100), linear
// interpolates, cubic follows the Bezier segment through (t_k, v_k), (t_k + a·Δt, v_k + a·Δt·s_k),
// (t_k+1 − b·Δt, v_k+1 − b·Δt·s'_k+1), (t_k+1, v_k+1), with a and b the tangent weights and s the
// slopes stored with k, solved for the time. Equal key times make a step to the later key.
double evaluate_fbx_curve(const FbxAnimCurve& curve, double time_s);

// A mesh's positions and normals with its deformers applied, laid out as FbxMesh's skinned
// attributes (positions per control point through the position indices, normals per corner).
struct FbxMeshPose {
  FbxCornerAttribute<3> position;
  FbxCornerAttribute<3> normal;
  bool is_local = true;  // clear: already in world space (a skin moved it)
};

struct FbxEvaluateOptions {
  bool deformers = true;  // apply skins and blend shapes at the frame (FbxSceneFrame::meshes)
};

// What one frame changes; everything else is read from the scene it was evaluated from.
struct FbxSceneFrame {
  std::vector<FbxNode> nodes;   // with transforms, matrices and visibility at the time
  std::vector<FbxLight> lights;  // with colour and intensity at the time
  std::vector<double> blend_percent;  // per FbxScene::blend_channels
  // Per FbxScene::meshes: the deformed mesh for every mesh with deformers when the options ask,
  // else none (the mesh's control points as stored).
  std::vector<std::optional<FbxMeshPose>> meshes;
};

// The scene at `time_s` of animation stack `stack` (an index into anim_stacks; an index out of
// range animates nothing).
FbxSceneFrame evaluate_fbx_scene(const FbxScene& scene, std::uint32_t stack, double time_s,
                                 const FbxEvaluateOptions& options = {});

// The skins `skins` of a mesh (indices into scene.skins) with the bones placed by `nodes`,
// ready to give each control point its matrix: the clusters' bone_to_world · geometry_to_bone
// blended by the weights normalised per control point, as the first skin's type says. A
// control point no cluster moves gets `fallback` (its node's geometry_to_world). The clusters
// are read once, when it is made; it keeps no reference to its arguments.
class FbxSkinBlend {
 public:
  FbxSkinBlend(const FbxScene& scene, std::span<const std::uint32_t> skins, std::span<const FbxNode> nodes,
               std::size_t vertex_count, const Matrix4& fallback);
  // Control point v's matrix; v is below the vertex count.
  Matrix4 matrix(std::size_t v) const;

  // A cluster matrix split for dual-quaternion blending.
  struct RigidParts {
    std::array<double, 4> real{0, 0, 0, 1};  // x, y, z, w
    std::array<double, 4> dual{0, 0, 0, 0};
    Matrix4 stretch;
  };

 private:
  struct Influence {
    std::uint32_t cluster;
    double weight;
  };
  Matrix4 fallback_;
  std::vector<Matrix4> cluster_matrix_;
  std::vector<RigidParts> cluster_parts_;  // when quaternions blend
  FbxSkinningType type_ = FbxSkinningType::Linear;
  std::vector<double> shares_;  // Blended: the first skin's share per control point, or empty
  // The influences of every control point, packed: offsets_[v] .. offsets_[v + 1] in influences_.
  std::vector<std::size_t> offsets_;
  std::vector<Influence> influences_;
};

// One matrix per control point, as FbxSkinBlend gives them.
std::vector<Matrix4> fbx_skin_vertex_matrices(const FbxScene& scene, std::span<const std::uint32_t> skins,
                                              std::span<const FbxNode> nodes, std::size_t vertex_count,
                                              const Matrix4& fallback);

// The mesh with its blend shapes at `blend_percent` (indexed like FbxScene::blend_channels;
// empty: every channel's own DeformPercent) and then its skins at the bones of `nodes`; `node`
// is the mesh's node in `nodes`.
FbxMeshPose deform_fbx_mesh(const FbxScene& scene, const FbxMesh& mesh, std::span<const FbxNode> nodes,
                            const FbxNode& node, std::span<const double> blend_percent);

}  // namespace korvaine::fbx
