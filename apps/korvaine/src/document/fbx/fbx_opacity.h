// Companion opacity images of an FBX file: emissive "cloud" materials whose colour texture also
// serves as opacity get a separate image from the file's folder whose name says alpha, opacity
// or transparency, when its brightness pattern correlates with the texture's. Runs inside one
// import on its thread; folder and file problems only remove candidates.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "apps/korvaine/src/document/materials/material_textures.h"
#include "apps/korvaine/src/document/scene.h"

namespace korvaine::document {

inline constexpr std::uint32_t fbx_luma_grid_size = 256;

// n × n cells, row-major; each the mean luma (77·R + 150·G + 29·B + 128) / 256 of its source
// pixels.
std::vector<std::uint8_t> texture_luma_grid(const SceneTexture& texture, std::uint32_t n);

// Up to 32 candidates among the first 128 readable entries of `folder`. Each candidate's size,
// read from its header, is checked against `budget` (beside what it has admitted, without
// admitting anything) before it is decoded; a refused one is skipped.
std::vector<FbxOpacityTexture> scan_opacity_candidates(const std::filesystem::path& folder,
                                                       const color_space::DecodedImageBudget& budget);

// The index of the candidate whose grid correlates best with `grid` (ties: the later one), or
// none when there is no candidate or the best score is below 0.15.
std::optional<std::size_t> best_opacity_candidate(const std::vector<std::uint8_t>& grid,
                                                  const std::vector<FbxOpacityTexture>& candidates);

// Steps over the finished scene: the companion search for every texture used as both colour
// and opacity, then the clearing of uses_texture_alpha for fully opaque diffuse textures.
// `budget` holds the running total of the import's decoded textures and grows by what joins
// the scene.
void attach_companion_opacity(Scene3d& scene, const std::filesystem::path& folder,
                              color_space::DecodedImageBudget& budget);
void clear_opaque_texture_alpha(Scene3d& scene);

}  // namespace korvaine::document
