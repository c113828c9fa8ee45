// The material every surface of an imported 3D scene carries: flat colour and PBR values that
// almost any format can give, the names of the textures that go with them, and a shared
// authored Material3d, the fuller description the renderer and the material inspector use.
// Also the operations that derive, attach and bind that authored material.
//
// The record owns its strings; `authored` is shared, counted and immutable, and never copied
// deeply by these operations (copy it with clone_authored_material before changing it). Texture
// names are matched byte for byte against SceneTexture::name when slots are bound; a name that
// matches nothing leaves its slot empty, which is not an error. All functions are pure and safe
// from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "apps/korvaine/src/document/authored_material.h"
#include "apps/korvaine/src/document/default_material.h"
#include "apps/korvaine/src/document/scene_texture.h"

namespace korvaine::document {

// Red, green, blue, alpha; sRGB-encoded bytes.
using Rgba8 = std::array<std::uint8_t, 4>;

enum class TextureMode3d : std::uint8_t {
  Replace = 0,   // the texture replaces the colour
  Modulate = 1,  // the texture is multiplied with the colour
  Unlit = 2,     // the surface is shown unlit with its texture or colour
};

using SharedMaterial = std::shared_ptr<const Material3d>;
using TextureName = std::optional<std::string>;

struct SurfaceMaterial3d {
  bool is_default = false;
  SharedMaterial authored;
  Rgba8 base_color{190, 190, 190, 255};
  Rgba8 specular_color{10, 10, 10, 255};
  float roughness = 0.65f;
  float metallic = 0.0f;
  float clearcoat = 0.0f;
  float clearcoat_roughness = 0.0f;
  float opacity = 1.0f;
  float alpha_cutoff = 0.5f;
  bool uses_texture_alpha = false;
  bool alpha_coverage = false;
  TextureMode3d texture_mode = TextureMode3d::Replace;
  bool transmissive = false;
  Rgba8 transmission_color{255, 255, 255, 255};
  float index_of_refraction = 1.0f;
  TextureName diffuse_texture;
  TextureName opacity_texture;
  float texture_blend = 0.0f;
  TextureName normal_texture;
  float normal_strength = 1.0f;
  std::array<float, 2> surface_texture_offset{0.0f, 0.0f};
  float surface_texture_rotation = 0.0f;  // radians
  std::array<float, 2> surface_texture_scale{1.0f, 1.0f};
  TextureName bump_texture;
  float bump_strength = 1.0f;
  TextureName roughness_texture;
  TextureName metallic_texture;
  TextureName specular_texture;
  TextureName glossiness_texture;
  TextureName occlusion_texture;
  TextureName clearcoat_texture;
  TextureName clearcoat_roughness_texture;
  TextureName clearcoat_normal_texture;
  TextureName transmission_texture;
  TextureName diffuse_transmission_texture;
  TextureName thickness_texture;
  // Field by field; `authored` compares by identity (the same shared material).
  bool operator==(const SurfaceMaterial3d&) const = default;
};

// The built-in default: grey (190, 190, 190), roughness 0.65, opacity 1, with its authored
// material attached (workflow Compatibility, alpha Opaque, sides Both). A default-constructed
// SurfaceMaterial3d has the same values but is_default false and no authored material.
SurfaceMaterial3d default_surface_material();

// An independent copy: scalars and names copied, `authored` shared (not copied).
SurfaceMaterial3d clone_surface_material(const SurfaceMaterial3d& material);
// The same operation under the name the COLLADA importer uses.
SurfaceMaterial3d clone_surface_material_shared(const SurfaceMaterial3d& material);

// A new authored material derived from the surface's colours and PBR values (workflow Unlit or
// Compatibility, sides Front, every texture slot absent). Alpha mode, first rule that applies:
// Refractive when transmissive, Mask when alpha_coverage, Blend when opacity < 0.9999999 or
// uses_texture_alpha, else Opaque.
Material3d authored_material_from_surface(const SurfaceMaterial3d& surface);

// Builds the authored material with sides Both and stores it, newly shared, in `authored`
// (releasing the previous share).
SurfaceMaterial3d attach_authored_material(SurfaceMaterial3d surface);

// The material of surfaces without one, from the user's settings; is_default stays true.
SurfaceMaterial3d surface_material_from_default(const DefaultMaterial3d& settings);

// Sets the fifteen texture slots that the surface's texture names feed (and, for Unlit
// surfaces, the emission texture) against the scene's texture list. A name binds to the FIRST
// entry with exactly that name; later duplicates are never used. An absent or unmatched name
// leaves its slot absent. Other slots of the material are not touched.
void bind_surface_textures(Material3d& material, const SurfaceMaterial3d& surface,
                           std::span<const SceneTexture> textures);

// The slot a texture name becomes: the FIRST texture entry with exactly that name, UV set 0,
// the surface's texture transform, a repeating, linearly filtered, mipmapped sampler; none for
// an absent or unmatched name.
OptionalSlot bound_slot(const TextureName& name, std::span<const SceneTexture> textures,
                        const SurfaceMaterial3d& surface, std::vector<std::uint8_t> channels,
                        TextureColorSpace3d color_space);

// 8-bit sRGB to linear light (value / 255, then the sRGB transfer function).
float srgb_byte_to_linear(std::uint8_t value);

const char* variant_name(TextureMode3d value);
std::string diagnostic_text(const SurfaceMaterial3d& value);

}  // namespace korvaine::document
