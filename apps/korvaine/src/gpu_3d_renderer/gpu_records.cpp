#include "apps/korvaine/src/gpu_3d_renderer/gpu_records.h"

#include <Imath/half.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "apps/korvaine/src/gpu_3d_renderer/texture_slots.h"

namespace korvaine::gpu_3d_renderer {

namespace {

using document::AlphaMode3d;
using document::OptionalSlot;
using document::SurfaceMaterial3d;
using document::TextureColorSpace3d;
using document::TextureWrap3d;

constexpr float epsilon = 1.1920929e-7f;

// Clamp with non-finite input mapped to `fallback` (NaN has no integer or ordered meaning).
float clamp_finite(float value, float low, float high, float fallback = 0.0f) {
  if (!std::isfinite(value)) return fallback;
  return std::clamp(value, low, high);
}

Vec3 clamp_finite(const Vec3& value, float low, float high) {
  return {clamp_finite(value[0], low, high), clamp_finite(value[1], low, high),
          clamp_finite(value[2], low, high)};
}

// A slot counts for the volume flags when it exists, reads UV set 0 or 1, has exactly the
// channels and colour space the slot expects, is not inverted and its texture name is set.
bool slot_in_use(const OptionalSlot& slot, std::initializer_list<std::uint8_t> channels,
                 TextureColorSpace3d color_space, bool name_present) {
  return slot_qualifies(slot, channels, color_space) && name_present;
}

std::uint32_t volume_flag_word(const SurfaceMaterial3d& surface, const document::Material3d& m) {
  using namespace volume_flag;
  std::uint32_t flags = 0;
  const auto& volume = m.volume;
  const bool low_transmission = !(volume.transmission > epsilon);
  const bool factor_map =
      slot_in_use(volume.diffuse_transmission_map, {3}, TextureColorSpace3d::Linear,
                  surface.diffuse_transmission_texture.has_value());
  // The surface record names no texture for the colour map: only the slot decides.
  const bool color_map = slot_in_use(volume.diffuse_transmission_color_map, {0, 1, 2},
                                     TextureColorSpace3d::Srgb, true);
  if (factor_map && low_transmission) {
    flags |= diffuse_transmission_map;
    if (!volume.diffuse_transmission_map->sampler.mipmapped) {
      flags |= diffuse_transmission_map_not_mipmapped;
    }
  }
  if (color_map && low_transmission) {
    flags |= diffuse_transmission_color_map;
    if (!volume.diffuse_transmission_color_map->sampler.mipmapped) {
      flags |= diffuse_transmission_color_map_not_mipmapped;
    }
  }
  const auto& occlusion = m.surface.occlusion;
  if (slot_in_use(occlusion, {0}, TextureColorSpace3d::Linear,
                  surface.occlusion_texture.has_value()) &&
      occlusion->uv_set == 1) {
    flags |= occlusion_uv1;
    if (occlusion->sampler.wrap_s == TextureWrap3d::ClampToEdge) flags |= occlusion_clamp_s;
    if (occlusion->sampler.wrap_t == TextureWrap3d::ClampToEdge) flags |= occlusion_clamp_t;
  }
  if (surface.transmissive && slot_in_use(volume.thickness_map, {1}, TextureColorSpace3d::Linear,
                                          surface.thickness_texture.has_value())) {
    flags |= thickness_map;
  }
  if (m.alpha == AlphaMode3d::Blend && volume.transmission > 0.0f && !(volume.thickness > 0.0f) &&
      !surface.uses_texture_alpha) {
    flags |= thin_blend;
  }
  if (factor_map) flags |= diffuse_transmission_map_any;
  return flags;
}

std::string record_key(const MaterialRecord& record) {
  return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

}  // namespace

MaterialRecord default_material_record() {
  MaterialRecord record;
  record.factors = {235.0f / 255.0f, 0, 0, 0};
  record.attenuation = {1, 1, 1, 0};
  record.anisotropy = {0, 1, 0, 0};
  record.dielectric_specular = {-1, 0, 0, 1};
  return record;
}

VolumeFactors volume_factors(const SurfaceMaterial3d& surface) {
  VolumeFactors out;
  if (!surface.authored) return out;
  const document::Material3d& m = *surface.authored;
  const auto& v = m.volume;
  out.transmission = clamp_finite(v.transmission, 0, 1);
  out.thickness = clamp_finite(v.thickness, 0, 10000);
  out.attenuation_distance = clamp_finite(v.attenuation_distance, 0, 1000000);
  out.transmission_map = slot_in_use(v.transmission_map, {0}, TextureColorSpace3d::Linear,
                                     surface.transmission_texture.has_value())
                             ? 1.0f
                             : 0.0f;
  out.attenuation_color = clamp_finite(v.attenuation_color, 0, 1);
  out.flags = float(volume_flag_word(surface, m));
  out.subsurface_color = clamp_finite(v.subsurface_color, 0, 1);
  out.subsurface_distance = clamp_finite(v.subsurface_distance, 0, 1000000);
  out.diffuse_transmission_color = clamp_finite(v.diffuse_transmission_color, 0, 1);
  out.diffuse_transmission = clamp_finite(v.diffuse_transmission, 0, 1);
  out.dispersion = std::isfinite(v.dispersion) ? std::max(v.dispersion, 0.0f) : 0.0f;
  return out;
}

MaterialTable new_material_table() {
  MaterialTable table;
  table.records.push_back(default_material_record());
  table.index_by_bytes.emplace(record_key(table.records.front()), 0);
  return table;
}

std::uint32_t push_material_record(MaterialTable& table, const MaterialRecordParts& parts) {
  MaterialRecord r;
  for (int i = 0; i < 4; ++i) r.factors[i] = float((parts.factor_word >> (8 * i)) & 0xFF) / 255.0f;
  for (int i = 0; i < 3; ++i) r.emission[i] = clamp_finite(parts.emissive[i], 0, 10000);
  const VolumeFactors& v = parts.volume;
  r.emission[3] = std::isfinite(v.dispersion) ? std::max(v.dispersion, 0.0f) : 0.0f;
  r.base_rect = parts.base.base_rect;
  r.base_offset_scale = parts.base.base_offset_scale;
  r.base_rotation = parts.base.base_rotation;
  r.base_selector = parts.base.base_selector;
  r.volume = {v.transmission, v.thickness, v.attenuation_distance, v.transmission_map};
  r.attenuation = {v.attenuation_color[0], v.attenuation_color[1], v.attenuation_color[2], v.flags};
  r.sheen = parts.sheen;
  r.anisotropy = parts.anisotropy;
  r.subsurface = {v.subsurface_color[0], v.subsurface_color[1], v.subsurface_color[2],
                  v.subsurface_distance};
  r.dielectric_specular = parts.dielectric_specular;
  r.diffuse_transmission = {v.diffuse_transmission_color[0], v.diffuse_transmission_color[1],
                            v.diffuse_transmission_color[2], v.diffuse_transmission};
  r.iridescence = parts.iridescence;
  r.slot_uv = parts.slots;

  auto [it, inserted] =
      table.index_by_bytes.emplace(record_key(r), std::uint32_t(table.records.size()));
  if (inserted) table.records.push_back(r);
  return it->second;
}

std::uint32_t private_material_copy(MaterialTable& table, std::uint32_t index, bool private_copy) {
  if (!private_copy || index >= table.records.size()) return index;
  auto [it, inserted] = table.private_copy_of.emplace(index, std::uint32_t(table.records.size()));
  if (inserted) table.records.push_back(table.records[index]);
  return it->second;
}

std::array<std::int16_t, 2> pack_octahedral_normal(const Vec3& n) {
  if (!std::isfinite(n[0]) || !std::isfinite(n[1]) || !std::isfinite(n[2])) return {0, 0};
  const float length = std::max(std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]), epsilon);
  const float x = n[0] / length, y = n[1] / length, z = n[2] / length;
  const float sum = std::max(std::abs(x) + std::abs(y) + std::abs(z), epsilon);
  float p = x / sum, q = y / sum;
  if (z < 0.0f) {
    const float sign_p = p >= 0.0f ? 1.0f : -1.0f;
    const float sign_q = q >= 0.0f ? 1.0f : -1.0f;
    const float folded_p = (1.0f - std::abs(q)) * sign_p;
    const float folded_q = (1.0f - std::abs(p)) * sign_q;
    p = folded_p;
    q = folded_q;
  }
  return {std::int16_t(std::lround(std::clamp(p, -1.0f, 1.0f) * 32767.0f)),
          std::int16_t(std::lround(std::clamp(q, -1.0f, 1.0f) * 32767.0f))};
}

