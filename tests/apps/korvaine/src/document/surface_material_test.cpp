/*
 * Checks the conversion from the flat SurfaceMaterial3d to the layered Material3d that it carries
 * as its authored form. Conversion and texture binding are separate steps:
 * authored_material_from_surface sets the values, then bind_surface_textures turns texture names
 * into positions in a scene's texture list. Further tests cover which copies share the authored
 * material, how user default settings are converted, and the diagnostic text of a material.
 */
#include "apps/korvaine/src/document/surface_material.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace korvaine::document {
namespace {

TEST(SurfaceMaterial, default_values_and_attached_authored_material) {
  const SurfaceMaterial3d m = default_surface_material();
  EXPECT_TRUE(m.is_default);
  EXPECT_EQ(m.base_color, (Rgba8{190, 190, 190, 255}));
  EXPECT_EQ(m.specular_color, (Rgba8{10, 10, 10, 255}));
  EXPECT_FLOAT_EQ(m.roughness, 0.65f);
  EXPECT_FLOAT_EQ(m.opacity, 1.0f);
  EXPECT_FLOAT_EQ(m.alpha_cutoff, 0.5f);
  EXPECT_EQ(m.texture_mode, TextureMode3d::Replace);
  EXPECT_EQ(m.transmission_color, (Rgba8{255, 255, 255, 255}));
  EXPECT_FLOAT_EQ(m.index_of_refraction, 1.0f);
  EXPECT_FALSE(m.diffuse_texture || m.thickness_texture || m.normal_texture);
  EXPECT_EQ(m.surface_texture_scale, (std::array<float, 2>{1.0f, 1.0f}));

  ASSERT_TRUE(m.authored);
  const Material3d& a = *m.authored;
  EXPECT_EQ(a.workflow, MaterialWorkflow3d::Compatibility);
  EXPECT_EQ(a.alpha, AlphaMode3d::Opaque);
  EXPECT_EQ(a.sides, MaterialSides3d::Both);
  // Base colour is converted from sRGB to linear: 190 / 255 = 0.745 becomes about 0.515.
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(a.base.color[c], 0.515, 0.001);
  EXPECT_FLOAT_EQ(a.base.color[3], 1.0f);
  // Glossiness is the complement of roughness: 1 - 0.65.
  EXPECT_NEAR(a.base.glossiness, 0.35f, 1e-6);
  EXPECT_NEAR(a.base.specular_color[0], 10.0f / 255.0f, 1e-7);  // not converted from sRGB
  EXPECT_TRUE(std::isinf(a.volume.attenuation_distance));
  EXPECT_FLOAT_EQ(a.layers.iridescence_ior, 1.3f);
}

TEST(SurfaceMaterial, clone_shares_authored_but_edits_stay_separate) {
  const SurfaceMaterial3d source = default_surface_material();
  SurfaceMaterial3d copy = clone_surface_material(source);
  EXPECT_TRUE(copy.is_default);
  EXPECT_EQ(copy.authored.get(), source.authored.get());
  // One reference each for source and copy, which shows the clone did not build a second authored
  // material.
  EXPECT_EQ(source.authored.use_count(), 2);
  copy.base_color = {255, 0, 0, 255};
  // A name that is present but empty still counts as set, so this makes the copy differ from its
  // source.
  copy.diffuse_texture = "";
  EXPECT_EQ(source.base_color, (Rgba8{190, 190, 190, 255}));
  EXPECT_FALSE(source.diffuse_texture);
  EXPECT_EQ(copy.authored.get(), source.authored.get());
  // Editing the plain fields leaves the shared authored material as it was. Attaching builds a new
  // one for the copy and lets go of the shared one, so the source's count falls back to 1.
  copy = attach_authored_material(std::move(copy));
  EXPECT_NE(copy.authored.get(), source.authored.get());
  EXPECT_EQ(source.authored.use_count(), 1);
}

// The order is transmissive, then alpha coverage, then blending through opacity or texture alpha,
// and opaque if none applies. The two threshold values are neighbouring floats, two and three
// steps of 2^-24 below 1, so they pin down the exact comparison: the first is still opaque, the
// second already blends.
TEST(SurfaceMaterial, alpha_mode_precedence) {
  struct Case {
    const char* name;
    bool transmissive;
    bool alpha_coverage;
    bool uses_texture_alpha;
    float opacity;
    AlphaMode3d expected;
  };
  const Case cases[] = {
      {"opaque", false, false, false, 1.0f, AlphaMode3d::Opaque},
      {"threshold exactly", false, false, false, 0.9999999f, AlphaMode3d::Opaque},
      {"just below threshold", false, false, false, 0.9999998f, AlphaMode3d::Blend},
      {"texture alpha", false, false, true, 1.0f, AlphaMode3d::Blend},
      {"coverage beats translucency", false, true, true, 0.5f, AlphaMode3d::Mask},
      {"transmissive beats coverage", true, true, true, 0.5f, AlphaMode3d::Refractive},
  };
  for (const Case& c : cases) {
    // A plain SurfaceMaterial3d gives front sides only, while the one from
    // default_surface_material gives both.
    SurfaceMaterial3d s;
    s.transmissive = c.transmissive;
    s.alpha_coverage = c.alpha_coverage;
    s.uses_texture_alpha = c.uses_texture_alpha;
    s.opacity = c.opacity;
    const Material3d m = authored_material_from_surface(s);
    EXPECT_EQ(m.alpha, c.expected) << c.name;
    EXPECT_EQ(m.sides, MaterialSides3d::Front) << c.name;
    EXPECT_FLOAT_EQ(m.volume.transmission, c.transmissive ? 1.0f : 0.0f) << c.name;
  }
}

TEST(SurfaceMaterial, bind_uses_first_entry_of_a_duplicate_name) {
  std::vector<SceneTexture> textures(3);
  textures[0].name = "other";
  textures[1].name = "wood.png";
  textures[2].name = "wood.png";
  SurfaceMaterial3d s;
  s.diffuse_texture = "wood.png";
  s.thickness_texture = "wood.png";
  s.normal_texture = "missing";
  s.surface_texture_offset = {0.25f, 0.5f};
  s.surface_texture_rotation = 0.1f;
  s.surface_texture_scale = {2.0f, 3.0f};
  Material3d m = authored_material_from_surface(s);
  m.surface.displacement = TextureSlot3d{};  // a slot the binding must leave alone
  bind_surface_textures(m, s, textures);

  ASSERT_TRUE(m.base.color_map);
  // The image is an index into the list: "wood.png" stands at 1 and 2, and the first match wins.
  EXPECT_EQ(m.base.color_map->image, 1u);
  EXPECT_EQ(m.base.color_map->channels, (std::vector<std::uint8_t>{0, 1, 2, 3}));
  EXPECT_EQ(m.base.color_map->color_space, TextureColorSpace3d::Srgb);
  EXPECT_EQ(m.base.color_map->transform.offset, (std::array<float, 2>{0.25f, 0.5f}));
  EXPECT_FLOAT_EQ(m.base.color_map->transform.rotation, 0.1f);
  EXPECT_EQ(m.base.color_map->transform.scale, (std::array<float, 2>{2.0f, 3.0f}));
  EXPECT_TRUE(m.base.color_map->sampler.mipmapped);
  ASSERT_TRUE(m.volume.thickness_map);
  // Thickness reads just channel 1 as linear data, while the colour map above takes four channels
  // as sRGB. Bound as sRGB, thickness values would be distorted.
  EXPECT_EQ(m.volume.thickness_map->channels, (std::vector<std::uint8_t>{1}));
  EXPECT_EQ(m.volume.thickness_map->color_space, TextureColorSpace3d::Linear);
  // "missing" is not in the list, so the slot stays empty and no error is raised.
  EXPECT_FALSE(m.surface.normal);
  EXPECT_TRUE(m.surface.displacement);
  EXPECT_FALSE(m.emission.texture);  // not unlit

  // An empty texture list clears every bound slot; an empty name matches only an empty name.
  bind_surface_textures(m, s, {});
  // Binding again replaces earlier results, so a slot cannot keep an index into a previous list.
  EXPECT_FALSE(m.base.color_map || m.volume.thickness_map);
  s.diffuse_texture = "";
  textures[0].name = "";
  bind_surface_textures(m, s, textures);
  ASSERT_TRUE(m.base.color_map);
  EXPECT_EQ(m.base.color_map->image, 0u);
}

TEST(SurfaceMaterial, unlit_surface_copies_colour_texture_into_emission) {
  std::vector<SceneTexture> textures(1);
  textures[0].name = "logo";
  SurfaceMaterial3d s;
  s.texture_mode = TextureMode3d::Unlit;
  s.diffuse_texture = "logo";
  Material3d m = authored_material_from_surface(s);
  EXPECT_EQ(m.workflow, MaterialWorkflow3d::Unlit);
  bind_surface_textures(m, s, textures);
  ASSERT_TRUE(m.emission.texture);
  // The whole slot is equal, including image, channels and transform, not just the image index.
  EXPECT_EQ(*m.emission.texture, *m.base.color_map);
}

// Covers the path from user settings, which yields a metallic-roughness material, unlike the
// Compatibility workflow of default_surface_material. Any transmission above zero, even 0.01, is
// enough for Refractive.
TEST(SurfaceMaterial, from_default_settings) {
  struct Case {
    const char* name;
    float transmission;
    float opacity;
    AlphaMode3d alpha;
    bool transmissive;
  };
  const Case cases[] = {
      {"opaque", 0.0f, 1.0f, AlphaMode3d::Opaque, false},
      {"translucent", 0.0f, 0.5f, AlphaMode3d::Blend, false},
      {"slightly transmissive", 0.01f, 1.0f, AlphaMode3d::Refractive, true},
  };
  for (const Case& c : cases) {
    DefaultMaterial3d settings;
    settings.transmission = c.transmission;
    settings.opacity = c.opacity;
    settings.anisotropy_rotation = 90.0f;
    settings.iridescence_thickness = 700.0f;
    settings.specular = 0.25f;
    const SurfaceMaterial3d s = surface_material_from_default(settings);
    EXPECT_TRUE(s.is_default) << c.name;
    EXPECT_EQ(s.transmissive, c.transmissive) << c.name;
    // Not set by the cases, so this is the value of untouched settings; default_surface_material
    // has 1.0 instead.
    EXPECT_FLOAT_EQ(s.index_of_refraction, 1.5f) << c.name;
    ASSERT_TRUE(s.authored) << c.name;
    const Material3d& m = *s.authored;
    EXPECT_EQ(m.alpha, c.alpha) << c.name;
    EXPECT_EQ(m.workflow, MaterialWorkflow3d::MetallicRoughness) << c.name;
    EXPECT_TRUE(m.gltf_dielectric_specular) << c.name;
    EXPECT_EQ(m.sides, MaterialSides3d::Both) << c.name;
    // Settings hold degrees and the material radians: 90 becomes pi / 2.
    EXPECT_NEAR(m.layers.anisotropy_rotation, 1.5707963f, 1e-6) << c.name;
    // The single thickness setting fills both ends of the range, so the layer has a uniform
    // thickness.
    EXPECT_FLOAT_EQ(m.layers.iridescence_thickness_minimum, 700.0f) << c.name;
    EXPECT_FLOAT_EQ(m.layers.iridescence_thickness_maximum, 700.0f) << c.name;
    EXPECT_FLOAT_EQ(m.base.specular_strength, 0.25f) << c.name;
    EXPECT_FLOAT_EQ(m.base.color[3], c.opacity) << c.name;
    EXPECT_FLOAT_EQ(m.volume.transmission, c.transmission) << c.name;
    EXPECT_FLOAT_EQ(m.emission.color[0], 1.0f) << c.name;  // linear of sRGB 255
    // Zero here, where default_surface_material gives infinity, so code reading this field meets
    // both values.
    EXPECT_FLOAT_EQ(m.volume.attenuation_distance, 0.0f) << c.name;
  }
}

TEST(AuthoredMaterial, deep_copy_and_diagnostic_text) {
  Material3d m = authored_material_from_surface(SurfaceMaterial3d{});
  m.name = "Steel";
  m.unsupported_properties = {"sheen", "coat", "anisotropy"};
  m.base.color_map = TextureSlot3d{};
  m.base.color_map->channels = {0, 1, 2};
  Material3d copy = clone_authored_material(m);
  EXPECT_EQ(copy, m);
  // Changes a nested list and a string in the copy; if the clone shared either with m, the checks
  // on m below would fail.
  copy.base.color_map->channels.push_back(3);
  copy.unsupported_properties[0] = "changed";
  EXPECT_EQ(m.base.color_map->channels.size(), 3u);
  EXPECT_EQ(m.unsupported_properties[0], "sheen");
  EXPECT_EQ(copy.unsupported_properties[2], "anisotropy");
  EXPECT_TRUE(std::isinf(copy.volume.attenuation_distance));

  const std::string text = diagnostic_text(m);
  // The text is matched literally, so renaming or reordering these fields breaks the test. An
  // optional name prints as Some("Steel"), and infinity prints as inf.
  EXPECT_EQ(text.rfind("Material3d { name: Some(\"Steel\"), workflow: Compatibility, ", 0), 0u)
      << text;
  EXPECT_NE(text.find("attenuation_distance: inf"), std::string::npos);
  EXPECT_NE(text.find("unsupported_properties: [\"sheen\", \"coat\", \"anisotropy\"] }"),
            std::string::npos);
  // A small struct is compared in full, which fixes the field order, separators and spelling of
  // nested values.
  EXPECT_EQ(diagnostic_text(Sampler3d{}),
            "Sampler3d { wrap_s: Repeat, wrap_t: Repeat, mag_filter: Linear, min_filter: Linear, "
            "mipmapped: true, mip_filter: Linear }");
}

}  // namespace
}  // namespace korvaine::document
