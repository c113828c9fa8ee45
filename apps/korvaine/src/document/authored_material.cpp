/*
 * Turns an authored material into one line of nested diagnostic text and makes independent copies
 * of it. Each diagnostic_text overload builds a Record by chaining field calls and ending with
 * finish(). The Material3d overload calls those of its parts, which reach the texture slots
 * through slot_text and the enumerations through variant_name. The field lists are written by
 * hand, so a member added to a struct must also be added here. The defaulted comparison operators
 * pick it up by themselves, and until it is listed two unequal materials can print the same text.
 */
#include "apps/korvaine/src/document/authored_material.h"

#include "apps/korvaine/src/document/diagnostic_text_internal.h"

namespace korvaine::document {

using diagnostic::Record;
using diagnostic::text;

Material3d clone_authored_material(const Material3d& material) {
  // Every member is a value type (strings, vectors, optionals of values), so the member-wise
  // copy is already deep; nothing inside refers to shared storage.
  Material3d copy = material;
  return copy;
}

// The switch has no default, which lets a compiler warn about an enumerator without a case. The
// return after it covers a value cast from a number outside the enumeration. The result is a
// string literal, so callers may keep the pointer and must not free it.
const char* variant_name(MaterialWorkflow3d value) {
  switch (value) {
    case MaterialWorkflow3d::MetallicRoughness:
      return "MetallicRoughness";
    case MaterialWorkflow3d::SpecularGlossiness:
      return "SpecularGlossiness";
    case MaterialWorkflow3d::Unlit:
      return "Unlit";
    case MaterialWorkflow3d::Compatibility:
      return "Compatibility";
  }
  return "Unknown";
}

// The strings repeat the enumerator spelling by hand, so renaming an enumerator does not change
// the printed text.
const char* variant_name(AlphaMode3d value) {
  switch (value) {
    case AlphaMode3d::Opaque:
      return "Opaque";
    case AlphaMode3d::Mask:
      return "Mask";
    case AlphaMode3d::Blend:
      return "Blend";
    case AlphaMode3d::Dither:
      return "Dither";
    case AlphaMode3d::Additive:
      return "Additive";
    case AlphaMode3d::Refractive:
      return "Refractive";
  }
  return "Unknown";
}

const char* variant_name(MaterialSides3d value) {
  switch (value) {
    case MaterialSides3d::Front:
      return "Front";
    case MaterialSides3d::Back:
      return "Back";
    case MaterialSides3d::Both:
      return "Both";
  }
  return "Unknown";
}

const char* variant_name(TextureWrap3d value) {
  switch (value) {
    case TextureWrap3d::Repeat:
      return "Repeat";
    case TextureWrap3d::MirroredRepeat:
      return "MirroredRepeat";
    case TextureWrap3d::ClampToEdge:
      return "ClampToEdge";
  }
  return "Unknown";
}

// Serves three sampler fields, mag_filter, min_filter and mip_filter, which share this
// enumeration.
const char* variant_name(TextureFilter3d value) {
  switch (value) {
    case TextureFilter3d::Nearest:
      return "Nearest";
    case TextureFilter3d::Linear:
      return "Linear";
  }
  return "Unknown";
}

// Linear prints the same word here as for TextureFilter3d; only the field name in the record tells
// the two apart.
const char* variant_name(TextureColorSpace3d value) {
  switch (value) {
    case TextureColorSpace3d::Linear:
      return "Linear";
    case TextureColorSpace3d::Srgb:
      return "Srgb";
  }
  return "Unknown";
}

namespace {

// Keeps an absent slot distinct from a present one holding defaults: the first prints None, the
// second prints Some( ) around the whole TextureSlot3d record.
std::string slot_text(const OptionalSlot& slot) {
  return slot ? "Some(" + diagnostic_text(*slot) + ")" : std::string("None");
}

}  // namespace

// Fields appear in the order of the calls, so the chain has to follow the declaration order that
// the header promises.
std::string diagnostic_text(const UvTransform3d& value) {
  return Record("UvTransform3d")
      .field("offset", text(value.offset))
      .field("rotation", text(value.rotation))
      .field("scale", text(value.scale))
      .finish();
}

// Enumeration names go to field() directly, without text(). A default sampler begins "Sampler3d {
// wrap_s: Repeat, wrap_t: Repeat, mag_filter: Linear".
std::string diagnostic_text(const Sampler3d& value) {
  return Record("Sampler3d")
      .field("wrap_s", variant_name(value.wrap_s))
      .field("wrap_t", variant_name(value.wrap_t))
      .field("mag_filter", variant_name(value.mag_filter))
      .field("min_filter", variant_name(value.min_filter))
      .field("mipmapped", text(value.mipmapped))
      .field("mip_filter", variant_name(value.mip_filter))
      .finish();
}

// The transform and sampler are rendered to complete records first and then embedded as field
// values. The channel list is passed in stored order, which is the reading order and so must not
// be sorted.
std::string diagnostic_text(const TextureSlot3d& value) {
  return Record("TextureSlot3d")
      .field("image", text(value.image))
      .field("uv_set", text(value.uv_set))
      .field("transform", diagnostic_text(value.transform))
      .field("sampler", diagnostic_text(value.sampler))
      .field("channels", text(value.channels))
      .field("invert", text(value.invert))
      .field("color_space", variant_name(value.color_space))
      .finish();
}

// Nothing is filtered by workflow: a MetallicRoughness material still lists its specular and
// glossiness fields, so their presence in the text does not mean the workflow uses them. A factor
// and its map are separate fields, printed without being combined.
std::string diagnostic_text(const Base3d& value) {
  return Record("Base3d")
      .field("color", text(value.color))
      .field("color_map", slot_text(value.color_map))
      .field("metalness", text(value.metalness))
      .field("metalness_map", slot_text(value.metalness_map))
      .field("roughness", text(value.roughness))
      .field("roughness_map", slot_text(value.roughness_map))
      .field("specular_color", text(value.specular_color))
      .field("specular_color_map", slot_text(value.specular_color_map))
      .field("specular_strength", text(value.specular_strength))
      .field("specular_strength_map", slot_text(value.specular_strength_map))
      .field("glossiness", text(value.glossiness))
      .field("glossiness_map", slot_text(value.glossiness_map))
      .finish();
}

// Only normal and occlusion have a strength, and it is printed even when their slot is None. Bump,
// displacement, opacity and cavity are slots alone.
std::string diagnostic_text(const Surface3d& value) {
  return Record("Surface3d")
      .field("normal", slot_text(value.normal))
      .field("normal_strength", text(value.normal_strength))
      .field("bump", slot_text(value.bump))
      .field("displacement", slot_text(value.displacement))
      .field("opacity", slot_text(value.opacity))
      .field("occlusion", slot_text(value.occlusion))
      .field("occlusion_strength", text(value.occlusion_strength))
      .field("cavity", slot_text(value.cavity))
      .finish();
}

// Factors print even when they are 0, so a material without clearcoat or iridescence still shows
// every field, including the default thickness range of 100 to 400.
std::string diagnostic_text(const Layers3d& value) {
  return Record("Layers3d")
      .field("clearcoat", text(value.clearcoat))
      .field("clearcoat_map", slot_text(value.clearcoat_map))
      .field("clearcoat_roughness", text(value.clearcoat_roughness))
      .field("clearcoat_roughness_map", slot_text(value.clearcoat_roughness_map))
      .field("clearcoat_normal", slot_text(value.clearcoat_normal))
      .field("sheen_color", text(value.sheen_color))
      .field("sheen_color_map", slot_text(value.sheen_color_map))
      .field("sheen_roughness", text(value.sheen_roughness))
      .field("sheen_roughness_map", slot_text(value.sheen_roughness_map))
      .field("anisotropy", text(value.anisotropy))
      .field("anisotropy_rotation", text(value.anisotropy_rotation))
      .field("anisotropy_map", slot_text(value.anisotropy_map))
      .field("iridescence", text(value.iridescence))
      .field("iridescence_map", slot_text(value.iridescence_map))
      .field("iridescence_ior", text(value.iridescence_ior))
      .field("iridescence_thickness_minimum", text(value.iridescence_thickness_minimum))
      .field("iridescence_thickness_maximum", text(value.iridescence_thickness_maximum))
      .field("iridescence_thickness_map", slot_text(value.iridescence_thickness_map))
      .finish();
}

// The attenuation distance is infinity by default and reaches text() unchanged, so that formatter
// has to cope with a non-finite float. The two subsurface values have no texture slot.
std::string diagnostic_text(const Volume3d& value) {
  return Record("Volume3d")
      .field("transmission", text(value.transmission))
      .field("transmission_map", slot_text(value.transmission_map))
      .field("diffuse_transmission", text(value.diffuse_transmission))
      .field("diffuse_transmission_map", slot_text(value.diffuse_transmission_map))
      .field("diffuse_transmission_color", text(value.diffuse_transmission_color))
      .field("diffuse_transmission_color_map", slot_text(value.diffuse_transmission_color_map))
      .field("ior", text(value.ior))
      .field("dispersion", text(value.dispersion))
      .field("thickness", text(value.thickness))
      .field("thickness_map", slot_text(value.thickness_map))
      .field("attenuation_color", text(value.attenuation_color))
      .field("attenuation_distance", text(value.attenuation_distance))
      .field("subsurface_color", text(value.subsurface_color))
      .field("subsurface_distance", text(value.subsurface_distance))
      .finish();
}

// Colour and strength are printed separately, not multiplied, so a bright colour with strength 0
// remains visible as authored.
std::string diagnostic_text(const Emission3d& value) {
  return Record("Emission3d")
      .field("color", text(value.color))
      .field("texture", slot_text(value.texture))
      .field("strength", text(value.strength))
      .finish();
}

// The name is optional: a missing one prints None, while an empty string still prints as Some( ),
// so the two can be told apart. The five parts arrive as finished records from the overloads
// above, and the whole text is rebuilt on each call with nothing cached.
std::string diagnostic_text(const Material3d& value) {
  return Record("Material3d")
      .field("name", value.name ? "Some(" + text(*value.name) + ")" : std::string("None"))
      .field("workflow", variant_name(value.workflow))
      .field("gltf_dielectric_specular", text(value.gltf_dielectric_specular))
      .field("base", diagnostic_text(value.base))
      .field("surface", diagnostic_text(value.surface))
      .field("layers", diagnostic_text(value.layers))
      .field("volume", diagnostic_text(value.volume))
      .field("emission", diagnostic_text(value.emission))
      .field("alpha", variant_name(value.alpha))
      .field("alpha_cutoff", text(value.alpha_cutoff))
      .field("sides", variant_name(value.sides))
      .field("unsupported_properties", text(value.unsupported_properties))
      .finish();
}

}  // namespace korvaine::document
