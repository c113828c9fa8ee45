// korvaine-render-probe render on lavapipe with validation on: reference images of synthetic
// scenes and written model files (tests/support/golden_image.h: at most 0.5 % of the pixels may
// differ beyond 2 % fuzz, and a difference strip is written beside the output on failure; a
// path-traced glTF settled by the path tracer with 5 % fuzz and at most 1 %),
// properties of the shadows, the wireframe, the blend of a translucent stack and the frame
// statistics, the path-traced capture, bad input, and the quality-report subcommand.
// To regenerate the reference images after reviewing a change:
//   KORVAINE_UPDATE_REFERENCES=1 ctest -R RenderCommand
#include "tools/korvaine_render_probe/render_command.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "formats/image_encoders/image_encoders.h"
#include "formats/images/image_codecs.h"
#include "tests/formats/gltf/gltf_writer.h"
#include "tests/support/golden_image.h"
#include "tests/support/hdr_oracle.h"
#include "tests/support/temp_folder.h"
#include "tools/korvaine_render_probe/render_probe.h"

namespace korvaine::render_probe {
namespace {

namespace fs = std::filesystem;

struct ProbeRun {
  int status = 0;
  std::string out, err;
};

ProbeRun render(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "--validation");
  std::ostringstream out, err;
  ProbeRun r;
  r.status = run_render(arguments, out, err);
  r.out = out.str();
  r.err = err.str();
  return r;
}

struct Rgba {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> bytes;
  const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const {
    return &bytes[(std::size_t(y) * width + x) * 4];
  }
};

Rgba read_png(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), {});
  auto decoded = images::decode_image(file, {.rgba8 = true});
  EXPECT_TRUE(decoded) << path << ": " << (decoded ? "" : decoded.error());
  if (!decoded) return {};
  return {decoded->width, decoded->height, decoded->pixels};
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

// A tetrahedron standing on z = 0.
std::string tetrahedron_stl() {
  const std::array<float, 3> a{0, 0, 1}, b{-0.8f, -0.5f, 0}, c{0.8f, -0.5f, 0}, d{0, 0.9f, 0};
  auto facet = [](std::array<float, 3> p, std::array<float, 3> q, std::array<float, 3> r) {
    return std::array<float, 9>{p[0], p[1], p[2], q[0], q[1], q[2], r[0], r[1], r[2]};
  };
  return binary_stl({facet(a, b, c), facet(a, c, d), facet(a, d, b), facet(b, d, c)});
}

// A transmissive pane in front of an opaque red one (refraction pass).
std::vector<std::uint8_t> transmission_glb(double transmission = 1.0) {
  gltf::testing::GltfWriter w;
  auto pane = [&](float y, std::uint32_t material) {
    // glTF is y-up: the panes stand upright, z apart.
    const std::vector<float> corners{-1, 0, y, 1, 0, y, 1, 1.5f, y, -1, 1.5f, y};
    const std::vector<std::uint32_t> indices{0, 1, 2, 0, 2, 3};
    nlohmann::json primitive;
    primitive["attributes"]["POSITION"] = w.add_data(corners, 5126, "VEC3", 3);
    primitive["indices"] = w.add_data(indices, 5125, "SCALAR", 1);
    primitive["material"] = material;
    return primitive;
  };
  w.push("materials", {{"pbrMetallicRoughness", {{"baseColorFactor", {0.9, 0.9, 1.0, 1.0}},
                                                 {"metallicFactor", 0.0},
                                                 {"roughnessFactor", 0.1}}},
                       {"doubleSided", true},
                       {"extensions", {{"KHR_materials_transmission", {{"transmissionFactor", transmission}}}}}});
  w.push("materials", {{"pbrMetallicRoughness", {{"baseColorFactor", {0.8, 0.1, 0.1, 1.0}}}},
                       {"doubleSided", true}});
  nlohmann::json mesh{{"primitives", {pane(-0.3f, 0), pane(0.4f, 1)}}};
  const std::uint32_t m = w.push("meshes", mesh);
  const std::uint32_t node = w.push("nodes", {{"mesh", m}});
  w.push("scenes", {{"nodes", {node}}});
  w.root["scene"] = 0;
  w.root["extensionsUsed"] = {"KHR_materials_transmission"};
  return w.glb();
}

// An 8 × 8 red and white checkerboard of 2 × 2 squares with a blue texel at (0, 0).
std::vector<std::uint8_t> checker_rgba() {
  std::vector<std::uint8_t> rgba;
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      const bool red = ((x / 2) + (y / 2)) % 2 == 0;
      if (x == 0 && y == 0) {
        rgba.insert(rgba.end(), {20, 40, 230, 255});
      } else {
        rgba.insert(rgba.end(), {230, std::uint8_t(red ? 30 : 230), std::uint8_t(red ? 30 : 230), 255});
      }
    }
  }
  return rgba;
}

