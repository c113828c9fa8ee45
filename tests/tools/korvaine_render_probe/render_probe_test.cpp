// The render probe on files the test writes: an OBJ with three textured materials gives the
// expected pages and the checked-in layout.json; files that do not load write nothing; the
// prepared scenes of a binary STL, an OBJ with its MTL and a glTF with two GPU instances of one
// mesh match the checked-in scene_*.json, and their uploads on lavapipe (in a frame, with simple
// shading, and preloaded then taken over) the checked-in upload*_*.json; every pipeline variant
// builds with validation on.
// To regenerate the expected text after reviewing a change:
//   KORVAINE_UPDATE_REFERENCES=1 ctest -R RenderProbe
#include "tools/korvaine_render_probe/render_probe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "formats/images/image_codecs.h"
#include "tests/formats/gltf/gltf_writer.h"
#include "tests/platform/gpu/gpu_test_support.h"
#include "tests/support/reference_update.h"
#include "tests/support/temp_folder.h"

namespace korvaine::render_probe {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

void write_texture(const fs::path& path, std::uint32_t w, std::uint32_t h, std::uint8_t seed) {
  std::vector<std::uint8_t> rgba;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      rgba.insert(rgba.end(), {std::uint8_t(x * 8 + seed), std::uint8_t(y * 8), seed, 255});
    }
  }
  ASSERT_TRUE(images::write_png_rgba8(rgba, w, h, path));
}

// Three triangles, one per material; each material has a base-colour texture, two of them also
// a grid map.
fs::path write_three_material_obj(const fs::path& folder) {
  write_texture(folder / "wood.png", 32, 16, 10);
  write_texture(folder / "stone.png", 64, 64, 90);
  write_texture(folder / "tile.png", 8, 8, 200);
  write_texture(folder / "stone_normal.png", 16, 16, 128);
  write_texture(folder / "tile_metal.png", 4, 4, 50);
  write_text(folder / "parts.mtl",
             "newmtl wood\nKd 1 1 1\nmap_Kd wood.png\n"
             "newmtl stone\nKd 1 1 1\nmap_Kd stone.png\nmap_Bump stone_normal.png\n"
             "newmtl tile\nKd 1 1 1\nmap_Kd tile.png\nmap_Pm tile_metal.png\n");
  write_text(folder / "parts.obj",
             "mtllib parts.mtl\n"
             "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 2 0 0\nv 3 0 0\nv 2 1 0\nv 4 0 0\nv 5 0 0\nv 4 1 0\n"
             "vt 0 0\nvt 1 0\nvt 0 1\n"
             "usemtl wood\nf 1/1 2/2 3/3\n"
             "usemtl stone\nf 4/1 5/2 6/3\n"
             "usemtl tile\nf 7/1 8/2 9/3\n");
  return folder / "parts.obj";
}

TEST(RenderProbe, atlases_of_an_obj_with_three_textured_materials) {
  test_support::TempFolder temp;
  const fs::path obj = write_three_material_obj(temp.path());
  const fs::path out_folder = temp.path() / "out";
  std::ostringstream out, err;
  ASSERT_EQ(run({"atlases", obj.string(), out_folder.string(), "--mips"}, out, err), 0) << err.str();
  // The 64-texel base colour fills page 0 and the 32- and 8-texel ones share page 1; the
  // smallest allocation (8) allows two levels. The grid holds the two materials with grid maps
  // in 16-texel cells; no material needs the surface-layer page.
  EXPECT_EQ(out.str(),
            "diffuse_page_0.png 64x64\ndiffuse_page_0_mip1.png 32x32\n"
            "diffuse_page_1.png 64x64\ndiffuse_page_1_mip1.png 32x32\n"
            "bump.png 64x16\nbump_mip1.png 32x8\nbump_mip2.png 16x4\n"
            "occlusion_clearcoat.png 1x1\nlayout.json\n");
  for (const char* name : {"diffuse_page_0.png", "bump.png", "bump_mip1.png"}) {
    SCOPED_TRACE(name);
    const std::string bytes = read_text(out_folder / name);
    const auto info = images::read_image_info(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->format, images::ImageFormat::png);
  }
  const std::string layout = read_text(out_folder / "layout.json");
  const fs::path expected = fs::path(KORVAINE_RENDER_PROBE_EXPECTED) / "three_materials_layout.json";
  if (test_support::updating_references()) write_text(expected, layout);
  EXPECT_EQ(layout, read_text(expected));
}

