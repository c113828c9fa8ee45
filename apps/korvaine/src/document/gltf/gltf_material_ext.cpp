// The authored description of a glTF material: every supported core and KHR material property
// read by JSON pointer from the material's validated JSON, one texture slot per map, and the
// notes for properties that are imported but not shaded.
#include <cmath>
#include <nlohmann/json.hpp>

#include "apps/korvaine/src/document/gltf/gltf_convert.h"

namespace korvaine::document {
namespace {

using json = nlohmann::json;
constexpr float epsilon = 1.1920929e-7f;  // 2^-23

// The value at a "/a/b/c" pointer below `root`, or null when any step is missing.
const json* at(const json& root, std::string_view pointer) {
  const json* node = &root;
  while (!pointer.empty()) {
    pointer.remove_prefix(1);  // the '/'
    std::size_t slash = pointer.find('/');
    std::string_view key = pointer.substr(0, slash);
    if (!node->is_object()) return nullptr;
    auto it = node->find(key);
    if (it == node->end()) return nullptr;
    node = &*it;
    pointer = slash == std::string_view::npos ? std::string_view{} : pointer.substr(slash);
  }
  return node;
}

std::optional<double> number(const json* v) {
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

float number_or(const json& root, std::string_view pointer, float fallback) {
  auto v = number(at(root, pointer));
  return v ? static_cast<float>(*v) : fallback;
}

template <std::size_t N>
std::optional<std::array<float, N>> numbers(const json* v) {
  if (!v || !v->is_array() || v->size() != N) return std::nullopt;
  std::array<float, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    if (!(*v)[i].is_number()) return std::nullopt;
    out[i] = static_cast<float>((*v)[i].get<double>());
  }
  return out;
}

std::optional<std::uint64_t> unsigned_at(const json* v) {
  if (!v || !v->is_number_unsigned()) return std::nullopt;
  return v->get<std::uint64_t>();
}

Sampler3d sampler_of(const gltf::Document& document, const gltf::Texture& texture) {
  Sampler3d s;
  if (!texture.sampler) return s;
  const gltf::Sampler& g = document.samplers[*texture.sampler];
  s.mag_filter = g.mag_filter == 9728u ? TextureFilter3d::Nearest : TextureFilter3d::Linear;
  auto min = g.min_filter;
  bool min_linear = !min || *min == 9729u || *min == 9985u || *min == 9987u;
  s.min_filter = min_linear ? TextureFilter3d::Linear : TextureFilter3d::Nearest;
  s.mipmapped = !(min && (*min == 9728u || *min == 9729u));
  s.mip_filter = (min && (*min == 9984u || *min == 9985u)) ? TextureFilter3d::Nearest
                                                           : TextureFilter3d::Linear;
  auto wrap = [](std::uint32_t v) {
    if (v == 33071u) return TextureWrap3d::ClampToEdge;
    if (v == 33648u) return TextureWrap3d::MirroredRepeat;
    return TextureWrap3d::Repeat;
  };
  s.wrap_s = wrap(g.wrap_s);
  s.wrap_t = wrap(g.wrap_t);
  return s;
}

bool is_identity(const UvTransform3d& t) { return t == UvTransform3d{}; }

}  // namespace

std::optional<TextureSlot3d> read_gltf_texture_slot(const nlohmann::json& material,
                                                    const gltf::Document& document,
                                                    std::string_view pointer,
                                                    std::vector<std::uint8_t> channels,
                                                    TextureColorSpace3d color_space) {
  const json* info = at(material, pointer);
  if (!info || !info->is_object()) return std::nullopt;
  auto index = unsigned_at(at(*info, "/index"));
  if (!index || *index >= document.textures.size()) return std::nullopt;
  const gltf::Texture& texture = document.textures[*index];
  if (!texture.source) return std::nullopt;
  static const json empty = json::object();
  const json* transform = at(*info, "/extensions/KHR_texture_transform");
  if (!transform || !transform->is_object()) transform = &empty;
  TextureSlot3d slot;
  auto uv = unsigned_at(at(*transform, "/texCoord"));
  if (!uv) uv = unsigned_at(at(*info, "/texCoord"));
  slot.uv_set = uv && *uv <= UINT32_MAX ? static_cast<std::uint32_t>(*uv) : 0;
  slot.transform.offset = numbers<2>(at(*transform, "/offset")).value_or(std::array<float, 2>{0, 0});
  slot.transform.scale = numbers<2>(at(*transform, "/scale")).value_or(std::array<float, 2>{1, 1});
  slot.transform.rotation = static_cast<float>(number(at(*transform, "/rotation")).value_or(0));
  slot.sampler = sampler_of(document, texture);
  slot.image = *texture.source;
  slot.channels = std::move(channels);
  slot.color_space = color_space;
  slot.invert = false;
  return slot;
}

std::optional<Material3d> gltf_material_extensions(std::optional<std::uint32_t> index,
                                                   const gltf::Document& document) {
  if (!index || *index >= document.materials.size()) return std::nullopt;
  const json& m = (*document.json)["materials"][*index];
  if (!m.is_object()) return std::nullopt;
  const gltf::Material& parsed = document.materials[*index];
  using CS = TextureColorSpace3d;
  auto slot = [&](std::string_view pointer, std::vector<std::uint8_t> channels, CS space) {
    return read_gltf_texture_slot(m, document, pointer, std::move(channels), space);
  };
  const char* sg = "/extensions/KHR_materials_pbrSpecularGlossiness";
  bool has_sg = at(m, sg) != nullptr;
  bool unlit = at(m, "/extensions/KHR_materials_unlit") != nullptr;

  Material3d out;
  out.name = parsed.name;
  out.workflow = unlit    ? MaterialWorkflow3d::Unlit
                 : has_sg ? MaterialWorkflow3d::SpecularGlossiness
                          : MaterialWorkflow3d::MetallicRoughness;
  bool lit_mr = out.workflow == MaterialWorkflow3d::MetallicRoughness;
  out.gltf_dielectric_specular = lit_mr;

  Base3d& base = out.base;
  std::string sgp(sg);
  if (has_sg) {
    base.color = numbers<4>(at(m, sgp + "/diffuseFactor")).value_or(std::array<float, 4>{1, 1, 1, 1});
    base.color_map = slot(sgp + "/diffuseTexture", {0, 1, 2, 3}, CS::Srgb);
    if (!base.color_map) base.color_map = slot("/pbrMetallicRoughness/baseColorTexture", {0, 1, 2, 3}, CS::Srgb);
    base.metalness = 0;
    float glossiness = number_or(m, sgp + "/glossinessFactor", 1);
    base.roughness = 1 - glossiness;
    base.glossiness = glossiness;
  } else {
    base.color = parsed.base_color_factor;
    base.color_map = slot("/pbrMetallicRoughness/baseColorTexture", {0, 1, 2, 3}, CS::Srgb);
    base.metalness = parsed.metallic_factor;
    base.roughness = parsed.roughness_factor;
    base.glossiness = 1 - parsed.roughness_factor;
  }
  base.metalness_map = slot("/pbrMetallicRoughness/metallicRoughnessTexture", {2}, CS::Linear);
  base.roughness_map = slot("/pbrMetallicRoughness/metallicRoughnessTexture", {1}, CS::Linear);
  const char* spec = "/extensions/KHR_materials_specular";
  std::string sp(spec);
  const json* specular_color_factor = at(m, sp + "/specularColorFactor");
  if (has_sg) {
    base.specular_color = numbers<3>(at(m, sgp + "/specularFactor")).value_or(std::array<float, 3>{1, 1, 1});
  } else {
    base.specular_color = numbers<3>(specular_color_factor).value_or(std::array<float, 3>{1, 1, 1});
  }
  base.specular_color_map = slot(sp + "/specularColorTexture", {0, 1, 2}, CS::Srgb);
  if (!base.specular_color_map && has_sg) {
    base.specular_color_map = slot(sgp + "/specularGlossinessTexture", {0, 1, 2}, CS::Srgb);
  }
  auto specular_factor = number(at(m, sp + "/specularFactor"));
  base.specular_strength = specular_factor ? static_cast<float>(*specular_factor) : 1.0f;
  base.specular_strength_map = slot(sp + "/specularTexture", {3}, CS::Linear);
  base.glossiness_map = slot(sgp + "/specularGlossinessTexture", {3}, CS::Linear);

  Surface3d& surface = out.surface;
  surface.normal = slot("/normalTexture", {0, 1, 2}, CS::Linear);
  surface.normal_strength = number_or(m, "/normalTexture/scale", 1);
  surface.occlusion = slot("/occlusionTexture", {0}, CS::Linear);
  surface.occlusion_strength = number_or(m, "/occlusionTexture/strength", 1);

  Layers3d& layers = out.layers;
  const std::string cc = "/extensions/KHR_materials_clearcoat";
  layers.clearcoat = number_or(m, cc + "/clearcoatFactor", 0);
  layers.clearcoat_map = slot(cc + "/clearcoatTexture", {0}, CS::Linear);
  layers.clearcoat_roughness = number_or(m, cc + "/clearcoatRoughnessFactor", 0);
  layers.clearcoat_roughness_map = slot(cc + "/clearcoatRoughnessTexture", {1}, CS::Linear);
  layers.clearcoat_normal = slot(cc + "/clearcoatNormalTexture", {0, 1, 2}, CS::Linear);
  const std::string sh = "/extensions/KHR_materials_sheen";
  layers.sheen_color = numbers<3>(at(m, sh + "/sheenColorFactor")).value_or(std::array<float, 3>{0, 0, 0});
  layers.sheen_color_map = slot(sh + "/sheenColorTexture", {0, 1, 2}, CS::Srgb);
  layers.sheen_roughness = number_or(m, sh + "/sheenRoughnessFactor", 0);
  layers.sheen_roughness_map = slot(sh + "/sheenRoughnessTexture", {3}, CS::Linear);
  const std::string an = "/extensions/KHR_materials_anisotropy";
  layers.anisotropy = number_or(m, an + "/anisotropyStrength", 0);
  layers.anisotropy_rotation = number_or(m, an + "/anisotropyRotation", 0);
  layers.anisotropy_map = slot(an + "/anisotropyTexture", {0, 1, 2}, CS::Linear);
  const std::string ir = "/extensions/KHR_materials_iridescence";
  layers.iridescence = number_or(m, ir + "/iridescenceFactor", 0);
  layers.iridescence_map = slot(ir + "/iridescenceTexture", {0}, CS::Linear);
  layers.iridescence_ior = number_or(m, ir + "/iridescenceIor", 1.3f);
  layers.iridescence_thickness_minimum = number_or(m, ir + "/iridescenceThicknessMinimum", 100);
  layers.iridescence_thickness_maximum = number_or(m, ir + "/iridescenceThicknessMaximum", 400);
  layers.iridescence_thickness_map = slot(ir + "/iridescenceThicknessTexture", {1}, CS::Linear);

  Volume3d& volume = out.volume;
  const std::string tr = "/extensions/KHR_materials_transmission";
  double transmission = number(at(m, tr + "/transmissionFactor")).value_or(0);
  volume.transmission = static_cast<float>(transmission);
  volume.transmission_map = slot(tr + "/transmissionTexture", {0}, CS::Linear);
  const std::string dt = "/extensions/KHR_materials_diffuse_transmission";
  volume.diffuse_transmission = number_or(m, dt + "/diffuseTransmissionFactor", 0);
  volume.diffuse_transmission_map = slot(dt + "/diffuseTransmissionTexture", {3}, CS::Linear);
  volume.diffuse_transmission_color =
      numbers<3>(at(m, dt + "/diffuseTransmissionColorFactor")).value_or(std::array<float, 3>{1, 1, 1});
  volume.diffuse_transmission_color_map = slot(dt + "/diffuseTransmissionColorTexture", {0, 1, 2}, CS::Srgb);
  volume.ior = number_or(m, "/extensions/KHR_materials_ior/ior", 1.5f);
  volume.dispersion = std::max(0.0f, number_or(m, "/extensions/KHR_materials_dispersion/dispersion", 0));
  const std::string vo = "/extensions/KHR_materials_volume";
  volume.thickness = number_or(m, vo + "/thicknessFactor", 0);
  volume.thickness_map = slot(vo + "/thicknessTexture", {1}, CS::Linear);
  volume.attenuation_color = numbers<3>(at(m, vo + "/attenuationColor")).value_or(std::array<float, 3>{1, 1, 1});
  volume.attenuation_distance =
      number_or(m, vo + "/attenuationDistance", std::numeric_limits<float>::infinity());
  volume.subsurface_color = {0, 0, 0};
  volume.subsurface_distance = 0;

  out.emission.color = parsed.emissive_factor;
  out.emission.texture = slot("/emissiveTexture", {0, 1, 2}, CS::Srgb);
  out.emission.strength = number_or(m, "/extensions/KHR_materials_emissive_strength/emissiveStrength", 1);

  switch (parsed.alpha_mode) {
    case gltf::AlphaMode::opaque:
      out.alpha = transmission > 0x1p-150 ? AlphaMode3d::Refractive : AlphaMode3d::Opaque;
      break;
    case gltf::AlphaMode::mask: out.alpha = AlphaMode3d::Mask; break;
    case gltf::AlphaMode::blend: out.alpha = AlphaMode3d::Blend; break;
  }
  out.alpha_cutoff = parsed.alpha_cutoff;
  out.sides = parsed.double_sided ? MaterialSides3d::Both : MaterialSides3d::Front;

  // Notes, in their fixed order.
  auto& notes = out.unsupported_properties;
  float t = volume.transmission;
  bool specular_overrides =
      (specular_factor && std::fabs(*specular_factor - 1.0) > 0x1p-52) ||
      (specular_color_factor &&
       std::any_of(base.specular_color.begin(), base.specular_color.end(),
                   [](float c) { return std::fabs(c - 1.0f) > epsilon; }));
  if (specular_overrides && (!lit_mr || t > epsilon)) {
    notes.push_back("KHR_materials_specular factor overrides on this material workflow are imported but not shaded");
  }
  auto supported_map = [&](const OptionalSlot& s, const std::vector<std::uint8_t>& channels, CS space) {
    return lit_mr && t <= epsilon && s->uv_set < 2 && s->channels == channels &&
           s->color_space == space && !s->invert;
  };
  if (at(m, spec) && ((base.specular_color_map && !supported_map(base.specular_color_map, {0, 1, 2}, CS::Srgb)) ||
                      (base.specular_strength_map && !supported_map(base.specular_strength_map, {3}, CS::Linear)))) {
    notes.push_back("KHR_materials_specular color/strength textures need an opaque metallic-roughness workflow and supported channels; unsupported maps are imported but not shaded");
  }
  for (const OptionalSlot* sheen : {&layers.sheen_color_map, &layers.sheen_roughness_map}) {
    if (*sheen && (*sheen)->uv_set > 1) {
      notes.push_back("sheen texture uses unsupported TEXCOORD_" + std::to_string((*sheen)->uv_set));
    }
  }
  if (volume.transmission_map && volume.transmission_map->uv_set > 1) {
    notes.push_back("KHR_materials_transmission texture uses an unsupported UV set and is not shaded");
  }
  if (volume.diffuse_transmission_map && volume.diffuse_transmission_map->uv_set > 1) {
    notes.push_back("KHR_materials_diffuse_transmission factor texture uses an unsupported UV set and is not shaded");
  }
  if (volume.diffuse_transmission_color_map && (volume.diffuse_transmission_color_map->uv_set > 1 || t > 0)) {
    notes.push_back("KHR_materials_diffuse_transmission color texture uses unsupported UV state or combined refraction and is not shaded in raster mode");
  }
  if (t > 0 && volume.diffuse_transmission_map) {
    notes.push_back("KHR_materials_diffuse_transmission factor texture is not shaded alongside refractive transmission in raster mode");
  }
  if (volume.thickness_map && (volume.thickness_map->uv_set > 1 || !(t > 0))) {
    notes.push_back("KHR_materials_volume thickness texture uses unsupported UV state or lacks refractive transmission and is not shaded");
  }
  if ((layers.iridescence_map && layers.iridescence_map->uv_set >= 2) ||
      (layers.iridescence_thickness_map && layers.iridescence_thickness_map->uv_set >= 2)) {
    notes.push_back("KHR_materials_iridescence texture uses unsupported UV or sampler state and is not shaded");
  }
  const OptionalSlot* unrouted[] = {&base.glossiness_map, &layers.sheen_color_map, &layers.sheen_roughness_map};
  const OptionalSlot* routed[] = {
      &base.color_map, &base.metalness_map, &base.roughness_map, &base.specular_color_map,
      &base.specular_strength_map, &surface.normal, &surface.occlusion, &layers.clearcoat_map,
      &layers.clearcoat_roughness_map, &layers.clearcoat_normal, &layers.anisotropy_map,
      &layers.iridescence_map, &layers.iridescence_thickness_map, &volume.transmission_map,
      &volume.diffuse_transmission_map, &volume.diffuse_transmission_color_map,
      &volume.thickness_map, &out.emission.texture};
  bool high_uv = std::any_of(std::begin(unrouted), std::end(unrouted), [](const OptionalSlot* s) { return *s && (*s)->uv_set > 0; }) ||
                 std::any_of(std::begin(routed), std::end(routed), [](const OptionalSlot* s) { return *s && (*s)->uv_set > 1; });
  if (high_uv) {
    notes.push_back("Texture UV sets above 0 on unrouted slots, or above 1 on routed slots, are imported but not sampled by the GPU");
  }
  bool unrouted_state = std::any_of(std::begin(unrouted), std::end(unrouted), [](const OptionalSlot* s) {
    return *s && (!is_identity((*s)->transform) || !((*s)->sampler == Sampler3d{}));
  });
  if (unrouted_state) {
    notes.push_back("Unrouted texture transforms or samplers are imported but not independently shaded");
  }
  if (layers.anisotropy > 0) {
    notes.push_back("KHR_materials_anisotropy shades direct light and approximates image-based reflections on indexed meshes with UVs; clearcoat remains isotropic");
  }
  return out;
}

}  // namespace korvaine::document
