// Checking a fresh tessellation from the CAD bridge and turning it into the CadTessellation
// that the mesh cache stores and the document builder reads. Pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "apps/korvaine/src/document/step/bridge/cad_bridge.h"
#include "apps/korvaine/src/document/step_cache/cad_tessellation.h"
#include "libs/base/result.h"

namespace korvaine::document {

inline constexpr std::size_t max_cad_vertices = 16'000'000;
inline constexpr std::size_t max_cad_triangles = 20'000'000;

// The colour word of a CAD face: alpha 255, each channel clamped to 0..1, times 255, rounded
// half away from zero (NaN gives 0); red in the lowest byte.
std::uint32_t pack_cad_color(const std::array<float, 3>& rgb);

// True when the counts pass the vertex and triangle limits (more than 3 × 20,000,000 + 2
// indices, or more than 16,000,000 vertices, fail).
bool within_cad_geometry_limits(std::size_t vertex_count, std::size_t index_count);

// Checks the tessellation (limits, at least one triangle, consistent counts and indices,
// finite coordinates within the f32 range, finite normals) and converts it; `kind` is
// "STEP" or "IGES" and starts every error text.
base::Result<CadTessellation> convert_cad_tessellation(step::BridgeTessellation mesh,
                                                       std::string_view kind);

}  // namespace korvaine::document