TEST(RenderProbe, files_that_do_not_load_write_nothing) {
  test_support::TempFolder temp;
  // A GLB header that promises more bytes than the file has.
  const std::string truncated("glTF\x02\x00\x00\x00\x00\x10\x00\x00", 12);
  write_text(temp.path() / "cut.glb", truncated);
  struct Case {
    const char* file;
    const char* error;
  };
  const Case cases[] = {{"cut.glb", "cut.glb: "}, {"missing.obj", "missing.obj: "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path out_folder = temp.path() / "out";
    std::ostringstream out, err;
    EXPECT_EQ(run({"atlases", (temp.path() / c.file).string(), out_folder.string()}, out, err), 1);
    EXPECT_EQ(err.str().rfind(c.error, 0), 0u) << err.str();
    EXPECT_FALSE(fs::exists(out_folder));
  }
}

TEST(RenderProbe, bad_arguments_exit_2) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"atlases", "a.obj"},
      {"atlases", "a.obj", "out", "--mipz"},
      {"pipelines", "--validate"},
      {"quality-report", "now"}};
  for (const auto& arguments : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(run(arguments, out, err), 2);
    EXPECT_NE(err.str().find("usage"), std::string::npos);
  }
}

// 80-byte header, facet count, then per facet a normal, three corners and two attribute bytes.
std::string binary_stl(const std::vector<std::array<float, 9>>& facets) {
  std::string out(80, ' ');
  const auto put = [&](const void* data, std::size_t size) {
    out.append(static_cast<const char*>(data), size);
  };
  const auto count = static_cast<std::uint32_t>(facets.size());
  put(&count, 4);
  for (const auto& corners : facets) {
    const float normal[3] = {0, 0, 0};
    put(normal, sizeof(normal));
    put(corners.data(), sizeof(float) * 9);
    const std::uint16_t attributes = 0;
    put(&attributes, 2);
  }
  return out;
}

