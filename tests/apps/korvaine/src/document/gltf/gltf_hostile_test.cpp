// Every truncation and a few corruptions of a small textured glTF, as GLB and as JSON text with
// a data URI: each one is refused with an error text or loads a valid scene.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/korvaine/src/document/gltf/gltf_import.h"
#include "tests/formats/gltf/gltf_writer.h"
#include "tests/formats/images/image_fixtures.h"
#include "tests/support/hostile_bytes.h"
#include "tests/support/refused_or_valid.h"
#include "tests/support/scene_invariants.h"

namespace korvaine::document {
namespace {

using gltf::testing::GltfWriter;
using json = nlohmann::json;

// An indexed quad with normals and texture coordinates, a textured material with an embedded
// 2×2 PNG, under a node with a transform.
GltfWriter textured_quad() {
  GltfWriter w;
  const std::vector<float> positions{0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
  const std::vector<float> normals{0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1};
  const std::vector<float> uvs{0, 0, 1, 0, 1, 1, 0, 1};
  const std::vector<std::uint16_t> indices{0, 1, 2, 0, 2, 3};
  json primitive;
  primitive["attributes"]["POSITION"] = w.add_data(positions, 5126, "VEC3", 3);
  primitive["attributes"]["NORMAL"] = w.add_data(normals, 5126, "VEC3", 3);
  primitive["attributes"]["TEXCOORD_0"] = w.add_data(uvs, 5126, "VEC2", 2);
  primitive["indices"] = w.add_data(indices, 5123, "SCALAR", 1);
  primitive["material"] = 0;
  w.push("meshes", {{"primitives", {primitive}}});
  w.push("nodes", {{"mesh", 0}, {"translation", {1, 2, 3}}});
  w.push("scenes", {{"nodes", {0}}});
  w.root["scene"] = 0;
  w.push("materials", {{"pbrMetallicRoughness", {{"baseColorTexture", {{"index", 0}}}}}});
  w.push("textures", {{"source", 0}});
  const auto png = test_images::png_bytes(test_images::pattern_image(images::PixelLayout::rgba8, 2, 2));
  const std::uint32_t view = w.add_view(png.data(), png.size());
  w.push("images", {{"bufferView", view}, {"mimeType", "image/png"}});
  return w;
}

void sweep(std::span<const std::uint8_t> valid) {
  {
    ImportedContent content = load_gltf_from_slice(valid);
    ASSERT_FALSE(content.failed()) << content.error;
    ASSERT_TRUE(content.scene);
    ASSERT_EQ(content.scene->meshes.size(), 1u);
    ASSERT_EQ(content.scene->textures.size(), 1u);
    test_support::expect_valid_scene(*content.scene);
  }
  std::size_t refused = 0;
  test_support::for_each_hostile_variant(valid, [&](const test_support::HostileVariant& v) {
    SCOPED_TRACE(v.label);
    refused += test_support::expect_refused_or_valid(load_gltf_from_slice(v.bytes)) ? 0 : 1;
  });
  EXPECT_GE(refused, valid.size());  // at least every truncation
}

TEST(GltfHostile, glb_variants_are_refused_or_load_a_valid_scene) {
  sweep(textured_quad().glb());
}

TEST(GltfHostile, json_text_variants_are_refused_or_load_a_valid_scene) {
  const std::string text = textured_quad().gltf_text();
  sweep(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace
}  // namespace korvaine::document

namespace korvaine::document {
namespace {

TEST(GltfHostile, bufferless_accessors_of_hundreds_of_millions_are_refused_before_expansion) {
  for (const char* name : {"N_gltf_bufferless_accessor_357M.gltf", "O_gltf_bufferless_4attrs_268M.gltf"}) {
    ImportedContent content = load_gltf_file(std::string(KORVAINE_HOSTILE_FIXTURES) + "/" + name);
    ASSERT_TRUE(content.failed()) << name;
    EXPECT_EQ(content.error, "glTF vertex count exceeds the safety limit of 16000000") << name;
  }
}

}  // namespace
}  // namespace korvaine::document
