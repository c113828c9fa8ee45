#include "apps/korvaine/src/document/materials/material_textures.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "tests/formats/images/image_fixtures.h"

namespace korvaine::document {
namespace {

namespace fs = std::filesystem;
using images::Image;
using images::PixelLayout;

Mesh3d mesh_with(SurfaceMaterial3d material) {
  Mesh3d mesh;
  mesh.material = std::move(material);
  return mesh;
}

const SceneTexture* texture_named(const Scene3d& scene, const std::string& name) {
  for (const SceneTexture& t : scene.textures) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

Image grey(std::uint32_t width, std::uint32_t height, std::uint8_t value) {
  Image image;
  image.layout = PixelLayout::grey8;
  image.width = width;
  image.height = height;
  image.pixels.assign(std::size_t{width} * height, value);
  return image;
}

TEST(CollectTextureReferences, usage_is_the_union_of_the_groups) {
  Scene3d scene;
  scene.textures.push_back({"embedded.png", nullptr, 0, 0});
  SurfaceMaterial3d a;
  a.diffuse_texture = "both.png";
  a.normal_texture = "normal.png";
  a.diffuse_transmission_texture = "neither.png";
  SurfaceMaterial3d b;
  b.roughness_texture = "both.png";
  Material3d authored;
  authored.emission.texture = TextureSlot3d{};
  authored.emission.texture->image = 0;
  b.authored = std::make_shared<const Material3d>(authored);
  scene.meshes.push_back(mesh_with(a));
  scene.triangle_materials.push_back(b);
  scene.triangles.push_back({.material = 0});
  auto refs = collect_texture_references(scene);
  EXPECT_EQ(refs,
            (std::map<std::string, std::uint8_t>{
                {"both.png", 3}, {"normal.png", 2}, {"neither.png", 0}, {"embedded.png", 1}}));
}

TEST(MaterialTextureTargetSize, limits_colour_textures_only) {
  struct Case {
    std::uint32_t w, h;
    std::uint8_t usage;
    std::uint32_t tw, th;
  };
  for (const Case& c :
       {Case{8192, 2048, 1, 4096, 1024}, Case{8192, 2048, 3, 4096, 1024},
        Case{8192, 2048, 2, 8192, 2048}, Case{8192, 2048, 0, 4096, 1024},
        Case{4096, 4096, 1, 4096, 4096}, Case{10000, 1, 1, 4096, 1}, Case{3, 9000, 1, 1, 4096}}) {
    EXPECT_EQ(material_texture_target_size(c.w, c.h, c.usage), (std::pair{c.tw, c.th}))
        << c.w << "x" << c.h;
  }
}

TEST(AdmitSceneTexture, admits_the_kept_size_and_appends_nothing_it_refuses) {
  // 8192 × 2 is kept at 4096 × 1 under a reducing rule: exactly the budget.
  color_space::DecodedImageBudget budget{4096};
  std::vector<SceneTexture> textures;
  ASSERT_TRUE(admit_scene_texture(budget, textures, "wide.png", grey(8192, 2, 7), TextureResize::tent, "t").ok());
  EXPECT_EQ(budget.admitted_pixels, 4096u);
  ASSERT_EQ(textures.size(), 1u);
  EXPECT_EQ(textures[0].name, "wide.png");
  EXPECT_EQ(std::pair(textures[0].width, textures[0].height), std::pair(4096u, 1u));
  ASSERT_TRUE(textures[0].pixels);
  ASSERT_EQ(textures[0].pixels->size(), 4096u * 4);
  EXPECT_EQ(std::vector<std::uint8_t>(textures[0].pixels->begin(), textures[0].pixels->begin() + 4),
            (std::vector<std::uint8_t>{7, 7, 7, 255}));

  // Full: a check admits nothing, a refusal keeps the total and appends nothing.
  EXPECT_FALSE(budget.check(1, 1, "t").ok());
  auto refused = admit_scene_texture(budget, textures, "one.png", grey(1, 1, 0), TextureResize::keep, "t");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "t require about 1 MiB of decoded RGBA memory, but the current system-memory budget is 0 MiB");
  EXPECT_EQ(budget.admitted_pixels, 4096u);
  EXPECT_EQ(textures.size(), 1u);

  // Kept at its own size under `keep`, whatever its size.
  budget.budget_pixels = 1u << 20;
  EXPECT_TRUE(budget.check(8192, 2, "t").ok());
  ASSERT_TRUE(admit_scene_texture(budget, textures, "data.png", grey(8192, 2, 9), TextureResize::keep, "t").ok());
  EXPECT_EQ(budget.admitted_pixels, 4096u + 16384u);
  EXPECT_EQ(std::pair(textures[1].width, textures[1].height), std::pair(8192u, 2u));
  EXPECT_EQ(scene_texture_size(8192, 2, TextureResize::linear_light), std::pair(4096u, 1u));
}

class LoadMaterialTextures : public ::testing::Test {
 protected:
  void write_png(const std::string& name, const Image& image) {
    test_images::write_bytes(folder.path() / name, test_images::png_bytes(image));
  }
  test_images::TempFolder folder;
};

TEST_F(LoadMaterialTextures, resolves_by_last_component_and_skips_what_cannot_load) {
  write_png("wood.png", grey(2, 2, 90));
  test_images::write_bytes(folder.path() / "broken.png",
                           std::vector<std::uint8_t>{0x89, 'P', 'N', 'G'});
  ASSERT_EQ(::mkfifo((folder.path() / "pipe.png").c_str(), 0600), 0);
  Scene3d scene;
  SurfaceMaterial3d m;
  m.diffuse_texture = "/old/machine/wood.png";
  m.bump_texture = "C:\\textures\\wood.png";
  m.normal_texture = "broken.png";
  m.opacity_texture = "pipe.png";
  m.roughness_texture = "missing.png";
  scene.meshes.push_back(mesh_with(m));
  auto progress = LoadProgress::create();
  auto start = std::chrono::steady_clock::now();
  load_material_textures_with_budget(scene, folder.path(), progress, 1'000'000);
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::seconds(2));  // the FIFO never blocks
  ASSERT_EQ(scene.textures.size(), 2u);
  const SceneTexture* wood = texture_named(scene, "/old/machine/wood.png");
  ASSERT_NE(wood, nullptr);
  EXPECT_EQ(wood->width, 2u);
  ASSERT_TRUE(wood->pixels);
  EXPECT_EQ(*wood->pixels, (std::vector<std::uint8_t>{90, 90, 90, 255, 90, 90, 90, 255, 90, 90, 90,
                                                      255, 90, 90, 90, 255}));
  EXPECT_NE(texture_named(scene, "C:\\textures\\wood.png"), nullptr);
  EXPECT_EQ(scene.meshes[0].material.normal_texture,
            "broken.png");  // the name stays, without pixels
  EXPECT_EQ(progress->value(), 3450u);
}

TEST_F(LoadMaterialTextures, colour_textures_are_limited_and_data_textures_keep_their_size) {
  write_png("wide.png", grey(8192, 2048, 200));
  Scene3d colour;
  SurfaceMaterial3d diffuse;
  diffuse.diffuse_texture = "wide.png";
  colour.meshes.push_back(mesh_with(diffuse));
  load_material_textures_with_budget(colour, folder.path(), nullptr, std::uint64_t{1} << 40);
  ASSERT_EQ(colour.textures.size(), 1u);
  EXPECT_EQ(colour.textures[0].width, 4096u);
  EXPECT_EQ(colour.textures[0].height, 1024u);
  EXPECT_EQ((*colour.textures[0].pixels)[4 * 5000],
            200);  // a flat colour survives the linear-light resize

  Scene3d data;
  SurfaceMaterial3d normal;
  normal.normal_texture = "wide.png";
  data.meshes.push_back(mesh_with(normal));
  load_material_textures_with_budget(data, folder.path(), nullptr, std::uint64_t{1} << 40);
  ASSERT_EQ(data.textures.size(), 1u);
  EXPECT_EQ(data.textures[0].width, 8192u);
  EXPECT_EQ(data.textures[0].height, 2048u);
}

TEST_F(LoadMaterialTextures, budget_refuses_later_textures_and_the_load_goes_on) {
  for (const char* name : {"a.png", "b.png", "c.png"}) write_png(name, grey(10, 10, 1));
  Scene3d scene;
  for (const char* name : {"c.png", "b.png", "a.png"}) {
    SurfaceMaterial3d m;
    m.diffuse_texture = name;
    scene.meshes.push_back(mesh_with(m));
  }
  auto progress = LoadProgress::create();
  load_material_textures_with_budget(scene, folder.path(), progress, 250);
  ASSERT_EQ(scene.textures.size(), 2u);  // names load in order: a and b fit, c does not
  EXPECT_EQ(scene.textures[0].name, "a.png");
  EXPECT_EQ(scene.textures[1].name, "b.png");
  EXPECT_EQ(progress->value(), 3450u);
}

TEST(ProgressReader, reports_within_its_span) {
  auto progress = LoadProgress::create();
  ProgressReader reader(progress, 3000, 229, 1000);
  reader.consumed(500);
  EXPECT_EQ(progress->value(), 3000u + 499u * 229u / 999u);
  reader.consumed(1000);  // before the next report point (500 + 65,536): no change
  EXPECT_EQ(progress->value(), 3114u);
  ProgressReader large(progress, 3000, 229, 10'000'000);
  large.consumed(9'999'999);
  EXPECT_EQ(progress->value(), 3000u + 998u * 229u / 999u);
}

SceneTexture rgba_texture(const std::string& name,
                          std::vector<std::array<std::uint8_t, 4>> pixels) {
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  for (auto& p : pixels) bytes->insert(bytes->end(), p.begin(), p.end());
  return {name, bytes, static_cast<std::uint32_t>(pixels.size()), 1};
}

// Ten pixels whose alpha is 0 or 255 for `binary` of them and 128 for the rest.
SceneTexture alpha_texture(const std::string& name, int binary) {
  std::vector<std::array<std::uint8_t, 4>> pixels;
  for (int i = 0; i < 10; ++i)
    pixels.push_back(
        {255, 255, 255, static_cast<std::uint8_t>(i < binary ? (i % 2 ? 255 : 0) : 128)});
  return rgba_texture(name, pixels);
}

TEST(CollectObjMaterialTextures, transparency_flags_from_pixels) {
  struct Case {
    const char* name;
    const char* diffuse;
    const char* opacity;
    float surface_opacity;
    bool uses_alpha, coverage;
    AlphaMode3d mode;
  };
  const Case cases[] = {
      {"alpha_80_percent_binary_masks", "d80", nullptr, 1.0f, true, true, AlphaMode3d::Mask},
      {"alpha_60_percent_binary_blends", "d60", nullptr, 1.0f, true, false, AlphaMode3d::Blend},
      {"white_opacity_map_defers_to_diffuse", "d80", "white", 1.0f, true, true, AlphaMode3d::Mask},
      {"opacity_map_with_holes", "opaque", "holes", 1.0f, true, true, AlphaMode3d::Mask},
      {"translucent_surface_never_masks", "d80", nullptr, 0.5f, true, false, AlphaMode3d::Blend},
      {"opaque_diffuse", "opaque", nullptr, 1.0f, false, false, AlphaMode3d::Opaque},
      {"unloaded_texture", "absent", nullptr, 1.0f, false, false, AlphaMode3d::Opaque},
  };
  for (const Case& c : cases) {
    Scene3d scene;
    scene.textures = {alpha_texture("d80", 8), alpha_texture("d60", 6),
                      rgba_texture("white", {{255, 255, 255, 255}, {255, 255, 255, 255}}),
                      rgba_texture("holes", {{0, 0, 0, 255}, {255, 255, 255, 255}}),
                      rgba_texture("opaque", {{10, 20, 30, 255}})};
    SurfaceMaterial3d m = default_surface_material();
    m.diffuse_texture = c.diffuse;
    if (c.opacity) m.opacity_texture = c.opacity;
    m.opacity = c.surface_opacity;
    SharedMaterial original = m.authored;
    scene.meshes.push_back(mesh_with(m));
    scene.meshes.push_back(mesh_with(m));
    collect_obj_material_textures(scene);
    const SurfaceMaterial3d& out = scene.meshes[0].material;
    EXPECT_EQ(out.uses_texture_alpha, c.uses_alpha) << c.name;
    EXPECT_EQ(out.alpha_coverage, c.coverage) << c.name;
    ASSERT_TRUE(out.authored);
    EXPECT_EQ(out.authored->alpha, c.mode) << c.name;
    EXPECT_NE(out.authored, original)
        << c.name;  // private copies; the shared original is untouched
    EXPECT_NE(out.authored, scene.meshes[1].material.authored) << c.name;
    EXPECT_EQ(original->alpha, AlphaMode3d::Opaque);
  }
}

TEST(IndexSceneMaterials, shared_authored_materials_stay_shared_and_get_bound) {
  Scene3d scene;
  scene.textures = {rgba_texture("other", {{0, 0, 0, 255}}),
                    rgba_texture("wood", {{1, 2, 3, 255}})};
  SurfaceMaterial3d wood = default_surface_material();
  wood.diffuse_texture = "wood";
  SurfaceMaterial3d plain = default_surface_material();
  scene.meshes = {mesh_with(wood), mesh_with(wood)};
  scene.triangle_materials.push_back(plain);
  scene.triangles.push_back({.material = 0});
  SharedMaterial before = scene.meshes[0].material.authored;
  index_scene_materials(scene);
  const SharedMaterial& first = scene.meshes[0].material.authored;
  EXPECT_EQ(first, scene.meshes[1].material.authored);
  EXPECT_NE(first, before);
  ASSERT_TRUE(first->base.color_map);
  EXPECT_EQ(first->base.color_map->image, 1u);
  EXPECT_FALSE(before->base.color_map);
  EXPECT_NE(scene.material_of(scene.triangles[0]).authored, first);
  EXPECT_FALSE(scene.material_of(scene.triangles[0]).authored->base.color_map);
}

TEST(FindFbxOpacityTexture, takes_named_image_files_as_grey_squares) {
  test_images::TempFolder folder;
  test_images::write_bytes(folder.path() / "Wood_Alpha.PNG",
                           test_images::png_bytes(grey(4, 2, 77)));
  test_images::write_bytes(folder.path() / "wood_diffuse.png",
                           test_images::png_bytes(grey(4, 2, 10)));
  test_images::write_bytes(
      folder.path() / "opacity.bmp",
      test_images::bmp_bytes(test_images::pattern_image(PixelLayout::rgb8, 2, 2)));
  ASSERT_EQ(::mkfifo((folder.path() / "transparent.png").c_str(), 0600), 0);
  std::vector<std::string> found;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder.path())) {
    if (auto hit = find_fbx_opacity_texture(3, entry)) {
      found.push_back(hit->path.filename().string());
      EXPECT_EQ(hit->grey.layout, PixelLayout::grey8);
      EXPECT_EQ(hit->grey.width, 3u);
      EXPECT_EQ(hit->grey.height, 3u);
      EXPECT_EQ(hit->grey.pixels, std::vector<std::uint8_t>(9, 77));
    }
  }
  EXPECT_EQ(found, std::vector<std::string>{"Wood_Alpha.PNG"});
}

}  // namespace
}  // namespace korvaine::document
