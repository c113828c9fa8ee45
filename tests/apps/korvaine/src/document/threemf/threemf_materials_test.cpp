// Triangle materials: colour fallbacks, palette textures and image textures.
#include <gtest/gtest.h>
#include <stb/stb_image_write.h>

#include "apps/korvaine/src/document/threemf/threemf_internal.h"
#include "tests/apps/korvaine/src/document/threemf/threemf_test_package.h"
#include "tests/support/scene_invariants.h"

namespace korvaine::document::threemf_import {
namespace {

using test_support::load_model;
using test_support::model_xml;
using test_support::triangle_object;

// A w × h image of one colour, as PNG or JPEG bytes.
std::string encoded_image(int w, int h, const std::array<std::uint8_t, 4>& rgba,
                          bool jpeg = false) {
  // Four channels are filled for both formats; JPEG has no alpha, so the fourth value matters only
  // for PNG. The cast widens the width first, so the product is not computed in int.
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = rgba[i % 4];
  std::string out;
  // The stb writers may hand over the encoded bytes in several pieces, so the sink appends. It
  // captures nothing because stb takes a plain function pointer; the string travels through the
  // context argument.
  auto sink = [](void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<char*>(data), size);
  };
  if (jpeg)
    stbi_write_jpg_to_func(sink, &out, w, h, 4, pixels.data(), 90);
  else
    stbi_write_png_to_func(sink, &out, w, h, 4, pixels.data(), w * 4);
  return out;
}

// Builds one triangle whose corners use the three coordinates of group 6, which draws texture 5.
// The extra resources go between the texture and its group, and the build holds object 1 only.
std::string textured(const std::string& texture_attributes,
                     const std::string& extra_resources = "") {
  return model_xml("<m:texture2d id='5' " + texture_attributes + "/>" + extra_resources +
                       "<m:texture2dgroup id='6' texid='5'><m:tex2coord u='0' v='0'/><m:tex2coord "
                       "u='1' v='0.25'/>"
                       "<m:tex2coord u='0' v='1'/></m:texture2dgroup>" +
                       triangle_object(1, "", "pid='6' p1='0' p2='1' p3='2'"),
                   "<item objectid='1'/>");
}

TEST(ThreemfMaterials, a_texture_group_maps_its_image_with_flipped_v) {
  auto content =
      load_model(textured("path='/3D/Textures/a.png' contenttype='image/png' tilestyleu='clamp'"),
                 {{"3D/Textures/a.png", encoded_image(4, 2, {10, 20, 30, 128}), false}});
  test_support::expect_valid_content(content);
  ASSERT_EQ(content.scene->textures.size(), 1u);
  const SceneTexture& texture = content.scene->textures[0];
  // The part name has no leading slash, although the path in the model has one.
  EXPECT_EQ(texture.name, "3D/Textures/a.png");
  EXPECT_EQ(texture.width, 4u);
  // This is the alpha byte of the first texel. PNG is lossless, so the 128 that was encoded must
  // come back exactly.
  EXPECT_EQ((*texture.pixels)[3], 128);
  ASSERT_EQ(content.scene->meshes.size(), 1u);
  const Mesh3d& mesh = content.scene->meshes[0];
  // The file's v becomes 1 - v: the corners (0, 0), (1, 0.25) and (0, 1) turn into (0, 1), (1,
  // 0.75) and (0, 0).
  EXPECT_EQ(mesh.texcoords, (std::vector<double>{0, 1, 1, 0.75, 0, 0}));
  EXPECT_EQ(mesh.material.diffuse_texture, "3D/Textures/a.png");
  EXPECT_TRUE(mesh.material.uses_texture_alpha);
  EXPECT_FLOAT_EQ(mesh.material.texture_blend, 1.0f);
  // Both optional values are checked before the reference below is taken through them.
  ASSERT_TRUE(mesh.material.authored && mesh.material.authored->base.color_map);
  const TextureSlot3d& slot = *mesh.material.authored->base.color_map;
  EXPECT_EQ(slot.image, 0u);
  EXPECT_EQ(slot.color_space, TextureColorSpace3d::Srgb);
  EXPECT_EQ(slot.sampler.wrap_s, TextureWrap3d::ClampToEdge);
  EXPECT_EQ(slot.channels, (std::vector<std::uint8_t>{0, 1, 2, 3}));
}

// Relative paths start from the folder of the model part, 3D, so '../Textures/a.png' becomes
// 'Textures/a.png', while a leading slash starts at the package root.
TEST(ThreemfMaterials, texture_paths_resolve_against_the_model_part) {
  struct Case {
    const char* path;
    std::string error;  // empty: loads Textures/a.png
  };
  // Escapes are decoded before dot segments are resolved, so '%2E%2E' climbs a folder just as '..'
  // does and cannot be used to leave the package. One '..' from 3D reaches the root and leaves
  // nothing to name; a second one escapes. In '%C3%28' the byte C3 opens a two-byte UTF-8 sequence
  // that 28 cannot continue. Messages about a bad path quote it as written, but the message about
  // a missing part gives the resolved name.
  const Case cases[] = {
      {"../Textures/a.png", ""},
      {"%2E%2E/Textures//./a.png", ""},
      {"/Textures/a.png", ""},
      {"../../a.png", "3MF texture path escapes the package: ../../a.png"},
      {"%2E%2E/%2E%2E/a.png", "3MF texture path escapes the package: %2E%2E/%2E%2E/a.png"},
      {"../Textures/a.png?x", "invalid 3MF texture path ../Textures/a.png?x"},
      {"..\\a.png", "invalid 3MF texture path ..\\a.png"},
      {"%4", "invalid 3MF texture path %4: invalid percent escape at byte 0"},
      {"%C3%28", "invalid 3MF texture path %C3%28: percent escapes do not decode to UTF-8"},
      {"..", "3MF texture path is empty"},
      {"b.png", "could not read 3MF texture 3D/b.png: I/O error: the package has no part 3D/b.png"},
  };
  for (const Case& c : cases) {
    auto content =
        load_model(textured("path='" + std::string(c.path) + "' contenttype='image/png'"),
                   {{"Textures/a.png", encoded_image(2, 2, {1, 2, 3, 255}), false}});
    if (c.error.empty()) {
      test_support::expect_valid_content(content);
      if (!content.failed()) {
        EXPECT_EQ(content.scene->textures.at(0).name, "Textures/a.png") << c.path;
      }
    } else {
      EXPECT_EQ(content.error, c.error) << c.path;
    }
  }
}

// The part is called 't', without an extension, so the declared type alone can pick the decoder.
// The same JPEG bytes load as image/jpeg, are refused as image/png, and image/jpg is not an
// accepted spelling.
TEST(ThreemfMaterials, content_types_decide_the_decoder) {
  struct Case {
    const char* content_type;
    bool jpeg_bytes;
    std::string error_start;
  };
  const Case cases[] = {
      {"image/jpeg", true, ""},
      {"image/jpg", true, "unsupported 3MF texture content type image/jpg"},
      {"image/png", true, "invalid 3MF texture 3D/t: "},
  };
  for (const Case& c : cases) {
    auto content =
        load_model(textured("path='t' contenttype='" + std::string(c.content_type) + "'"),
                   {{"3D/t", encoded_image(8, 8, {200, 100, 50, 255}, c.jpeg_bytes), false}});
    if (c.error_start.empty()) {
      test_support::expect_valid_content(content);
    } else {
      // Only the start is compared, because the rest of the message for undecodable bytes is the
      // decoder's own text.
      EXPECT_TRUE(content.error.starts_with(c.error_start))
          << c.content_type << ": " << content.error;
    }
  }
}

// One resource uses an absolute path and the other a relative one. Both resolve to 3D/a.png, so
// images must be shared by resolved name and not by resource ID or path text.
TEST(ThreemfMaterials, two_texture_resources_naming_one_image_share_it) {
  const std::string second =
      "<m:texture2d id='7' path='a.png' contenttype='image/png' filter='nearest'/>"
      "<m:texture2dgroup id='8' texid='7'><m:tex2coord u='0' v='0'/></m:texture2dgroup>" +
      triangle_object(2, "", "pid='8' p1='0'");
  const std::string model = textured("path='/3D/a.png' contenttype='image/png'", second);
  // The helper's build has an item for object 1 only. The text is cut before the closing build
  // tag, and the second item and the tail are added again.
  const std::string with_item =
      model.substr(0, model.find("</build>")) + "<item objectid='2'/></build></model>";
  auto content = load_model(with_item, {{"3D/a.png", encoded_image(2, 2, {1, 2, 3, 255}), false}});
  test_support::expect_valid_content(content);
  ASSERT_EQ(content.scene->textures.size(), 1u);
  // Same image, different samplers: two meshes on texture 0.
  ASSERT_EQ(content.scene->meshes.size(), 2u);
  EXPECT_EQ(content.scene->meshes[1].material.authored->base.color_map->image, 0u);
  EXPECT_EQ(content.scene->meshes[1].material.authored->base.color_map->sampler.mag_filter,
            TextureFilter3d::Nearest);
}

// The longer side is brought to 4096 and the other follows in proportion: 3000 × 4096 / 6000 =
// 2048.
TEST(ThreemfMaterials, large_images_are_resampled_to_4096_texels) {
  auto content =
      load_model(textured("path='big.jpg' contenttype='image/jpeg'"),
                 {{"3D/big.jpg", encoded_image(6000, 3000, {90, 90, 90, 255}, true), false}});
  test_support::expect_valid_content(content);
  ASSERT_EQ(content.scene->textures.size(), 1u);
  EXPECT_EQ(content.scene->textures[0].width, 4096u);
  EXPECT_EQ(content.scene->textures[0].height, 2048u);
}

// Colour i stores its low byte in red and its next byte in green with blue fixed at 7, so a test
// can tell from a texel which index it came from: 4095 gives (255, 15, 7). Only colour 1 takes the
// alpha argument.
std::string colour_group(int n, std::uint8_t alpha = 255) {
  std::string out = "<m:colorgroup id='3'>";
  for (int i = 0; i < n; ++i) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "#%02x%02x%02x%02x", i & 255, (i >> 8) & 255, 7,
                  i == 1 ? alpha : 255);
    out += "<m:color color='" + std::string(hex) + "'/>";
  }
  return out + "</m:colorgroup>";
}

