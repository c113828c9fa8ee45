/*
 * Builds the contents of material atlases, from deciding which materials share an entry to
 * creating the finished GPU textures. Keys and sizes come from texture names, squares come from a
 * free list owned by the caller, and pixels come from the named textures, resized where needed.
 * Lookups go through find_atlas_texture, whose size check lets the loader copy width × height × 4
 * bytes without testing again. Mip chains are built one level from the previous one, so their
 * order matters, and each entry is filtered inside its own cell. The upload functions repeat this
 * for each layer and write the levels to the texture; no state is kept between calls.
 */
#include "apps/korvaine/src/gpu_3d_renderer/atlas_pieces.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "apps/korvaine/src/color_space/resize.h"
#include "apps/korvaine/src/color_space/srgb_tables.h"
#include "apps/korvaine/src/gpu_3d_renderer/texture_slots.h"

namespace korvaine::gpu_3d_renderer {

using document::OptionalSlot;
using document::SurfaceMaterial3d;
using document::TextureColorSpace3d;
using document::TextureName;

namespace {

constexpr TextureColorSpace3d linear = TextureColorSpace3d::Linear;
constexpr TextureColorSpace3d srgb = TextureColorSpace3d::Srgb;
// Marks an absent image in the key. Zero would not do, as it could be a real image index.
constexpr std::uint64_t no_image = std::numeric_limits<std::uint64_t>::max();

// The length prefix keeps neighbouring names apart: "ab" then "c" gives 2:ab1:c, while "a" then
// "bc" gives 1:a2:bc. An absent name still writes its field, so later fields keep their position.
void append_name(std::string& key, const TextureName& name) {
  if (!name) {
    key += "0:";
    return;
  }
  key += std::to_string(name->size());
  key += ':';
  key += *name;
}

TextureName name_if(bool condition, const TextureName& name) {
  return condition ? name : TextureName{};
}

// The slot is dereferenced only after slot_qualifies has accepted it; every other case yields
// no_image.
std::uint64_t image_if(bool condition, const OptionalSlot& slot,
                       std::initializer_list<std::uint8_t> channels, TextureColorSpace3d space) {
  return condition && slot_qualifies(slot, channels, space) ? slot->image : no_image;
}

std::optional<images::Image> load_atlas_texture(const TextureName& name,
                                                const document::TextureLookup& textures,
                                                std::uint32_t width, std::uint32_t height,
                                                bool srgb_filter) {
  const document::SceneTexture* t = find_atlas_texture(name, textures);
  if (!t) return std::nullopt;
  images::Image image;
  image.layout = images::PixelLayout::rgba8;
  image.width = t->width;
  image.height = t->height;
  const std::size_t bytes = std::size_t{t->width} * t->height * 4;
  // The source buffer may be longer than the image needs; the surplus is left behind. The byte
  // count cannot overflow here because find_atlas_texture has already rejected such sizes.
  image.pixels.assign(t->pixels->begin(), t->pixels->begin() + std::ptrdiff_t(bytes));
  // Skipping the resize at equal size keeps the stored bytes exact, with no rounding from a
  // filter.
  if (width == t->width && height == t->height) return image;
  return srgb_filter ? color_space::resize_srgb_rgba8(image, width, height)
                     : color_space::resize_tent_u8(image, width, height);
}

// Rounds half away from zero, as the tile rule wants.
std::int64_t round_away(double v) {
  return std::int64_t(std::round(v));
}

// Finds the first pixel of a tile from its normalised low edge. On a page 1024 wide, 256.5/1024
// gives exactly 256, and 256/1024 gives 255.5, which also rounds to 256.
std::uint32_t tile_origin(float low, std::uint32_t size) {
  const double v = double(low) * size - 0.5;
  if (!(v > 0.0)) return 0;  // also NaN
  // The cap at size - 1 leaves room for at least one pixel, which tile_extent relies on.
  return std::uint32_t(std::min<double>(round_away(v), size - 1));
}

// Turns the high edge into an exclusive end and subtracts the origin. With size 1024, origin 256
// and a high edge of 511.5/1024, the end is 512 and the extent 256.
std::uint32_t tile_extent(float high, std::uint32_t size, std::uint32_t origin) {
  const double end_value = double(high) * size + 0.5;
  // The clamp comes before the integer conversion, since converting a double outside the integer's
  // range is undefined. An infinite or NaN edge counts as end 0.
  const std::int64_t end = std::isfinite(end_value) ? round_away(std::clamp(end_value, -1.0, 1e9)) : 0;
  const std::int64_t extent = end - std::int64_t(origin);
  // Zero, negative and one-pixel extents all become 1, so a reversed or collapsed rectangle still
  // yields a tile. The last line then cuts the tile at the page edge.
  const std::uint32_t wanted = extent >= 2 ? std::uint32_t(std::min<std::int64_t>(extent, size)) : 1;
  return std::min(wanted, size - origin);
}

}  // namespace

const document::SceneTexture* find_atlas_texture(const TextureName& name,
                                                 const document::TextureLookup& textures) {
  if (!name) return nullptr;
  const auto it = textures.find(*name);
  if (it == textures.end() || !it->second->pixels) return nullptr;
  const document::SceneTexture& t = *it->second;
  std::size_t bytes = 0;
  // Computes width × height × 4 with overflow checks; a wrapped product could look small enough
  // for the buffer and let later copies run past its end.
  if (__builtin_mul_overflow(std::size_t{t.width}, std::size_t{t.height}, &bytes) ||
      __builtin_mul_overflow(bytes, std::size_t{4}, &bytes)) {
    return nullptr;
  }
  return t.pixels->size() >= bytes ? &t : nullptr;
}

std::string material_texture_key(const SurfaceMaterial3d& s) {
  std::string key;
  // These ten names enter the key unconditionally. Fields carry no labels, so their order is part
  // of the key's meaning.
  for (const TextureName* name :
       {&s.normal_texture, &s.bump_texture, &s.roughness_texture, &s.glossiness_texture,
        &s.metallic_texture, &s.specular_texture, &s.occlusion_texture, &s.clearcoat_texture,
        &s.clearcoat_roughness_texture, &s.clearcoat_normal_texture}) {
    append_name(key, *name);
  }
  const document::Material3d* m = s.authored.get();
  const bool diffuse_transmission =
      m && m->volume.diffuse_transmission > texture_slot_epsilon;
  // A texture whose effect is off or whose slot does not qualify is written as absent. Materials
  // that differ only in such a texture therefore get the same key.
  append_name(key, name_if(s.transmissive && m &&
                               slot_qualifies(m->volume.transmission_map, {0}, linear),
                           s.transmission_texture));
  append_name(key, name_if(diffuse_transmission &&
                               slot_qualifies(m->volume.diffuse_transmission_map, {3}, linear),
                           s.diffuse_transmission_texture));
  append_name(key, name_if(s.transmissive && m &&
                               slot_qualifies(m->volume.thickness_map, {1}, linear),
                           s.thickness_texture));

  std::array<std::uint64_t, 9> numbers;
  // Without authored data all nine fields keep this value, so the key has the same number of
  // fields either way.
  numbers.fill(no_image);
  if (m) {
    const auto& e = m->emission.texture;
    // Emission has its own test instead of slot_qualifies: UV set 0 or 1, and not inverted.
    numbers[0] = e && e->uv_set < 2 && !e->invert ? e->image : no_image;
    const bool dielectric = m->gltf_dielectric_specular && !s.transmissive;
    numbers[1] = image_if(dielectric, m->base.specular_color_map, {0, 1, 2}, srgb);
    numbers[2] = image_if(dielectric, m->base.specular_strength_map, {3}, linear);
    numbers[3] = image_if(diffuse_transmission, m->volume.diffuse_transmission_color_map,
                          {0, 1, 2}, srgb);
    const bool iridescence = m->layers.iridescence > 0.0f;
    numbers[4] = image_if(iridescence, m->layers.iridescence_map, {0}, linear);
    numbers[5] = image_if(iridescence, m->layers.iridescence_thickness_map, {1}, linear);
    // No material value gates this map; the slot test alone decides.
    numbers[6] = image_if(true, m->layers.anisotropy_map, {0, 1, 2}, linear);
    const bool sheen = has_positive_finite_component(m->layers.sheen_color);
    numbers[7] = image_if(sheen, m->layers.sheen_color_map, {0, 1, 2}, srgb);
    numbers[8] = image_if(sheen, m->layers.sheen_roughness_map, {3}, linear);
  }
  for (std::uint64_t n : numbers) {
    // The separator stops digits from running together: 1 and 23 must not read like 12 and 3.
    key += ':';
    key += std::to_string(n);
  }
  // Strength matters only with an occlusion texture and authored data. Otherwise it stays 1, so
  // that unused strengths do not split entries. Writing the float's bits compares values exactly;
  // 1.0 appears as 1065353216.
  float strength = 1.0f;
  if (s.occlusion_texture && m) strength = std::clamp(m->surface.occlusion_strength, 0.0f, 1.0f);
  key += ':';
  key += std::to_string(std::bit_cast<std::uint32_t>(strength));
  return key;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> diffuse_texture_size(
    const TextureName& diffuse, const TextureName& opacity,
    const document::TextureLookup& textures) {
  const document::SceneTexture* t = find_atlas_texture(diffuse, textures);
  // Opacity sets the size only when the diffuse texture is unusable; with both present, the
  // diffuse size wins.
  if (!t) t = find_atlas_texture(opacity, textures);
  if (!t) return std::nullopt;
  const double longest = std::max(t->width, t->height);
  // Never enlarges. 8192 × 1000 is scaled by 0.5 to 4096 × 500, and 16384 × 1 by 0.25 to 4096 × 1,
  // where the short side would have rounded to 0. The test on longest avoids dividing by zero.
  const double s = longest > 0 ? std::min(4096.0 / longest, 1.0) : 1.0;
  const auto side = [&](std::uint32_t v) {
    return std::max<std::uint32_t>(std::uint32_t(std::round(s * v)), 1);
  };
  return std::pair{side(t->width), side(t->height)};
}

std::string diffuse_pair_key(const TextureName& diffuse, const TextureName& opacity) {
  std::string key;
  append_name(key, diffuse);
  append_name(key, opacity);
  return key;
}

std::optional<DiffusePageSize> diffuse_atlas_page_size(const TextureName& diffuse,
                                                       const TextureName& opacity,
                                                       const document::TextureLookup& textures) {
  const auto size = diffuse_texture_size(diffuse, opacity, textures);
  if (!size) return std::nullopt;
  const std::uint32_t d = std::max(size->first, size->second);
  // A 300 × 200 entry needs an edge of 512. The longer side is already at most 4096, so the entry
  // fits in its square.
  const std::uint32_t edge = d <= 1 ? 1 : std::min<std::uint32_t>(std::bit_ceil(d), 4096);
  return DiffusePageSize{diffuse_pair_key(diffuse, opacity), *size, edge};
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> allocate_atlas_square(
    std::vector<FreeSquare>& free_squares, std::uint32_t edge) {
  // An index equal to the list's size stands for "nothing found yet". The strict comparison below
  // keeps the earliest of equally small squares.
  std::size_t best = free_squares.size();
  for (std::size_t i = 0; i < free_squares.size(); ++i) {
    if (free_squares[i].edge >= edge &&
        (best == free_squares.size() || free_squares[i].edge < free_squares[best].edge)) {
      best = i;
    }
  }
  // Edge 0 is refused because halving would run on until it added squares of edge zero to the
  // list.
  if (best == free_squares.size() || edge == 0) return std::nullopt;
  FreeSquare square = free_squares[best];
  // Removes by moving the last square into the gap, which changes the list order. Ties in later
  // calls depend on that order, so the same calls in the same sequence give the same placements.
  free_squares[best] = free_squares.back();
  free_squares.pop_back();
  // Keeps the top-left quadrant and frees the other three at each step. Taking 1024 from a single
  // 4096 square at the origin returns (0, 0) and leaves three squares of 2048 and three of 1024.
  // With an edge that is not a power of two, halving would overshoot: 300 from 512 would end at
  // 256.
  while (square.edge > edge) {
    const std::uint32_t e = square.edge / 2;
    free_squares.push_back({square.x + e, square.y, e});
    free_squares.push_back({square.x, square.y + e, e});
    free_squares.push_back({square.x + e, square.y + e, e});
    square.edge = e;
  }
  return std::pair{square.x, square.y};
}

std::optional<images::Image> load_atlas_texture_srgb(const TextureName& name,
                                                     const document::TextureLookup& textures,
                                                     std::uint32_t width, std::uint32_t height) {
  return load_atlas_texture(name, textures, width, height, true);
}

std::optional<images::Image> load_atlas_texture_linear(const TextureName& name,
                                                       const document::TextureLookup& textures,
                                                       std::uint32_t width, std::uint32_t height) {
  return load_atlas_texture(name, textures, width, height, false);
}

TileRect atlas_tile_rect(const AtlasRect& rect, std::uint32_t width, std::uint32_t height) {
  TileRect out;
  out.x0 = tile_origin(rect[0], width);
  out.y0 = tile_origin(rect[1], height);
  // The extents need the origins computed just above, because they are measured from them and
  // limited by the space to their right and below.
  out.width = tile_extent(rect[2], width, out.x0);
  out.height = tile_extent(rect[3], height, out.y0);
  return out;
}

std::uint32_t atlas_mip_level_count(std::uint32_t granule) {
  if (granule < 8) return 1;
  // Stops while a power-of-two cell is still 4 pixels wide: granule 64 gives 5 levels with cells
  // of 64, 32, 16, 8 and 4.
  return std::uint32_t(std::bit_width(granule) - 1) - 1;
}

std::vector<std::uint8_t> build_atlas_mip_level(const std::vector<std::uint8_t>& previous,
                                                std::uint32_t previous_width,
                                                std::uint32_t previous_height,
                                                const AtlasLayout& layout, std::uint32_t page,
                                                std::uint32_t level, bool alpha_weighted,
                                                bool srgb_values) {
  const std::uint32_t W = layout.page_width, H = layout.page_height;
  // Shifting a 32-bit value by 32 or more is undefined, hence the test on level. A page side that
  // would shift to zero stays at 1.
  const std::uint32_t width = std::max<std::uint32_t>(1, level < 32 ? W >> level : 0);
  const std::uint32_t height = std::max<std::uint32_t>(1, level < 32 ? H >> level : 0);
  std::vector<std::uint8_t> out(std::size_t{width} * height * 4, 0);
  // Unusable input yields a zeroed image of the level's size instead of an error, and the source
  // is not read.
  if (level == 0 || level >= 32 ||
      previous.size() < std::size_t{previous_width} * previous_height * 4 || previous_width == 0 ||
      previous_height == 0) {
    return out;
  }
  const auto& to_linear = color_space::init_srgb_to_linear_exact_table();
  const auto& to_srgb = color_space::init_linear_to_srgb_exact_table();
  const std::uint32_t up = level - 1;

  // The cells of the page's entries: the level's pixels each writes and its source range on
  // the level above (at level 1 also clamped to the entry's own tile).
  struct Cell {
    std::uint64_t x0, x1, y0, y1;      // written pixels of this level
    std::uint64_t sx0, sx1, sy0, sy1;  // allowed source pixels of the level above
  };
  std::vector<Cell> cells;
  for (const auto& [key, rect] : layout.rects) {
    std::uint32_t c = layout.granule;
    if (layout.pages) {
      const auto it = layout.pages->find(key);
      // With a page map, entries of other pages and entries with no placement are skipped. Without
      // one, every entry belongs to page 0 and uses the granule as its cell edge.
      if (it == layout.pages->end() || it->second.page != page) continue;
      c = it->second.cell_edge;
    } else if (page != 0) {
      continue;
    }
    if (c == 0) continue;
    const TileRect tile = atlas_tile_rect(rect, W, H);
    // Rounds the tile's origin down to its cell's corner: a tile starting at 70 with cell edge 64
    // belongs to the cell at 64. This relies on cells being aligned to multiples of their own
    // edge.
    const std::uint64_t cx = std::uint64_t(tile.x0 / c) * c;
    const std::uint64_t cy = std::uint64_t(tile.y0 / c) * c;
    // For a cell at 64 with edge 64, level 2 writes pixels 16 to 31 and reads 32 to 63 of level 1.
    Cell cell{cx >> level,
              std::min<std::uint64_t>(width, (cx + c) >> level),
              cy >> level,
              std::min<std::uint64_t>(height, (cy + c) >> level),
              cx >> up,
              std::min<std::uint64_t>(previous_width, (cx + c) >> up),
              cy >> up,
              std::min<std::uint64_t>(previous_height, (cy + c) >> up)};
    // On level 0 the cell may hold pixels outside the tile. Restricting the source to the tile
    // spreads its edge pixels over the rest of the cell, so later levels can read the whole cell.
    if (level == 1) {
      cell.sx0 = std::max<std::uint64_t>(cell.sx0, tile.x0);
      cell.sy0 = std::max<std::uint64_t>(cell.sy0, tile.y0);
      cell.sx1 = std::min<std::uint64_t>(cell.sx1, std::uint64_t(tile.x0) + tile.width);
      cell.sy1 = std::min<std::uint64_t>(cell.sy1, std::uint64_t(tile.y0) + tile.height);
    }
    // An empty source range must be dropped here: average clamps to sx1 - 1 and sy1 - 1, which
    // need at least one pixel to be valid bounds.
    if (cell.sx1 <= cell.sx0 || cell.sy1 <= cell.sy0) continue;
    cells.push_back(cell);
  }

  // Averages a 2 × 2 block, with coordinates outside the allowed source moved to its nearest edge.
  // If the source covers columns 64 to 66, output column 33 reads 66 twice instead of 66 and 67.
  const auto average = [&](const Cell& cell, std::uint64_t x, std::uint64_t y) {
    const std::uint64_t ys[2] = {std::clamp(2 * y, cell.sy0, cell.sy1 - 1),
                                 std::clamp(2 * y + 1, cell.sy0, cell.sy1 - 1)};
    const std::uint64_t xs[2] = {std::clamp(2 * x, cell.sx0, cell.sx1 - 1),
                                 std::clamp(2 * x + 1, cell.sx0, cell.sx1 - 1)};
    const std::uint8_t* p[4];
    for (int k = 0; k < 4; ++k) {
      p[k] = previous.data() + (ys[k / 2] * previous_width + xs[k % 2]) * 4;
    }
    std::uint8_t* d = out.data() + (y * width + x) * 4;
    std::uint32_t weights[4], weight_sum = 0;
    for (int k = 0; k < 4; ++k) {
      // Weighting by alpha keeps the colour of transparent pixels out of the result. One opaque
      // pixel with red 200 among three with alpha 0 gives red 200 and alpha 64.
      weights[k] = alpha_weighted ? p[k][3] : 1;
      weight_sum += weights[k];
    }
    for (int ch = 0; ch < 3; ++ch) {
      if (srgb_values) {
        float sum = 0;
        for (int k = 0; k < 4; ++k) sum += float(weights[k]) * to_linear[p[k][ch]];
        // With all weights zero the sum is zero too, so dividing by at least 1 gives black instead
        // of NaN. The clamp keeps the table index within 0 to 65535.
        const float v =
            std::clamp(sum / float(std::max<std::uint32_t>(weight_sum, 1)), 0.0f, 1.0f);
        d[ch] = to_srgb[std::size_t(std::lround(v * 65535.0f))];
      } else {
        std::uint32_t sum = 0;
        for (int k = 0; k < 4; ++k) sum += weights[k] * p[k][ch];
        // Adding half the divisor rounds to nearest. The largest sum, 4 × 255 × 255, fits easily
        // in 32 bits.
        d[ch] = weight_sum ? std::uint8_t((sum + weight_sum / 2) / weight_sum) : 0;
      }
    }
    d[3] = std::uint8_t((p[0][3] + p[1][3] + p[2][3] + p[3][3] + 2) / 4);
  };
  // Bands of rows in parallel; within a band the cells are visited in one fixed order, so
  // where cells overlap the result is that of a single thread.
  tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, height, 16),
                    [&](const tbb::blocked_range<std::uint64_t>& band) {
                      // Bands cover separate rows, so threads write to different parts of out and
                      // need no lock. Each cell is cut to the rows of the current band.
                      for (const Cell& cell : cells) {
                        const std::uint64_t y_begin = std::max(cell.y0, band.begin());
                        const std::uint64_t y_end = std::min(cell.y1, band.end());
                        for (std::uint64_t y = y_begin; y < y_end; ++y) {
                          for (std::uint64_t x = cell.x0; x < cell.x1; ++x) average(cell, x, y);
                        }
                      }
                    });
  return out;
}

std::uint32_t atlas_page_count(const AtlasLayout& layout) {
  const std::size_t page_bytes = std::size_t{layout.page_width} * layout.page_height * 4;
  if (page_bytes == 0) return 1;
  // Rounds up: two and a half pages of bytes count as three, and an empty buffer still counts as
  // one.
  return std::max<std::uint32_t>(1, std::uint32_t((layout.pixels.size() + page_bytes - 1) / page_bytes));
}

std::vector<std::vector<std::uint8_t>> atlas_page_mip_levels(const AtlasLayout& layout,
                                                             std::uint32_t page,
                                                             bool alpha_weighted, bool srgb) {
  const std::size_t page_bytes = std::size_t{layout.page_width} * layout.page_height * 4;
  std::vector<std::vector<std::uint8_t>> levels;
  // The page must be there in full. A partial last page gives an empty result, which is why
  // upload_pages pads it first.
  if (page_bytes == 0 || layout.pixels.size() < (std::size_t{page} + 1) * page_bytes) return levels;
  const auto first = layout.pixels.begin() + std::ptrdiff_t(page * page_bytes);
  levels.emplace_back(first, first + std::ptrdiff_t(page_bytes));
  const std::uint32_t count = atlas_mip_level_count(layout.granule);
  for (std::uint32_t level = 1; level < count; ++level) {
    const std::uint32_t w = std::max<std::uint32_t>(1, layout.page_width >> (level - 1));
    const std::uint32_t h = std::max<std::uint32_t>(1, layout.page_height >> (level - 1));
    // The new level is finished before push_back can move the storage that levels.back() refers
    // to.
    levels.push_back(
        build_atlas_mip_level(levels.back(), w, h, layout, page, level, alpha_weighted, srgb));
  }
  return levels;
}

namespace {

base::Result<gpu::Texture> upload_pages(const gpu::Device& device, const gpu::Queue& queue,
                                        const std::string& label, gpu::TextureFormat format,
                                        const AtlasLayout& layout, std::uint32_t layers,
                                        bool alpha_weighted, bool srgb, std::uint32_t extra_usage) {
  const std::size_t page_bytes = std::size_t{layout.page_width} * layout.page_height * 4;
  // Only the first page has to be complete; later layers are filled up with zeros below.
  if (page_bytes == 0 || layout.pixels.size() < page_bytes) {
    return base::make_error("Could not upload " + label + ": the pixels hold " +
                            std::to_string(layout.pixels.size()) + " bytes, less than one " +
                            std::to_string(layout.page_width) + " × " +
                            std::to_string(layout.page_height) + " page");
  }
  const std::uint32_t levels = atlas_mip_level_count(layout.granule);
  auto texture = device.create_texture(
      {.label = label,
       .size = {layout.page_width, layout.page_height, layers},
       .mip_level_count = levels,
       .format = format,
       .usage = gpu::TextureUsage::copy_dst | gpu::TextureUsage::texture_binding | extra_usage});
  if (!texture) return base::make_error(texture.error());
  for (std::uint32_t layer = 0; layer < layers; ++layer) {
    // The last page may be partial: its missing bytes read as zero.
    AtlasLayout padded;
    const AtlasLayout* source = &layout;
    // Pads a copy, because the caller's layout is const. The rectangles, placements and granule go
    // along, since the mip builder needs them to find the cells.
    if (layout.pixels.size() < (std::size_t{layer} + 1) * page_bytes) {
      padded.page_width = layout.page_width;
      padded.page_height = layout.page_height;
      padded.granule = layout.granule;
      padded.rects = layout.rects;
      padded.pages = layout.pages;
      padded.pixels = layout.pixels;
      padded.pixels.resize((std::size_t{layer} + 1) * page_bytes, 0);
      source = &padded;
    }
    // The chain has as many levels as the texture was created with, since both counts come from
    // the granule and the page is now complete.
    const auto chain = atlas_page_mip_levels(*source, layer, alpha_weighted, srgb);
    for (std::uint32_t level = 0; level < chain.size(); ++level) {
      const std::uint32_t w = std::max<std::uint32_t>(1, layout.page_width >> level);
      const std::uint32_t h = std::max<std::uint32_t>(1, layout.page_height >> level);
      // The layer goes in as the third origin coordinate. Rows in the vectors are tightly packed,
      // so the row pitch is width × 4.
      queue.write_texture({.texture = &*texture, .mip_level = level, .origin = {0, 0, layer}},
                          std::as_bytes(std::span(chain[level])), {.bytes_per_row = w * 4},
                          {w, h, 1});
    }
  }
  return texture;
}

}  // namespace

base::Result<gpu::Texture> upload_atlas_page(const gpu::Device& device, const gpu::Queue& queue,
                                             const std::string& label, gpu::TextureFormat format,
                                             const AtlasLayout& layout, bool srgb,
                                             std::uint32_t extra_usage) {
  // One layer, without alpha weighting: pixels with alpha 0 still contribute their other channels
  // to the smaller levels.
  return upload_pages(device, queue, label, format, layout, 1, false, srgb, extra_usage);
}

base::Result<gpu::Texture> upload_diffuse_atlas_pages(const gpu::Device& device,
                                                      const gpu::Queue& queue,
                                                      const AtlasLayout& layout,
                                                      std::uint32_t extra_usage) {
  // The sRGB format and the srgb flag belong together: the bytes stay encoded, and averaging
  // decodes and re-encodes them.
  return upload_pages(device, queue, "korvaine 3D diffuse atlas pages",
                      gpu::TextureFormat::rgba8_srgb, layout, atlas_page_count(layout), true, true,
                      extra_usage);
}

}  // namespace korvaine::gpu_3d_renderer
