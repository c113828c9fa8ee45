#include "apps/korvaine/src/document/fbx/fbx_material.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace korvaine::document {
namespace {

using fbx::FbxMaterial;
using fbx::FbxMaterialMap;
using fbx::FbxScene;

FbxMaterialMap value(double x, double y = NAN, double z = NAN) {
  FbxMaterialMap map;
  map.has_value = true;
  map.value = {x, std::isnan(y) ? x : y, std::isnan(z) ? x : z, 1.0};
  return map;
}
FbxMaterialMap textured(std::uint32_t texture) {
  FbxMaterialMap map;
  map.texture = texture;
  return map;
}

FbxScene scene_with_textures() {
  FbxScene scene;
  for (const char* name : {"sky.png", "wood.png", "normal.png"}) {
    fbx::FbxTexture texture;
    texture.filename = name;
    scene.textures.push_back(texture);
  }
  return scene;
}

struct MaterialCase {
  std::string name;
  std::function<void(FbxMaterial&)> setup;
  std::function<void(const SurfaceMaterial3d&)> check;
};

class FbxMaterials : public ::testing::TestWithParam<MaterialCase> {};

TEST_P(FbxMaterials, convert_as_worked_out) {
  FbxScene scene = scene_with_textures();
  FbxMaterial material;
  material.name = "Material";
  GetParam().setup(material);
  SurfaceMaterial3d surface = convert_fbx_material(scene, material);
  EXPECT_FALSE(surface.is_default);
  ASSERT_TRUE(surface.authored);
  EXPECT_EQ(surface.authored->name, material.name);
  GetParam().check(surface);
}

const Rgba8 white{255, 255, 255, 255};

INSTANTIATE_TEST_SUITE_P(
    All, FbxMaterials,
    ::testing::Values(
        MaterialCase{"plain_diffuse",
                     [](FbxMaterial& m) { m.pbr.base_color = value(0.8, 0.2, 0.2); },
                     [](const SurfaceMaterial3d& s) {
                       EXPECT_EQ(s.base_color, (Rgba8{204, 51, 51, 255}));
                       EXPECT_EQ(s.specular_color, (Rgba8{10, 10, 10, 255}));
                       EXPECT_FLOAT_EQ(s.roughness, 0.65f);
                       EXPECT_EQ(s.texture_mode, TextureMode3d::Modulate);
                       EXPECT_FALSE(s.diffuse_texture);
                       EXPECT_EQ(s.texture_blend, 0.0f);
                       EXPECT_FLOAT_EQ(s.opacity, 1.0f);
                       EXPECT_FALSE(s.uses_texture_alpha);
                       EXPECT_FLOAT_EQ(s.index_of_refraction, 1.5f);
                       EXPECT_EQ(s.authored->sides, MaterialSides3d::Front);
                     }},
        MaterialCase{"shininess_20", [](FbxMaterial& m) { m.fbx.specular_exponent = value(20); },
                     [](const SurfaceMaterial3d& s) { EXPECT_NEAR(s.roughness, std::sqrt(2.0 / 22.0), 1e-6); }},
        MaterialCase{"shininess_negative", [](FbxMaterial& m) { m.fbx.specular_exponent = value(-5); },
                     [](const SurfaceMaterial3d& s) { EXPECT_FLOAT_EQ(s.roughness, 1.0f); }},
        MaterialCase{"pbr_roughness_floor",
                     [](FbxMaterial& m) {
                       m.pbr.roughness = value(0.01);
                       m.fbx.specular_exponent = value(20);
                     },
                     [](const SurfaceMaterial3d& s) {
                       EXPECT_FLOAT_EQ(s.roughness, 0.04f);
                       EXPECT_EQ(s.authored->workflow, MaterialWorkflow3d::MetallicRoughness);
                     }},
        MaterialCase{"no_diffuse_value", [](FbxMaterial&) {},
                     [](const SurfaceMaterial3d& s) { EXPECT_EQ(s.base_color, (Rgba8{191, 191, 191, 255})); }},
        MaterialCase{"classic_specular_scaled",
                     [](FbxMaterial& m) {
                       m.fbx.specular_color = value(1.0, 0.5, 0.0);
                       m.fbx.specular_factor = value(0.5);
                     },
                     [](const SurfaceMaterial3d& s) { EXPECT_EQ(s.specular_color, (Rgba8{5, 3, 0, 255})); }},
        // A PBR specular colour is a tint: 0.5 at ior 1.5 reflects 0.5 × 0.04.
        MaterialCase{"pbr_specular_tint",
                     [](FbxMaterial& m) {
                       m.features.pbr = {true, true};
                       m.pbr.specular_color = value(0.5);
                       m.fbx.specular_color = value(1.0);
                     },
                     [](const SurfaceMaterial3d& s) { EXPECT_EQ(s.specular_color, (Rgba8{5, 5, 5, 255})); }},
        // Arnold standard surface defaults: white base at weight 0.8, white specular tint at
        // weight 1 and ior 1.5 give a grey dielectric, not a mirror.
        MaterialCase{"standard_surface_defaults",
                     [](FbxMaterial& m) {
                       m.features.pbr = {true, true};
                       m.pbr.base_color = value(1.0);
                       m.pbr.base_factor = value(0.8);
                       m.pbr.specular_color = value(1.0);
                       m.pbr.specular_factor = value(1.0);
                       m.pbr.specular_ior = value(1.5);
                       m.pbr.metalness = value(0.0);
                       m.pbr.roughness = value(0.2);
                     },
                     [](const SurfaceMaterial3d& s) {
                       EXPECT_EQ(s.base_color, (Rgba8{204, 204, 204, 255}));
                       EXPECT_EQ(s.specular_color, (Rgba8{10, 10, 10, 255}));
                       EXPECT_FLOAT_EQ(s.metallic, 0.0f);
                       EXPECT_FLOAT_EQ(s.roughness, 0.2f);
                     }},
        MaterialCase{"pbr_specular_weight_and_ior",
                     [](FbxMaterial& m) {
                       m.features.pbr = {true, true};
                       m.pbr.specular_factor = value(0.5);
                       m.pbr.specular_ior = value(2.0);
                     },
                     [](const SurfaceMaterial3d& s) {
                       EXPECT_EQ(s.specular_color, (Rgba8{14, 14, 14, 255}));  // 0.5 × (1/3)² × 255
                       EXPECT_FLOAT_EQ(s.index_of_refraction, 2.0f);
                     }},
        MaterialCase{"emission_only_texture",
                     [](FbxMaterial& m) {
                       m.pbr.base_color = value(0.3);
                       m.pbr.emission_color = textured(0);
                     },
                     [](const SurfaceMaterial3d& s) {
                       EXPECT_EQ(s.base_color, white);
                       EXPECT_EQ(s.diffuse_texture, "sky.png");
                       EXPECT_EQ(s.texture_mode, TextureMode3d::Unlit);
                       EXPECT_EQ(s.texture_blend, 1.0f);
                       EXPECT_FALSE(s.opacity_texture);
                       EXPECT_EQ(s.authored->emission.color, (std::array<float, 3>{1, 1, 1}));
                       EXPECT_EQ(s.authored->emission.strength, 1.0f);
                     }},
        MaterialCase{"transmission_and_transparency",
                     [](FbxMaterial& m) {
                       m.pbr.transmission_factor = value(0.25);
                       m.pbr.transmission_color = value(1.0);
                       m.fbx.transparency_factor = value(0.25);
                       m.pbr.base_color = textured(1);
                     },
                     [](const SurfaceMaterial3d& s) {
                       EXPECT_TRUE(s.transmissive);
                       EXPECT_FLOAT_EQ(s.opacity, 0.75f);
                       EXPECT_TRUE(s.uses_texture_alpha);
                       EXPECT_EQ(s.transmission_color, white);
                     }},
        MaterialCase{"same_texture_colour_and_transparency",
                     [](FbxMaterial& m) {
                       m.pbr.base_color = textured(1);
                       m.fbx.transparency_factor = textured(1);
                     },
                     [](const SurfaceMaterial3d& s) {
                       EXPECT_FALSE(s.opacity_texture);
                       EXPECT_TRUE(s.uses_texture_alpha);
                     }},
        MaterialCase{"separate_opacity_texture",
                     [](FbxMaterial& m) {
                       m.pbr.base_color = textured(1);
                       m.pbr.opacity = textured(0);
                     },
                     [](const SurfaceMaterial3d& s) {
                       EXPECT_EQ(s.opacity_texture, "sky.png");
                       EXPECT_TRUE(s.uses_texture_alpha);
                     }},
        MaterialCase{"ior_above_ten", [](FbxMaterial& m) { m.pbr.specular_ior = value(25); },
                     [](const SurfaceMaterial3d& s) { EXPECT_FLOAT_EQ(s.index_of_refraction, 10.0f); }},
        MaterialCase{"ior_below_one", [](FbxMaterial& m) { m.pbr.specular_ior = value(0.5); },
                     [](const SurfaceMaterial3d& s) { EXPECT_FLOAT_EQ(s.index_of_refraction, 1.0f); }},
        MaterialCase{"maps_normal_bump_roughness_metalness",
                     [](FbxMaterial& m) {
                       m.fbx.normal_map = textured(2);
                       m.fbx.bump = textured(1);
                       m.fbx.bump_factor = value(0.3);
                       m.pbr.roughness = textured(0);
                       m.pbr.metalness = value(2.0);
                     },
                     [](const SurfaceMaterial3d& s) {
                       EXPECT_EQ(s.normal_texture, "normal.png");
                       EXPECT_EQ(s.bump_texture, "wood.png");
                       EXPECT_FLOAT_EQ(s.bump_strength, 0.3f);
                       EXPECT_EQ(s.roughness_texture, "sky.png");
                       EXPECT_FLOAT_EQ(s.metallic, 1.0f);
                     }},
        MaterialCase{"double_sided_feature",
                     [](FbxMaterial& m) { m.features.double_sided = {true, true}; },
                     [](const SurfaceMaterial3d& s) { EXPECT_EQ(s.authored->sides, MaterialSides3d::Both); }},
        MaterialCase{"emission_value_and_factor",
                     [](FbxMaterial& m) {
                       m.fbx.emission_color = value(0.5, 0.25, 0);
                       m.fbx.emission_factor = value(-2);
                     },
                     [](const SurfaceMaterial3d& s) {
                       EXPECT_EQ(s.authored->emission.color, (std::array<float, 3>{0.5f, 0.25f, 0.0f}));
                       EXPECT_EQ(s.authored->emission.strength, 0.0f);
                     }}),
    [](const auto& info) { return info.param.name; });

struct CloudCase {
  std::string name;
  bool opacity_is_colour;
};

class FbxCloudRule : public ::testing::TestWithParam<CloudCase> {};

TEST_P(FbxCloudRule, uses_the_emission_texture_as_opacity_for_cloud_names) {
  FbxScene scene = scene_with_textures();
  FbxMaterial material;
  material.name = GetParam().name;
  material.pbr.emission_color = textured(0);
  SurfaceMaterial3d s = convert_fbx_material(scene, material);
  EXPECT_EQ(s.diffuse_texture, "sky.png");
  if (GetParam().opacity_is_colour) {
    EXPECT_EQ(s.opacity_texture, "sky.png");
    EXPECT_TRUE(s.uses_texture_alpha);
  } else {
    EXPECT_FALSE(s.opacity_texture);
  }
}

INSTANTIATE_TEST_SUITE_P(All, FbxCloudRule,
                         ::testing::Values(CloudCase{"Cloud", true}, CloudCase{"CLOUDS", true},
                                           CloudCase{"Clouds_01", true}, CloudCase{"Clou", false},
                                           CloudCase{"Sky_cloud", false}),
                         [](const auto& info) { return info.param.name; });

TEST(FbxTextureKey, prefers_file_name_then_relative_name_then_the_id) {
  fbx::FbxTexture texture;
  texture.element_id = 42;
  EXPECT_EQ(fbx_texture_key(texture), "fbx-texture-42");
  texture.relative_filename = "maps/a.png";
  EXPECT_EQ(fbx_texture_key(texture), "maps/a.png");
  texture.filename = "C:/art/a.png";
  EXPECT_EQ(fbx_texture_key(texture), "C:/art/a.png");
}

}  // namespace
}  // namespace korvaine::document