std::vector<std::uint8_t> checker_png(const fs::path& folder) {
  const fs::path path = folder / "checker.png";
  EXPECT_TRUE(images::write_png_rgba8(checker_rgba(), 8, 8, path));
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A unit cube whose six faces repeat the checkerboard twice across (map_Kd); y up.
fs::path write_textured_obj(const test_support::TempFolder& folder) {
  folder.file("checker.png", checker_png(folder.path()));
  folder.text_file("box.mtl", "newmtl checker\nKd 1 1 1\nmap_Kd checker.png\n");
  return folder.text_file(
      "box.obj",
      "mtllib box.mtl\n"
      "v -0.5 0 -0.5\nv 0.5 0 -0.5\nv 0.5 1 -0.5\nv -0.5 1 -0.5\n"
      "v -0.5 0 0.5\nv 0.5 0 0.5\nv 0.5 1 0.5\nv -0.5 1 0.5\n"
      "vt 0 0\nvt 2 0\nvt 2 2\nvt 0 2\n"
      "usemtl checker\n"
      "f 5/1 6/2 7/3 8/4\nf 2/1 1/2 4/3 3/4\nf 6/1 2/2 3/3 7/4\n"
      "f 1/1 5/2 8/3 4/4\nf 8/1 7/2 3/3 4/4\nf 1/1 2/2 6/3 5/4\n");
}

// An upright quad with the checkerboard as glTF base colour texture (tinted by its factor)
// through a nearest-filtering sampler that clamps in u and mirrors in v, over u and v from
// -0.5 to 1.5: the authored sampler is followed texel by texel.
std::vector<std::uint8_t> textured_glb(const fs::path& folder) {
  gltf::testing::GltfWriter w;
  const std::vector<float> corners{-1, 0, 0, 1, 0, 0, 1, 2, 0, -1, 2, 0};
  const std::vector<float> uvs{-0.5f, 1.5f, 1.5f, 1.5f, 1.5f, -0.5f, -0.5f, -0.5f};
  const std::vector<std::uint32_t> indices{0, 1, 2, 0, 2, 3};
  nlohmann::json primitive;
  primitive["attributes"]["POSITION"] = w.add_data(corners, 5126, "VEC3", 3);
  primitive["attributes"]["TEXCOORD_0"] = w.add_data(uvs, 5126, "VEC2", 2);
  primitive["indices"] = w.add_data(indices, 5125, "SCALAR", 1);
  primitive["material"] = 0;
  const std::vector<std::uint8_t> png = checker_png(folder);
  const std::uint32_t view = w.add_view(png.data(), png.size());
  w.push("images", {{"bufferView", view}, {"mimeType", "image/png"}});
  w.push("samplers", {{"magFilter", 9728}, {"minFilter", 9728}, {"wrapS", 33071}, {"wrapT", 33648}});
  w.push("textures", {{"source", 0}, {"sampler", 0}});
  w.push("materials", {{"pbrMetallicRoughness", {{"baseColorFactor", {1.0, 1.0, 0.6, 1.0}},
                                                 {"baseColorTexture", {{"index", 0}}},
                                                 {"metallicFactor", 0.0},
                                                 {"roughnessFactor", 0.6}}},
                       {"doubleSided", true}});
  w.add_primitive_scene(primitive);
  w.root["scene"] = 0;
  return w.glb();
}

// An axis-aligned box primitive with flat faces (24 corners with their normals) of material
// `material`, standing on y = 0 (glTF is y-up).
nlohmann::json box_primitive(gltf::testing::GltfWriter& w, std::array<float, 3> centre, std::array<float, 3> half,
                             std::uint32_t material) {
  std::vector<float> positions, normals;
  std::vector<std::uint32_t> indices;
  for (int axis = 0; axis < 3; ++axis) {
    for (const float side : {-1.0f, 1.0f}) {
      // The face's two other axes, ordered so that the corners wind outwards.
      const int u = (axis + (side > 0 ? 1 : 2)) % 3, v = (axis + (side > 0 ? 2 : 1)) % 3;
      const auto base = std::uint32_t(positions.size() / 3);
      for (const auto& [a, b] : {std::pair{-1, -1}, std::pair{1, -1}, std::pair{1, 1}, std::pair{-1, 1}}) {
        std::array<float, 3> p{}, n{};
        p[axis] = side;
        p[u] = float(a);
        p[v] = float(b);
        n[axis] = side;
        for (int k = 0; k < 3; ++k) {
          positions.push_back(centre[k] + half[k] * p[k]);
          normals.push_back(n[k]);
        }
      }
      indices.insert(indices.end(), {base, base + 1, base + 2, base, base + 2, base + 3});
    }
  }
  nlohmann::json primitive;
  primitive["attributes"]["POSITION"] = w.add_data(positions, 5126, "VEC3", 3);
  primitive["attributes"]["NORMAL"] = w.add_data(normals, 5126, "VEC3", 3);
  primitive["indices"] = w.add_data(indices, 5125, "SCALAR", 1);
  primitive["material"] = material;
  return primitive;
}

// A rough red box beside a polished gold one, for the path tracer.
std::vector<std::uint8_t> two_boxes_glb() {
  gltf::testing::GltfWriter w;
  w.push("materials", {{"pbrMetallicRoughness", {{"baseColorFactor", {0.8, 0.08, 0.05, 1.0}},
                                                 {"metallicFactor", 0.0},
                                                 {"roughnessFactor", 0.6}}}});
  w.push("materials", {{"pbrMetallicRoughness", {{"baseColorFactor", {1.0, 0.77, 0.34, 1.0}},
                                                 {"metallicFactor", 1.0},
                                                 {"roughnessFactor", 0.25}}}});
  nlohmann::json mesh{{"primitives",
                       {box_primitive(w, {-0.6f, 0.5f, 0}, {0.5f, 0.5f, 0.5f}, 0),
                        box_primitive(w, {0.7f, 0.35f, 0.2f}, {0.35f, 0.35f, 0.35f}, 1)}}};
  const std::uint32_t node = w.push("nodes", {{"mesh", w.push("meshes", mesh)}});
  w.push("scenes", {{"nodes", {node}}});
  w.root["scene"] = 0;
  return w.glb();
}

// A polished metal sphere (48 × 24 segments, with normals and UVs; y up), with or without a
// full-strength KHR_materials_anisotropy along its UV tangent.
std::vector<std::uint8_t> sphere_glb(bool anisotropic) {
  gltf::testing::GltfWriter w;
  constexpr int columns = 48, rows = 24;
  constexpr float pi = 3.14159265f;
  std::vector<float> positions, normals, uvs;
  std::vector<std::uint32_t> indices;
  for (int r = 0; r <= rows; ++r) {
    const float theta = pi * float(r) / rows;
    for (int c = 0; c <= columns; ++c) {
      const float phi = 2 * pi * float(c) / columns;
      const float n[3] = {std::sin(theta) * std::cos(phi), std::cos(theta), std::sin(theta) * std::sin(phi)};
      for (int k = 0; k < 3; ++k) {
        positions.push_back(0.8f * n[k] + (k == 1 ? 0.8f : 0.0f));
        normals.push_back(n[k]);
      }
      uvs.insert(uvs.end(), {float(c) / columns, float(r) / rows});
    }
  }
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < columns; ++c) {
      const auto a = std::uint32_t(r * (columns + 1) + c), b = a + columns + 1;
      indices.insert(indices.end(), {a, a + 1, b, a + 1, b + 1, b});
    }
  }
  nlohmann::json primitive;
  primitive["attributes"]["POSITION"] = w.add_data(positions, 5126, "VEC3", 3);
  primitive["attributes"]["NORMAL"] = w.add_data(normals, 5126, "VEC3", 3);
  primitive["attributes"]["TEXCOORD_0"] = w.add_data(uvs, 5126, "VEC2", 2);
  primitive["indices"] = w.add_data(indices, 5125, "SCALAR", 1);
  primitive["material"] = 0;
  nlohmann::json material{{"pbrMetallicRoughness", {{"baseColorFactor", {0.95, 0.93, 0.88, 1.0}},
                                                    {"metallicFactor", 1.0},
                                                    {"roughnessFactor", 0.3}}}};
  if (anisotropic) {
    material["extensions"]["KHR_materials_anisotropy"] = {{"anisotropyStrength", 1.0}, {"anisotropyRotation", 0.0}};
    w.root["extensionsUsed"] = {"KHR_materials_anisotropy"};
  }
  w.push("materials", material);
  w.add_primitive_scene(primitive);
  w.root["scene"] = 0;
  return w.glb();
}

