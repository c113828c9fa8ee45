// Skin data of a glTF primitive: per-vertex joint influences, the joints' skin matrices and the
// blended direction of a skinned normal or tangent. Pure values; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <vector>


namespace korvaine::document::gltf_detail {

using Mat4f = std::array<float, 16>;

// Per-vertex skin influences and one skin matrix per joint.
struct SkinVertices {
  std::vector<std::array<std::uint16_t, 4>> joints;
  std::vector<std::array<float, 4>> weights;
  std::vector<Mat4f> matrices;
};

// The blended, normalised direction of a skinned vertex, already in Z-up axes.
std::array<float, 3> skin_normal(const SkinVertices& skin, std::size_t vertex,
                                 std::array<float, 3> direction);

}  // namespace korvaine::document::gltf_detail
