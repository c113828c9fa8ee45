/*
 * Picks one of three sources for an entity's surface: the MATERIAL object whose handle the
 * entity's style names, else a clone of the inherited material, else a plain material in the
 * entity's colour. The first and last start from the same plain values and then set only what
 * their source decides. With a MATERIAL object the colour is chosen, scaled by the diffuse factor
 * and premultiplied by alpha, in that order.
 */
#include "apps/korvaine/src/document/materials/entity_material.h"

#include <algorithm>
#include <cmath>

namespace korvaine::document {
namespace {

Rgba8 color_bytes(std::uint32_t word) {
  return {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
          static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24)};
}

// Clamped to [0, 1]; a NaN read from the file counts as 0.
float unit(double value) {
  return value > 0.0 ? static_cast<float>(std::min(value, 1.0)) : 0.0f;
}

// The values every entity material shares, whether from a MATERIAL object or not.
SurfaceMaterial3d plain_entity_material() {
  SurfaceMaterial3d m;
  m.is_default = false;
  m.specular_color = {10, 10, 10, 255};
  m.metallic = 0.0f;
  m.clearcoat = 0.0f;
  m.clearcoat_roughness = 0.0f;
  m.opacity = 1.0f;
  m.alpha_cutoff = 0.5f;
  m.transmission_color = {255, 255, 255, 255};
  m.index_of_refraction = 1.0f;
  m.texture_blend = 0.0f;
  m.normal_strength = 1.0f;
  m.bump_strength = 1.0f;
  m.surface_texture_offset = {0.0f, 0.0f};
  m.surface_texture_rotation = 0.0f;
  m.surface_texture_scale = {1.0f, 1.0f};
  return m;
}

}  // namespace

SurfaceMaterial3d material_for_entity(std::span<const dxf::Material> materials,
                                      const dxf::Entity& entity, std::uint32_t color,
                                      bool explicit_color, const SurfaceMaterial3d* fallback) {
  const dxf::Material* object = nullptr;
  // Handle 0 names no material and is not searched for. A handle that matches nothing ends in the
  // same place, at the fallback.
  if (entity.style->material_handle != 0) {
    auto found = std::find_if(materials.begin(), materials.end(), [&](const dxf::Material& m) {
      return m.handle == entity.style->material_handle;
    });
    if (found != materials.end()) object = &*found;
  }
  if (!object) {
    // The inherited material is taken whole; the entity's own colour plays no part here.
    if (fallback) return clone_surface_material(*fallback);
    SurfaceMaterial3d m = plain_entity_material();
    m.is_default = !explicit_color;
    m.base_color = color_bytes(color);
    m.roughness = 0.72f;
    return m;
  }
  Rgba8 base = color_bytes(color);
  // The object's colour replaces the entity's only when it is positive. Its bytes run the other
  // way, with red highest: 0xFF8000 becomes {255, 128, 0, 255}, whereas color_bytes takes red from
  // the lowest byte.
  if (object->diffuse_colour_method == 1 && object->has_diffuse_colour_value &&
      object->diffuse_colour_value > 0) {
    std::uint32_t rgb = static_cast<std::uint32_t>(object->diffuse_colour_value) & 0x00ffffffu;
    base = {static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8),
            static_cast<std::uint8_t>(rgb), 255};
  }
  float factor = unit(object->diffuse_colour_factor);
  for (int c = 0; c < 3; ++c) {
    base[c] = static_cast<std::uint8_t>(std::min(std::round(base[c] * factor), 255.0f));
  }
  // Premultiplies the colour by alpha, rounded, without a division by 255: 200 at alpha 128 gives
  // t = 25728, then (25728 + 100) / 256 = 100.
  std::uint32_t a = base[3];
  if (a == 0) {
    base = {0, 0, 0, 0};
  } else if (a < 255) {
    for (int c = 0; c < 3; ++c) {
      std::uint32_t t = base[c] * a + 128;
      base[c] = static_cast<std::uint8_t>((t + t / 256) / 256);
    }
  }
  SurfaceMaterial3d m = plain_entity_material();
  m.base_color = base;
  // Roughness is the complement of gloss, held at 0.04 or more: gloss 0.3 gives 0.7 and gloss 1
  // gives 0.04.
  m.roughness = std::max(unit(1.0 - object->gloss_factor), 0.04f);
  m.metallic = unit(object->reflectivity);
  m.opacity = unit(object->opacity);
  m.texture_blend = unit(object->diffuse_map_blend_factor);
  if (!object->diffuse_map_file.empty()) m.diffuse_texture = object->diffuse_map_file;
  return m;
}

}  // namespace korvaine::document
