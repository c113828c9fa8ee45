/*
 * Builds small scenes in memory, packs their material textures into atlases and checks the result
 * texel by texel, without creating a GPU device. A scene gets solid or ramp textures and materials
 * that refer to them by name, then goes through build_material_atlas_set, and the tests look up a
 * cell or entry and read back its bytes. Two layouts are covered: the grid atlases, which share
 * one set of cells found by a material's texture key, and the base colour pages, whose entries are
 * found by the pair of diffuse and opacity names. The tests share no state, so they can run in any
 * order. Expected values are exact, so a change to rounding, packing order or fill colours shows
 * up here.
 */
#include "apps/korvaine/src/gpu_3d_renderer/material_atlases.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <limits>
#include <memory>
#include <unordered_set>
#include <vector>

namespace korvaine::gpu_3d_renderer {
namespace {

using document::Material3d;
using document::Scene3d;
using document::SceneTexture;
using document::SurfaceMaterial3d;
using document::TextureColorSpace3d;
using document::TextureSlot3d;

using Rgba = std::array<std::uint8_t, 4>;

// Repeats one RGBA colour over w × h texels, so the expected atlas value doesn't depend on which
// texel is sampled or on resampling. An empty colour gives zero bytes, which is enough where only
// names and sizes matter.
SceneTexture solid(std::string name, std::uint32_t w, std::uint32_t h, Rgba colour) {
  std::vector<std::uint8_t> pixels(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = colour[i % 4];
  return {std::move(name), std::make_shared<const std::vector<std::uint8_t>>(std::move(pixels)), w,
          h};
}

// A texture whose pixel (x, y) is (x, y, x + y, 255), wrapping at 256.
SceneTexture ramp(std::string name, std::uint32_t w, std::uint32_t h) {
  // Rows are written top to bottom and x runs fastest, the same order texel() reads. Each position
  // has its own red and green as long as both sides stay within 256, so a shifted or transposed
  // copy can be told apart.
  std::vector<std::uint8_t> pixels;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      pixels.insert(pixels.end(), {std::uint8_t(x), std::uint8_t(y), std::uint8_t(x + y), 255});
    }
  }
  return {std::move(name), std::make_shared<const std::vector<std::uint8_t>>(std::move(pixels)), w,
          h};
}

// The mesh carries a material and no geometry, since the atlas builder is tested on materials
// alone.
void add_mesh(Scene3d& scene, SurfaceMaterial3d material) {
  document::Mesh3d mesh;
  mesh.material = std::move(material);
  scene.meshes.push_back(std::move(mesh));
}

// Layers lie one after another in the pixel buffer, each row by row with 4 bytes per texel. On a
// 64 × 64 page, (3, 2) of layer 1 starts at byte (4096 + 128 + 3) × 4 = 16908. Nothing checks the
// range, so the coordinates must lie within the page and the layer must exist.
Rgba texel(const AtlasLayout& page, std::uint32_t x, std::uint32_t y, std::uint32_t layer = 0) {
  const std::size_t at =
      (std::size_t{layer} * page.page_width * page.page_height + std::size_t{y} * page.page_width + x) * 4;
  return {page.pixels[at], page.pixels[at + 1], page.pixels[at + 2], page.pixels[at + 3]};
}

// The result refers into the given set, so the set must outlive it. Use it only for an atlas the
// scene is expected to produce; for an absent one, test the grid slot directly.
const AtlasLayout& atlas(const MaterialAtlases& a, MaterialTexture which) {
  EXPECT_TRUE(a.grid[grid_index(which)]) << grid_atlas_name(which);
  return *a.grid[grid_index(which)];
}

TEST(MaterialAtlases, texture_walks_over_materials) {
  const std::vector<SceneTexture> textures = {solid("wood", 64, 32, {}), solid("wood", 99, 99, {}),
                                              solid("mask", 16, 128, {}), solid("ao", 8, 8, {})};
  const document::TextureLookup loaded = document::index_textures_by_name(textures);
  EXPECT_EQ(loaded.at("wood")->width, 64u);  // first entry wins

  SurfaceMaterial3d plain, wood, wood_again, wood_masked, missing;
  wood.diffuse_texture = "wood";
  wood_again.diffuse_texture = "wood";
  wood_masked.diffuse_texture = "wood";
  wood_masked.opacity_texture = "mask";
  missing.diffuse_texture = "gone";
  // The walk should skip plain, which names no texture, wood_again, which repeats a pair, and
  // missing, whose file isn't loaded. wood_masked counts as new although its diffuse file was
  // seen, because the pair as a whole is compared.
  const SurfaceMaterial3d* list[] = {&plain, &wood, &wood_again, &missing, &wood_masked};
  std::size_t cursor = 0;
  std::unordered_set<std::string> seen;
  // cursor and seen carry the walk from call to call, so the three calls must share them and run
  // in this order. Null marks the end of the list.
  EXPECT_EQ(next_distinct_texture_pair(list, cursor, loaded, seen), &wood);
  EXPECT_EQ(next_distinct_texture_pair(list, cursor, loaded, seen), &wood_masked);
  EXPECT_EQ(next_distinct_texture_pair(list, cursor, loaded, seen), nullptr);

  SurfaceMaterial3d occluded;
  occluded.occlusion_texture = "ao";
  EXPECT_TRUE(material_has_occlusion_or_clearcoat_texture(occluded, loaded));
  EXPECT_FALSE(material_has_occlusion_or_clearcoat_texture(wood, loaded));
}

TEST(MaterialAtlases, transmission_atlas_variants) {
  document::Scene3d scene;
  scene.textures = {solid("thick", 4, 4, {})};
  document::Material3d diffuse;
  diffuse.volume.diffuse_transmission = 0.5f;
  diffuse.volume.diffuse_transmission_color_map = document::TextureSlot3d{};
  diffuse.volume.diffuse_transmission_color_map->channels = {0, 1, 2};
  diffuse.volume.diffuse_transmission_color_map->color_space = document::TextureColorSpace3d::Srgb;
  // authored points to a const copy of the material. Later edits to the local variable don't reach
  // the scene until a new copy is assigned, as happens below.
  scene.triangle_materials.emplace_back().authored = std::make_shared<const document::Material3d>(diffuse);
  scene.triangles.emplace_back();
  EXPECT_TRUE(needs_transmission_atlas_variant(scene, 0));
  EXPECT_TRUE(needs_transmission_atlas_variant(scene, 1));

  diffuse.volume.transmission = 1.0f;  // lifted transmission: only variant 1 wants it
  scene.triangle_materials[0].authored = std::make_shared<const document::Material3d>(diffuse);
  EXPECT_FALSE(needs_transmission_atlas_variant(scene, 0));
  EXPECT_TRUE(needs_transmission_atlas_variant(scene, 1));

  document::Material3d thick;
  thick.volume.thickness_map = document::TextureSlot3d{};
  thick.volume.thickness_map->channels = {1};
  thick.volume.thickness_map->image = 99;  // the image index plays no part
  document::Mesh3d mesh;
  mesh.material.transmissive = true;
  mesh.material.thickness_texture = "thick";
  mesh.material.authored = std::make_shared<const document::Material3d>(thick);
  document::Scene3d glass;
  glass.textures = scene.textures;
  glass.meshes.push_back(mesh);
  // The file name decides here: "thick" is among the scene's textures and "other" is not, so
  // renaming it is enough to turn the answer to false while the authored map stays in place.
  EXPECT_TRUE(needs_transmission_atlas_variant(glass, 0));
  glass.meshes[0].material.thickness_texture = "other";
  EXPECT_FALSE(needs_transmission_atlas_variant(glass, 0));
}

TEST(MaterialAtlases, empty_scene_gets_flat_bump_texel_and_white_page) {
  Scene3d scene;
  std::vector<std::uint32_t> reported;
  const auto atlases = build_material_atlas_set(scene, [&](std::uint32_t v) { reported.push_back(v); });
  // With nothing to pack, progress is reported exactly once, as 100.
  EXPECT_EQ(reported, std::vector<std::uint32_t>{100});
  const AtlasLayout& bump = atlas(*atlases, MaterialTexture::bump);
  EXPECT_EQ(bump.page_width, 1u);
  EXPECT_EQ(bump.page_height, 1u);
  // Red and green at 128 are a flat normal; blue and alpha are where filled cells hold roughness
  // and metallic, so this texel reads as fully rough and not metallic.
  EXPECT_EQ(texel(bump, 0, 0), (Rgba{128, 128, 255, 0}));
  EXPECT_TRUE(atlases->grid_layout.rects.empty());
  EXPECT_EQ(atlases->diffuse_page_count, 1u);
  EXPECT_EQ(atlases->diffuse_pages.page_width, 1u);
  // Opaque white leaves a colour unchanged when multiplied by it, so a scene without base colour
  // textures still has a valid page to sample.
  EXPECT_EQ(texel(atlases->diffuse_pages, 0, 0), (Rgba{255, 255, 255, 255}));
  EXPECT_FALSE(atlases->grid[grid_index(MaterialTexture::specular)]);
  // A second build is another texture set.
  EXPECT_NE(build_material_atlas_set(scene)->identity, atlases->identity);
}

TEST(MaterialAtlases, grid_shape_from_budget) {
  struct Case {
    std::size_t entries;
    std::uint32_t largest, atlas_count;
    PbrGridShape expected;
  };
  // Columns are the square root of the entry count rounded up, rows are whatever the entries then
  // need, and the width is rounded up to a multiple of 64. For 5 entries of edge 100 that is 3
  // columns and 2 rows, 300 texels widened to 320, and a height of 200. The first case also shows
  // the budget at work: 64 entries in 9 atlases bring the cell down from 8192 to 379, and 8 × 379
  // = 3032 widens to 3072.
  const Case cases[] = {
      {64, 8192, 9, {379, 8, 8, 3072, 3032}},
      {1, 4096, 1, {4096, 1, 1, 4096, 4096}},
      {1, 1, 1, {1, 1, 1, 64, 1}},
      {5, 100, 2, {100, 3, 2, 320, 200}},
      {65, 16, 1, {16, 9, 8, 192, 128}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.entries << " entries, edge " << c.largest);
    const PbrGridShape s = pbr_grid_shape(c.entries, c.largest, c.atlas_count);
    EXPECT_EQ(s.cell, c.expected.cell);
    EXPECT_EQ(s.columns, c.expected.columns);
    EXPECT_EQ(s.rows, c.expected.rows);
    EXPECT_EQ(s.width, c.expected.width);
    EXPECT_EQ(s.height, c.expected.height);
  }
}

TEST(MaterialAtlases, only_the_first_64_keys_get_cells_loose_triangles_first) {
  Scene3d scene;
  scene.textures.push_back(solid("n", 2, 2, {10, 20, 30, 255}));
  std::vector<std::string> keys;
  for (int i = 0; i < 65; ++i) {
    SurfaceMaterial3d m;
    m.normal_texture = "n";
    // The roughness name alone sets the 65 keys apart. As none of these files is loaded, the cell
    // size comes from the 2 × 2 normal map.
    m.roughness_texture = "r" + std::to_string(i);  // distinct keys, unloaded names
    keys.push_back(material_texture_key(m));
    // Material 0 is a loose triangle's, walked before the 64 meshes' materials.
    if (i == 0) {
      scene.triangle_materials.push_back(m);
      scene.triangles.emplace_back();
    } else {
      add_mesh(scene, m);
    }
  }
  const auto atlases = build_material_atlas_set(scene);
  EXPECT_EQ(atlases->grid_layout.rects.size(), 64u);
  // Index 64 is the last mesh's material and the 65th key, so it finds no cell and the lookup
  // returns null.
  EXPECT_EQ(find_grid_rect(*atlases, keys[64]), nullptr);
  const AtlasRect* first = find_grid_rect(*atlases, keys[0]);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(atlases->grid_shape.cell, 2u);
  EXPECT_EQ(atlases->grid_shape.columns, 8u);
  // Entry 0 sits at the origin: texel centres of a 2 × 2 tile on a 64 × 16 atlas.
  EXPECT_EQ(*first, (AtlasRect{0.5f / 64, 0.5f / 16, 1.5f / 64, 1.5f / 16}));
  // Index 9 in a grid of 8 columns is row 1, column 1. With cells of 2 texels its tile starts at
  // (2, 2), which puts its texel centres at 2.5 and 3.5.
  const AtlasRect* ninth = find_grid_rect(*atlases, keys[9]);
  ASSERT_NE(ninth, nullptr);
  EXPECT_EQ(*ninth, (AtlasRect{2.5f / 64, 2.5f / 16, 3.5f / 64, 3.5f / 16}));
}

TEST(MaterialAtlases, bump_cells_compose_normal_roughness_and_metallic) {
  Scene3d scene;
  scene.textures.push_back(solid("n", 4, 2, {100, 150, 7, 255}));
  scene.textures.push_back(solid("gloss", 4, 2, {102, 0, 0, 255}));
  SurfaceMaterial3d a;
  a.normal_texture = "n";
  a.roughness = 0.5f;
  a.metallic = 2.0f;
  SurfaceMaterial3d b;
  // This material has no normal map, so its bump texture supplies red and green instead.
  b.bump_texture = "n";
  b.glossiness_texture = "gloss";
  Material3d authored;
  authored.base.glossiness = 0.5f;
  b.authored = std::make_shared<Material3d>(authored);
  add_mesh(scene, a);
  add_mesh(scene, b);
  const auto atlases = build_material_atlas_set(scene);
  const AtlasLayout& bump = atlas(*atlases, MaterialTexture::bump);
  // The cell takes the longer side of the 4 × 2 normal map.
  ASSERT_EQ(atlases->grid_shape.cell, 4u);
  // The last texel of the first tile: red and green come from the normal map and its blue 7 is
  // dropped, roughness 0.5 becomes 128, and metallic 2.0 is clamped to 1 and stored as 255.
  EXPECT_EQ(texel(bump, 3, 1), (Rgba{100, 150, 128, 255}));
  // Glossiness 102 with factor 0.5: 255 × (1 − 0.2) = 204.
  EXPECT_EQ(texel(bump, 4, 0), (Rgba{100, 150, 204, 0}));
  EXPECT_EQ(texel(bump, 3, 2), (Rgba{0, 0, 0, 0}));  // below the 4 × 2 tile: empty
}

TEST(MaterialAtlases, equal_keys_share_one_surface_layer_tile) {
  Scene3d scene;
  scene.textures.push_back(solid("ao", 2, 2, {0, 0, 0, 255}));
  scene.textures.push_back(solid("cc", 2, 2, {40, 0, 0, 255}));
  Material3d authored;
  authored.surface.occlusion_strength = 0.5f;
  SurfaceMaterial3d a;
  a.authored = std::make_shared<Material3d>(authored);
  a.occlusion_texture = "ao";
  a.clearcoat_texture = "cc";
  // The copy differs only in base colour and diffuse texture, which are not part of the grid key,
  // so both materials must end up in one cell.
  SurfaceMaterial3d b = a;
  b.diffuse_texture = "other";
  b.base_color = {1, 2, 3, 255};
  add_mesh(scene, a);
  add_mesh(scene, b);
  const auto atlases = build_material_atlas_set(scene);
  EXPECT_EQ(atlases->grid_layout.rects.size(), 1u);
  const AtlasLayout& layer = atlas(*atlases, MaterialTexture::occlusion_clearcoat);
  // Occlusion 0 at strength 0.5 → 128; clearcoat 40; no roughness or transmission → 255.
  EXPECT_EQ(texel(layer, 1, 1), (Rgba{128, 40, 255, 255}));
  // Column 2 lies past the only 2-texel cell, on the part of the page added by widening it to 64.
  // In this atlas unused texels are white, not zero as in the bump atlas.
  EXPECT_EQ(texel(layer, 2, 0), (Rgba{255, 255, 255, 255}));
  EXPECT_FALSE(atlases->diffuse_transmission_surface_layer);
}

TEST(MaterialAtlases, extension_atlases_read_their_slots) {
  Scene3d scene;
  scene.textures.push_back(solid("sheen", 2, 2, {10, 20, 30, 40}));
  scene.textures.push_back(solid("thick", 2, 2, {77, 0, 0, 255}));
  scene.textures.push_back(solid("aniso", 2, 2, {1, 2, 3, 4}));
  Material3d m;
  m.layers.sheen_color = {1, 1, 1};
  m.layers.sheen_color_map = TextureSlot3d{.image = 0, .channels = {0, 1, 2},
                                           .color_space = TextureColorSpace3d::Srgb};
  // Sheen colour and sheen roughness read the same image through different channels: 0 to 2 fill
  // red, green and blue, and channel 3 fills alpha with 40.
  m.layers.sheen_roughness_map = TextureSlot3d{.image = 0, .channels = {3}};
  m.layers.anisotropy_map = TextureSlot3d{.image = 2, .channels = {0, 1, 2}};
  m.volume.thickness_map = TextureSlot3d{.image = 1, .channels = {1}};
  SurfaceMaterial3d s;
  s.authored = std::make_shared<Material3d>(m);
  s.transmissive = true;
  // Thickness is read from the red channel of the file named here. The authored slot selects
  // channel 1, which holds 0 in this file, so the 77 expected below can't have come from there.
  s.thickness_texture = "thick";
  add_mesh(scene, s);
  const auto atlases = build_material_atlas_set(scene);
  ASSERT_EQ(atlases->grid_layout.rects.size(), 1u);
  EXPECT_EQ(texel(atlas(*atlases, MaterialTexture::sheen), 0, 0), (Rgba{10, 20, 30, 40}));
  // Only three channels are selected, so alpha is written as 255 and the source alpha of 4 is not
  // copied.
  EXPECT_EQ(texel(atlas(*atlases, MaterialTexture::anisotropy), 1, 1), (Rgba{1, 2, 3, 255}));
  // Column 2 is outside the cell and holds this atlas's own fill, which differs from the white of
  // the surface layer.
  EXPECT_EQ(texel(atlas(*atlases, MaterialTexture::anisotropy), 2, 1), (Rgba{128, 128, 255, 255}));
  // No diffuse transmission colour map is set, so the colour stays white and the alpha carries the
  // thickness.
  EXPECT_EQ(texel(atlas(*atlases, MaterialTexture::diffuse_transmission_color), 1, 0),
            (Rgba{255, 255, 255, 77}));
  // Optional atlases are built only when some material has a map for them, so these slots stay
  // empty.
  EXPECT_FALSE(atlases->grid[grid_index(MaterialTexture::iridescence)]);
  EXPECT_FALSE(atlases->grid[grid_index(MaterialTexture::specular)]);
}

TEST(MaterialAtlases, opacity_folds_into_base_colour_alpha) {
  Scene3d scene;
  scene.textures.push_back(solid("c", 2, 2, {10, 200, 50, 255}));
  scene.textures.push_back(solid("o", 2, 2, {100, 250, 250, 255}));
  SurfaceMaterial3d same;
  same.diffuse_texture = "c";
  same.opacity_texture = "c";
  SurfaceMaterial3d other;
  other.diffuse_texture = "c";
  other.opacity_texture = "o";
  SurfaceMaterial3d alone;
  alone.opacity_texture = "o";
  for (const auto& m : {same, other, alone}) add_mesh(scene, m);
  const auto atlases = build_material_atlas_set(scene);
  ASSERT_EQ(atlases->base_entries.size(), 3u);
  // Finds an entry by its name pair and reads its top left texel. The rectangle is a fraction of
  // the page, so multiplying by the page side gives texels, and the upper 16 bits of the selector
  // are the page layer.
  const auto texel_of = [&](const SurfaceMaterial3d& m) {
    const DiffuseEntry* e = find_base_entry(*atlases, m.diffuse_texture, m.opacity_texture);
    EXPECT_NE(e, nullptr);
    const std::uint32_t side = atlases->diffuse_pages.page_width;
    return texel(atlases->diffuse_pages, std::uint32_t(e->rect[0] * side),
                 std::uint32_t(e->rect[1] * side), e->selector >> 16);
  };
  EXPECT_EQ(texel_of(same), (Rgba{10, 200, 50, 200}));     // max(R, G, B) of the same file
  EXPECT_EQ(texel_of(other), (Rgba{10, 200, 50, 100}));    // R of another file
  EXPECT_EQ(texel_of(alone), (Rgba{255, 255, 255, 100}));  // white without a base colour
  const DiffuseEntry* e = find_base_entry(*atlases, same.diffuse_texture, same.opacity_texture);
  // The lower 16 bits of the selector hold the entry's side in texels.
  EXPECT_EQ(e->selector & 0xffff, 2u);
  // Base colour rectangles run from edge to edge, so a 2-texel entry spans 2 / 64. Grid rectangles
  // run between texel centres, where the same tile would span 1 / 64; the two kinds must not be
  // mixed.
  EXPECT_EQ(e->rect[2] - e->rect[0], 2.0f / 64);  // texel edges on a 64-texel page
}

TEST(MaterialAtlases, largest_base_colour_entry_fills_its_own_page) {
  Scene3d scene;
  const std::uint32_t widths[] = {64, 1024, 4096, 512, 1024};
  for (std::uint32_t w : widths) {
    // The list position keeps the two 1024-wide textures apart. With equal names they would
    // collapse into one entry.
    const std::string name = "t" + std::to_string(w) + "_" + std::to_string(scene.textures.size());
    scene.textures.push_back(solid(name, w, 1, {1, 2, 3, 255}));
    SurfaceMaterial3d m;
    m.diffuse_texture = name;
    add_mesh(scene, m);
  }
  const auto atlases = build_material_atlas_set(scene);
  EXPECT_EQ(atlases->diffuse_pages.page_width, 4096u);
  EXPECT_EQ(atlases->diffuse_page_count, 2u);
  EXPECT_EQ(atlases->diffuse_pages.pixels.size(), std::size_t{4096} * 4096 * 4 * 2);
  EXPECT_EQ(atlases->diffuse_pages.granule, 64u);
  struct Expected {
    std::string name;
    std::uint32_t selector;
    float x, y;
  };
  // Entries are placed from largest to smallest and equal sizes keep scene order. The 4096 entry
  // uses up layer 0, so the rest go to layer 1, where 1024 | 1 << 16 is 66560 because the shift
  // binds first. Positions are in texels: the 64 entry follows the 512 one at 1024 + 512 = 1536.
  const Expected expected[] = {{"t4096_2", 4096, 0, 0},
                               {"t1024_1", 1024 | 1 << 16, 0, 0},
                               {"t1024_4", 1024 | 1 << 16, 1024, 0},
                               {"t512_3", 512 | 1 << 16, 1024, 1024},
                               {"t64_0", 64 | 1 << 16, 1536, 1024}};
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.name);
    const DiffuseEntry* entry = find_base_entry(*atlases, e.name, std::nullopt);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->selector, e.selector);
    EXPECT_EQ(entry->rect[0], e.x / 4096);
    EXPECT_EQ(entry->rect[1], e.y / 4096);
  }
  // The texture is 4096 × 1, so it covers the whole of row 0 in its square slot, while row 1 of
  // the same slot stays zero.
  EXPECT_EQ(texel(atlases->diffuse_pages, 4095, 0, 0), (Rgba{1, 2, 3, 255}));
  EXPECT_EQ(texel(atlases->diffuse_pages, 0, 1, 0), (Rgba{0, 0, 0, 0}));
}

