// Shared helpers of the importers that take plain values: index checks with their error texts,
// STEP/IGES solid colours, tangent packing, glTF instance placement, USD texture path sets and
// the DWG plan-view viewport choice. The importers adapt their reader records to these values.
// Pure functions; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "apps/korvaine/src/document/scene.h"
#include "libs/base/result.h"

namespace korvaine::geometry {

using document::MeshTransform;
using Vec3d = std::array<double, 3>;
using Vec3f = std::array<float, 3>;
using Matrix4f = std::array<float, 16>;  // column-major

// A non-negative joint index as unsigned; a negative one fails with "skinned mesh <name> has a
// negative joint index".
base::Result<std::uint32_t> read_joint_index(std::int32_t index, std::string_view mesh_name);

// The index when below the count; otherwise "DXF MESH vertex index <i> is out of range".
base::Result<std::uint32_t> check_mesh_vertex_index(std::uint32_t index,
                                                    std::uint32_t vertex_count);

// Per key the RGBA word (red lowest) of its colour, each channel round(clamp(c, 0, 1)·255) (NaN
// as 0) with alpha 255; keys without a colour keep `default_word`.
std::vector<std::uint32_t> solid_color_words(std::span<const std::uint64_t> keys,
                                             const std::unordered_map<std::uint64_t, Vec3f>& colors,
                                             std::uint32_t default_word);

// One tangent (x, y, z, w) packed as four signed bytes round(clamp(c, −1, 1)·127), x lowest.
// Usable when all four are finite, |w| >= 0.5 and x² + y² + z² >= 1e-10: the direction is
// multiplied by the upper 3×3 of `matrix`, put into scene axes ((x, y, z) → (x, −z, y)) and
// normalised ((0, 0, 1) when its length is at most 2^-23 or not finite); w is negated when
// `mirror` is set. Any other tangent packs as 0.
std::uint32_t pack_tangent(const std::array<float, 4>& tangent, const Matrix4f& matrix,
                           bool mirror);
// The packing of a direction that is already in scene axes (skinned tangents): normalised as
// above, w negated when `mirror` is set.
std::uint32_t pack_tangent_direction(Vec3f direction, float w, bool mirror);
// pack_tangent over a list (glTF primitives; also the mesh packer without skin data).
std::vector<std::uint32_t> pack_gltf_tangents(std::span<const std::array<float, 4>> tangents,
                                              const Matrix4f& matrix, bool mirror);
inline std::vector<std::uint32_t> pack_mesh_tangents(std::span<const std::array<float, 4>> tangents,
                                                     const Matrix4f& world, bool flip) {
  return pack_gltf_tangents(tangents, world, flip);
}

// W = world · instance; none when the sign of W's 3×3 determinant (negative = mirrored; zero
// and NaN count as not mirrored) does not match `mirrored`. Otherwise the model matrix
// C·W·C⁻¹ with C the axis change (x, y, z) → (x, −z, y), and its normal matrix, the inverse
// transpose of the upper 3×3 (all zero when the determinant is within 2^-23 of 0 or not
// finite), with 1 at (3, 3).
std::optional<MeshTransform> gltf_instance_transform(const Matrix4f& world,
                                                     const Matrix4f& instance, bool mirrored);

// Inserts each present path, in field order.
void usd_material_texture_paths(std::span<const std::optional<std::string>> paths,
                                std::set<std::string>& out);

// One entity of a DWG block as the viewport choice reads it.
struct ViewportEntity {
  bool is_viewport = false;
  bool on = false;
  bool perspective = false;  // status flag 1 of group 90
  Vec3d view_direction{0, 0, 1};
  double twist = 0.0;
  double view_height = 0.0;
  double paper_height = 0.0;
};
// A viewport that is on, not in perspective, looks straight down (|x|, |y| of the view
// direction and |twist| below 1e-8, z > 0) and has a positive view height.
bool is_plan_viewport(const ViewportEntity& entity);
// The first plan viewport of the list.
std::optional<std::size_t> next_viewport_entity(std::span<const ViewportEntity> entities);
// Among `best` (an index into the list, when given) and the plan viewports of the list, the one
// of greatest paper height (IEEE total order; the later one on ties).
std::optional<std::size_t> find_viewport_entity(std::span<const ViewportEntity> entities,
                                                std::optional<std::size_t> best = std::nullopt);

}  // namespace korvaine::geometry
