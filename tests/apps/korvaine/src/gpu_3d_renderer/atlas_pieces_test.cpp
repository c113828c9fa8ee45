#include "apps/korvaine/src/gpu_3d_renderer/atlas_pieces.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace korvaine::gpu_3d_renderer {
namespace {

using document::Material3d;
using document::SceneTexture;
using document::SurfaceMaterial3d;
using document::TextureColorSpace3d;
using document::TextureSlot3d;

SceneTexture texture(std::string name, std::uint32_t w, std::uint32_t h,
                     std::vector<std::uint8_t> pixels = {}) {
  if (pixels.empty()) pixels.assign(std::size_t{w} * h * 4, 200);
  return {std::move(name), std::make_shared<const std::vector<std::uint8_t>>(std::move(pixels)), w,
          h};
}

TEST(AtlasPieces, material_texture_key) {
  SurfaceMaterial3d a;
  a.normal_texture = "n.png";
  const std::string key = material_texture_key(a);
  EXPECT_EQ(key, "5:n.png0:0:0:0:0:0:0:0:0:0:0:0:"
                 ":18446744073709551615:18446744073709551615:18446744073709551615"
                 ":18446744073709551615:18446744073709551615:18446744073709551615"
                 ":18446744073709551615:18446744073709551615:18446744073709551615:1065353216");
  // The base colour and its texture live in the diffuse pages, not in the key.
  SurfaceMaterial3d b = a;
  b.base_color = {1, 2, 3, 255};
  b.diffuse_texture = "other.png";
  EXPECT_EQ(material_texture_key(b), key);

  Material3d m;
  m.surface.occlusion_strength = 0.5f;
  m.layers.sheen_color = {1, 0, 0};
  m.layers.sheen_color_map = TextureSlot3d{.image = 7, .channels = {0, 1, 2},
                                           .color_space = TextureColorSpace3d::Srgb};
  m.layers.sheen_roughness_map = TextureSlot3d{.image = 8, .channels = {0}};  // not alpha
  m.volume.transmission_map = TextureSlot3d{.image = 1, .channels = {0}};
  SurfaceMaterial3d c = a;
  c.authored = std::make_shared<Material3d>(m);
  c.occlusion_texture = "ao.png";
  c.transmissive = true;
  c.transmission_texture = "t.png";
  EXPECT_EQ(material_texture_key(c),
            "5:n.png0:0:0:0:0:6:ao.png0:0:0:5:t.png0:0:"
            ":18446744073709551615:18446744073709551615:18446744073709551615"
            ":18446744073709551615:18446744073709551615:18446744073709551615"
            ":18446744073709551615:7:18446744073709551615:1056964608");
}

TEST(AtlasPieces, diffuse_sizes_and_page_edges) {
  struct Case {
    std::uint32_t width, height;
    std::uint32_t out_width, out_height, edge;
  };
  const Case cases[] = {{5000, 100, 4096, 82, 4096}, {3, 2, 3, 2, 4},   {1, 1, 1, 1, 1},
                        {100000, 1, 4096, 1, 4096},  {64, 64, 64, 64, 64}, {65, 2, 65, 2, 128}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    const std::vector<SceneTexture> list{texture("d", c.width, c.height)};
    const auto lookup = document::index_textures_by_name(list);
    const auto page = diffuse_atlas_page_size("d", std::nullopt, lookup);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->size, (std::pair{c.out_width, c.out_height}));
    EXPECT_EQ(page->page_edge, c.edge);
    EXPECT_EQ(page->pair_key, "1:d0:");
  }
  // The opacity texture stands in for an absent or unusable diffuse one; a short buffer is
  // absent; no texture gives none.
  const std::vector<SceneTexture> list{texture("short", 4, 4, std::vector<std::uint8_t>(63, 1)),
                                       texture("alpha", 10, 20)};
  const auto lookup = document::index_textures_by_name(list);
  const auto page = diffuse_atlas_page_size("short", "alpha", lookup);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->size, (std::pair{10u, 20u}));
  EXPECT_EQ(page->pair_key, "5:short5:alpha");
  EXPECT_FALSE(diffuse_atlas_page_size("short", std::nullopt, lookup));
  EXPECT_FALSE(diffuse_atlas_page_size("missing", "also missing", lookup));
}