std::uint8_t quantize_unit_byte(float value) {
  if (!std::isfinite(value) || value <= 0.0f) return 0;
  return std::uint8_t(std::min(std::lround(std::min(value, 1.0f) * 255.0f), 255L));
}

std::uint16_t quantize_rect_unorm16(float value) {
  return std::uint16_t(std::min(std::lround(clamp_finite(value, 0, 1) * 65535.0f), 65535L));
}

std::array<std::uint16_t, 4> quantize_rect(const Vec4& rect) {
  return {quantize_rect_unorm16(rect[0]), quantize_rect_unorm16(rect[1]),
          quantize_rect_unorm16(rect[2]), quantize_rect_unorm16(rect[3])};
}

std::uint16_t half_bits(float value) {
  return Imath::half(value).bits();
}

float half_value(std::uint16_t bits) {
  Imath::half h;
  h.setBits(bits);
  return float(h);
}

std::uint32_t pack_factor_word(float roughness, float metallic, float blend, std::uint8_t flags) {
  return std::uint32_t(quantize_unit_byte(roughness)) |
         std::uint32_t(quantize_unit_byte(metallic)) << 8 |
         std::uint32_t(quantize_unit_byte(blend)) << 16 | std::uint32_t(flags) << 24;
}

std::array<std::uint8_t, 4> color_word(const document::Rgba8& color, float opacity) {
  return {color[0], color[1], color[2], quantize_unit_byte(opacity)};
}

