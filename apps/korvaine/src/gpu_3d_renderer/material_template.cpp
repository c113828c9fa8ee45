#include "apps/korvaine/src/gpu_3d_renderer/material_template.h"

#include <algorithm>
#include <cmath>

#include "apps/korvaine/src/gpu_3d_renderer/texture_slots.h"

namespace korvaine::gpu_3d_renderer {

using document::SurfaceMaterial3d;
using document::TextureName;

namespace {

float clamp_or_zero(float v, float low, float high) {
  return std::isfinite(v) ? std::clamp(v, low, high) : 0.0f;
}

bool loaded(const TextureName& name, const document::TextureLookup& textures) {
  return name && textures.contains(*name);
}

// Fills the parts that come from the authored material; without one, the defaults of
// MaterialRecordParts (no emission, no sheen, no dielectric specular, no iridescence) stay.
void authored_parts(const document::Material3d& m, MaterialRecordParts& parts) {
  for (int i = 0; i < 3; ++i) {
    parts.emissive[i] = clamp_or_zero(m.emission.color[i] * m.emission.strength, 0, 10000);
  }
  const auto& layers = m.layers;
  parts.sheen = {clamp_or_zero(layers.sheen_color[0], 0, 1),
                 clamp_or_zero(layers.sheen_color[1], 0, 1),
                 clamp_or_zero(layers.sheen_color[2], 0, 1),
                 clamp_or_zero(layers.sheen_roughness, 0, 1)};
  if (m.gltf_dielectric_specular) {
    const float n = std::max(m.volume.ior, 0.0f);
    const float ratio = (n - 1.0f) / (n + 1.0f);
    const float f0 = ratio * ratio;
    for (int i = 0; i < 3; ++i) {
      parts.dielectric_specular[i] = clamp_or_zero(f0 * m.base.specular_color[i], 0, 255);
    }
    const float strength = m.base.specular_strength;
    parts.dielectric_specular[3] = std::isfinite(strength) ? std::clamp(strength, 0.0f, 1.0f) : 1.0f;
  }
  parts.iridescence = iridescence_values(layers.iridescence, layers.iridescence_ior,
                                         layers.iridescence_thickness_minimum,
                                         layers.iridescence_thickness_maximum);
}

}  // namespace

std::uint32_t material_factor_word(const SurfaceMaterial3d& s,
                                   const document::TextureLookup& textures) {
  using namespace material_flag;
  std::uint8_t flags = 0;
  if (loaded(s.diffuse_texture, textures) || loaded(s.opacity_texture, textures)) {
    flags |= base_texture;
  }
  if (loaded(s.normal_texture, textures)) flags |= normal_map;
  if (loaded(s.roughness_texture, textures) || loaded(s.glossiness_texture, textures)) {
    flags |= roughness_map;
  }
  if (loaded(s.metallic_texture, textures)) flags |= metallic_map;
  if (loaded(s.bump_texture, textures)) flags |= bump_map;
  if (s.transmissive) flags |= transmissive;
  if (s.uses_texture_alpha) flags |= coverage_from_base_alpha;
  if (s.texture_mode == document::TextureMode3d::Modulate) flags |= modulate;
  return pack_factor_word(s.roughness, s.metallic, s.texture_blend, flags);
}

Vec4 material_anisotropy_group(const SurfaceMaterial3d& surface) {
  if (!surface.authored) return {0, 1, 0, 0};
  const float strength = surface.authored->layers.anisotropy;
  const float rotation = surface.authored->layers.anisotropy_rotation;
  const float s = std::isfinite(strength) ? std::clamp(strength, 0.0f, 1.0f) : 0.0f;
  const float r = std::isfinite(rotation) ? rotation : 0.0f;
  return {s, std::cos(r), std::sin(r), 0};
}

SurfaceInput build_material_template(const SurfaceMaterial3d& surface,
                                     const document::TextureLookup& textures, MaterialTable& table,
                                     const BaseFields& base, const Vec4& anisotropy) {
  MaterialRecordParts parts;
  parts.anisotropy = anisotropy;
  parts.factor_word = material_factor_word(surface, textures);
  if (surface.authored) authored_parts(*surface.authored, parts);
  parts.base = base;
  parts.volume = volume_factors(surface);
  parts.slots = build_slot_uv_records(surface.authored);
  const std::uint32_t shared = push_material_record(table, parts);

  SurfaceInput out;
  out.color = color_word(surface.base_color, surface.opacity);
  out.material_index = private_material_copy(table, shared, surface.is_default);
  out.specular = specular_word(surface);
  out.surface = surface_word(surface);
  return out;
}

}  // namespace korvaine::gpu_3d_renderer
