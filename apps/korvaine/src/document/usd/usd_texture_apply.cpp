/*
 * Connects scene meshes to their textures by following the inputs of each mesh's USD preview
 * surface back to images already present in the scene. For each material path the eight inputs are
 * resolved once into records (image, UV set and transform, channels, sampler, colour space) and
 * cached, then copied into every mesh that names that path. An image whose colour space does not
 * suit its input is replaced by a converted copy appended to the scene's textures, within a pixel
 * budget. Textures must therefore be in the scene before the call, under the names the shaders'
 * file references resolve to.
 */
#include "apps/korvaine/src/document/usd/usd_texture_apply.h"

#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "apps/korvaine/src/color_space/image_budget.h"
#include "apps/korvaine/src/color_space/srgb_tables.h"
#include "apps/korvaine/src/document/usd/usd_material.h"
#include "formats/usd/shade.h"

namespace korvaine::document {
namespace {

using ColorSpace = TextureColorSpace3d;

// The expected colour space has two uses: it is what an "auto" or unauthored source space resolves
// to, and the space settle_color_space converts towards.
struct InputRow {
  const char* name;
  std::vector<std::uint8_t> channels;
  ColorSpace expected;
};

// Row order is a contract. Records use the same indices, read_record treats 7 as opacity,
// read_records moves 6 to 0, and the two pointer arrays in usd_preview_material list their targets
// in this order.
const std::array<InputRow, 8>& input_table() {
  static const std::array<InputRow, 8> rows = {{
      {"diffuseColor", {0, 1, 2}, ColorSpace::Srgb},
      {"specularColor", {0, 1, 2}, ColorSpace::Srgb},
      {"glossiness", {0}, ColorSpace::Linear},
      {"roughness", {0}, ColorSpace::Linear},
      {"metallic", {0}, ColorSpace::Linear},
      {"normal", {0, 1, 2}, ColorSpace::Linear},
      {"emissiveColor", {0, 1, 2}, ColorSpace::Srgb},
      {"opacity", {0}, ColorSpace::Linear},
  }};
  return rows;
}

using Records = std::array<OptionalSlot, 8>;

// State shared by all materials of one call. Textures are only ever appended to the scene during
// it, so the indices in the lookup stay valid.
struct Pass {
  const usd::Stage& stage;
  Scene3d& scene;
  std::unordered_map<std::string, std::size_t> lookup;  // texture reference → index
  color_space::DecodedImageBudget budget;
};

// Has three outcomes: an error when the value cannot be read as asked, an empty optional when the
// input is absent, valueless or blocked, and otherwise the value. T should own its data, because
// the usd::Value it is read from ends with this function.
template <class T, class Read>
base::Result<std::optional<T>> typed_input(const usd::Prim& shader, std::string_view name,
                                           const std::string& text, Read read) {
  std::optional<usd::Attribute> attribute = shader_input_attribute(shader, name);
  if (!attribute) return std::optional<T>();
  std::optional<usd::Value> value = attribute->value();
  if (!value || value->is_block()) return std::optional<T>();
  auto typed = read(*value);
  if (!typed.ok()) return base::make_error(text + typed.error());
  return std::optional<T>(T(*typed));
}

base::Result<std::optional<std::string>> token_input(const usd::Prim& shader, std::string_view name,
                                                     const std::string& text) {
  return typed_input<std::string>(shader, name, text,
                                  [](const usd::Value& v) { return v.as_text(); });
}

// A value can also come from a prim that is not a shader, such as an interface input on a
// Material; callers treat that as no producer.
std::optional<usd::Prim> producer_shader(const usd::Attribute& attribute) {
  usd::Prim prim = attribute.prim();
  if (!prim.is_a("Shader")) return std::nullopt;
  return prim;
}

// uv_set, offset, rotation and scale from the texture's "st" input.
base::Result<void> read_coordinates(const usd::Prim& texture, TextureSlot3d& slot) {
  // Walks from st through an optional UsdTransform2d to a primvar reader and its varname. A
  // missing link is not an error: the walk stops and the slot keeps whatever was set so far,
  // defaults included.
  std::optional<usd::Attribute> st = shader_input_attribute(texture, "st");
  if (!st) return {};
  auto producers = usd::value_producing_attributes(*st);
  if (!producers.ok())
    return base::make_error("could not resolve USD texture coordinates: " + producers.error());
  if (producers->empty()) return {};
  std::optional<usd::Prim> node = producer_shader(producers->front());
  if (!node) return {};
  auto id = usd::shader_id(*node);
  if (!id.ok()) return base::make_error("could not read USD coordinate node ID: " + id.error());
  if (*id && **id == "UsdTransform2d") {
    auto pair = [](const usd::Value& v) { return v.as_float_pair(); };
    auto translation = typed_input<std::array<float, 2>>(
        *node, "translation", "could not read USD UV translation: ", pair);
    if (!translation.ok()) return std::move(translation).take_error();
    auto scale =
        typed_input<std::array<float, 2>>(*node, "scale", "could not read USD UV scale: ", pair);
    if (!scale.ok()) return std::move(scale).take_error();
    auto rotation = typed_input<float>(*node, "rotation", "could not read USD UV rotation: ",
                                       [](const usd::Value& v) { return v.as_float(); });
    if (!rotation.ok()) return std::move(rotation).take_error();
    if (*translation) slot.transform.offset = **translation;
    if (*scale) slot.transform.scale = **scale;
    // USD authors this angle in degrees and the slot takes radians: 90 becomes about 1.5708.
    if (*rotation) slot.transform.rotation = **rotation * 0.017453292f;
    // Steps over the transform so that node and id describe the reader behind it. The offset,
    // scale and rotation already stored survive even if nothing is connected here.
    std::optional<usd::Attribute> in = shader_input_attribute(*node, "in");
    if (!in) return {};
    auto inner = usd::value_producing_attributes(*in);
    if (!inner.ok())
      return base::make_error("could not resolve USD UV transform input: " + inner.error());
    if (inner->empty()) return {};
    node = producer_shader(inner->front());
    if (!node) return {};
    id = usd::shader_id(*node);
    if (!id.ok()) return base::make_error("could not read USD UV reader ID: " + id.error());
  }
  // Matching the prefix admits every reader type, for example UsdPrimvarReader_float2. A second
  // UsdTransform2d behind the first does not match and ends the walk.
  if (!*id || (*id)->size() <= 16 || !(*id)->starts_with("UsdPrimvarReader_")) return {};
  std::optional<usd::Attribute> varname = shader_input_attribute(*node, "varname");
  if (!varname) return {};
  auto names = usd::value_producing_attributes(*varname);
  if (!names.ok())
    return base::make_error("could not resolve USD UV primvar name: " + names.error());
  for (const usd::Attribute& producer : *names) {
    std::optional<usd::Value> value = producer.value();
    if (!value || value->is_block()) continue;
    auto text = value->as_text();
    if (!text.ok()) return base::make_error("could not read USD UV primvar name: " + text.error());
    const std::string_view name = *text;
    // The set number comes from the primvar name: "st" gives 0, "st1" gives 1, "st12" gives 12.
    // Names of another form, such as "UVMap" or "st_1", fall back to 0.
    slot.uv_set = 0;
    if (name.starts_with("st") && name != "st") {
      std::uint32_t number = 0;
      // Eleven characters leave at most nine digits after "st", so the stoull call below cannot
      // throw or overflow.
      bool digits = name.size() > 2 && name.size() <= 11;
      for (char c : name.substr(2)) {
        if (c < '0' || c > '9') digits = false;
      }
      if (digits) {
        const std::uint64_t parsed = std::stoull(std::string(name.substr(2)));
        if (parsed <= 0xFFFFFFFFull) number = static_cast<std::uint32_t>(parsed);
      }
      slot.uv_set = number;
    }
    // The first producer with a usable value decides; the loop goes on only past valueless or
    // blocked ones.
    break;
  }
  return {};
}

// The record of one input of shader `surface`, or nothing.
base::Result<OptionalSlot> read_record(Pass& pass, const usd::Prim& surface, std::size_t index) {
  const InputRow& row = input_table()[index];
  const std::string n = row.name;
  std::optional<usd::Attribute> input = shader_input_attribute(surface, n);
  if (!input) return OptionalSlot();
  auto producers = usd::value_producing_attributes(*input);
  if (!producers.ok())
    return base::make_error("could not resolve USD " + n + ": " + producers.error());
  for (const usd::Attribute& producer : *producers) {
    std::optional<usd::Prim> texture = producer_shader(producer);
    if (!texture) continue;
    auto id = usd::shader_id(*texture);
    if (!id.ok())
      return base::make_error("could not inspect USD " + n + " texture ID: " + id.error());
    if (!*id || **id != "UsdUVTexture") continue;
    auto reference = read_input_texture_file(surface, n);
    if (!reference.ok()) return std::move(reference).take_error();
    if (!*reference) continue;
    // An image that is not in the scene is no error; the input simply ends up without a record
    // unless a later producer supplies one.
    auto found = pass.lookup.find(**reference);
    if (found == pass.lookup.end()) continue;
    TextureSlot3d slot;
    slot.image = found->second;
    auto coordinates = read_coordinates(*texture, slot);
    if (!coordinates.ok()) return std::move(coordinates).take_error();
    auto space = token_input(*texture, "sourceColorSpace",
                             "could not read USD " + n + " source color space: ");
    if (!space.ok()) return std::move(space).take_error();
    if (!*space || **space == "auto") {
      slot.color_space = row.expected;
    } else if (**space == "sRGB") {
      slot.color_space = ColorSpace::Srgb;
    } else if (**space == "raw") {
      slot.color_space = ColorSpace::Linear;
    } else {
      return base::make_error("unsupported USD texture sourceColorSpace " + **space);
    }
    slot.channels = row.channels;
    // Opacity normally reads channel 0. When the connection comes from the texture's alpha output
    // it has to read the fourth channel instead.
    if (index == 7 && producer.path().text().ends_with(".outputs:a")) slot.channels = {3};
    auto sampler = read_uv_texture_sampler(*texture);
    if (!sampler.ok()) return std::move(sampler).take_error();
    slot.sampler = *sampler;
    return OptionalSlot(std::move(slot));
  }
  return OptionalSlot();
}

// Points a record whose colour space does not suit its input at a converted variant.
base::Result<void> settle_color_space(Pass& pass, TextureSlot3d& slot, ColorSpace expected) {
  if (slot.color_space == expected) return {};
  const bool alpha_only =
      !slot.channels.empty() && std::all_of(slot.channels.begin(), slot.channels.end(),
                                            [](std::uint8_t c) { return c == 3; });
  // Conversion leaves the fourth byte alone, so a slot that reads nothing but alpha needs a new
  // label and no new image.
  if (alpha_only) {
    slot.color_space = expected;
    return {};
  }
  // The derived name doubles as a cache key, for example "wood.png#korvaine-linear", so materials
  // that share an image also share its converted copy.
  const std::string key = pass.scene.textures[slot.image].name + "#korvaine-" +
                          (expected == ColorSpace::Srgb ? "srgb" : "linear");
  if (auto found = pass.lookup.find(key); found != pass.lookup.end()) {
    slot.image = found->second;
    slot.color_space = expected;
    return {};
  }
  // This reference points into the vector that grows below; push_back may reallocate it, so
  // everything needed from the source has to be read before then.
  const SceneTexture& source = pass.scene.textures[slot.image];
  // Asked before the pixels are copied, so a refusal costs no allocation and adds nothing to the
  // scene.
  auto admitted = pass.budget.admit(source.width, source.height, "USD texture color-space variants");
  if (!admitted.ok()) return std::move(admitted).take_error();
  // There are just 256 possible bytes, so the curve is evaluated once per value instead of per
  // pixel. Towards linear, 188 becomes 128; towards sRGB, 128 becomes 188.
  std::array<std::uint8_t, 256> table{};
  for (int v = 0; v < 256; ++v) {
    const double x = v / 255.0;
    const double mapped =
        expected == ColorSpace::Srgb ? color_space::srgb_encode(x) : color_space::srgb_decode(x);
    table[v] = static_cast<std::uint8_t>(std::min(255L, std::lround(mapped * 255.0)));
  }
  // Works on a copy because other slots may still use the original image. A texture without pixels
  // yields an empty variant.
  auto pixels = std::make_shared<std::vector<std::uint8_t>>(
      source.pixels ? *source.pixels : std::vector<std::uint8_t>{});
  // Pixels are four bytes wide; the inner loop converts the three colour bytes and skips alpha.
  for (std::size_t i = 0; i + 3 < pixels->size(); i += 4) {
    for (int c = 0; c < 3; ++c) (*pixels)[i + c] = table[(*pixels)[i + c]];
  }
  SceneTexture variant;
  variant.name = key;
  variant.width = source.width;
  variant.height = source.height;
  variant.pixels = std::move(pixels);
  pass.scene.textures.push_back(std::move(variant));
  const std::size_t index = pass.scene.textures.size() - 1;
  pass.lookup.emplace(key, index);
  slot.image = index;
  slot.color_space = expected;
  return {};
}

base::Result<Records> read_records(Pass& pass, const std::string& material_path) {
  Records records;
  auto path = usd::Path::parse(material_path);
  if (!path.ok())
    return base::make_error("invalid USD material path " + material_path + ": " + path.error());
  auto preview = usd::read_preview_surface(pass.stage, *path);
  if (!preview.ok())
    return base::make_error("could not read preview material " + material_path + ": " +
                            preview.error());
  // A material without a preview surface gives eight empty records, which the caller caches and
  // applies like any others.
  if (!*preview) return records;
  const usd::PreviewSurface& p = **preview;
  std::optional<usd::Prim> surface = shader_prim_at(pass.stage, p.shader);
  if (!surface) return base::make_error("missing USD surface " + p.shader.text());
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto record = read_record(pass, *surface, i);
    if (!record.ok()) return std::move(record).take_error();
    records[i] = std::move(*record);
  }
  using Kind = usd::PreviewInput::Kind;
  const usd::PreviewInput& diffuse = p.inputs[0];
  const usd::PreviewInput& emissive = p.inputs[1];
  // Handles materials that carry their base colour image on the emissive input, judged by its file
  // name. The two arrays are ordered differently: emissive is 1 in p.inputs but 6 in records.
  if (diffuse.kind != Kind::texture && emissive.kind == Kind::texture &&
      looks_like_base_color_name(emissive.texture_file)) {
    records[0] = std::move(records[6]);
    // Cleared explicitly, since moving from a slot need not empty it and the image would otherwise
    // also be emitted.
    records[6].reset();
  }
  // Runs after the move above, so each record is converted for the input it finally serves.
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!records[i]) continue;
    auto settled = settle_color_space(pass, *records[i], input_table()[i].expected);
    if (!settled.ok()) return std::move(settled).take_error();
  }
  return records;
}

}  // namespace

