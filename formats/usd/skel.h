// Skeletal queries over a composed stage: the skeleton query (joints, bind and rest
// transforms, topology), the skinning query of a prim with SkelBindingAPI, the joint mapper
// between two joint orders, and linear-blend and rigid skinning.
//
// Matrices are the row-vector 4 × 4 f64 matrices of xform.h (p · M; A then B is A · B).
//
// Topology: the parent of joint i is the joint whose path is the parent path of joint i's path
// ("A/B" is the parent of "A/B/C"), or none (a root). Parents must come before their children.
//
// Skel-space transform of joint i: S_i = L_i · S_parent(i) (S_i = L_i for a root), from the
// joint-local transforms L along the parent chain.
// Skinning transform of joint i: K_i = inverse(B_i) · S_i · R, with B_i the joint's bind
// transform and R the skeleton's root placement (the world transform that places it).
// Linear-blend skinning of point p with influences (j_k, w_k), k < elementSize:
//   p′ = Σ_k w_k · (p · G · K_{j_k}), G the geomBindTransform.
// Rigid (constant interpolation): one set of influences for the whole prim; every point
// becomes p · G · Σ_k w_k · K_{j_k}.
// Weights are used as authored: not renormalised, and a point whose weights do not sum to one
// moves towards the origin accordingly.
//
// Pure functions of their inputs (the queries read the stage when built); the thread rules of
// the stage apply to the builders, skinning itself may run on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "formats/usd/stage.h"
#include "formats/usd/xform.h"
#include "libs/base/result.h"

namespace korvaine::usd {

struct SkeletonQuery {
  Path skeleton;
  std::vector<std::string> joints;         // joint paths as authored ("Hips/Spine")
  std::vector<Matrix4d> bind_transforms;   // as authored (counts checked by the caller)
  std::vector<Matrix4d> rest_transforms;   // as authored
  std::vector<std::int32_t> parents;       // per joint, −1 for a root
  // Empty when the topology is valid; else why not ("joint 2 (A/B) has its parent 3 after it").
  std::string topology_error;
};

// Reads `joints`, `bindTransforms` and `restTransforms` of a Skeleton prim (missing ones are
// empty) and derives the topology. Fails with "<prim> is not a Skeleton", "joint <i> has an
// invalid path \"<text>\"" or the value type texts of the attributes.
base::Result<SkeletonQuery> build_skeleton_query(const Prim& skeleton);

// S_i for every joint from joint-local transforms (one per joint, in skeleton order).
std::vector<Matrix4d> skel_space_transforms(const SkeletonQuery& query, std::span<const Matrix4d> locals);
// K_i for every joint; fails with "bind transform of joint <i> is singular".
base::Result<std::vector<Matrix4d>> skinning_transforms(const SkeletonQuery& query, std::span<const Matrix4d> locals,
                                                        const Matrix4d& root_placement);

enum class SkinningInterpolation : std::uint8_t { vertex, constant };

struct SkinningQuery {
  Path prim;
  std::vector<std::int32_t> joint_indices;
  std::vector<float> joint_weights;
  std::uint32_t element_size = 1;
  SkinningInterpolation interpolation = SkinningInterpolation::vertex;
  Matrix4d geom_bind_transform = identity_matrix();
};

// Reads primvars:skel:jointIndices and primvars:skel:jointWeights (with their elementSize and
// interpolation, taken from the indices, else the weights), and
// primvars:skel:geomBindTransform (identity when absent). Fails with "<prim> has no
// SkelBindingAPI", "elementSize <n> of <attribute> is not positive", "interpolation \"<x>\" of
// <attribute> is neither vertex nor constant" or a value type text.
base::Result<SkinningQuery> build_skinning_query(const Prim& prim);

// For each joint of `to`, its index in `from`, or −1 when `from` has no joint of that name.
std::vector<std::int32_t> map_joints(std::span<const std::string> from, std::span<const std::string> to);

// Linear-blend skinning of `points` (vertex interpolation: elementSize influences per point).
// Influences whose joint index is out of range or negative are skipped; a point without a
// complete set of influences keeps p · G.
std::vector<std::array<double, 3>> skin_points_linear(std::span<const std::array<float, 3>> points,
                                                      const SkinningQuery& skinning,
                                                      std::span<const Matrix4d> skinning_transforms);
// The rigid transform G · Σ w_k · K_{j_k} of a constant-interpolation binding.
Matrix4d rigid_skinning_transform(const SkinningQuery& skinning, std::span<const Matrix4d> skinning_transforms);

}  // namespace korvaine::usd
