/*
 * Blends a vertex's position or direction through its joints' matrices; the vertex index must lie
 * within both the joints and weights arrays.
 */
#include "apps/korvaine/src/document/gltf/gltf_skin.h"

#include <cmath>

namespace korvaine::document::gltf_detail {
namespace {

constexpr float epsilon = 1.1920929e-7f;  // 2^-23

// A zero, tiny, NaN or infinite length returns `up` unchanged, so the division never sees it.
std::array<float, 3> normalised_or_up(std::array<float, 3> v, std::array<float, 3> up) {
  float length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  if (std::isfinite(length) && length > epsilon) return {v[0] / length, v[1] / length, v[2] / length};
  return up;
}

}  // namespace

std::array<float, 3> skin_point(const SkinVertices& skin, std::size_t vertex,
                                std::array<float, 3> p) {
  return geometry::skin_linear_blend(
      p, gltf_vertex_influences(skin.joints[vertex], skin.weights[vertex]), skin.matrices);
}

std::array<float, 3> skin_normal(const SkinVertices& skin, std::size_t vertex,
                                 std::array<float, 3> d) {
  const std::array<float, 3> v = geometry::skin_linear_blend(
      d, gltf_vertex_influences(skin.joints[vertex], skin.weights[vertex]), skin.matrices,
      {.value = geometry::SkinnedValue::direction});
  // Rotates Y-up to Z-up: (0, 1, 0) becomes (0, 0, 1).
  std::array<float, 3> z_up{v[0], -v[2], v[1]};
  // The fallback is already in Z-up axes, since the rotation comes first.
  return normalised_or_up(z_up, {0, 0, 1});
}

}  // namespace korvaine::document::gltf_detail
