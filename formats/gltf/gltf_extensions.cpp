// The typed extension records: KHR_lights_punctual (strict, like the core document), and the
// lenient readers of the material extensions, KHR_texture_transform, EXT_mesh_gpu_instancing
// and EXT_texture_webp.
#include "formats/gltf/gltf_extensions.h"

#include <nlohmann/json.hpp>

#include "formats/gltf/gltf_document.h"
#include "formats/gltf/gltf_json_internal.h"

namespace korvaine::gltf {
namespace json_detail {
namespace {

// ---- Lenient values: a value of another JSON type reads as absent ------------------------

// The member `key` of `object` when `object` is a JSON object.
const json* field(const json* object, const char* key) {
  if (!object || !object->is_object()) return nullptr;
  return member(*object, key);
}

std::optional<double> number(const json* value) {
  if (!value || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

float number_or(const json* value, float fallback) {
  auto v = number(value);
  return v ? static_cast<float>(*v) : fallback;
}

std::optional<float> float_number(const json* value) {
  auto v = number(value);
  if (!v) return std::nullopt;
  return static_cast<float>(*v);
}

template <std::size_t N>
std::array<float, N> numbers_or(const json* value, std::array<float, N> fallback) {
  if (!value || !value->is_array() || value->size() != N) return fallback;
  std::array<float, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    if (!(*value)[i].is_number()) return fallback;
    out[i] = static_cast<float>((*value)[i].get<double>());
  }
  return out;
}

std::optional<std::uint64_t> unsigned_number(const json* value) {
  if (!value || !value->is_number_unsigned()) return std::nullopt;
  return value->get<std::uint64_t>();
}

// A UV set number; sets above the 32-bit range read as set 0.
std::uint32_t uv_set_number(std::uint64_t value) {
  return value <= UINT32_MAX ? static_cast<std::uint32_t>(value) : 0;
}

// A texture reference inside a material extension.
std::optional<TextureInfo> texture_ref(const json* info, std::size_t texture_count) {
  if (!info || !info->is_object()) return std::nullopt;
  auto index = unsigned_number(member(*info, "index"));
  if (!index || *index >= texture_count) return std::nullopt;
  TextureInfo out;
  out.index = static_cast<std::uint32_t>(*index);
  auto tex_coord = unsigned_number(member(*info, "texCoord"));
  out.tex_coord = tex_coord ? uv_set_number(*tex_coord) : 0;
  out.transform = read_texture_transform(*info);
  return out;
}

}  // namespace

// ---- KHR_lights_punctual -----------------------------------------------------------------

std::vector<Light> read_lights(const json& root) {
  std::vector<Light> out;
  const json* ext = extension(root, "KHR_lights_punctual", "the document");
  if (!ext) return out;
  require_object(*ext, "KHR_lights_punctual");
  const json& lights = array_member(*ext, "lights", "KHR_lights_punctual");
  for (std::size_t i = 0; i < lights.size(); ++i) {
    std::string where = "light " + std::to_string(i);
    const json& lj = require_object(lights[i], where);
    Light light;
    auto type = optional_string(lj, "type", where);
    if (!type) fail(where + " has no \"type\"");
    if (*type == "directional") {
      light.kind = LightKind::directional;
    } else if (*type == "point") {
      light.kind = LightKind::point;
    } else if (*type == "spot") {
      light.kind = LightKind::spot;
    } else {
      fail(where + ": \"type\" \"" + *type + "\" is not a known light type");
    }
    light.color = optional_floats<3>(lj, "color", light.color, where);
    light.intensity = optional_float(lj, "intensity", light.intensity, where);
    if (const json* range = member(lj, "range")) light.range = to_float(*range, where + ": \"range\"");
    if (light.kind == LightKind::spot) {
      const json* spot = member(lj, "spot");
      if (!spot) fail(where + " is a spot light without a \"spot\" object");
      require_object(*spot, where + " spot");
      light.inner_cone_angle = optional_float(*spot, "innerConeAngle", 0, where + " spot");
      light.outer_cone_angle =
          optional_float(*spot, "outerConeAngle", light.outer_cone_angle, where + " spot");
    }
    out.push_back(light);
  }
  return out;
}

std::optional<std::uint32_t> read_node_light(const json& node, std::size_t light_count,
                                             const std::string& where) {
  const json* light = extension(node, "KHR_lights_punctual", where);
  if (!light) return std::nullopt;
  require_object(*light, where + " KHR_lights_punctual");
  return required_index(*light, "light", light_count, where + " KHR_lights_punctual", "lights");
}

// ---- KHR_texture_transform ---------------------------------------------------------------

TextureTransform read_texture_transform(const json& info) {
  TextureTransform out;
  const json* transform = field(field(&info, "extensions"), "KHR_texture_transform");
  if (!transform || !transform->is_object()) return out;
  out.offset = numbers_or<2>(member(*transform, "offset"), out.offset);
  out.rotation = number_or(member(*transform, "rotation"), 0);
  out.scale = numbers_or<2>(member(*transform, "scale"), out.scale);
  if (auto tex_coord = unsigned_number(member(*transform, "texCoord"))) {
    out.tex_coord = uv_set_number(*tex_coord);
  }
  return out;
}

// ---- Material extensions -----------------------------------------------------------------

MaterialExtensions read_material_extensions(const json& material, std::size_t texture_count) {
  MaterialExtensions out;
  const json* extensions = field(&material, "extensions");
  if (!extensions || !extensions->is_object()) return out;
  auto listed = [&](const char* name) { return member(*extensions, name); };
  auto texture = [&](const json* ext, const char* key) {
    return texture_ref(field(ext, key), texture_count);
  };
  if (const json* e = listed("KHR_materials_pbrSpecularGlossiness")) {
    SpecularGlossiness& r = out.specular_glossiness.emplace();
    r.is_object = e->is_object();
    r.diffuse_factor = numbers_or<4>(field(e, "diffuseFactor"), r.diffuse_factor);
    r.diffuse_texture = texture(e, "diffuseTexture");
    r.specular_factor = numbers_or<3>(field(e, "specularFactor"), r.specular_factor);
    r.glossiness_factor = number_or(field(e, "glossinessFactor"), r.glossiness_factor);
    r.specular_glossiness_texture = texture(e, "specularGlossinessTexture");
  }
  out.unlit = listed("KHR_materials_unlit") != nullptr;
  if (const json* e = listed("KHR_materials_clearcoat")) {
    Clearcoat& r = out.clearcoat.emplace();
    r.clearcoat_factor = number_or(field(e, "clearcoatFactor"), r.clearcoat_factor);
    r.clearcoat_texture = texture(e, "clearcoatTexture");
    r.clearcoat_roughness_factor =
        number_or(field(e, "clearcoatRoughnessFactor"), r.clearcoat_roughness_factor);
    r.clearcoat_roughness_texture = texture(e, "clearcoatRoughnessTexture");
    r.clearcoat_normal_texture = texture(e, "clearcoatNormalTexture");
  }
  if (const json* e = listed("KHR_materials_sheen")) {
    Sheen& r = out.sheen.emplace();
    r.sheen_color_factor = numbers_or<3>(field(e, "sheenColorFactor"), r.sheen_color_factor);
    r.sheen_color_texture = texture(e, "sheenColorTexture");
    r.sheen_roughness_factor = number_or(field(e, "sheenRoughnessFactor"), r.sheen_roughness_factor);
    r.sheen_roughness_texture = texture(e, "sheenRoughnessTexture");
  }
  if (const json* e = listed("KHR_materials_specular")) {
    Specular& r = out.specular.emplace();
    r.specular_factor = number(field(e, "specularFactor"));
    r.specular_texture = texture(e, "specularTexture");
    const json* color = field(e, "specularColorFactor");
    r.lists_specular_color_factor = color != nullptr;
    r.specular_color_factor = numbers_or<3>(color, r.specular_color_factor);
    r.specular_color_texture = texture(e, "specularColorTexture");
  }
  if (const json* e = listed("KHR_materials_anisotropy")) {
    Anisotropy& r = out.anisotropy.emplace();
    r.anisotropy_strength = number_or(field(e, "anisotropyStrength"), r.anisotropy_strength);
    r.anisotropy_rotation = number_or(field(e, "anisotropyRotation"), r.anisotropy_rotation);
    r.anisotropy_texture = texture(e, "anisotropyTexture");
  }
  if (const json* e = listed("KHR_materials_iridescence")) {
    Iridescence& r = out.iridescence.emplace();
    r.iridescence_factor = number_or(field(e, "iridescenceFactor"), r.iridescence_factor);
    r.iridescence_texture = texture(e, "iridescenceTexture");
    r.iridescence_ior = number_or(field(e, "iridescenceIor"), r.iridescence_ior);
    r.iridescence_thickness_minimum =
        number_or(field(e, "iridescenceThicknessMinimum"), r.iridescence_thickness_minimum);
    r.iridescence_thickness_maximum =
        number_or(field(e, "iridescenceThicknessMaximum"), r.iridescence_thickness_maximum);
    r.iridescence_thickness_texture = texture(e, "iridescenceThicknessTexture");
  }
  if (const json* e = listed("KHR_materials_transmission")) {
    Transmission& r = out.transmission.emplace();
    r.transmission_factor = number(field(e, "transmissionFactor")).value_or(r.transmission_factor);
    r.transmission_texture = texture(e, "transmissionTexture");
  }
  if (const json* e = listed("KHR_materials_diffuse_transmission")) {
    DiffuseTransmission& r = out.diffuse_transmission.emplace();
    r.diffuse_transmission_factor =
        number_or(field(e, "diffuseTransmissionFactor"), r.diffuse_transmission_factor);
    r.diffuse_transmission_texture = texture(e, "diffuseTransmissionTexture");
    r.diffuse_transmission_color_factor = numbers_or<3>(
        field(e, "diffuseTransmissionColorFactor"), r.diffuse_transmission_color_factor);
    r.diffuse_transmission_color_texture = texture(e, "diffuseTransmissionColorTexture");
  }
  if (const json* e = listed("KHR_materials_volume")) {
    Volume& r = out.volume.emplace();
    r.thickness_factor = number_or(field(e, "thicknessFactor"), r.thickness_factor);
    r.thickness_texture = texture(e, "thicknessTexture");
    r.attenuation_color = numbers_or<3>(field(e, "attenuationColor"), r.attenuation_color);
    r.attenuation_distance = number_or(field(e, "attenuationDistance"), r.attenuation_distance);
  }
  out.ior = float_number(field(listed("KHR_materials_ior"), "ior"));
  out.dispersion = float_number(field(listed("KHR_materials_dispersion"), "dispersion"));
  out.emissive_strength =
      float_number(field(listed("KHR_materials_emissive_strength"), "emissiveStrength"));
  return out;
}

// ---- EXT_mesh_gpu_instancing -------------------------------------------------------------

std::optional<GpuInstancing> read_gpu_instancing(const json& node, std::size_t accessor_count,
                                                 const std::string& where) {
  const json* ext = extension(node, "EXT_mesh_gpu_instancing", where);
  if (!ext) return std::nullopt;
  GpuInstancing out;
  const json* attributes = field(ext, "attributes");
  if (!attributes || !attributes->is_object()) return out;
  out.has_attributes = true;
  // nlohmann's object keeps its keys sorted by bytes.
  for (auto it = attributes->begin(); it != attributes->end(); ++it) {
    InstancingAttribute attribute;
    attribute.name = it.key();
    const json& value = it.value();
    attribute.is_index = value.is_number_unsigned() ||
                         (value.is_number_integer() && value.get<std::int64_t>() >= 0);
    if (attribute.is_index && value.get<std::uint64_t>() < accessor_count) {
      attribute.accessor = static_cast<std::uint32_t>(value.get<std::uint64_t>());
    }
    out.attributes.push_back(std::move(attribute));
  }
  return out;
}

}  // namespace json_detail

// ---- EXT_texture_webp --------------------------------------------------------------------

base::Result<std::vector<std::optional<std::uint32_t>>> read_webp_sources(const ParsedGltf& parsed) {
  using json_detail::json;
  std::vector<std::optional<std::uint32_t>> sources;
  if (!parsed.root) return sources;
  const json& root = parsed.root->value;
  // The parse made sure that both collections are arrays when present.
  const json* images = json_detail::member(root, "images");
  std::uint64_t image_count = images && images->is_array() ? images->size() : 0;
  const json* textures = json_detail::member(root, "textures");
  if (!textures || !textures->is_array()) return sources;
  sources.resize(textures->size());
  for (std::size_t t = 0; t < textures->size(); ++t) {
    const json* webp =
        json_detail::field(json_detail::field(&(*textures)[t], "extensions"), "EXT_texture_webp");
    if (!webp) continue;
    // A non-negative JSON integer: fractions, negatives and strings are not sources.
    const json* source = json_detail::field(webp, "source");
    if (!source || !source->is_number_unsigned() ||
        source->get<std::uint64_t>() >= std::min<std::uint64_t>(image_count, 1ull << 32)) {
      return base::make_error("texture " + std::to_string(t) +
                              " has an invalid EXT_texture_webp source");
    }
    sources[t] = static_cast<std::uint32_t>(source->get<std::uint64_t>());
  }
  return sources;
}

}  // namespace korvaine::gltf
