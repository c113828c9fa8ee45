// Tangent packing and the GPU instance transform for glTF meshes. These belong with the shared
// geometry routines; until that module is part of the build, the glTF importer carries them
// here under a private namespace, to be dropped for the shared ones.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "apps/korvaine/src/document/scene.h"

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

// One packed word per tangent (four f32 per tangent): signed bytes of x, y, z, w, x lowest.
std::vector<std::uint32_t> pack_mesh_tangents(std::span<const float> tangents, const Mat4f& world,
                                              const SkinVertices* skin, bool flip);

// world · instance as a GPU instance record in Z-up axes; none when its mirroring does not
// match `mirrored`.
std::optional<MeshTransform> gltf_instance_transform(const Mat4f& world, const Mat4f& instance,
                                                     bool mirrored);

}  // namespace korvaine::document::gltf_detail
