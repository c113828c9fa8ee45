// Textured glTF through Korvaine's glTF import (images decoded, base and derived channel
// textures built, the scene converted) against tinygltf loading the same file with its built-in
// image decoding (stb_image, RGBA8 output).
//
// The texture-heavy GLB: four materials, each with a JPEG base colour, a PNG
// metallic-roughness map, a PNG normal map and a JPEG occlusion map, every image 2048 × 2048
// (16 images, half PNG, half JPEG); Korvaine derives 12 channel textures from them (roughness
// and metallic per metallic-roughness map, one per occlusion map).
//
// The small textured files, where what a load costs besides decoding shows: a GLB box with one
// 256 × 256 PNG; a .gltf with its buffer and three 512 × 512 images beside it (JPEG base colour,
// PNG normal and metallic-roughness maps); a GLB with a 1024 × 1024 JPEG base colour and a
// 1024 × 1024 PNG normal map.
//
// Peak memory is measured for both sides in forked children before either side runs in this
// process, so that no thread pool exists when the children are forked; reported as peak_mib.
#include <benchmark/benchmark.h>
#include <tiny_gltf.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>

#include "apps/korvaine/src/document/gltf/gltf_import.h"
#include "bench/support/peak_memory.h"
#include "tests/formats/gltf/gltf_writer.h"
#include "tests/formats/images/image_fixtures.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using korvaine::gltf::testing::GltfWriter;
using korvaine::images::Image;
using korvaine::images::PixelLayout;
using json = nlohmann::json;

constexpr std::uint32_t heavy_side = 2048;
constexpr int material_count = 4;

std::uint8_t clamp_byte(double v) {
  return static_cast<std::uint8_t>(std::fmin(255.0, std::fmax(0.0, v)));
}

// Texture-like content: smooth waves with fine grain (the grain keeps PNG from collapsing the
// image to nothing, as it would for a flat test pattern).
Image texture_image(PixelLayout layout, int kind, int seed, std::uint32_t side = heavy_side) {
  Image image;
  image.layout = layout;
  image.width = image.height = side;
  std::uint32_t channels = layout == PixelLayout::grey8 ? 1 : 3;
  image.pixels.resize(std::size_t(side) * side * channels);
  std::mt19937 random(static_cast<unsigned>(seed * 7919 + kind));
  std::uniform_int_distribution<int> grain(-6, 6);
  std::uint8_t* p = image.pixels.data();
  for (std::uint32_t y = 0; y < side; ++y) {
    for (std::uint32_t x = 0; x < side; ++x) {
      double u = x / double(side), v = y / double(side);
      double wave = std::sin(u * 9 + seed) * std::cos(v * 7 - seed);
      for (std::uint32_t c = 0; c < channels; ++c) {
        double value = 0;
        switch (kind) {
          case 0:
            value = 128 + 90 * std::sin(u * (5 + c) + v * 3 + seed + c);
            break;  // base colour
          case 1:
            value = c == 0 ? 255 : c == 1 ? 140 + 80 * wave : ((x / 256 + y / 256) % 2) * 255;
            break;
          case 2:
            value = c == 2 ? 250 : 128 + 40 * wave * (c ? -1 : 1);
            break;  // normal
          default:
            value = 200 + 50 * wave;
            break;  // occlusion
        }
        *p++ = clamp_byte(value + grain(random));
      }
    }
  }
  return image;
}

std::vector<std::uint8_t> texture_heavy_glb() {
  GltfWriter w;
  std::vector<float> positions{0, 0, 0, 1, 0, 0, 0, 1, 0};
  std::vector<float> uvs{0, 0, 1, 0, 0, 1};
  std::uint32_t position = w.add_data(positions, 5126, "VEC3", 3);
  std::uint32_t uv = w.add_data(uvs, 5126, "VEC2", 2);
  json primitives = json::array();
  auto add_image = [&](const std::vector<std::uint8_t>& bytes, const char* mime) {
    std::uint32_t view = w.add_view(bytes.data(), bytes.size());
    std::uint32_t image = w.push("images", {{"bufferView", view}, {"mimeType", mime}});
    return w.push("textures", {{"source", image}});
  };
  for (int m = 0; m < material_count; ++m) {
    using korvaine::test_images::jpeg_bytes;
    using korvaine::test_images::png_bytes;
    std::uint32_t base =
        add_image(jpeg_bytes(texture_image(PixelLayout::rgb8, 0, m), 90), "image/jpeg");
    std::uint32_t mr = add_image(png_bytes(texture_image(PixelLayout::rgb8, 1, m)), "image/png");
    std::uint32_t normal =
        add_image(png_bytes(texture_image(PixelLayout::rgb8, 2, m)), "image/png");
    std::uint32_t occlusion =
        add_image(jpeg_bytes(texture_image(PixelLayout::grey8, 3, m), 90), "image/jpeg");
    w.push(
        "materials",
        {{"pbrMetallicRoughness",
          {{"baseColorTexture", {{"index", base}}}, {"metallicRoughnessTexture", {{"index", mr}}}}},
         {"normalTexture", {{"index", normal}}},
         {"occlusionTexture", {{"index", occlusion}}}});
    primitives.push_back(
        {{"attributes", {{"POSITION", position}, {"TEXCOORD_0", uv}}}, {"material", m}});
  }
  w.push("meshes", {{"primitives", primitives}});
  w.push("nodes", {{"mesh", 0}});
  w.push("scenes", {{"nodes", {0}}});
  return w.glb();
}

