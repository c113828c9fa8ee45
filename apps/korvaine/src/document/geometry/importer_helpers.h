// Shared helpers of the importers that take plain values: index checks with their error texts,
// STEP/IGES solid colours, USD texture path sets and the DWG plan-view viewport choice. The importers adapt their reader records to these values.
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

using Vec3d = std::array<double, 3>;
using Vec3f = std::array<float, 3>;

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
