// Typed records of the glTF extensions Korvaine reads: KHR_lights_punctual, the material
// extensions (KHR_materials_*), KHR_texture_transform, EXT_mesh_gpu_instancing and the WebP
// source of EXT_texture_webp. `validate_gltf` fills them in; consumers read them instead of the
// JSON.
//
// Lights are checked strictly like the core document (a malformed light fails the validation).
// The material, texture-transform and instancing records are read leniently, as the importer
// has always read them: a value of the wrong JSON type reads as absent and the extension's
// default holds, a texture reference whose "index" is not a texture index is absent, and an
// instancing attribute keeps whether its value is an accessor index, so the importer reports
// an unusable one only when it places the node. Plain data; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/result.h"

namespace korvaine::gltf {

// ---- KHR_lights_punctual -----------------------------------------------------------------

enum class LightKind : std::uint8_t { directional = 0, point = 1, spot = 2 };

// One light with the extension's defaults filled in.
struct Light {
  LightKind kind = LightKind::point;
  std::array<float, 3> color{1, 1, 1};
  float intensity = 1;
  std::optional<float> range;
  float inner_cone_angle = 0;
  float outer_cone_angle = 0.785398163f;
};

// ---- Texture references and KHR_texture_transform ----------------------------------------

// The KHR_texture_transform of one texture reference; the identity when it has none (or when
// its value is not an object).
struct TextureTransform {
  std::array<float, 2> offset{0, 0};
  float rotation = 0;  // radians
  std::array<float, 2> scale{1, 1};
  // The UV set that replaces the reference's own; a value above 2^32 - 1 reads as set 0.
  std::optional<std::uint32_t> tex_coord;
};

// A texture reference. In the core material slots the validation checks "texCoord" strictly;
// inside material extensions a "texCoord" that is not a non-negative integer reads as 0, and
// one above 2^32 - 1 as 0 too.
struct TextureInfo {
  std::uint32_t index = 0;  // below the texture count
  std::uint32_t tex_coord = 0;
  float scale = 1;  // normalTexture "scale", occlusionTexture "strength"; 1 elsewhere
  TextureTransform transform;

  // The UV set the texture is sampled with: the transform's when it names one.
  std::uint32_t uv_set() const { return transform.tex_coord.value_or(tex_coord); }
};

// ---- Material extensions -----------------------------------------------------------------
// Each record is present when the material's "extensions" object lists the extension; its
// fields hold the extension's defaults wherever the file gives no usable value.

struct SpecularGlossiness {  // KHR_materials_pbrSpecularGlossiness
  bool is_object = true;     // false: the listed value is not an object (every field default)
  std::array<float, 4> diffuse_factor{1, 1, 1, 1};
  std::optional<TextureInfo> diffuse_texture;
  std::array<float, 3> specular_factor{1, 1, 1};
  float glossiness_factor = 1;
  std::optional<TextureInfo> specular_glossiness_texture;
};

struct Clearcoat {  // KHR_materials_clearcoat
  float clearcoat_factor = 0;
  std::optional<TextureInfo> clearcoat_texture;
  float clearcoat_roughness_factor = 0;
  std::optional<TextureInfo> clearcoat_roughness_texture;
  std::optional<TextureInfo> clearcoat_normal_texture;
};

struct Sheen {  // KHR_materials_sheen
  std::array<float, 3> sheen_color_factor{0, 0, 0};
  std::optional<TextureInfo> sheen_color_texture;
  float sheen_roughness_factor = 0;
  std::optional<TextureInfo> sheen_roughness_texture;
};

struct Specular {  // KHR_materials_specular
  std::optional<double> specular_factor;  // as authored; the extension's default is 1
  std::optional<TextureInfo> specular_texture;
  // Whether the object has a "specularColorFactor" member at all, and its value when that is
  // three numbers.
  bool lists_specular_color_factor = false;
  std::array<float, 3> specular_color_factor{1, 1, 1};
  std::optional<TextureInfo> specular_color_texture;
};

struct Anisotropy {  // KHR_materials_anisotropy
  float anisotropy_strength = 0;
  float anisotropy_rotation = 0;
  std::optional<TextureInfo> anisotropy_texture;
};

struct Iridescence {  // KHR_materials_iridescence
  float iridescence_factor = 0;
  std::optional<TextureInfo> iridescence_texture;
  float iridescence_ior = 1.3f;
  float iridescence_thickness_minimum = 100;
  float iridescence_thickness_maximum = 400;
  std::optional<TextureInfo> iridescence_thickness_texture;
};

struct Transmission {  // KHR_materials_transmission
  double transmission_factor = 0;  // as authored: consumers compare it before narrowing
  std::optional<TextureInfo> transmission_texture;
};

struct DiffuseTransmission {  // KHR_materials_diffuse_transmission
  float diffuse_transmission_factor = 0;
  std::optional<TextureInfo> diffuse_transmission_texture;
  std::array<float, 3> diffuse_transmission_color_factor{1, 1, 1};
  std::optional<TextureInfo> diffuse_transmission_color_texture;
};

struct Volume {  // KHR_materials_volume
  float thickness_factor = 0;
  std::optional<TextureInfo> thickness_texture;
  std::array<float, 3> attenuation_color{1, 1, 1};
  float attenuation_distance = std::numeric_limits<float>::infinity();
};

struct MaterialExtensions {
  std::optional<SpecularGlossiness> specular_glossiness;
  bool unlit = false;  // KHR_materials_unlit is listed (its value is not read)
  std::optional<Clearcoat> clearcoat;
  std::optional<Sheen> sheen;
  std::optional<Specular> specular;
  std::optional<Anisotropy> anisotropy;
  std::optional<Iridescence> iridescence;
  std::optional<Transmission> transmission;
  std::optional<DiffuseTransmission> diffuse_transmission;
  std::optional<Volume> volume;
  std::optional<float> ior;                // KHR_materials_ior "ior" (default 1.5)
  std::optional<float> dispersion;         // KHR_materials_dispersion "dispersion" (default 0)
  std::optional<float> emissive_strength;  // KHR_materials_emissive_strength (default 1)
};

// ---- EXT_mesh_gpu_instancing -------------------------------------------------------------

struct InstancingAttribute {
  std::string name;
  bool is_index = false;                  // the value is a non-negative integer
  std::optional<std::uint32_t> accessor;  // that integer, when it is below the accessor count
};

struct GpuInstancing {
  bool has_attributes = false;  // the extension is an object with an "attributes" object
  std::vector<InstancingAttribute> attributes;  // ascending byte order of the names
};

// ---- EXT_texture_webp --------------------------------------------------------------------

struct ParsedGltf;

// Per texture of a parsed root, the image its EXT_texture_webp object names as "source" (none
// for textures without one). Every such source must be a non-negative integer below the image
// count; otherwise fails with "texture <t> has an invalid EXT_texture_webp source". The result
// goes to `ValidateOptions::webp_sources` when the caller decodes WebP images.
base::Result<std::vector<std::optional<std::uint32_t>>> read_webp_sources(const ParsedGltf& parsed);

}  // namespace korvaine::gltf
