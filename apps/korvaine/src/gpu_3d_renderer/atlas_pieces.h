// The pieces the material atlases are built from: the material texture key (materials with
// equal keys share one atlas entry), the diffuse entry size and page edge, the power-of-two
// square allocator, fetching a named texture at a target size (sRGB or linear filtering), the
// tile rectangle of an entry and the mip-level builder that never filters across allocations.
//
// Also the uploads of finished pages to GPU textures with their mip chains.
//
// Pure functions over the scene's texture list (by name, first entry wins), safe from any
// thread (the uploads too: the device's queue lock serialises them). Textures whose pixel buffer is shorter than width × height × 4 bytes, or whose byte
// size overflows, count as absent.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "apps/korvaine/src/document/scene_texture.h"
#include "apps/korvaine/src/document/surface_material.h"
#include "formats/images/image.h"
#include "libs/base/result.h"
#include "platform/gpu/device.h"

namespace korvaine::gpu_3d_renderer {

// Normalised (left, top, right, bottom) in 0..1 of a page.
using AtlasRect = std::array<float, 4>;

// Where an entry of a multi-page layout lives: its page and the edge of its cell in pixels.
struct AtlasPlacement {
  std::uint16_t page = 0;
  std::uint16_t cell_edge = 0;
};

// The layout of one atlas: page size, the mip granule (the cell edge of every entry when there
// is no page map), the rectangles by key and, for multi-page layouts, the placements by key.
// `pixels` holds the pages' RGBA8 pixels one after another, when the layout carries them.
struct AtlasLayout {
  std::uint32_t page_width = 1;
  std::uint32_t page_height = 1;
  std::uint32_t granule = 1;
  std::unordered_map<std::string, AtlasRect> rects;
  std::optional<std::unordered_map<std::string, AtlasPlacement>> pages;
  std::vector<std::uint8_t> pixels;
};

// One free square of a page, in pixels.
struct FreeSquare {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t edge = 0;
};

// An entry's tile on a page of a given size: origin and extent in pixels, never empty, never
// past the page's right or bottom edge.
struct TileRect {
  std::uint32_t x0 = 0;
  std::uint32_t y0 = 0;
  std::uint32_t width = 1;
  std::uint32_t height = 1;
};

// The texture behind `name` when its pixel buffer holds all width × height × 4 bytes (the first
// of equal names); null for an absent name, an unknown one or an unusable texture.
const document::SceneTexture* find_atlas_texture(const document::TextureName& name,
                                                 const document::TextureLookup& textures);

// The key string: 13 length-prefixed texture names (the last three only when their slots
// qualify), nine extension image indices (all bits set when absent or not qualifying) and the
// f32 bits of the occlusion strength.
std::string material_texture_key(const document::SurfaceMaterial3d& surface);

// The size of a diffuse entry: the diffuse texture (else the opacity texture) scaled down to fit
// 4096 pixels, each side at least 1; none when neither name is a usable texture.
std::optional<std::pair<std::uint32_t, std::uint32_t>> diffuse_texture_size(
    const document::TextureName& diffuse, const document::TextureName& opacity,
    const document::TextureLookup& textures);

struct DiffusePageSize {
  std::string pair_key;  // "<len>:<diffuse><len>:<opacity>"
  std::pair<std::uint32_t, std::uint32_t> size;
  std::uint32_t page_edge = 1;  // smallest power of two ≥ the longer side, at most 4096
};
std::optional<DiffusePageSize> diffuse_atlas_page_size(const document::TextureName& diffuse,
                                                       const document::TextureName& opacity,
                                                       const document::TextureLookup& textures);

// The pair key of a diffuse and opacity name.
std::string diffuse_pair_key(const document::TextureName& diffuse,
                             const document::TextureName& opacity);

// Takes the smallest free square at least `edge` wide (earliest on ties), splits it down to
// `edge` (the three other quadrants appended in order) and returns its origin; none when no
// square is large enough. Edges are powers of two.
std::optional<std::pair<std::uint32_t, std::uint32_t>> allocate_atlas_square(
    std::vector<FreeSquare>& free_squares, std::uint32_t edge);

// The named texture as RGBA8 at width × height: a copy at its own size, else resized in linear
// light (colour) or on the stored values (data). None for an absent name or unusable texture.
std::optional<images::Image> load_atlas_texture_srgb(const document::TextureName& name,
                                                     const document::TextureLookup& textures,
                                                     std::uint32_t width, std::uint32_t height);
std::optional<images::Image> load_atlas_texture_linear(const document::TextureName& name,
                                                       const document::TextureLookup& textures,
                                                       std::uint32_t width, std::uint32_t height);

// The tile of `rect` on a page of width × height pixels (both at least 1).
TileRect atlas_tile_rect(const AtlasRect& rect, std::uint32_t width, std::uint32_t height);

// Mip levels of a page: 1 below a granule of 8, else floor(log2(granule)) − 1.
std::uint32_t atlas_mip_level_count(std::uint32_t granule);

// Level `level` (≥ 1) of page `page` from the level above it (`previous`, of previous_width ×
// previous_height RGBA8 pixels). Only the cells of the page's entries are written, each from its
// own cell (and, at level 1, its own tile), so neighbours never mix; the rest stays zero.
// Colour channels average with alpha weights when `alpha_weighted`, in linear light through the
// sRGB tables when `srgb`; alpha is the plain rounded mean.
std::vector<std::uint8_t> build_atlas_mip_level(const std::vector<std::uint8_t>& previous,
                                                std::uint32_t previous_width,
                                                std::uint32_t previous_height,
                                                const AtlasLayout& layout, std::uint32_t page,
                                                std::uint32_t level, bool alpha_weighted,
                                                bool srgb);

// The number of pages the layout's pixel buffer holds (a partial page counts), at least 1.
std::uint32_t atlas_page_count(const AtlasLayout& layout);

// Every mip level of page `page`: level 0 is the page's pixels, each further level built from
// the one above by build_atlas_mip_level; atlas_mip_level_count(granule) levels in all. Empty
// when the pixel buffer does not hold the page.
std::vector<std::vector<std::uint8_t>> atlas_page_mip_levels(const AtlasLayout& layout,
                                                             std::uint32_t page,
                                                             bool alpha_weighted, bool srgb);

// A 2D texture (copy-destination and texture-binding usage, plus `extra_usage`, e.g. copy-source
// for a readback) holding page 0 of `layout` and its mip levels (not alpha-weighted, averaged in
// linear light when `srgb`). An error when the pixel buffer is shorter than one page or the
// device refuses the texture.
base::Result<gpu::Texture> upload_atlas_page(const gpu::Device& device, const gpu::Queue& queue,
                                             const std::string& label, gpu::TextureFormat format,
                                             const AtlasLayout& layout, bool srgb,
                                             std::uint32_t extra_usage = 0);

// The diffuse pages as one rgba8 sRGB 2D array texture ("korvaine 3D diffuse atlas pages"),
// one layer per page, each with its alpha-weighted sRGB mip levels.
base::Result<gpu::Texture> upload_diffuse_atlas_pages(const gpu::Device& device,
                                                      const gpu::Queue& queue,
                                                      const AtlasLayout& layout,
                                                      std::uint32_t extra_usage = 0);

}  // namespace korvaine::gpu_3d_renderer