TEST(ThreemfMaterials, colour_groups_over_4096_become_a_palette_texture) {
  // A group of exactly 4096 colours still gives plain material colours, and its last index, 4095,
  // is read back here.
  auto solid = load_model(model_xml(
      colour_group(4096) + triangle_object(1, "", "pid='3' p1='4095'"), "<item objectid='1'/>"));
  test_support::expect_valid_content(solid);
  EXPECT_TRUE(solid.scene->textures.empty());
  EXPECT_EQ(solid.scene->meshes[0].material.base_color, (Rgba8{255, 15, 7, 255}));

  // One more colour switches to a palette. Object 1 uses the colour past the old limit and object
  // 2 uses colour 65; colour 1, the one with alpha 100, is in the palette but on neither triangle.
  auto palette = load_model(model_xml(colour_group(4097, 100) +
                                          triangle_object(1, "", "pid='3' p1='4096' p2='0'") +
                                          triangle_object(2, "", "pid='3' p1='65'"),
                                      "<item objectid='1'/><item objectid='2'/>"));
  test_support::expect_valid_content(palette);
  ASSERT_EQ(palette.scene->textures.size(), 1u);
  const SceneTexture& texture = palette.scene->textures[0];
  EXPECT_EQ(texture.name, "3D/3dmodel.model#color-palette-3");
  // Colours fill rows of 64. 64 full rows hold 4096 of them, so colour 4096 opens a 65th row.
  EXPECT_EQ(texture.width, 64u);
  EXPECT_EQ(texture.height, 65u);
  EXPECT_EQ((*texture.pixels)[4096 * 4], 0);  // colour 4096: (0, 16, 7)
  EXPECT_EQ((*texture.pixels)[4096 * 4 + 1], 16);
  EXPECT_EQ((*texture.pixels)[4097 * 4 + 3], 0);  // past the colours: zero
  // The two triangles differ in colour but share a mesh, because the colour now lies in the
  // texture coordinates and the material is the same.
  ASSERT_EQ(palette.scene->meshes.size(), 1u);
  const Mesh3d& mesh = palette.scene->meshes[0];
  // Coordinates point at texel centres. Colour 4096 is in column 0 of row 64, so u is 0.5/64 and v
  // is 64.5/65; v is not flipped here as it is for image textures.
  EXPECT_EQ(mesh.texcoords[0], 0.5 / 64);
  EXPECT_EQ(mesh.texcoords[1], 64.5 / 65);
  EXPECT_EQ(mesh.texcoords[2], 0.5 / 64);  // only the first corner's index counts
  // The second triangle's coordinates start at 6, after three corners of two values each. Colour
  // 65 is 64 + 1, so it lies in row 1, column 1.
  EXPECT_EQ(mesh.texcoords[6], 1.5 / 64);
  EXPECT_EQ(mesh.texcoords[7], 1.5 / 65);
  EXPECT_TRUE(mesh.material.uses_texture_alpha);
  // Nearest sampling keeps neighbouring palette entries, which are unrelated colours, from
  // blending into each other.
  EXPECT_EQ(mesh.material.authored->base.color_map->sampler.mag_filter, TextureFilter3d::Nearest);
  EXPECT_EQ(mesh.material.authored->base.color_map->sampler.wrap_s, TextureWrap3d::ClampToEdge);
}

