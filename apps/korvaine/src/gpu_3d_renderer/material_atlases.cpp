/*
 * Packs the textures of a scene's surfaces into shared atlas pages and records where each
 * surface's tile lies. build_material_atlas_set drives the work: it collects surfaces with
 * distinct texture keys, picks one cell size from the memory budget, lays out the bump page and
 * then fills the other grid pages over the same rectangles. Those rectangles must therefore be
 * complete before a second grid page is built. The predicates on the scene decide which pages are
 * built and how many share the budget. Base colour and opacity take a separate route, as pairs
 * packed into squares on one or more equal pages. Tiles are filled in parallel, which works
 * because no two entries share a tile.
 */
#include "apps/korvaine/src/gpu_3d_renderer/material_atlases.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>

#include "apps/korvaine/src/gpu_3d_renderer/generations.h"
#include "apps/korvaine/src/gpu_3d_renderer/texture_slots.h"

namespace korvaine::gpu_3d_renderer {

using document::OptionalSlot;
using document::Scene3d;
using document::SceneTexture;
using document::SurfaceMaterial3d;
using document::TextureColorSpace3d;
using document::TextureLookup;
using document::TextureName;

namespace {

constexpr TextureColorSpace3d linear = TextureColorSpace3d::Linear;
constexpr TextureColorSpace3d srgb = TextureColorSpace3d::Srgb;
constexpr float epsilon = texture_slot_epsilon;

using Texels = std::vector<std::uint8_t>;

// round(255 × clamp(v, 0, 1)); NaN counts as 0.
std::uint8_t unit_byte(float v) {
  // Comparisons with NaN are false, so the negated form sends NaN to this return and it never
  // reaches lround, whose result would then be unspecified.
  if (!(v > 0.0f)) return 0;
  if (!(v < 1.0f)) return 255;
  return std::uint8_t(std::lround(255.0f * v));
}

// A slot the grid can sample whose image lies in the scene's texture list.
bool slot_in_list(const OptionalSlot& slot, std::initializer_list<std::uint8_t> channels,
                  TextureColorSpace3d space, std::size_t texture_count) {
  // The order matters: the slot is dereferenced on the strength of slot_qualifies having accepted
  // it.
  return slot_qualifies(slot, channels, space) && slot->image < texture_count;
}

// Gives the slot's image index when the surface's own condition and the slot test both hold. An
// empty result later means the channel takes its constant, or the tile keeps the page fill.
std::optional<std::uint64_t> image_if(bool condition, const OptionalSlot& slot,
                                      std::initializer_list<std::uint8_t> channels,
                                      TextureColorSpace3d space, std::size_t texture_count) {
  if (condition && slot_in_list(slot, channels, space, texture_count)) return slot->image;
  return std::nullopt;
}

// The name of the texture at `image` of the list; fetches go through the name, so a duplicate
// name resolves to its first entry as everywhere else.
TextureName image_name(std::optional<std::uint64_t> image,
                       std::span<const SceneTexture> textures) {
  if (!image || *image >= textures.size()) return std::nullopt;
  return textures[*image].name;
}

// The texture sources of one surface the grid atlases read, qualification applied.
struct GridSources {
  TextureName transmission;           // transmissive, map (0) linear
  TextureName diffuse_transmission;   // factor above 2^-23, map (3) linear
  // These are indices into the scene's texture list, already checked against its size, while the
  // two members above are names. image_name turns an index into a name before a fetch.
  std::optional<std::uint64_t> emission, specular_color, specular_strength,
      diffuse_transmission_color, thickness, iridescence, iridescence_thickness, anisotropy,
      sheen_color, sheen_roughness;
};

// A surface without an authored material yields no sources at all. The gates here decide what the
// composed pages may read, so a predicate that tests a slot in another way can disagree with what
// ends up in a tile.
GridSources grid_sources(const SurfaceMaterial3d& s, std::size_t count) {
  GridSources out;
  const document::Material3d* m = s.authored.get();
  if (!m) return out;
  // The slot decides whether the map counts, but the name comes from the surface itself. Its
  // presence among the loaded textures is settled at the fetch.
  if (s.transmissive && slot_qualifies(m->volume.transmission_map, {0}, linear)) {
    out.transmission = s.transmission_texture;
  }
  if (const std::string* name = diffuse_transmission_texture_slot(s)) {
    out.diffuse_transmission = *name;
  }
  const auto& e = m->emission.texture;
  // Emission does not go through slot_qualifies. It accepts UV set 0 or 1, no inversion and an
  // index inside the list, and it puts no condition on channels or colour space.
  if (e && e->uv_set < 2 && !e->invert && e->image < count) out.emission = e->image;
  // Both specular maps share this gate, so a transmissive surface falls back to its plain specular
  // texture in compose_grid_entry.
  const bool dielectric = m->gltf_dielectric_specular && !s.transmissive;
  out.specular_color = image_if(dielectric, m->base.specular_color_map, {0, 1, 2}, srgb, count);
  out.specular_strength = image_if(dielectric, m->base.specular_strength_map, {3}, linear, count);
  out.diffuse_transmission_color =
      image_if(m->volume.diffuse_transmission > epsilon, m->volume.diffuse_transmission_color_map,
               {0, 1, 2}, srgb, count);
  out.thickness = image_if(s.transmissive, m->volume.thickness_map, {1}, linear, count);
  const bool iridescence = m->layers.iridescence > 0.0f;
  out.iridescence = image_if(iridescence, m->layers.iridescence_map, {0}, linear, count);
  out.iridescence_thickness =
      image_if(iridescence, m->layers.iridescence_thickness_map, {1}, linear, count);
  // Anisotropy has no strength gate: a qualifying map is enough, whatever the material's other
  // values are.
  out.anisotropy = image_if(true, m->layers.anisotropy_map, {0, 1, 2}, linear, count);
  const bool sheen = has_positive_finite_component(m->layers.sheen_color);
  out.sheen_color = image_if(sheen, m->layers.sheen_color_map, {0, 1, 2}, srgb, count);
  out.sheen_roughness = image_if(sheen, m->layers.sheen_roughness_map, {3}, linear, count);
  return out;
}

// Returns pointers into the surface, so the result must not outlive it. The order is a priority:
// first_known_texture takes the first hit, and with it the tile's proportions.
std::array<const TextureName*, 10> grid_names(const SurfaceMaterial3d& s) {
  return {&s.normal_texture,     &s.bump_texture,      &s.roughness_texture,
          &s.glossiness_texture, &s.metallic_texture,  &s.specular_texture,
          &s.occlusion_texture,  &s.clearcoat_texture, &s.clearcoat_roughness_texture,
          &s.clearcoat_normal_texture};
}

// The order matters here too, since first_known_texture tries these images one by one after the
// named textures have failed.
std::array<std::optional<std::uint64_t>, 10> slot_images(const GridSources& g) {
  return {g.emission,    g.specular_color,        g.specular_strength, g.diffuse_transmission_color,
          g.thickness,   g.iridescence,           g.iridescence_thickness, g.anisotropy,
          g.sheen_color, g.sheen_roughness};
}

// Walks triangle materials and then mesh materials, the same order as scene_surfaces, and stops at
// the first match.
bool any_surface(const Scene3d& scene, const auto& test) {
  for (const SurfaceMaterial3d& material : scene.triangle_materials) {
    if (test(material)) return true;
  }
  for (const document::Mesh3d& mesh : scene.meshes) {
    if (test(mesh.material)) return true;
  }
  return false;
}

// Scans the list by name, so the cost grows with the number of textures. An absent name gives
// false.
bool in_texture_list(const TextureName& name, std::span<const SceneTexture> textures) {
  return name && std::any_of(textures.begin(), textures.end(),
                             [&](const SceneTexture& t) { return t.name == *name; });
}

bool loaded(const TextureName& name, const TextureLookup& lookup) {
  return name && lookup.contains(*name);
}

// Whether the surface layer page holds something of the surface: an occlusion, clearcoat or
// clearcoat-roughness texture, a qualifying transmission or diffuse-transmission factor map.
bool surface_uses_occlusion_clearcoat(const SurfaceMaterial3d& s, std::size_t count,
                                      const TextureLookup& lookup) {
  if (material_has_occlusion_or_clearcoat_texture(s, lookup)) return true;
  const document::Material3d* m = s.authored.get();
  if (!m) return false;
  // Each map needs three things: its gate on the surface, a slot whose image is in the list, and a
  // name that the lookup knows. A slot that qualifies but whose texture is unknown does not bring
  // the page into being.
  return (s.transmissive && slot_in_list(m->volume.transmission_map, {0}, linear, count) &&
          loaded(s.transmission_texture, lookup)) ||
         (m->volume.diffuse_transmission > epsilon &&
          slot_in_list(m->volume.diffuse_transmission_map, {3}, linear, count) &&
          loaded(s.diffuse_transmission_texture, lookup));
}

// The same for the page read in diffuse-transmission mode: a qualifying factor map.
bool surface_uses_diffuse_transmission_factor(const SurfaceMaterial3d& s,
                                              const TextureLookup& lookup) {
  const std::string* name = diffuse_transmission_texture_slot(s);
  return name && lookup.contains(*name);
}

// Rounds up to a multiple of 64: 65 gives 128, while 64 stays 64 and 0 stays 0.
std::uint64_t align64(std::uint64_t v) { return (v + 63) / 64 * 64; }

// The fetched sources of one tile, each RGBA8 of the tile size or absent.
using Source = std::optional<images::Image>;

Source fetch_linear(const TextureName& name, const TextureLookup& lookup, std::uint32_t w,
                    std::uint32_t h) {
  return load_atlas_texture_linear(name, lookup, w, h);
}
Source fetch_srgb(const TextureName& name, const TextureLookup& lookup, std::uint32_t w,
                  std::uint32_t h) {
  return load_atlas_texture_srgb(name, lookup, w, h);
}

// Copies a tile into the page and clips it at the right and bottom edges. The tile must hold
// rect.width × rect.height pixels, because its rows are stepped by the full width even when fewer
// columns are copied.
void copy_tile(Texels& page, std::uint32_t page_width, std::uint32_t page_height,
               const Texels& tile, const TileRect& rect) {
  // The inner min keeps the unsigned subtraction from wrapping when the tile starts beyond the
  // page. On a page 64 wide, a tile of width 10 at x0 = 60 copies 4 columns, and one at x0 = 70
  // copies none.
  const std::uint32_t w = std::min(rect.width, page_width - std::min(rect.x0, page_width));
  const std::uint32_t h = std::min(rect.height, page_height - std::min(rect.y0, page_height));
  for (std::uint32_t y = 0; y < h; ++y) {
    std::memcpy(page.data() + (std::size_t{rect.y0 + y} * page_width + rect.x0) * 4,
                tile.data() + std::size_t{y} * rect.width * 4, std::size_t{w} * 4);
  }
}

Texels filled(std::size_t pixel_count, std::array<std::uint8_t, 4> fill) {
  Texels out(pixel_count * 4);
  for (std::size_t i = 0; i < pixel_count; ++i) std::memcpy(out.data() + i * 4, fill.data(), 4);
  return out;
}

// Sets the pixels and nothing else: page size, granule and rectangles keep the defaults of
// AtlasLayout, so no surface can be looked up in such a page.
AtlasLayout single_texel(std::array<std::uint8_t, 4> texel) {
  AtlasLayout out;
  out.pixels.assign(texel.begin(), texel.end());
  return out;
}

// A page over the grid layout with the layout's rectangles, filled with `fill`.
AtlasLayout grid_page(const AtlasLayout& layout, std::array<std::uint8_t, 4> fill) {
  // The rectangles are copied as they stand at this moment. A page made before the layout has its
  // rectangles must be given them later, as the bump page is.
  AtlasLayout out;
  out.page_width = layout.page_width;
  out.page_height = layout.page_height;
  out.granule = layout.granule;
  out.rects = layout.rects;
  out.pixels = filled(std::size_t{layout.page_width} * layout.page_height, fill);
  return out;
}

// Both pointers are borrowed, one from the scene and one from the layout's rectangle map, so both
// owners must stay alive and unchanged while the list is in use.
struct KeyedSurface {
  const SurfaceMaterial3d* surface = nullptr;
  const AtlasRect* rect = nullptr;
};

// Each surface whose key is new and has a rectangle in `layout`, in walk order.
std::vector<KeyedSurface> keyed_surfaces(const Scene3d& scene, const AtlasLayout& layout,
                                         const auto& wanted) {
  std::vector<KeyedSurface> out;
  std::unordered_set<std::string> seen;
  for (const SurfaceMaterial3d* s : scene_surfaces(scene)) {
    // A rejected surface does not use up its key, so a later surface with the same key can still
    // represent it.
    if (!wanted(*s)) continue;
    std::string key = material_texture_key(*s);
    const auto it = layout.rects.find(key);
    // The lookup has to come before the insert, which moves the key away. Keeping each key once
    // also matters for the parallel fill: two entries with one key would write the same tile at
    // the same time.
    if (it == layout.rects.end() || !seen.insert(std::move(key)).second) continue;
    out.push_back({s, &it->second});
  }
  return out;
}

// Runs `body(i)` for every index on the calling arena's pool. Every body writes its own cell,
// so the result does not depend on the split.
void for_each_entry(std::size_t count, const auto& body) {
  // The grain of 1 lets the pool split down to single entries, whose tiles can differ widely in
  // cost. parallel_for returns after all bodies have finished, so bodies may capture the caller's
  // locals by reference.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 1),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      for (std::size_t i = range.begin(); i != range.end(); ++i) body(i);
                    });
}