TEST(MaterialAtlases, hostile_textures_and_factors_build_without_error) {
  Scene3d scene;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  SceneTexture short_buffer = solid("short", 8, 8, {9, 9, 9, 9});
  // One byte less than the 256 that 8 × 8 RGBA texels need. The declared size is unchanged, so a
  // builder that relied on it would read past the end.
  short_buffer.pixels = std::make_shared<const std::vector<std::uint8_t>>(8 * 8 * 4 - 1, 9);
  scene.textures.push_back(short_buffer);
  scene.textures.push_back(solid("wide", 100000, 1, {50, 60, 70, 255}));
  scene.textures.push_back(solid("small", 2, 2, {50, 60, 70, 255}));
  Material3d m;
  m.base.glossiness = inf;
  m.surface.occlusion_strength = nan;
  m.layers.sheen_color = {nan, inf, -1};
  m.layers.sheen_color_map = TextureSlot3d{.image = 2, .channels = {0, 1, 2},
                                           .color_space = TextureColorSpace3d::Srgb};
  m.layers.anisotropy_map = TextureSlot3d{.image = 99, .channels = {0, 1, 2}};  // past the list
  SurfaceMaterial3d a;
  a.authored = std::make_shared<Material3d>(m);
  a.roughness = nan;
  a.metallic = -inf;
  a.normal_texture = "short";
  a.occlusion_texture = "small";
  a.glossiness_texture = "small";
  a.diffuse_texture = "short";
  a.opacity_texture = "wide";
  SurfaceMaterial3d b;
  b.roughness_texture = "small";
  b.diffuse_texture = "short";
  add_mesh(scene, a);
  add_mesh(scene, b);
  const auto atlases = build_material_atlas_set(scene);
  // Neither the short texture nor the wide one, used only for opacity, sets the cell size; it
  // comes from the 2 × 2 maps.
  EXPECT_EQ(atlases->grid_shape.cell, 2u);
  const AtlasLayout& bump = atlas(*atlases, MaterialTexture::bump);
  // The short normal map is absent: flat normal; −inf metallic gives 0, and so does the
  // glossiness map under an infinite factor.
  EXPECT_EQ(texel(bump, 1, 1), (Rgba{128, 128, 0, 0}));
  // The second material's roughness is the map's red value as it stands. The default roughness of
  // 0.65 doesn't scale it, which would have given 33.
  EXPECT_EQ(texel(bump, 3, 1), (Rgba{128, 128, 50, 0}));
  // NaN occlusion strength counts as 0: occlusion has no effect.
  EXPECT_EQ(texel(atlas(*atlases, MaterialTexture::occlusion_clearcoat), 0, 0),
            (Rgba{255, 255, 255, 255}));
  // The sheen map is loaded, but a sheen colour of NaN, infinity and −1 gets no atlas. The
  // anisotropy slot points past the three textures and counts as absent.
  EXPECT_FALSE(atlases->grid[grid_index(MaterialTexture::sheen)]);
  EXPECT_FALSE(atlases->grid[grid_index(MaterialTexture::anisotropy)]);
  // The short base colour is absent, the wide opacity file stands in for its size.
  ASSERT_EQ(atlases->base_entries.size(), 1u);
  // The entry is still found under the name of the unusable diffuse file, because the lookup goes
  // by the names in the material. The second material has no opacity file to fall back on, so it
  // adds no entry.
  const DiffuseEntry* e = find_base_entry(*atlases, a.diffuse_texture, a.opacity_texture);
  ASSERT_NE(e, nullptr);
  // The 100000-texel width is cut to 4096, and the layer bits are 0.
  EXPECT_EQ(e->selector, 4096u);
  EXPECT_EQ(texel(atlases->diffuse_pages, 10, 0), (Rgba{255, 255, 255, 50}));
}