base::Result<Sampler3d> read_uv_texture_sampler(const usd::Prim& texture) {
  Sampler3d sampler;
  auto wrap = [&](const char* name, TextureWrap3d& out) -> base::Result<void> {
    auto token = token_input(texture, name, std::string("could not read USD ") + name + ": ");
    if (!token.ok()) return std::move(token).take_error();
    if (!*token) return {};
    // "black" has no counterpart among the wraps used here and is mapped to edge clamping;
    // unrecognised tokens become Repeat, while an unauthored one keeps the sampler's default.
    out = (**token == "clamp" || **token == "black") ? TextureWrap3d::ClampToEdge
          : **token == "mirror"                      ? TextureWrap3d::MirroredRepeat
                                                     : TextureWrap3d::Repeat;
    return {};
  };
  auto filter = [&](const char* name, TextureFilter3d& out,
                    bool minification) -> base::Result<void> {
    auto token = token_input(texture, name, std::string("could not read USD ") + name + ": ");
    if (!token.ok()) return std::move(token).take_error();
    if (!*token) return {};
    out = (**token).size() >= 7 && (**token).starts_with("nearest") ? TextureFilter3d::Nearest
                                                                    : TextureFilter3d::Linear;
    // "nearestMipmapLinear" gives Nearest with mipmaps, plain "linear" gives Linear without. The
    // magnification filter must not touch this flag.
    if (minification) sampler.mipmapped = (**token).find("Mipmap") != std::string::npos;
    return {};
  };
  // All four calls run, in this order, before the first result is checked; the earliest failure is
  // the one reported.
  for (auto r : {wrap("wrapS", sampler.wrap_s), wrap("wrapT", sampler.wrap_t),
                 filter("minFilter", sampler.min_filter, true),
                 filter("magFilter", sampler.mag_filter, false)}) {
    if (!r.ok()) return std::move(r).take_error();
  }
  return sampler;
}