// The red byte of each pixel of a source, or 255 throughout when absent.
std::uint8_t red_at(const Source& source, std::size_t pixel) {
  return source ? source->pixels[pixel * 4] : 255;
}

// ---- the grid atlases built from per-entry sources ----

struct GridContext {
  // Holds references, so the scene and the lookup must outlive the context and the parallel work
  // that uses it.
  const Scene3d& scene;
  const TextureLookup& lookup;
};

// The bump texels of one entry at w × h.
Texels compose_bump(const GridContext& c, const SurfaceMaterial3d& s, std::uint32_t w,
                    std::uint32_t h) {
  // The choice goes by name, not by load result: if the surface names a normal texture that cannot
  // be fetched, the bump texture is not tried and red and green become 128.
  const Source normal =
      fetch_linear(s.normal_texture ? s.normal_texture : s.bump_texture, c.lookup, w, h);
  const Source roughness = fetch_linear(s.roughness_texture, c.lookup, w, h);
  // Glossiness counts when no roughness image was fetched, even if the surface names one. Where
  // both load, roughness wins and the second fetch is saved.
  const Source glossiness = roughness ? Source{} : fetch_linear(s.glossiness_texture, c.lookup, w, h);
  const Source metallic = fetch_linear(s.metallic_texture, c.lookup, w, h);
  const float g = s.authored ? s.authored->base.glossiness : 1.0f;
  const std::uint8_t roughness_byte = unit_byte(s.roughness);
  const std::uint8_t metallic_byte = unit_byte(s.metallic);
  const std::size_t n = std::size_t{w} * h;
  Texels out(n * 4);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t* d = out.data() + i * 4;
    // Red and green carry the normal or bump image, blue carries roughness and alpha carries
    // metallic. 128 is the middle of the byte range and so the neutral value.
    d[0] = normal ? normal->pixels[i * 4] : 128;
    d[1] = normal ? normal->pixels[i * 4 + 1] : 128;
    if (roughness) {
      d[2] = roughness->pixels[i * 4];
    } else if (glossiness) {
      // Glossiness is scaled by the authored factor and then inverted into roughness. With g = 0.5
      // and a byte of 200 the value is 1 − 100/255, which is stored as 155.
      d[2] = unit_byte(1.0f - g * float(glossiness->pixels[i * 4]) / 255.0f);
    } else {
      // Without either map the surface's scalar roughness fills the whole tile, computed once
      // before the loop.
      d[2] = roughness_byte;
    }
    d[3] = metallic ? metallic->pixels[i * 4] : metallic_byte;
  }
  return out;
}