TEST(MaterialAtlases, ten_thousand_materials_sharing_three_keys) {
  Scene3d scene;
  scene.textures.push_back(ramp("n", 16, 16));
  for (int i = 0; i < 10000; ++i) {
    SurfaceMaterial3d m;
    m.normal_texture = "n";
    // Gives "n", "missing1" or "missing2". Names that aren't loaded still count towards the key,
    // which makes three keys while the single diffuse name makes one base colour entry.
    m.occlusion_texture = i % 3 == 0 ? "n" : std::string("missing") + char('0' + i % 3);
    m.diffuse_texture = "n";
    add_mesh(scene, m);
  }
  const auto atlases = build_material_atlas_set(scene);
  EXPECT_EQ(atlases->grid_layout.rects.size(), 3u);
  EXPECT_EQ(atlases->base_entries.size(), 1u);
  EXPECT_EQ(atlases->grid_shape.columns, 2u);
  // The second key's cell: its normal map, the default roughness 0.65 → 166.
  EXPECT_EQ(texel(atlas(*atlases, MaterialTexture::bump), 16 + 5, 3), (Rgba{5, 3, 166, 0}));
}

TEST(MaterialAtlases, one_and_sixteen_threads_build_identical_atlases) {
  Scene3d scene;
  // Each entry's size comes from its normal map; its other maps are resampled to it.
  for (int i = 0; i < 20; ++i) {
    const std::string n = "n" + std::to_string(i), o = "o" + std::to_string(i);
    // Normal maps grow from 37 × 29 to 132 × 86 and the other maps from 61 × 47 to 80 × 85. The
    // two never match in size, so every entry goes through resampling, the step where a split of
    // the work could change rounding.
    scene.textures.push_back(ramp(n, 37 + i * 5, 29 + i * 3));
    scene.textures.push_back(ramp(o, 61 + i, 47 + i * 2));
    SurfaceMaterial3d m;
    m.normal_texture = n;
    m.occlusion_texture = o;
    m.specular_texture = o;
    m.metallic_texture = o;
    m.diffuse_texture = o;
    m.opacity_texture = n;
    add_mesh(scene, m);
  }
  // The atlases and the mip chains of their uploads.
  struct Built {
    SharedMaterialAtlases atlases;
    std::vector<std::vector<std::uint8_t>> bump_mips, diffuse_mips;
  };
  // The arena caps how many threads TBB may use. Both the build and the mip chains must run inside
  // execute, or their parallel loops would use the default arena and the thread count would have
  // no effect.
  const auto build = [&](int threads) {
    tbb::task_arena arena(threads);
    Built out;
    arena.execute([&] {
      out.atlases = build_material_atlas_set(scene);
      out.bump_mips = atlas_page_mip_levels(atlas(*out.atlases, MaterialTexture::bump), 0, false, false);
      out.diffuse_mips = atlas_page_mip_levels(out.atlases->diffuse_pages, 0, true, true);
    });
    return out;
  };
  const Built built_one = build(1);
  const Built built_many = build(16);
  // Makes sure there is a real chain to compare; two empty results would be equal as well.
  EXPECT_GT(built_one.bump_mips.size(), 1u);
  EXPECT_TRUE(built_one.bump_mips == built_many.bump_mips);
  EXPECT_TRUE(built_one.diffuse_mips == built_many.diffuse_mips);
  const auto& one = built_one.atlases;
  const auto& many = built_many.atlases;
  for (std::size_t i = 0; i < grid_atlas_count; ++i) {
    SCOPED_TRACE(grid_atlas_name(grid_atlas(i)));
    // Stops the test if only one build has this atlas, since the comparison below reads the pixels
    // of both.
    ASSERT_EQ(one->grid[i].has_value(), many->grid[i].has_value());
    if (one->grid[i]) {
      // Comparing inside EXPECT_TRUE keeps a failure message from dumping pixel bytes.
      EXPECT_TRUE(one->grid[i]->pixels == many->grid[i]->pixels);
    }
  }
  EXPECT_TRUE(one->diffuse_pages.pixels == many->diffuse_pages.pixels);
  EXPECT_EQ(one->grid_layout.rects, many->grid_layout.rects);
}

}  // namespace
}  // namespace korvaine::gpu_3d_renderer