std::array<std::uint8_t, 4> specular_word(const SurfaceMaterial3d& surface) {
  if (surface.transmissive) {
    const auto& c = surface.transmission_color;
    // The shader recovers the index as clamp(1 + A × 9, 1, 2.5).
    return {c[0], c[1], c[2], quantize_unit_byte((surface.index_of_refraction - 1.0f) / 9.0f)};
  }
  const auto& c = surface.specular_color;
  std::uint8_t a = surface.texture_mode == document::TextureMode3d::Unlit ? 0 : 128;
  if (surface.alpha_coverage &&
      (!surface.authored || surface.authored->alpha == AlphaMode3d::Mask)) {
    a |= quantize_unit_byte(surface.alpha_cutoff) >> 1;
  }
  return {c[0], c[1], c[2], a};
}

std::array<std::uint16_t, 2> surface_word(const SurfaceMaterial3d& surface) {
  const float strength = surface.normal_texture ? surface.normal_strength : surface.bump_strength;
  return {half_bits(strength), std::uint16_t(quantize_unit_byte(surface.clearcoat) |
                                             quantize_unit_byte(surface.clearcoat_roughness) << 8)};
}

Vec2 surface_texture_transform(const SurfaceMaterial3d& surface, float u, float v) {
  const auto [ox, oy] = surface.surface_texture_offset;
  const auto [sx, sy] = surface.surface_texture_scale;
  const float c = std::cos(surface.surface_texture_rotation);
  const float s = std::sin(surface.surface_texture_rotation);
  return {ox + c * (sx * u) + s * (sy * v), oy + c * (sy * v) - s * (sx * u)};
}

Vec4 iridescence_values(float factor, float ior, float thickness_minimum, float thickness_maximum) {
  return {clamp_finite(factor, 0, 1), std::isfinite(ior) ? std::max(ior, 1.0f) : 1.3f,
          std::isfinite(thickness_minimum) ? std::max(thickness_minimum, 0.0f) : 100.0f,
          std::isfinite(thickness_maximum) ? std::max(thickness_maximum, 0.0f) : 400.0f};
}

}  // namespace korvaine::gpu_3d_renderer
