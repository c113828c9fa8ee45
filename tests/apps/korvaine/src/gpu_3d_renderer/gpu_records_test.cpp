#include "apps/korvaine/src/gpu_3d_renderer/gpu_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>

namespace korvaine::gpu_3d_renderer {
namespace {

using document::AlphaMode3d;
using document::Material3d;
using document::SurfaceMaterial3d;
using document::TextureColorSpace3d;
using document::TextureSlot3d;
using document::TextureWrap3d;

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

TEST(GpuRecords, octahedral_normals) {
  struct Case {
    Vec3 normal;
    std::array<std::int16_t, 2> packed;
  };
  const Case cases[] = {
      {{0, 0, -1}, {32767, 32767}}, {{0, 0, 1}, {0, 0}},
      {{0, 0, 5}, {0, 0}},          {{1, 0, 0}, {32767, 0}},
      {{0, -1, 0}, {0, -32767}},    {{nan, 0, 1}, {0, 0}},
      {{0, 0, inf}, {0, 0}},        {{0, 0, 0}, {0, 0}},
      {{1, 1, -2}, {24575, 24575}},  // (0.25, 0.25) folded to (0.75, 0.75)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.normal[0] << " " << c.normal[1] << " " << c.normal[2]);
    EXPECT_EQ(pack_octahedral_normal(c.normal), c.packed);
  }
}

TEST(GpuRecords, quantisers) {
  struct Case {
    float value;
    std::uint8_t byte;
    std::uint16_t rect;
  };
  const Case cases[] = {{1.5f, 255, 65535}, {-0.2f, 0, 0}, {0.5f, 128, 32768},
                        {nan, 0, 0},        {inf, 0, 0},   {1.0f, 255, 65535}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(quantize_unit_byte(c.value), c.byte);
    EXPECT_EQ(quantize_rect_unorm16(c.value), c.rect);
  }
  EXPECT_EQ(color_word({10, 20, 30, 255}, 1.5f), (std::array<std::uint8_t, 4>{10, 20, 30, 255}));
  EXPECT_EQ(color_word({10, 20, 30, 255}, -0.2f), (std::array<std::uint8_t, 4>{10, 20, 30, 0}));
  EXPECT_EQ(half_bits(1.0f), 0x3C00);
  EXPECT_EQ(half_value(half_bits(-2.5f)), -2.5f);
  EXPECT_EQ(pack_factor_word(1.0f, 0.0f, 0.5f, 0xA5), 0xA580'00FFu);
}

TEST(GpuRecords, specular_and_surface_words) {
  struct Case {
    const char* name;
    std::function<void(SurfaceMaterial3d&)> change;
    std::array<std::uint8_t, 4> specular;
  };
  const Case cases[] = {
      {"transmissive IOR 10",
       [](SurfaceMaterial3d& s) {
         s.transmissive = true;
         s.index_of_refraction = 10;
       },
       {255, 255, 255, 255}},
      {"transmissive IOR 1",
       [](SurfaceMaterial3d& s) {
         s.transmissive = true;
         s.transmission_color = {1, 2, 3, 255};
         s.index_of_refraction = 1;
       },
       {1, 2, 3, 0}},
      {"lit", [](SurfaceMaterial3d&) {}, {10, 10, 10, 128}},
      {"unlit",
       [](SurfaceMaterial3d& s) { s.texture_mode = document::TextureMode3d::Unlit; },
       {10, 10, 10, 0}},
      {"coverage cutoff 0.5 without authored material",
       [](SurfaceMaterial3d& s) { s.alpha_coverage = true; },
       {10, 10, 10, 128 | 64}},
      {"coverage with an authored Blend material ignores the cutoff",
       [](SurfaceMaterial3d& s) {
         s.alpha_coverage = true;
         auto m = std::make_shared<Material3d>();
         m->alpha = AlphaMode3d::Blend;
         s.authored = m;
       },
       {10, 10, 10, 128}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SurfaceMaterial3d s;
    c.change(s);
    EXPECT_EQ(specular_word(s), c.specular);
  }

  SurfaceMaterial3d s;
  s.bump_strength = 2.0f;
  s.normal_strength = 0.5f;
  s.clearcoat = 1.0f;
  s.clearcoat_roughness = 0.5f;
  EXPECT_EQ(surface_word(s), (std::array<std::uint16_t, 2>{half_bits(2.0f), 255 | 128 << 8}));
  s.normal_texture = "normals.png";
  EXPECT_EQ(surface_word(s)[0], half_bits(0.5f));
}

TEST(GpuRecords, surface_texture_transform) {
  SurfaceMaterial3d s;
  s.surface_texture_offset = {0.25f, 0.5f};
  s.surface_texture_scale = {2.0f, 3.0f};
  s.surface_texture_rotation = std::acos(-1.0f) / 2;  // 90°: u' = ox + sy v, v' = oy − sx u
  const Vec2 out = surface_texture_transform(s, 1.0f, 1.0f);
  EXPECT_NEAR(out[0], 0.25f + 3.0f, 1e-5f);
  EXPECT_NEAR(out[1], 0.5f - 2.0f, 1e-5f);
  const Vec2 identity = surface_texture_transform(SurfaceMaterial3d{}, 0.3f, 0.7f);
  EXPECT_FLOAT_EQ(identity[0], 0.3f);
  EXPECT_FLOAT_EQ(identity[1], 0.7f);
}

TEST(GpuRecords, material_table_deduplicates_and_keeps_private_copies) {
  MaterialTable table = new_material_table();
  ASSERT_EQ(table.records.size(), 1u);
  const MaterialRecord& d = table.records[0];
  EXPECT_FLOAT_EQ(d.factors[0], 235.0f / 255.0f);
  EXPECT_EQ(d.dielectric_specular, (Vec4{-1, 0, 0, 1}));
  EXPECT_EQ(d.anisotropy, (Vec4{0, 1, 0, 0}));
  EXPECT_EQ(d.attenuation, (Vec4{1, 1, 1, 0}));

  // Parts equal to the default record's values assemble into record 0.
  MaterialRecordParts defaults;
  defaults.factor_word = 235;
  EXPECT_EQ(push_material_record(table, defaults), 0u);

  MaterialRecordParts bright = defaults;
  bright.emissive = {1e6f, nan, -3.0f};
  bright.volume.dispersion = 0.25f;
  bright.iridescence = iridescence_values(0.5f, nan, nan, nan);
  const std::uint32_t index = push_material_record(table, bright);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(table.records[index].emission, (Vec4{10000, 0, 0, 0.25f}));
  EXPECT_EQ(table.records[index].iridescence, (Vec4{0.5f, 1.3f, 100, 400}));
  EXPECT_EQ(push_material_record(table, bright), 1u);
  EXPECT_EQ(table.records.size(), 2u);

  // Default surfaces share one private copy of record 0, distinct from equal records.
  EXPECT_EQ(private_material_copy(table, 0, false), 0u);
  const std::uint32_t copy = private_material_copy(table, 0, true);
  EXPECT_EQ(copy, 2u);
  EXPECT_EQ(private_material_copy(table, 0, true), copy);
  EXPECT_EQ(std::memcmp(&table.records[copy], &table.records[0], sizeof(MaterialRecord)), 0);
  EXPECT_EQ(push_material_record(table, defaults), 0u);
  EXPECT_EQ(table.records.size(), 3u);
}

TEST(GpuRecords, iridescence_values_clamp_and_default) {
  EXPECT_EQ(iridescence_values(nan, nan, nan, nan), (Vec4{0, 1.3f, 100, 400}));
  EXPECT_EQ(iridescence_values(2.0f, 0.5f, -5.0f, 300.0f), (Vec4{1, 1, 0, 300}));
}

TextureSlot3d slot(std::vector<std::uint8_t> channels, TextureColorSpace3d space,
                   std::uint32_t uv_set = 0) {
  TextureSlot3d s;
  s.channels = std::move(channels);
  s.color_space = space;
  s.uv_set = uv_set;
  return s;
}

TEST(GpuRecords, volume_flags_each_on_its_own_condition) {
  using CS = TextureColorSpace3d;
  struct Case {
    const char* name;
    std::function<void(SurfaceMaterial3d&, Material3d&)> change;
    std::uint32_t flags;
  };
  auto factor_map = [](SurfaceMaterial3d& s, Material3d& m) {
    s.diffuse_transmission_texture = "dt.png";
    m.volume.diffuse_transmission_map = slot({3}, CS::Linear);
  };
  auto color_map = [](SurfaceMaterial3d&, Material3d& m) {
    m.volume.diffuse_transmission_color_map = slot({0, 1, 2}, CS::Srgb);
  };
  auto occlusion = [](SurfaceMaterial3d& s, Material3d& m) {
    s.occlusion_texture = "ao.png";
    m.surface.occlusion = slot({0}, CS::Linear, 1);
  };
  auto thickness = [](SurfaceMaterial3d& s, Material3d& m) {
    s.transmissive = true;
    s.thickness_texture = "thick.png";
    m.volume.thickness_map = slot({1}, CS::Linear);
  };
  auto blend = [](SurfaceMaterial3d&, Material3d& m) {
    m.alpha = AlphaMode3d::Blend;
    m.volume.transmission = 0.5f;
    m.volume.thickness = 0.0f;
  };
  const Case cases[] = {
      {"nothing", [](SurfaceMaterial3d&, Material3d&) {}, 0},
      {"factor map", factor_map, 1 | 512},
      {"factor map not mipmapped",
       [&](SurfaceMaterial3d& s, Material3d& m) {
         factor_map(s, m);
         m.volume.diffuse_transmission_map->sampler.mipmapped = false;
       },
       1 | 32 | 512},
      {"factor map with transmission",
       [&](SurfaceMaterial3d& s, Material3d& m) {
         factor_map(s, m);
         m.volume.transmission = 0.5f;
       },
       512},
      {"factor map reading R",
       [&](SurfaceMaterial3d& s, Material3d& m) {
         factor_map(s, m);
         m.volume.diffuse_transmission_map->channels = {0};
       },
       0},
      {"factor map without a texture name",
       [&](SurfaceMaterial3d& s, Material3d& m) {
         factor_map(s, m);
         s.diffuse_transmission_texture.reset();
       },
       0},
      {"factor map on UV set 2",
       [&](SurfaceMaterial3d& s, Material3d& m) {
         factor_map(s, m);
         m.volume.diffuse_transmission_map->uv_set = 2;
       },
       0},
      {"colour map", color_map, 2},
      {"colour map not mipmapped",
       [&](SurfaceMaterial3d& s, Material3d& m) {
         color_map(s, m);
         m.volume.diffuse_transmission_color_map->sampler.mipmapped = false;
       },
       2 | 64},
      {"colour map in linear space",
       [&](SurfaceMaterial3d& s, Material3d& m) {
         color_map(s, m);
         m.volume.diffuse_transmission_color_map->color_space = CS::Linear;
       },
       0},
      {"colour map inverted",
       [&](SurfaceMaterial3d& s, Material3d& m) {
         color_map(s, m);
         m.volume.diffuse_transmission_color_map->invert = true;
       },
       0},
      {"colour map reading R, G",
       [&](SurfaceMaterial3d& s, Material3d& m) {
         color_map(s, m);
         m.volume.diffuse_transmission_color_map->channels = {0, 1};
       },
       0},
      {"occlusion on UV set 1", occlusion, 4},
      {"occlusion clamped",
       [&](SurfaceMaterial3d& s, Material3d& m) {
         occlusion(s, m);
         m.surface.occlusion->sampler.wrap_s = TextureWrap3d::ClampToEdge;
         m.surface.occlusion->sampler.wrap_t = TextureWrap3d::ClampToEdge;
       },
       4 | 8 | 16},
      {"occlusion clamped in T only",
       [&](SurfaceMaterial3d& s, Material3d& m) {
         occlusion(s, m);
         m.surface.occlusion->sampler.wrap_t = TextureWrap3d::ClampToEdge;
       },
       4 | 16},
      {"occlusion on UV set 0",
       [&](SurfaceMaterial3d& s, Material3d& m) {
         occlusion(s, m);
         m.surface.occlusion->uv_set = 0;
       },
       0},
      {"thickness map", thickness, 128},
      {"thickness map on an opaque surface",
       [&](SurfaceMaterial3d& s, Material3d& m) {
         thickness(s, m);
         s.transmissive = false;
       },
       0},
      {"thickness map reading R",
       [&](SurfaceMaterial3d& s, Material3d& m) {
         thickness(s, m);
         m.volume.thickness_map->channels = {0};
       },
       0},
      {"thin blend", blend, 256},
      {"blend with thickness",
       [&](SurfaceMaterial3d& s, Material3d& m) {
         blend(s, m);
         m.volume.thickness = 1.0f;
       },
       0},
      {"blend with texture alpha",
       [&](SurfaceMaterial3d& s, Material3d& m) {
         blend(s, m);
         s.uses_texture_alpha = true;
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SurfaceMaterial3d surface;
    auto material = std::make_shared<Material3d>();
    c.change(surface, *material);
    surface.authored = material;
    EXPECT_EQ(volume_factors(surface).flags, float(c.flags));
  }
}

TEST(GpuRecords, volume_factors_clamp_values) {
  SurfaceMaterial3d bare;
  const VolumeFactors none = volume_factors(bare);
  EXPECT_EQ(none.attenuation_color, (Vec3{1, 1, 1}));
  EXPECT_EQ(none.flags, 0.0f);
  EXPECT_EQ(none.transmission, 0.0f);

  auto m = std::make_shared<Material3d>();
  m->volume.transmission = 2.0f;
  m->volume.thickness = 1e9f;
  m->volume.attenuation_distance = inf;
  m->volume.attenuation_color = {2.0f, nan, 0.5f};
  m->volume.subsurface_distance = 5e6f;
  m->volume.dispersion = -1.0f;
  m->volume.transmission_map = slot({0}, TextureColorSpace3d::Linear);
  SurfaceMaterial3d s;
  s.transmission_texture = "t.png";
  s.authored = m;
  const VolumeFactors v = volume_factors(s);
  EXPECT_EQ(v.transmission, 1.0f);
  EXPECT_EQ(v.thickness, 10000.0f);
  EXPECT_EQ(v.attenuation_distance, 0.0f);
  EXPECT_EQ(v.attenuation_color, (Vec3{1, 0, 0.5f}));
  EXPECT_EQ(v.subsurface_distance, 1000000.0f);
  EXPECT_EQ(v.dispersion, 0.0f);
  EXPECT_EQ(v.transmission_map, 1.0f);
  m->volume.attenuation_distance = 12.0f;
  EXPECT_EQ(volume_factors(s).attenuation_distance, 12.0f);
}

}  // namespace
}  // namespace korvaine::gpu_3d_renderer
