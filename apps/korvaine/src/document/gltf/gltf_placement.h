// Placement of glTF geometry in the scene: tangents packed in scene axes, and the model and
// normal matrices of one GPU instance. Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "apps/korvaine/src/document/scene.h"

namespace korvaine::document {

// One tangent (x, y, z, w) packed as four signed bytes round(clamp(c, −1, 1)·127), x lowest.
// Usable when all four are finite, |w| >= 0.5 and x² + y² + z² >= 1e-10: the direction is
// multiplied by the upper 3×3 of `matrix` (column-major), put into scene axes
// ((x, y, z) → (x, −z, y)) and normalised ((0, 0, 1) when its length is at most 2^-23 or not
// finite); w is negated when `mirror` is set. Any other tangent packs as 0.
std::uint32_t pack_tangent(const std::array<float, 4>& tangent, const std::array<float, 16>& matrix,
                           bool mirror);
// The packing of a direction that is already in scene axes (skinned tangents): normalised as
// above, w negated when `mirror` is set.
std::uint32_t pack_tangent_direction(std::array<float, 3> direction, float w, bool mirror);
// pack_tangent over a list.
std::vector<std::uint32_t> pack_mesh_tangents(std::span<const std::array<float, 4>> tangents,
                                              const std::array<float, 16>& world, bool flip);

// W = world · instance; none when the sign of W's 3×3 determinant (negative = mirrored; zero
// and NaN count as not mirrored) does not match `mirrored`. Otherwise the model matrix
// C·W·C⁻¹ with C the axis change (x, y, z) → (x, −z, y), and its normal matrix, the inverse
// transpose of the upper 3×3 (all zero when the determinant is within 2^-23 of 0 or not
// finite), with 1 at (3, 3).
std::optional<MeshTransform> gltf_instance_transform(const std::array<float, 16>& world,
                                                     const std::array<float, 16>& instance,
                                                     bool mirrored);

}  // namespace korvaine::document
