// Pieces of the scene builder shared with the deformer code and the tests of the reader:
// node transforms as FBX defines them and the deformation of a mesh at the file's pose.
#pragma once

#include <cstddef>
#include <functional>

#include "formats/fbx/fbx_scene.h"

namespace korvaine::fbx::detail {

// A node's world matrix with its world rotation and scale kept apart, which the inherit types
// other than RSrs need.
struct NodeWorld {
  Matrix4 matrix;
  Matrix4 rotation;
  Vec3 scale{1, 1, 1};
};

Matrix4 euler_rotation(const Vec3& degrees, int order);
// T · Roff · Rp · Rpre · R · Rpost⁻¹ · Rp⁻¹ · Soff · Sp · S · Sp⁻¹; `rotation_part` gets
// Rpre · R · Rpost⁻¹.
Matrix4 local_transform(const FbxNodeTransform& transform, Matrix4* rotation_part);
// Gt · Gr · Gs.
Matrix4 geometric_transform(const FbxNodeTransform& transform);
// RSrs: parent · local. RrSs: the origin through the parent, then the parent's world rotation,
// the local rotation part, the parent's world scale and the local scaling part. Rrs: as RrSs
// without the parent's scale.
NodeWorld compose_world(const NodeWorld& parent, const FbxNodeTransform& transform,
                        FbxInheritType inherit);

// Runs body(i) for every i below count, possibly at the same time; empty: in order.
using ParallelFor = std::function<void(std::size_t count, const std::function<void(std::size_t)>& body)>;

// Fills skinned_position and skinned_normal of `mesh` from its blend shapes (at their
// DeformPercent) and then its skin clusters (at the bones' node_to_world); `node` is the node
// the mesh belongs to, whose geometry_to_world places unweighted vertices. Large meshes are
// skinned in vertex ranges through `parallel_for`, with the same result.
void apply_deformers_at_pose(const FbxScene& scene, FbxMesh& mesh, const FbxNode& node,
                             const ParallelFor& parallel_for);

}  // namespace korvaine::fbx::detail
