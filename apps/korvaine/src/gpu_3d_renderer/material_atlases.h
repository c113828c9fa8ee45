// The material atlases of a 3D scene: the textures of its materials baked on the CPU into a
// fixed set of pages, so the PBR shader binds the same ten textures however many materials the
// scene has.
//
// - The diffuse pages: square RGBA8 sRGB pages holding the base colour (opacity folded into
//   alpha) of up to 64 distinct (base colour, opacity) name pairs, each in a power-of-two square
//   placed by a buddy allocator, found by pair key (base rectangle and selector word).
// - The PBR grid: one regular grid of square cells for up to 64 distinct material texture keys;
//   nine single-page atlases share it, so one rectangle per key addresses every one of them.
//
// `build_material_atlas_set` runs on a document-preparing thread, never the GUI thread. The
// result is immutable and shared by every scene handle made from it; it keeps the CPU pixels of
// every page (uploads and the path tracer read them). Resampling runs per entry on the oneTBB
// pool of the calling arena; the result is byte-identical for any thread count. Bad textures
// (unknown names, short pixel buffers, overflowing sizes) count as absent: the atlas keeps its
// empty-texel fill there. The builder never fails.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "apps/korvaine/src/document/scene.h"
#include "apps/korvaine/src/gpu_3d_renderer/atlas_pieces.h"

namespace korvaine::gpu_3d_renderer {

// The ten material textures, in the order the scene bind group binds them: the diffuse pages,
// then the nine grid atlases.
enum class MaterialTexture : std::uint8_t {
  diffuse = 0,
  bump,
  specular,
  occlusion_clearcoat,
  clearcoat_normal,
  emissive,
  diffuse_transmission_color,
  iridescence,
  anisotropy,
  sheen,
};
inline constexpr std::size_t material_texture_count = 10;
inline constexpr std::size_t grid_atlas_count = 9;
// The position of a grid atlas (any texture but the diffuse pages) among the grid atlases, and
// the grid atlas at a position.
constexpr std::size_t grid_index(MaterialTexture atlas) { return std::size_t(atlas) - 1; }
constexpr MaterialTexture grid_atlas(std::size_t index) { return MaterialTexture(index + 1); }

// At most this many PBR-grid entries and base-colour entries per scene; later materials use the
// default rectangle and no texture.
inline constexpr std::size_t max_atlas_entries = 64;

// The bytes of a texel no entry covers, per grid atlas.
std::array<std::uint8_t, 4> grid_atlas_fill(MaterialTexture atlas);
// Whether the atlas holds colour (uploaded as sRGB, resampled in linear light) rather than data.
bool grid_atlas_is_srgb(MaterialTexture atlas);
// "bump", "specular", ... (PNG names of the probe tool, GPU labels).
const char* grid_atlas_name(MaterialTexture atlas);

// A base-colour entry of the diffuse pages.
struct DiffuseEntry {
  AtlasRect rect;              // texel edges of the entry's extent, normalised to the page side
  std::uint32_t selector = 0;  // allocation edge | page index << 16
};

// The shape of the PBR grid.
struct PbrGridShape {
  std::uint32_t cell = 1;  // cell edge in texels
  std::uint32_t columns = 1;
  std::uint32_t rows = 1;
  std::uint32_t width = 1;  // columns × cell rounded up to 64 texels
  std::uint32_t height = 1;
};

struct MaterialAtlases {
  // A fresh upload generation per build: the texture-set generation of the scene.
  std::uint64_t identity = 0;

  // The grid: shape, and the layout (page size, granule = cell, rectangle of texel centres by
  // material texture key) without pixels. An empty grid is 1 × 1 without rectangles.
  PbrGridShape grid_shape;
  AtlasLayout grid_layout;
  // The grid atlases by grid_index, each with its pixels; absent when no material needs it (the
  // upload binds a placeholder). Bump and occlusion-clearcoat are always present.
  std::array<std::optional<AtlasLayout>, grid_atlas_count> grid;
  // The second variants: the occlusion-clearcoat page read in diffuse-transmission mode, and
  // the transmission-colour page with the transmission condition lifted; absent when unused.
  std::optional<AtlasLayout> diffuse_transmission_surface_layer;
  std::optional<AtlasLayout> lifted_transmission_color;

  // The diffuse pages: side, page map and rectangles by pair key, and all pages' pixels one
  // after another; granule = the smallest allocation edge. Without entries one 1 × 1 opaque
  // white page.
  AtlasLayout diffuse_pages;
  std::uint32_t diffuse_page_count = 1;
  // Base-colour entries by pair key (diffuse_pair_key).
  std::unordered_map<std::string, DiffuseEntry> base_entries;