base::Result<void> usd_preview_material(const usd::Stage& stage, Scene3d& scene,
                                        const UsdTextureApplyOptions& options) {
  Pass pass{stage, scene};
  // With duplicate names emplace keeps the first index. Images already in the scene count towards
  // the budget, so variants get only what remains; the product is 64-bit because 65536 × 65536
  // does not fit in 32.
  for (std::size_t i = 0; i < scene.textures.size(); ++i) {
    pass.lookup.emplace(scene.textures[i].name, i);
    pass.budget.admitted_pixels += std::uint64_t{scene.textures[i].width} * scene.textures[i].height;
  }
  pass.budget.budget_pixels =
      options.budget_pixels ? options.budget_pixels : color_space::decoded_image_budget_pixels();
  std::unordered_map<std::string, Records> materials;
  for (Mesh3d& mesh : scene.meshes) {
    SurfaceMaterial3d& surface = mesh.material;
    // The authored name is parsed as the USD material path, so meshes without one are left
    // untouched.
    if (!surface.authored || !surface.authored->name) continue;
    const std::string material_path = *surface.authored->name;
    auto found = materials.find(material_path);
    if (found == materials.end()) {
      auto records = read_records(pass, material_path);
      if (!records.ok()) return std::move(records).take_error();
      found = materials.emplace(material_path, std::move(*records)).first;
    }
    const Records& r = found->second;
    // Edits a clone and swaps it in at the end, so any other holder of the old material pointer
    // sees no change.
    auto authored = std::make_shared<Material3d>(clone_authored_material(*surface.authored));
    OptionalSlot* slots[8] = {&authored->base.color_map,      &authored->base.specular_color_map,
                              &authored->base.glossiness_map, &authored->base.roughness_map,
                              &authored->base.metalness_map,  &authored->surface.normal,
                              &authored->emission.texture,    &authored->surface.opacity};
    TextureName* references[8] = {&surface.diffuse_texture,
                                  &surface.specular_texture,
                                  &surface.glossiness_texture,
                                  &surface.roughness_texture,
                                  &surface.metallic_texture,
                                  &surface.normal_texture,
                                  nullptr,
                                  &surface.opacity_texture};
    // Empty records are written too, which clears a slot that held a texture before. A surface
    // reference is renamed only if it was already set, so that it follows the slot to a converted
    // variant; emission has no such reference, hence the null.
    for (std::size_t k = 0; k < 8; ++k) {
      *slots[k] = r[k];
      if (references[k] && r[k] && *references[k])
        *references[k] = scene.textures[r[k]->image].name;
    }
    surface.authored = std::move(authored);
  }
  return {};
}

}  // namespace korvaine::document
