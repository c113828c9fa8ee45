#include "apps/korvaine/src/document/surface_material.h"

#include <cmath>
#include <limits>
#include <utility>

#include "apps/korvaine/src/document/diagnostic_text_internal.h"

namespace korvaine::document {

namespace {

constexpr float opaque_threshold = 0.9999999f;
constexpr float degrees_to_radians = 0.017453292f;

std::array<float, 3> linear_rgb(const Rgb8& color) {
  return {srgb_byte_to_linear(color[0]), srgb_byte_to_linear(color[1]),
          srgb_byte_to_linear(color[2])};
}

}  // namespace

OptionalSlot bound_slot(const TextureName& name, std::span<const SceneTexture> textures,
                        const SurfaceMaterial3d& surface, std::vector<std::uint8_t> channels,
                        TextureColorSpace3d color_space) {
  if (!name) return std::nullopt;
  for (std::size_t i = 0; i < textures.size(); ++i) {
    if (textures[i].name != *name) continue;
    TextureSlot3d slot;
    slot.image = i;
    slot.uv_set = 0;
    slot.transform.offset = surface.surface_texture_offset;
    slot.transform.rotation = surface.surface_texture_rotation;
    slot.transform.scale = surface.surface_texture_scale;
    slot.sampler = Sampler3d{TextureWrap3d::Repeat,
                             TextureWrap3d::Repeat,
                             TextureFilter3d::Linear,
                             TextureFilter3d::Linear,
                             true,
                             TextureFilter3d::Linear};
    slot.channels = std::move(channels);
    slot.invert = false;
    slot.color_space = color_space;
    return slot;
  }
  return std::nullopt;
}

float srgb_byte_to_linear(std::uint8_t value) {
  const double c = value / 255.0;
  const double linear = c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  return static_cast<float>(linear);
}

SurfaceMaterial3d default_surface_material() {
  SurfaceMaterial3d material;  // the member defaults are the default material's values
  material.is_default = true;
  return attach_authored_material(std::move(material));
}

SurfaceMaterial3d clone_surface_material(const SurfaceMaterial3d& material) {
  return material;  // strings are copied, `authored` is shared (its count goes up by one)
}

SurfaceMaterial3d clone_surface_material_shared(const SurfaceMaterial3d& material) {
  return clone_surface_material(material);
}

Material3d authored_material_from_surface(const SurfaceMaterial3d& surface) {
  Material3d m;
  m.name.reset();
  m.unsupported_properties.clear();
  m.gltf_dielectric_specular = false;
  m.sides = MaterialSides3d::Front;
  m.workflow = surface.texture_mode == TextureMode3d::Unlit ? MaterialWorkflow3d::Unlit
                                                            : MaterialWorkflow3d::Compatibility;

  m.base = Base3d{};
  m.base.color = {srgb_byte_to_linear(surface.base_color[0]),
                  srgb_byte_to_linear(surface.base_color[1]),
                  srgb_byte_to_linear(surface.base_color[2]), surface.opacity};
  m.base.metalness = surface.metallic;
  m.base.roughness = surface.roughness;
  m.base.glossiness = 1.0f - surface.roughness;
  m.base.specular_color = {surface.specular_color[0] / 255.0f, surface.specular_color[1] / 255.0f,
                           surface.specular_color[2] / 255.0f};
  m.base.specular_strength = 0.0f;

  m.surface = Surface3d{};
  m.surface.normal_strength = surface.normal_strength;
  m.surface.occlusion_strength = 0.0f;

  m.layers = Layers3d{};
  m.layers.clearcoat = surface.clearcoat;
  m.layers.clearcoat_roughness = surface.clearcoat_roughness;
  m.layers.sheen_color = {0.0f, 0.0f, 0.0f};
  m.layers.sheen_roughness = 0.0f;
  m.layers.anisotropy = 0.0f;
  m.layers.anisotropy_rotation = 0.0f;
  m.layers.iridescence = 0.0f;
  m.layers.iridescence_ior = 1.3f;
  m.layers.iridescence_thickness_minimum = 100.0f;
  m.layers.iridescence_thickness_maximum = 400.0f;

  m.volume = Volume3d{};
  m.volume.transmission = surface.transmissive ? 1.0f : 0.0f;
  m.volume.diffuse_transmission = 0.0f;
  m.volume.diffuse_transmission_color = {1.0f, 1.0f, 1.0f};
  m.volume.ior = surface.index_of_refraction;
  m.volume.dispersion = 0.0f;
  m.volume.thickness = 0.0f;
  m.volume.attenuation_color = {1.0f, 1.0f, 1.0f};
  m.volume.attenuation_distance = std::numeric_limits<float>::infinity();
  m.volume.subsurface_color = {0.0f, 0.0f, 0.0f};
  m.volume.subsurface_distance = 0.0f;

  m.emission = Emission3d{};
  m.emission.color = {0.0f, 0.0f, 0.0f};
  m.emission.strength = 0.0f;

  if (surface.transmissive) {
    m.alpha = AlphaMode3d::Refractive;
  } else if (surface.alpha_coverage) {
    m.alpha = AlphaMode3d::Mask;
  } else if (surface.opacity < opaque_threshold || surface.uses_texture_alpha) {
    m.alpha = AlphaMode3d::Blend;
  } else {
    m.alpha = AlphaMode3d::Opaque;
  }
  m.alpha_cutoff = surface.alpha_cutoff;
  return m;
}

SurfaceMaterial3d attach_authored_material(SurfaceMaterial3d surface) {
  Material3d material = authored_material_from_surface(surface);
  material.sides = MaterialSides3d::Both;
  surface.authored = std::make_shared<const Material3d>(std::move(material));
  return surface;
}

SurfaceMaterial3d surface_material_from_default(const DefaultMaterial3d& settings) {
  SurfaceMaterial3d surface = default_surface_material();
  surface.base_color = {settings.color[0], settings.color[1], settings.color[2], 255};
  surface.roughness = settings.roughness;
  surface.metallic = settings.metallic;
  surface.clearcoat = settings.clearcoat;
  surface.clearcoat_roughness = settings.clearcoat_roughness;
  surface.opacity = settings.opacity;
  surface.transmissive = settings.transmission > 0.0f;
  surface.index_of_refraction = settings.ior;

  Material3d m = authored_material_from_surface(surface);
  m.workflow = MaterialWorkflow3d::MetallicRoughness;
  m.gltf_dielectric_specular = true;
  m.sides = MaterialSides3d::Both;
  const auto color = linear_rgb(settings.color);
  m.base.color = {color[0], color[1], color[2], settings.opacity};
  m.base.specular_color = linear_rgb(settings.specular_color);
  m.base.specular_strength = settings.specular;
  m.volume.transmission = settings.transmission;
  m.volume.diffuse_transmission = settings.diffuse_transmission;
  m.volume.diffuse_transmission_color = linear_rgb(settings.diffuse_transmission_color);
  m.volume.thickness = settings.thickness;
  m.volume.attenuation_color = linear_rgb(settings.attenuation_color);
  m.volume.attenuation_distance = settings.attenuation_distance;
  m.volume.dispersion = settings.dispersion;
  m.volume.subsurface_color = linear_rgb(settings.subsurface_color);
  m.volume.subsurface_distance = settings.subsurface_distance;
  m.layers.sheen_color = linear_rgb(settings.sheen_color);
  m.layers.sheen_roughness = settings.sheen_roughness;
  m.layers.anisotropy = settings.anisotropy;
  m.layers.anisotropy_rotation = settings.anisotropy_rotation * degrees_to_radians;
  m.layers.iridescence = settings.iridescence;
  m.layers.iridescence_ior = settings.iridescence_ior;
  m.layers.iridescence_thickness_minimum = settings.iridescence_thickness;
  m.layers.iridescence_thickness_maximum = settings.iridescence_thickness;
  m.emission.color = linear_rgb(settings.emission_color);
  m.emission.strength = settings.emission_strength;
  // The alpha mode stays the one derived from the copied surface values above.
  surface.authored = std::make_shared<const Material3d>(std::move(m));
  return surface;
}

void bind_surface_textures(Material3d& material, const SurfaceMaterial3d& surface,
                           std::span<const SceneTexture> textures) {
  using CS = TextureColorSpace3d;
  auto bind = [&](OptionalSlot& slot, const TextureName& name, std::vector<std::uint8_t> channels,
                  CS color_space) {
    slot = bound_slot(name, textures, surface, std::move(channels), color_space);
  };
  bind(material.base.color_map, surface.diffuse_texture, {0, 1, 2, 3}, CS::Srgb);
  bind(material.base.roughness_map, surface.roughness_texture, {0}, CS::Linear);
  bind(material.base.metalness_map, surface.metallic_texture, {0}, CS::Linear);
  bind(material.base.specular_color_map, surface.specular_texture, {0, 1, 2}, CS::Srgb);
  bind(material.base.glossiness_map, surface.glossiness_texture, {0}, CS::Linear);
  bind(material.surface.opacity, surface.opacity_texture, {0}, CS::Linear);
  bind(material.surface.normal, surface.normal_texture, {0, 1, 2}, CS::Linear);
  bind(material.surface.bump, surface.bump_texture, {0}, CS::Linear);
  bind(material.surface.occlusion, surface.occlusion_texture, {0}, CS::Linear);
  bind(material.layers.clearcoat_map, surface.clearcoat_texture, {0}, CS::Linear);
  bind(material.layers.clearcoat_roughness_map, surface.clearcoat_roughness_texture, {1},
       CS::Linear);
  bind(material.layers.clearcoat_normal, surface.clearcoat_normal_texture, {0, 1, 2}, CS::Linear);
  bind(material.volume.transmission_map, surface.transmission_texture, {0}, CS::Linear);
  bind(material.volume.diffuse_transmission_map, surface.diffuse_transmission_texture, {0},
       CS::Linear);
  bind(material.volume.thickness_map, surface.thickness_texture, {1}, CS::Linear);
  if (surface.texture_mode == TextureMode3d::Unlit) {
    material.emission.texture = material.base.color_map;
  }
}

const char* variant_name(TextureMode3d value) {
  switch (value) {
    case TextureMode3d::Replace:
      return "Replace";
    case TextureMode3d::Modulate:
      return "Modulate";
    case TextureMode3d::Unlit:
      return "Unlit";
  }
  return "Unknown";
}

std::string diagnostic_text(const SurfaceMaterial3d& value) {
  using diagnostic::text;
  auto name_text = [](const TextureName& name) {
    return name ? "Some(" + text(*name) + ")" : std::string("None");
  };
  return diagnostic::Record("SurfaceMaterial3d")
      .field("is_default", text(value.is_default))
      .field("authored", value.authored ? "Some(" + diagnostic_text(*value.authored) + ")"
                                        : std::string("None"))
      .field("base_color", text(value.base_color))
      .field("specular_color", text(value.specular_color))
      .field("roughness", text(value.roughness))
      .field("metallic", text(value.metallic))
      .field("clearcoat", text(value.clearcoat))
      .field("clearcoat_roughness", text(value.clearcoat_roughness))
      .field("opacity", text(value.opacity))
      .field("alpha_cutoff", text(value.alpha_cutoff))
      .field("uses_texture_alpha", text(value.uses_texture_alpha))
      .field("alpha_coverage", text(value.alpha_coverage))
      .field("texture_mode", variant_name(value.texture_mode))
      .field("transmissive", text(value.transmissive))
      .field("transmission_color", text(value.transmission_color))
      .field("index_of_refraction", text(value.index_of_refraction))
      .field("diffuse_texture", name_text(value.diffuse_texture))
      .field("opacity_texture", name_text(value.opacity_texture))
      .field("texture_blend", text(value.texture_blend))
      .field("normal_texture", name_text(value.normal_texture))
      .field("normal_strength", text(value.normal_strength))
      .field("surface_texture_offset", text(value.surface_texture_offset))
      .field("surface_texture_rotation", text(value.surface_texture_rotation))
      .field("surface_texture_scale", text(value.surface_texture_scale))
      .field("bump_texture", name_text(value.bump_texture))
      .field("bump_strength", text(value.bump_strength))
      .field("roughness_texture", name_text(value.roughness_texture))
      .field("metallic_texture", name_text(value.metallic_texture))
      .field("specular_texture", name_text(value.specular_texture))
      .field("glossiness_texture", name_text(value.glossiness_texture))
      .field("occlusion_texture", name_text(value.occlusion_texture))
      .field("clearcoat_texture", name_text(value.clearcoat_texture))
      .field("clearcoat_roughness_texture", name_text(value.clearcoat_roughness_texture))
      .field("clearcoat_normal_texture", name_text(value.clearcoat_normal_texture))
      .field("transmission_texture", name_text(value.transmission_texture))
      .field("diffuse_transmission_texture", name_text(value.diffuse_transmission_texture))
      .field("thickness_texture", name_text(value.thickness_texture))
      .finish();
}

}  // namespace korvaine::document