struct Golden {
  const char* name;
  std::string file;  // synthetic:NAME, or a file name written by the fixture
  std::vector<std::string> options;
  // compare's fuzz and the fraction of pixels that may differ beyond it: path-traced images
  // allow for the CPU kernels' code paths.
  double fuzz_percent = 2;
  double max_fraction = 0.005;
};

class RenderCommandGolden : public ::testing::TestWithParam<Golden> {};

TEST_P(RenderCommandGolden, matches_the_reference) {
  const Golden& g = GetParam();
  test_support::TempFolder folder;
  std::string file = g.file;
  if (file == "part.stl") {
    file = folder.text_file("part.stl", tetrahedron_stl()).string();
  } else if (file == "transmission.glb") {
    file = folder.file("transmission.glb", transmission_glb()).string();
  } else if (file == "box.obj") {
    file = write_textured_obj(folder).string();
  } else if (file == "textured.glb") {
    file = folder.file("textured.glb", textured_glb(folder.path())).string();
  } else if (file == "boxes.glb") {
    file = folder.file("boxes.glb", two_boxes_glb()).string();
  } else if (file == "anisotropic.glb") {
    file = folder.file("anisotropic.glb", sphere_glb(true)).string();
  }
  // Rendered outside the test's folder, so that a failure's difference strip stays beside it; the
  // process id keeps runs of other build trees at the same time from writing the same file.
  const fs::path out = fs::path(::testing::TempDir()) /
                       ("render-command-" + std::to_string(::getpid()) + "-" + std::string(g.name) + ".png");
  std::vector<std::string> args{file, out.string()};
  args.insert(args.end(), g.options.begin(), g.options.end());
  const ProbeRun r = render(args);
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path reference = fs::path(KORVAINE_RENDER_PROBE_REFERENCES) / (std::string(g.name) + ".png");
  const std::string failure = test_support::compare_with_reference(
      out, reference, {.fuzz_percent = g.fuzz_percent, .max_fraction = g.max_fraction});
  EXPECT_EQ(failure, "");
  if (failure.empty()) fs::remove(out);
}

INSTANTIATE_TEST_SUITE_P(
    RenderCommand, RenderCommandGolden,
    ::testing::Values(
        Golden{"cube_mode0", "synthetic:cube-on-ground", {"--mode", "0"}},
        Golden{"cube_mode1", "synthetic:cube-on-ground", {"--mode", "1"}},
        Golden{"cube_mode2", "synthetic:cube-on-ground", {"--mode", "2"}},
        Golden{"cube_mode3", "synthetic:cube-on-ground", {"--mode", "3"}},
        Golden{"spheres_pbr", "synthetic:spheres", {}},
        Golden{"spheres_simple", "synthetic:spheres", {"--shading", "simple"}},
        Golden{"spheres_channel1", "synthetic:spheres", {"--channel", "1"}},
        Golden{"transparent_yaw0", "synthetic:transparent-stack", {"--yaw", "0", "--pitch", "10"}},
        Golden{"transparent_yaw180", "synthetic:transparent-stack", {"--yaw", "180", "--pitch", "10"}},
        Golden{"lines_mode0", "synthetic:lines", {"--mode", "0"}},
        Golden{"lines_mode2", "synthetic:lines", {"--mode", "2"}},
        Golden{"open_box_culling0", "synthetic:open-box", {"--culling", "0", "--pitch", "50"}},
        Golden{"open_box_culling1", "synthetic:open-box", {"--culling", "1", "--pitch", "50"}},
        Golden{"open_box_culling2", "synthetic:open-box", {"--culling", "2", "--pitch", "50"}},
        Golden{"open_box_up_axis_z", "synthetic:open-box", {"--up-axis", "z", "--pitch", "50"}},
        Golden{"stl_binary", "part.stl", {}},
        Golden{"gltf_transmission", "transmission.glb", {"--yaw", "120", "--pitch", "15"}},
        Golden{"obj_textured", "box.obj", {}},
        Golden{"gltf_textured", "textured.glb", {"--yaw", "90", "--pitch", "5"}},
        Golden{"cube_still_aa", "synthetic:cube-on-ground", {"--still-aa", "--frames", "40"}},
        Golden{"cube_bloom_ssao", "synthetic:cube-on-ground", {"--bloom", "--ssao"}},
        Golden{"spheres_golden_bay", "synthetic:spheres", {"--preset", "golden_bay"}},
        Golden{"gltf_anisotropy", "anisotropic.glb", {"--pitch", "20"}},
        // The five panoramas light a textured model in faster lighting too (it draws black when
        // the environment's irradiance does not reach the simple shading).
        Golden{"gltf_textured_simple_blue_photo_studio", "textured.glb",
               {"--yaw", "90", "--pitch", "5", "--shading", "simple", "--preset", "blue_photo_studio"}},
        Golden{"gltf_textured_simple_christmas_photo_studio", "textured.glb",
               {"--yaw", "90", "--pitch", "5", "--shading", "simple", "--preset", "christmas_photo_studio"}},
        Golden{"gltf_textured_simple_flower_road", "textured.glb",
               {"--yaw", "90", "--pitch", "5", "--shading", "simple", "--preset", "flower_road"}},
        Golden{"gltf_textured_simple_golden_bay", "textured.glb",
               {"--yaw", "90", "--pitch", "5", "--shading", "simple", "--preset", "golden_bay"}},
        Golden{"gltf_textured_simple_historic_cloister_passage", "textured.glb",
               {"--yaw", "90", "--pitch", "5", "--shading", "simple", "--preset", "historic_cloister_passage"}},
        Golden{"cube_mode2_simple_flower_road", "synthetic:cube-on-ground",
               {"--mode", "2", "--shading", "simple", "--preset", "flower_road"}},
        Golden{"gltf_path_traced", "boxes.glb", {"--mode", "4", "--size", "128x96", "--yaw", "25", "--pitch", "20"}, 5,
               0.01}),
    [](const auto& info) { return std::string(info.param.name); });

