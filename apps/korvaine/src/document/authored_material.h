// The authored material: the full, format-neutral description of a physically based material
// as a file authored it (workflow, base channels, surface detail, layered and volume effects,
// emission, alpha handling, sides), each channel with an optional texture slot. The renderer
// derives its GPU material from it and the material inspector shows it.
//
// A Material3d owns everything inside it. Surfaces share one only as a whole, immutable, through
// the `authored` field of SurfaceMaterial3d; whoever must change a shared one copies it first
// with clone_authored_material. Colours are linear f32 unless a field says otherwise.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace korvaine::document {

enum class MaterialWorkflow3d : std::uint8_t {
  MetallicRoughness = 0,
  SpecularGlossiness = 1,
  Unlit = 2,
  Compatibility = 3,
};
enum class AlphaMode3d : std::uint8_t {
  Opaque = 0,
  Mask = 1,
  Blend = 2,
  Dither = 3,
  Additive = 4,
  Refractive = 5,
};
enum class MaterialSides3d : std::uint8_t { Front = 0, Back = 1, Both = 2 };
enum class TextureWrap3d : std::uint8_t { Repeat = 0, MirroredRepeat = 1, ClampToEdge = 2 };
enum class TextureFilter3d : std::uint8_t { Nearest = 0, Linear = 1 };
enum class TextureColorSpace3d : std::uint8_t { Linear = 0, Srgb = 1 };

struct UvTransform3d {
  std::array<float, 2> offset{0.0f, 0.0f};
  float rotation = 0.0f;  // radians
  std::array<float, 2> scale{1.0f, 1.0f};
  bool operator==(const UvTransform3d&) const = default;
};

struct Sampler3d {
  TextureWrap3d wrap_s = TextureWrap3d::Repeat;
  TextureWrap3d wrap_t = TextureWrap3d::Repeat;
  TextureFilter3d mag_filter = TextureFilter3d::Linear;
  TextureFilter3d min_filter = TextureFilter3d::Linear;
  bool mipmapped = true;
  TextureFilter3d mip_filter = TextureFilter3d::Linear;
  bool operator==(const Sampler3d&) const = default;
};

struct TextureSlot3d {
  std::uint64_t image = 0;  // index into the scene's texture list
  std::uint32_t uv_set = 0;
  UvTransform3d transform;
  Sampler3d sampler;
  std::vector<std::uint8_t> channels;  // 0 red, 1 green, 2 blue, 3 alpha, in reading order
  bool invert = false;                 // the value read is used as one minus itself
  TextureColorSpace3d color_space = TextureColorSpace3d::Linear;
  bool operator==(const TextureSlot3d&) const = default;
};

using OptionalSlot = std::optional<TextureSlot3d>;

struct Base3d {
  std::array<float, 4> color{1.0f, 1.0f, 1.0f, 1.0f};  // linear RGB and alpha
  OptionalSlot color_map;
  float metalness = 0.0f;
  OptionalSlot metalness_map;
  float roughness = 1.0f;
  OptionalSlot roughness_map;
  std::array<float, 3> specular_color{1.0f, 1.0f, 1.0f};
  OptionalSlot specular_color_map;
  float specular_strength = 1.0f;
  OptionalSlot specular_strength_map;
  float glossiness = 0.0f;
  OptionalSlot glossiness_map;
  bool operator==(const Base3d&) const = default;
};

struct Surface3d {
  OptionalSlot normal;
  float normal_strength = 1.0f;
  OptionalSlot bump;
  OptionalSlot displacement;
  OptionalSlot opacity;
  OptionalSlot occlusion;
  float occlusion_strength = 1.0f;
  OptionalSlot cavity;
  bool operator==(const Surface3d&) const = default;
};

struct Layers3d {
  float clearcoat = 0.0f;
  OptionalSlot clearcoat_map;
  float clearcoat_roughness = 0.0f;
  OptionalSlot clearcoat_roughness_map;
  OptionalSlot clearcoat_normal;
  std::array<float, 3> sheen_color{0.0f, 0.0f, 0.0f};
  OptionalSlot sheen_color_map;
  float sheen_roughness = 0.0f;
  OptionalSlot sheen_roughness_map;
  float anisotropy = 0.0f;
  float anisotropy_rotation = 0.0f;  // radians
  OptionalSlot anisotropy_map;
  float iridescence = 0.0f;
  OptionalSlot iridescence_map;
  float iridescence_ior = 1.3f;
  float iridescence_thickness_minimum = 100.0f;
  float iridescence_thickness_maximum = 400.0f;
  OptionalSlot iridescence_thickness_map;
  bool operator==(const Layers3d&) const = default;
};

struct Volume3d {
  float transmission = 0.0f;
  OptionalSlot transmission_map;
  float diffuse_transmission = 0.0f;
  OptionalSlot diffuse_transmission_map;
  std::array<float, 3> diffuse_transmission_color{1.0f, 1.0f, 1.0f};
  OptionalSlot diffuse_transmission_color_map;
  float ior = 1.5f;
  float dispersion = 0.0f;
  float thickness = 0.0f;
  OptionalSlot thickness_map;
  std::array<float, 3> attenuation_color{1.0f, 1.0f, 1.0f};
  float attenuation_distance = std::numeric_limits<float>::infinity();  // +inf: no attenuation
  std::array<float, 3> subsurface_color{0.0f, 0.0f, 0.0f};
  float subsurface_distance = 0.0f;
  bool operator==(const Volume3d&) const = default;
};

struct Emission3d {
  std::array<float, 3> color{0.0f, 0.0f, 0.0f};
  OptionalSlot texture;
  float strength = 0.0f;
  bool operator==(const Emission3d&) const = default;
};

struct Material3d {
  std::optional<std::string> name;
  MaterialWorkflow3d workflow = MaterialWorkflow3d::MetallicRoughness;
  bool gltf_dielectric_specular = false;
  Base3d base;
  Surface3d surface;
  Layers3d layers;
  Volume3d volume;
  Emission3d emission;
  AlphaMode3d alpha = AlphaMode3d::Opaque;
  float alpha_cutoff = 0.5f;
  MaterialSides3d sides = MaterialSides3d::Front;
  std::vector<std::string> unsupported_properties;  // source properties this model cannot express
  bool operator==(const Material3d&) const = default;
};

// A deep, independent copy (strings, lists and every slot's channel list duplicated).
Material3d clone_authored_material(const Material3d& material);

// Diagnostic text forms: the record's name, then its fields by name in declaration order
// ("Sampler3d { wrap_s: Repeat, ... }"); enumerations print their variant names.
const char* variant_name(MaterialWorkflow3d value);
const char* variant_name(AlphaMode3d value);
const char* variant_name(MaterialSides3d value);
const char* variant_name(TextureWrap3d value);
const char* variant_name(TextureFilter3d value);
const char* variant_name(TextureColorSpace3d value);
std::string diagnostic_text(const UvTransform3d& value);
std::string diagnostic_text(const Sampler3d& value);
std::string diagnostic_text(const TextureSlot3d& value);
std::string diagnostic_text(const Base3d& value);
std::string diagnostic_text(const Surface3d& value);
std::string diagnostic_text(const Layers3d& value);
std::string diagnostic_text(const Volume3d& value);
std::string diagnostic_text(const Emission3d& value);
std::string diagnostic_text(const Material3d& value);

}  // namespace korvaine::document
