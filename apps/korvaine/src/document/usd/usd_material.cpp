/*
 * Resolves the material bound to a prim into the renderer's surface record and the name of the
 * texture-coordinate primvar. usd_material_binding finds the binding and tries the preview surface
 * first; a material without one goes to the MaterialX reader, which accepts a single kind of
 * surface shader. Both paths start from the caller's base surface, overwrite what the material
 * provides, and finish by deriving the authored description from the completed record. That
 * derivation has to come last, because later changes to the surface do not reach it. Failed reads
 * travel up as error texts, while absent or blocked values leave the current setting in place.
 */
#include "apps/korvaine/src/document/usd/usd_material.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <unordered_set>

#include "apps/korvaine/src/color_space/srgb_tables.h"
#include "apps/korvaine/src/document/usd/usd_traverse.h"
#include "formats/usd/shade.h"
#include "libs/base/text.h"

namespace korvaine::document {
namespace {

using usd::PreviewInput;
using Kind = usd::PreviewInput::Kind;

// Indices into PreviewSurface::inputs (the order of usd::preview_input_names).
enum Input : std::size_t {
  // The gaps are slots this code does not read. Each value indexes the inputs array directly, so
  // renumbering one would silently read a different input.
  diffuse_color = 0,
  emissive_color = 1,
  specular_color = 2,
  metallic = 3,
  roughness = 4,
  opacity = 7,
  ior = 9,
  normal = 10,
};

// The first text value among the attributes producing `input`, or nothing.
base::Result<std::optional<std::string>> first_text_value(const usd::Attribute& input,
                                                          const char* resolve_text,
                                                          const char* read_text) {
  auto producers = usd::value_producing_attributes(input);
  if (!producers.ok()) return base::make_error(std::string(resolve_text) + producers.error());
  for (const usd::Attribute& producer : *producers) {
    std::optional<usd::Value> value = producer.value();
    // A missing or blocked value moves on to the next producer, but a value that is not text ends
    // the search with an error.
    if (!value || value->is_block()) continue;
    auto text = value->as_text();
    if (!text.ok()) return base::make_error(std::string(read_text) + text.error());
    return std::optional<std::string>(std::string(*text));
  }
  return std::optional<std::string>();
}

// The shader that produces `attribute` when it is a Shader.
std::optional<usd::Prim> producing_shader(const usd::Attribute& attribute) {
  usd::Prim prim = attribute.prim();
  if (!prim.is_a("Shader")) return std::nullopt;
  return prim;
}

// False means either another ID or a failed read, and the text in `error` is what tells them
// apart. It is never cleared here, so the caller must pass an empty string and stop at the first
// failure.
bool id_is(const usd::Prim& shader, std::string_view id, std::string& error,
           const std::string& error_text) {
  auto read = usd::shader_id(shader);
  if (!read.ok()) {
    error = error_text + read.error();
    return false;
  }
  return *read && **read == id;
}

bool is_primvar_reader_id(std::string_view id) {
  // Whatever follows the prefix is accepted, so UsdPrimvarReader_float2 passes and so would a
  // reader of another value type.
  return id.size() > 16 && id.starts_with("UsdPrimvarReader_");
}

// The texture-coordinate primvar name the preview surface's textures read; "st" when none does.
base::Result<std::string> preview_primvar_name(const usd::Prim& surface) {
  // The order is a priority. The first input whose texture leads to a named reader decides the
  // primvar for the whole material, so a normal map on another coordinate set does not override
  // the one used by diffuseColor.
  static constexpr std::string_view searched[] = {"diffuseColor", "emissiveColor", "normal",
                                                  "roughness",    "metallic",      "specularColor",
                                                  "glossiness",   "opacity"};
  std::string error;
  for (std::string_view input_name : searched) {
    std::optional<usd::Attribute> input = shader_input_attribute(surface, input_name);
    if (!input) continue;
    auto producers = usd::value_producing_attributes(*input);
    if (!producers.ok()) {
      return base::make_error("could not resolve preview surface " + std::string(input_name) +
                              ": " + producers.error());
    }
    for (const usd::Attribute& producer : *producers) {
      std::optional<usd::Prim> texture = producing_shader(producer);
      if (!texture) continue;
      // A shader of another kind is passed over, while an ID that could not be read stops the
      // search.
      if (!id_is(*texture, "UsdUVTexture", error, "could not inspect preview texture ID: ")) {
        if (!error.empty()) return base::make_error(error);
        continue;
      }
      std::optional<usd::Attribute> st = shader_input_attribute(*texture, "st");
      if (!st) continue;
      auto coordinates = usd::value_producing_attributes(*st);
      if (!coordinates.ok())
        return base::make_error("could not resolve preview texture coordinates: " +
                                coordinates.error());
      for (const usd::Attribute& coordinate : *coordinates) {
        std::optional<usd::Prim> node = producing_shader(coordinate);
        if (!node) continue;
        auto id = usd::shader_id(*node);
        if (!id.ok()) return base::make_error("could not inspect USD UV node ID: " + id.error());
        // A 2D transform may sit between the texture and its primvar reader. One such node is
        // stepped over through its `in` input, looking at the first producer alone; the
        // transform's own values are not read.
        if (*id && **id == "UsdTransform2d") {
          if (std::optional<usd::Attribute> in = shader_input_attribute(*node, "in")) {
            auto inner = usd::value_producing_attributes(*in);
            if (!inner.ok())
              return base::make_error("could not resolve USD UV transform: " + inner.error());
            if (!inner->empty()) {
              if (std::optional<usd::Prim> reader = producing_shader(inner->front())) node = reader;
            }
          }
          // The node may have been replaced by the reader, so its ID is read again. If nothing
          // feeds `in`, the node is still the transform and fails the reader test below.
          id = usd::shader_id(*node);
          if (!id.ok())
            return base::make_error("could not inspect USD primvar reader ID: " + id.error());
        }
        if (!*id || !is_primvar_reader_id(**id)) continue;
        std::optional<usd::Attribute> varname = shader_input_attribute(*node, "varname");
        if (!varname) continue;
        auto name = first_text_value(
            *varname, "could not resolve USD primvar name: ", "could not read USD primvar name: ");
        if (!name.ok()) return std::move(name).take_error();
        // A reader whose varname gives no text does not end the search; the remaining coordinates,
        // producers and inputs are still tried.
        if (*name) return std::move(**name);
      }
    }
  }
  return std::string("st");
}

float clamped(float v, float lo, float hi) {
  return std::clamp(v, lo, hi);
}

// Alpha is fixed at 255 because opacity is kept in a separate field of the surface.
Rgba8 srgb_color(const std::array<float, 3>& c) {
  return {linear_to_srgb_byte(c[0]), linear_to_srgb_byte(c[1]), linear_to_srgb_byte(c[2]), 255};
}

// Scales linearly, without the sRGB curve that srgb_color applies: 0.5 becomes 128 here but 188
// there. The specular colour uses this form.
std::uint8_t scaled_byte(float v) {
  return static_cast<std::uint8_t>(std::lround(clamped(v, 0.0f, 1.0f) * 255.0f));
}

// The pointer refers into the given input, so it is valid only while the preview surface that
// holds that input is alive.
const std::string* texture_of(const PreviewInput& input) {
  return input.kind == Kind::texture ? &input.texture_file : nullptr;
}

// ---- MaterialX ----

using VisitedPaths = std::unordered_set<std::string>;

// Searches depth first from a prim through its connections until some prim carries a readable
// inputs:file. The visited set ends cycles and is also the budget: once 64 prims have been
// entered, further branches give nothing, which the caller sees as no texture and not as an error.
base::Result<std::optional<std::string>> find_materialx_image_file(const usd::Stage& stage,
                                                                   const usd::Path& path,
                                                                   VisitedPaths& visited) {
  if (visited.size() > 63) return std::optional<std::string>();
  if (!visited.insert(path.text()).second) return std::optional<std::string>();
  std::optional<usd::Prim> prim = stage.prim_at(path);
  if (!prim)
    return base::make_error("could not inspect MaterialX graph: no prim at " + path.text());
  if (std::optional<usd::Attribute> file = prim->attribute("inputs:file")) {
    // The prim's own file wins over anything connected to it. A value that is not text is not an
    // error here; the search goes on through the connections.
    if (std::optional<usd::Value> value = file->value(); value && !value->is_block()) {
      auto text = value->as_text();
      if (text.ok()) return std::optional<std::string>(std::string(*text));
    }
  }
  // Connections of all authored attributes are followed, not just those feeding the wanted output,
  // so with several images in a graph the attribute order decides which one is found.
  for (const usd::Attribute& attribute : prim->authored_attributes()) {
    for (const usd::Path& target : attribute.connections()) {
      auto found = find_materialx_image_file(stage, target.prim_path(), visited);
      // An error and a hit both end the search; only an empty result moves on to the next
      // connection.
      if (!found.ok() || *found) return found;
    }
  }
  return std::optional<std::string>();
}

base::Result<std::optional<std::string>> resolve_materialx_input_texture(const usd::Stage& stage,
                                                                         const usd::Prim& shader,
                                                                         std::string_view input) {
  std::optional<usd::Attribute> attribute = shader.attribute(input);
  if (!attribute) return std::optional<std::string>();
  // The set is shared by the connections of one input but starts empty for the next input.
  // Otherwise roughness and metallic reading the same image node would leave the second without a
  // texture.
  VisitedPaths visited;
  for (const usd::Path& target : attribute->connections()) {
    auto found = find_materialx_image_file(stage, target.prim_path(), visited);
    if (!found.ok() || *found) return found;
  }
  return std::optional<std::string>();
}

// An optional value of the shader's input read with `read`; errors become `text` + reason.
template <class Read>
auto optional_input(const usd::Prim& shader, std::string_view name, const char* text, Read read)
    -> base::Result<
        std::optional<std::remove_cvref_t<decltype(*read(std::declval<const usd::Value&>()))>>> {
  using T = std::remove_cvref_t<decltype(*read(std::declval<const usd::Value&>()))>;
  // A missing attribute, a missing value and a blocked value all give nothing, which lets the
  // caller keep its default. Only a value that `read` rejects is an error.
  std::optional<usd::Attribute> attribute = shader.attribute(name);
  if (!attribute) return std::optional<T>();
  std::optional<usd::Value> value = attribute->value();
  if (!value || value->is_block()) return std::optional<T>();
  auto read_value = read(*value);
  if (!read_value.ok()) return base::make_error(text + read_value.error());
  return std::optional<T>(*read_value);
}

auto as_float = [](const usd::Value& v) { return v.as_float(); };
auto as_color = [](const usd::Value& v) { return v.as_color3(); };

base::Result<UsdBoundMaterial> read_materialx_material(const usd::Stage& stage,
                                                       const usd::Path& material_path,
                                                       SurfaceMaterial3d surface) {
  // The early returns below hand back this starting surface with no error. The coordinate name
  // stays "st", since the graph is not searched for a primvar reader.
  UsdBoundMaterial bound{"st", std::move(surface)};
  // A binding to a material that does not exist binds nothing.
  std::optional<usd::Prim> material = stage.prim_at(material_path);
  if (!material) return bound;
  std::optional<usd::Attribute> output = material->attribute("outputs:mtlx:surface");
  if (!output) return bound;
  const std::vector<usd::Path> connections = output->connections();
  if (connections.empty()) return bound;
  // Only the first connection of the surface output is followed.
  std::optional<usd::Prim> node = stage.prim_at(connections.front().prim_path());
  if (!node)
    return base::make_error("could not read MaterialX surface: no prim at " +
                            connections.front().text());
  // The text is copied out: the value it views ends with the read.
  auto id = optional_input(*node, "info:id", "could not read MaterialX surface ID: ",
                           [](const usd::Value& v) -> base::Result<std::string> {
                             auto text = v.as_text();
                             if (!text.ok()) return std::move(text).take_error();
                             return std::string(*text);
                           });
  if (!id.ok()) return std::move(id).take_error();
  // Any other surface shader leaves the base surface as it is instead of failing the import.
  if (!*id || **id != "ND_UsdPreviewSurface_surfaceshader") return bound;

  SurfaceMaterial3d& s = bound.surface;
  struct Slot {
    const char* input;
    TextureName SurfaceMaterial3d::*field;
  };
  static constexpr Slot slots[] = {{"inputs:diffuseColor", &SurfaceMaterial3d::diffuse_texture},
                                   {"inputs:normal", &SurfaceMaterial3d::normal_texture},
                                   {"inputs:roughness", &SurfaceMaterial3d::roughness_texture},
                                   {"inputs:metallic", &SurfaceMaterial3d::metallic_texture}};
  for (const Slot& slot : slots) {
    auto found = resolve_materialx_input_texture(stage, *node, slot.input);
    if (!found.ok()) return std::move(found).take_error();
    // An input without an image assigns nothing as well, so a texture name already present in the
    // base surface is cleared.
    s.*(slot.field) = std::move(*found);
  }
  s.texture_blend = s.diffuse_texture ? 1.0f : 0.0f;
  // A textured input gets a neutral constant, white for the colour and 1 for roughness and
  // metallic, and its authored constant is not read.
  if (s.diffuse_texture) {
    s.base_color = {255, 255, 255, 255};
  } else {
    auto color = optional_input(*node, "inputs:diffuseColor",
                                "could not read MaterialX diffuse color: ", as_color);
    if (!color.ok()) return std::move(color).take_error();
    if (*color) {
      s.base_color = srgb_color(**color);
      s.is_default = false;
    }
  }
  if (s.roughness_texture) {
    s.roughness = 1.0f;
  } else {
    auto value =
        optional_input(*node, "inputs:roughness", "could not read MaterialX roughness: ", as_float);
    if (!value.ok()) return std::move(value).take_error();
    // The floor of 0.04 means an authored roughness of 0 is stored as 0.04.
    if (*value) s.roughness = clamped(**value, 0.04f, 1.0f);
  }
  if (s.metallic_texture) {
    s.metallic = 1.0f;
  } else {
    auto value =
        optional_input(*node, "inputs:metallic", "could not read MaterialX metallic: ", as_float);
    if (!value.ok()) return std::move(value).take_error();
    if (*value) s.metallic = clamped(**value, 0.0f, 1.0f);
  }
  auto value =
      optional_input(*node, "inputs:opacity", "could not read MaterialX opacity: ", as_float);
  if (!value.ok()) return std::move(value).take_error();
  // Opacity multiplies the base surface's value instead of replacing it: 0.5 in the base and 0.5
  // authored give 0.25.
  if (*value) s.opacity *= clamped(**value, 0.0f, 1.0f);
  // The inspector shows what the renderer uses: the description follows the finished record.
  // Its name stays absent, which keeps the preview-surface texture pass off this material.
  Material3d authored = authored_material_from_surface(s);
  authored.workflow = MaterialWorkflow3d::MetallicRoughness;
  s.authored = std::make_shared<const Material3d>(std::move(authored));
  return bound;
}

// The material path bound to the prim, or nothing.
std::optional<usd::Path> bound_material_path(const usd::Stage& stage, const usd::Prim& prim) {
  static constexpr std::string_view binding_api[] = {"MaterialBindingAPI"};
  // With the binding API on the prim, the library's answer is final, even when it is nothing.
  // Without it, the loop below looks for a plain material:binding relationship on the prim's
  // ancestor paths.
  if (prim_as_any_type(stage, prim.path(), binding_api)) return usd::bound_material(prim);
  for (const usd::Path& path : prim.path().ancestors()) {
    std::optional<usd::Prim> at = stage.prim_at(path);
    if (!at) continue;
    std::optional<usd::Relationship> relationship = at->relationship("material:binding");
    if (!relationship) continue;
    std::vector<usd::Path> targets = relationship->targets();
    // A relationship with no target or with several is ambiguous and is passed over; the search
    // continues with the next path.
    if (targets.size() == 1) return targets.front();
  }
  return std::nullopt;
}

}  // namespace

std::uint8_t linear_to_srgb_byte(float linear) {
  // Clamping before encoding keeps the rounded result within a byte: 0.5 encodes to about 0.735
  // and is stored as 188, and anything above 1 is stored as 255.
  const double encoded =
      color_space::srgb_encode(std::clamp(static_cast<double>(linear), 0.0, 1.0));
  return static_cast<std::uint8_t>(std::lround(encoded * 255.0));
}

std::optional<usd::Prim> shader_prim_at(const usd::Stage& stage, const usd::Path& path) {
  return prim_as_type(stage, path, "Shader");
}

std::optional<usd::Attribute> shader_input_attribute(const usd::Prim& shader,
                                                     std::string_view name) {
  return shader.attribute("inputs:" + std::string(name));
}

// Follows the input to the first UsdUVTexture that has a file text. A texture with no file
// attribute or no file value is skipped, and the next producer is tried.
base::Result<std::optional<std::string>> read_input_texture_file(const usd::Prim& shader,
                                                                 std::string_view name) {
  const std::string n(name);
  std::optional<usd::Attribute> input = shader_input_attribute(shader, name);
  if (!input) return std::optional<std::string>();
  auto producers = usd::value_producing_attributes(*input);
  if (!producers.ok())
    return base::make_error("could not resolve USD " + n + " input: " + producers.error());
  std::string error;
  for (const usd::Attribute& producer : *producers) {
    std::optional<usd::Prim> texture = producing_shader(producer);
    if (!texture) continue;
    if (!id_is(*texture, "UsdUVTexture", error, "could not inspect USD " + n + " texture ID: ")) {
      if (!error.empty()) return base::make_error(error);
      continue;
    }
    std::optional<usd::Attribute> file = shader_input_attribute(*texture, "file");
    if (!file) continue;
    const std::string resolve = "could not resolve USD " + n + " texture file: ";
    const std::string read = "could not read USD " + n + " texture file: ";
    auto text = first_text_value(*file, resolve.c_str(), read.c_str());
    if (!text.ok() || *text) return text;
  }
  return std::optional<std::string>();
}

// The whole reference is searched, folders included, so "textures/Diffuse/wood.png" matches as
// well as "wood_Albedo.png".
bool looks_like_base_color_name(std::string_view reference) {
  const std::string lower = base::ascii_lowercase(reference);
  for (std::string_view word : {"basecolor", "base_color", "albedo", "diffuse"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// The base surface is taken by value, changed in place and moved into the result. Without a
// binding it comes back untouched, with the coordinate name "st".
base::Result<UsdBoundMaterial> usd_material_binding(const usd::Stage& stage,
                                                    const usd::Path& prim_path,
                                                    SurfaceMaterial3d base) {
  std::optional<usd::Prim> prim = stage.prim_at(prim_path);
  if (!prim)
    return base::make_error("could not inspect material binding: no prim at " + prim_path.text());
  std::optional<usd::Path> material_path = bound_material_path(stage, *prim);
  if (!material_path) return UsdBoundMaterial{"st", std::move(base)};
  // Cleared before the material is read, so a prim whose binding leads to nothing usable still no
  // longer counts as having the default material.
  base.is_default = false;

  auto preview = usd::read_preview_surface(stage, *material_path);
  if (!preview.ok()) {
    return base::make_error("could not read preview material " + material_path->text() + ": " +
                            preview.error());
  }
  if (!*preview) return read_materialx_material(stage, *material_path, std::move(base));
  const usd::PreviewSurface& p = **preview;
  const auto& in = p.inputs;

  std::string primvar = "st";
  // A missing shader is tolerated at this point and merely leaves "st"; the later lookup of the
  // same path turns it into an error.
  if (std::optional<usd::Prim> surface = shader_prim_at(stage, p.shader)) {
    auto name = preview_primvar_name(*surface);
    if (!name.ok()) return std::move(name).take_error();
    primvar = std::move(*name);
  }

  SurfaceMaterial3d& s = base;
  // An emissive texture alone stands for the base colour; named like one, it is not emission.
  const std::string* diffuse = texture_of(in[diffuse_color]);
  bool emissive_is_base_color = false;
  // With no diffuse texture, "wood_albedo.png" on the emissive input becomes the base colour and
  // is not recorded as emission. "glow.png" is also shown as the base texture, but the mode
  // becomes unlit and the emission is still recorded below.
  if (!diffuse && texture_of(in[emissive_color])) {
    diffuse = texture_of(in[emissive_color]);
    if (looks_like_base_color_name(*diffuse)) {
      emissive_is_base_color = true;
    } else {
      s.texture_mode = TextureMode3d::Unlit;
    }
  }
  s.diffuse_texture = diffuse ? TextureName(*diffuse) : std::nullopt;
  s.texture_blend = diffuse ? 1.0f : 0.0f;
  auto reference = [](const PreviewInput& input) {
    return input.kind == Kind::texture ? TextureName(input.texture_file) : std::nullopt;
  };
  s.normal_texture = reference(in[normal]);
  s.roughness_texture = reference(in[roughness]);
  s.metallic_texture = reference(in[metallic]);
  s.uses_texture_alpha = in[opacity].kind == Kind::texture;
  s.opacity_texture = reference(in[opacity]);
  // When opacity and diffuse name the same file, the separate reference is dropped.
  // uses_texture_alpha and alpha_coverage stay set, so the material is still marked as taking
  // alpha from a texture.
  if (s.opacity_texture && diffuse && *s.opacity_texture == *diffuse) s.opacity_texture.reset();
  s.alpha_coverage = s.uses_texture_alpha;
  // A texture standing in from the emissive input counts here too, so a constant diffuse colour is
  // used only when no texture was chosen.
  if (diffuse) {
    s.base_color = {255, 255, 255, 255};
  } else if (in[diffuse_color].kind == Kind::constant) {
    s.base_color = srgb_color(in[diffuse_color].value);
  }
  if (in[specular_color].kind == Kind::constant) {
    const auto& c = in[specular_color].value;
    s.specular_color = {scaled_byte(c[0]), scaled_byte(c[1]), scaled_byte(c[2]), 255};
  }
  if (s.roughness_texture) {
    s.roughness = 1.0f;
  } else if (in[roughness].kind == Kind::constant) {
    s.roughness = clamped(in[roughness].value[0], 0.04f, 1.0f);
  }

  std::optional<usd::Prim> surface = shader_prim_at(stage, p.shader);
  if (!surface)
    return base::make_error("preview surface shader " + p.shader.text() + " is missing");
  auto workflow = optional_input(
      *surface, "inputs:useSpecularWorkflow",
      "could not read USD specular workflow: ", [](const usd::Value& v) { return v.as_integer(); });
  if (!workflow.ok()) return std::move(workflow).take_error();
  // An absent switch means the metallic workflow; any non-zero integer selects the specular one.
  const bool specular_workflow = *workflow && **workflow != 0;
  if (specular_workflow) {
    s.specular_texture = reference(in[specular_color]);
    // Glossiness has no slot among the indices above, so it is read straight from the shader.
    auto glossiness = read_input_texture_file(*surface, "glossiness");
    if (!glossiness.ok()) return std::move(glossiness).take_error();
    s.glossiness_texture = std::move(*glossiness);
    if (s.glossiness_texture) {
      s.roughness = 1.0f;
    } else {
      auto g = optional_input(*surface, "inputs:glossiness",
                              "could not read USD glossiness: ", as_float);
      if (!g.ok()) return std::move(g).take_error();
      // Glossiness is the inverse of roughness: 0.75 gives 0.25, and 1 gives the floor of 0.04.
      // This replaces the roughness set earlier; when no glossiness is authored, that earlier
      // value stands.
      if (*g) s.roughness = clamped(1.0f - **g, 0.04f, 1.0f);
    }
  }
  if (s.metallic_texture) {
    s.metallic = 1.0f;
  } else if (in[metallic].kind == Kind::constant) {
    s.metallic = clamped(in[metallic].value[0], 0.0f, 1.0f);
  }
  // As in the MaterialX reader, a constant scales the base opacity. A textured opacity leaves the
  // base value alone.
  if (in[opacity].kind == Kind::constant) s.opacity *= clamped(in[opacity].value[0], 0.0f, 1.0f);
  if (in[ior].kind == Kind::constant)
    s.index_of_refraction = clamped(in[ior].value[0], 1.0f, 10.0f);

  // Taken once the surface fields above are final. Where a value changes after this point, such as
  // the specular colour, it has to be set on both records.
  Material3d authored = authored_material_from_surface(s);
  // The name marks this as a preview-surface material for the texture pass, which is why the
  // MaterialX reader leaves its own description unnamed.
  authored.name = material_path->text();
  authored.workflow = specular_workflow ? MaterialWorkflow3d::SpecularGlossiness
                                        : MaterialWorkflow3d::MetallicRoughness;
  // White is the neutral factor beside a specular texture, so it replaces any constant colour in
  // both the description and the surface.
  if (s.specular_texture) {
    authored.base.specular_color = {1.0f, 1.0f, 1.0f};
    s.specular_color = {255, 255, 255, 255};
  }
  if (s.glossiness_texture) authored.base.glossiness = 1.0f;
  if (!emissive_is_base_color) {
    const PreviewInput& e = in[emissive_color];
    // A texture gets white as its factor, a constant is taken as it is without clamping, and
    // anything else means no emission.
    authored.emission.color = e.kind == Kind::texture    ? std::array<float, 3>{1.0f, 1.0f, 1.0f}
                              : e.kind == Kind::constant ? e.value
                                                         : std::array<float, 3>{0.0f, 0.0f, 0.0f};
    const auto& c = authored.emission.color;
    // Strength acts as a switch: exactly black gives 0, while any other colour, even (0.01, 0, 0),
    // gives 1 and carries its brightness in the colour itself.
    authored.emission.strength = c[0] == 0.0f && c[1] == 0.0f && c[2] == 0.0f ? 0.0f : 1.0f;
  }
  s.authored = std::make_shared<const Material3d>(std::move(authored));
  return UsdBoundMaterial{std::move(primvar), std::move(s)};
}

}  // namespace korvaine::document
