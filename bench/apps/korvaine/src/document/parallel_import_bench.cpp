// Where the importers' thread pool pays: glTF (GLB), STL, OBJ and 3MF imports of generated
// grids from 200 to 2,000,000 triangles, each timed with oneTBB's pool as the process has it and
// with the pool held to the calling thread (tbb::global_control), alternating the two on every
// size. Below the size where the importers go parallel both figures are the same loop on one
// thread; above it the ratio of the two is what the pool buys. Wall-clock time. The peer of
// every "pool" figure is the "one_thread" figure next to it.
#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "apps/korvaine/src/document/gltf/gltf_import.h"
#include "apps/korvaine/src/document/obj/obj_import.h"
#include "apps/korvaine/src/document/stl/stl_import.h"
#include "apps/korvaine/src/document/threemf/threemf_import.h"
#include "tests/formats/gltf/gltf_writer.h"
#include "tests/support/temp_folder.h"
#include "tests/support/zip_writer.h"

namespace {

namespace fs = std::filesystem;
using korvaine::document::ImportedContent;

// Grids of side × side quads, two triangles each: 200 to 2,000,000 triangles.
constexpr int sides[] = {10, 32, 55, 100, 178, 316, 1000};

float height(int x, int y) {
  return std::sin(x * 0.05f) * std::cos(y * 0.05f);
}

std::vector<std::uint8_t> grid_glb(int side) {
  const int n = side + 1;
  std::vector<float> positions, normals, uvs;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      positions.insert(positions.end(), {x * 0.1f, height(x, y), y * 0.1f});
      normals.insert(normals.end(), {0, 1, 0});
      uvs.insert(uvs.end(), {float(x) / side, float(y) / side});
    }
  }
  std::vector<std::uint32_t> indices;
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      std::uint32_t a = y * n + x, b = a + 1, c = a + n, d = c + 1;
      indices.insert(indices.end(), {a, c, b, b, c, d});
    }
  }
  korvaine::gltf::testing::GltfWriter w;
  nlohmann::json primitive;
  primitive["attributes"]["POSITION"] = w.add_data(positions, 5126, "VEC3", 3);
  primitive["attributes"]["NORMAL"] = w.add_data(normals, 5126, "VEC3", 3);
  primitive["attributes"]["TEXCOORD_0"] = w.add_data(uvs, 5126, "VEC2", 2);
  primitive["indices"] = w.add_data(indices, 5125, "SCALAR", 1);
  w.add_primitive_scene(primitive);
  return w.glb();
}

// The two triangles of quad (x, y) as corner coordinates.
template <class Emit>
void grid_triangles(int side, const Emit& emit) {
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      const float a[3] = {x * 0.1f, y * 0.1f, height(x, y)};
      const float b[3] = {(x + 1) * 0.1f, y * 0.1f, height(x + 1, y)};
      const float c[3] = {(x + 1) * 0.1f, (y + 1) * 0.1f, height(x + 1, y + 1)};
      const float d[3] = {x * 0.1f, (y + 1) * 0.1f, height(x, y + 1)};
      emit(a, b, c);
      emit(a, c, d);
    }
  }
}

std::vector<std::uint8_t> grid_stl(int side) {
  std::vector<std::uint8_t> out(80, 0);
  const std::uint32_t count = 2u * side * side;
  out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(&count),
             reinterpret_cast<const std::uint8_t*>(&count) + 4);
  grid_triangles(side, [&](const float* a, const float* b, const float* c) {
    float facet[12] = {0, 0, 1, a[0], a[1], a[2], b[0], b[1], b[2], c[0], c[1], c[2]};
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(facet);
    out.insert(out.end(), bytes, bytes + sizeof facet);
    out.insert(out.end(), {0, 0});
  });
  return out;
}

std::string grid_obj(int side) {
  std::string text;
  char line[160];
  const int n = side + 1;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      std::snprintf(line, sizeof line, "v %.4f %.4f %.4f\nvt %.4f %.4f\n", x * 0.1, y * 0.1,
                    double(height(x, y)), double(x) / side, double(y) / side);
      text += line;
    }
  }
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      const int a = y * n + x + 1, b = a + 1, c = a + n + 1, d = a + n;
      std::snprintf(line, sizeof line, "f %d/%d %d/%d %d/%d\nf %d/%d %d/%d %d/%d\n", a, a, b, b, c,
                    c, a, a, c, c, d, d);
      text += line;
    }
  }
  return text;
}