float luma(const std::uint8_t* p) { return 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2]; }

// The file's anisotropy reaches the shading: the same sphere without the extension draws its
// highlights differently.
TEST(RenderCommand, a_gltf_with_anisotropy_renders_differently_from_the_same_file_without_it) {
  test_support::TempFolder folder;
  std::array<Rgba, 2> images;
  for (const bool anisotropic : {false, true}) {
    const std::string name = anisotropic ? "anisotropic" : "isotropic";
    const fs::path in = folder.file(name + ".glb", sphere_glb(anisotropic));
    const fs::path out = folder.path() / (name + ".png");
    const ProbeRun r = render({in.string(), out.string(), "--pitch", "20"});
    ASSERT_EQ(r.status, 0) << r.err;
    images[anisotropic] = read_png(out);
  }
  ASSERT_EQ(images[0].width, images[1].width);
  ASSERT_EQ(images[0].height, images[1].height);
  std::size_t differing = 0;
  for (std::uint32_t y = 0; y < images[0].height; ++y) {
    for (std::uint32_t x = 0; x < images[0].width; ++x) {
      if (std::fabs(luma(images[0].at(x, y)) - luma(images[1].at(x, y))) > 8) ++differing;
    }
  }
  // More than 2 % of the frame: the sphere's highlight, not noise.
  EXPECT_GT(differing, images[0].width * images[0].height / 50) << differing;
}

TEST(RenderCommand, the_key_shadow_darkens_the_ground_and_without_shadows_it_stays_open) {
  test_support::TempFolder folder;
  const fs::path lit = folder.path() / "lit.png", unlit = folder.path() / "unlit.png";
  ASSERT_EQ(render({"synthetic:cube-on-ground", lit.string()}).status, 0);
  ASSERT_EQ(render({"synthetic:cube-on-ground", unlit.string(), "--shadows", "off"}).status, 0);
  const Rgba a = read_png(lit), b = read_png(unlit);
  ASSERT_EQ(a.bytes.size(), b.bytes.size());
  // The pixel the shadow darkens most; without shadows that pixel is open ground.
  float darkest_ratio = 1;
  std::uint32_t sx = 0, sy = 0;
  for (std::uint32_t y = 0; y < a.height; ++y)
    for (std::uint32_t x = 0; x < a.width; ++x) {
      const float open = luma(b.at(x, y));
      if (open < 5) continue;
      const float ratio = luma(a.at(x, y)) / open;
      if (ratio < darkest_ratio) darkest_ratio = ratio, sx = x, sy = y;
    }
  EXPECT_LE(darkest_ratio, 0.75f) << "at " << sx << ", " << sy;
  // Open ground with shadows off is the background (the preset's 24, 26, 29) within 2 codes.
  const std::uint8_t* open = b.at(sx, sy);
  EXPECT_NEAR(open[0], 24, 2);
  EXPECT_NEAR(open[1], 26, 2);
  EXPECT_NEAR(open[2], 29, 2);
}

TEST(RenderCommand, wireframe_covers_a_fraction_of_the_shaded_silhouette) {
  test_support::TempFolder folder;
  const fs::path wire = folder.path() / "wire.png", shaded = folder.path() / "shaded.png";
  // At 640 × 480 the one-pixel lines are measured against a silhouette four times the area of
  // the reference images'.
  ASSERT_EQ(render({"synthetic:cube-on-ground", wire.string(), "--mode", "0", "--shadows", "off",
                    "--size", "640x480"}).status, 0);
  ASSERT_EQ(render({"synthetic:cube-on-ground", shaded.string(), "--mode", "2", "--shadows", "off",
                    "--size", "640x480"}).status, 0);
  auto covered = [](const Rgba& image) {
    std::size_t n = 0;
    for (std::uint32_t y = 0; y < image.height; ++y)
      for (std::uint32_t x = 0; x < image.width; ++x) {
        const std::uint8_t* p = image.at(x, y);
        n += std::abs(p[0] - 24) + std::abs(p[1] - 26) + std::abs(p[2] - 29) > 6;
      }
    return n;
  };
  const std::size_t w = covered(read_png(wire)), s = covered(read_png(shaded));
  EXPECT_GT(w, 0u);
  EXPECT_GT(s, 1000u);
  EXPECT_LE(double(w), 0.15 * double(s)) << w << " of " << s;
}

