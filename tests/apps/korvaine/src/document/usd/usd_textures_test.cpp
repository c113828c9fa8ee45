// Texture loading, application, downscaling and alpha classification of the USD importer,
// with PNG files and USDZ packages written by the tests.
#include "apps/korvaine/src/document/usd/usd_texture_apply.h"
#include "apps/korvaine/src/document/usd/usd_textures.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <functional>

#include "apps/korvaine/src/document/usd/usd_import.h"
#include "formats/images/image_codecs.h"
#include "libs/base/files.h"
#include "tests/apps/korvaine/src/document/usd/usd_stage_text.h"
#include "tests/support/scene_invariants.h"
#include "tests/support/temp_folder.h"
#include "tests/support/zip_writer.h"

namespace korvaine::document {
namespace {

namespace fs = std::filesystem;
using test_support::mesh_prim;
using test_support::usda;
using Pixel = std::array<std::uint8_t, 4>;

// `at` gets the row-major texel index, y * w + x, so with w = 4 the indices 0 to 7 are the top two
// rows. The ASSERT below ends only this helper; the calling test goes on with the failure
// recorded.
void write_png(const fs::path& path, std::uint32_t w, std::uint32_t h,
               const std::function<Pixel(std::uint32_t)>& at) {
  // Four bytes per texel in R, G, B, A order, tightly packed. The size is widened before the
  // multiplication so that it is computed as size_t.
  std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
  for (std::uint32_t i = 0; i < w * h; ++i) {
    const Pixel p = at(i);
    std::copy(p.begin(), p.end(), rgba.begin() + i * 4);
  }
  // The parent folders come first, so that a test can name a nested path such as sub/maps/a.png
  // without preparing it.
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(images::write_png_rgba8(rgba, w, h, path).ok());
}

// The encoder writes to a path, so the bytes for a package entry take a detour over a file. They
// are copied into the string while the temporary folder still exists.
std::string png_bytes(std::uint32_t w, std::uint32_t h, Pixel pixel = {10, 20, 30, 255}) {
  test_support::TempFolder folder;
  write_png(folder.path() / "t.png", w, h, [&](std::uint32_t) { return pixel; });
  auto bytes = base::read_file(folder.path() / "t.png");
  return std::string(bytes->begin(), bytes->end());
}

// A Material /Mat<n> whose preview surface reads each (input, file, output, texture lines) row.
struct TextureInput {
  // Appended to `inputs:` on the preview surface as it stands, so it must be the exact input name.
  std::string input;  // "diffuseColor"
  std::string file;
  // "rgb" makes the surface input a color3f, while another value makes it a float. A
  // single-channel row therefore has to name its channel, "r" or "a", the two that material()
  // declares.
  std::string output = "rgb";
  // Pasted after `inputs:file` inside the shader block. The last line needs no newline, since
  // material() adds one.
  std::string lines;  // more lines of the UsdUVTexture
};

// Row i becomes the shader T<i>, and the surface connects to it by absolute path: {"opacity",
// "a.png", "a"} as the second row of "Mat" gives `float inputs:opacity.connect =
// </Mat/T1.outputs:a>`. Those paths start at the root, so the text must go at the top level of the
// stage and not inside an Xform. `more` adds lines to the preview surface itself.
std::string material(const std::string& name, const std::vector<TextureInput>& inputs,
                     const std::string& more = "") {
  std::string surface, shaders;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const TextureInput& in = inputs[i];
    const std::string t = "T" + std::to_string(i);
    // The declared type of the input has to agree with the output it connects to: float3
    // `outputs:rgb`, or a float channel.
    const bool color = in.output == "rgb";
    surface += std::string("  ") + (color ? "color3f" : "float") + " inputs:" + in.input +
               ".connect = </" + name + "/" + t + ".outputs:" + in.output + ">\n";
    shaders += " def Shader \"" + t +
               "\" {\n  uniform token info:id = \"UsdUVTexture\"\n  asset inputs:file = @" +
               in.file + "@\n" + in.lines +
               "\n  float3 outputs:rgb\n  float outputs:r\n  float outputs:a\n }\n";
  }
  // The surface shader comes first, with the texture shaders as its siblings. The last closing
  // brace of the text belongs to the Material; the sampler test relies on that to insert more
  // shaders.
  return "def Material \"" + name + "\" {\n token outputs:surface.connect = </" + name +
         "/PS.outputs:surface>\n" +
         " def Shader \"PS\" {\n  uniform token info:id = \"UsdPreviewSurface\"\n" + surface +
         more + "  token outputs:surface\n }\n" + shaders + "}\n";
}

// Binds to a material at the stage root, matching the paths that material() writes. The mesh
// carries the single texture coordinate set `st`; a test that needs a second one passes it in
// `extra`.
std::string mesh_bound_to(const std::string& mesh, const std::string& mat,
                          const std::string& extra = "") {
  return mesh_prim(mesh, " rel material:binding = </" + mat +
                             ">\n texCoord2f[] primvars:st = [(0, 0)]\n" + extra);
}

// Turns the importer's error field into a Result, so that tests can use ok() and error(). A scene
// that did import also goes through the general invariants here, before it is moved out, so each
// test using this helper checks them as well.
base::Result<Scene3d> import_file(const fs::path& path) {
  ImportedContent content = load_usd_file(path);
  if (content.failed()) return base::make_error(content.error);
  test_support::expect_valid_scene(*content.scene);
  return std::move(*content.scene);
}

// Sorted, so that the tests compare which textures loaded without depending on the order of
// loading.
std::vector<std::string> texture_names(const Scene3d& scene) {
  std::vector<std::string> names;
  for (const SceneTexture& t : scene.textures) names.push_back(t.name);
  std::sort(names.begin(), names.end());
  return names;
}

// The package also holds an a.png at its root. An importer that merely dropped the leading "../"
// or "/" would find it and load a second texture, so the single name below proves that both
// references were refused.
TEST(UsdTextures, package_references_stay_inside_the_package) {
  test_support::TempFolder folder;
  const std::string stage = usda("", mesh_bound_to("A", "MatA") + mesh_bound_to("B", "MatB") +
                                         mesh_bound_to("C", "MatC") +
                                         material("MatA", {{"diffuseColor", "./textures/a.png"}}) +
                                         material("MatB", {{"diffuseColor", "../a.png"}}) +
                                         material("MatC", {{"diffuseColor", "/a.png"}}));
  const fs::path package = folder.path() / "scene.usdz";
  ASSERT_TRUE(test_support::write_zip(
      package,
      {{"scene.usda", stage}, {"textures/a.png", png_bytes(2, 2)}, {"a.png", png_bytes(2, 2)}}));
  auto scene = import_file(package);
  ASSERT_TRUE(scene.ok()) << scene.error();
  // The texture keeps the authored spelling, "./" included, and not the normalized entry name
  // textures/a.png.
  EXPECT_EQ(texture_names(*scene), std::vector<std::string>{"./textures/a.png"});
}

// The limit is inclusive: an entry of 67108864 bytes loads and one with a single byte more does
// not.
TEST(UsdTextures, package_entries_up_to_64_mib_are_read) {
  struct Case {
    std::uint64_t size;
    bool read;
  };
  const Case cases[] = {{64ull << 20, true}, {(64ull << 20) + 1, false}};
  for (const Case& c : cases) {
    test_support::TempFolder folder;
    // A real image is the start of the entry, so in the larger case the size is the only reason to
    // leave it out.
    std::string padded = png_bytes(2, 2);
    padded.resize(c.size, '\0');  // after the image's end, where the decoder stops reading
    const fs::path package = folder.path() / "big.usdz";
    ASSERT_TRUE(test_support::write_zip(
        package, {{"scene.usda", usda("", mesh_bound_to("A", "Mat") +
                                              material("Mat", {{"diffuseColor", "big.png"}}))},
                  {"big.png", padded, true}}));
    auto scene = import_file(package);
    ASSERT_TRUE(scene.ok()) << scene.error();
    // Going over the limit costs the texture and not the import, which has to succeed in both
    // cases.
    EXPECT_EQ(scene->textures.size(), c.read ? 1u : 0u) << c.size;
  }
}

// Three references that do not resolve directly beside model.usda: a relative path that fits below
// another folder, an absolute path of which only the file name can be found, and one without a
// match.
TEST(UsdTextures, disk_search_and_file_name_fallbacks) {
  test_support::TempFolder folder;
  const fs::path base = folder.path();
  // maps/a.png lies only beside another layer, in sub; b.png only in the textures folder.
  folder.text_file("placeholder", "");
  fs::create_directories(base / "sub");
  // Nothing in the stage refers to this layer; its presence in the folder is what the search has
  // to notice. The temporary stream closes at the end of the statement, so the file is complete
  // before the import.
  std::ofstream(base / "sub" / "scene.usda") << "#usda 1.0\n";
  write_png(base / "sub" / "maps" / "a.png", 2, 2, [](std::uint32_t) {
    return Pixel{1, 2, 3, 255};
  });
  // Reached by its file name alone, because the folder of the authored path /art/b.png is not part
  // of the fixture.
  write_png(base / "textures" / "b.png", 3, 1, [](std::uint32_t) { return Pixel{1, 2, 3, 255}; });
  const std::string stage =
      usda("", mesh_bound_to("A", "MatA") + mesh_bound_to("B", "MatB") +
                   mesh_bound_to("C", "MatC") + material("MatA", {{"diffuseColor", "maps/a.png"}}) +
                   material("MatB", {{"diffuseColor", "/art/b.png"}}) +
                   material("MatC", {{"diffuseColor", "nowhere/c.png"}}));
  auto scene = import_file(folder.text_file("model.usda", stage));
  ASSERT_TRUE(scene.ok()) << scene.error();
  // Found textures are named by the authored reference and not by the file that was opened, so a
  // material's texture name still matches.
  EXPECT_EQ(texture_names(*scene), (std::vector<std::string>{"/art/b.png", "maps/a.png"}));
  // The unfound reference stays on its material, with no texture behind it.
  EXPECT_EQ(scene->meshes.at(2).material.diffuse_texture, TextureName("nowhere/c.png"));
}

// Opening a FIFO without a writer blocks and /dev/zero has no end, so an importer that read either
// one would hang or grow instead of failing an expectation. The same stage is then packed into a
// USDZ to try the escape there.
TEST(UsdTextures, special_files_and_escapes_are_skipped) {
  test_support::TempFolder folder;
  // The FIFO lies exactly where the stage's reference points, so the lookup itself succeeds and
  // only the kind of file can rule it out.
  ASSERT_EQ(::mkfifo((folder.path() / "fifo.png").c_str(), 0600), 0);
  const std::string stage =
      usda("", mesh_bound_to("A", "MatA") + mesh_bound_to("B", "MatB") +
                   mesh_bound_to("C", "MatC") + material("MatA", {{"diffuseColor", "fifo.png"}}) +
                   material("MatB", {{"diffuseColor", "/dev/zero"}}) +
                   material("MatC", {{"diffuseColor", "../../x.png"}}));
  auto on_disk = import_file(folder.text_file("scene.usda", stage));
  ASSERT_TRUE(on_disk.ok()) << on_disk.error();
  EXPECT_TRUE(on_disk->textures.empty());
  const fs::path package = folder.path() / "p.usdz";
  // x.png sits at the package root, where "../../x.png" would end up if the surplus parent steps
  // were ignored.
  ASSERT_TRUE(
      test_support::write_zip(package, {{"scene.usda", stage}, {"x.png", png_bytes(1, 1)}}));
  auto packaged = import_file(package);
  ASSERT_TRUE(packaged.ok()) << packaged.error();
  EXPECT_TRUE(packaged->textures.empty());
}

// The longer side is brought down to 4096 and the other side follows in proportion: 8192 × 2048 is
// halved to 4096 × 1024, and for 4097 × 3 the height of 2.999 becomes 3. A side of exactly 4096 is
// left alone, and so is a texture that serves as both colour and data, whatever its size.
TEST(UsdTextures, oversized_textures_shrink_unless_used_both_ways) {
  struct Case {
    const char* name;
    std::uint32_t w, h;
    // Whether a diffuse slot and a roughness slot name the texture; with both set, it is used in
    // two ways.
    bool as_color, as_data;
    std::uint32_t want_w, want_h;
  };
  const Case cases[] = {
      {"colour_8192x2048", 8192, 2048, true, false, 4096, 1024},
      {"colour_4097x3", 4097, 3, true, false, 4096, 3},
      {"data_4097x3", 4097, 3, false, true, 4096, 3},
      {"unchanged_4096x16", 4096, 16, true, false, 4096, 16},
      {"both_ways_stays", 8192, 2, true, true, 8192, 2},
  };
  for (const Case& c : cases) {
    Scene3d scene;
    Mesh3d colour, data;
    // The use of a texture follows from the material slots that name it, so each kind of use gets
    // its own mesh. A mesh whose flag is off stays in the scene without a texture.
    if (c.as_color) colour.material.diffuse_texture = "t";
    if (c.as_data) data.material.roughness_texture = "t";
    scene.meshes = {colour, data};
    // The pixels are a shared, constant buffer. Shrinking therefore has to install a new vector
    // and cannot edit this one.
    SceneTexture texture{
        "t", std::make_shared<const std::vector<std::uint8_t>>(std::size_t{c.w} * c.h * 4, 128),
        c.w, c.h};
    scene.textures.push_back(texture);
    downscale_oversized_textures(scene);
    EXPECT_EQ(scene.textures[0].width, c.want_w) << c.name;
    EXPECT_EQ(scene.textures[0].height, c.want_h) << c.name;
    // Catches a change of width and height that leaves the old buffer behind.
    EXPECT_EQ(scene.textures[0].pixels->size(), std::size_t{c.want_w} * c.want_h * 4) << c.name;
  }
}

// Alpha of only 0 and 255 in the colour texture gives a mask, intermediate values give blending,
// and 255 throughout gives an opaque material. A separate opacity map blends even when its values
// are only 0 and 255.
TEST(UsdTextures, alpha_decides_mask_blend_or_opaque) {
  struct Case {
    const char* name;
    std::function<Pixel(std::uint32_t)> pixel;  // over 16 texels
    // Takes the opacity from the red channel of o.png instead of the alpha channel of d.png.
    bool separate_opacity_map;
    bool uses_alpha, coverage;
    AlphaMode3d mode;
  };
  const Case cases[] = {
      {"half_cut_out",
       [](std::uint32_t i) {
         // In a 4 × 4 image this makes the top two rows fully transparent and the bottom two fully
         // opaque.
         return Pixel{9, 9, 9, std::uint8_t(i < 8 ? 0 : 255)};
       },
       false, true, true, AlphaMode3d::Mask},
      {"ramp",
       [](std::uint32_t i) {
         // Sixteen even steps from 0 to 255, as 15 * 17 = 255; fourteen of them lie strictly
         // between the ends.
         return Pixel{9, 9, 9, std::uint8_t(i * 17)};
       },
       false, true, false, AlphaMode3d::Blend},
      {"opaque",
       [](std::uint32_t) {
         return Pixel{9, 9, 9, 255};
       },
       false, false, false, AlphaMode3d::Opaque},
      {"opacity_map_red",
       [](std::uint32_t i) {
         // The same split as in half_cut_out, moved to red, with alpha at 255. The differing
         // result thus comes from where the opacity is read and not from its values.
         return Pixel{std::uint8_t(i < 8 ? 0 : 255), 0, 0, 255};
       },
       true, true, false, AlphaMode3d::Blend},
  };
  for (const Case& c : cases) {
    test_support::TempFolder folder;
    write_png(folder.path() / "d.png", 4, 4, c.pixel);
    write_png(folder.path() / "o.png", 4, 4, c.pixel);
    // Both rows name the same file, so the colour texture's own alpha channel is the opacity.
    std::vector<TextureInput> inputs = {{"diffuseColor", "d.png"}, {"opacity", "d.png", "a"}};
    if (c.separate_opacity_map) inputs[1] = {"opacity", "o.png", "r"};
    auto scene = import_file(
        folder.text_file("s.usda", usda("", mesh_bound_to("A", "Mat") + material("Mat", inputs))));
    ASSERT_TRUE(scene.ok()) << scene.error();
    const SurfaceMaterial3d& m = scene->meshes.at(0).material;
    EXPECT_EQ(m.uses_texture_alpha, c.uses_alpha) << c.name;
    EXPECT_EQ(m.alpha_coverage, c.coverage) << c.name;
    EXPECT_EQ(m.authored->alpha, c.mode) << c.name;
  }
  // An alpha source that never loaded ends opaque.
  test_support::TempFolder folder;
  // The missing file is no import error. The material connects its opacity to an alpha channel,
  // yet must not keep the alpha flag once there are no pixels to read it from.
  auto scene = import_file(folder.text_file(
      "s.usda",
      usda("", mesh_bound_to("A", "Mat") +
                   material("Mat", {{"diffuseColor", "gone.png"}, {"opacity", "gone.png", "a"}}))));
  ASSERT_TRUE(scene.ok()) << scene.error();
  EXPECT_FALSE(scene->meshes.at(0).material.uses_texture_alpha);
  EXPECT_EQ(scene->meshes.at(0).material.authored->alpha, AlphaMode3d::Opaque);
}

// The authored slots of the first mesh after an import of the stage with textures a.png and
// b.png beside it.
base::Result<Scene3d> import_with_textures(const std::string& body) {
  // The folder lives only until the return, so the scene handed back has to hold its pixels
  // itself.
  test_support::TempFolder folder;
  // The four channels differ, so a test can tell which one was read, and the alpha of 200 shows
  // whether a conversion touched it.
  write_png(folder.path() / "a.png", 2, 1, [](std::uint32_t) { return Pixel{128, 64, 32, 200}; });
  write_png(folder.path() / "b.png", 1, 1, [](std::uint32_t) { return Pixel{1, 1, 1, 255}; });
  return import_file(folder.text_file("s.usda", usda("", body)));
}

// A file whose declared colour space differs from what its slot expects gets a converted copy
// under a suffixed name. Where the two agree, or the choice is "auto" or absent, the slot uses the
// loaded image directly.
TEST(UsdTextures, color_space_cases) {
  struct Case {
    const char* name;
    std::vector<TextureInput> inputs;
    // An ASSERT inside such a function leaves only that function, so the loop still runs the
    // remaining cases.
    std::function<void(const Scene3d&, const Material3d&)> check;
  };
  const Case cases[] = {
      {"raw_diffuse_gets_srgb_variant",
       {{"diffuseColor", "a.png", "rgb", "  token inputs:sourceColorSpace = \"raw\""}},
       [](const Scene3d& s, const Material3d& m) {
         ASSERT_TRUE(m.base.color_map);
         const SceneTexture& t = s.textures.at(m.base.color_map->image);
         // The slot's index leads to the converted copy. A raw 128 is 0.502 as a linear value,
         // which the sRGB curve encodes to about 0.737, or 188.
         EXPECT_EQ(t.name, "a.png#korvaine-srgb");
         EXPECT_EQ(m.base.color_map->color_space, TextureColorSpace3d::Srgb);
         // 128 read as linear, encoded to sRGB.
         EXPECT_EQ((*t.pixels)[0], 188);
         // Alpha passes through unchanged, as the sRGB curve applies to the colour channels only.
         EXPECT_EQ((*t.pixels)[3], 200);
       }},
      {"srgb_roughness_gets_linear_variant",
       {{"roughness", "a.png", "r", "  token inputs:sourceColorSpace = \"sRGB\""}},
       [](const Scene3d& s, const Material3d& m) {
         ASSERT_TRUE(m.base.roughness_map);
         // The opposite direction: data slots are linear, so a file declared as sRGB is decoded
         // into a copy with its own suffix.
         EXPECT_EQ(s.textures.at(m.base.roughness_map->image).name, "a.png#korvaine-linear");
         EXPECT_EQ(m.base.roughness_map->color_space, TextureColorSpace3d::Linear);
       }},
      {"auto_makes_no_variant",
       {{"diffuseColor", "a.png", "rgb", "  token inputs:sourceColorSpace = \"auto\""},
        {"roughness", "a.png", "r"}},
       [](const Scene3d& s, const Material3d& m) {
         // One image serves both slots. Each slot carries its own colour space, so the same bytes
         // can be read as sRGB for colour and as linear for roughness without a copy.
         EXPECT_EQ(s.textures.size(), 1u);
         ASSERT_TRUE(m.base.color_map && m.base.roughness_map);
         EXPECT_EQ(m.base.color_map->image, m.base.roughness_map->image);
         EXPECT_EQ(m.base.color_map->color_space, TextureColorSpace3d::Srgb);
         EXPECT_EQ(m.base.roughness_map->color_space, TextureColorSpace3d::Linear);
       }},
      {"alpha_only_opacity_takes_the_expected_space",
       {{"opacity", "a.png", "a", "  token inputs:sourceColorSpace = \"sRGB\""}},
       [](const Scene3d& s, const Material3d& m) {
         ASSERT_TRUE(m.surface.opacity);
         // Channel 3 is alpha. It has no sRGB encoding, so the declared "sRGB" neither changes the
         // slot's space nor creates a copy.
         EXPECT_EQ(m.surface.opacity->channels, std::vector<std::uint8_t>{3});
         EXPECT_EQ(m.surface.opacity->color_space, TextureColorSpace3d::Linear);
         EXPECT_EQ(s.textures.size(), 1u);
       }},
      {"emissive_glow_stays_emission",
       {{"emissiveColor", "a.png"}},
       [](const Scene3d&, const Material3d& m) {
         // a.png does not look like a base colour: it stays the emission texture.
         EXPECT_TRUE(m.emission.texture);
       }},
  };
  for (const Case& c : cases) {
    auto scene = import_with_textures(mesh_bound_to("A", "Mat") + material("Mat", c.inputs));
    ASSERT_TRUE(scene.ok()) << c.name << ": " << scene.error();
    SCOPED_TRACE(c.name);
    c.check(*scene, *scene->meshes.at(0).material.authored);
  }
  // The token is case-sensitive, and an unknown one fails the whole import, unlike a missing file,
  // which only loses its texture.
  auto capitals = import_with_textures(
      mesh_bound_to("A", "Mat") +
      material("Mat",
               {{"diffuseColor", "a.png", "rgb", "  token inputs:sourceColorSpace = \"SRGB\""}}));
  // The conditional avoids asking a successful result for its error. An import that wrongly
  // succeeds compares as an empty string and fails here.
  EXPECT_EQ(capitals.ok() ? std::string() : capitals.error(),
            "unsupported USD texture sourceColorSpace SRGB");
}

// The counterpart of emissive_glow_stays_emission: the input is the same emissiveColor, but the
// file name contains BaseColor. The texture has to move, not be duplicated, so the emission slot
// must end up empty.
TEST(UsdTextures, emissive_named_like_a_base_colour_becomes_the_colour_map) {
  test_support::TempFolder folder;
  write_png(folder.path() / "Body_BaseColor.png", 1, 1, [](std::uint32_t) {
    return Pixel{1, 1, 1, 255};
  });
  auto scene = import_file(folder.text_file(
      "s.usda", usda("", mesh_bound_to("A", "Mat") +
                             material("Mat", {{"emissiveColor", "Body_BaseColor.png"}}))));
  ASSERT_TRUE(scene.ok()) << scene.error();
  const Material3d& m = *scene->meshes.at(0).material.authored;
  EXPECT_TRUE(m.base.color_map);
  EXPECT_FALSE(m.emission.texture);
}

TEST(UsdTextures, samplers_transforms_and_uv_sets) {
  // Three primvar readers, R_st2, R_stX and R_uv, each reading the primvar it is named after. All
  // of them go into each case's material, and the case's `lines` decide which one is connected.
  const std::string reader = [] {
    std::string r;
    for (const char* name : {"st2", "stX", "uv"}) {
      r += std::string(" def Shader \"R_") + name +
           "\" {\n  uniform token info:id = \"UsdPrimvarReader_float2\"\n"
           "  token inputs:varname = \"" +
           name + "\"\n  float2 outputs:result\n }\n";
    }
    return r;
  }();
  struct Case {
    const char* name;
    std::string lines;
    std::function<void(const TextureSlot3d&)> check;
  };
  const Case cases[] = {
      {"wrap_and_filters",
       "  token inputs:wrapS = \"mirror\"\n  token inputs:wrapT = \"black\"\n  token "
       "inputs:minFilter = \"linearMipmapNearest\"\n"
       "  token inputs:magFilter = \"nearest\"",
       [](const TextureSlot3d& s) {
         // USD's "black" has a border colour, which this sampler maps to clamping at the edge.
         // "linearMipmapNearest" is split in two: a linear filter within a level, plus the flag
         // that mip levels are used.
         EXPECT_EQ(s.sampler.wrap_s, TextureWrap3d::MirroredRepeat);
         EXPECT_EQ(s.sampler.wrap_t, TextureWrap3d::ClampToEdge);
         EXPECT_EQ(s.sampler.min_filter, TextureFilter3d::Linear);
         EXPECT_TRUE(s.sampler.mipmapped);
         EXPECT_EQ(s.sampler.mag_filter, TextureFilter3d::Nearest);
       }},
      {"plain_linear_min_filter", "  token inputs:minFilter = \"linear\"",
       [](const TextureSlot3d& s) { EXPECT_FALSE(s.sampler.mipmapped); }},
      {"transform_rotation_and_scale", "  float2 inputs:st.connect = </Mat/X.outputs:result>",
       [](const TextureSlot3d& s) {
         // USD gives the rotation in degrees and the slot stores radians, so 90 becomes π / 2.
         EXPECT_FLOAT_EQ(s.transform.rotation, 1.5707963f);
         EXPECT_EQ(s.transform.scale, (std::array<float, 2>{2, 3}));
         EXPECT_EQ(s.transform.offset, (std::array<float, 2>{0, 0}));
         // The set is found by following the connections from the texture through the transform X
         // to the reader R_st2. The name st2 gives set 2, while stX and uv in the next cases give
         // set 0.
         EXPECT_EQ(s.uv_set, 2u);
       }},
      {"st_x_is_set_0", "  float2 inputs:st.connect = </Mat/R_stX.outputs:result>",
       [](const TextureSlot3d& s) { EXPECT_EQ(s.uv_set, 0u); }},
      {"uv_is_set_0", "  float2 inputs:st.connect = </Mat/R_uv.outputs:result>",
       [](const TextureSlot3d& s) { EXPECT_EQ(s.uv_set, 0u); }},
  };
  // Takes its coordinates from R_st2 and has no translation, which is why the offset is expected
  // to be zero.
  const std::string transform =
      " def Shader \"X\" {\n  uniform token info:id = \"UsdTransform2d\"\n  float inputs:rotation "
      "= 90\n"
      "  float2 inputs:scale = (2, 3)\n  float2 inputs:in.connect = </Mat/R_st2.outputs:result>\n  "
      "float2 outputs:result\n }\n";
  for (const Case& c : cases) {
    std::string mat = material("Mat", {{"diffuseColor", "a.png", "rgb", c.lines}});
    // Inserted just before the Material's closing brace, so the shaders become children of /Mat,
    // where the connection paths look for them.
    mat.insert(mat.rfind('}'), reader + transform);
    // The mesh has st2 beside the usual st, so the reader R_st2 refers to a primvar that exists.
    auto scene = import_with_textures(
        mesh_bound_to("A", "Mat", " texCoord2f[] primvars:st2 = [(0, 0)]") + mat);
    ASSERT_TRUE(scene.ok()) << c.name << ": " << scene.error();
    const Material3d& m = *scene->meshes.at(0).material.authored;
    ASSERT_TRUE(m.base.color_map) << c.name;
    SCOPED_TRACE(c.name);
    c.check(*m.base.color_map);
  }
}

}  // namespace
}  // namespace korvaine::document

