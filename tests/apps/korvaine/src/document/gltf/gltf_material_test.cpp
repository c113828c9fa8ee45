/*
 * Checks how glTF materials turn into SurfaceMaterial3d values, which notes their extensions
 * produce, and how packed textures are split into separate channel textures. Tests describe a
 * material as JSON, document_with() writes, parses and validates it, and the result goes to the
 * function under test. Pixels do not come from the document: a test that needs them passes
 * SceneTexture values whose names follow the "gltf-image-N" pattern. Splitting takes two steps,
 * first collecting requests from the document and then applying them to the base textures.
 */
#include <gtest/gtest.h>

#include "apps/korvaine/src/document/gltf/gltf_convert.h"
#include "tests/formats/gltf/gltf_writer.h"

namespace korvaine::document {
namespace {

using gltf::testing::GltfWriter;
using json = nlohmann::json;

// A validated document whose material 0 is `material`, over two textures of images 0 and 1
// (texture 1 with a nearest-filter, clamped sampler).
gltf::Document document_with(json material) {
  GltfWriter w;
  w.add_triangle_scene({0, 0, 0, 1, 0, 0, 0, 1, 0});
  // The URIs only fill the image entries; the tests supply no such files.
  w.root["images"] = {{{"uri", "a.png"}}, {{"uri", "b.png"}}};
  // In glTF these codes mean nearest magnification, nearest minification with nearest mip, clamp
  // to edge in S and mirrored repeat in T. The two wrap modes differ so that a swap of S and T
  // would show.
  w.root["samplers"] = {{{"magFilter", 9728}, {"minFilter", 9984}, {"wrapS", 33071}, {"wrapT", 33648}}};
  w.root["textures"] = {{{"source", 0}}, {{"source", 1}, {"sampler", 0}}};
  w.root["materials"] = {std::move(material)};
  auto parsed = gltf::parse_gltf(w.glb());
  // EXPECT is used because the ASSERT macros work only in functions returning void. Materials
  // passed in must therefore be ones the parser and validator accept.
  EXPECT_TRUE(parsed.ok());
  auto document = gltf::validate_gltf(std::move(*parsed));
  EXPECT_TRUE(document.ok()) << document.error();
  return std::move(*document);
}

// A 10 × 10 base texture "gltf-image-0" whose first `extreme` pixels have alpha 0 or 255 and
// the rest alpha 128.
std::vector<SceneTexture> alpha_texture(int extreme) {
  // 10 × 10 pixels of four bytes make 400; the colour bytes stay at 200.
  auto pixels = std::make_shared<std::vector<std::uint8_t>>(400, 200);
  // Extreme pixels alternate between 0 and 255, so 70 of them give 35 of each and leave 30 at 128.
  // With 100 pixels in total, the count is also the percentage.
  for (int i = 0; i < 100; ++i) (*pixels)[4 * i + 3] = i < extreme ? (i % 2 ? 255 : 0) : 128;
  return {SceneTexture{"gltf-image-0", pixels, 10, 10}};
}

// Shared by several tests as a starting point; with() copies it, so it stays unchanged.
const json base_texture{{"pbrMetallicRoughness", {{"baseColorTexture", {{"index", 0}}}}}};

// Applies a JSON merge patch to a copy: nested objects merge, arrays are replaced whole and a null
// removes its key. Adding alphaMode to base_texture thus keeps the texture.
json with(json a, const json& b) {
  a.merge_patch(b);
  return a;
}

TEST(GltfMaterial, alpha_heuristics) {
  struct Case {
    const char* name;
    const char* mode;
    int extreme_pixels;
    bool uses_texture_alpha;
    bool alpha_coverage;
  };
  // The first two cases pin the BLEND threshold: 70 extreme pixels in 100 count as coverage, 69 do
  // not. MASK gives coverage with no extreme pixels at all, and OPAQUE gives neither flag although
  // every texel has alpha 128.
  const Case cases[] = {
      {"blend 70 %", "BLEND", 70, true, true},
      {"blend 69 %", "BLEND", 69, true, false},
      {"opaque ignores texels", "OPAQUE", 0, false, false},
      {"mask", "MASK", 0, true, true},
  };
  for (const Case& c : cases) {
    gltf::Document d = document_with(with(base_texture, {{"alphaMode", c.mode}}));
    SurfaceMaterial3d m = convert_gltf_material(0, d, alpha_texture(c.extreme_pixels));
    EXPECT_EQ(m.uses_texture_alpha, c.uses_texture_alpha) << c.name;
    EXPECT_EQ(m.alpha_coverage, c.alpha_coverage) << c.name;
    EXPECT_EQ(m.diffuse_texture, "gltf-image-0") << c.name;
    EXPECT_EQ(m.texture_blend, 1) << c.name;
  }
  // A base texture that was not decoded counts as having alpha.
  gltf::Document d = document_with(with(base_texture, {{"alphaMode", "BLEND"}}));
  // The empty list leaves the converter no texels to examine.
  EXPECT_TRUE(convert_gltf_material(0, d, {}).uses_texture_alpha);
}

TEST(GltfMaterial, primitive_without_material) {
  gltf::Document d = document_with(base_texture);
  // An absent index and one past the end must behave alike: the document has only material 0, so 7
  // names nothing. Material 0 has a base texture and its pixels are supplied, so the checks also
  // show that the default borrows nothing from it.
  for (std::optional<std::uint32_t> index : {std::optional<std::uint32_t>(), std::optional<std::uint32_t>(7)}) {
    SurfaceMaterial3d m = convert_gltf_material(index, d, alpha_texture(0));
    EXPECT_TRUE(m.is_default);
    EXPECT_FALSE(m.authored);
    EXPECT_EQ(m.base_color, (Rgba8{255, 255, 255, 255}));
    // Roughness and metallic are both 1, the glTF defaults for these factors.
    EXPECT_EQ(m.roughness, 1);
    EXPECT_EQ(m.metallic, 1);
    EXPECT_EQ(m.opacity, 1);
    EXPECT_FALSE(m.diffuse_texture);
    EXPECT_FALSE(m.occlusion_texture || m.clearcoat_texture || m.clearcoat_roughness_texture ||
                 m.clearcoat_normal_texture || m.transmission_texture ||
                 m.diffuse_transmission_texture || m.thickness_texture);
    EXPECT_FALSE(gltf_material_extensions(index, d));
  }
}

TEST(GltfMaterial, transmission_ior_and_refraction) {
  gltf::Document d = document_with({{"extensions",
                                     {{"KHR_materials_transmission", {{"transmissionFactor", 0.5}}},
                                      {"KHR_materials_ior", {{"ior", 20}}}}}});
  SurfaceMaterial3d m = convert_gltf_material(0, d, {});
  // ASSERT stops the test here, because the following lines dereference authored.
  ASSERT_TRUE(m.authored);
  EXPECT_EQ(m.authored->alpha, AlphaMode3d::Refractive);
  EXPECT_TRUE(m.transmissive);
  // 0.5 * 255 is 127.5, which rounds up to 128; the alpha channel carries the same value.
  EXPECT_EQ(m.transmission_color, (Rgba8{128, 128, 128, 128}));
  // The flat field gives 10 for an authored 20, while the authored volume below keeps the number
  // from the file.
  EXPECT_EQ(m.index_of_refraction, 10);
  EXPECT_EQ(m.authored->volume.ior, 20);
}

TEST(GltfMaterial, texture_slots) {
  // One transform is used on two different slots below, to show that the slot decides where its
  // scale ends up.
  json transform{{"KHR_texture_transform", {{"scale", {2, 2}}, {"texCoord", 0}}}};
  // Two scales are in play: 0.5 is the strength of the normal map, and the 2, 2 inside the
  // transform stretches its UVs. Texture 1 is chosen because it has the sampler.
  gltf::Document on_normal = document_with(
      {{"normalTexture", {{"index", 1}, {"texCoord", 1}, {"scale", 0.5}, {"extensions", transform}}}});
  SurfaceMaterial3d m = convert_gltf_material(0, on_normal, {});
  // A transform on the normal texture sets the scale of the whole surface.
  EXPECT_EQ(m.surface_texture_scale, (std::array<float, 2>{2, 2}));
  EXPECT_EQ(m.normal_texture, "gltf-image-1");
  EXPECT_FLOAT_EQ(m.normal_strength, 0.5f);
  const TextureSlot3d& normal = *m.authored->surface.normal;
  EXPECT_EQ(normal.uv_set, 0u);  // the transform's texCoord wins
  EXPECT_EQ(normal.image, 1u);
  EXPECT_EQ(normal.channels, (std::vector<std::uint8_t>{0, 1, 2}));
  EXPECT_EQ(normal.sampler, (Sampler3d{TextureWrap3d::ClampToEdge, TextureWrap3d::MirroredRepeat,
                                       TextureFilter3d::Nearest, TextureFilter3d::Nearest, true,
                                       TextureFilter3d::Nearest}));

  gltf::Document on_base = document_with(
      {{"pbrMetallicRoughness", {{"baseColorTexture", {{"index", 0}, {"extensions", transform}}}}}});
  SurfaceMaterial3d b = convert_gltf_material(0, on_base, {});
  // On the base texture the same transform leaves the surface scale at 1, 1 and appears in the
  // colour map's own slot instead.
  EXPECT_EQ(b.surface_texture_scale, (std::array<float, 2>{1, 1}));
  EXPECT_EQ(b.authored->base.color_map->transform.scale, (std::array<float, 2>{2, 2}));
  EXPECT_EQ(b.authored->base.color_map->color_space, TextureColorSpace3d::Srgb);
}

TEST(GltfMaterial, notes) {
  const char* sheen_uv = "sheen texture uses unsupported TEXCOORD_2";
  const char* high_uv =
      "Texture UV sets above 0 on unrouted slots, or above 1 on routed slots, are imported but "
      "not sampled by the GPU";
  const char* specular =
      "KHR_materials_specular factor overrides on this material workflow are imported but not "
      "shaded";
  struct Case {
    const char* name;
    json material;
    std::vector<std::string> notes;
  };
  // Texture 0 has no sampler and texture 1 does, so the choice of index decides whether the
  // sampler note appears. A specular factor of 1 equals the glTF default and yields no note, while
  // 0.5 does; the transmission beside it adds none of its own. The last case stays on UV set 0 to
  // keep the UV notes out.
  const Case cases[] = {
      {"sheen on set 2",
       {{"extensions", {{"KHR_materials_sheen", {{"sheenColorTexture", {{"index", 0}, {"texCoord", 2}}}}}}}},
       {sheen_uv, high_uv}},
      {"specular factor 1 on metallic-roughness",
       {{"extensions", {{"KHR_materials_specular", {{"specularFactor", 1.0}}}}}}, {}},
      {"specular factor 0.5 with transmission",
       {{"extensions", {{"KHR_materials_specular", {{"specularFactor", 0.5}}},
                        {"KHR_materials_transmission", {{"transmissionFactor", 0.5}}}}}},
       {specular}},
      {"anisotropy",
       {{"extensions", {{"KHR_materials_anisotropy", {{"anisotropyStrength", 0.3}}}}}},
       {"KHR_materials_anisotropy shades direct light and approximates image-based reflections "
        "on indexed meshes with UVs; clearcoat remains isotropic"}},
      {"unrouted sampler",
       {{"extensions", {{"KHR_materials_sheen", {{"sheenRoughnessTexture", {{"index", 1}}}}}}}},
       {"Unrouted texture transforms or samplers are imported but not independently shaded"}},
  };
  for (const Case& c : cases) {
    auto authored = gltf_material_extensions(0, document_with(c.material));
    ASSERT_TRUE(authored) << c.name;
    // Compares whole lists, so an extra note, a missing one or a changed order fails.
    EXPECT_EQ(authored->unsupported_properties, c.notes) << c.name;
  }
}

TEST(GltfMaterial, specular_glossiness_workflow) {
  gltf::Document d = document_with(
      {{"extensions", {{"KHR_materials_pbrSpecularGlossiness",
                        {{"diffuseFactor", {1, 0, 0, 1}}, {"specularFactor", {0.5, 1, 2}},
                         {"glossinessFactor", 0.25}, {"specularGlossinessTexture", {{"index", 1}}}}}}}});
  SurfaceMaterial3d m = convert_gltf_material(0, d, {});
  EXPECT_EQ(m.base_color, (Rgba8{255, 0, 0, 255}));
  // 0.5 becomes 127.5 and rounds to 128; the factor 2 would be 510 and is held at 255.
  EXPECT_EQ(m.specular_color, (Rgba8{128, 255, 255, 255}));  // straight 0-255 scaling
  EXPECT_EQ(m.roughness, 1);  // a specular-glossiness texture gives roughness 1
  EXPECT_EQ(m.metallic, 0);
  // One packed image feeds three derived names, spelled as derive_gltf_channel_textures() produces
  // them in the test below.
  EXPECT_EQ(m.roughness_texture, "gltf-image-1-roughness");
  EXPECT_EQ(m.specular_texture, "gltf-image-1-specular");
  EXPECT_EQ(m.glossiness_texture, "gltf-image-1-glossiness");
  EXPECT_EQ(m.authored->workflow, MaterialWorkflow3d::SpecularGlossiness);
  // The factor survives in the authored data even though the flat roughness above does not reflect
  // it.
  EXPECT_FLOAT_EQ(m.authored->base.glossiness, 0.25f);
}

TEST(GltfMaterial, derived_channel_textures) {
  // Combines both workflows in one material so that each image is asked for several channels.
  gltf::Document d = document_with(
      {{"pbrMetallicRoughness", {{"metallicRoughnessTexture", {{"index", 0}}}}},
       {"occlusionTexture", {{"index", 1}}},
       {"extensions", {{"KHR_materials_pbrSpecularGlossiness", {{"specularGlossinessTexture", {{"index", 1}}}}},
                       {"KHR_materials_volume", {{"thickness", 1}, {"thicknessTexture", {{"index", 0}}}}}}}});
  GltfChannelRequests requests = gltf_channel_requests(d);
  // Two 2 × 2 images with known texels.
  auto texels = std::make_shared<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{
      10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150, 160});
  // Both images share one pixel buffer, so differences between results come from the channel
  // picked and not from the source.
  std::vector<SceneTexture> base{{"gltf-image-0", texels, 2, 2}, {"gltf-image-1", texels, 2, 2}};
  std::vector<SceneTexture> derived = derive_gltf_channel_textures(base, requests);
  std::vector<std::string> names;
  for (const auto& t : derived) names.push_back(t.name);
  // The order matters, since the checks below index into it: results are grouped by image, with
  // image 0 first.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "gltf-image-0-roughness", "gltf-image-0-metallic", "gltf-image-0-thickness",
                       "gltf-image-1-specular", "gltf-image-1-glossiness", "gltf-image-1-roughness",
                       "gltf-image-1-occlusion"}));
  // Eight bytes are two RGBA texels, here taken from sources 10, 20, 30, 40 and 50, 60, 70, 80.
  auto first_pixels = [&](std::size_t i) {
    return std::vector<std::uint8_t>(derived[i].pixels->begin(), derived[i].pixels->begin() + 8);
  };
  // Roughness is the green channel, repeated in RGB with alpha set to 255; metallic, next, is
  // blue.
  EXPECT_EQ(first_pixels(0), (std::vector<std::uint8_t>{20, 20, 20, 255, 60, 60, 60, 255}));
  EXPECT_EQ(first_pixels(1), (std::vector<std::uint8_t>{30, 30, 30, 255, 70, 70, 70, 255}));
  // Specular keeps all three colour channels and drops the source alpha, which holds the
  // glossiness checked next.
  EXPECT_EQ(first_pixels(3), (std::vector<std::uint8_t>{10, 20, 30, 255, 50, 60, 70, 255}));
  EXPECT_EQ(first_pixels(4), (std::vector<std::uint8_t>{40, 40, 40, 255, 80, 80, 80, 255}));
  // Roughness from a glossiness image is the inverted alpha: 255 - 40 = 215 and 255 - 80 = 175.
  EXPECT_EQ(first_pixels(5), (std::vector<std::uint8_t>{215, 215, 215, 255, 175, 175, 175, 255}));
  EXPECT_EQ(first_pixels(6), (std::vector<std::uint8_t>{10, 10, 10, 255, 50, 50, 50, 255}));
  // Derived textures stay 2 × 2 RGBA, 16 bytes, even when they carry a single channel.
  for (const auto& t : derived) EXPECT_EQ(t.pixels->size(), 16u);
}

}  // namespace
}  // namespace korvaine::document