// A unit quad with UVs, normals and `material`.
nlohmann::json quad_primitive(GltfWriter& w) {
  std::vector<float> positions{0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
  std::vector<float> normals{0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1};
  std::vector<float> uvs{0, 1, 1, 1, 1, 0, 0, 0};
  std::vector<std::uint16_t> indices{0, 1, 2, 0, 2, 3};
  return {{"attributes",
           {{"POSITION", w.add_data(positions, 5126, "VEC3", 3)},
            {"NORMAL", w.add_data(normals, 5126, "VEC3", 3)},
            {"TEXCOORD_0", w.add_data(uvs, 5126, "VEC2", 2)}}},
          {"indices", w.add_data(indices, 5123, "SCALAR", 1)},
          {"material", 0}};
}

void finish_scene(GltfWriter& w, nlohmann::json material, nlohmann::json primitive) {
  w.push("materials", std::move(material));
  w.push("meshes", {{"primitives", {std::move(primitive)}}});
  w.push("nodes", {{"mesh", 0}});
  w.push("scenes", {{"nodes", {0}}});
  w.root["scene"] = 0;
}

// An image embedded in the buffer; returns its texture.
std::uint32_t embedded_texture(GltfWriter& w, const std::vector<std::uint8_t>& bytes,
                               const char* mime) {
  std::uint32_t view = w.add_view(bytes.data(), bytes.size());
  std::uint32_t image = w.push("images", {{"bufferView", view}, {"mimeType", mime}});
  return w.push("textures", {{"source", image}});
}

struct SmallFiles {
  korvaine::test_support::TempFolder folder;
  fs::path box, three_maps, two_maps;

  SmallFiles() {
    using korvaine::test_images::jpeg_bytes;
    using korvaine::test_images::png_bytes;
    {
      GltfWriter w;
      auto primitive = quad_primitive(w);
      std::uint32_t base =
          embedded_texture(w, png_bytes(texture_image(PixelLayout::rgb8, 0, 1, 256)), "image/png");
      finish_scene(w, {{"pbrMetallicRoughness", {{"baseColorTexture", {{"index", base}}}}}},
                   primitive);
      box = folder.file("box.glb", w.glb());
    }
    {
      GltfWriter w;
      auto primitive = quad_primitive(w);
      folder.file("base.jpg", jpeg_bytes(texture_image(PixelLayout::rgb8, 0, 2, 512), 90));
      folder.file("normal.png", png_bytes(texture_image(PixelLayout::rgb8, 2, 2, 512)));
      folder.file("mr.png", png_bytes(texture_image(PixelLayout::rgb8, 1, 2, 512)));
      for (const char* name : {"base.jpg", "normal.png", "mr.png"}) {
        std::uint32_t image = w.push("images", {{"uri", name}});
        w.push("textures", {{"source", image}});
      }
      finish_scene(
          w,
          {{"pbrMetallicRoughness",
            {{"baseColorTexture", {{"index", 0}}}, {"metallicRoughnessTexture", {{"index", 2}}}}},
           {"normalTexture", {{"index", 1}}}},
          primitive);
      folder.file("quad.bin", w.bin);
      three_maps = folder.text_file("three maps.gltf", w.root_with_buffer("quad.bin").dump());
    }
    {
      GltfWriter w;
      auto primitive = quad_primitive(w);
      std::uint32_t base = embedded_texture(
          w, jpeg_bytes(texture_image(PixelLayout::rgb8, 0, 3, 1024), 90), "image/jpeg");
      std::uint32_t normal =
          embedded_texture(w, png_bytes(texture_image(PixelLayout::rgb8, 2, 3, 1024)), "image/png");
      finish_scene(w,
                   {{"pbrMetallicRoughness", {{"baseColorTexture", {{"index", base}}}}},
                    {"normalTexture", {{"index", normal}}}},
                   primitive);
      two_maps = folder.file("two maps.glb", w.glb());
    }
  }
};

const SmallFiles& small_files() {
  static const SmallFiles files;
  return files;
}

// The generated file, written once into a private temporary folder. The folder is made before
// the path, so it is removed (with the file) after the path is gone, at exit.
const fs::path& input_file() {
  static const korvaine::test_support::TempFolder folder;
  static const fs::path path = folder.file("texture_heavy.glb", texture_heavy_glb());
  return path;
}

// Korvaine: textures in the scene (base and derived), 0 on failure.
std::size_t korvaine_load(const fs::path& file) {
  korvaine::document::ImportedContent content = korvaine::document::load_gltf_file(file);
  if (content.failed() || !content.scene) return 0;
  return content.scene->textures.size();
}

// tinygltf: decoded images, 0 on failure.
std::size_t tinygltf_load(const fs::path& file) {
  tinygltf::TinyGLTF loader;
  tinygltf::Model model;
  std::string err, warn;
  const bool ok = file.extension() == ".gltf"
                      ? loader.LoadASCIIFromFile(&model, &err, &warn, file.string())
                      : loader.LoadBinaryFromFile(&model, &err, &warn, file.string());
  if (!ok) return 0;
  std::size_t decoded = 0;
  for (const tinygltf::Image& image : model.images) decoded += !image.image.empty();
  return decoded;
}

struct Peaks {
  double korvaine = 0, tinygltf = 0;
};

// Both peaks, taken before either side has run in this process.
const Peaks& peaks() {
  static const Peaks values = [] {
    const fs::path& file = input_file();
    Peaks p;
    p.korvaine = korvaine::bench::peak_mib([&] { benchmark::DoNotOptimize(korvaine_load(file)); });
    p.tinygltf = korvaine::bench::peak_mib([&] { benchmark::DoNotOptimize(tinygltf_load(file)); });
    return p;
  }();
  return values;
}

// One side: the timed loads, then the count the load returned (which must be `expected`) and
// the side's peak.
void run_side(benchmark::State& state, std::size_t (*load)(const fs::path&), double peak,
              std::size_t expected, const char* what) {
  const fs::path& file = input_file();
  std::size_t count = 0;
  for (auto _ : state) count = load(file);
  if (count != expected) state.SkipWithError("the load failed or returned the wrong count");
  state.counters["peak_mib"] = peak;
  state.counters[what] = double(count);
  state.counters["file_mib"] = double(fs::file_size(file)) / (1 << 20);
}

// Korvaine's texture list: 16 base textures and 12 derived ones.
void BM_korvaine_texture_heavy(benchmark::State& state) {
  run_side(state, korvaine_load, peaks().korvaine, 28, "textures");
}

void BM_tinygltf_texture_heavy(benchmark::State& state) {
  run_side(state, tinygltf_load, peaks().tinygltf, 16, "images");
}

BENCHMARK(BM_korvaine_texture_heavy)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_tinygltf_texture_heavy)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

