// Folds the renderer's scene preparation, the material atlases, the folder sorting and the STEP
// colour parser run over lists: triangle centroids and corners, texture-name walks over
// materials, alpha statistics of texture lists, file-name sort keys and the unit colour
// channel parser. Pure functions over values
// the caller owns; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "apps/korvaine/src/document/scene.h"
#include "libs/base/result.h"

namespace korvaine::geometry {

using Vec3d = std::array<double, 3>;
using Vec3f = std::array<float, 3>;

// The mean of the three corner positions of each triangle. Positions are read from `vertices`
// every `stride_bytes` at `position_offset` (three f32); a triangle index past the vertex list
// is an internal error (std::out_of_range, a panic of the calling worker).
std::vector<Vec3f> triangle_centroids(std::span<const std::byte> vertices, std::size_t stride_bytes,
                                      std::size_t position_offset,
                                      std::span<const std::uint32_t> indices);
// The same over position-only vertex lists (three f32 per vertex).
std::vector<Vec3f> triangle_centroids_from_positions(std::span<const float> positions,
                                                     std::span<const std::uint32_t> indices);

// For each triangle its three corners' 2D points (two f32 each), six values per triangle; an
// index past the point list is an internal error as above.
std::vector<float> triangle_corner_points(std::span<const std::array<float, 2>> points,
                                          std::span<const std::uint32_t> indices);

using document::TextureLookup;

// From `cursor` on, the next material whose diffuse or opacity texture is loaded and whose
// (diffuse, opacity) name pair has not been seen; the pair is added to `seen` and the cursor
// moves past the material. None when no material is left.
const document::SurfaceMaterial3d* next_distinct_texture_pair(
    std::span<const document::SurfaceMaterial3d* const> materials, std::size_t& cursor,
    const TextureLookup& loaded, std::unordered_set<std::string>& seen);

// The largest width or height of the material's loaded textures, starting from `start`.
std::uint32_t largest_material_texture_size(const document::SurfaceMaterial3d& material,
                                            const TextureLookup& loaded, std::uint32_t start);

// Whether the occlusion, clearcoat or clearcoat-roughness texture of the material is loaded.
bool material_has_occlusion_or_clearcoat_texture(const document::SurfaceMaterial3d& material,
                                                 const TextureLookup& loaded);

// Whether some surface (loose triangles first, then meshes) needs the diffuse-transmission
// colour atlas page of `variant` (0 or 1): an authored material with diffuse transmission above
// 2^-23 and a usable sRGB RGB colour map (for variant 0 only when transmission is not above
// 2^-23), or a transmissive surface with a usable linear green-channel thickness map whose
// thickness texture name is one of the scene's textures.
bool needs_transmission_atlas_variant(const document::Scene3d& scene, int variant);

// Diffuse and opacity texture names of every mesh and loose-triangle material, plus the names
// of the extra lists.
void collect_alpha_texture_names(const document::Scene3d& scene,
                                 std::span<const std::string> extra_a,
                                 std::span<const std::string> extra_b,
                                 std::set<std::string>& names);

using document::TextureAlphaStatistics;
using document::texture_alpha_statistics;
// The flags of every texture whose name is in `wanted`, by name (the first texture of a name).
std::unordered_map<std::string, TextureAlphaStatistics> texture_alpha_statistics(
    std::span<const document::SceneTexture> textures, const std::set<std::string>& wanted);

struct TextureAlphaMask {
  bool has_alpha = false;
  bool alpha_binary = false;
  bool operator==(const TextureAlphaMask&) const = default;
};
// The two alpha flags of every texture the caller selects, by name.
std::unordered_map<std::string, TextureAlphaMask> texture_alpha_mask_statistics(
    std::span<const document::SceneTexture> textures,
    const std::function<bool(const document::SceneTexture&)>& select);

// Per path its file name decoded lossily from UTF-8 and lower-cased in ASCII.
std::vector<std::string> lowercase_file_name_keys(std::span<const std::filesystem::path> paths);

// A STEP colour channel token ("0.5)", trailing ")" removed) as round(clamp(v, 0, 1)·255); a
// token that is not a number sets `error` and gives 0.
std::uint8_t parse_unit_color_channel(std::string_view token, bool& error);

}  // namespace korvaine::geometry
