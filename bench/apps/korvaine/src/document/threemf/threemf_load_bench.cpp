// 3MF import: load_3mf_file against assimp's 3MF importer (no post-processing) on one generated
// package of about 1,000,000 triangles (a 708 × 708 quad grid, three base materials, the model
// part deflated), and lib3mf's read of the same file with its vertices and triangles copied out.
// Compare the ratios, not the absolute times.
#include <Model/COM/NMR_DLLInterfaces.h>
#include <assimp/Importer.hpp>
#include <assimp/scene.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "apps/korvaine/src/document/threemf/threemf_import.h"
#include "bench/support/peak_memory.h"
#include "tests/support/zip_writer.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// Aborts on a failed import, so an early error return cannot be timed as a fast load. The content
// is destroyed on return, which puts its teardown inside the measured time.
void load_korvaine(const fs::path& path) {
  auto content = korvaine::document::load_3mf_file(path);
  if (content.failed()) std::abort();
  benchmark::DoNotOptimize(content);
}

// The importer owns the scene it returns, so the pointer is valid only until this function ends. A
// fresh importer for each call means that freeing the previous scene is part of the measured time,
// as it is for the other loaders.
void load_assimp(const fs::path& path) {
  Assimp::Importer importer;
  const aiScene* scene = importer.ReadFile(path.string(), 0);
  if (!scene) std::abort();
  benchmark::DoNotOptimize(scene);
}

// Reads the package into a lib3mf model, then walks its mesh objects and copies each one into
// vectors. The handles are reference counted and have no destructor here, so each one obtained
// needs its own lib3mf_release.
void load_lib3mf(const fs::path& path) {
  NMR::PLib3MFModel* model = nullptr;
  NMR::PLib3MFModelReader* reader = nullptr;
  // The order matters: the reader is requested from the model and the file is read through the
  // reader. The || chain stops at the first failure, so a later call does not run on a null
  // handle.
  if (NMR::lib3mf_createmodel(&model) != LIB3MF_OK || NMR::lib3mf_model_queryreader(model, "3mf", &reader) != LIB3MF_OK ||
      NMR::lib3mf_reader_readfromfileutf8(reader, path.c_str()) != LIB3MF_OK) {
    std::abort();
  }
  NMR::PLib3MFModelResourceIterator* meshes = nullptr;
  NMR::lib3mf_model_getmeshobjects(model, &meshes);
  BOOL more = false;
  // The iterator starts before the first mesh, so it must be advanced before getcurrent. The loop
  // ends on an error code or when more comes back false.
  while (NMR::lib3mf_resourceiterator_movenext(meshes, &more) == LIB3MF_OK && more) {
    NMR::PLib3MFModelResource* mesh = nullptr;
    NMR::lib3mf_resourceiterator_getcurrent(meshes, &mesh);
    DWORD vertex_count = 0, triangle_count = 0;
    NMR::lib3mf_meshobject_getvertexcount(mesh, &vertex_count);
    NMR::lib3mf_meshobject_gettrianglecount(mesh, &triangle_count);
    // lib3mf writes into memory the caller provides, so the counts are fetched first and also
    // passed as the buffer sizes below.
    std::vector<NMR::MODELMESHVERTEX> vertices(vertex_count);
    std::vector<NMR::MODELMESHTRIANGLE> triangles(triangle_count);
    NMR::lib3mf_meshobject_getvertices(mesh, vertices.data(), vertex_count, nullptr);
    NMR::lib3mf_meshobject_gettriangleindices(mesh, triangles.data(), triangle_count, nullptr);
    benchmark::DoNotOptimize(vertices.data());
    benchmark::DoNotOptimize(triangles.data());
    NMR::lib3mf_release(mesh);
  }
  NMR::lib3mf_release(meshes);
  NMR::lib3mf_release(reader);
  NMR::lib3mf_release(model);
}