namespace korvaine::document {
namespace {

// Calls the loading and material steps separately, on a scene built by hand, to give each its own
// pixel budget. The 2 × 2 image costs 4 pixels: 3 is too few to load it and 5 is enough, but a
// converted copy brings the total to 8.
TEST(UsdTextures, budget_skips_textures_and_refuses_variants) {
  test_support::TempFolder folder;
  write_png(folder.path() / "a.png", 2, 2, [](std::uint32_t) { return Pixel{128, 128, 128, 255}; });
  Scene3d scene;
  Mesh3d mesh;
  // The loader works from the texture names in the scene's materials, so without this mesh it
  // would have nothing to look for.
  mesh.material.diffuse_texture = "a.png";
  scene.meshes.push_back(mesh);
  const fs::path path = folder.text_file(
      "s.usda", usda("", material("Mat", {{"diffuseColor", "a.png", "rgb", "  token inputs:sourceColorSpace = \"raw\""}})));
  // Over budget: skipped without an error.
  ASSERT_TRUE(usd_load_textures(path, scene, {}, {.budget_pixels = 3}).ok());
  EXPECT_TRUE(scene.textures.empty());
  // The skipped attempt left nothing behind, so the same scene can be loaded again with a larger
  // budget.
  ASSERT_TRUE(usd_load_textures(path, scene, {}, {.budget_pixels = 5}).ok());
  ASSERT_EQ(scene.textures.size(), 1u);
  // The sRGB variant of the raw texture needs four more pixels than the budget leaves.
  Material3d authored;
  // The name is the prim path of the material, which links the mesh to the shader network in the
  // stage.
  authored.name = "/Mat";
  scene.meshes[0].material.authored = std::make_shared<const Material3d>(authored);
  auto stage = usd::Stage::open(path);
  ASSERT_TRUE(stage.ok()) << stage.error();
  // The loaded image counts too: 4 + 4 = 8 is more than 5. Unlike loading, this step reports an
  // error, because going on would show the raw texture in the wrong colour space.
  auto applied = usd_preview_material(**stage, scene, {.budget_pixels = 5});
  ASSERT_FALSE(applied.ok());
  EXPECT_TRUE(applied.error().starts_with("USD texture color-space variants require about")) << applied.error();
  // Exactly 8 is accepted, so the budget is inclusive. The refused call before it must leave the
  // scene usable for this one, which appends the copy at the end.
  EXPECT_TRUE(usd_preview_material(**stage, scene, {.budget_pixels = 8}).ok());
  EXPECT_EQ(scene.textures.back().name, "a.png#korvaine-srgb");
}

}  // namespace
}  // namespace korvaine::document
