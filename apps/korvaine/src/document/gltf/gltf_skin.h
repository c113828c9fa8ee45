// Skin data of a glTF primitive: per-vertex joint influences, the joints' skin matrices, and
// the skinned position and normal or tangent direction of a vertex. Pure values; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "apps/korvaine/src/document/geometry/skinning.h"

namespace korvaine::document::gltf_detail {

using Mat4f = std::array<float, 16>;

// Per-vertex skin influences and one skin matrix per joint.
struct SkinVertices {
  std::vector<std::array<std::uint16_t, 4>> joints;
  std::vector<std::array<float, 4>> weights;
  std::vector<Mat4f> matrices;
};

// The four JOINTS_0 / WEIGHTS_0 influences of a vertex, as the skinning kernel takes them.
inline std::array<geometry::JointInfluence<float>, 4> gltf_vertex_influences(
    const std::array<std::uint16_t, 4>& joints, const std::array<float, 4>& weights) {
  std::array<geometry::JointInfluence<float>, 4> out;
  for (int k = 0; k < 4; ++k) out[k] = {joints[k], weights[k]};
  return out;
}

// The skinned position of a vertex (glTF axes); one without usable influences stays put.
std::array<float, 3> skin_point(const SkinVertices& skin, std::size_t vertex,
                                std::array<float, 3> point);

// The blended, normalised direction of a skinned vertex, already in Z-up axes.
std::array<float, 3> skin_normal(const SkinVertices& skin, std::size_t vertex,
                                 std::array<float, 3> direction);

}  // namespace korvaine::document::gltf_detail
