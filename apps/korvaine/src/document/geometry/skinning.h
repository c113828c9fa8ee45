// Linear-blend skinning of one vertex, shared by the skinned-mesh importers (glTF, COLLADA):
// the vertex moved by the matrix of each of its joint influences, blended by the influence
// weights, in f32 or f64. Header-only, since the importers call it once per vertex in their
// hottest loops. Pure; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

namespace korvaine::geometry {

// Column-major: element (r, c) at 4c + r; the fourth row is not read.
template <class Scalar>
using SkinMatrix = std::array<Scalar, 16>;

// One joint influence of a vertex: an index into the joint matrices and its weight.
template <class Scalar>
struct JointInfluence {
  std::int32_t joint = -1;
  Scalar weight = 0;
};

// What the joint matrices move: a point (the whole affine map) or a direction such as a normal
// or a tangent (the 3×3 part alone; the result is not renormalised).
enum class SkinnedValue { point, direction };

// The rules in which the importers differ. The number of influences per vertex is the length
// of the list each call is given.
template <class Scalar>
struct SkinningRules {
  SkinnedValue value = SkinnedValue::point;
  // A bind-shape matrix that the joint matrices already include (COLLADA). When set, an
  // influence with a negative joint moves the vertex by this matrix alone, and the rest value
  // is bind_shape · v. When null, a negative joint is skipped like an out-of-range one, and the
  // rest value is v.
  const SkinMatrix<Scalar>* bind_shape = nullptr;
};

// M · v, the translation applied to a point only.
template <class Scalar>
std::array<Scalar, 3> skin_transform(const SkinMatrix<Scalar>& m, const std::array<Scalar, 3>& v,
                                     SkinnedValue value) {
  if (value == SkinnedValue::direction) {
    return {m[0] * v[0] + m[4] * v[1] + m[8] * v[2], m[1] * v[0] + m[5] * v[1] + m[9] * v[2],
            m[2] * v[0] + m[6] * v[1] + m[10] * v[2]};
  }
  return {m[0] * v[0] + m[4] * v[1] + m[8] * v[2] + m[12],
          m[1] * v[0] + m[5] * v[1] + m[9] * v[2] + m[13],
          m[2] * v[0] + m[6] * v[1] + m[10] * v[2] + m[14]};
}

namespace skinning_detail {

template <class Scalar>
std::array<Scalar, 3> linear_blend(const std::array<Scalar, 3>& v,
                                   std::span<const JointInfluence<Scalar>> influences,
                                   std::span<const SkinMatrix<Scalar>> joint_matrices,
                                   const SkinningRules<Scalar>& rules) {
  const std::array<Scalar, 3> rest =
      rules.bind_shape ? skin_transform(*rules.bind_shape, v, rules.value) : v;
  std::array<Scalar, 3> sum{0, 0, 0};
  Scalar weight_sum = 0;
  for (const JointInfluence<Scalar>& influence : influences) {
    if (!(influence.weight > 0)) continue;
    std::array<Scalar, 3> moved;
    if (influence.joint >= 0 && static_cast<std::size_t>(influence.joint) < joint_matrices.size()) {
      moved =
          skin_transform(joint_matrices[static_cast<std::size_t>(influence.joint)], v, rules.value);
    } else if (influence.joint < 0 && rules.bind_shape) {
      moved = rest;
    } else {
      continue;
    }
    for (int c = 0; c < 3; ++c) sum[c] += influence.weight * moved[c];
    weight_sum += influence.weight;
  }
  if (weight_sum > std::numeric_limits<Scalar>::epsilon()) {
    return {sum[0] / weight_sum, sum[1] / weight_sum, sum[2] / weight_sum};
  }
  return rest;
}

}  // namespace skinning_detail

// Σ wᵢ · (Mᵢ · v) / Σ wᵢ over the influences with a positive weight whose joint names a matrix
// (the others are skipped); the rest value when Σ wᵢ is at most the scalar type's epsilon, so
// a vertex without usable influences stays put. Each sum is taken in influence order, in the
// precision of the values given.
inline std::array<float, 3> skin_linear_blend(const std::array<float, 3>& v,
                                              std::span<const JointInfluence<float>> influences,
                                              std::span<const SkinMatrix<float>> joint_matrices,
                                              const SkinningRules<float>& rules = {}) {
  return skinning_detail::linear_blend(v, influences, joint_matrices, rules);
}
inline std::array<double, 3> skin_linear_blend(const std::array<double, 3>& v,
                                               std::span<const JointInfluence<double>> influences,
                                               std::span<const SkinMatrix<double>> joint_matrices,
                                               const SkinningRules<double>& rules = {}) {
  return skinning_detail::linear_blend(v, influences, joint_matrices, rules);
}

}  // namespace korvaine::geometry
