#include "apps/korvaine/src/document/fbx/fbx_material.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "libs/base/text.h"

namespace korvaine::document {

using fbx::FbxMaterialMap;

std::string fbx_texture_key(const fbx::FbxTexture& texture) {
  if (!texture.filename.empty()) return texture.filename;
  if (!texture.relative_filename.empty()) return texture.relative_filename;
  return "fbx-texture-" + std::to_string(texture.element_id);
}

namespace {

std::uint8_t color_byte(double x) {
  if (!(x > 0.0)) return 0;  // NaN and negatives
  if (x >= 1.0) return 255;
  return static_cast<std::uint8_t>(std::min(255.0, std::floor(x * 255.0 + 0.5)));
}

Rgba8 color_bytes(const fbx::Vec4& v) {
  return {color_byte(v[0]), color_byte(v[1]), color_byte(v[2]), 255};
}

bool present(const FbxMaterialMap& map) { return map.has_value || map.has_texture(); }

TextureName texture_key(const fbx::FbxScene& scene, const FbxMaterialMap& map) {
  if (!map.has_texture()) return std::nullopt;
  return fbx_texture_key(scene.textures[map.texture]);
}

// The transmitted share: the transmission weight times the brightest channel of its colour.
double transmission_of(const fbx::FbxPbrMaps& pbr) {
  double transmission = 0.0;
  if (pbr.transmission_factor.has_value) {
    double c = 1.0;
    if (pbr.transmission_color.has_value) {
      const fbx::Vec4& v = pbr.transmission_color.value;
      c = std::max({0.0, v[0], v[1], v[2]});
    }
    transmission = std::clamp(pbr.transmission_factor.value[0] * c, 0.0, 1.0);
    if (std::isnan(transmission)) transmission = 0.0;
  }
  return transmission;
}

// The texture whose alpha is the opacity. One that is the colour texture itself is not kept
// apart (is_color); an emissive "cloud…" material takes its colour texture's alpha.
struct OpacitySource {
  TextureName key;
  bool is_color = false;
};

OpacitySource opacity_source(const fbx::FbxScene& scene, const fbx::FbxMaterial& material,
                             const TextureName& color_key, bool from_emission) {
  OpacitySource out;
  out.key = texture_key(scene, material.pbr.opacity);
  if (!out.key) out.key = texture_key(scene, material.fbx.transparency_factor);
  if (out.key && color_key && *out.key == *color_key) {
    out.key.reset();
    out.is_color = true;
  }
  if (from_emission && !out.key && material.name.size() >= 5 && base::ascii_istarts_with(material.name, "cloud")) {
    out.key = color_key;
  }
  return out;
}

double opacity_of(const fbx::FbxMaterial& material, double transmission) {
  double opacity = 1.0;
  if (material.pbr.opacity.has_value) {
    opacity = material.pbr.opacity.value[0];
  } else if (material.fbx.transparency_factor.has_value) {
    opacity = 1.0 - transmission;
  }
  return opacity;
}

Rgba8 base_color_of(const fbx::FbxMaterial& material, const FbxMaterialMap& diffuse, bool from_emission) {
  const fbx::FbxPbrMaps& pbr = material.pbr;
  if (from_emission) return {255, 255, 255, 255};
  if (diffuse.has_value) {
    // A PBR material's base weight scales its base colour (standard surface: base × baseColor).
    fbx::Vec4 color = diffuse.value;
    if (material.features.pbr.enabled && &diffuse == &pbr.base_color && pbr.base_factor.has_value) {
      for (int k = 0; k < 3; ++k) color[k] *= pbr.base_factor.value[0];
    }
    return color_bytes(color);
  }
  return color_bytes({0.75, 0.75, 0.75, 1.0});
}

Rgba8 specular_color_of(const fbx::FbxMaterial& material) {
  const fbx::FbxClassicMaps& classic = material.fbx;
  const fbx::FbxPbrMaps& pbr = material.pbr;
  if (material.features.pbr.enabled) {
    // PBR materials store a specular tint and weight: the reflectance at normal incidence is
    // tint × weight × ((ior − 1) / (ior + 1))², 0.04 per unit of tint at the usual ior of 1.5.
    // Taking the tint itself as that reflectance turns a white tint into a mirror.
    const double ior = pbr.specular_ior.has_value && std::isfinite(pbr.specular_ior.value[0])
                           ? std::clamp(pbr.specular_ior.value[0], 1.0, 10.0)
                           : 1.5;
    const double f0 = (ior - 1.0) * (ior - 1.0) / ((ior + 1.0) * (ior + 1.0));
    const double weight = pbr.specular_factor.has_value ? pbr.specular_factor.value[0] : 1.0;
    const fbx::Vec4 tint = pbr.specular_color.has_value ? pbr.specular_color.value : fbx::Vec4{1, 1, 1, 1};
    return color_bytes({tint[0] * weight * f0, tint[1] * weight * f0, tint[2] * weight * f0, 1.0});
  }
  fbx::Vec4 color = classic.specular_color.has_value ? classic.specular_color.value : fbx::Vec4{1, 1, 1, 1};
  double factor = classic.specular_factor.has_value ? classic.specular_factor.value[0] : 1.0;
  return color_bytes({color[0] * factor * 0.04, color[1] * factor * 0.04, color[2] * factor * 0.04, 1});
}

// The PBR roughness, else one from the classic specular exponent, else 0.65; within [0.04, 1].
float roughness_of(const fbx::FbxMaterial& material) {
  double roughness = 0.65;
  if (material.pbr.roughness.has_value) {
    roughness = material.pbr.roughness.value[0];
  } else if (material.fbx.specular_exponent.has_value) {
    roughness = std::sqrt(2.0 / (std::max(material.fbx.specular_exponent.value[0], 0.0) + 2.0));
  }
  return static_cast<float>(std::isnan(roughness) ? 1.0 : std::clamp(roughness, 0.04, 1.0));
}

// The authored material of surface `s`, with the FBX material's name, sides, workflow and
// emission.
Material3d authored_material(const SurfaceMaterial3d& s, const fbx::FbxMaterial& material,
                             const FbxMaterialMap& emission, bool from_emission) {
  const fbx::FbxClassicMaps& classic = material.fbx;
  const fbx::FbxPbrMaps& pbr = material.pbr;
  Material3d authored = authored_material_from_surface(s);
  authored.name = material.name;
  authored.sides = material.features.double_sided.enabled ? MaterialSides3d::Both : MaterialSides3d::Front;
  if (present(pbr.roughness) || present(pbr.metalness)) authored.workflow = MaterialWorkflow3d::MetallicRoughness;
  if (from_emission) {
    authored.emission.color = {1.0f, 1.0f, 1.0f};
    authored.emission.strength = 1.0f;
  } else if (emission.has_value) {
    authored.emission.color = {static_cast<float>(emission.value[0]), static_cast<float>(emission.value[1]),
                               static_cast<float>(emission.value[2])};
    const FbxMaterialMap& factor = present(pbr.emission_factor) ? pbr.emission_factor : classic.emission_factor;
    authored.emission.strength = factor.has_value ? static_cast<float>(std::max(factor.value[0], 0.0)) : 1.0f;
  }
  return authored;
}

}  // namespace

SurfaceMaterial3d convert_fbx_material(const fbx::FbxScene& scene, const fbx::FbxMaterial& material) {
  const fbx::FbxClassicMaps& classic = material.fbx;
  const fbx::FbxPbrMaps& pbr = material.pbr;
  auto key = [&](const FbxMaterialMap& map) { return texture_key(scene, map); };

  const FbxMaterialMap& diffuse = present(pbr.base_color) ? pbr.base_color : classic.diffuse_color;
  const FbxMaterialMap& emission = present(pbr.emission_color) ? pbr.emission_color : classic.emission_color;
  bool from_emission = !diffuse.has_texture() && emission.has_texture();
  const FbxMaterialMap& color_map = from_emission ? emission : diffuse;
  TextureName color_key = key(color_map);
  double transmission = transmission_of(pbr);
  OpacitySource opacity_texture = opacity_source(scene, material, color_key, from_emission);
  double opacity = opacity_of(material, transmission);

  SurfaceMaterial3d s;
  s.is_default = false;
  s.diffuse_texture = color_key;
  s.opacity_texture = opacity_texture.key;
  const FbxMaterialMap& normal = present(pbr.normal_map) ? pbr.normal_map : classic.normal_map;
  s.normal_texture = key(normal);
  s.bump_texture = key(classic.bump);
  s.roughness_texture = key(pbr.roughness);
  s.metallic_texture = key(pbr.metalness);
  s.base_color = base_color_of(material, diffuse, from_emission);
  s.specular_color = specular_color_of(material);
  s.roughness = roughness_of(material);
  double metallic = pbr.metalness.has_value ? pbr.metalness.value[0] : 0.0;
  s.metallic = static_cast<float>(std::isnan(metallic) ? 0.0 : std::clamp(metallic, 0.0, 1.0));
  s.clearcoat = 0.0f;
  s.clearcoat_roughness = 0.0f;
  s.opacity = static_cast<float>(std::isnan(opacity) ? 1.0 : std::clamp(opacity, 0.0, 1.0));
  s.alpha_cutoff = 0.5f;
  if (s.opacity_texture || opacity_texture.is_color) {
    s.uses_texture_alpha = true;
  } else if (color_key) {
    s.uses_texture_alpha = material.features.opacity.enabled || opacity < 1.0;
  }
  s.alpha_coverage = false;
  s.texture_mode = from_emission ? TextureMode3d::Unlit : TextureMode3d::Modulate;
  s.transmissive = transmission > 0x1p-52;
  s.transmission_color = pbr.transmission_color.has_value ? color_bytes(pbr.transmission_color.value)
                                                          : Rgba8{255, 255, 255, 255};
  s.index_of_refraction = 1.5f;
  if (pbr.specular_ior.has_value && !std::isnan(pbr.specular_ior.value[0])) {
    s.index_of_refraction = static_cast<float>(std::clamp(pbr.specular_ior.value[0], 1.0, 10.0));
  }
  s.texture_blend = color_map.has_texture() ? 1.0f : 0.0f;
  s.normal_strength = 1.0f;
  s.bump_strength = classic.bump_factor.has_value ? static_cast<float>(classic.bump_factor.value[0]) : 1.0f;
  s.authored = std::make_shared<const Material3d>(authored_material(s, material, emission, from_emission));
  return s;
}

}  // namespace korvaine::document
