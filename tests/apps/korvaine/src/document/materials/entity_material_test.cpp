#include "apps/korvaine/src/document/materials/entity_material.h"

#include <gtest/gtest.h>

namespace korvaine::document {
namespace {

dxf::Entity entity_with_material(std::uint64_t handle) {
  dxf::Entity entity;
  entity.style.edit().material_handle = handle;
  return entity;
}

TEST(MaterialForEntity, without_a_material_object) {
  const std::uint32_t orange = 0xff2080ffu;  // R 255, G 128, B 32, A 255
  SurfaceMaterial3d plain =
      material_for_entity({}, entity_with_material(0), orange, false, nullptr);
  EXPECT_TRUE(plain.is_default);
  EXPECT_EQ(plain.base_color, (Rgba8{255, 128, 32, 255}));
  EXPECT_EQ(plain.specular_color, (Rgba8{10, 10, 10, 255}));
  EXPECT_FLOAT_EQ(plain.roughness, 0.72f);
  EXPECT_FALSE(plain.authored);
  EXPECT_FALSE(plain.diffuse_texture);
  EXPECT_FALSE(material_for_entity({}, entity_with_material(0), orange, true, nullptr).is_default);

  // An unknown handle with an inherited material copies it.
  SurfaceMaterial3d inherited = default_surface_material();
  inherited.roughness = 0.3f;
  SurfaceMaterial3d copy =
      material_for_entity({}, entity_with_material(0x42), orange, true, &inherited);
  EXPECT_FLOAT_EQ(copy.roughness, 0.3f);
  EXPECT_EQ(copy.authored, inherited.authored);
  EXPECT_TRUE(copy.is_default);
}

TEST(MaterialForEntity, from_the_material_object) {
  struct Case {
    const char* name;
    dxf::Material object;
    std::uint32_t color;
    Rgba8 base;
    float roughness, metallic, opacity, blend;
  };
  dxf::Material override_colour;
  override_colour.handle = 0x2a;
  override_colour.diffuse_colour_method = 1;
  override_colour.has_diffuse_colour_value = true;
  override_colour.diffuse_colour_value = 0x00c86432;  // (200, 100, 50)
  override_colour.diffuse_colour_factor = 0.5;
  override_colour.gloss_factor = 0.99;
  override_colour.reflectivity = 3.0;
  override_colour.opacity = -1.0;
  override_colour.diffuse_map_blend_factor = 0.25;
  dxf::Material entity_colour;
  entity_colour.handle = 0x2a;
  entity_colour.gloss_factor = 0.25;
  const Case cases[] = {
      {"override_scaled",
       override_colour,
       0xff0000ffu,
       {100, 50, 25, 255},
       0.04f,
       1.0f,
       0.0f,
       0.25f},
      // Alpha 128 premultiplies: 255 → 128.
      {"entity_colour_premultiplied",
       entity_colour,
       0x80ff00ffu,
       {128, 0, 128, 128},
       0.75f,
       0.0f,
       1.0f,
       1.0f},
      {"transparent_entity_colour",
       entity_colour,
       0x00ffffffu,
       {0, 0, 0, 0},
       0.75f,
       0.0f,
       1.0f,
       1.0f},
  };
  for (const Case& c : cases) {
    std::vector<dxf::Material> objects{dxf::Material{}, c.object};
    SurfaceMaterial3d m =
        material_for_entity(objects, entity_with_material(0x2a), c.color, true, nullptr);
    EXPECT_EQ(m.base_color, c.base) << c.name;
    EXPECT_FLOAT_EQ(m.roughness, c.roughness) << c.name;
    EXPECT_FLOAT_EQ(m.metallic, c.metallic) << c.name;
    EXPECT_FLOAT_EQ(m.opacity, c.opacity) << c.name;
    EXPECT_FLOAT_EQ(m.texture_blend, c.blend) << c.name;
    EXPECT_FALSE(m.is_default) << c.name;
    EXPECT_FALSE(m.authored) << c.name;
  }
  dxf::Material textured = entity_colour;
  textured.diffuse_map_file = "maps\\brick.jpg";
  std::vector<dxf::Material> objects{textured};
  SurfaceMaterial3d m =
      material_for_entity(objects, entity_with_material(0x2a), 0xffffffffu, false, nullptr);
  EXPECT_EQ(m.diffuse_texture, "maps\\brick.jpg");
}

}  // namespace
}  // namespace korvaine::document
