// Shared helpers of the importers that take plain values: index checks with their error texts,
// STEP/IGES solid colours and USD texture path sets. The importers adapt their reader records to these values.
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

}  // namespace korvaine::geometry
