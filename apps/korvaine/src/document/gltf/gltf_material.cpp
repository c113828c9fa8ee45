// The surface material of a glTF material: colours, PBR factors, texture keys of the core
// slots and the alpha heuristics that decide blending and instancing.
#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "apps/korvaine/src/document/gltf/gltf_convert.h"

namespace korvaine::document {
namespace {

using json = nlohmann::json;

const json* find_path(const json& root, std::initializer_list<const char*> keys) {
  const json* at = &root;
  for (const char* key : keys) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

std::optional<float> number_at(const json* value) {
  if (!value || !value->is_number()) return std::nullopt;
  return static_cast<float>(value->get<double>());
}

std::optional<double> number_at_f64(const json* value) {
  if (!value || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

template <std::size_t N>
std::optional<std::array<float, N>> numbers_at(const json* value) {
  if (!value || !value->is_array() || value->size() != N) return std::nullopt;
  std::array<float, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    if (!(*value)[i].is_number()) return std::nullopt;
    out[i] = static_cast<float>((*value)[i].get<double>());
  }
  return out;
}

float clamp01(float v) { return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f); }

std::uint8_t round_byte(float v) {
  return static_cast<std::uint8_t>(std::min(255.0f, std::round(std::max(0.0f, v))));
}

std::uint8_t linear_to_srgb_byte(float linear) {
  float c = clamp01(linear);
  float s = c <= 0.0031308f ? 12.92f * c : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
  return round_byte(s * 255.0f);
}

std::string image_key(std::uint32_t image) { return "gltf-image-" + std::to_string(image); }

// The key of the image behind a texture-info object, when its texture has a source.
std::optional<std::string> texture_key(const json* info, const gltf::Document& document) {
  if (!info || !info->is_object()) return std::nullopt;
  auto index = info->find("index");
  if (index == info->end() || !index->is_number_unsigned()) return std::nullopt;
  std::uint64_t texture = index->get<std::uint64_t>();
  if (texture >= document.textures.size() || !document.textures[texture].source) {
    return std::nullopt;
  }
  return image_key(*document.textures[texture].source);
}

const SceneTexture* find_texture(std::span<const SceneTexture> textures, const std::string& key) {
  for (const SceneTexture& t : textures) {
    if (t.name == key) return &t;
  }
  return nullptr;
}

}  // namespace

SurfaceMaterial3d convert_gltf_material(std::optional<std::uint32_t> index,
                                        const gltf::Document& document,
                                        std::span<const SceneTexture> textures) {
  SurfaceMaterial3d out;
  if (!index || *index >= document.materials.size()) {
    out.is_default = true;
    out.base_color = {255, 255, 255, 255};
    out.roughness = 1;
    out.metallic = 1;
    out.texture_mode = TextureMode3d::Modulate;
    out.index_of_refraction = 1.5f;
    return out;
  }
  const gltf::Material& m = document.materials[*index];
  const json& mj = (*document.json)["materials"][*index];
  const json* spec_gloss = find_path(mj, {"extensions", "KHR_materials_pbrSpecularGlossiness"});
  if (spec_gloss && !spec_gloss->is_object()) spec_gloss = nullptr;
  bool unlit = find_path(mj, {"extensions", "KHR_materials_unlit"}) != nullptr;

  // Keys of the core slots.
  std::optional<std::string> base_key =
      texture_key(find_path(mj, {"pbrMetallicRoughness", "baseColorTexture"}), document);
  std::optional<std::string> diffuse_key = base_key;
  std::optional<std::string> metallic_roughness_key, spec_gloss_key;
  std::array<float, 4> base_factor = m.base_color_factor;
  if (spec_gloss) {
    if (auto key = texture_key(find_path(*spec_gloss, {"diffuseTexture"}), document)) diffuse_key = key;
    spec_gloss_key = texture_key(find_path(*spec_gloss, {"specularGlossinessTexture"}), document);
    base_factor = numbers_at<4>(find_path(*spec_gloss, {"diffuseFactor"})).value_or(
        std::array<float, 4>{1, 1, 1, 1});
  } else {
    metallic_roughness_key =
        texture_key(find_path(mj, {"pbrMetallicRoughness", "metallicRoughnessTexture"}), document);
  }
  bool has_base_texture = diffuse_key.has_value();

  out.base_color = {linear_to_srgb_byte(base_factor[0]), linear_to_srgb_byte(base_factor[1]),
                    linear_to_srgb_byte(base_factor[2]), 255};
  if (spec_gloss) {
    auto specular = numbers_at<3>(find_path(*spec_gloss, {"specularFactor"}))
                        .value_or(std::array<float, 3>{1, 1, 1});
    out.specular_color = {round_byte(clamp01(specular[0]) * 255), round_byte(clamp01(specular[1]) * 255),
                          round_byte(clamp01(specular[2]) * 255), 255};
    float glossiness = number_at(find_path(*spec_gloss, {"glossinessFactor"})).value_or(1);
    float roughness = spec_gloss_key ? 1.0f : 1.0f - glossiness;
    out.roughness = std::isnan(roughness) ? 0.04f : std::clamp(roughness, 0.04f, 1.0f);
    out.metallic = 0;
  } else {
    out.specular_color = {10, 10, 10, 255};
    out.roughness = std::isnan(m.roughness_factor) ? 0.04f : std::clamp(m.roughness_factor, 0.04f, 1.0f);
    out.metallic = clamp01(m.metallic_factor);
  }
  out.clearcoat = clamp01(number_at(find_path(mj, {"extensions", "KHR_materials_clearcoat", "clearcoatFactor"})).value_or(0));
  out.clearcoat_roughness = clamp01(
      number_at(find_path(mj, {"extensions", "KHR_materials_clearcoat", "clearcoatRoughnessFactor"})).value_or(0));
  out.opacity = m.alpha_mode == gltf::AlphaMode::opaque ? 1.0f : clamp01(base_factor[3]);
  out.alpha_cutoff = m.alpha_cutoff;

  // Texture alpha: searched in the decoded textures; an image that is not there counts as
  // having alpha.
  const SceneTexture* base_texture = diffuse_key ? find_texture(textures, *diffuse_key) : nullptr;
  if (has_base_texture && m.alpha_mode != gltf::AlphaMode::opaque) {
    out.uses_texture_alpha = true;
    if (base_texture && base_texture->pixels) {
      const auto& px = *base_texture->pixels;
      out.uses_texture_alpha = false;
      for (std::size_t i = 3; i < px.size(); i += 4) {
        if (px[i] != 255) {
          out.uses_texture_alpha = true;
          break;
        }
      }
    }
  }
  if (m.alpha_mode == gltf::AlphaMode::mask) {
    out.alpha_coverage = true;
  } else if (has_base_texture && m.alpha_mode == gltf::AlphaMode::blend &&
             base_factor[3] >= 0.9999999f && base_texture && base_texture->pixels) {
    const auto& px = *base_texture->pixels;
    std::uint64_t pixels = px.size() / 4, extreme = 0;
    for (std::size_t i = 3; i < px.size(); i += 4) extreme += (px[i] <= 5 || px[i] >= 250);
    out.alpha_coverage = pixels > 0 && 10 * extreme >= 7 * pixels;
  }
  out.texture_mode = unlit ? TextureMode3d::Unlit : TextureMode3d::Modulate;

  double transmission =
      number_at_f64(find_path(mj, {"extensions", "KHR_materials_transmission", "transmissionFactor"})).value_or(0);
  float t = clamp01(static_cast<float>(transmission));
  out.transmissive = t > 1.1920929e-7f;
  std::uint8_t tc = round_byte(255 * t);
  out.transmission_color = {tc, tc, tc, tc};
  float ior = number_at(find_path(mj, {"extensions", "KHR_materials_ior", "ior"})).value_or(1.5f);
  out.index_of_refraction = std::isnan(ior) ? 1.0f : std::clamp(ior, 1.0f, 10.0f);

  out.diffuse_texture = diffuse_key;
  out.texture_blend = has_base_texture ? 1.0f : 0.0f;
  const json* normal_info = find_path(mj, {"normalTexture"});
  out.normal_texture = texture_key(normal_info, document);
  if (m.normal_texture) out.normal_strength = m.normal_texture->scale;
  if (out.normal_texture) {
    const json* transform = find_path(*normal_info, {"extensions", "KHR_texture_transform"});
    if (transform) {
      out.surface_texture_offset =
          numbers_at<2>(find_path(*transform, {"offset"})).value_or(std::array<float, 2>{0, 0});
      out.surface_texture_rotation = number_at(find_path(*transform, {"rotation"})).value_or(0);
      out.surface_texture_scale =
          numbers_at<2>(find_path(*transform, {"scale"})).value_or(std::array<float, 2>{1, 1});
    }
  }
  if (spec_gloss_key) {
    out.roughness_texture = *spec_gloss_key + "-roughness";
    out.specular_texture = *spec_gloss_key + "-specular";
    out.glossiness_texture = *spec_gloss_key + "-glossiness";
  } else if (metallic_roughness_key) {
    out.roughness_texture = *metallic_roughness_key + "-roughness";
  }
  if (metallic_roughness_key) out.metallic_texture = *metallic_roughness_key + "-metallic";
  out.bump_strength = 1;

  // The authored description and the keys of its extension channel images.
  std::optional<Material3d> authored = gltf_material_extensions(index, document);
  if (authored) {
    auto channel_key = [](const OptionalSlot& slot, const char* suffix) -> TextureName {
      if (!slot) return std::nullopt;
      return image_key(static_cast<std::uint32_t>(slot->image)) + "-" + suffix;
    };
    out.occlusion_texture = channel_key(authored->surface.occlusion, "occlusion");
    out.clearcoat_texture = channel_key(authored->layers.clearcoat_map, "clearcoat");
    out.clearcoat_roughness_texture =
        channel_key(authored->layers.clearcoat_roughness_map, "clearcoat-roughness");
    if (authored->layers.clearcoat_normal) {
      out.clearcoat_normal_texture =
          image_key(static_cast<std::uint32_t>(authored->layers.clearcoat_normal->image));
    }
    out.transmission_texture = channel_key(authored->volume.transmission_map, "transmission");
    out.diffuse_transmission_texture =
        channel_key(authored->volume.diffuse_transmission_map, "diffuse-transmission");
    out.thickness_texture = channel_key(authored->volume.thickness_map, "thickness");
    out.authored = std::make_shared<const Material3d>(std::move(*authored));
  }
  return out;
}

}  // namespace korvaine::document