// The texels of one entry in `atlas` (not bump, not the two page builders), or none to keep the
// fill.
std::optional<Texels> compose_grid_entry(const GridContext& c, MaterialTexture atlas,
                                         const SurfaceMaterial3d& s, std::uint32_t w,
                                         std::uint32_t h) {
  const auto& textures = c.scene.textures;
  // Sources are worked out afresh for each entry and atlas from read-only scene data, so parallel
  // calls share no mutable state.
  const GridSources g = grid_sources(s, textures.size());
  // Goes from index to name to fetch. The flag must fit the channel's meaning: colour maps take
  // the sRGB path, while factors and directions take the linear one.
  const auto by_image = [&](std::optional<std::uint64_t> image, bool colour) {
    const TextureName name = image_name(image, textures);
    return colour ? fetch_srgb(name, c.lookup, w, h) : fetch_linear(name, c.lookup, w, h);
  };
  const std::size_t n = std::size_t{w} * h;
  // Per pixel: each channel from its source's channel, else the constant.
  struct Channel {
    // `source` may be null for a channel that is constant by design, or point to an empty Source
    // when the fetch gave nothing. Both cases use `otherwise`.
    const Source* source;
    int from;
    std::uint8_t otherwise;
  };
  const auto combine = [&](std::array<Channel, 4> channels) -> std::optional<Texels> {
    // With no source at all the tile is left alone and shows the page fill. The constants in the
    // cases below equal the bytes of grid_atlas_fill, so a missing channel looks the same whether
    // the tile was composed or skipped.
    if (std::none_of(channels.begin(), channels.end(),
                     [](const Channel& ch) { return ch.source && *ch.source; })) {
      return std::nullopt;
    }
    Texels out(n * 4);
    for (std::size_t i = 0; i < n; ++i) {
      for (int k = 0; k < 4; ++k) {
        const Channel& ch = channels[k];
        // `from` is the byte offset inside the source pixel, which need not equal the target
        // channel k.
        out[i * 4 + k] = ch.source && *ch.source ? (*ch.source)->pixels[i * 4 + ch.from]
                                                 : ch.otherwise;
      }
    }
    return out;
  };
  const auto whole = [&](const Source& source) -> std::optional<Texels> {
    if (!source) return std::nullopt;
    return source->pixels;
  };
  switch (atlas) {
    case MaterialTexture::specular: {
      const Source colour = by_image(g.specular_color, true);
      const Source strength = by_image(g.specular_strength, false);
      // One fetched authored map is enough to take this path, and the other part then becomes 255.
      // The surface's own specular texture is used when neither was fetched, and its alpha is then
      // kept too.
      if (colour || strength) {
        return combine({{{&colour, 0, 255}, {&colour, 1, 255}, {&colour, 2, 255},
                         {&strength, 3, 255}}});
      }
      return whole(fetch_srgb(s.specular_texture, c.lookup, w, h));
    }
    case MaterialTexture::clearcoat_normal: {
      const Source normal = fetch_linear(s.clearcoat_normal_texture, c.lookup, w, h);
      // Blue comes from the map, while alpha is 255 whatever the source holds.
      return combine({{{&normal, 0, 128}, {&normal, 1, 128}, {&normal, 2, 255}, {nullptr, 0, 255}}});
    }
    case MaterialTexture::emissive:
      // The fetched image goes in unchanged, with its own alpha.
      return whole(by_image(g.emission, true));
    case MaterialTexture::iridescence: {
      const Source map = by_image(g.iridescence, false);
      const Source thickness = by_image(g.iridescence_thickness, false);
      // The factor sits in the red of one image and the thickness in the green of another, and
      // each keeps its channel in the tile. If one of the two is missing, its channel is 255.
      return combine({{{&map, 0, 255}, {&thickness, 1, 255}, {nullptr, 0, 255}, {nullptr, 0, 255}}});
    }
    case MaterialTexture::anisotropy: {
      const Source map = by_image(g.anisotropy, false);
      return combine({{{&map, 0, 128}, {&map, 1, 128}, {&map, 2, 255}, {nullptr, 0, 255}}});
    }
    case MaterialTexture::sheen: {
      const Source colour = by_image(g.sheen_color, true);
      const Source roughness = by_image(g.sheen_roughness, false);
      return combine({{{&colour, 0, 255}, {&colour, 1, 255}, {&colour, 2, 255},
                       {&roughness, 3, 255}}});
    }
    // Bump, the surface layer page and the diffuse-transmission colour page have builders of their
    // own and would get an untouched page here.
    default:
      return std::nullopt;
  }
}

// Owns its key but borrows the surface. The keys are unique within the entry list, and an entry's
// index fixes its cell in the grid.
struct GridEntry {
  const SurfaceMaterial3d* surface = nullptr;
  std::string key;
};

// Starts from a page full of the atlas's fill and overwrites the tiles that have sources. Entries
// need not all have a rectangle: those without a known texture were given none.
AtlasLayout build_grid_atlas(const GridContext& c, MaterialTexture atlas, const AtlasLayout& layout,
                             std::span<const GridEntry> entries) {
  AtlasLayout page = grid_page(layout, grid_atlas_fill(atlas));
  for_each_entry(entries.size(), [&](std::size_t i) {
    const auto rect = layout.rects.find(entries[i].key);
    if (rect == layout.rects.end()) return;
    // The pixel tile is recovered from the stored texture coordinates, and the texels are composed
    // at exactly that size, as copy_tile's row step requires.
    const TileRect tile = atlas_tile_rect(rect->second, layout.page_width, layout.page_height);
    const auto texels = compose_grid_entry(c, atlas, *entries[i].surface, tile.width, tile.height);
    if (texels) copy_tile(page.pixels, page.page_width, page.page_height, *texels, tile);
  });
  return page;
}

// ---- the diffuse pages ----

struct BaseEntry {
  // `size` comes from the page size query. The page and origin stay 0 until the packing loop in
  // build_diffuse_pages assigns them.
  const SurfaceMaterial3d* surface = nullptr;
  DiffusePageSize size;
  std::uint32_t page = 0;
  std::uint32_t x = 0, y = 0;
};