std::string grid_3mf_model(int side) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<model unit=\"millimeter\" "
      "xmlns=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\"><resources>"
      "<object id=\"1\" type=\"model\"><mesh><vertices>\n";
  char line[128];
  const int n = side + 1;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      std::snprintf(line, sizeof line, "<vertex x=\"%.4f\" y=\"%.4f\" z=\"%.4f\"/>\n", x * 0.1,
                    y * 0.1, double(height(x, y)));
      xml += line;
    }
  }
  xml += "</vertices><triangles>\n";
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      const int a = y * n + x, b = a + 1, c = a + n + 1, d = a + n;
      std::snprintf(
          line, sizeof line,
          "<triangle v1=\"%d\" v2=\"%d\" v3=\"%d\"/>\n<triangle v1=\"%d\" v2=\"%d\" v3=\"%d\"/>\n",
          a, b, c, a, c, d);
      xml += line;
    }
  }
  xml += "</triangles></mesh></object></resources><build><item objectid=\"1\"/></build></model>\n";
  return xml;
}

enum class Format { glb, stl, obj, threemf };

// The generated files, one per format and size, written on first use.
const fs::path& input(Format format, int side) {
  static korvaine::test_support::TempFolder folder;
  static std::map<std::pair<Format, int>, fs::path> paths;
  auto [at, fresh] = paths.try_emplace({format, side});
  if (!fresh) return at->second;
  const std::string stem = "grid " + std::to_string(side);
  switch (format) {
    case Format::glb:
      at->second = folder.file(stem + ".glb", grid_glb(side));
      break;
    case Format::stl:
      at->second = folder.file(stem + ".stl", grid_stl(side));
      break;
    case Format::obj:
      at->second = folder.text_file(stem + ".obj", grid_obj(side));
      break;
    case Format::threemf: {
      const std::string rels =
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
          "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
          "Id=\"rel0\" Target=\"/3D/3dmodel.model\" "
          "Type=\"http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel\"/></Relationships>";
      const std::string types =
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
          "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default "
          "Extension=\"rels\" "
          "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
          "<Default Extension=\"model\" "
          "ContentType=\"application/vnd.ms-package.3dmanufacturing-3dmodel+xml\"/></Types>";
      at->second = folder.path() / (stem + ".3mf");
      if (!korvaine::test_support::write_zip(at->second,
                                             {{"[Content_Types].xml", types, true},
                                              {"_rels/.rels", rels, true},
                                              {"3D/3dmodel.model", grid_3mf_model(side), true}})) {
        std::abort();
      }
      break;
    }
  }
  return at->second;
}

ImportedContent load(Format format, const fs::path& path) {
  switch (format) {
    case Format::glb:
      return korvaine::document::load_gltf_file(path);
    case Format::stl:
      return korvaine::document::load_stl(path);
    case Format::obj:
      return korvaine::document::load_obj_file(path, nullptr);
    case Format::threemf:
      return korvaine::document::load_3mf_file(path);
  }
  return ImportedContent::failure("unknown format");
}

void import_grid(benchmark::State& state, Format format, bool one_thread) {
  const int side = int(state.range(0));
  const fs::path& path = input(format, side);
  std::optional<tbb::global_control> limit;
  if (one_thread) limit.emplace(tbb::global_control::max_allowed_parallelism, 1);
  // One untimed load first, so neither side pays for the allocator's first growth.
  if (load(format, path).failed()) {
    state.SkipWithError("the first load failed");
    return;
  }
  std::size_t triangles = 0;
  for (auto _ : state) {
    ImportedContent content = load(format, path);
    if (content.failed() || !content.scene) {
      state.SkipWithError(content.error.c_str());
      return;
    }
    triangles = 0;
    for (const auto& mesh : content.scene->meshes) triangles += mesh.indices.size() / 3;
  }
  state.counters["triangles"] = double(triangles);
}

const bool registered = [] {
  const std::pair<Format, const char*> formats[] = {
      {Format::glb, "glb"}, {Format::stl, "stl"}, {Format::obj, "obj"}, {Format::threemf, "3mf"}};
  for (const auto& [format, name] : formats) {
    for (int side : sides) {
      for (bool one_thread : {false, true}) {
        const std::string label =
            std::string("BM_") + name + (one_thread ? "_one_thread" : "_pool");
        benchmark::RegisterBenchmark(label.c_str(), import_grid, format, one_thread)
            ->Arg(side)
            ->Unit(benchmark::kMicrosecond)
            ->MinTime(0.3)
            ->UseRealTime();
      }
    }
  }
  return true;
}();

}  // namespace
