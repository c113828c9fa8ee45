// The authored description of a glTF material: every supported core and KHR material property
// from the material's typed record and its extension records, one texture slot per map, and
// the notes for properties that are imported but not shaded.
#include <algorithm>
#include <cmath>

#include "apps/korvaine/src/document/gltf/gltf_convert.h"

namespace korvaine::document {
namespace {

constexpr float epsilon = 1.1920929e-7f;  // 2^-23

// The record of an extension, or its defaults when the material does not list it.
template <class Record>
const Record& or_defaults(const std::optional<Record>& record) {
  static const Record defaults{};
  return record ? *record : defaults;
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

std::optional<TextureSlot3d> read_gltf_texture_slot(const std::optional<gltf::TextureInfo>& info,
                                                    const gltf::Document& document,
                                                    std::vector<std::uint8_t> channels,
                                                    TextureColorSpace3d color_space) {
  if (!info) return std::nullopt;
  const gltf::Texture& texture = document.textures[info->index];
  if (!texture.source) return std::nullopt;
  TextureSlot3d slot;
  slot.uv_set = info->uv_set();
  slot.transform.offset = info->transform.offset;
  slot.transform.scale = info->transform.scale;
  slot.transform.rotation = info->transform.rotation;
  slot.sampler = sampler_of(document, texture);
  slot.image = *texture.source;
  slot.channels = std::move(channels);
  slot.color_space = color_space;
  slot.invert = false;
  return slot;
}

namespace {

using CS = TextureColorSpace3d;

// One material's typed record and extension records, and its texture slots.
struct MaterialSource {
  const gltf::Document& document;
  const gltf::Material& parsed;
  const gltf::MaterialExtensions& extensions;

  OptionalSlot slot(const std::optional<gltf::TextureInfo>& info,
                    std::vector<std::uint8_t> channels, CS space) const {
    return read_gltf_texture_slot(info, document, std::move(channels), space);
  }
};

// Colour, metalness, roughness, glossiness and specular: from KHR_materials_pbrSpecularGlossiness
// when the material lists it, else from the metallic-roughness core.
void read_base(const MaterialSource& m, Base3d& base) {
  const gltf::Material& parsed = m.parsed;
  bool has_sg = m.extensions.specular_glossiness.has_value();
  const gltf::SpecularGlossiness& sg = or_defaults(m.extensions.specular_glossiness);
  if (has_sg) {
    base.color = sg.diffuse_factor;
    base.color_map = m.slot(sg.diffuse_texture, {0, 1, 2, 3}, CS::Srgb);
    if (!base.color_map) base.color_map = m.slot(parsed.base_color_texture, {0, 1, 2, 3}, CS::Srgb);
    base.metalness = 0;
    float glossiness = sg.glossiness_factor;
    base.roughness = 1 - glossiness;
    base.glossiness = glossiness;
  } else {
    base.color = parsed.base_color_factor;
    base.color_map = m.slot(parsed.base_color_texture, {0, 1, 2, 3}, CS::Srgb);
    base.metalness = parsed.metallic_factor;
    base.roughness = parsed.roughness_factor;
    base.glossiness = 1 - parsed.roughness_factor;
  }
  base.metalness_map = m.slot(parsed.metallic_roughness_texture, {2}, CS::Linear);
  base.roughness_map = m.slot(parsed.metallic_roughness_texture, {1}, CS::Linear);
  const gltf::Specular& sp = or_defaults(m.extensions.specular);
  base.specular_color = has_sg ? sg.specular_factor : sp.specular_color_factor;
  base.specular_color_map = m.slot(sp.specular_color_texture, {0, 1, 2}, CS::Srgb);
  if (!base.specular_color_map && has_sg) {
    base.specular_color_map = m.slot(sg.specular_glossiness_texture, {0, 1, 2}, CS::Srgb);
  }
  std::optional<double> specular_factor = sp.specular_factor;
  base.specular_strength = specular_factor ? static_cast<float>(*specular_factor) : 1.0f;
  base.specular_strength_map = m.slot(sp.specular_texture, {3}, CS::Linear);
  base.glossiness_map = m.slot(sg.specular_glossiness_texture, {3}, CS::Linear);
}

void read_surface(const MaterialSource& m, Surface3d& surface) {
  const gltf::Material& parsed = m.parsed;
  surface.normal = m.slot(parsed.normal_texture, {0, 1, 2}, CS::Linear);
  surface.normal_strength = parsed.normal_texture ? parsed.normal_texture->scale : 1;
  surface.occlusion = m.slot(parsed.occlusion_texture, {0}, CS::Linear);
  surface.occlusion_strength = parsed.occlusion_texture ? parsed.occlusion_texture->scale : 1;
}

// Clearcoat, sheen, anisotropy and iridescence.
void read_layers(const MaterialSource& m, Layers3d& layers) {
  const gltf::Clearcoat& cc = or_defaults(m.extensions.clearcoat);
  layers.clearcoat = cc.clearcoat_factor;
  layers.clearcoat_map = m.slot(cc.clearcoat_texture, {0}, CS::Linear);
  layers.clearcoat_roughness = cc.clearcoat_roughness_factor;
  layers.clearcoat_roughness_map = m.slot(cc.clearcoat_roughness_texture, {1}, CS::Linear);
  layers.clearcoat_normal = m.slot(cc.clearcoat_normal_texture, {0, 1, 2}, CS::Linear);
  const gltf::Sheen& sh = or_defaults(m.extensions.sheen);
  layers.sheen_color = sh.sheen_color_factor;
  layers.sheen_color_map = m.slot(sh.sheen_color_texture, {0, 1, 2}, CS::Srgb);
  layers.sheen_roughness = sh.sheen_roughness_factor;
  layers.sheen_roughness_map = m.slot(sh.sheen_roughness_texture, {3}, CS::Linear);
  const gltf::Anisotropy& an = or_defaults(m.extensions.anisotropy);
  layers.anisotropy = an.anisotropy_strength;
  layers.anisotropy_rotation = an.anisotropy_rotation;
  layers.anisotropy_map = m.slot(an.anisotropy_texture, {0, 1, 2}, CS::Linear);
  const gltf::Iridescence& ir = or_defaults(m.extensions.iridescence);
  layers.iridescence = ir.iridescence_factor;
  layers.iridescence_map = m.slot(ir.iridescence_texture, {0}, CS::Linear);
  layers.iridescence_ior = ir.iridescence_ior;
  layers.iridescence_thickness_minimum = ir.iridescence_thickness_minimum;
  layers.iridescence_thickness_maximum = ir.iridescence_thickness_maximum;
  layers.iridescence_thickness_map = m.slot(ir.iridescence_thickness_texture, {1}, CS::Linear);
}

// Transmission, diffuse transmission, index of refraction, dispersion and volume.
void read_volume(const MaterialSource& m, Volume3d& volume) {
  const gltf::MaterialExtensions& extensions = m.extensions;
  const gltf::Transmission& tr = or_defaults(extensions.transmission);
  double transmission = tr.transmission_factor;
  volume.transmission = static_cast<float>(transmission);
  volume.transmission_map = m.slot(tr.transmission_texture, {0}, CS::Linear);
  const gltf::DiffuseTransmission& dt = or_defaults(extensions.diffuse_transmission);
  volume.diffuse_transmission = dt.diffuse_transmission_factor;
  volume.diffuse_transmission_map = m.slot(dt.diffuse_transmission_texture, {3}, CS::Linear);
  volume.diffuse_transmission_color = dt.diffuse_transmission_color_factor;
  volume.diffuse_transmission_color_map =
      m.slot(dt.diffuse_transmission_color_texture, {0, 1, 2}, CS::Srgb);
  volume.ior = extensions.ior.value_or(1.5f);
  volume.dispersion = std::max(0.0f, extensions.dispersion.value_or(0.0f));
  const gltf::Volume& vo = or_defaults(extensions.volume);
  volume.thickness = vo.thickness_factor;
  volume.thickness_map = m.slot(vo.thickness_texture, {1}, CS::Linear);
  volume.attenuation_color = vo.attenuation_color;
  volume.attenuation_distance = vo.attenuation_distance;
  volume.subsurface_color = {0, 0, 0};
  volume.subsurface_distance = 0;
}

// The notes on KHR properties of the finished material that are imported but not shaded (or
// not on this workflow, UV set or sampler state), in their fixed order.
std::vector<std::string> material_notes(const gltf::MaterialExtensions& extensions,
                                        const Material3d& out) {
  std::vector<std::string> notes;
  const Base3d& base = out.base;
  const Layers3d& layers = out.layers;
  const Volume3d& volume = out.volume;
  const Surface3d& surface = out.surface;
  const gltf::Specular& sp = or_defaults(extensions.specular);
  std::optional<double> specular_factor = sp.specular_factor;
  bool lit_mr = out.workflow == MaterialWorkflow3d::MetallicRoughness;
  float t = volume.transmission;
  bool specular_overrides =
      (specular_factor && std::fabs(*specular_factor - 1.0) > 0x1p-52) ||
      (sp.lists_specular_color_factor &&
       std::any_of(base.specular_color.begin(), base.specular_color.end(),
                   [](float c) { return std::fabs(c - 1.0f) > epsilon; }));
  if (specular_overrides && (!lit_mr || t > epsilon)) {
    notes.push_back("KHR_materials_specular factor overrides on this material workflow are imported but not shaded");
  }
  auto supported_map = [&](const OptionalSlot& s, const std::vector<std::uint8_t>& channels, CS space) {
    return lit_mr && t <= epsilon && s->uv_set < 2 && s->channels == channels &&
           s->color_space == space && !s->invert;
  };
  if (extensions.specular && ((base.specular_color_map && !supported_map(base.specular_color_map, {0, 1, 2}, CS::Srgb)) ||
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
  return notes;
}

}  // namespace

std::optional<Material3d> gltf_material_extensions(std::optional<std::uint32_t> index,
                                                   const gltf::Document& document) {
  if (!index || *index >= document.materials.size()) return std::nullopt;
  const gltf::Material& parsed = document.materials[*index];
  const MaterialSource source{document, parsed, parsed.extensions};
  bool has_sg = parsed.extensions.specular_glossiness.has_value();

  Material3d out;
  out.name = parsed.name;
  out.workflow = parsed.extensions.unlit ? MaterialWorkflow3d::Unlit
                 : has_sg                ? MaterialWorkflow3d::SpecularGlossiness
                                         : MaterialWorkflow3d::MetallicRoughness;
  out.gltf_dielectric_specular = out.workflow == MaterialWorkflow3d::MetallicRoughness;
  read_base(source, out.base);
  read_surface(source, out.surface);
  read_layers(source, out.layers);
  read_volume(source, out.volume);

  out.emission.color = parsed.emissive_factor;
  out.emission.texture = source.slot(parsed.emissive_texture, {0, 1, 2}, CS::Srgb);
  out.emission.strength = parsed.extensions.emissive_strength.value_or(1.0f);

  switch (parsed.alpha_mode) {
    case gltf::AlphaMode::opaque: {
      const double transmission = or_defaults(parsed.extensions.transmission).transmission_factor;
      out.alpha = transmission > 0x1p-150 ? AlphaMode3d::Refractive : AlphaMode3d::Opaque;
      break;
    }
    case gltf::AlphaMode::mask:
      out.alpha = AlphaMode3d::Mask;
      break;
    case gltf::AlphaMode::blend:
      out.alpha = AlphaMode3d::Blend;
      break;
  }
  out.alpha_cutoff = parsed.alpha_cutoff;
  out.sides = parsed.double_sided ? MaterialSides3d::Both : MaterialSides3d::Front;
  out.unsupported_properties = material_notes(parsed.extensions, out);
  return out;
}

}  // namespace korvaine::document
