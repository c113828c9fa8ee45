#include "apps/korvaine/src/gpu_3d_renderer/texture_slots.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>

namespace korvaine::gpu_3d_renderer {
namespace {

using document::Material3d;
using document::SurfaceMaterial3d;
using document::TextureColorSpace3d;
using document::TextureFilter3d;
using document::TextureSlot3d;
using document::TextureWrap3d;

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

TextureSlot3d slot(std::uint64_t image, std::vector<std::uint8_t> channels,
                   TextureColorSpace3d space = TextureColorSpace3d::Linear) {
  TextureSlot3d s;
  s.image = image;
  s.channels = std::move(channels);
  s.color_space = space;
  return s;
}

bool all_zero(const SlotUv& s) {
  static const SlotUv zero{};
  return std::memcmp(&s, &zero, sizeof s) == 0;
}

TEST(TextureSlots, no_material_gives_608_zero_bytes) {
  const auto records = build_slot_uv_records(nullptr);
  static_assert(sizeof(records) == 608);
  const std::array<SlotUv, material_slot_count> zero{};
  EXPECT_EQ(std::memcmp(records.data(), zero.data(), sizeof records), 0);
  // A material without secondary textures is all zero too.
  const auto none = build_slot_uv_records(std::make_shared<Material3d>());
  EXPECT_EQ(std::memcmp(none.data(), zero.data(), sizeof none), 0);
}

TEST(TextureSlots, record_fields_and_flags) {
  Material3d m;
  TextureSlot3d n = slot(4, {0, 1, 2});
  n.uv_set = 1;
  n.transform = {{0.25f, -0.5f}, float(M_PI / 2), {2.0f, 3.0f}};
  n.sampler = {TextureWrap3d::ClampToEdge, TextureWrap3d::ClampToEdge, TextureFilter3d::Nearest,
               TextureFilter3d::Nearest, false, TextureFilter3d::Nearest};
  m.surface.normal = n;
  m.base.roughness_map = slot(1, {1});  // default sampler: repeat, linear, mipmapped, linear
  TextureSlot3d mirrored = slot(2, {0});
  mirrored.sampler.wrap_s = TextureWrap3d::MirroredRepeat;
  mirrored.sampler.min_filter = TextureFilter3d::Nearest;
  m.layers.anisotropy_map = mirrored;
  const auto r = build_slot_uv_records(std::make_shared<Material3d>(m));

  const SlotUv& normal = r[std::size_t(MaterialSlot::normal)];
  EXPECT_EQ(normal.offset_scale, (Vec4{0.25f, -0.5f, 2.0f, 3.0f}));
  EXPECT_NEAR(normal.rotation_set[0], 0.0f, 1e-6f);
  EXPECT_FLOAT_EQ(normal.rotation_set[1], -1.0f);
  EXPECT_EQ(normal.rotation_set[2], 1.0f);
  EXPECT_EQ(normal.rotation_set[3], 21.0f);  // 1 | 2 << 1 | 2 << 3
  EXPECT_EQ(r[std::size_t(MaterialSlot::roughness)].rotation_set,
            (Vec4{1.0f, -0.0f, 0.0f, float(1 + 32 + 64 + 128 + 256)}));
  EXPECT_EQ(r[std::size_t(MaterialSlot::anisotropy)].rotation_set[3],
            float(1 + (1 << 1) + 32 + 128 + 256));
  for (std::size_t i = 0; i < material_slot_count; ++i) {
    if (i == 0 || i == 2 || i == 16) continue;
    EXPECT_TRUE(all_zero(r[i])) << "slot " << i;
  }
}

TEST(TextureSlots, uv_set_and_sheen_roughness_rules) {
  struct Case {
    const char* name;
    std::function<void(Material3d&)> edit;
    std::size_t slot;
    bool active;
  };
  const auto sheen = [](Material3d& m) {
    m.layers.sheen_color = {0.5f, 0, 0};
    m.layers.sheen_color_map = slot(3, {0, 1, 2}, TextureColorSpace3d::Srgb);
    m.layers.sheen_roughness_map = slot(3, {3});
  };
  const std::size_t sheen_color = std::size_t(MaterialSlot::sheen_color);
  const std::size_t sheen_roughness = std::size_t(MaterialSlot::sheen_roughness);
  const Case cases[] = {
      {"normal on UV set 2", [](Material3d& m) {
         m.surface.normal = slot(0, {0, 1, 2});
         m.surface.normal->uv_set = 2;
       }, std::size_t(MaterialSlot::normal), false},
      {"emissive on UV set 0", [](Material3d& m) { m.emission.texture = slot(0, {0, 1, 2}); },
       std::size_t(MaterialSlot::emissive), true},
      {"sheen roughness from alpha", sheen, sheen_roughness, true},
      {"sheen roughness from red", [&](Material3d& m) {
         sheen(m);
         m.layers.sheen_roughness_map->channels = {0};
       }, sheen_roughness, false},
      {"sheen colour zero", [&](Material3d& m) {
         sheen(m);
         m.layers.sheen_color = {0, 0, 0};
       }, sheen_roughness, false},
      {"sheen colour zero, colour slot", [&](Material3d& m) {
         sheen(m);
         m.layers.sheen_color = {0, 0, 0};
       }, sheen_color, true},
      {"sheen colour not finite", [&](Material3d& m) {
         sheen(m);
         m.layers.sheen_color = {inf, nan, -0.0f};
       }, sheen_roughness, false},
      {"sheen roughness inverted", [&](Material3d& m) {
         sheen(m);
         m.layers.sheen_roughness_map->invert = true;
       }, sheen_roughness, false},
      {"sheen roughness sRGB", [&](Material3d& m) {
         sheen(m);
         m.layers.sheen_roughness_map->color_space = TextureColorSpace3d::Srgb;
       }, sheen_roughness, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Material3d m;
    c.edit(m);
    const auto r = build_slot_uv_records(std::make_shared<Material3d>(m));
    EXPECT_EQ(!all_zero(r[c.slot]), c.active);
  }
}

TEST(TextureSlots, selectors) {
  enum Selector { sheen_color, sheen_rough, aniso, irid, irid_thick, thick, dt_color,
                  dt_color_flagged, dt_factor };
  struct Case {
    const char* name;
    Selector selector;
    std::function<void(SurfaceMaterial3d&, Material3d&)> edit;
    std::optional<std::uint64_t> image;  // for the key selectors: 99 means the key
  };
  const auto sheen = [](SurfaceMaterial3d&, Material3d& m) {
    m.layers.sheen_color = {0, 0, 1e-40f};  // a denormal counts as positive
    m.layers.sheen_color_map = slot(5, {0, 1, 2}, TextureColorSpace3d::Srgb);
    m.layers.sheen_roughness_map = slot(6, {3});
  };
  const auto irid_maps = [](SurfaceMaterial3d&, Material3d& m) {
    m.layers.iridescence = 1;
    m.layers.iridescence_map = slot(7, {0});
    m.layers.iridescence_thickness_map = slot(8, {1});
  };
  const auto thickness = [](SurfaceMaterial3d& s, Material3d& m) {
    s.transmissive = true;
    s.thickness_texture = "thick.png";
    m.volume.thickness_map = slot(9, {1});
  };
  const auto dt = [](SurfaceMaterial3d& s, Material3d& m) {
    m.volume.diffuse_transmission = 0.5f;
    m.volume.diffuse_transmission_color_map = slot(10, {0, 1, 2}, TextureColorSpace3d::Srgb);
    m.volume.diffuse_transmission_map = slot(11, {3});
    s.diffuse_transmission_texture = "dt.png";
  };
  const auto with = [](auto base, auto more) {
    return [=](SurfaceMaterial3d& s, Material3d& m) {
      base(s, m);
      more(s, m);
    };
  };
  const Case cases[] = {
      {"sheen colour", sheen_color, sheen, 5},
      {"sheen roughness", sheen_rough, sheen, 6},
      {"sheen colour (0,0,0)", sheen_color,
       with(sheen, [](auto&, Material3d& m) { m.layers.sheen_color = {0, 0, 0}; }), {}},
      {"sheen roughness (0,0,0)", sheen_rough,
       with(sheen, [](auto&, Material3d& m) { m.layers.sheen_color = {-0.0f, 0, 0}; }), {}},
      {"sheen roughness sRGB", sheen_rough, with(sheen, [](auto&, Material3d& m) {
         m.layers.sheen_roughness_map->color_space = TextureColorSpace3d::Srgb;
       }), {}},
      {"anisotropy", aniso,
       [](auto&, Material3d& m) { m.layers.anisotropy_map = slot(12, {0, 1, 2}); }, 12},
      {"anisotropy two channels", aniso,
       [](auto&, Material3d& m) { m.layers.anisotropy_map = slot(12, {0, 1}); }, {}},
      {"iridescence", irid, irid_maps, 7},
      {"iridescence thickness", irid_thick, irid_maps, 8},
      {"iridescence on UV set 2", irid, with(irid_maps, [](auto&, Material3d& m) {
         m.layers.iridescence_map->uv_set = 2;
       }), {}},
      {"iridescence factor 0", irid,
       with(irid_maps, [](auto&, Material3d& m) { m.layers.iridescence = 0; }), {}},
      {"thickness", thick, thickness, 99},
      {"thickness, not transmissive", thick,
       with(thickness, [](SurfaceMaterial3d& s, auto&) { s.transmissive = false; }), {}},
      {"thickness inverted", thick, with(thickness, [](auto&, Material3d& m) {
         m.volume.thickness_map->invert = true;
       }), {}},
      {"thickness without key", thick,
       with(thickness, [](SurfaceMaterial3d& s, auto&) { s.thickness_texture.reset(); }), {}},
      {"diffuse transmission colour", dt_color, dt, 10},
      {"diffuse transmission colour, refractive", dt_color,
       with(dt, [](auto&, Material3d& m) { m.volume.transmission = 0.5f; }), {}},
      {"flagged, refractive, flag set", dt_color_flagged,
       with(dt, [](auto&, Material3d& m) { m.volume.transmission = 0.5f; }), 10},
      {"diffuse transmission at 2^-23", dt_color, with(dt, [](auto&, Material3d& m) {
         m.volume.diffuse_transmission = 1.1920929e-7f;
       }), {}},
      {"diffuse transmission colour linear", dt_color, with(dt, [](auto&, Material3d& m) {
         m.volume.diffuse_transmission_color_map->color_space = TextureColorSpace3d::Linear;
       }), {}},
      {"diffuse transmission factor", dt_factor, dt, 99},
      {"diffuse transmission factor inverted", dt_factor, with(dt, [](auto&, Material3d& m) {
         m.volume.diffuse_transmission_map->invert = true;
       }), {}},
      {"diffuse transmission factor without key", dt_factor,
       with(dt, [](SurfaceMaterial3d& s, auto&) { s.diffuse_transmission_texture.reset(); }),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SurfaceMaterial3d surface;
    Material3d m;
    c.edit(surface, m);
    surface.authored = std::make_shared<Material3d>(m);
    std::optional<std::uint64_t> got;
    const auto key = [&](const std::string* k, const document::TextureName& expected) {
      if (!k) return std::optional<std::uint64_t>{};
      EXPECT_EQ(k, &*expected);  // borrowed, not copied
      return std::optional<std::uint64_t>{99};
    };
    switch (c.selector) {
      case sheen_color: got = sheen_texture_slot(surface, 0); break;
      case sheen_rough: got = sheen_texture_slot(surface, 1); break;
      case aniso: got = anisotropy_texture_slot(surface); break;
      case irid: got = iridescence_texture_slot(surface, 0); break;
      case irid_thick: got = iridescence_texture_slot(surface, 2); break;
      case thick: got = key(thickness_texture_slot(surface), surface.thickness_texture); break;
      case dt_color: got = diffuse_transmission_color_texture_slot(surface); break;
      case dt_color_flagged:
        got = diffuse_transmission_color_texture_slot_flagged(surface, 1);
        break;
      case dt_factor:
        got = key(diffuse_transmission_texture_slot(surface),
                  surface.diffuse_transmission_texture);
        break;
    }
    EXPECT_EQ(got, c.image);
    // Without the authored material every selector answers none.
    surface.authored.reset();
    EXPECT_FALSE(sheen_texture_slot(surface, 0) || anisotropy_texture_slot(surface) ||
                 iridescence_texture_slot(surface, 0) || thickness_texture_slot(surface) ||
                 diffuse_transmission_color_texture_slot_flagged(surface, 1) ||
                 diffuse_transmission_texture_slot(surface));
  }
}

}  // namespace
}  // namespace korvaine::gpu_3d_renderer
