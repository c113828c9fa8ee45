// Small glTF material fixtures written by the test-side glTF writer: one GLB per material
// workflow and per material extension, each a textured triangle whose material names its own
// 2 × 2 images. Every file is a valid glTF 2.0 asset (the validator test checks them): MIME
// types of buffer-view images, the attributes every binding needs, extensions listed as used.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/formats/gltf/gltf_writer.h"
#include "tests/formats/images/image_fixtures.h"

namespace korvaine::gltf::testing {

// Pairs a file stem with one complete GLB. Its images sit in buffer views inside the same bytes,
// so a fixture needs no companion files.
struct MaterialFixture {
  std::string name;  // file stem
  std::vector<std::uint8_t> glb;
};

namespace material_fixture_detail {

using json = nlohmann::json;

// A 2 × 2 RGBA image whose texels depend on `seed`, with alpha 255 except one texel.
inline images::Image texels(std::uint8_t seed) {
  // Alpha must start at 255 here, because the loop below skips every fourth byte.
  images::Image image = test_images::solid_rgba8(2, 2, 0, 0, 0, 255);
  for (std::size_t i = 0; i < image.pixels.size(); ++i) {
    // The cast keeps the low eight bits: seed 1 gives the first texel 37, 60, 83, while byte 14 of
    // seed 0 is 322 and is stored as 66. As 37 is odd, two different seeds differ in every colour
    // byte, so swapped images can be told apart.
    if (i % 4 != 3) image.pixels[i] = static_cast<std::uint8_t>(seed * 37 + i * 23);
  }
  // Byte 15 is the alpha of the fourth texel (3 * 4 + 3), an index that holds for a 2 × 2 RGBA
  // image. glTF reads alpha for the specular, sheen roughness, glossiness and diffuse transmission
  // factors, which would otherwise be constant across the image.
  image.pixels[15] = 128;
  return image;
}

// A triangle with normals, tangents and UV sets 0 to 2 (so that every texture binding of the
// fixtures has its attributes), with `material` when given, and `image_count` textures of as
// many PNG images, or WebP images when `webp` is set.
inline GltfWriter triangle(const json& material, int image_count, bool webp = false) {
  GltfWriter w;
  std::vector<float> positions{0, 0, 0, 1, 0, 0, 0, 1, 0};
  std::vector<float> normals{0, 0, 1, 0, 0, 1, 0, 0, 1};
  // Each tangent is +X with w = 1, perpendicular to the +Z normal and pointing along increasing U.
  // The fourth component gives the bitangent's sign.
  std::vector<float> tangents{1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1};
  std::vector<float> uvs{0, 0, 1, 0, 0, 1};
  json primitive;
  // Component type 5126 is float, and the last argument is the number of components per vertex: 9
  // / 3, 12 / 4 and 6 / 2 all give three vertices. The counts must agree across the attributes of
  // one primitive.
  primitive["attributes"]["POSITION"] =
      w.add_data(positions, 5126, "VEC3", 3);  // bounds: the writer's
  primitive["attributes"]["NORMAL"] = w.add_data(normals, 5126, "VEC3", 3);
  primitive["attributes"]["TANGENT"] = w.add_data(tangents, 5126, "VEC4", 4);
  // The three sets hold the same coordinates, so a binding may name set 0, 1 or 2 and still find
  // valid data.
  for (const char* set : {"TEXCOORD_0", "TEXCOORD_1", "TEXCOORD_2"}) {
    primitive["attributes"][set] = w.add_data(uvs, 5126, "VEC2", 2);
  }
  // A null material leaves out both the property and the array, which is how glTF asks for its
  // default material.
  if (!material.is_null()) {
    primitive["material"] = 0;
    w.root["materials"] = json::array({material});
  }
  // The zeros below are indices of the first mesh, node and scene, so these pushes rely on the
  // writer being fresh.
  w.push("meshes", {{"primitives", {primitive}}});
  w.push("nodes", {{"mesh", 0}});
  w.push("scenes", {{"nodes", {0}}});
  w.root["scene"] = 0;
  // Texture i uses image i, and image i is made from seed i, so an index in a material leads
  // straight to known texels.
  for (int i = 0; i < image_count; ++i) {
    images::Image image = texels(static_cast<std::uint8_t>(i));
    std::vector<std::uint8_t> bytes =
        webp ? test_images::webp_bytes(image) : test_images::png_bytes(image);
    std::uint32_t view = w.add_view(bytes.data(), bytes.size());
    // glTF requires a MIME type when an image comes from a buffer view, and it must match the
    // encoder chosen above.
    w.push("images", {{"bufferView", view}, {"mimeType", webp ? "image/webp" : "image/png"}});
    json texture{{"source", i}};
    // This replaces the core source instead of adding to it, so a WebP texture has no PNG
    // fallback.
    if (webp) texture = {{"extensions", {{"EXT_texture_webp", {{"source", i}}}}}};
    w.push("textures", texture);
  }
  return w;
}

// Leaves out texCoord when it is 0, the glTF default: tex(1) gives index alone, and tex(0, 2) adds
// texCoord 2.
inline json tex(int index, int tex_coord = 0) {
  json info{{"index", index}};
  if (tex_coord) info["texCoord"] = tex_coord;
  return info;
}

// Builds the file around the triangle. The caller keeps the arguments in step, as nothing here
// derives them from the material: `images` must exceed the highest texture index used, and `used`
// must name each extension that appears.
inline MaterialFixture fixture(std::string name, const json& material, int images,
                               std::vector<std::string> used = {}, bool webp = false) {
  GltfWriter w = triangle(material, images, webp);
  // glTF does not allow an empty extensionsUsed array, so the property is left out instead.
  if (!used.empty()) w.root["extensionsUsed"] = used;
  // Without a fallback source the extension has to be required. A required extension must also be
  // listed as used, so WebP callers pass its name in `used` as well.
  if (webp) w.root["extensionsRequired"] = {"EXT_texture_webp"};
  return {std::move(name), w.glb()};
}

}  // namespace material_fixture_detail

// Builds the whole set anew on each call. Names serve as file stems, so a new entry needs one of
// its own.
inline std::vector<MaterialFixture> gltf_material_fixtures() {
  using namespace material_fixture_detail;
  // Wraps one extension body as a material. Entries that need a second extension or core
  // properties add them to the returned object afterwards.
  auto ext = [](const char* name, json body) {
    return json{{"extensions", {{name, std::move(body)}}}};
  };
  std::vector<MaterialFixture> out;
  // The nullptr becomes a JSON null, which makes triangle() write no material.
  out.push_back(fixture("no_material", nullptr, 0));
  // Covers the core properties without extensions. Textures 0 to 4 each serve one slot, hence five
  // images. The normal and occlusion entries are written out because tex() cannot carry a scale or
  // strength.
  out.push_back(fixture("metallic_roughness",
                        {{"name", "core"},
                         {"pbrMetallicRoughness",
                          {{"baseColorFactor", {0.8, 0.5, 0.25, 1.0}},
                           {"baseColorTexture", tex(0)},
                           {"metallicFactor", 0.3},
                           {"roughnessFactor", 0.6},
                           {"metallicRoughnessTexture", tex(1)}}},
                         {"normalTexture", {{"index", 2}, {"scale", 0.5}}},
                         {"occlusionTexture", {{"index", 3}, {"strength", 0.8}}},
                         {"emissiveTexture", tex(4)},
                         {"emissiveFactor", {1.0, 0.5, 0.0}},
                         {"alphaMode", "MASK"},
                         {"alphaCutoff", 0.4},
                         {"doubleSided", true}},
                        5));
  out.push_back(
      fixture("specular_glossiness",
              ext("KHR_materials_pbrSpecularGlossiness", {{"diffuseFactor", {0.5, 0.6, 0.7, 1.0}},
                                                          {"diffuseTexture", tex(0)},
                                                          {"specularFactor", {0.2, 0.4, 0.6}},
                                                          {"glossinessFactor", 0.7},
                                                          {"specularGlossinessTexture", tex(1)}}),
              2, {"KHR_materials_pbrSpecularGlossiness"}));
  out.push_back(fixture("unlit",
                        [&] {
                          // The extension has no properties of its own, but its value must still
                          // be an object, not null. The colour texture stays in the core block,
                          // where unlit materials read it.
                          json m = ext("KHR_materials_unlit", json::object());
                          m["pbrMetallicRoughness"]["baseColorTexture"] = tex(0);
                          return m;
                        }(),
                        1, {"KHR_materials_unlit"}));
  out.push_back(fixture("specular",
                        ext("KHR_materials_specular", {{"specularFactor", 0.5},
                                                       {"specularTexture", tex(0)},
                                                       {"specularColorFactor", {0.9, 0.8, 0.7}},
                                                       {"specularColorTexture", tex(1)}}),
                        2, {"KHR_materials_specular"}));
  out.push_back(fixture(
      "clearcoat",
      ext("KHR_materials_clearcoat", {{"clearcoatFactor", 0.75},
                                      {"clearcoatTexture", tex(0)},
                                      {"clearcoatRoughnessFactor", 0.25},
                                      {"clearcoatRoughnessTexture", tex(1)},
                                      {"clearcoatNormalTexture", {{"index", 2}, {"scale", 0.5}}}}),
      3, {"KHR_materials_clearcoat"}));
  // The colour texture reads UV set 2, which is why the triangle carries a third set.
  out.push_back(fixture("sheen",
                        ext("KHR_materials_sheen", {{"sheenColorFactor", {0.9, 0.1, 0.2}},
                                                    {"sheenColorTexture", tex(0, 2)},
                                                    {"sheenRoughnessFactor", 0.4},
                                                    {"sheenRoughnessTexture", tex(1)}}),
                        2, {"KHR_materials_sheen"}));
  out.push_back(fixture("anisotropy",
                        ext("KHR_materials_anisotropy", {{"anisotropyStrength", 0.6},
                                                         {"anisotropyRotation", 0.5},
                                                         {"anisotropyTexture", tex(0)}}),
                        1, {"KHR_materials_anisotropy"}));
  // Thickness is in nanometres, and the texture's green channel interpolates from minimum to
  // maximum. The first texel of image 1 has green 60, so it gives 200 + 400 * 60 / 255, about 294.
  out.push_back(fixture("iridescence",
                        ext("KHR_materials_iridescence", {{"iridescenceFactor", 0.8},
                                                          {"iridescenceTexture", tex(0)},
                                                          {"iridescenceIor", 1.8},
                                                          {"iridescenceThicknessMinimum", 200},
                                                          {"iridescenceThicknessMaximum", 600},
                                                          {"iridescenceThicknessTexture", tex(1)}}),
                        2, {"KHR_materials_iridescence"}));
  out.push_back(fixture("transmission",
                        ext("KHR_materials_transmission",
                            {{"transmissionFactor", 0.5}, {"transmissionTexture", tex(0)}}),
                        1, {"KHR_materials_transmission"}));
  out.push_back(fixture("diffuse_transmission",
                        ext("KHR_materials_diffuse_transmission",
                            {{"diffuseTransmissionFactor", 0.4},
                             {"diffuseTransmissionTexture", tex(0)},
                             {"diffuseTransmissionColorFactor", {0.5, 0.9, 0.5}},
                             {"diffuseTransmissionColorTexture", tex(1)}}),
                        2, {"KHR_materials_diffuse_transmission"}));
  out.push_back(fixture("ior", ext("KHR_materials_ior", {{"ior", 20}}), 0, {"KHR_materials_ior"}));
  out.push_back(fixture("dispersion",
                        [&] {
                          json m = ext("KHR_materials_dispersion", {{"dispersion", 0.25}});
                          // Thickness defaults to 0, which means a thin wall without refraction
                          // inside, so dispersion needs a volume with real thickness to act on.
                          m["extensions"]["KHR_materials_volume"] = {{"thicknessFactor", 1.0}};
                          return m;
                        }(),
                        0, {"KHR_materials_dispersion", "KHR_materials_volume"}));
  out.push_back(
      fixture("volume",
              [&] {
                json m = ext("KHR_materials_volume", {{"thicknessFactor", 0.3},
                                                      {"thicknessTexture", tex(0)},
                                                      {"attenuationDistance", 2.5},
                                                      {"attenuationColor", {0.9, 0.8, 0.7}}});
                // Transmission defaults to 0; the factor of 1 lets light into the volume so that
                // attenuation has something to act on.
                m["extensions"]["KHR_materials_transmission"] = {{"transmissionFactor", 1.0}};
                return m;
              }(),
              1, {"KHR_materials_transmission", "KHR_materials_volume"}));
  out.push_back(
      fixture("emissive_strength",
              [&] {
                json m = ext("KHR_materials_emissive_strength", {{"emissiveStrength", 4.0}});
                // The strength multiplies this factor, whose default is black. Here the product is
                // 4.0, 3.6, 3.2; without this line it would be zero.
                m["emissiveFactor"] = {1.0, 0.9, 0.8};
                return m;
              }(),
              0, {"KHR_materials_emissive_strength"}));
  // The normal texture names set 1 while its transform names set 0. The transform's value takes
  // precedence, so a reader that ignores the override ends up on the wrong set.
  out.push_back(fixture(
      "texture_transform",
      {{"pbrMetallicRoughness",
        {{"baseColorTexture",
          {{"index", 0},
           {"extensions",
            {{"KHR_texture_transform", {{"offset", {0.5, 0.0}}, {"scale", {3, 3}}}}}}}}}},
       {"normalTexture",
        {{"index", 1},
         {"texCoord", 1},
         {"extensions",
          {{"KHR_texture_transform",
            {{"offset", {0.25, 0.5}}, {"rotation", 0.5}, {"scale", {2, 2}}, {"texCoord", 0}}}}}}}},
      2, {"KHR_texture_transform"}));
  // The final argument switches both images to WebP and routes their textures through the
  // extension.
  out.push_back(fixture("texture_webp",
                        {{"pbrMetallicRoughness",
                          {{"baseColorTexture", tex(0)}, {"metallicRoughnessTexture", tex(1)}}}},
                        2, {"EXT_texture_webp"}, true));
  return out;
}

}  // namespace korvaine::gltf::testing
