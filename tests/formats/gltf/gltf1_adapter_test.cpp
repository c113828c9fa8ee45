// The glTF 1.0 rewrite, judged on the 2.0 document the layer's validation makes of it.
#include "formats/gltf/gltf1_adapter.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/formats/gltf/gltf1_fixtures.h"
#include "tests/support/hostile_bytes.h"

namespace korvaine::gltf {
namespace {

using json = nlohmann::json;
using testing::gltf1_binary;
using testing::gltf1_root;

Result<Document> rewrite_text(const json& root) {
  const std::string text = root.dump();
  auto parsed = rewrite_gltf1_text(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!parsed) return std::move(parsed).take_error();
  return validate_gltf(std::move(*parsed));
}

std::string text_error(const json& root) {
  auto document = rewrite_text(root);
  return document ? std::string() : document.error();
}

TEST(Gltf1Adapter, versions) {
  struct Case {
    json version;
    bool accepted;
  };
  const Case cases[] = {{"1.0.3", true}, {1, true},      {"1.0", true},  {1.0, false},
                        {"1.00", false}, {"2.0", false}, {"1.0.", true}, {"1.1", false}};
  for (const Case& c : cases) {
    json root = gltf1_root();
    root["asset"]["version"] = c.version;
    std::string error = text_error(root);
    if (c.accepted) {
      EXPECT_EQ(error, "") << c.version.dump();
    } else {
      EXPECT_EQ(error, "not a glTF 1.0 asset") << c.version.dump();
    }
  }
  json no_asset = gltf1_root();
  no_asset.erase("asset");
  EXPECT_EQ(text_error(no_asset), "not a glTF 1.0 asset");
  EXPECT_EQ(text_error(json::array()), "glTF 1.0 JSON root is not an object");
  const std::string broken = "{\"asset\": ";
  auto parsed = rewrite_gltf1_text(std::span(reinterpret_cast<const std::uint8_t*>(broken.data()), broken.size()));
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().rfind("could not parse glTF 1.0 JSON: ", 0), 0u) << parsed.error();
}

TEST(Gltf1Adapter, ids_strides_meshes_and_materials) {
  auto document = rewrite_text(gltf1_root());
  ASSERT_TRUE(document) << document.error();
  // Meshes by id in byte order: mesh_10 is 0, mesh_2 is 1; the node listing both gets a
  // third, merged mesh with their primitives in list order.
  ASSERT_EQ(document->meshes.size(), 3u);
  EXPECT_EQ(document->meshes[0].primitives.size(), 1u);
  EXPECT_EQ(document->meshes[2].primitives.size(), 2u);
  // Nodes by id: "child" is 0, "root" is 1.
  ASSERT_EQ(document->nodes.size(), 2u);
  EXPECT_EQ(document->nodes[1].mesh, 0u);  // root lists mesh_10 alone
  EXPECT_EQ(document->nodes[0].mesh, 2u);  // child lists mesh_2 then mesh_10
  EXPECT_FALSE(document->nodes[0].camera);  // its 1.0 camera went with the cameras
  EXPECT_EQ(document->nodes[1].children, (std::vector<std::uint32_t>{0}));
  ASSERT_EQ(document->scenes.size(), 1u);
  EXPECT_EQ(document->scene, 0u);
  // Accessors by id: nrm_a (stride 24), nrm_b (stride 24), pos (stride 12 = packed) and tri,
  // all but tri on view v_data (0). The two stride-24 accessors share one new view (2); the
  // packed one keeps its view.
  ASSERT_EQ(document->accessors.size(), 4u);
  ASSERT_EQ(document->buffer_views.size(), 3u);
  EXPECT_EQ(document->accessors[0].buffer_view, 2u);
  EXPECT_EQ(document->accessors[1].buffer_view, 2u);
  EXPECT_EQ(document->buffer_views[2].byte_stride, 24u);
  EXPECT_EQ(document->accessors[2].buffer_view, 0u);
  EXPECT_FALSE(document->buffer_views[0].byte_stride);
  // Materials: "flat" (diffuse array) is 0, "textured" (diffuse texture id) 1.
  ASSERT_EQ(document->materials.size(), 2u);
  const Material& flat = document->materials[0];
  EXPECT_EQ(flat.base_color_factor, (std::array<float, 4>{1, 0, 0, 1}));
  EXPECT_EQ(flat.metallic_factor, 0.0f);
  EXPECT_FLOAT_EQ(flat.roughness_factor, 0.85f);
  EXPECT_TRUE(flat.double_sided);
  EXPECT_EQ(flat.name, "flat red");
  const Material& textured = document->materials[1];
  ASSERT_TRUE(textured.base_color_texture);
  EXPECT_EQ(textured.base_color_texture->index, 0u);
  EXPECT_TRUE(textured.double_sided);
  ASSERT_EQ(document->textures.size(), 1u);
  EXPECT_EQ(document->textures[0].source, 0u);
  EXPECT_EQ(document->textures[0].sampler, 0u);
}

TEST(Gltf1Adapter, refused_structures) {
  struct Case {
    const char* name;
    void (*edit)(json&);
    const char* error;
  };
  const Case cases[] = {
      {"missing image id", [](json& r) { r["textures"]["tex"]["source"] = "nowhere"; },
       "missing glTF 1.0 images reference: nowhere"},
      {"missing accessor id", [](json& r) { r["meshes"]["mesh_2"]["primitives"][0]["indices"] = "gone"; },
       "missing glTF 1.0 accessors reference: gone"},
      {"buffer not an object", [](json& r) { r["buffers"]["buf"] = 3; }, "invalid glTF 1.0 buffer"},
      {"view not an object", [](json& r) { r["bufferViews"]["v_pos"] = "x"; }, "invalid glTF 1.0 buffer view"},
      {"accessor not an object", [](json& r) { r["accessors"]["pos"] = json::array(); }, "invalid glTF 1.0 accessor"},
      {"strided accessor without view",
       [](json& r) { r["accessors"]["nrm_a"].erase("bufferView"); }, "strided glTF 1.0 accessor has no buffer view"},
      {"texture not an object", [](json& r) { r["textures"]["tex"] = 1; }, "invalid glTF 1.0 texture"},
      {"mesh without primitives", [](json& r) { r["meshes"]["mesh_2"].erase("primitives"); },
       "missing glTF 1.0 mesh primitives"},
      {"primitive without attributes", [](json& r) { r["meshes"]["mesh_2"]["primitives"][0].erase("attributes"); },
       "missing glTF 1.0 attributes"},
      {"node not an object", [](json& r) { r["nodes"]["child"] = 5; }, "invalid glTF 1.0 node"},
      {"node meshes not a list", [](json& r) { r["nodes"]["child"]["meshes"] = "mesh_2"; },
       "invalid glTF 1.0 node meshes"},
      {"node mesh not an index", [](json& r) { r["nodes"]["child"]["meshes"] = {1.5, 0}; },
       "invalid glTF 1.0 mesh index"},
      {"merged mesh out of bounds", [](json& r) { r["nodes"]["child"]["meshes"] = {0, 7}; },
       "glTF 1.0 mesh index is out of bounds"},
  };
  for (const Case& c : cases) {
    json root = gltf1_root();
    c.edit(root);
    EXPECT_EQ(text_error(root), c.error) << c.name;
  }
  // A node with an empty mesh list gets no mesh; one with a camera id imports.
  json empty = gltf1_root();
  empty["nodes"]["child"]["meshes"] = json::array();
  auto document = rewrite_text(empty);
  ASSERT_TRUE(document) << document.error();
  EXPECT_FALSE(document->nodes[0].mesh);
  EXPECT_EQ(document->meshes.size(), 2u);
}

TEST(Gltf1Adapter, binary_containers) {
  auto rewrite = [](std::vector<std::uint8_t> bytes) {
    return rewrite_binary_gltf1(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)));
  };
  std::vector<std::uint8_t> file = gltf1_binary(gltf1_root());
  auto parsed = rewrite(file);
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_TRUE(parsed->bin_chunk);
  auto document = validate_gltf(std::move(*parsed));
  ASSERT_TRUE(document) << document.error();
  ASSERT_EQ(document->buffers.size(), 1u);
  EXPECT_FALSE(document->buffers[0].uri);
  // The binary image declared as a GIF starts with the PNG signature.
  ASSERT_EQ(document->images.size(), 1u);
  EXPECT_EQ(document->images[0].mime_type, "image/png");
  EXPECT_TRUE(document->images[0].buffer_view);
  EXPECT_FALSE(document->images[0].uri);
  // The length field one byte short of the file.
  std::vector<std::uint8_t> short_length = file;
  short_length[8] = static_cast<std::uint8_t>(short_length[8] - 1);
  EXPECT_EQ(rewrite(short_length).error(), "invalid binary glTF 1.0 length");
  std::vector<std::uint8_t> magic = file;
  magic[0] = 'x';
  EXPECT_EQ(rewrite(magic).error(), "invalid binary glTF 1.0 header");
  // Every truncation is refused with a header or length text, never a crash.
  for (std::size_t size = 0; size < file.size(); ++size) {
    std::vector<std::uint8_t> cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(size));
    auto result = rewrite(cut);
    ASSERT_FALSE(result) << size;
    EXPECT_TRUE(result.error() == "invalid binary glTF 1.0 header" || result.error() == "invalid binary glTF 1.0 length")
        << size << ": " << result.error();
  }
  // An image view past the body.
  json far = gltf1_root();
  file = gltf1_binary(far, 1u << 20);
  EXPECT_EQ(rewrite(file).error(), "glTF 1.0 image is out of bounds");
  json lost = gltf1_root();
  file = gltf1_binary(lost);
  json without_view = gltf1_root();
  auto unnamed = gltf1_binary(without_view, 0, "no_such_view");
  EXPECT_EQ(rewrite(unnamed).error(), "missing glTF 1.0 image buffer view");
}

TEST(Gltf1Adapter, hostile_bytes_are_refused_cleanly) {
  std::vector<std::uint8_t> file = gltf1_binary(gltf1_root());
  test_support::for_each_hostile_variant(file, [](const test_support::HostileVariant& variant) {
    auto parsed = rewrite_binary_gltf1(
        std::make_shared<const std::vector<std::uint8_t>>(variant.bytes.begin(), variant.bytes.end()));
    if (!parsed) {
      EXPECT_FALSE(parsed.error().empty()) << variant.label;
    }
    if (parsed) (void)validate_gltf(std::move(*parsed));
  });
}

}  // namespace
}  // namespace korvaine::gltf