std::vector<std::uint8_t> instanced_gltf() {
  gltf::testing::GltfWriter w;
  const std::vector<float> corners{0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
  const std::vector<std::uint32_t> indices{0, 1, 2, 0, 2, 3};
  nlohmann::json primitive;
  primitive["attributes"]["POSITION"] = w.add_data(corners, 5126, "VEC3", 3);
  primitive["indices"] = w.add_data(indices, 5125, "SCALAR", 1);
  const std::uint32_t node = w.add_primitive_scene(std::move(primitive));
  const std::vector<float> translations{0, 0, 0, 3, 0, 0};
  w.root["nodes"][node]["extensions"]["EXT_mesh_gpu_instancing"]["attributes"]["TRANSLATION"] =
      w.add_data(translations, 5126, "VEC3", 3);
  w.root["extensionsUsed"] = {"EXT_mesh_gpu_instancing"};
  w.root["scene"] = 0;
  return w.glb();
}

struct Fixture {
  std::string expected;  // file beside this test
  std::string file;      // written into the temporary folder
  std::string bytes;
};

// The STL, the OBJ with its MTL and the instanced glTF, written into `folder`; `stem` names the
// expected text of each ("scene" gives scene_stl.json, ...).
std::vector<Fixture> scene_fixtures(test_support::TempFolder& folder, const std::string& stem) {
  folder.text_file("parts.mtl", "newmtl red\nKd 1 0 0\nnewmtl glass\nKd 0 0 1\nd 0.5\n");
  const auto glb = instanced_gltf();
  std::vector<Fixture> fixtures = {
      {stem + "_stl.json", "part.stl",
       binary_stl({{0, 0, 0, 1, 0, 0, 0, 1, 0}, {1, 0, 0, 1, 1, 0, 0, 1, 0}})},
      {stem + "_obj.json", "parts.obj",
       "mtllib parts.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 1\nusemtl red\nf 1 2 3\n"
       "usemtl glass\nf 2 4 3\nl 1 4\n"},
      {stem + "_gltf.json", "instances.glb", std::string(glb.begin(), glb.end())},
  };
  for (const Fixture& f : fixtures) folder.text_file(f.file, f.bytes);
  return fixtures;
}

void expect_checked_in(const std::string& expected_name, const std::string& text) {
  const fs::path expected = fs::path(KORVAINE_RENDER_PROBE_EXPECTED) / expected_name;
  if (test_support::updating_references()) write_text(expected, text);
  EXPECT_EQ(text, read_text(expected));
}

TEST(RenderProbe, scene_json_of_an_stl_an_obj_and_an_instanced_gltf) {
  test_support::TempFolder folder;
  for (const Fixture& f : scene_fixtures(folder, "scene")) {
    SCOPED_TRACE(f.expected);
    const auto path = folder.path() / f.file;
    std::ostringstream out, err;
    EXPECT_EQ(run({"scene", path.string()}, out, err), 0);
    EXPECT_EQ(err.str(), "");
    expect_checked_in(f.expected, out.str());
  }
}

// Each fixture uploaded in a frame, with simple shading, and through the preload worker with the
// frame's take-over, on lavapipe with the validation layer on.
TEST(RenderProbe, upload_json_of_the_scene_fixtures) {
  gpu::testing::keep_driver_modules_loaded();
  test_support::TempFolder folder;
  struct Mode {
    std::string stem;
    std::vector<std::string> options;
    const char* path;
  };
  const Mode modes[] = {{"upload", {}, "in_frame"},
                        {"upload_simple", {"--simple"}, "in_frame"},
                        {"upload_preload", {"--preload"}, "preloaded"}};
  for (const Mode& mode : modes) {
    for (const Fixture& f : scene_fixtures(folder, mode.stem)) {
      SCOPED_TRACE(f.expected);
      std::vector<std::string> arguments = {"upload", (folder.path() / f.file).string(), "--validate"};
      arguments.insert(arguments.end(), mode.options.begin(), mode.options.end());
      std::ostringstream out, err;
      EXPECT_EQ(run(arguments, out, err), 0);
      EXPECT_EQ(err.str(), "");
      EXPECT_NE(out.str().find(std::string("\"path\": \"") + mode.path + "\""), std::string::npos);
      expect_checked_in(f.expected, out.str());
    }
  }
}

TEST(RenderProbe, upload_of_a_missing_file_prints_the_dispatch_error) {
  test_support::TempFolder folder;
  std::ostringstream out, err;
  EXPECT_EQ(run({"upload", (folder.path() / "missing.obj").string()}, out, err), 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str().rfind("missing.obj: ", 0), 0u) << err.str();
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"upload"}, {"upload", "a.obj", "--preloaded"}}) {
    std::ostringstream usage_out, usage_err;
    EXPECT_EQ(run(bad, usage_out, usage_err), 2);
    EXPECT_NE(usage_err.str().find("usage: korvaine-render-probe upload FILE"), std::string::npos);
  }
}

TEST(RenderProbe, scene_of_a_truncated_file_prints_the_importer_error) {
  test_support::TempFolder folder;
  std::string bytes = binary_stl({{0, 0, 0, 1, 0, 0, 0, 1, 0}, {1, 0, 0, 1, 1, 0, 0, 1, 0}});
  bytes.resize(bytes.size() - 10);
  const auto path = folder.text_file("cut.stl", bytes);
  std::ostringstream out, err;
  EXPECT_EQ(run({"scene", path.string()}, out, err), 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_NE(err.str().find("cut.stl"), std::string::npos) << err.str();
  std::ostringstream usage_out, usage_err;
  EXPECT_EQ(run({"scene"}, usage_out, usage_err), 2);
  EXPECT_EQ(usage_err.str(), "usage: korvaine-render-probe scene FILE\n");
}

TEST(RenderProbe, every_pipeline_variant_builds_without_a_validation_message) {
  std::ostringstream out, err;
  EXPECT_EQ(run({"pipelines", "--validation"}, out, err), 0) << err.str();
  EXPECT_EQ(err.str(), "");
  // off, hard and soft_high share one text: four variants per sample count.
  EXPECT_EQ(out.str(),
            "samples 1, shadow samples 8/16: 11 pipelines\n"
            "samples 1, shadow samples 4/8: 11 pipelines\n"
            "samples 1, shadow samples 8/12: 11 pipelines\n"
            "samples 1, shadow samples 12/16: 11 pipelines\n"
            "samples 4, shadow samples 8/16: 11 pipelines\n"
            "samples 4, shadow samples 4/8: 11 pipelines\n"
            "samples 4, shadow samples 8/12: 11 pipelines\n"
            "samples 4, shadow samples 12/16: 11 pipelines\n"
            "depth prepasses: 4 pipelines\nshadow map: 1 pipeline\n");
}

}  // namespace
}  // namespace korvaine::render_probe