TEST(AtlasPieces, square_allocator) {
  std::vector<FreeSquare> free{{0, 0, 256}};
  EXPECT_EQ(allocate_atlas_square(free, 64), (std::pair{0u, 0u}));
  const std::vector<std::array<std::uint32_t, 3>> expected{
      {128, 0, 128}, {0, 128, 128}, {128, 128, 128}, {64, 0, 64}, {0, 64, 64}, {64, 64, 64}};
  ASSERT_EQ(free.size(), expected.size());
  for (std::size_t i = 0; i < free.size(); ++i) {
    EXPECT_EQ((std::array{free[i].x, free[i].y, free[i].edge}), expected[i]) << i;
  }
  // The smallest fitting square wins, earliest on ties: (64, 0) moves out, the last fills in.
  EXPECT_EQ(allocate_atlas_square(free, 64), (std::pair{64u, 0u}));
  EXPECT_EQ(free[3].x, 64u);
  EXPECT_EQ(free[3].y, 64u);
  EXPECT_FALSE(allocate_atlas_square(free, 256));
  std::vector<FreeSquare> none;
  EXPECT_FALSE(allocate_atlas_square(none, 1));
}

TEST(AtlasPieces, texture_fetch) {
  // Black and white side by side: linear filtering averages the bytes, sRGB averages light.
  const std::vector<SceneTexture> list{
      texture("bw", 2, 1, {0, 0, 0, 255, 255, 255, 255, 255}),
      texture("short", 2, 2, std::vector<std::uint8_t>(15, 9)),
      texture("bw", 1, 1, {1, 1, 1, 1})};  // a later duplicate never replaces the first
  const auto lookup = document::index_textures_by_name(list);
  const auto same = load_atlas_texture_linear("bw", lookup, 2, 1);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->pixels, (*list[0].pixels));
  const auto data = load_atlas_texture_linear("bw", lookup, 1, 1);
  const auto color = load_atlas_texture_srgb("bw", lookup, 1, 1);
  ASSERT_TRUE(data && color);
  EXPECT_EQ(data->pixels[0], 128);
  EXPECT_EQ(color->pixels[0], 188);  // encode(0.5)
  EXPECT_EQ(color->pixels[3], 255);
  EXPECT_FALSE(load_atlas_texture_srgb("short", lookup, 1, 1));
  EXPECT_FALSE(load_atlas_texture_linear(std::nullopt, lookup, 1, 1));
  EXPECT_FALSE(load_atlas_texture_linear("missing", lookup, 1, 1));
}

TEST(AtlasPieces, tile_rectangles) {
  struct Case {
    AtlasRect rect;
    std::uint32_t w, h;
    TileRect tile;
  };
  const Case cases[] = {
      {{0, 0, 0.5f, 0.25f}, 16, 16, {0, 0, 9, 5}},
      {{0.5f, 0.5f, 1, 1}, 16, 16, {8, 8, 8, 8}},   // cut at the page edge
      {{0.25f, 0, 0.25f, 0}, 8, 8, {2, 0, 1, 1}},   // degenerate: one pixel
      {{-1, 2, 0.5f, 3}, 8, 8, {0, 7, 5, 1}},       // outside the page: clamped, never empty
  };
  for (const Case& c : cases) {
    const TileRect t = atlas_tile_rect(c.rect, c.w, c.h);
    EXPECT_EQ((std::array{t.x0, t.y0, t.width, t.height}),
              (std::array{c.tile.x0, c.tile.y0, c.tile.width, c.tile.height}));
  }
}

TEST(AtlasPieces, mip_level_counts) {
  struct Case {
    std::uint32_t granule, levels;
  };
  for (const Case c : {Case{1, 1}, Case{4, 1}, Case{7, 1}, Case{8, 2}, Case{16, 3},
                       Case{4096, 11}}) {
    EXPECT_EQ(atlas_mip_level_count(c.granule), c.levels) << c.granule;
  }
}

// A 16 × 8 page of two 8-pixel cells: red on the left, blue on the right, each filling its tile.
AtlasLayout two_cells() {
  AtlasLayout layout;
  layout.page_width = 16;
  layout.page_height = 8;
  layout.granule = 8;
  layout.rects["left"] = {0, 0, 7.0f / 16, 7.0f / 8};     // tile 0..7 after rounding
  layout.rects["right"] = {8.5f / 16, 0.5f / 8, 15.0f / 16, 7.0f / 8};
  layout.pixels.resize(16 * 8 * 4);
  for (std::uint32_t y = 0; y < 8; ++y) {
    for (std::uint32_t x = 0; x < 16; ++x) {
      std::uint8_t* p = &layout.pixels[(y * 16 + x) * 4];
      p[0] = x < 8 ? 255 : 0;
      p[2] = x < 8 ? 0 : 255;
      p[3] = 255;
    }
  }
  return layout;
}