  // Scene centre, radius (half the bounds' diagonal, at least 2^-23) and ground height (the
  // bounds' minimum z minus 0.0001 × half the diagonal).
  std::array<float, 3> center{0.0f, 0.0f, 0.0f};
  float radius = 1.1920929e-7f;
  float ground_height = 0.0f;
};

using SharedMaterialAtlases = std::shared_ptr<const MaterialAtlases>;
// Receives progress values 0..999; may be empty.
using AtlasProgressSink = std::function<void(std::uint32_t)>;

// Builds the atlases of `scene` and reports 100 to `progress` once they are complete.
SharedMaterialAtlases build_material_atlas_set(const document::Scene3d& scene,
                                               const AtlasProgressSink& progress = {});

// The base-colour entry of a (diffuse, opacity) name pair, or null.
const DiffuseEntry* find_base_entry(const MaterialAtlases& atlases,
                                    const document::TextureName& diffuse,
                                    const document::TextureName& opacity);
// The grid rectangle of a material texture key, or null when the key has no cell.
const AtlasRect* find_grid_rect(const MaterialAtlases& atlases, const std::string& key);

// ---- the pieces of the build, exposed for the scene walk's users and for tests ----

// The grid shape for `entry_count` entries whose largest map edge is `largest_edge`, with
// `atlas_count` grid atlases sharing 320 MiB (at most 128 MiB each): the largest cell whose
// RGBA8 atlas fits the per-atlas budget, bounded by the largest edge, 8192 / columns,
// 8192 / rows and 4096.
PbrGridShape pbr_grid_shape(std::size_t entry_count, std::uint32_t largest_edge,
                            std::uint32_t atlas_count);

// Every surface material in walk order: the loose triangles' material table, then the meshes.
std::vector<const document::SurfaceMaterial3d*> scene_surfaces(const document::Scene3d& scene);

// Whether the surface uses any PBR-grid map (a grid texture name is set, or an authored slot the
// grid reads qualifies), which makes it a grid entry candidate.
bool uses_pbr_grid_map(const document::SurfaceMaterial3d& surface);

// The texture names and slot images the surface contributes to the grid (every name but the
// diffuse and opacity names; slot images as texture names of the scene's list).
std::vector<std::string> pbr_texture_names(const document::SurfaceMaterial3d& surface,
                                           std::span<const document::SceneTexture> textures);
// The texture whose size fixes the surface's grid entry size: the first usable of its grid
// names, else of its authored slot images; null when none is.
const document::SceneTexture* first_known_texture(const document::SurfaceMaterial3d& surface,
                                                  std::span<const document::SceneTexture> textures,
                                                  const document::TextureLookup& lookup);

// From `cursor` on, the next material whose diffuse or opacity texture is loaded and whose
// (diffuse, opacity) name pair has not been seen; the pair is added to `seen` and the cursor
// moves past the material. None when no material is left.
const document::SurfaceMaterial3d* next_distinct_texture_pair(
    std::span<const document::SurfaceMaterial3d* const> materials, std::size_t& cursor,
    const document::TextureLookup& lookup, std::unordered_set<std::string>& seen);

// Whether the occlusion, clearcoat or clearcoat-roughness texture of the material is loaded.
bool material_has_occlusion_or_clearcoat_texture(const document::SurfaceMaterial3d& material,
                                                 const document::TextureLookup& lookup);

// Whether some surface (loose triangles first, then meshes) needs the diffuse-transmission
// colour atlas page of `variant` (0 or 1): an authored material with diffuse transmission above
// 2^-23 and a usable sRGB RGB colour map (for variant 0 only when transmission is not above
// 2^-23), or a transmissive surface with a usable linear green-channel thickness map whose
// thickness texture name is one of the scene's textures.
bool needs_transmission_atlas_variant(const document::Scene3d& scene, int variant);

// Predicates over all surfaces: true when at least one surface needs the atlas.
bool needs_specular_atlas(const document::Scene3d& scene);
bool needs_specular_atlas_named(const document::Scene3d& scene,
                                const std::unordered_set<std::string>& loaded_names);
bool uses_occlusion_clearcoat_maps(const document::Scene3d& scene);
bool needs_clearcoat_normal_atlas(const document::Scene3d& scene);
bool needs_emissive_atlas(const document::Scene3d& scene);
bool needs_diffuse_transmission_color_atlas(const document::Scene3d& scene);
bool uses_diffuse_transmission_factor_map(const document::Scene3d& scene);
bool uses_diffuse_transmission_color_or_thickness(const document::Scene3d& scene);
bool needs_iridescence_atlas(const document::Scene3d& scene);
bool needs_anisotropy_atlas(const document::Scene3d& scene);
bool needs_sheen_atlas(const document::Scene3d& scene);

// The occlusion / clearcoat / transmission page over the grid `layout`: R occlusion (scaled by
// the occlusion strength; in diffuse-transmission mode the diffuse-transmission factor map
// instead, unscaled), G clearcoat, B clearcoat roughness, A transmission or diffuse-transmission
// factor, 255 where a source is absent. 1 × 1 white when no surface needs the page.
AtlasLayout build_surface_layer_page(const document::Scene3d& scene, const AtlasLayout& layout,
                                     bool diffuse_transmission_mode);

// The diffuse-transmission colour page over the grid `layout`: RGB the colour map, or
// (255, 255, 255, thickness) from a thickness map; 255 elsewhere. None when no surface needs
// the page variant (`lift_transmission` set: also surfaces with transmission).
std::optional<AtlasLayout> build_transmission_color_page(const document::Scene3d& scene,
                                                         const AtlasLayout& layout,
                                                         bool lift_transmission);

}  // namespace korvaine::gpu_3d_renderer
