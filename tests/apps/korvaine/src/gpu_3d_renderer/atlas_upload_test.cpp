// Atlas uploads on lavapipe with validation on: every level of every page reads back equal to
// the CPU levels.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "apps/korvaine/src/gpu_3d_renderer/atlas_pieces.h"
#include "apps/korvaine/src/gpu_3d_renderer/material_atlases.h"
#include "tests/apps/korvaine/src/gpu_3d_renderer/lavapipe_fixture.h"

namespace korvaine::gpu_3d_renderer {
namespace {

using gpu::testing::read_texture;

document::SceneTexture ramp(std::string name, std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> pixels;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      pixels.insert(pixels.end(), {std::uint8_t(x * 9), std::uint8_t(y * 7),
                                   std::uint8_t(x * y), std::uint8_t(255 - x * 3)});
    }
  }
  return {std::move(name), std::make_shared<const std::vector<std::uint8_t>>(std::move(pixels)), w,
          h};
}

std::vector<std::uint8_t> as_u8(const std::vector<std::byte>& bytes) {
  std::vector<std::uint8_t> out(bytes.size());
  if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

class AtlasUpload : public testing::LavapipeTest {};

// Two 64-texel base colours fill two 64 × 64 pages; two 16-texel normal maps share a grid of
// 16-texel cells.
document::Scene3d two_material_scene() {
  document::Scene3d scene;
  for (int i = 0; i < 2; ++i) {
    const std::string c = "c" + std::to_string(i), n = "n" + std::to_string(i);
    scene.textures.push_back(ramp(c, 64, 40 + i * 24));
    scene.textures.push_back(ramp(n, 16, 16 - i * 5));
    document::Mesh3d mesh;
    mesh.material.diffuse_texture = c;
    mesh.material.normal_texture = n;
    scene.meshes.push_back(std::move(mesh));
  }
  return scene;
}

TEST_F(AtlasUpload, grid_page_levels_read_back_equal_to_the_cpu_levels) {
  const auto atlases = build_material_atlas_set(two_material_scene());
  const AtlasLayout& bump = *atlases->grid[grid_index(MaterialTexture::bump)];
  ASSERT_EQ(bump.granule, 16u);
  const auto levels = atlas_page_mip_levels(bump, 0, false, false);
  ASSERT_EQ(levels.size(), 3u);
  {
    auto texture = upload_atlas_page(gpu_.device(), gpu_.queue(), "korvaine test bump atlas",
                                     gpu::TextureFormat::rgba8_unorm, bump, false,
                                     gpu::TextureUsage::copy_src);
    ASSERT_TRUE(texture) << texture.error();
    EXPECT_EQ(texture->mip_level_count(), 3u);
    for (std::uint32_t level = 0; level < levels.size(); ++level) {
      SCOPED_TRACE(level);
      EXPECT_TRUE(as_u8(read_texture(gpu_.device(), *texture, level)) == levels[level]);
    }
  }
  // Level 1 of the first cell is the 2 × 2 mean of its tile.
  EXPECT_EQ(levels[1][0], (bump.pixels[0] + bump.pixels[4] + bump.pixels[64 * 4] +
                           bump.pixels[64 * 4 + 4] + 2) / 4);
  // A page buffer shorter than its page is an error, not a read past the buffer.
  AtlasLayout short_page = bump;
  short_page.pixels.resize(10);
  const auto refused = upload_atlas_page(gpu_.device(), gpu_.queue(), "korvaine test short page",
                                         gpu::TextureFormat::rgba8_unorm, short_page, false);
  EXPECT_FALSE(refused);
}

TEST_F(AtlasUpload, diffuse_pages_become_array_layers_with_their_mips) {
  const auto atlases = build_material_atlas_set(two_material_scene());
  const AtlasLayout& pages = atlases->diffuse_pages;
  ASSERT_EQ(atlases->diffuse_page_count, 2u);
  ASSERT_EQ(pages.page_width, 64u);
  auto texture = upload_diffuse_atlas_pages(gpu_.device(), gpu_.queue(), pages,
                                            gpu::TextureUsage::copy_src);
  ASSERT_TRUE(texture) << texture.error();
  EXPECT_EQ(texture->size().depth_or_array_layers, 2u);
  EXPECT_EQ(texture->format(), gpu::TextureFormat::rgba8_srgb);
  for (std::uint32_t page = 0; page < 2; ++page) {
    const auto levels = atlas_page_mip_levels(pages, page, true, true);
    ASSERT_EQ(levels.size(), 5u);
    for (std::uint32_t level = 0; level < levels.size(); ++level) {
      SCOPED_TRACE(::testing::Message() << "page " << page << " level " << level);
      EXPECT_TRUE(as_u8(read_texture(gpu_.device(), *texture, level, page)) == levels[level]);
    }
  }
}

}  // namespace
}  // namespace korvaine::gpu_3d_renderer
