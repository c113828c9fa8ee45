// The surface material of a glTF material: colours, PBR factors, texture keys of the core
// slots and the alpha heuristics that decide blending and instancing.
#include <algorithm>
#include <cmath>

#include "apps/korvaine/src/document/gltf/gltf_convert.h"

namespace korvaine::document {
namespace {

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

// The key of the image behind a texture reference, when its texture has a source.
std::optional<std::string> texture_key(const std::optional<gltf::TextureInfo>& info,
                                       const gltf::Document& document) {
  if (!info || !document.textures[info->index].source) return std::nullopt;
  return image_key(*document.textures[info->index].source);
}

const SceneTexture* find_texture(std::span<const SceneTexture> textures, const std::string& key) {
  for (const SceneTexture& t : textures) {
    if (t.name == key) return &t;
  }
  return nullptr;
}

SurfaceMaterial3d default_gltf_material() {
  SurfaceMaterial3d out;
  out.is_default = true;
  out.base_color = {255, 255, 255, 255};
  out.roughness = 1;
  out.metallic = 1;
  out.texture_mode = TextureMode3d::Modulate;
  out.index_of_refraction = 1.5f;
  return out;
}

// Texture alpha: searched in the decoded textures; an image that is not there counts as having
// alpha. Masked materials draw by alpha coverage, and so do blended ones at full factor alpha
// whose texture alpha is near 0 or 255 for at least 70% of the pixels.
void set_texture_alpha(SurfaceMaterial3d& out, gltf::AlphaMode alpha_mode, bool has_base_texture,
                       const SceneTexture* base_texture, float base_alpha) {
  if (has_base_texture && alpha_mode != gltf::AlphaMode::opaque) {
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
  if (alpha_mode == gltf::AlphaMode::mask) {
    out.alpha_coverage = true;
  } else if (has_base_texture && alpha_mode == gltf::AlphaMode::blend && base_alpha >= 0.9999999f &&
             base_texture && base_texture->pixels) {
    const auto& px = *base_texture->pixels;
    std::uint64_t pixels = px.size() / 4, extreme = 0;
    for (std::size_t i = 3; i < px.size(); i += 4) extreme += (px[i] <= 5 || px[i] >= 250);
    out.alpha_coverage = pixels > 0 && 10 * extreme >= 7 * pixels;
  }
}

// The keys of the authored description's extension channel images, then the description.
void set_channel_keys(SurfaceMaterial3d& out, Material3d authored) {
  auto channel_key = [](const OptionalSlot& slot, const char* suffix) -> TextureName {
    if (!slot) return std::nullopt;
    return image_key(static_cast<std::uint32_t>(slot->image)) + "-" + suffix;
  };
  out.occlusion_texture = channel_key(authored.surface.occlusion, "occlusion");
  out.clearcoat_texture = channel_key(authored.layers.clearcoat_map, "clearcoat");
  out.clearcoat_roughness_texture =
      channel_key(authored.layers.clearcoat_roughness_map, "clearcoat-roughness");
  if (authored.layers.clearcoat_normal) {
    out.clearcoat_normal_texture =
        image_key(static_cast<std::uint32_t>(authored.layers.clearcoat_normal->image));
  }
  out.transmission_texture = channel_key(authored.volume.transmission_map, "transmission");
  out.diffuse_transmission_texture =
      channel_key(authored.volume.diffuse_transmission_map, "diffuse-transmission");
  out.thickness_texture = channel_key(authored.volume.thickness_map, "thickness");
  out.authored = std::make_shared<const Material3d>(std::move(authored));
}

}  // namespace

SurfaceMaterial3d convert_gltf_material(std::optional<std::uint32_t> index,
                                        const gltf::Document& document,
                                        std::span<const SceneTexture> textures) {
  if (!index || *index >= document.materials.size()) return default_gltf_material();
  SurfaceMaterial3d out;
  const gltf::Material& m = document.materials[*index];
  const gltf::MaterialExtensions& extensions = m.extensions;
  // A listed specular-glossiness value that is not an object leaves the metallic workflow.
  const gltf::SpecularGlossiness* spec_gloss =
      extensions.specular_glossiness && extensions.specular_glossiness->is_object
          ? &*extensions.specular_glossiness
          : nullptr;
  bool unlit = extensions.unlit;

  // Keys of the core slots.
  std::optional<std::string> base_key = texture_key(m.base_color_texture, document);
  std::optional<std::string> diffuse_key = base_key;
  std::optional<std::string> metallic_roughness_key, spec_gloss_key;
  std::array<float, 4> base_factor = m.base_color_factor;
  if (spec_gloss) {
    if (auto key = texture_key(spec_gloss->diffuse_texture, document)) diffuse_key = key;
    spec_gloss_key = texture_key(spec_gloss->specular_glossiness_texture, document);
    base_factor = spec_gloss->diffuse_factor;
  } else {
    metallic_roughness_key = texture_key(m.metallic_roughness_texture, document);
  }
  bool has_base_texture = diffuse_key.has_value();

  out.base_color = {linear_to_srgb_byte(base_factor[0]), linear_to_srgb_byte(base_factor[1]),
                    linear_to_srgb_byte(base_factor[2]), 255};
  if (spec_gloss) {
    const std::array<float, 3>& specular = spec_gloss->specular_factor;
    out.specular_color = {round_byte(clamp01(specular[0]) * 255), round_byte(clamp01(specular[1]) * 255),
                          round_byte(clamp01(specular[2]) * 255), 255};
    float glossiness = spec_gloss->glossiness_factor;
    float roughness = spec_gloss_key ? 1.0f : 1.0f - glossiness;
    out.roughness = std::isnan(roughness) ? 0.04f : std::clamp(roughness, 0.04f, 1.0f);
    out.metallic = 0;
  } else {
    out.specular_color = {10, 10, 10, 255};
    out.roughness = std::isnan(m.roughness_factor) ? 0.04f : std::clamp(m.roughness_factor, 0.04f, 1.0f);
    out.metallic = clamp01(m.metallic_factor);
  }
  if (extensions.clearcoat) {
    out.clearcoat = clamp01(extensions.clearcoat->clearcoat_factor);
    out.clearcoat_roughness = clamp01(extensions.clearcoat->clearcoat_roughness_factor);
  } else {
    out.clearcoat = 0;
    out.clearcoat_roughness = 0;
  }
  out.opacity = m.alpha_mode == gltf::AlphaMode::opaque ? 1.0f : clamp01(base_factor[3]);
  out.alpha_cutoff = m.alpha_cutoff;

  const SceneTexture* base_texture = diffuse_key ? find_texture(textures, *diffuse_key) : nullptr;
  set_texture_alpha(out, m.alpha_mode, has_base_texture, base_texture, base_factor[3]);
  out.texture_mode = unlit ? TextureMode3d::Unlit : TextureMode3d::Modulate;

  double transmission = extensions.transmission ? extensions.transmission->transmission_factor : 0;
  float t = clamp01(static_cast<float>(transmission));
  out.transmissive = t > 1.1920929e-7f;
  std::uint8_t tc = round_byte(255 * t);
  out.transmission_color = {tc, tc, tc, tc};
  float ior = extensions.ior.value_or(1.5f);
  out.index_of_refraction = std::isnan(ior) ? 1.0f : std::clamp(ior, 1.0f, 10.0f);

  out.diffuse_texture = diffuse_key;
  out.texture_blend = has_base_texture ? 1.0f : 0.0f;
  out.normal_texture = texture_key(m.normal_texture, document);
  if (m.normal_texture) out.normal_strength = m.normal_texture->scale;
  if (out.normal_texture) {
    const gltf::TextureTransform& transform = m.normal_texture->transform;
    out.surface_texture_offset = transform.offset;
    out.surface_texture_rotation = transform.rotation;
    out.surface_texture_scale = transform.scale;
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
  if (std::optional<Material3d> authored = gltf_material_extensions(index, document)) {
    set_channel_keys(out, std::move(*authored));
  }
  return out;
}

}  // namespace korvaine::document
