#include "apps/korvaine/src/gpu_3d_renderer/material_template.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

namespace korvaine::gpu_3d_renderer {
namespace {

using document::AlphaMode3d;
using document::Material3d;
using document::SceneTexture;
using document::SurfaceMaterial3d;
using document::TextureMode3d;

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

struct Fixture {
  std::vector<SceneTexture> textures{{.name = "base.png"}, {.name = "normal.png"},
                                     {.name = "rough.png"}};
  document::TextureLookup lookup = document::index_textures_by_name(textures);
  MaterialTable table = new_material_table();
};

TEST(MaterialTemplate, template_bytes) {
  struct Case {
    const char* name;
    std::function<void(SurfaceMaterial3d&)> edit;
    std::uint8_t color_alpha;
    std::uint8_t specular_alpha;
  };
  const Case cases[] = {
      {"opacity 0.5", [](SurfaceMaterial3d& s) { s.opacity = 0.5f; }, 128, 128},
      {"opacity 1.2", [](SurfaceMaterial3d& s) { s.opacity = 1.2f; }, 255, 128},
      {"opacity NaN", [](SurfaceMaterial3d& s) { s.opacity = nan; }, 0, 128},
      {"transmissive, IOR 1.5", [](SurfaceMaterial3d& s) {
         s.transmissive = true;
         s.index_of_refraction = 1.5f;
       }, 255, 14},
      {"mask, cutoff 0.5", [](SurfaceMaterial3d& s) { s.alpha_coverage = true; }, 255, 192},
      {"mask, cutoff 0.5, unlit", [](SurfaceMaterial3d& s) {
         s.alpha_coverage = true;
         s.texture_mode = TextureMode3d::Unlit;
       }, 255, 64},
      {"coverage refused by a blended authored material", [](SurfaceMaterial3d& s) {
         s.alpha_coverage = true;
         Material3d m;
         m.alpha = AlphaMode3d::Blend;
         s.authored = std::make_shared<Material3d>(m);
       }, 255, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    SurfaceMaterial3d s;
    s.base_color = {10, 20, 30, 255};
    s.specular_color = {40, 50, 60, 255};
    s.transmission_color = {70, 80, 90, 255};
    c.edit(s);
    const SurfaceInput t = build_material_template(s, f.lookup, f.table, {});
    EXPECT_EQ(t.color, (std::array<std::uint8_t, 4>{10, 20, 30, c.color_alpha}));
    EXPECT_EQ(t.specular[3], c.specular_alpha);
    EXPECT_EQ(t.specular[0], s.transmissive ? 70 : 40);
    // The geometric fields stay zero.
    SurfaceInput geometric = t;
    geometric.color = {};
    geometric.material_index = 0;
    geometric.specular = {};
    geometric.surface = {};
    const SurfaceInput zero{};
    EXPECT_EQ(std::memcmp(&geometric, &zero, sizeof geometric), 0);
    EXPECT_EQ(t.material_index, 1u);
    ASSERT_EQ(f.table.records.size(), 2u);
  }
}

TEST(MaterialTemplate, factor_word_flags_need_loaded_textures) {
  Fixture f;
  SurfaceMaterial3d s;
  s.roughness = 0.5f;
  s.metallic = 2.0f;
  s.texture_blend = nan;
  s.diffuse_texture = "base.png";
  s.normal_texture = "missing.png";
  s.glossiness_texture = "rough.png";
  s.metallic_texture = "also missing.png";
  s.uses_texture_alpha = true;
  s.texture_mode = TextureMode3d::Modulate;
  const std::uint32_t word = material_factor_word(s, f.lookup);
  EXPECT_EQ(word & 0xFFFFFF, 128u | 255u << 8);
  EXPECT_EQ(word >> 24, material_flag::base_texture | material_flag::roughness_map |
                            material_flag::coverage_from_base_alpha | material_flag::modulate);
  s.opacity_texture = "normal.png";
  s.diffuse_texture.reset();
  s.transmissive = true;
  s.bump_texture = "normal.png";
  EXPECT_EQ(material_factor_word(s, f.lookup) >> 24,
            material_flag::base_texture | material_flag::roughness_map | material_flag::bump_map |
                material_flag::transmissive | material_flag::coverage_from_base_alpha |
                material_flag::modulate);

  // The word reaches the record's factors.
  build_material_template(s, f.lookup, f.table, {});
  EXPECT_FLOAT_EQ(f.table.records.back().factors[3], float(material_factor_word(s, f.lookup) >> 24) / 255.0f);
}

TEST(MaterialTemplate, record_from_authored_material) {
  Fixture f;
  Material3d m;
  m.emission.color = {1, 0.5f, nan};
  m.emission.strength = 20000;
  m.layers.sheen_color = {2, -1, inf};
  m.layers.sheen_roughness = 0.25f;
  m.gltf_dielectric_specular = true;
  m.volume.ior = 1.5f;
  m.base.specular_color = {1, 0.5f, 2000};
  m.base.specular_strength = nan;
  m.layers.iridescence = 0.5f;
  m.layers.iridescence_ior = nan;
  m.base.roughness_map = document::TextureSlot3d{.image = 2, .channels = {1}};
  SurfaceMaterial3d s;
  s.authored = std::make_shared<Material3d>(m);
  s.normal_texture = "normal.png";
  s.normal_strength = 0.5f;
  s.clearcoat = 1;
  s.clearcoat_roughness = 0.5f;
  BaseFields base;
  base.base_rect = {0.25f, 0.5f, 0.75f, 1.0f};
  const SurfaceInput t = build_material_template(s, f.lookup, f.table, base);
  EXPECT_EQ(t.surface[0], half_bits(0.5f));
  EXPECT_EQ(t.surface[1], 255 | 128 << 8);
  const MaterialRecord& r = f.table.records.at(t.material_index);
  EXPECT_EQ(r.emission, (Vec4{10000, 10000, 0, 0}));
  EXPECT_EQ(r.sheen, (Vec4{1, 0, 0, 0.25f}));
  EXPECT_FLOAT_EQ(r.dielectric_specular[0], 0.04f);
  EXPECT_FLOAT_EQ(r.dielectric_specular[1], 0.02f);
  EXPECT_FLOAT_EQ(r.dielectric_specular[2], 80.0f);
  EXPECT_EQ(r.dielectric_specular[3], 1.0f);
  EXPECT_EQ(r.iridescence, (Vec4{0.5f, 1.3f, 100, 400}));
  EXPECT_EQ(r.base_rect, base.base_rect);
  EXPECT_EQ(r.slot_uv[0].rotation_set[3], 481.0f);  // active, linear, mipmapped, repeat

  // Without the authored material: no emission, no sheen, the specular sentinel.
  SurfaceMaterial3d plain;
  const MaterialRecord& p =
      f.table.records.at(build_material_template(plain, f.lookup, f.table, {}).material_index);
  EXPECT_EQ(p.emission, (Vec4{}));
  EXPECT_EQ(p.dielectric_specular, (Vec4{-1, 0, 0, 1}));
  EXPECT_EQ(p.iridescence, (Vec4{}));
}

TEST(MaterialTemplate, equal_materials_share_records_and_defaults_get_private_ones) {
  Fixture f;
  SurfaceMaterial3d a;
  a.base_color = {1, 2, 3, 255};
  const SurfaceMaterial3d b = a;  // the colour lives in the vertex, not the record
  const auto ta = build_material_template(a, f.lookup, f.table, {});
  const auto tb = build_material_template(b, f.lookup, f.table, {});
  EXPECT_EQ(ta.material_index, tb.material_index);
  SurfaceMaterial3d d = a;
  d.is_default = true;
  const auto td = build_material_template(d, f.lookup, f.table, {});
  EXPECT_NE(td.material_index, ta.material_index);
  EXPECT_EQ(std::memcmp(&f.table.records[td.material_index], &f.table.records[ta.material_index],
                        sizeof(MaterialRecord)),
            0);
  EXPECT_EQ(build_material_template(d, f.lookup, f.table, {}).material_index, td.material_index);
}

}  // namespace
}  // namespace korvaine::gpu_3d_renderer

namespace korvaine::gpu_3d_renderer {
namespace {

TEST(MaterialTemplate, anisotropy_group_comes_from_the_authored_material) {
  struct Case {
    const char* name;
    bool authored;
    float strength, rotation;
    Vec4 expected;
  };
  const float half_pi = 1.5707964f;
  const Case cases[] = {
      {"no authored material", false, 0, 0, {0, 1, 0, 0}},
      {"strength and a quarter turn", true, 0.5f, half_pi, {0.5f, std::cos(half_pi), std::sin(half_pi), 0}},
      {"strength clamped", true, 3, 0, {1, 1, 0, 0}},
      {"non-finite strength and rotation", true, std::numeric_limits<float>::quiet_NaN(),
       std::numeric_limits<float>::infinity(), {0, 1, 0, 0}},
  };
  for (const Case& c : cases) {
    document::SurfaceMaterial3d surface;
    if (c.authored) {
      document::Material3d m;
      m.layers.anisotropy = c.strength;
      m.layers.anisotropy_rotation = c.rotation;
      surface.authored = std::make_shared<const document::Material3d>(m);
    }
    const Vec4 group = material_anisotropy_group(surface);
    for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(group[k], c.expected[k]) << c.name << " " << k;
  }
}

}  // namespace
}  // namespace korvaine::gpu_3d_renderer
