// Small numeric kernels of the importers: the cubic Hermite interpolation of glTF animation and
// the placement of a 3MF triangle. Plain values in and out; none fails. Any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace korvaine::geometry {

using Vec3d = std::array<double, 3>;
using Vec3f = std::array<float, 3>;
using Matrix4d = std::array<double, 16>;  // column-major

// Each point scaled by `scale`, then mapped by the affine part of `m` (the fourth row unused).
std::array<Vec3d, 3> transform_triangle_3d(const std::array<Vec3d, 3>& triangle, double scale,
                                           const Matrix4d& m);

// The cubic Hermite interpolation of glTF animation:
// (2t³ − 3t² + 1)·v_a + (t³ − 2t² + t)·Δ·out_a + (−2t³ + 3t²)·v_b + (t³ − t²)·Δ·in_b.
float cubic_hermite(float value_a, float out_tangent_a, float value_b, float in_tangent_b, float t,
                    float delta);

// The cubic Hermite interpolation for morph weights from two key items (in-tangent, value, out-tangent
// lists) with the key time gap; one value per weight in [first, last) present in all lists.
struct CubicKey {
  std::span<const float> in_tangents;
  std::span<const float> values;
  std::span<const float> out_tangents;
};
std::vector<float> interpolate_cubic_weights(const CubicKey& previous, const CubicKey& next,
                                             float s, float dt, std::size_t first,
                                             std::size_t last);

}  // namespace korvaine::geometry
