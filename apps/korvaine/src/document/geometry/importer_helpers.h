// The joint-index check of the skinned-mesh importers, with its error text. Pure; any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "libs/base/result.h"

namespace korvaine::geometry {

// A non-negative joint index as unsigned; a negative one fails with "skinned mesh <name> has a
// negative joint index".
base::Result<std::uint32_t> read_joint_index(std::int32_t index, std::string_view mesh_name);

}  // namespace korvaine::geometry