// The small files, one benchmark per file and side, the two sides of a file next to each other:
// Korvaine's texture count is the images plus the channel textures derived from them.
struct SmallCase {
  const char* name;
  fs::path SmallFiles::*file;
  std::size_t textures, images;
};
constexpr SmallCase small_cases[] = {
    {"box_256_glb", &SmallFiles::box, 1, 1},
    {"three_maps_512_gltf", &SmallFiles::three_maps, 5, 3},
    {"two_maps_1024_glb", &SmallFiles::two_maps, 2, 2},
};

void small_side(benchmark::State& state, const SmallCase& c, bool korvaine) {
  const fs::path& file = small_files().*c.file;
  std::size_t count = 0;
  for (auto _ : state) count = korvaine ? korvaine_load(file) : tinygltf_load(file);
  if (count != (korvaine ? c.textures : c.images)) {
    state.SkipWithError("the load failed or returned the wrong count");
  }
  state.counters[korvaine ? "textures" : "images"] = double(count);
}

const bool small_registered = [] {
  for (const SmallCase& c : small_cases) {
    for (bool korvaine : {true, false}) {
      std::string name =
          std::string(korvaine ? "BM_korvaine_small/" : "BM_tinygltf_small/") + c.name;
      benchmark::RegisterBenchmark(name.c_str(), small_side, c, korvaine)
          ->Unit(benchmark::kMillisecond)
          ->MinTime(1)
          ->UseRealTime();
    }
  }
  return true;
}();

}  // namespace