TEST(RenderCommand, base_colour_textures_reach_the_image) {
  test_support::TempFolder folder;
  struct Case {
    const char* name;
    fs::path file;
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {"OBJ map_Kd", write_textured_obj(folder), {}},
      {"glTF base colour texture", folder.file("textured.glb", textured_glb(folder.path())),
       {"--yaw", "90", "--pitch", "5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = folder.path() / "out.png";
    std::vector<std::string> args{c.file.string(), out.string(), "--shadows", "off"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ASSERT_EQ(render(args).status, 0);
    const Rgba image = read_png(out);
    // Both colours of the checkerboard show: red squares and light ones, not one grey.
    std::size_t red = 0, light = 0;
    for (std::uint32_t y = 0; y < image.height; ++y)
      for (std::uint32_t x = 0; x < image.width; ++x) {
        const std::uint8_t* p = image.at(x, y);
        red += p[0] > 2 * p[1] + 30 && p[0] > 60;
        light += p[1] > 90 && std::abs(p[0] - p[1]) < 40;
      }
    EXPECT_GT(red, 400u);
    EXPECT_GT(light, 400u);
  }
}

std::vector<nlohmann::json> stats_lines(const std::string& text) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

bool has_pass(const nlohmann::json& frame, const std::string& label) {
  for (const auto& p : frame["passes"]) {
    if (p == label) return true;
  }
  return false;
}

TEST(RenderCommand, a_glass_pane_goes_through_the_refraction_pass_and_shows_what_is_behind) {
  test_support::TempFolder folder;
  auto red_pixels = [&](double transmission, nlohmann::json* frame) {
    const fs::path file = folder.file("pane.glb", transmission_glb(transmission));
    const fs::path out = folder.path() / "pane.png";
    const ProbeRun r = render({file.string(), out.string(), "--yaw", "120", "--pitch", "15", "--stats"});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto lines = stats_lines(r.out);
    if (frame && !lines.empty()) *frame = lines.back();
    const Rgba image = read_png(out);
    std::size_t n = 0;
    for (std::uint32_t y = 0; y < image.height; ++y)
      for (std::uint32_t x = 0; x < image.width; ++x) {
        const std::uint8_t* p = image.at(x, y);
        n += p[0] > 2 * p[1] + 20 && p[0] > 50;
      }
    return n;
  };
  nlohmann::json frame;
  const std::size_t through_glass = red_pixels(1.0, &frame);
  const std::size_t opaque = red_pixels(0.0, nullptr);
  EXPECT_TRUE(has_pass(frame, "korvaine 3D opaque snapshot copy")) << frame.dump();
  EXPECT_TRUE(has_pass(frame, "korvaine 3D refractive and alpha scene")) << frame.dump();
  // The red pane behind the glass shows through it; an opaque pane hides most of it.
  EXPECT_GT(through_glass, 2 * opaque) << through_glass << " against " << opaque;
}

// Two unlit translucent panes in front of an unlit opaque one, upright and x apart (the camera
// at yaw 0 looks down −x, so the largest x is nearest). Unlit panes shade to their base colour,
// so the CPU knows what each one adds.
struct StackPane {
  float x;
  std::array<float, 3> color;  // linear
  float alpha;                 // 1: opaque
};
constexpr StackPane unlit_stack[] = {{-0.3f, {0.05f, 0.10f, 0.60f}, 1.0f},
                                     {0.0f, {0.70f, 0.05f, 0.05f}, 0.5f},
                                     {0.3f, {0.05f, 0.60f, 0.10f}, 0.4f}};

std::vector<std::uint8_t> unlit_stack_glb() {
  gltf::testing::GltfWriter w;
  nlohmann::json mesh;
  for (const StackPane& p : unlit_stack) {
    const std::vector<float> corners{p.x, 0, -1, p.x, 0, 1, p.x, 1.5f, 1, p.x, 1.5f, -1};
    const std::vector<std::uint32_t> indices{0, 1, 2, 0, 2, 3};
    nlohmann::json material{
        {"pbrMetallicRoughness",
         {{"baseColorFactor", {p.color[0], p.color[1], p.color[2], p.alpha}}}},
        {"doubleSided", true},
        {"extensions", {{"KHR_materials_unlit", nlohmann::json::object()}}}};
    if (p.alpha < 1) material["alphaMode"] = "BLEND";
    nlohmann::json primitive;
    primitive["attributes"]["POSITION"] = w.add_data(corners, 5126, "VEC3", 3);
    primitive["indices"] = w.add_data(indices, 5125, "SCALAR", 1);
    primitive["material"] = w.push("materials", material);
    mesh["primitives"].push_back(primitive);
  }
  const std::uint32_t node = w.push("nodes", {{"mesh", w.push("meshes", mesh)}});
  w.push("scenes", {{"nodes", {node}}});
  w.root["scene"] = 0;
  w.root["extensionsUsed"] = {"KHR_materials_unlit"};
  return w.glb();
}

// The display resolve of a covered pixel on the CPU: the tone curve at exposure 1, then sRGB.
std::array<float, 3> resolved_codes(const std::array<float, 3>& linear) {
  std::array<float, 3> out{};
  for (int i = 0; i < 3; ++i) {
    const float e = linear[i] * 0.70f;
    const float toned = std::clamp(e * (2.51f * e + 0.03f) / (e * (2.43f * e + 0.59f) + 0.14f), 0.0f, 1.0f);
    const float encoded = toned < 0.0031308f ? toned * 12.92f : 1.055f * std::pow(toned, 1 / 2.4f) - 0.055f;
    out[i] = encoded * 255.0f;
  }
  return out;
}

// Premultiplied "over" of the panes in the given order, back first.
std::array<float, 3> blended(std::initializer_list<int> back_to_front) {
  std::array<float, 3> c{};
  for (int i : back_to_front) {
    const StackPane& p = unlit_stack[i];
    for (int k = 0; k < 3; ++k) c[k] = p.color[k] * p.alpha + (1 - p.alpha) * c[k];
  }
  return c;
}

TEST(RenderCommand, the_stack_centre_is_the_cpu_blend_of_its_panes_back_to_front) {
  test_support::TempFolder folder;
  const fs::path file = folder.file("stack.glb", unlit_stack_glb());
  const fs::path out = folder.path() / "stack.png";
  struct View {
    const char* yaw;
    std::initializer_list<int> back_to_front;
  };
  // From yaw 180 the opaque pane is nearest and hides the others.
  for (const View& v : {View{"0", {0, 1, 2}}, View{"180", {1, 2, 0}}}) {
    SCOPED_TRACE(v.yaw);
    const ProbeRun r = render({file.string(), out.string(), "--yaw", v.yaw, "--pitch", "0",
                               "--shadows", "off"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Rgba image = read_png(out);
    ASSERT_GT(image.width, 0u);
    const std::uint8_t* centre = image.at(image.width / 2, image.height / 2);
    const std::array<float, 3> expected = resolved_codes(blended(v.back_to_front));
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(centre[k], expected[k], 3.0f) << "channel " << k;
  }
  // The check tells the orders apart: the translucent panes swapped are far off.
  const std::array<float, 3> right = resolved_codes(blended({0, 1, 2}));
  const std::array<float, 3> swapped = resolved_codes(blended({0, 2, 1}));
  EXPECT_GT(std::abs(right[0] - swapped[0]) + std::abs(right[1] - swapped[1]), 20.0f);
}

TEST(RenderCommand, stats_show_cached_shadows_unchanged_frames_and_the_settling_accumulation) {
  test_support::TempFolder folder;
  const fs::path out = folder.path() / "out.png";
  const ProbeRun still = render({"synthetic:cube-on-ground", out.string(), "--frames", "2", "--stats"});
  ASSERT_EQ(still.status, 0) << still.err;
  auto frames = stats_lines(still.out);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(has_pass(frames[0], "korvaine 3D cached shadow pass"));
  EXPECT_TRUE(has_pass(frames[0], "korvaine 3D HDR scene"));
  EXPECT_TRUE(frames[1]["passes"].empty());
  EXPECT_EQ(frames[0]["upload"], "in_frame");
  EXPECT_EQ(frames[1]["upload"], "none");
  // lavapipe has timestamp queries: a GPU time for every pass of the drawn frame, none for
  // the unchanged one.
  ASSERT_TRUE(frames[0].contains("gpu_ms")) << frames[0].dump();
  ASSERT_EQ(frames[0]["gpu_ms"].size(), frames[0]["passes"].size());
  double total_ms = 0;
  for (const auto& ms : frames[0]["gpu_ms"]) {
    EXPECT_GE(ms.get<double>(), 0.0);
    total_ms += ms.get<double>();
  }
  EXPECT_GT(total_ms, 0.0);
  EXPECT_FALSE(frames[1].contains("gpu_ms"));
  // The unchanged frame still shows the image.
  const Rgba image = read_png(out);
  EXPECT_GT(luma(image.at(image.width / 2, image.height / 2)), 40.0f);

  const ProbeRun orbit = render({"synthetic:cube-on-ground", out.string(), "--frames", "2", "--stats", "--orbit", "0.5"});
  ASSERT_EQ(orbit.status, 0) << orbit.err;
  frames = stats_lines(orbit.out);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(has_pass(frames[1], "korvaine 3D HDR scene"));
  EXPECT_FALSE(has_pass(frames[1], "korvaine 3D cached shadow pass"));

  const ProbeRun aa = render({"synthetic:cube-on-ground", out.string(), "--still-aa", "--frames", "40", "--stats"});
  ASSERT_EQ(aa.status, 0) << aa.err;
  frames = stats_lines(aa.out);
  ASSERT_EQ(frames.size(), 40u);
  EXPECT_EQ(frames[0]["progress"], 1);
  EXPECT_TRUE(frames[0]["supersampled"]);
  EXPECT_EQ(frames[31]["progress"], 32);
  for (std::size_t i = 32; i < 40; ++i) {
    EXPECT_TRUE(frames[i]["passes"].empty()) << i;
    EXPECT_EQ(frames[i]["progress"], 32) << i;
  }
}

// Also with more --frames than the view takes to settle: a settled view delivers no more images,
// and the run ends there instead of waiting for them.
TEST(RenderCommand, path_tracing_renders_until_settled_and_its_last_frame_calls_no_library_render) {
  for (const std::vector<std::string>& more : {std::vector<std::string>{}, std::vector<std::string>{"--frames", "5000"}}) {
    SCOPED_TRACE(more.empty() ? "without --frames" : "--frames 5000");
    test_support::TempFolder folder;
    const fs::path out = folder.path() / "out.png";
    std::vector<std::string> arguments = {"synthetic:spheres", out.string(), "--mode", "4", "--size", "64x48", "--stats"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    const ProbeRun run = render(arguments);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto frames = stats_lines(run.out);
    ASSERT_GE(frames.size(), 257u);
    ASSERT_LT(frames.size(), 5000u);
    ASSERT_TRUE(frames.front().contains("path_tracing")) << frames.front().dump();
    const auto& first = frames.front()["path_tracing"];
    EXPECT_TRUE(first["reset"]);
    EXPECT_TRUE(first["rendered"]);
    EXPECT_EQ(first["transfer"], "background frame delivery");
    const auto& last = frames.back()["path_tracing"];
    EXPECT_TRUE(last["settled"]);
    EXPECT_FALSE(last["rendered"]);
    EXPECT_GE(last["samples"].get<std::uint32_t>(), 256u);
    EXPECT_TRUE(frames[frames.size() - 2]["path_tracing"]["rendered"]) << "the settling frame renders";
    for (std::size_t i = 1; i < frames.size(); ++i) {
      if (frames[i].contains("path_tracing")) {
        EXPECT_FALSE(frames[i]["path_tracing"]["reset"]) << i;
      }
    }
    const Rgba image = read_png(out);
    EXPECT_GT(luma(image.at(image.width / 2, image.height / 2)), 20.0f);
  }
}

void expect_capture_is_the_shown_view(const std::string& frames_option) {
  test_support::TempFolder folder;
  const fs::path file = folder.file("boxes.glb", two_boxes_glb());
  const fs::path out = folder.path() / "out.png", exr = folder.path() / "capture.exr";
  std::vector<std::string> arguments = {file.string(), out.string(), "--mode", "4", "--size", "64x48", "--stats",
                                        "--capture", exr.string()};
  if (!frames_option.empty()) arguments.insert(arguments.end(), {"--frames", frames_option});
  const ProbeRun run = render(arguments);
  ASSERT_EQ(run.status, 0) << run.err;
  const auto frames = stats_lines(run.out);
  if (frames_option.empty()) {
    // The capture is taken by the frame after the one that showed the settled view first, and
    // calls no library render either.
    ASSERT_GE(frames.size(), 3u);
    for (std::size_t i = frames.size() - 2; i < frames.size(); ++i) {
      EXPECT_TRUE(frames[i]["path_tracing"]["settled"]) << i;
      EXPECT_FALSE(frames[i]["path_tracing"]["rendered"]) << i;
    }
  } else {
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(frames.back()["path_tracing"]["delivered"]) << frames.back().dump();
  }
  std::ifstream in(exr, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  auto decoded = images::decode_image(bytes);
  ASSERT_TRUE(decoded) << decoded.error();
  ASSERT_EQ(decoded->layout, images::PixelLayout::rgba32f);
  ASSERT_EQ(decoded->width, 64u);
  ASSERT_EQ(decoded->height, 48u);
  std::vector<float> linear(decoded->pixels.size() / 4);
  std::memcpy(linear.data(), decoded->pixels.data(), linear.size() * 4);
  // Where the model covers the view, the display's tone curve of the captured values is the
  // window's picture (within the resolve's dither and half-float rounding).
  const Rgba window = read_png(out);
  ASSERT_EQ(window.width, 64u);
  std::size_t covered = 0, off = 0;
  for (std::uint32_t y = 0; y < 48; ++y) {
    for (std::uint32_t x = 0; x < 64; ++x) {
      const float* p = &linear[(std::size_t(y) * 64 + x) * 4];
      if (p[3] < 1.0f) continue;
      ++covered;
      const std::array<float, 3> expected = resolved_codes({p[0], p[1], p[2]});
      for (int k = 0; k < 3; ++k) off += std::abs(expected[k] - window.at(x, y)[k]) > 3.0f;
    }
  }
  EXPECT_GT(covered, 64u * 48 / 10);
  EXPECT_EQ(off, 0u) << "of " << covered << " covered pixels";
}

// The capture is the image the PNG shows: the settled view, or with --frames N the N-th
// delivered image.
TEST(RenderCommand, the_path_traced_capture_is_the_last_shown_view_in_linear_hdr) {
  for (const char* frames_option : {"", "1", "3"}) {
    SCOPED_TRACE(*frames_option ? std::string("--frames ") + frames_option : "settled");
    expect_capture_is_the_shown_view(frames_option);
  }
}

// A uniform 64 x 32 panorama of one linear colour, as OpenEXR.
fs::path uniform_sky_exr(const test_support::TempFolder& folder, const char* name, std::array<float, 3> colour) {
  std::vector<float> rgba;
  for (int i = 0; i < 64 * 32; ++i) rgba.insert(rgba.end(), {colour[0], colour[1], colour[2], 1.0f});
  auto encoded = images::encode_exr_rgba32f(rgba, 64, 32, images::ExrLayout::zip_scan_lines);
  EXPECT_TRUE(encoded) << encoded.error();
  return encoded ? folder.file(name, *encoded) : fs::path();
}

TEST(RenderCommand, path_tracing_lights_the_view_with_a_custom_hdr_file) {
  test_support::TempFolder folder;
  struct Sky {
    const char* name;
    std::array<float, 3> colour;
    int redder;  // 1: red above blue, -1: below
  };
  for (const Sky& sky : {Sky{"red.exr", {2.0f, 0.2f, 0.1f}, 1}, Sky{"blue.exr", {0.1f, 0.2f, 2.0f}, -1}}) {
    SCOPED_TRACE(sky.name);
    const fs::path out = folder.path() / "out.png";
    const ProbeRun r = render({"synthetic:spheres", out.string(), "--mode", "4", "--size", "64x48", "--frames", "40",
                               "--hdr", uniform_sky_exr(folder, sky.name, sky.colour).string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const Rgba image = read_png(out);
    ASSERT_EQ(image.width, 64u);
    double red = 0, blue = 0;
    for (std::uint32_t y = 0; y < 48; ++y) {
      for (std::uint32_t x = 0; x < 64; ++x) {
        red += image.at(x, y)[0];
        blue += image.at(x, y)[2];
      }
    }
    EXPECT_GT(sky.redder * (red - blue) / (64 * 48), 10.0) << red / (64 * 48) << " red, " << blue / (64 * 48) << " blue";
  }
}

// --frames counts frames that delivered a path-traced image, so two frames give a picture even
// though the first frames wait for the scene and the first background frame delivers nothing.
TEST(RenderCommand, path_tracing_frames_count_delivered_images) {
  test_support::TempFolder folder;
  const fs::path out = folder.path() / "out.png";
  const ProbeRun r = render({"synthetic:spheres", out.string(), "--mode", "4", "--size", "64x48", "--frames", "2",
                             "--stats"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto frames = stats_lines(r.out);
  int delivered = 0;
  for (const auto& f : frames) delivered += f.contains("path_tracing") && f["path_tracing"]["delivered"] ? 1 : 0;
  EXPECT_EQ(delivered, 2);
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(frames.back()["path_tracing"]["delivered"]) << frames.back().dump();
  const Rgba image = read_png(out);
  int lowest = 255, highest = 0;
  for (std::uint32_t y = 0; y < 48; ++y) {
    for (std::uint32_t x = 0; x < 64; ++x) {
      lowest = std::min<int>(lowest, image.at(x, y)[1]);
      highest = std::max<int>(highest, image.at(x, y)[1]);
    }
  }
  EXPECT_GT(highest - lowest, 40) << "the image shows the spheres, not only the background";
}

// --turn K:DEG: K frames DEG of yaw away, then the view turns back at once and the path tracer
// starts its average again (a still view's, which then goes on counting).
TEST(RenderCommand, a_turned_view_restarts_the_path_traced_average_once) {
  test_support::TempFolder folder;
  const fs::path out = folder.path() / "out.png";
  const ProbeRun r = render({"synthetic:spheres", out.string(), "--mode", "4", "--size", "32x24", "--frames", "5",
                             "--turn", "2:46", "--stats"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::uint32_t> samples;
  for (const auto& f : stats_lines(r.out)) {
    if (f.contains("path_tracing") && f["path_tracing"]["delivered"]) samples.push_back(f["path_tracing"]["samples"]);
  }
  EXPECT_EQ(samples, (std::vector<std::uint32_t>{2, 3, 1, 2, 3})) << r.out;
  for (const char* bad : {"2", "0:46", "2:x", ":46"}) {
    const ProbeRun b = render({"synthetic:spheres", out.string(), "--turn", bad});
    EXPECT_EQ(b.status, 2) << bad;
    EXPECT_NE(b.err.find("Option --turn: bad value"), std::string::npos) << b.err;
  }
}

TEST(RenderCommand, msaa_requests_fall_back_to_the_counts_lavapipe_has) {
  test_support::TempFolder folder;
  const fs::path out = folder.path() / "out.png";
  for (auto [request, samples] : {std::pair{"x8", 4}, std::pair{"x2", 1}, std::pair{"x4", 4}, std::pair{"off", 1}}) {
    const ProbeRun r = render({"synthetic:cube-on-ground", out.string(), "--msaa", request, "--stats"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto frames = stats_lines(r.out);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]["samples"], samples) << request;
  }
}

TEST(RenderCommand, bad_input_exits_with_the_reason_and_writes_nothing) {
  test_support::TempFolder folder;
  const fs::path out = folder.path() / "out.png";
  std::string glb;
  {
    const auto bytes = transmission_glb();
    glb.assign(bytes.begin(), bytes.begin() + bytes.size() / 2);
  }
  const fs::path cut = folder.text_file("cut.glb", glb);
  const fs::path fifo = folder.path() / "pipe.glb";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string file;
    std::string expected;  // part of the error text
  };
  for (const Case& c : {Case{cut.string(), "cut.glb"}, Case{fifo.string(), "pipe.glb"},
                        Case{folder.path().string(), ""}, Case{"synthetic:teapot", "Unknown synthetic scene"}}) {
    const ProbeRun r = render({c.file, out.string()});
    EXPECT_EQ(r.status, 1) << c.file;
    EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out)) << c.file;
  }
  const fs::path missing = folder.path() / "no" / "out.png";
  const ProbeRun unwritable = render({"synthetic:cube-on-ground", missing.string()});
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_EQ(unwritable.err.rfind("Could not write " + missing.string() + ": ", 0), 0u) << unwritable.err;
  const ProbeRun usage = render({"synthetic:cube-on-ground", out.string(), "--size", "0x10"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.err.find("usage: korvaine-render-probe render FILE OUT.png"), std::string::npos) << usage.err;
  EXPECT_FALSE(fs::exists(out));
}

// Mean absolute channel difference over the pixels where either image differs from `clear`
// (what the scene covers); the flat background would only dilute the figure.
double mean_scene_difference(const Rgba& a, const Rgba& b, std::array<std::uint8_t, 3> clear) {
  EXPECT_EQ(a.bytes.size(), b.bytes.size());
  if (a.bytes.size() != b.bytes.size() || a.bytes.empty()) return -1;
  double sum = 0;
  std::size_t covered = 0;
  for (std::size_t i = 0; i < a.bytes.size(); i += 4) {
    const bool background = std::equal(clear.begin(), clear.end(), &a.bytes[i]) &&
                            std::equal(clear.begin(), clear.end(), &b.bytes[i]);
    if (background) continue;
    ++covered;
    for (int c = 0; c < 3; ++c) sum += std::abs(int(a.bytes[i + c]) - int(b.bytes[i + c]));
  }
  return covered ? sum / double(covered * 3) : -1;
}

TEST(RenderCommand, a_custom_hdr_file_lights_the_spheres_otherwise_than_the_built_in_panorama) {
  test_support::TempFolder folder;
  auto extracted = test_support::run_hdr_oracle({"extract-panoramas", folder.path().string()});
  ASSERT_TRUE(extracted) << extracted.error();
  const fs::path first = folder.path() / "custom_first.png", built_in = folder.path() / "built_in.png",
                 again = folder.path() / "custom_again.png";
  const std::vector<std::string> common{"--size", "96x72", "--preset", "golden_bay"};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), common.begin(), common.end());
    return args;
  };
  const std::string sky = (folder.path() / "sky.exr").string();
  // The custom file before and after a built-in render in the same process: the built-in's
  // freed GPU memory must not show through texels the convolution leaves unwritten.
  for (const auto& [out, hdr] : {std::pair{first, true}, std::pair{built_in, false}, std::pair{again, true}}) {
    std::vector<std::string> args = with({"synthetic:spheres", out.string()});
    if (hdr) args.insert(args.end(), {"--hdr", sky});
    const ProbeRun r = render(args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  const Rgba custom = read_png(first), built = read_png(built_in);
  EXPECT_TRUE(custom.bytes == read_png(again).bytes);
  // The flat background (the preset's, in the corners of both) is the same; the spheres and
  // their shadows differ.
  const std::array<std::uint8_t, 3> clear{built.at(0, 0)[0], built.at(0, 0)[1], built.at(0, 0)[2]};
  ASSERT_TRUE(std::equal(clear.begin(), clear.end(), custom.at(0, 0)));
  EXPECT_GT(mean_scene_difference(custom, built, clear), 12.0);
}

TEST(RenderCommand, a_bad_hdr_file_prints_the_import_text_and_exits_1) {
  test_support::TempFolder folder;
  const fs::path out = folder.path() / "out.png";
  struct Case {
    std::string name, bytes, expected;
  };
  for (const Case& c : {Case{"bad.exr", "not an image", "invalid OpenEXR header: "},
                        Case{"sky.txt", "", "Choose an OpenEXR (.exr) or Ultra HDR JPEG (.jpg/.jpeg) file"}}) {
    const fs::path file = folder.text_file(c.name, c.bytes);
    const ProbeRun r = render({"synthetic:spheres", out.string(), "--hdr", file.string()});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err.rfind(c.expected, 0), 0u) << r.err;
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST(RenderCommand, the_capture_holds_the_view_as_linear_hdr_and_as_srgb) {
  test_support::TempFolder folder;
  const fs::path out = folder.path() / "out.png";
  const fs::path exr = folder.path() / "c.exr", png = folder.path() / "c.png";
  const std::vector<std::string> view{"--size", "64x48"};
  for (const fs::path& capture : {exr, png}) {
    std::vector<std::string> args{"synthetic:spheres", out.string(), "--capture", capture.string()};
    args.insert(args.end(), view.begin(), view.end());
    const ProbeRun r = render(args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // The sRGB capture is the view as the window shows it where the scene covers it, and
  // transparent where the window shows the background.
  const Rgba window = read_png(out), captured = read_png(png);
  ASSERT_EQ(window.bytes.size(), captured.bytes.size());
  std::size_t covered = 0, clear = 0;
  for (std::uint32_t y = 0; y < 48; ++y) {
    for (std::uint32_t x = 0; x < 64; ++x) {
      const std::uint8_t* c = captured.at(x, y);
      if (c[3] == 0) {
        ++clear;
        continue;
      }
      if (c[3] != 255) continue;  // an edge: blended over the background in the window
      ++covered;
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(c[i], window.at(x, y)[i], 2) << x << "," << y;
    }
  }
  EXPECT_GT(covered, 64u * 48 / 30);
  EXPECT_GT(clear, 64u * 48 / 10);
  std::ifstream in(exr, std::ios::binary);
  const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), {});
  auto linear = images::decode_image(file);
  ASSERT_TRUE(linear) << linear.error();
  EXPECT_EQ(linear->width, 64u);
  EXPECT_EQ(linear->height, 48u);
  ASSERT_EQ(linear->layout, images::PixelLayout::rgba32f);
  std::vector<float> values(linear->pixels.size() / 4);
  std::memcpy(values.data(), linear->pixels.data(), values.size() * 4);
  float low = values[0], high = values[0];
  for (float v : values) {
    ASSERT_TRUE(std::isfinite(v));
    low = std::min(low, v);
    high = std::max(high, v);
  }
  EXPECT_GE(low, 0.0f);
  EXPECT_GT(high, low);
  const ProbeRun bad = render({"synthetic:spheres", out.string(), "--capture", (folder.path() / "c.tiff").string()});
  EXPECT_EQ(bad.status, 2);
}

// Here rather than with the other subcommands: the probe draws, and what the CPU driver keeps
// after it is unloaded would fail their exit-time leak check (see CMakeLists.txt).
TEST(RenderCommand, the_quality_report_subcommand_prints_the_29_lines_of_the_cpu_device) {
  std::ostringstream out, err;
  ASSERT_EQ(run({"quality-report"}, out, err), 0) << err.str();
  const std::string text = out.str();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 29) << text;
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  for (const char* line : {"  Type: Cpu\n", "  Backend: Vulkan\n", "  Mode: Automatic\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  }
}

}  // namespace
}  // namespace korvaine::render_probe
