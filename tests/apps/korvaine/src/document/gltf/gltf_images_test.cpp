#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "apps/korvaine/src/document/gltf/gltf_import.h"
#include "tests/formats/gltf/gltf_writer.h"
#include "tests/formats/images/image_fixtures.h"

#include "tests/support/temp_folder.h"

namespace korvaine::document {
namespace {

using gltf::testing::GltfWriter;
using json = nlohmann::json;
namespace fs = std::filesystem;

// A textured triangle in scene 0 whose base colour names texture 0 of image 0.
GltfWriter textured_writer() {
  GltfWriter w;
  std::vector<float> positions{0, 0, 0, 1, 0, 0, 0, 1, 0};
  std::vector<float> uvs{0, 0, 1, 0, 0, 1};
  json primitive;
  primitive["attributes"]["POSITION"] = w.add_data(positions, 5126, "VEC3", 3);
  primitive["attributes"]["TEXCOORD_0"] = w.add_data(uvs, 5126, "VEC2", 2);
  primitive["material"] = 0;
  w.push("meshes", {{"primitives", {primitive}}});
  w.push("nodes", {{"mesh", 0}});
  w.push("scenes", {{"nodes", {0}}});
  w.push("materials", {{"pbrMetallicRoughness", {{"baseColorTexture", {{"index", 0}}}}}});
  w.push("textures", {{"source", 0}});
  return w;
}

std::uint32_t add_view_image(GltfWriter& w, const std::vector<std::uint8_t>& bytes) {
  std::uint32_t view = w.add_view(bytes.data(), bytes.size());
  return w.push("images", {{"bufferView", view}, {"mimeType", "image/png"}});
}

using test_support::TempFolder;

TEST(GltfImages, embedded_png_becomes_the_base_texture) {
  images::Image rgba = test_images::pattern_image(images::PixelLayout::rgba8, 3, 2);
  GltfWriter w = textured_writer();
  add_view_image(w, test_images::png_bytes(rgba));
  auto glb = w.glb();
  ImportedContent content = load_gltf_from_slice(glb);
  ASSERT_FALSE(content.failed()) << content.error;
  const Scene3d& scene = *content.scene;
  ASSERT_FALSE(scene.textures.empty());
  EXPECT_EQ(scene.textures[0].name, "gltf-image-0");
  EXPECT_EQ(scene.textures[0].width, 3u);
  EXPECT_EQ(scene.textures[0].height, 2u);
  ASSERT_TRUE(scene.textures[0].pixels);
  EXPECT_EQ(*scene.textures[0].pixels, rgba.pixels);
  ASSERT_EQ(scene.meshes.size(), 1u);
  EXPECT_EQ(scene.meshes[0].material.diffuse_texture, std::optional<std::string>("gltf-image-0"));
}

TEST(GltfImages, file_images_beside_the_model) {
  TempFolder folder;
  // A 16-bit grey PNG: decoded as R16 and widened to RGBA8 by the conversion.
  images::Image grey = test_images::pattern_image(images::PixelLayout::grey16, 2, 2);
  folder.file("grey.png", test_images::png_bytes(grey));
  folder.file("garbage.png", {1, 2, 3, 4, 5, 6, 7, 8});
  fs::create_directory(folder.file("x", {}).parent_path() / "dir.png");
  struct Case {
    std::vector<std::string> uris;
    const char* message;  // a prefix; empty: imports
  };
  const Case cases[] = {
      {{"grey.png"}, ""},
      {{"grey.png", "missing.png"}, "could not import glTF image 1: "},
      {{"grey.png", "garbage.png"}, "could not import glTF image 1: "},
      {{"dir.png"}, "could not import glTF image 0: "},
      {{"http://example.invalid/a.png"}, "could not import glTF image 0: "},
  };
  for (const Case& c : cases) {
    GltfWriter w = textured_writer();
    for (const std::string& uri : c.uris) w.push("images", {{"uri", uri}});
    std::string text = w.root_with_buffer("model.bin").dump();
    folder.file("model.bin", w.bin);
    ImportedContent content =
        load_gltf_file(folder.file("model.gltf", std::vector<std::uint8_t>(text.begin(), text.end())));
    std::string error = content.failed() ? content.error : "";
    if (std::string(c.message).empty()) {
      ASSERT_EQ(error, "") << c.uris[0];
      const SceneTexture& texture = content.scene->textures.at(0);
      ASSERT_EQ(texture.width, 2u);
      ASSERT_TRUE(texture.pixels);
      std::uint16_t first = 0;
      std::memcpy(&first, grey.pixels.data(), 2);
      std::uint8_t v = static_cast<std::uint8_t>((first + 128) / 257);
      EXPECT_EQ(std::vector<std::uint8_t>(texture.pixels->begin(), texture.pixels->begin() + 4),
                (std::vector<std::uint8_t>{v, v, v, 255}));
    } else {
      EXPECT_EQ(error.rfind(c.message, 0), 0u) << c.uris.back() << ": " << error;
    }
  }
}

TEST(GltfImages, budget_admits_headers_in_order_before_decoding) {
  // Image 0 has a valid header but broken pixel data; image 1 exceeds the budget. The budget
  // refuses first because every header is admitted before any image is decoded.
  auto whole = test_images::png_bytes(test_images::pattern_image(images::PixelLayout::rgba8, 2, 2));
  std::vector<std::uint8_t> header_only = whole;
  const char idat[] = "IDAT";
  auto at = std::search(header_only.begin(), header_only.end(), idat, idat + 4);
  ASSERT_NE(at, header_only.end());
  std::fill(at + 4, header_only.end() - 12, 0xFF);  // the compressed data and its check value
  GltfWriter w = textured_writer();
  add_view_image(w, header_only);
  add_view_image(w, whole);
  auto parsed = gltf::parse_gltf(w.glb());
  ASSERT_TRUE(parsed.ok());
  auto bin = parsed->bin_chunk;
  auto document = gltf::validate_gltf(std::move(*parsed));
  ASSERT_TRUE(document.ok()) << document.error();
  auto buffers = gltf::import_gltf_buffers(*document, bin, std::nullopt);
  ASSERT_TRUE(buffers.ok()) << buffers.error();
  struct Case {
    std::uint64_t budget;
    const char* message;
  };
  const Case cases[] = {
      {7, "glTF textures require about "},   // 4 + 4 > 7
      {8, "could not import glTF image 0: "},  // both admitted; image 0 fails to decode
  };
  for (const Case& c : cases) {
    auto images = collect_gltf_image_data(*document, *buffers, std::nullopt, c.budget);
    ASSERT_FALSE(images.ok()) << c.budget;
    EXPECT_EQ(images.error().rfind(c.message, 0), 0u) << c.budget << ": " << images.error();
  }
  // Without the broken image, both fit exactly.
  GltfWriter fine = textured_writer();
  add_view_image(fine, whole);
  add_view_image(fine, whole);
  auto parsed_fine = gltf::parse_gltf(fine.glb());
  auto bin_fine = parsed_fine->bin_chunk;
  auto doc_fine = gltf::validate_gltf(std::move(*parsed_fine));
  ASSERT_TRUE(doc_fine.ok());
  auto buf_fine = gltf::import_gltf_buffers(*doc_fine, bin_fine, std::nullopt);
  ASSERT_TRUE(buf_fine.ok());
  auto images = collect_gltf_image_data(*doc_fine, *buf_fine, std::nullopt, 8);
  ASSERT_TRUE(images.ok()) << images.error();
  ASSERT_EQ(images->size(), 2u);
  EXPECT_EQ((*images)[1].format, GltfPixelFormat::R8G8B8A8);
  EXPECT_EQ((*images)[1].width, 2u);
  EXPECT_EQ((*images)[1].pixels.size(), 16u);
}

}  // namespace
}  // namespace korvaine::document