Texels compose_base_colour(const SurfaceMaterial3d& s, const TextureLookup& lookup,
                           std::uint32_t w, std::uint32_t h) {
  const std::size_t n = std::size_t{w} * h;
  Source base = fetch_srgb(s.diffuse_texture, lookup, w, h);
  // Without a base image the tile starts opaque white, so a surface with just an opacity map still
  // gets a usable tile.
  Texels out = base ? std::move(base->pixels) : Texels(n * 4, 255);
  if (!s.opacity_texture) return out;
  // When one image serves both roles, its opacity is the largest of red, green and blue, and
  // nothing is fetched a second time. A separate opacity image supplies its red channel instead.
  const bool same_file = base && s.diffuse_texture == s.opacity_texture;
  Source opacity = same_file ? Source{} : fetch_linear(s.opacity_texture, lookup, w, h);
  // A named opacity texture that could not be fetched leaves the base alpha as it is.
  if (!same_file && !opacity) return out;
  // In the shared case `o` points into `out` itself. That works because the loop writes nothing
  // but alpha, and the factor is read from the three colour bytes.
  const std::uint8_t* o = same_file ? out.data() : opacity->pixels.data();
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t factor =
        same_file ? std::max({o[i * 4], o[i * 4 + 1], o[i * 4 + 2]}) : o[i * 4];
    // Integer form of alpha × factor / 255, rounded to nearest. 128 × 128 gives 33023 / 510 = 64,
    // and an alpha of 255 returns the factor unchanged. The largest sum, 130305, fits easily in 32
    // bits.
    out[i * 4 + 3] = std::uint8_t((out[i * 4 + 3] * factor * 2 + 255) / 510);
  }
  return out;
}

// Works in four steps: collect distinct texture pairs, sort them by edge, assign each a square,
// then fill the pixels in parallel. The maps are written before the parallel step, so the bodies
// touch pixels alone.
void build_diffuse_pages(const Scene3d& scene, const TextureLookup& lookup, MaterialAtlases& out) {
  const std::vector<const SurfaceMaterial3d*> surfaces = scene_surfaces(scene);
  std::vector<BaseEntry> entries;
  std::unordered_set<std::string> seen;
  // `candidates` counts the distinct pairs tried, including those that yield no page size, so the
  // limit can be reached with fewer entries than max_atlas_entries.
  std::size_t cursor = 0, candidates = 0;
  while (candidates < max_atlas_entries) {
    const SurfaceMaterial3d* s =
        next_distinct_texture_pair(surfaces, cursor, lookup, seen);
    if (!s) break;
    ++candidates;
    auto size = diffuse_atlas_page_size(s->diffuse_texture, s->opacity_texture, lookup);
    if (size) entries.push_back({s, std::move(*size)});
  }
  AtlasLayout& layout = out.diffuse_pages;
  // A scene without usable pairs still gets one white texel and a page count of 1. base_entries
  // stays empty, so find_base_entry returns null for each pair.
  if (entries.empty()) {
    layout = single_texel({255, 255, 255, 255});
    out.diffuse_page_count = 1;
    return;
  }
  // Larger squares go first, and the front entry then gives the page side. The stable sort keeps
  // walk order among equal edges, so the same scene gives the same packing order.
  std::stable_sort(entries.begin(), entries.end(), [](const BaseEntry& a, const BaseEntry& b) {
    return a.size.page_edge > b.size.page_edge;
  });
  // Pages all share this side. It is at least 64 and never smaller than the largest edge, so each
  // entry fits on an empty page.
  const std::uint32_t side = std::max<std::uint32_t>(64, entries.front().size.page_edge);
  std::vector<std::vector<FreeSquare>> pages;
  std::uint32_t smallest = side;
  for (BaseEntry& e : entries) {
    const std::uint32_t edge = e.size.page_edge;
    smallest = std::min(smallest, edge);
    std::optional<std::pair<std::uint32_t, std::uint32_t>> origin;
    // Tries existing pages from the first on and stops at the first that has room. e.page is
    // overwritten on each attempt and ends on the page that accepted the square.
    for (std::size_t p = 0; p < pages.size() && !origin; ++p) {
      origin = allocate_atlas_square(pages[p], edge);
      e.page = std::uint32_t(p);
    }
    if (!origin) {
      // A fresh page begins as one free square covering it all.
      pages.push_back({FreeSquare{0, 0, side}});
      e.page = std::uint32_t(pages.size() - 1);
      origin = allocate_atlas_square(pages.back(), edge);
      assert(origin && "atlas page fits its largest allocation");
    }
    e.x = origin->first;
    e.y = origin->second;
  }
  const std::size_t page_bytes = std::size_t{side} * side * 4;
  layout.page_width = layout.page_height = side;
  layout.granule = smallest;
  // Pages lie one after another in a single buffer, page p starting at p × page_bytes. Texels
  // outside the tiles stay transparent black.
  layout.pixels.assign(page_bytes * pages.size(), 0);
  // The page map is engaged for packed diffuse pages. Grid pages and the single-texel fallback
  // leave it unset.
  layout.pages.emplace();
  out.diffuse_page_count = std::uint32_t(pages.size());
  for (const BaseEntry& e : entries) {
    const auto [w, h] = e.size.size;
    // Corners run from edge to edge, without the half-texel inset of the grid rectangles. On a
    // side of 1024, x = 256 and w = 128 give 0.25 to 0.375. Division happens in double before
    // narrowing.
    const AtlasRect rect{float(double(e.x) / side), float(double(e.y) / side),
                         float(double(e.x + w) / side), float(double(e.y + h) / side)};
    layout.rects.emplace(e.size.pair_key, rect);
    layout.pages->emplace(e.size.pair_key,
                          AtlasPlacement{std::uint16_t(e.page), std::uint16_t(e.size.page_edge)});
    out.base_entries.emplace(e.size.pair_key,
                             DiffuseEntry{rect, e.size.page_edge | e.page << 16});
  }
  for_each_entry(entries.size(), [&](std::size_t i) {
    const BaseEntry& e = entries[i];
    const auto [w, h] = e.size.size;
    const Texels texels = compose_base_colour(*e.surface, lookup, w, h);
    Texels& pixels = layout.pixels;
    for (std::uint32_t y = 0; y < h; ++y) {
      // The offset is the page's start plus the row and column inside the page. Rows step by the
      // page side in the target and by the tile width in the source.
      std::memcpy(pixels.data() + e.page * page_bytes + (std::size_t{e.y + y} * side + e.x) * 4,
                  texels.data() + std::size_t{y} * w * 4, std::size_t{w} * 4);
    }
  });
}

// ---- centre, radius, ground ----

void place_scene(const document::Bounds3d& b, MaterialAtlases& out) {
  // An empty or non-finite box has no centre; the scene then sits at the origin.
  for (int k = 0; k < 3; ++k) {
    // Written as a negated comparison so that a NaN bound fails too. The early return leaves
    // centre, radius and ground height at their initial values.
    if (!(b.min[k] <= b.max[k]) || !std::isfinite(b.min[k]) || !std::isfinite(b.max[k])) return;
  }
  // About half the largest finite double. Beyond it lo + hi could overflow, so such bounds are
  // halved before they are added; otherwise the plain sum is used.
  constexpr double huge = 8.988465674311579e307;
  double diagonal_squared = 0;
  for (int k = 0; k < 3; ++k) {
    const double lo = b.min[k], hi = b.max[k];
    const bool large = std::abs(lo) > huge || std::abs(hi) > huge;
    out.center[k] = float(large ? lo / 2 + hi / 2 : (lo + hi) / 2);
    const double d = hi - lo;
    diagonal_squared += d * d;
  }
  const double half = std::sqrt(diagonal_squared) / 2;
  // A box shrunk to a point has a half diagonal of 0, and the floor keeps the radius above zero.
  out.radius = std::max(float(half), epsilon);
  // Puts the ground slightly under the box, by 0.01 % of half the diagonal, so that it does not
  // coincide with the lowest face. With half = 50 the offset is 0.005. The third axis is taken as
  // height.
  out.ground_height = float(b.min[2] - 0.0001 * half);
}