// The triangle's own property comes before the object's. In the second case the object points at
// base colour 1, but the triangle's pid 4 wins and gives (10, 11, 12).
TEST(ThreemfMaterials, property_fallbacks) {
  struct Case {
    const char* name;
    std::string resources;
    Rgba8 color;
  };
  const std::string base =
      "<m:basematerials id='2'><m:base displaycolor='#010203'/><m:base "
      "displaycolor='#040506'/></m:basematerials>";
  const Case cases[] = {
      {"object pid and pindex", base + triangle_object(1, "pid='2' pindex='1'"), {4, 5, 6, 255}},
      {"triangle pid over the object's",
       base + "<m:colorgroup id='4'><m:color color='#0a0b0c'/></m:colorgroup>" +
           triangle_object(1, "pid='2' pindex='1'", "pid='4' p1='0'"),
       {10, 11, 12, 255}},
      {"composite materials draw grey",
       base +
           "<m:compositematerials id='9' matid='2' matindices='0 1'><m:composite values='0.5 "
           "0.5'/></m:compositematerials>" +
           triangle_object(1, "pid='9' pindex='0'"),
       {190, 190, 190, 255}},
  };
  for (const Case& c : cases) {
    auto content = load_model(model_xml(c.resources, "<item objectid='1'/>"));
    test_support::expect_valid_content(content);
    if (content.failed()) continue;
    EXPECT_EQ(content.scene->meshes[0].material.base_color, c.color) << c.name;
    EXPECT_FALSE(content.scene->meshes[0].material.is_default) << c.name;
  }
}

}  // namespace
}  // namespace korvaine::document::threemf_import