TEST(AtlasPieces, mip_levels_never_mix_neighbouring_cells) {
  for (bool srgb : {false, true}) {
    for (bool weighted : {false, true}) {
      SCOPED_TRACE(testing::Message() << "srgb " << srgb << " weighted " << weighted);
      const AtlasLayout layout = two_cells();
      std::vector<std::uint8_t> level = layout.pixels;
      std::uint32_t w = 16, h = 8;
      // Down to one pixel per cell (level 3), further than the granule's two levels.
      for (std::uint32_t a = 1; a <= 3; ++a) {
        level = build_atlas_mip_level(level, w, h, layout, 0, a, weighted, srgb);
        w = std::max(1u, 16u >> a);
        h = std::max(1u, 8u >> a);
        ASSERT_EQ(level.size(), std::size_t{w} * h * 4);
        for (std::uint32_t y = 0; y < h; ++y) {
          for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint8_t* p = &level[(y * w + x) * 4];
            const bool left = x < std::max(1u, 8u >> a);
            EXPECT_EQ(p[0], left ? 255 : 0) << a << " " << x << "," << y;
            EXPECT_EQ(p[2], left ? 0 : 255) << a << " " << x << "," << y;
            EXPECT_EQ(p[1], 0);
            EXPECT_EQ(p[3], 255);
          }
        }
      }
    }
  }
}

TEST(AtlasPieces, mip_level_one_stays_inside_its_tile) {
  // A 3-pixel-wide tile in an 8-pixel cell: columns 0..2 hold 10, 20, 30, the rest of the cell
  // 250. Level 1 pixel 1 reads columns 2 and 3, clamped to 2: the last column repeats.
  AtlasLayout layout;
  layout.page_width = 8;
  layout.page_height = 8;
  layout.granule = 8;
  layout.rects["tile"] = {0, 0, 2.0f / 8, 1};  // x1 = round(2 + 0.5) = 3
  std::vector<std::uint8_t> page(8 * 8 * 4, 250);
  for (std::uint32_t y = 0; y < 8; ++y) {
    for (std::uint32_t x = 0; x < 3; ++x) page[(y * 8 + x) * 4] = std::uint8_t(10 * (x + 1));
  }
  const auto level = build_atlas_mip_level(page, 8, 8, layout, 0, 1, false, false);
  ASSERT_EQ(level.size(), 4u * 4 * 4);
  EXPECT_EQ(level[0], 15);      // (10 + 20) / 2
  EXPECT_EQ(level[4], 30);      // column 2 twice
  EXPECT_EQ(level[8], 30);      // beyond the tile: still its last column
  EXPECT_EQ(level[3], 250);     // alpha: plain mean
  // Alpha weighting ignores transparent texels; a page other than 0 writes nothing here.
  std::vector<std::uint8_t> weighted = page;
  weighted[1 * 4 + 3] = 0;
  weighted[(1 * 8 + 1) * 4 + 3] = 0;
  EXPECT_EQ(build_atlas_mip_level(weighted, 8, 8, layout, 0, 1, true, false)[0], 10);
  EXPECT_EQ(build_atlas_mip_level(page, 8, 8, layout, 1, 1, false, false),
            std::vector<std::uint8_t>(4 * 4 * 4, 0));
  // A previous level shorter than it claims yields the zero level instead of reading past it.
  EXPECT_EQ(build_atlas_mip_level(std::vector<std::uint8_t>(10), 8, 8, layout, 0, 1, false, false),
            std::vector<std::uint8_t>(4 * 4 * 4, 0));
}

TEST(AtlasPieces, multi_page_layouts_use_their_page_map) {
  AtlasLayout layout = two_cells();
  layout.pages.emplace();
  (*layout.pages)["left"] = {0, 8};
  (*layout.pages)["right"] = {1, 8};
  const auto page0 = build_atlas_mip_level(layout.pixels, 16, 8, layout, 0, 1, true, true);
  const auto page1 = build_atlas_mip_level(layout.pixels, 16, 8, layout, 1, 1, true, true);
  EXPECT_EQ(page0[0], 255);
  EXPECT_EQ(page0[4 * 4 + 2], 0);  // the right cell belongs to page 1: untouched
  EXPECT_EQ(page1[0], 0);
  EXPECT_EQ(page1[4 * 4 + 2], 255);
}

}  // namespace
}  // namespace korvaine::gpu_3d_renderer