// Whether the surface needs the diffuse-transmission colour page of `variant`: see
// needs_transmission_atlas_variant.
bool needs_transmission_variant(const SurfaceMaterial3d& s, const Scene3d& scene, int variant) {
  if (!s.authored) return false;
  const document::Material3d& m = *s.authored;
  const auto& colour_map = m.volume.diffuse_transmission_color_map;
  // Variant 0 lets the colour map count when the surface has no transmission above epsilon; any
  // other variant drops that condition.
  if (m.volume.diffuse_transmission > epsilon && slot_qualifies(colour_map, {0, 1, 2}, srgb) &&
      colour_map->image < scene.textures.size() && (variant != 0 || !(m.volume.transmission > epsilon))) {
    return true;
  }
  // The thickness route does not depend on the variant. It asks for a transmissive surface, a
  // qualifying slot and a name found in the texture list.
  return s.transmissive && slot_qualifies(m.volume.thickness_map, {1}, linear) && s.thickness_texture &&
         std::any_of(scene.textures.begin(), scene.textures.end(),
                     [&](const SceneTexture& texture) { return texture.name == *s.thickness_texture; });
}

}  // namespace

// Works as a resumable walk. The caller keeps `cursor` and `seen` between calls, and each call
// moves the cursor past the surface it returns. Null means the list is exhausted. Start with a
// cursor of 0 and an empty set.
const SurfaceMaterial3d* next_distinct_texture_pair(std::span<const SurfaceMaterial3d* const> materials,
                                                    std::size_t& cursor, const TextureLookup& lookup,
                                                    std::unordered_set<std::string>& seen) {
  while (cursor < materials.size()) {
    const SurfaceMaterial3d* m = materials[cursor++];
    // One loaded texture of the pair is enough. Skipped surfaces are not entered in `seen`.
    if (!m || !(loaded(m->diffuse_texture, lookup) || loaded(m->opacity_texture, lookup))) continue;
    // Presence markers keep an absent name apart from an empty one.
    std::string key = m->diffuse_texture ? "+" + *m->diffuse_texture : "-";
    // The zero byte separates the two names. Without it "a" with "b+c" and "a+b" with "c" would
    // both give "+a+b+c" and count as one pair.
    key += '\0';
    key += m->opacity_texture ? "+" + *m->opacity_texture : "-";
    if (seen.insert(std::move(key)).second) return m;
  }
  return nullptr;
}

// A texture that is named but not in the lookup does not count, so a page is not built for names
// that cannot be fetched.
bool material_has_occlusion_or_clearcoat_texture(const SurfaceMaterial3d& m, const TextureLookup& lookup) {
  return loaded(m.occlusion_texture, lookup) || loaded(m.clearcoat_texture, lookup) ||
         loaded(m.clearcoat_roughness_texture, lookup);
}

// Whatever satisfies variant 0 also satisfies variant 1, since the higher variant only removes a
// condition.
bool needs_transmission_atlas_variant(const Scene3d& scene, int variant) {
  return any_surface(scene, [&](const SurfaceMaterial3d& s) { return needs_transmission_variant(s, scene, variant); });
}

// The bytes seen where an entry has no source for the atlas. 128, 128, 255 is a normal pointing
// straight out; white leaves a multiplied factor unchanged. Keep these equal to the constants in
// compose_grid_entry.
std::array<std::uint8_t, 4> grid_atlas_fill(MaterialTexture atlas) {
  switch (atlas) {
    case MaterialTexture::bump:
      return {0, 0, 0, 0};
    case MaterialTexture::clearcoat_normal:
    case MaterialTexture::anisotropy:
      return {128, 128, 255, 255};
    default:
      return {255, 255, 255, 255};
  }
}

// Must agree with the fetches: these are the atlases whose colour comes through fetch_srgb. In the
// specular and sheen atlases alpha holds linear data, which sRGB texture formats do not convert.
bool grid_atlas_is_srgb(MaterialTexture atlas) {
  return atlas == MaterialTexture::specular || atlas == MaterialTexture::emissive ||
         atlas == MaterialTexture::diffuse_transmission_color || atlas == MaterialTexture::sheen;
}

const char* grid_atlas_name(MaterialTexture atlas) {
  // Indexed by grid_index, so the order of the strings must follow that numbering.
  static constexpr const char* names[grid_atlas_count] = {
      "bump",       "specular",                   "occlusion_clearcoat",
      "clearcoat_normal", "emissive", "diffuse_transmission_color",
      "iridescence", "anisotropy",                "sheen"};
  return names[grid_index(atlas)];
}

// Returns a pointer into `atlases`, valid while the set lives, or null when the pair has no tile.
// Such a pair may have had no page size or come after the entry limit.
const DiffuseEntry* find_base_entry(const MaterialAtlases& atlases, const TextureName& diffuse,
                                    const TextureName& opacity) {
  const auto it = atlases.base_entries.find(diffuse_pair_key(diffuse, opacity));
  return it == atlases.base_entries.end() ? nullptr : &it->second;
}

// Null is a normal answer: the surface may use no grid map, have no known texture or lie beyond
// the entry limit.
const AtlasRect* find_grid_rect(const MaterialAtlases& atlases, const std::string& key) {
  const auto it = atlases.grid_layout.rects.find(key);
  return it == atlases.grid_layout.rects.end() ? nullptr : &it->second;
}