// Builds the model XML: 709 × 709 = 502,681 vertices, then two triangles for each quad. The
// vertices are written row by row, and the triangle indices below rely on that order.
std::string generated_model() {
  const std::uint32_t side = 708;  // 708 × 708 quads ≈ 1,002,528 triangles
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<model unit=\"millimeter\" "
      "xmlns=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\"><resources>"
      "<basematerials id=\"1\"><base name=\"A\" displaycolor=\"#C03020\"/><base name=\"B\" displaycolor=\"#20C030\"/>"
      "<base name=\"C\" displaycolor=\"#3020C0\"/></basematerials><object id=\"2\" type=\"model\" pid=\"1\" pindex=\"0\">"
      "<mesh><vertices>\n";
  char line[160];
  for (std::uint32_t y = 0; y <= side; ++y) {
    for (std::uint32_t x = 0; x <= side; ++x) {
      std::snprintf(line, sizeof line, "<vertex x=\"%.4f\" y=\"%.4f\" z=\"%.4f\"/>\n", x * 0.1, y * 0.1,
                    std::sin(x * 0.05) * std::cos(y * 0.05));
      xml += line;
    }
  }
  xml += "</vertices><triangles>\n";
  for (std::uint32_t y = 0; y < side; ++y) {
    for (std::uint32_t x = 0; x < side; ++x) {
      // Corners in order round the quad. With 709 vertices in a row, quad (0, 0) gives a = 0, b =
      // 1, c = 710, d = 709, hence triangles 0 1 710 and 0 710 709, which share the diagonal and
      // the winding.
      const std::uint32_t a = y * (side + 1) + x, b = a + 1, c = a + side + 2, d = c - 1;
      // Gives blocks of 64 × 64 quads one base material each, in diagonal bands: block (0, 0) gets
      // 0, (1, 0) gets 1, (1, 1) gets 2 and (2, 1) gets 0 again. The result must stay below 3, the
      // number of bases declared above.
      const unsigned material = (x / 64 + y / 64) % 3;
      std::snprintf(line, sizeof line, "<triangle v1=\"%u\" v2=\"%u\" v3=\"%u\" pid=\"1\" p1=\"%u\"/>\n", a, b, c, material);
      xml += line;
      std::snprintf(line, sizeof line, "<triangle v1=\"%u\" v2=\"%u\" v3=\"%u\" pid=\"1\" p1=\"%u\"/>\n", a, c, d, material);
      xml += line;
    }
  }
  xml += "</triangles></mesh></object></resources><build><item objectid=\"2\"/></build></model>\n";
  return xml;
}

// Writes the package once and holds what the three benchmarks share. The folder is declared before
// the path because the constructor body derives the path from it.
struct Input {
  korvaine::test_support::TempFolder folder;
  fs::path path;
  double model_mib = 0, korvaine_peak_mib = 0, assimp_peak_mib = 0, lib3mf_peak_mib = 0;
  Input() {
    path = folder.path() / "grid.3mf";
    const std::string model = generated_model();
    // Size of the XML before it is packed, not of the file on disk.
    model_mib = static_cast<double>(model.size()) / (1 << 20);
    // The target must name the model part as it is stored in the zip below, apart from the leading
    // slash.
    const std::string rels =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
        "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rel0\" "
        "Target=\"/3D/3dmodel.model\" Type=\"http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel\"/></Relationships>";
    const std::string types =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
        "<Default Extension=\"model\" ContentType=\"application/vnd.ms-package.3dmanufacturing-3dmodel+xml\"/></Types>";
    if (!korvaine::test_support::write_zip(path, {{"[Content_Types].xml", types, true}, {"_rels/.rels", rels, true},
                                                  {"3D/3dmodel.model", model, true}})) {
      std::abort();
    }
    // Peak memory is taken in separate runs outside the timed loops. The package must already be
    // written, since each run loads it from disk.
    korvaine_peak_mib = korvaine::bench::peak_mib([this] { load_korvaine(path); });
    assimp_peak_mib = korvaine::bench::peak_mib([this] { load_assimp(path); });
    lib3mf_peak_mib = korvaine::bench::peak_mib([this] { load_lib3mf(path); });
  }
};

// Built on the first call, by whichever benchmark runs first. The benchmarks call it ahead of
// their loops, so neither generation nor the peak runs are timed.
Input& input() {
  static Input instance;
  return instance;
}

void BM_3mf_korvaine(benchmark::State& state) {
  Input& in = input();
  for (auto _ : state) load_korvaine(in.path);
  state.counters["peak_MiB"] = in.korvaine_peak_mib;
  state.counters["model_MiB"] = in.model_mib;
}

void BM_3mf_assimp(benchmark::State& state) {
  Input& in = input();
  for (auto _ : state) load_assimp(in.path);
  state.counters["peak_MiB"] = in.assimp_peak_mib;
}

void BM_3mf_lib3mf(benchmark::State& state) {
  Input& in = input();
  for (auto _ : state) load_lib3mf(in.path);
  state.counters["peak_MiB"] = in.lib3mf_peak_mib;
}

BENCHMARK(BM_3mf_korvaine)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_3mf_assimp)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_3mf_lib3mf)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
