#include "apps/korvaine/src/document/geometry/scene_folds.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace korvaine::geometry {
namespace {

using document::SceneTexture;
using document::SurfaceMaterial3d;

SceneTexture texture(std::string name, std::uint32_t w, std::uint32_t h,
                     std::vector<std::uint8_t> pixels = {}) {
  SceneTexture t;
  t.name = std::move(name);
  t.width = w;
  t.height = h;
  if (!pixels.empty())
    t.pixels = std::make_shared<const std::vector<std::uint8_t>>(std::move(pixels));
  return t;
}

// w × 1 RGBA pixels whose red and alpha bytes are `first` for the first n pixels and `rest`
// after.
SceneTexture alpha_texture(std::size_t n, std::size_t w, std::uint8_t first, std::uint8_t rest) {
  std::vector<std::uint8_t> px;
  for (std::size_t i = 0; i < w; ++i) {
    const std::uint8_t v = i < n ? first : rest;
    px.insert(px.end(), {v, 0, 0, v});
  }
  return texture("t", std::uint32_t(w), 1, std::move(px));
}

TEST(SceneFolds, centroids_corners_and_bad_indices) {
  const float positions[] = {0, 0, 0, 3, 0, 0, 0, 3, 3};
  const std::uint32_t triangle[] = {0, 1, 2};
  EXPECT_EQ(triangle_centroids_from_positions(positions, triangle),
            (std::vector<Vec3f>{{1, 1, 1}}));
  const std::uint32_t bad[] = {0, 1, 3};
  EXPECT_THROW(triangle_centroids_from_positions(positions, bad), std::out_of_range);

  // A 16-byte stride with the position after a 4-byte field.
  std::vector<float> strided{9, 0, 0, 0, 9, 3, 0, 0, 9, 0, 3, 6};
  EXPECT_EQ(triangle_centroids(std::as_bytes(std::span(strided)), 16, 4, triangle),
            (std::vector<Vec3f>{{1, 1, 2}}));

  const std::array<float, 2> points[] = {{0, 0}, {1, 0}, {0, 1}};
  const std::uint32_t flipped[] = {2, 1, 0};
  EXPECT_EQ(triangle_corner_points(points, flipped), (std::vector<float>{0, 1, 1, 0, 0, 0}));
  EXPECT_THROW(triangle_corner_points(points, bad), std::out_of_range);
}

TEST(SceneFolds, texture_walks_over_materials) {
  const std::vector<SceneTexture> textures = {texture("wood", 64, 32), texture("wood", 999, 999),
                                              texture("mask", 16, 128), texture("ao", 8, 8)};
  const TextureLookup loaded = document::index_textures_by_name(textures);
  EXPECT_EQ(loaded.at("wood")->width, 64u);  // first entry wins

  SurfaceMaterial3d plain, wood, wood_again, wood_masked, missing;
  wood.diffuse_texture = "wood";
  wood_again.diffuse_texture = "wood";
  wood_masked.diffuse_texture = "wood";
  wood_masked.opacity_texture = "mask";
  missing.diffuse_texture = "gone";
  const SurfaceMaterial3d* list[] = {&plain, &wood, &wood_again, &missing, &wood_masked};
  std::size_t cursor = 0;
  std::unordered_set<std::string> seen;
  EXPECT_EQ(next_distinct_texture_pair(list, cursor, loaded, seen), &wood);
  EXPECT_EQ(next_distinct_texture_pair(list, cursor, loaded, seen), &wood_masked);
  EXPECT_EQ(next_distinct_texture_pair(list, cursor, loaded, seen), nullptr);

  EXPECT_EQ(largest_material_texture_size(wood_masked, loaded, 1), 128u);
  EXPECT_EQ(largest_material_texture_size(missing, loaded, 7), 7u);
  SurfaceMaterial3d occluded;
  occluded.occlusion_texture = "ao";
  EXPECT_TRUE(material_has_occlusion_or_clearcoat_texture(occluded, loaded));
  EXPECT_FALSE(material_has_occlusion_or_clearcoat_texture(wood, loaded));
}

TEST(SceneFolds, transmission_atlas_variants) {
  document::Scene3d scene;
  scene.textures = {texture("thick", 4, 4)};
  document::Material3d diffuse;
  diffuse.volume.diffuse_transmission = 0.5f;
  diffuse.volume.diffuse_transmission_color_map = document::TextureSlot3d{};
  diffuse.volume.diffuse_transmission_color_map->channels = {0, 1, 2};
  diffuse.volume.diffuse_transmission_color_map->color_space = document::TextureColorSpace3d::Srgb;
  document::LooseTriangle3d triangle;
  triangle.material.authored = std::make_shared<const document::Material3d>(diffuse);
  scene.triangles.push_back(triangle);
  EXPECT_TRUE(needs_transmission_atlas_variant(scene, 0));
  EXPECT_TRUE(needs_transmission_atlas_variant(scene, 1));

  diffuse.volume.transmission = 1.0f;  // lifted transmission: only variant 1 wants it
  scene.triangles[0].material.authored = std::make_shared<const document::Material3d>(diffuse);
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
  EXPECT_TRUE(needs_transmission_atlas_variant(glass, 0));
  glass.meshes[0].material.thickness_texture = "other";
  EXPECT_FALSE(needs_transmission_atlas_variant(glass, 0));
}

TEST(SceneFolds, alpha_statistics) {
  struct Case {
    const char* name;
    SceneTexture texture;
    TextureAlphaStatistics expected;
  };
  const Case cases[] = {
      {"opaque", alpha_texture(10, 10, 255, 255), {false, true, false, true}},
      {"70 percent binary", alpha_texture(70, 100, 0, 128), {true, true, true, true}},
      {"69 percent binary", alpha_texture(69, 100, 250, 128), {true, false, true, false}},
      {"no pixels", texture("t", 4, 4), {false, false, false, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(texture_alpha_statistics(c.texture), c.expected) << c.name;
  }
  std::vector<SceneTexture> list = {alpha_texture(1, 2, 0, 255)};
  list[0].name = "a";
  list.push_back(texture("b", 1, 1, {255, 255, 255, 255}));
  const auto stats = texture_alpha_statistics(list, {"a"});
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_TRUE(stats.at("a").has_alpha);
  const auto masks =
      texture_alpha_mask_statistics(list, [](const SceneTexture& t) { return t.name == "b"; });
  ASSERT_EQ(masks.size(), 1u);
  EXPECT_EQ(masks.at("b"), (TextureAlphaMask{false, true}));

  document::Scene3d scene;
  scene.meshes.resize(1);
  scene.meshes[0].material.diffuse_texture = "d";
  scene.triangles.resize(1);
  scene.triangles[0].material.opacity_texture = "o";
  std::set<std::string> names;
  const std::string extra[] = {"x"};
  collect_alpha_texture_names(scene, extra, {}, names);
  EXPECT_EQ(names, (std::set<std::string>{"d", "o", "x"}));
}

TEST(SceneFolds, file_name_keys_and_colour_channels) {
  const std::filesystem::path paths[] = {"/a/B/Part.STL",
                                         "x/\xff"
                                         "Y.obj",
                                         "plain"};
  EXPECT_EQ(lowercase_file_name_keys(paths),
            (std::vector<std::string>{"part.stl", "\xEF\xBF\xBDy.obj", "plain"}));
  struct Case {
    const char* token;
    std::uint8_t value;
    bool error;
  };
  const Case cases[] = {{"0.5)", 128, false},  {"2", 255, false}, {"-1", 0, false},
                        {"0.25))", 64, false}, {"abc", 0, true},  {"", 0, true},
                        {"0.5x", 0, true}};
  for (const Case& c : cases) {
    bool error = false;
    EXPECT_EQ(parse_unit_color_channel(c.token, error), c.value) << c.token;
    EXPECT_EQ(error, c.error) << c.token;
  }
}

}  // namespace
}  // namespace korvaine::geometry