// Finds a nearly square grid and the largest cell that keeps one RGBA8 page within its share of
// the memory budget. Pure arithmetic, with no dependence on the scene.
PbrGridShape pbr_grid_shape(std::size_t entry_count, std::uint32_t largest_edge,
                            std::uint32_t atlas_count) {
  PbrGridShape shape;
  // Zero entries, or more than 32 bits can hold, are treated as one, which keeps the divisions
  // below away from zero.
  const std::uint64_t n =
      entry_count == 0 || entry_count > std::numeric_limits<std::uint32_t>::max() ? 1 : entry_count;
  // Smallest column count whose square reaches n. For n = 5 that is 3, and the rows round up to 2.
  std::uint64_t columns = 1;
  while (columns * columns < n) ++columns;
  const std::uint64_t rows = (n + columns - 1) / columns;
  // The total in bytes is divided among the atlases, with a cap for a single page. The cap applies
  // for one or two atlases; with nine, each may use 37282702 bytes.
  const std::uint64_t budget =
      std::min<std::uint64_t>(335544320 / std::max<std::uint32_t>(atlas_count, 1), 134217728);
  // Cells never exceed the largest source edge, and no page side exceeds 8192. That limit survives
  // the rounding of the width, because 8192 is itself a multiple of 64.
  const std::uint64_t bound = std::min<std::uint64_t>(
      {std::max<std::uint32_t>(largest_edge, 1), 8192 / columns, 8192 / rows, 4096});
  std::uint64_t cell = 1;
  // A bound of 0 arises when there are more than 8192 columns or rows. The cell then stays at 1
  // and the search is skipped.
  if (bound >= 2) {
    const auto fits = [&](std::uint64_t s) { return 4 * align64(columns * s) * (rows * s) <= budget; };
    std::uint64_t lo = 1, hi = bound;  // the answer lies in [lo, hi]
    while (lo < hi) {
      // Rounds the middle up. With lo = 4 and hi = 5 a rounded-down middle would be 4, and lo =
      // mid would repeat forever. The search relies on page size never shrinking as the cell
      // grows.
      const std::uint64_t mid = lo + (hi - lo + 1) / 2;
      if (fits(mid)) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    // Five entries, nine atlases and a largest edge of 2048 end here with 1237. The page is then
    // 3712 × 2474, while a cell of 1238 would push the width to 3776 and break the budget.
    cell = lo;
  }
  shape.cell = std::uint32_t(cell);
  shape.columns = std::uint32_t(columns);
  shape.rows = std::uint32_t(rows);
  // The width is padded to a multiple of 64 texels, or 256 bytes per row. Cells are still placed
  // at multiples of the cell size, so the padding lies at the right edge.
  shape.width = std::uint32_t(align64(columns * cell));
  shape.height = std::uint32_t(rows * cell);
  return shape;
}

// Returns borrowed pointers in a fixed walk order, triangle materials before meshes. That order
// decides which surface represents a shared key and which ones fall past the entry limit.
std::vector<const SurfaceMaterial3d*> scene_surfaces(const Scene3d& scene) {
  std::vector<const SurfaceMaterial3d*> out;
  out.reserve(scene.triangle_materials.size() + scene.meshes.size());
  for (const SurfaceMaterial3d& material : scene.triangle_materials) out.push_back(&material);
  for (const document::Mesh3d& mesh : scene.meshes) out.push_back(&mesh.material);
  return out;
}

bool uses_pbr_grid_map(const SurfaceMaterial3d& s) {
  // A name is enough here, loaded or not. An entry can therefore exist without a known texture; it
  // keeps its cell number but gets no rectangle.
  for (const TextureName* name : grid_names(s)) {
    if (*name) return true;
  }
  const document::Material3d* m = s.authored.get();
  if (!m) return false;
  const auto& v = m->volume;
  const auto& l = m->layers;
  const bool dt = v.diffuse_transmission > epsilon;
  // These gates test qualification but not whether the image index lies in the texture list, so
  // they admit somewhat more surfaces than grid_sources gives sources for.
  return (m->gltf_dielectric_specular && !s.transmissive &&
          (slot_qualifies(m->base.specular_color_map, {0, 1, 2}, srgb) ||
           slot_qualifies(m->base.specular_strength_map, {3}, linear))) ||
         (s.transmissive && s.transmission_texture &&
          slot_qualifies(v.transmission_map, {0}, linear)) ||
         (dt && s.diffuse_transmission_texture &&
          slot_qualifies(v.diffuse_transmission_map, {3}, linear)) ||
         (dt && slot_qualifies(v.diffuse_transmission_color_map, {0, 1, 2}, srgb)) ||
         (s.transmissive && s.thickness_texture && slot_qualifies(v.thickness_map, {1}, linear)) ||
         (l.iridescence > 0.0f && (slot_qualifies(l.iridescence_map, {0}, linear) ||
                                   slot_qualifies(l.iridescence_thickness_map, {1}, linear))) ||
         slot_qualifies(l.anisotropy_map, {0, 1, 2}, linear) ||
         (has_positive_finite_component(l.sheen_color) &&
          (slot_qualifies(l.sheen_color_map, {0, 1, 2}, srgb) ||
           slot_qualifies(l.sheen_roughness_map, {3}, linear))) ||
         m->emission.texture.has_value();
}

// Collects names to find the largest source edge. The list may hold duplicates and names that no
// texture has, and the three volume names are added without checking their gates.
std::vector<std::string> pbr_texture_names(const SurfaceMaterial3d& s,
                                           std::span<const SceneTexture> textures) {
  std::vector<std::string> out;
  for (const TextureName* name : grid_names(s)) {
    if (*name) out.push_back(**name);
  }
  for (const TextureName* name :
       {&s.transmission_texture, &s.diffuse_transmission_texture, &s.thickness_texture}) {
    if (*name) out.push_back(**name);
  }
  for (const auto& image : slot_images(grid_sources(s, textures.size()))) {
    if (TextureName name = image_name(image, textures)) out.push_back(std::move(*name));
  }
  return out;
}

// Picks the texture whose width and height set the tile's size and proportions; the entry's other
// maps are then fetched at that same size. Named textures come first, then the two transmission
// maps, then images by index. Null means no tile.
const SceneTexture* first_known_texture(const SurfaceMaterial3d& s,
                                        std::span<const SceneTexture> textures,
                                        const TextureLookup& lookup) {
  const GridSources g = grid_sources(s, textures.size());
  for (const TextureName* name : grid_names(s)) {
    if (const SceneTexture* t = find_atlas_texture(*name, lookup)) return t;
  }
  for (const TextureName* name : {&g.transmission, &g.diffuse_transmission}) {
    if (const SceneTexture* t = find_atlas_texture(*name, lookup)) return t;
  }
  for (const auto& image : slot_images(g)) {
    if (const SceneTexture* t = find_atlas_texture(image_name(image, textures), lookup)) return t;
  }
  return nullptr;
}

// The two tests use different sources: the plain specular texture is checked against the given
// names, the authored maps against the scene's texture count.
bool needs_specular_atlas_named(const Scene3d& scene,
                                const std::unordered_set<std::string>& loaded_names) {
  const std::size_t count = scene.textures.size();
  return any_surface(scene, [&](const SurfaceMaterial3d& s) {
    if (s.specular_texture && loaded_names.contains(*s.specular_texture)) return true;
    const document::Material3d* m = s.authored.get();
    return m && m->gltf_dielectric_specular && !s.transmissive &&
           (slot_in_list(m->base.specular_color_map, {0, 1, 2}, srgb, count) ||
            slot_in_list(m->base.specular_strength_map, {3}, linear, count));
  });
}

// Treats every texture of the scene as loaded.
bool needs_specular_atlas(const Scene3d& scene) {
  std::unordered_set<std::string> names;
  for (const SceneTexture& t : scene.textures) names.insert(t.name);
  return needs_specular_atlas_named(scene, names);
}

// Builds its own name index on each call, so the cost grows with the texture count as well as the
// surface count.
bool uses_occlusion_clearcoat_maps(const Scene3d& scene) {
  const TextureLookup lookup = document::index_textures_by_name(scene.textures);
  return any_surface(scene, [&](const SurfaceMaterial3d& s) {
    return surface_uses_occlusion_clearcoat(s, scene.textures.size(), lookup);
  });
}

bool needs_clearcoat_normal_atlas(const Scene3d& scene) {
  const TextureLookup lookup = document::index_textures_by_name(scene.textures);
  return any_surface(scene, [&](const SurfaceMaterial3d& s) {
    return s.clearcoat_normal_texture && lookup.contains(*s.clearcoat_normal_texture);
  });
}

bool needs_emissive_atlas(const Scene3d& scene) {
  return any_surface(scene, [&](const SurfaceMaterial3d& s) {
    // Checks the index range alone, not the UV set or inversion that grid_sources also tests. A
    // page can thus be built whose tiles keep the white fill.
    return s.authored && s.authored->emission.texture &&
           s.authored->emission.texture->image < scene.textures.size();
  });
}

bool needs_diffuse_transmission_color_atlas(const Scene3d& scene) {
  // Asks with variant 1, the wider test, so the page is counted in the budget even when just the
  // lifted version turns out to be needed.
  return needs_transmission_atlas_variant(scene, 1);
}

bool uses_diffuse_transmission_factor_map(const Scene3d& scene) {
  return any_surface(scene, [&](const SurfaceMaterial3d& s) {
    // The name need not be loaded. If it is not, build_surface_layer_page still runs but may
    // return its single white texel.
    return diffuse_transmission_texture_slot(s) != nullptr;
  });
}

bool uses_diffuse_transmission_color_or_thickness(const Scene3d& scene) {
  return any_surface(scene, [&](const SurfaceMaterial3d& s) {
    const document::Material3d* m = s.authored.get();
    // Holds when a surface has a qualifying colour map and also a listed thickness map or some
    // transmission. The lifted page is built for such scenes. Transmission is compared with 0
    // here, not with epsilon.
    if (!m || !(m->volume.diffuse_transmission > epsilon) ||
        !slot_qualifies(m->volume.diffuse_transmission_color_map, {0, 1, 2}, srgb)) {
      return false;
    }
    const std::string* thickness = thickness_texture_slot(s);
    return (thickness && in_texture_list(*thickness, scene.textures)) ||
           m->volume.transmission > 0.0f;
  });
}

bool needs_iridescence_atlas(const Scene3d& scene) {
  return any_surface(scene, [&](const SurfaceMaterial3d& s) {
    // Uses the same gates as compose_grid_entry, so the page is built when an entry has an image
    // index to read.
    const GridSources g = grid_sources(s, scene.textures.size());
    return g.iridescence || g.iridescence_thickness;
  });
}

bool needs_anisotropy_atlas(const Scene3d& scene) {
  return any_surface(scene, [&](const SurfaceMaterial3d& s) {
    return grid_sources(s, scene.textures.size()).anisotropy.has_value();
  });
}

bool needs_sheen_atlas(const Scene3d& scene) {
  return any_surface(scene, [&](const SurfaceMaterial3d& s) {
    const GridSources g = grid_sources(s, scene.textures.size());
    return g.sheen_color || g.sheen_roughness;
  });
}

// Packs four scalar maps into one page: occlusion, or the diffuse-transmission factor in that
// mode, in red; clearcoat in green; clearcoat roughness in blue; a transmission factor in alpha.
// It needs a layout whose rectangles are already filled in.
AtlasLayout build_surface_layer_page(const Scene3d& scene, const AtlasLayout& layout,
                                     bool diffuse_transmission_mode) {
  const TextureLookup lookup = document::index_textures_by_name(scene.textures);
  const auto needs = [&](const SurfaceMaterial3d& s) {
    return diffuse_transmission_mode
               ? surface_uses_diffuse_transmission_factor(s, lookup)
               : surface_uses_occlusion_clearcoat(s, scene.textures.size(), lookup);
  };
  // Decided for the whole scene: one surface in need gives a full page, otherwise a single white
  // texel stands for "no reduction anywhere".
  if (!any_surface(scene, needs)) return single_texel({255, 255, 255, 255});
  AtlasLayout page = grid_page(layout, {255, 255, 255, 255});
  const std::vector<KeyedSurface> surfaces =
      keyed_surfaces(scene, layout, [](const SurfaceMaterial3d&) { return true; });
  for_each_entry(surfaces.size(), [&](std::size_t i) {
    const SurfaceMaterial3d& s = *surfaces[i].surface;
    const GridSources g = grid_sources(s, scene.textures.size());
    const TileRect tile = atlas_tile_rect(*surfaces[i].rect, layout.page_width, layout.page_height);
    const std::uint32_t w = tile.width, h = tile.height;
    const document::Material3d* m = s.authored.get();
    const Source first = fetch_linear(
        diffuse_transmission_mode ? g.diffuse_transmission : s.occlusion_texture, lookup, w, h);
    const Source clearcoat = fetch_linear(s.clearcoat_texture, lookup, w, h);
    const Source clearcoat_roughness = fetch_linear(s.clearcoat_roughness_texture, lookup, w, h);
    TextureName fourth;
    // A transmissive surface stores its transmission map. Others store the diffuse-transmission
    // map, provided an authored material exists and its transmission is not above epsilon. In the
    // remaining case the name stays empty and alpha is 255.
    if (s.transmissive) {
      fourth = g.transmission;
    } else if (m && !(m->volume.transmission > epsilon)) {
      fourth = g.diffuse_transmission;
    }
    const Source transmission = fetch_linear(fourth, lookup, w, h);
    float strength = 1.0f;
    if (m && !diffuse_transmission_mode) {
      const float v = m->surface.occlusion_strength;
      // Limits the strength to 0..1. In diffuse-transmission mode it stays 1, so the factor bytes
      // pass through unchanged.
      strength = v > 0.0f ? std::min(v, 1.0f) : 0.0f;  // NaN counts as 0
    }
    const std::size_t n = std::size_t{w} * h;
    Texels texels(n * 4);
    for (std::size_t p = 0; p < n; ++p) {
      // Blends from white towards the map by the strength. With strength 0.5 and a byte of 101 the
      // result is 178; with strength 0 the map has no effect and the result is 255.
      texels[p * 4] =
          first ? unit_byte((1.0f - strength) + strength * float(first->pixels[p * 4]) / 255.0f)
                : 255;
      texels[p * 4 + 1] = red_at(clearcoat, p);
      texels[p * 4 + 2] = red_at(clearcoat_roughness, p);
      texels[p * 4 + 3] = red_at(transmission, p);
    }
    copy_tile(page.pixels, page.page_width, page.page_height, texels, tile);
  });
  return page;
}

// Each tile holds either the diffuse-transmission colour or, failing that, the thickness map.
// `lift_transmission` selects variant 1. An empty result means no surface needs the page in this
// variant.
std::optional<AtlasLayout> build_transmission_color_page(const Scene3d& scene,
                                                         const AtlasLayout& layout,
                                                         bool lift_transmission) {
  if (!needs_transmission_atlas_variant(scene, lift_transmission ? 1 : 0)) {
    return std::nullopt;
  }
  const TextureLookup lookup = document::index_textures_by_name(scene.textures);
  AtlasLayout page = grid_page(layout, {255, 255, 255, 255});
  const std::vector<KeyedSurface> surfaces =
      keyed_surfaces(scene, layout, [](const SurfaceMaterial3d&) { return true; });
  for_each_entry(surfaces.size(), [&](std::size_t i) {
    const SurfaceMaterial3d& s = *surfaces[i].surface;
    TextureName source;
    bool thickness = false;
    const auto colour = diffuse_transmission_color_texture_slot_flagged(s, lift_transmission ? 1 : 0);
    // The colour map has priority. An index outside the texture list counts as no colour map, and
    // the thickness map gets its turn.
    if (colour && *colour < scene.textures.size()) {
      source = scene.textures[*colour].name;
    } else if (const std::string* name = thickness_texture_slot(s);
               name && in_texture_list(*name, scene.textures)) {
      source = *name;
      thickness = true;
    }
    const TileRect tile = atlas_tile_rect(*surfaces[i].rect, layout.page_width, layout.page_height);
    Source texels = fetch_srgb(source, lookup, tile.width, tile.height);
    // Without an image the tile keeps the white fill.
    if (!texels) return;
    if (thickness) {
      for (std::size_t p = 0; p < texels->pixels.size(); p += 4) {
        std::uint8_t* d = texels->pixels.data() + p;
        // Thickness goes into alpha under a white colour: (40, 90, 7, 255) becomes (255, 255, 255,
        // 40). Alpha must be written first, because the next statement overwrites red.
        d[3] = d[0];
        d[0] = d[1] = d[2] = 255;
      }
    }
    copy_tile(page.pixels, page.page_width, page.page_height, texels->pixels, tile);
  });
  return page;
}

// Builds the complete set and returns it when done. Order is fixed by dependency: entries give the
// cell size, the bump pass gives the rectangles, and the remaining grid pages read those
// rectangles.
SharedMaterialAtlases build_material_atlas_set(const Scene3d& scene,
                                               const AtlasProgressSink& progress) {
  auto out = std::make_shared<MaterialAtlases>();
  out->identity = next_upload_generation();
  place_scene(scene.bounds, *out);
  const TextureLookup lookup = document::index_textures_by_name(scene.textures);
  const GridContext context{scene, lookup};

  // Grid entries: distinct keys of surfaces using a grid map, in walk order.
  std::vector<GridEntry> entries;
  {
    std::unordered_set<std::string> seen;
    for (const SurfaceMaterial3d* s : scene_surfaces(scene)) {
      // Surfaces after the limit get no grid entry, but a later one that shares a key with an
      // accepted entry is still found through that key.
      if (entries.size() == max_atlas_entries) break;
      if (!uses_pbr_grid_map(*s)) continue;
      std::string key = material_texture_key(*s);
      // The insert copies the key on purpose, since the entry takes the original by move straight
      // after.
      if (seen.insert(key).second) entries.push_back({s, std::move(key)});
    }
  }

  auto& grid = out->grid;
  constexpr auto at = [](MaterialTexture a) { return grid_index(a); };
  if (entries.empty()) {
    // One neutral texel in the channel order of compose_bump: flat normal, full roughness, no
    // metallic.
    grid[at(MaterialTexture::bump)] = single_texel({128, 128, 255, 0});
    // This returns the single white texel: each map that the page's test accepts would also have
    // made uses_pbr_grid_map true and produced an entry.
    grid[at(MaterialTexture::occlusion_clearcoat)] = build_surface_layer_page(scene, out->grid_layout, false);
  } else {
    // Stays 0 when none of the names is known; the shape is then computed with an edge of 1.
    std::uint32_t largest = 0;
    for (const GridEntry& e : entries) {
      for (const std::string& name : pbr_texture_names(*e.surface, scene.textures)) {
        if (const SceneTexture* t = find_atlas_texture(name, lookup)) {
          largest = std::max({largest, t->width, t->height});
        }
      }
    }
    const bool specular = needs_specular_atlas(scene);
    const bool surface_layer = uses_occlusion_clearcoat_maps(scene);
    const bool clearcoat_normal = needs_clearcoat_normal_atlas(scene);
    const bool emissive = needs_emissive_atlas(scene);
    const bool transmission_color = needs_diffuse_transmission_color_atlas(scene);
    const bool iridescence = needs_iridescence_atlas(scene);
    const bool anisotropy = needs_anisotropy_atlas(scene);
    const bool sheen = needs_sheen_atlas(scene);
    // Each bool adds 0 or 1, and the leading 1 is the bump page, which is built for any non-empty
    // entry list. A new grid page should be added here too, or the budget per page comes out too
    // large.
    const std::uint32_t atlas_count = 1 + specular + surface_layer + clearcoat_normal + emissive +
                                      transmission_color + iridescence + anisotropy + sheen;
    const PbrGridShape shape = pbr_grid_shape(entries.size(), std::max(largest, 1u), atlas_count);
    out->grid_shape = shape;
    AtlasLayout& layout = out->grid_layout;
    layout.page_width = shape.width;
    layout.page_height = shape.height;
    layout.granule = shape.cell;

    // Bump pass: sizes each entry from its first known texture and lays down the rectangles.
    AtlasLayout bump = grid_page(layout, grid_atlas_fill(MaterialTexture::bump));
    // Indexed like `entries`. An empty element marks an entry without a known texture, which the
    // parallel pass below skips.
    std::vector<std::optional<TileRect>> tiles(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const SceneTexture* t = first_known_texture(*entries[i].surface, scene.textures, lookup);
      // The cell stays unused. Positions depend on the index i, so the entries after it do not
      // move.
      if (!t) continue;
      // Shrinks to fit the cell but never enlarges. With a cell of 512, a 2048 × 1024 texture gets
      // scale 0.25 and a tile of 512 × 256.
      const double scale = std::min(1.0, double(shape.cell) / std::max(t->width, t->height));
      const auto side = [&](std::uint32_t v) {
        // Very narrow images could round to 0: 4096 × 2 in a cell of 512 gives a height of 0.25,
        // which the clamp lifts to 1.
        return std::clamp<std::uint32_t>(std::uint32_t(std::lround(scale * v)), 1, shape.cell);
      };
      // Cells fill row by row. With 3 columns, entry 4 lands in column 1 of row 1.
      const std::uint32_t x = std::uint32_t(i % shape.columns) * shape.cell;
      const std::uint32_t y = std::uint32_t(i / shape.columns) * shape.cell;
      const std::uint32_t w = side(t->width), h = side(t->height);
      tiles[i] = TileRect{x, y, w, h};
      const double W = shape.width, H = shape.height;
      // Corners sit on the centres of the outermost texels, so bilinear filtering at the top level
      // does not blend in a neighbouring tile. A tile at x = 0 of width 64 on a page 256 wide runs
      // from 0.5/256 to 63.5/256.
      layout.rects.emplace(entries[i].key,
                           AtlasRect{float((x + 0.5) / W), float((y + 0.5) / H),
                                     float((x + w - 0.5) / W), float((y + h - 0.5) / H)});
    }
    // The bump page was made while the layout had no rectangles, so they are copied over now.
    // Pages created after this point receive them through grid_page.
    bump.rects = layout.rects;
    for_each_entry(entries.size(), [&](std::size_t i) {
      if (!tiles[i]) return;
      const Texels texels = compose_bump(context, *entries[i].surface, tiles[i]->width, tiles[i]->height);
      copy_tile(bump.pixels, bump.page_width, bump.page_height, texels, *tiles[i]);
    });
    grid[at(MaterialTexture::bump)] = std::move(bump);

    grid[at(MaterialTexture::occlusion_clearcoat)] = build_surface_layer_page(scene, layout, false);
    if (uses_diffuse_transmission_factor_map(scene)) {
      out->diffuse_transmission_surface_layer = build_surface_layer_page(scene, layout, true);
    }
    if (specular) grid[at(MaterialTexture::specular)] = build_grid_atlas(context, MaterialTexture::specular, layout, entries);
    if (clearcoat_normal) {
      grid[at(MaterialTexture::clearcoat_normal)] =
          build_grid_atlas(context, MaterialTexture::clearcoat_normal, layout, entries);
    }
    if (emissive) grid[at(MaterialTexture::emissive)] = build_grid_atlas(context, MaterialTexture::emissive, layout, entries);
    // Called without testing the earlier flag, because the builder makes its own check for variant
    // 0 and returns nothing if no surface needs it.
    grid[at(MaterialTexture::diffuse_transmission_color)] = build_transmission_color_page(scene, layout, false);
    if (uses_diffuse_transmission_color_or_thickness(scene)) {
      // A second version of the page with variant 1, kept beside the grid array rather than in it.
      out->lifted_transmission_color = build_transmission_color_page(scene, layout, true);
    }
    if (iridescence) {
      grid[at(MaterialTexture::iridescence)] = build_grid_atlas(context, MaterialTexture::iridescence, layout, entries);
    }
    if (anisotropy) {
      grid[at(MaterialTexture::anisotropy)] = build_grid_atlas(context, MaterialTexture::anisotropy, layout, entries);
    }
    if (sheen) grid[at(MaterialTexture::sheen)] = build_grid_atlas(context, MaterialTexture::sheen, layout, entries);
  }

  // Independent of the grid, so it also runs when there are no grid entries.
  build_diffuse_pages(scene, lookup, *out);
  // Reports once, after all pages are complete. The sink may be empty.
  if (progress) progress(100);
  return out;
}

}  // namespace korvaine::gpu_3d_renderer
