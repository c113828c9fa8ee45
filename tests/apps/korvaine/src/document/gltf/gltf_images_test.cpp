/*
 * Checks how the images of a glTF asset become scene textures, from buffer views, files beside the
 * model and data URIs, as PNG and as WebP. Each asset starts as a triangle whose texture names
 * image 0, and the images are pushed afterwards, so the order of the pushes decides their indices.
 * Five tests import a whole asset and compare texture names, sizes and pixels; the other two call
 * the parse, buffer and image steps directly to control the budget or to pass in a document that
 * validation would refuse. Refusals are recognised by their error text, often only by its
 * beginning, because the rest depends on the decoder or the system.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "apps/korvaine/src/document/gltf/gltf_import_internal.h"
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
  // The caller must push at least one image before writing the asset: texture 0 names source 0,
  // which nothing here creates. The three vertices are drawn without indices.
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

// Stores the encoded bytes in a buffer view of their own and returns the index of the new image.
// On a fresh textured_writer the first call makes image 0, the one the base colour texture uses,
// and the second makes image 1.
std::uint32_t add_view_image(GltfWriter& w, const std::vector<std::uint8_t>& bytes,
                             const char* mime = "image/png") {
  std::uint32_t view = w.add_view(bytes.data(), bytes.size());
  return w.push("images", {{"bufferView", view}, {"mimeType", mime}});
}

using test_support::TempFolder;

// The smallest complete path: the texture takes its name from the image index, the material refers
// to it by that name, and the RGBA8 pixels must come through byte for byte because no conversion
// is needed.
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
  // Eight bytes without a PNG signature: the file opens and reads, so only the decoder can refuse
  // it.
  folder.file("garbage.png", {1, 2, 3, 4, 5, 6, 7, 8});
  // The file x is created only to learn the folder's path. dir.png is then a directory with an
  // image's name, which exists but cannot be read as a file.
  fs::create_directory(folder.file("x", {}).parent_path() / "dir.png");
  struct Case {
    std::vector<std::string> uris;
    const char* message;  // a prefix; empty: imports
  };
  // In the two-image cases image 0 is good and no texture uses image 1, yet the import must still
  // fail and name index 1: unused images are loaded too. The web address must be refused and not
  // fetched.
  const Case cases[] = {
      {{"grey.png"}, ""},
      {{"grey.png", "missing.png"}, "could not import glTF image 1: "},
      {{"grey.png", "garbage.png"}, "could not import glTF image 1: "},
      {{"dir.png"}, "could not import glTF image 0: "},
      {{"http://example.invalid/a.png"}, "could not import glTF image 0: "},
  };
  // Every case rewrites model.bin and model.gltf in the same folder, because the relative URIs are
  // resolved beside the model file.
  for (const Case& c : cases) {
    GltfWriter w = textured_writer();
    for (const std::string& uri : c.uris) w.push("images", {{"uri", uri}});
    std::string text = w.root_with_buffer("model.bin").dump();
    folder.file("model.bin", w.bin);
    ImportedContent content =
        load_gltf_file(folder.file("model.gltf", std::vector<std::uint8_t>(text.begin(), text.end())));
    // Success is turned into an empty string, so that an unexpected failure prints its message in
    // the comparison below.
    std::string error = content.failed() ? content.error : "";
    if (std::string(c.message).empty()) {
      ASSERT_EQ(error, "") << c.uris[0];
      const SceneTexture& texture = content.scene->textures.at(0);
      ASSERT_EQ(texture.width, 2u);
      ASSERT_TRUE(texture.pixels);
      // The sample is copied out with memcpy because the pixels are stored as bytes. The expected
      // byte is the 16-bit value divided by 257 and rounded to nearest: 65535 gives 65663 / 257 =
      // 255, and 32768 gives 32896 / 257 = 128. The sum is done in int, so it cannot wrap at 16
      // bits.
      std::uint16_t first = 0;
      std::memcpy(&first, grey.pixels.data(), 2);
      std::uint8_t v = static_cast<std::uint8_t>((first + 128) / 257);
      EXPECT_EQ(std::vector<std::uint8_t>(texture.pixels->begin(), texture.pixels->begin() + 4),
                (std::vector<std::uint8_t>{v, v, v, 255}));
    } else {
      // Finding the message with rfind at position 0 is a prefix test: it gives 0 only if the
      // error starts with it.
      EXPECT_EQ(error.rfind(c.message, 0), 0u) << c.uris.back() << ": " << error;
    }
  }
}

TEST(GltfImages, budget_admits_headers_in_order_before_decoding) {
  // Image 0 has a valid header but broken pixel data; image 1 exceeds the budget. The budget
  // refuses first because every header is admitted before any image is decoded.
  auto whole = test_images::png_bytes(test_images::pattern_image(images::PixelLayout::rgba8, 2, 2));
  std::vector<std::uint8_t> header_only = whole;
  // The search covers four characters and leaves out the terminating zero of the literal, which is
  // not part of the PNG chunk type.
  const char idat[] = "IDAT";
  auto at = std::search(header_only.begin(), header_only.end(), idat, idat + 4);
  ASSERT_NE(at, header_only.end());
  std::fill(at + 4, header_only.end() - 12, 0xFF);  // the compressed data and its check value
  GltfWriter w = textured_writer();
  add_view_image(w, header_only);
  add_view_image(w, whole);
  auto parsed = gltf::parse_gltf(w.glb());
  ASSERT_TRUE(parsed.ok());
  // Taken before the next line moves the parsed asset away; afterwards parsed must not be read for
  // it.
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
  // The budget counts pixels, not bytes: each 2 × 2 image costs 4. With 7 the second header is one
  // pixel too many, and the broken data of image 0 must go unnoticed. With 8 both headers pass,
  // and only then does decoding reach image 0.
  for (const Case& c : cases) {
    auto images = collect_gltf_image_data(*document, *buffers, std::nullopt, {}, c.budget);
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
  // A budget of 8 equals 4 + 4, so the limit itself is still allowed.
  auto images = collect_gltf_image_data(*doc_fine, *buf_fine, std::nullopt, {}, 8);
  ASSERT_TRUE(images.ok()) << images.error();
  ASSERT_EQ(images->size(), 2u);
  EXPECT_EQ((*images)[1].format, GltfPixelFormat::R8G8B8A8);
  EXPECT_EQ((*images)[1].width, 2u);
  // 2 × 2 pixels of four bytes each.
  EXPECT_EQ((*images)[1].pixels.size(), 16u);
}

// Texture 0 has the PNG image 0 as its regular source and image 1 as its WebP source.
GltfWriter webp_writer(const std::vector<std::uint8_t>& webp) {
  // The PNG is a single grey pixel, unlike the WebP pictures the tests pass in, so taking the
  // wrong source shows up in size and colour. Listing the extension as required also makes
  // validation accept it, or the import would stop before any image is read.
  GltfWriter w = textured_writer();
  add_view_image(w, test_images::png_bytes(test_images::solid_rgba8(1, 1, 9, 9, 9, 255)));
  add_view_image(w, webp, "image/webp");
  w.root["textures"][0]["extensions"]["EXT_texture_webp"]["source"] = 1;
  w.root["extensionsUsed"] = {"EXT_texture_webp"};
  w.root["extensionsRequired"] = {"EXT_texture_webp"};
  return w;
}

TEST(GltfImages, required_webp_source_validates_and_decodes) {
  images::Image rgb = test_images::pattern_image(images::PixelLayout::rgb8, 3, 2);
  GltfWriter w = webp_writer(test_images::webp_bytes(rgb));
  ImportedContent content = load_gltf_from_slice(w.glb());
  ASSERT_FALSE(content.failed()) << content.error;
  const Scene3d& scene = *content.scene;
  ASSERT_EQ(scene.textures.size(), 2u);
  // The WebP image wins over the texture's regular source.
  EXPECT_EQ(scene.meshes.at(0).material.diffuse_texture, std::optional<std::string>("gltf-image-1"));
  const SceneTexture& texture = scene.textures[1];
  ASSERT_EQ(texture.width, 3u);
  ASSERT_EQ(texture.height, 2u);
  std::vector<std::uint8_t> expected;
  // Six pixels for 3 × 2, each RGB triple followed by an opaque alpha, since the scene stores
  // RGBA8.
  for (std::size_t i = 0; i < 6; ++i) {
    expected.insert(expected.end(), {rgb.pixels[3 * i], rgb.pixels[3 * i + 1], rgb.pixels[3 * i + 2], 255});
  }
  EXPECT_EQ(*texture.pixels, expected);
  // The same image through a data URI in glTF text.
  GltfWriter text = textured_writer();
  // Both images carry the same picture, one per format. The extension is not declared in this
  // text, and image 1 must still decode to the same pixels as before.
  text.push("images", {{"uri", "data:image/png;base64," +
                                    GltfWriter::base64(test_images::png_bytes(rgb))}});
  text.push("images", {{"uri", "data:image/webp;base64," +
                                    GltfWriter::base64(test_images::webp_bytes(rgb))}});
  text.root["textures"][0]["extensions"]["EXT_texture_webp"]["source"] = 1;
  auto gltf_text = text.gltf_text();
  ImportedContent from_uri =
      load_gltf_from_slice(std::vector<std::uint8_t>(gltf_text.begin(), gltf_text.end()));
  ASSERT_FALSE(from_uri.failed()) << from_uri.error;
  EXPECT_EQ(*from_uri.scene->textures.at(1).pixels, expected);
}

TEST(GltfImages, webp_source_and_decode_errors) {
  auto webp = test_images::webp_bytes(test_images::pattern_image(images::PixelLayout::rgba8, 4, 4));
  std::vector<std::uint8_t> broken = webp;
  // The first 30 bytes stay, and with them the RIFF and WEBP tags, so the file still looks like
  // WebP and the failure has to come from its contents.
  std::fill(broken.begin() + 30, broken.end(), 0x5A);
  const std::string invalid = "glTF texture 0 has an invalid EXT_texture_webp source";
  struct Case {
    const char* name;
    json source;                       // texture 0's EXT_texture_webp object
    std::vector<std::uint8_t> bytes;   // image 1
    std::string message;               // exact, or a prefix when it ends with ": "
  };
  // The first five cases keep a good WebP and spoil only the source, which must be a whole number
  // from 0 to 2 here; a string holding a digit does not count as one. The last two keep a valid
  // source and spoil the bytes. The PNG case shows that the declared type picks the decoder, with
  // no fallback to the real format.
  const Case cases[] = {
      {"3 of 3 images", {{"source", 3}}, webp, invalid},
      {"negative", {{"source", -1}}, webp, invalid},
      {"fractional", {{"source", 1.5}}, webp, invalid},
      {"string", {{"source", "1"}}, webp, invalid},
      {"missing", json::object(), webp, invalid},
      {"broken WebP", {{"source", 1}}, broken, "could not import glTF WebP image 1: could not decode WebP image: "},
      {"PNG named as WebP", {{"source", 1}},
       test_images::png_bytes(test_images::solid_rgba8(2, 2, 1, 2, 3, 4)),
       "could not import glTF WebP image 1: could not decode WebP image: "},
  };
  for (const Case& c : cases) {
    GltfWriter w = webp_writer(c.bytes);
    add_view_image(w, webp, "image/webp");  // a third image, so 3 is out of range
    // Replaces the whole object and not just its source; otherwise the missing case would keep the
    // valid 1 set by webp_writer.
    w.root["textures"][0]["extensions"]["EXT_texture_webp"] = c.source;
    ImportedContent content = load_gltf_from_slice(w.glb());
    ASSERT_TRUE(content.failed()) << c.name;
    if (c.message.ends_with(": ")) {
      EXPECT_EQ(content.error.rfind(c.message, 0), 0u) << c.name << ": " << content.error;
    } else {
      EXPECT_EQ(content.error, c.message) << c.name;
    }
  }
}

TEST(GltfImages, webp_buffer_view_is_checked_against_its_buffer) {
  // A document as validation would never pass it, so the reader's own check is what fails.
  gltf::Document document;
  document.buffers.push_back({105, std::nullopt});
  // Bytes 10 to 110 of a buffer that has 105.
  document.buffer_views.push_back({0, 10, 100, std::nullopt});
  // The offset is 2^64 − 6, so adding the length 100 wraps round to 94, which would pass a plain
  // comparison with 105. The overflow must be noticed before the end is compared.
  document.buffer_views.push_back({0, ~std::uint64_t{0} - 5, 100, std::nullopt});
  document.images.push_back({std::nullopt, 0u, std::string("image/webp")});
  document.images.push_back({std::nullopt, 1u, std::string("image/webp")});
  auto block = std::make_shared<const std::vector<std::uint8_t>>(105, 0);
  gltf::BufferData buffers{gltf::SharedBytes{block, 0, 105}};
  auto outside = read_gltf_webp_image(document, buffers, 0, std::nullopt);
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error(), "WebP buffer view exceeds its buffer");
  auto overflow = read_gltf_webp_image(document, buffers, 1, std::nullopt);
  ASSERT_FALSE(overflow.ok());
  EXPECT_EQ(overflow.error(), "WebP buffer view length overflow");
  // Through the image import, with the image index in front.
  auto collected = collect_gltf_image_data(document, buffers, std::nullopt, {true, true}, 1 << 20);
  ASSERT_FALSE(collected.ok());
  EXPECT_EQ(collected.error(), "could not import glTF WebP image 0: WebP buffer view exceeds its buffer");
}

// Lowers the budget of every import for the life of the guard.
struct BudgetOverride {
  // The override stays in force until it is cleared, so without a guard one lowered budget would
  // leak into later imports and tests.
  explicit BudgetOverride(std::uint64_t pixels) { set_gltf_texture_budget_override(pixels); }
  // Runs also when an ASSERT leaves the test early. It clears the override and does not bring back
  // an earlier one, so guards must not be nested.
  ~BudgetOverride() { set_gltf_texture_budget_override(std::nullopt); }
};

TEST(GltfImages, budget_refuses_before_any_decode) {
  // Two 2 x 2 images: image 0 the base colour texture, image 1 the metallic-roughness texture
  // (two derived textures) and the occlusion texture (one more).
  auto png = test_images::png_bytes(test_images::pattern_image(images::PixelLayout::rgba8, 2, 2));
  GltfWriter w = textured_writer();
  add_view_image(w, png);
  add_view_image(w, png);
  w.push("textures", {{"source", 1}});
  // Indexing adds only the missing keys, so the baseColorTexture that textured_writer put in the
  // same object stays.
  w.root["materials"][0]["pbrMetallicRoughness"]["metallicRoughnessTexture"]["index"] = 1;
  w.root["materials"][0]["occlusionTexture"]["index"] = 1;
  auto glb = w.glb();
  struct Case {
    std::uint64_t budget;
    const char* message;  // a prefix; empty: imports
  };
  // The two images cost 4 + 4 = 8 pixels, and the roughness, metallic and occlusion textures made
  // from image 1 cost 4 each, 12 more. 19 therefore refuses the last of them and 20 admits all.
  // Source images and derived textures share one budget but report different messages.
  const Case cases[] = {
      {7, "glTF textures require about "},             // image 1: 4 + 4 > 7
      {8 + 11, "glTF material textures require about "},  // the third derived texture
      {8 + 12, ""},                                      // exactly the limit
  };
  for (const Case& c : cases) {
    BudgetOverride budget(c.budget);
    // The decode counter is a running total that earlier tests have already raised, so only the
    // difference across this import means anything.
    std::uint64_t decodes = gltf_image_decode_count();
    ImportedContent content = load_gltf_from_slice(glb);
    std::uint64_t decoded = gltf_image_decode_count() - decodes;
    if (std::string(c.message).empty()) {
      ASSERT_FALSE(content.failed()) << content.error;
      EXPECT_EQ(decoded, 2u);
      std::vector<std::string> names;
      for (const SceneTexture& t : content.scene->textures) names.push_back(t.name);
      EXPECT_EQ(names, (std::vector<std::string>{"gltf-image-0", "gltf-image-1", "gltf-image-1-roughness",
                                                 "gltf-image-1-metallic", "gltf-image-1-occlusion"}));
    } else {
      ASSERT_TRUE(content.failed()) << c.budget;
      EXPECT_EQ(content.error.rfind(c.message, 0), 0u) << c.budget << ": " << content.error;
      // The 19-pixel case matters most here: the cost of the derived textures must be known from
      // the headers alone, before either image is decoded.
      EXPECT_EQ(decoded, 0u) << c.budget;
    }
  }
}

}  // namespace
}  // namespace korvaine::document
