/*
 * Turns the COLLADA material bound to each primitive into a surface material with an authored
 * material behind it, and decides which TEXCOORD sets the mesh has to read. convert_dae_materials
 * takes a geometry's primitives in order; resolve_dae_material follows each one's symbol to an
 * effect, and read_shading fills in colours, opacity, textures and notes from it. A broken
 * reference does not fail the import: it leaves the default material, or a line in
 * unsupported_properties when it concerns a texture. The set choices travel with the material into
 * dispatch_dae_primitive. bind_dae_secondary_textures is a separate later pass, because it needs
 * the scene's textures and meshes to exist.
 */
#include <algorithm>
#include <cmath>

#include "apps/korvaine/src/document/dae/dae_internal.h"

namespace korvaine::document::dae {

namespace {

using collada::ColorOrTexture;
using collada::CommonProfile;
using collada::ShadingKind;

// Linear scan in which the first of equal ids wins. The result points into `items`, so it lasts
// only while that vector is left unchanged.
template <class Item>
const Item* find_by_id(const std::vector<Item>& items, std::string_view id) {
  for (const Item& item : items) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

// Returns a parameter of any kind; callers check `kind` before they read the member that belongs
// to it.
const collada::NewParam* find_newparam(const CommonProfile& profile, std::string_view sid) {
  for (const collada::NewParam& param : profile.newparams) {
    if (param.sid == sid) return &param;
  }
  return nullptr;
}

// A colour child resolved: a valid colour, a texture, or neither.
struct ResolvedColor {
  std::optional<std::array<float, 4>> color;
  // Points into the optional given to resolve_color, so that argument must outlive this struct and
  // must not be a temporary.
  const ColorOrTexture* texture = nullptr;
};

// Sets at most one of the two results. An absent child, an invalid colour, or a parameter that is
// missing, of another kind or not finite sets neither, and the caller keeps its default.
ResolvedColor resolve_color(const std::optional<ColorOrTexture>& child, const CommonProfile& profile) {
  ResolvedColor out;
  if (!child) return out;
  switch (child->kind) {
    case ColorOrTexture::Kind::Color:
      if (child->color_valid) out.color = child->color;
      break;
    case ColorOrTexture::Kind::Param:
      // The finite test matters because a NaN passes through the min/max clamps in color_byte,
      // where its conversion to an integer would be undefined.
      if (const collada::NewParam* param = find_newparam(profile, child->param);
          param && param->kind == collada::NewParam::Kind::Float4 &&
          std::all_of(param->value4.begin(), param->value4.end(), [](float v) { return std::isfinite(v); })) {
        out.color = param->value4;
      }
      break;
    case ColorOrTexture::Kind::Texture:
      out.texture = &*child;
      break;
    case ColorOrTexture::Kind::Empty:
      break;
  }
  return out;
}

// A literal value wins over a parameter reference. The number may still be infinite or NaN, so
// callers test it before use.
std::optional<float> resolve_float(const std::optional<collada::FloatOrParam>& child, const CommonProfile& profile) {
  if (!child) return std::nullopt;
  if (child->value) return child->value;
  if (child->param) {
    if (const collada::NewParam* param = find_newparam(profile, *child->param);
        param && param->kind == collada::NewParam::Kind::Float) {
      return param->value;
    }
  }
  return std::nullopt;
}

// Out-of-range values are clamped before scaling, then rounded to nearest: 0.5 gives 127.5 and so
// 128, and 1.7 gives 255.
std::uint8_t color_byte(float v) {
  const double clamped = std::min(std::max(static_cast<double>(v), 0.0), 1.0);
  return static_cast<std::uint8_t>(std::min(std::round(clamped * 255.0), 255.0));
}

// Alpha is fixed at 255 because read_shading carries the colour's alpha separately, as a factor of
// surface.opacity.
Rgba8 color_bytes(const std::array<float, 4>& c) { return {color_byte(c[0]), color_byte(c[1]), color_byte(c[2]), 255}; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An image URI as a file path: percent escapes decoded ("%20" is a space), a '%' without two
// hex digits kept as written. An escaped NUL would cut the path short: none for it.
std::optional<std::string> decode_uri_path(std::string_view uri) {
  std::string out;
  out.reserve(uri.size());
  for (std::size_t i = 0; i < uri.size(); ++i) {
    // Both digits must lie inside the string: in "a%2" the '%' is at 1 and 1 + 2 is not below 3,
    // so it is copied as written. A bad first digit leaves `low` at -1 too, so one test below
    // covers every malformed escape.
    const int high = uri[i] == '%' && i + 2 < uri.size() ? hex_digit(uri[i + 1]) : -1;
    const int low = high >= 0 ? hex_digit(uri[i + 2]) : -1;
    if (low < 0) {
      out += uri[i];
      continue;
    }
    const char decoded = static_cast<char>(high * 16 + low);
    if (decoded == '\0') return std::nullopt;
    out += decoded;
    // Skips the two digits, and the loop's own step skips the '%'. Decoded characters are not
    // scanned again, so "%2541" becomes "%41" and not "A".
    i += 2;
  }
  return out;
}

float clamp01(double v) { return static_cast<float>(std::min(std::max(v, 0.0), 1.0)); }

// Reads the shading of a common profile into `surface` and returns the authored material.
Material3d read_shading(const collada::Shading& shading, const CommonProfile& profile,
                        const collada::InstanceMaterial* instance, const collada::Document& document,
                        SurfaceMaterial3d& surface, TexcoordRequest& request, DaeSecondaryTextures& secondary) {
  const bool constant = shading.kind == ShadingKind::Constant;
  const bool specular_shading = shading.kind == ShadingKind::Phong || shading.kind == ShadingKind::Blinn;
  const ResolvedColor emission = resolve_color(shading.emission, profile);
  // Constant shading has no use for diffuse here: its emission colour becomes the base colour and
  // also supplies the alpha.
  const ResolvedColor base = constant ? emission : resolve_color(shading.diffuse, profile);
  double opacity_factor = 1.0;
  if (base.color) {
    surface.base_color = color_bytes(*base.color);
    opacity_factor = clamp01((*base.color)[3]);
  } else if (base.texture && !constant) {
    surface.base_color = {255, 255, 255, 255};
  }
  // Left empty for other shading kinds, which also turns off the specular texture step further
  // down.
  const ResolvedColor specular = specular_shading ? resolve_color(shading.specular, profile) : ResolvedColor{};
  if (specular.color) surface.specular_color = color_bytes(*specular.color);
  if (specular_shading) {
    if (const auto shininess = resolve_float(shading.shininess, profile); shininess && std::isfinite(*shininess)) {
      const double s = std::max(static_cast<double>(*shininess), 0.0);
      // Higher shininess gives lower roughness: 0 gives sqrt(2/2) = 1, 30 gives sqrt(2/32) = 0.25,
      // and from 1248 upwards the floor of 0.04 holds. Clamping negative shininess to 0 first
      // keeps the divisor at 2 or more.
      surface.roughness = static_cast<float>(std::min(std::max(std::sqrt(2.0 / (s + 2.0)), 0.04), 1.0));
    }
  }
  double transparency = 1.0;
  if (const auto value = resolve_float(shading.transparency, profile); value && std::isfinite(*value)) {
    transparency = *value;
  }
  transparency = clamp01(transparency);
  const ResolvedColor transparent = resolve_color(shading.transparent, profile);
  const double transparent_alpha = transparent.color ? clamp01((*transparent.color)[3]) : 1.0;
  // Each factor is 1 when its source is absent, so a material that says nothing stays opaque. A
  // base alpha of 0.5 with transparency 0.5 and no transparent colour gives 0.25. Only the alpha
  // of the transparent colour counts; its RGB is not used.
  surface.opacity = static_cast<float>(opacity_factor * transparency * transparent_alpha);
  if (const auto ior = resolve_float(shading.index_of_refraction, profile); ior && std::isfinite(*ior) && *ior > 0.0f) {
    surface.index_of_refraction = *ior;
  }

  // Must come after the colours, roughness, opacity and refraction are set, since it builds from
  // the surface as it stands here. The texture paths are assigned to the surface only later.
  Material3d authored = authored_material_from_surface(surface);
  // Puts back the file's float values, which the byte colours in `surface` have clamped and
  // rounded.
  if (base.color) std::copy_n(base.color->begin(), 3, authored.base.color.begin());
  authored.base.color[3] = surface.opacity;
  if (specular.color) std::copy_n(specular.color->begin(), 3, authored.base.specular_color.begin());
  authored.sides = MaterialSides3d::Both;
  if (emission.color) {
    std::copy_n(emission.color->begin(), 3, authored.emission.color.begin());
    authored.emission.strength = 1.0f;
  }
  std::vector<std::string>& notes = authored.unsupported_properties;
  // The first texture taken sets the mesh's first UV set; a texture on another set reads the
  // second one.
  auto place = [&request, &secondary](std::uint32_t set) -> std::optional<bool> {
    // The answer is false for the first UV set, true for the second and none for a third. With
    // diffuse on set 0, specular on set 2 and emission on set 3, the request becomes 0, the second
    // set becomes 2, and emission gets none. Call order therefore decides which texture loses out:
    // diffuse goes first, then specular, then emission.
    if (!request.requested) {
      request = {true, set};
      return false;
    }
    if (set == request.set) return false;
    if (!secondary.second_set) secondary.second_set = set;
    if (set == *secondary.second_set) return true;
    return std::nullopt;
  };
  // Reads second_set without a check, so call it only after `place` has returned none, which
  // happens only once second_set is filled.
  auto third_set_note = [&notes, &request, &secondary](std::string_view slot, std::uint32_t set) {
    notes.push_back("COLLADA " + std::string(slot) + " texture uses TEXCOORD set " + std::to_string(set) +
                    ", but the mesh already reads sets " + std::to_string(request.set) + " and " +
                    std::to_string(*secondary.second_set) + "; a third UV set is not supported");
  };
  if (constant) {
    authored.workflow = MaterialWorkflow3d::Unlit;
    // A constant surface shows its emission: a texture there is its unlit colour map.
    if (emission.texture) {
      auto texture = resolve_dae_texture(*emission.texture, profile, instance, document);
      if (!texture) {
        notes.push_back("COLLADA emission texture sampler " + emission.texture->texture + " (texcoord " +
                        emission.texture->texcoord + ") is not loaded: " + texture.error());
      } else {
        surface.base_color = {255, 255, 255, 255};
        surface.diffuse_texture = texture->path;
        surface.texture_blend = 1.0f;
        surface.texture_mode = TextureMode3d::Unlit;
        // The result can be ignored: this is the first texture placed for the material, so it
        // takes the first set. Constant shading places no other.
        place(texture->set);
      }
    }
  }
  if (!constant && base.texture) {
    auto texture = resolve_dae_texture(*base.texture, profile, instance, document);
    if (!texture) {
      notes.push_back("COLLADA diffuse texture sampler " + base.texture->texture + " (texcoord " +
                      base.texture->texcoord + ") is not loaded: " + texture.error());
    } else {
      surface.diffuse_texture = texture->path;
      surface.texture_blend = 1.0f;
      surface.texture_mode = TextureMode3d::Modulate;
      place(texture->set);
    }
  }
  if (specular.texture) {
    auto texture = resolve_dae_texture(*specular.texture, profile, instance, document);
    if (!texture) {
      notes.push_back("COLLADA specular texture sampler " + specular.texture->texture + " (texcoord " +
                      specular.texture->texcoord + ") is not loaded: " + texture.error());
    } else if (const auto on_second = place(texture->set)) {
      // White in both the surface and the authored material replaces any earlier specular colour,
      // so that the map is not tinted. Only the choice of set is recorded here; the UV index is
      // written to the map by bind_dae_secondary_textures.
      surface.specular_texture = texture->path;
      surface.specular_color = {255, 255, 255, 255};
      authored.base.specular_color = {1.0f, 1.0f, 1.0f};
      secondary.specular_on_second = *on_second;
    } else {
      third_set_note("specular", texture->set);
    }
  }
  if (!constant && emission.texture) {
    auto texture = resolve_dae_texture(*emission.texture, profile, instance, document);
    if (!texture) {
      notes.push_back("COLLADA emission texture sampler " + emission.texture->texture + " (texcoord " +
                      emission.texture->texcoord + ") is not loaded: " + texture.error());
    } else if (const auto on_second = place(texture->set)) {
      secondary.emission = texture->path;
      secondary.emission_on_second = *on_second;
    } else {
      third_set_note("emission", texture->set);
    }
  }
  auto unshown = [&notes](std::string_view slot, const ColorOrTexture& texture) {
    notes.push_back("COLLADA " + std::string(slot) + " texture sampler " + texture.texture + " (texcoord " +
                    texture.texcoord + ") is not loaded");
  };
  if (transparent.texture) unshown("transparent", *transparent.texture);
  // Added for a transparent colour as well as a texture. Taking opacity from the alpha, as
  // transparent_alpha does above, is the A_ONE reading.
  if (shading.transparent) {
    notes.push_back("COLLADA transparent opaque mode is not retained by the parser; default A_ONE interpretation used");
  }
  return authored;
}

}  // namespace

// Matches the texcoord name used inside the effect against the `semantic` of the instance's
// bindings; the first match wins and null means unbound.
const collada::BindVertexInput* find_dae_vertex_binding(const std::vector<collada::BindVertexInput>& bindings,
                                                        std::string_view texcoord) {
  for (const collada::BindVertexInput& binding : bindings) {
    if (binding.semantic == texcoord) return &binding;
  }
  return nullptr;
}

// An unbound name, or a TEXCOORD binding without a set number, means set 0. A binding to another
// input is an error, which read_shading turns into a note.
Result<std::uint32_t> dae_texcoord_set_of_binding(const collada::BindVertexInput* binding, std::string_view texcoord) {
  if (!binding) return 0u;
  if (binding->input_semantic == "TEXCOORD") return binding->input_set.value_or(0);
  return base::make_error("texcoord " + std::string(texcoord) + " binds unsupported " + binding->input_semantic +
                          " input");
}

// Follows names step by step: the texture names a sampler parameter, the sampler names a surface
// parameter, the surface names an image id, and the image holds the file. An image file
// "maps/my%20wood.png" comes out as the path "maps/my wood.png".
Result<DaeTexture> resolve_dae_texture(const ColorOrTexture& texture, const CommonProfile& profile,
                                       const collada::InstanceMaterial* instance, const collada::Document& document) {
  const collada::NewParam* sampler = find_newparam(profile, texture.texture);
  if (!sampler || sampler->kind != collada::NewParam::Kind::Sampler2d) {
    return base::make_error("sampler " + texture.texture + " was not found");
  }
  const collada::NewParam* surface = find_newparam(profile, sampler->sampler_source);
  if (!surface || surface->kind != collada::NewParam::Kind::Surface) {
    return base::make_error("surface " + sampler->sampler_source + " was not found");
  }
  if (!surface->surface_init_from) return base::make_error("surface has no supported image initialization");
  if (surface->surface_mip != 0) return base::make_error("surface references a non-base mip level");
  const std::string& image_id = *surface->surface_init_from;
  // Images declared in the profile take precedence over document images with the same id.
  const collada::Image* image = find_by_id(profile.images, image_id);
  if (!image) image = find_by_id(document.images, image_id);
  if (!image) return base::make_error("image " + image_id + " was not found");
  if (!image->file) return base::make_error("image " + image_id + " is not an external image file");
  if (image->file->empty() || image->file->find("://") != std::string::npos) {
    return base::make_error("image " + image_id + " has an unsupported URI " + *image->file);
  }
  const std::optional<std::string> path = decode_uri_path(*image->file);
  if (!path) return base::make_error("image " + image_id + " has an unsupported URI " + *image->file);
  // Used when there is no material instance: the lookup finds nothing in it and the set falls back
  // to 0.
  static const std::vector<collada::BindVertexInput> no_bindings;
  auto set = dae_texcoord_set_of_binding(find_dae_vertex_binding(instance ? instance->bindings : no_bindings,
                                                                  texture.texcoord),
                                         texture.texcoord);
  if (!set) return std::move(set).take_error();
  return DaeTexture{*path, *set};
}

DaeMaterialChoice resolve_dae_material(const collada::Document& document, const collada::Primitive& primitive,
                                       const collada::BindMaterial* bind) {
  // Returned wherever the chain from symbol to instance, material and effect breaks, so the
  // primitive is still converted.
  DaeMaterialChoice fallback{default_surface_material(), {}};
  if (!bind || !primitive.material) return fallback;
  const collada::InstanceMaterial* instance = nullptr;
  for (const collada::InstanceMaterial& candidate : bind->instance_materials) {
    if (candidate.symbol == *primitive.material) {
      instance = &candidate;
      break;
    }
  }
  if (!instance) return fallback;
  const auto material_id = local_fragment(instance->target);
  if (!material_id) return fallback;
  const collada::Material* material = find_by_id(document.materials, *material_id);
  if (!material || !material->instance_effect) return fallback;
  const auto effect_id = local_fragment(*material->instance_effect);
  if (!effect_id) return fallback;
  const collada::Effect* effect = find_by_id(document.effects, *effect_id);
  if (!effect) return fallback;

  DaeMaterialChoice choice{default_surface_material(), {}};
  // Once an effect is found the material no longer counts as default, even if the effect has no
  // common shading and the values stay at their defaults.
  choice.material.is_default = false;
  if (!effect->common || !effect->common->shading) return choice;
  Material3d authored =
      read_shading(*effect->common->shading, *effect->common, instance, document, choice.material, choice.request,
                   choice.secondary);
  choice.material.authored = std::make_shared<const Material3d>(std::move(authored));
  return choice;
}

// A geometry without a mesh succeeds with nothing to do. Materials are resolved anew for each
// primitive, so the choice of first and second UV set never carries over to the next one. The
// first dispatch error ends the loop.
Result<void> convert_dae_materials(DaeContext& context, const collada::Geometry& geometry, const DaeMatrix& matrix,
                                   const collada::BindMaterial* bind, const DaeSkin* skin) {
  if (!geometry.mesh) return {};
  for (const collada::Primitive& primitive : geometry.mesh->primitives) {
    DaeMaterialChoice choice = resolve_dae_material(context.document, primitive, bind);
    if (auto done = dispatch_dae_primitive(context, geometry, primitive, matrix, skin, choice.material, choice.request,
                                           choice.secondary);
        !done) {
      return done;
    }
  }
  return {};
}

void bind_dae_secondary_textures(Scene3d& scene, const std::vector<DaeMeshTextures>& mesh_textures,
                                 const std::string& folder_text) {
  for (const DaeMeshTextures& entry : mesh_textures) {
    // entry.mesh is an index, so the scene's meshes must keep their positions between its
    // recording and this pass.
    SurfaceMaterial3d& surface = scene.meshes.at(entry.mesh).material;
    if (!surface.authored) continue;
    const DaeSecondaryTextures& textures = entry.textures;
    // The authored material is held through a shared pointer to const and may have other holders,
    // so the changes go into a copy that replaces the pointer at the end.
    Material3d copy = clone_authored_material(*surface.authored);
    // uv_set counts the mesh's own sets, not the file's numbers: a texture on TEXCOORD set 3 still
    // gets 1 if set 3 was read as the second set.
    if (textures.specular_on_second && copy.base.specular_color_map) copy.base.specular_color_map->uv_set = 1;
    if (textures.emission) {
      copy.emission.texture = bound_slot(textures.emission, scene.textures, surface, {0, 1, 2},
                                         TextureColorSpace3d::Srgb);
      if (copy.emission.texture) {
        copy.emission.texture->uv_set = textures.emission_on_second ? 1 : 0;
        // The texture is the emitted colour itself.
        copy.emission.color = {1.0f, 1.0f, 1.0f};
        copy.emission.strength = 1.0f;
      } else {
        // The emission colour and strength stay as read_shading left them; only the note is added.
        copy.unsupported_properties.push_back("COLLADA emission image " + *textures.emission +
                                              " could not be loaded relative to " + folder_text);
      }
    }
    surface.authored = std::make_shared<const Material3d>(std::move(copy));
  }
}

}  // namespace korvaine::document::dae
