// DXF 3D import on a generated text DXF of 200,000 3DFACEs and 4,300 polyface meshes of 100
// faces each (about 70 MB), loaded by Korvaine's importer and, in the same run, by assimp's DXF
// importer. No target: every loose triangle is a record of its own (its corners and the index of
// its material in the scene's shared table). Each run reports its time and the process's peak
// resident memory after it; a third run reports the time to first-touch as many bytes as
// Korvaine's scene holds (its triangle, material and segment records).
#include <benchmark/benchmark.h>

#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <sys/resource.h>

#include <assimp/Importer.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "apps/korvaine/src/document/dwg_dxf/dxf_import.h"

namespace {

using korvaine::document::ImportedContent;

constexpr int face_count = 200'000;
constexpr int polyface_count = 4'300;
constexpr int polyface_side = 10;  // faces per side: 100 quads on 121 vertices

std::string pair(int code, const std::string& value) { return std::to_string(code) + "\n" + value + "\n"; }
std::string real(double v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.9g", v);
  return buffer;
}
std::string point(int code, double x, double y, double z) {
  return pair(code, real(x)) + pair(code + 10, real(y)) + pair(code + 20, real(z));
}

const std::string& drawing_text() {
  static const std::string text = [] {
    std::string out = pair(0, "SECTION") + pair(2, "HEADER") + pair(9, "$ACADVER") + pair(1, "AC1015") +
                      pair(0, "ENDSEC") + pair(0, "SECTION") + pair(2, "TABLES") + pair(0, "TABLE") +
                      pair(2, "LAYER") + pair(0, "LAYER") + pair(2, "Faces") + pair(70, "0") + pair(62, "1") +
                      pair(0, "LAYER") + pair(2, "Meshes") + pair(70, "0") + pair(62, "5") + pair(0, "ENDTAB") +
                      pair(0, "ENDSEC") + pair(0, "SECTION") + pair(2, "ENTITIES");
    out.reserve(72u << 20);
    for (int i = 0; i < face_count; ++i) {
      const double x = (i % 500) * 2.0, y = (i / 500) * 2.0, z = (i % 7) * 0.5;
      out += pair(0, "3DFACE") + pair(8, "Faces") + point(10, x, y, z) + point(11, x + 1.5, y, z + 0.25) +
             point(12, x + 1.5, y + 1.5, z + 0.5) + point(13, x, y + 1.5, z + 0.25);
    }
    for (int m = 0; m < polyface_count; ++m) {
      const double ox = (m % 50) * 12.0, oy = 1000 + (m / 50) * 12.0;
      const int n = polyface_side + 1;
      out += pair(0, "POLYLINE") + pair(8, "Meshes") + pair(66, "1") + point(10, 0, 0, 0) + pair(70, "64") +
             pair(71, std::to_string(n * n)) + pair(72, std::to_string(polyface_side * polyface_side));
      for (int r = 0; r < n; ++r) {
        for (int c = 0; c < n; ++c) {
          out += pair(0, "VERTEX") + pair(8, "Meshes") + point(10, ox + c, oy + r, ((r * c) % 5) * 0.3) +
                 pair(70, "192");
        }
      }
      for (int r = 0; r < polyface_side; ++r) {
        for (int c = 0; c < polyface_side; ++c) {
          const int v = r * n + c + 1;
          out += pair(0, "VERTEX") + pair(8, "Meshes") + point(10, 0, 0, 0) + pair(70, "128") +
                 pair(71, std::to_string(v)) + pair(72, std::to_string(v + 1)) + pair(73, std::to_string(v + n + 1)) +
                 pair(74, std::to_string(v + n));
        }
      }
      out += pair(0, "SEQEND") + pair(8, "Meshes");
    }
    return out + pair(0, "ENDSEC") + pair(0, "EOF");
  }();
  return text;
}

double peak_resident_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;  // kilobytes on Linux
}

std::uint64_t scene_bytes = 0;  // of the last Korvaine run

void korvaine_import(benchmark::State& state) {
  const std::string& text = drawing_text();
  for (auto _ : state) {
    ImportedContent content = korvaine::document::import_dxf_bytes(
        std::vector<std::uint8_t>(text.begin(), text.end()), "bench.dxf");
    if (content.failed() || !content.scene) {
      state.SkipWithError(content.failed() ? content.error.c_str() : "no 3D scene");
      return;
    }
    scene_bytes = content.scene->triangles.size() * sizeof(korvaine::document::LooseTriangle3d) +
                  content.scene->triangle_materials.size() * sizeof(korvaine::document::SurfaceMaterial3d) +
                  content.scene->segments.size() * sizeof(korvaine::document::LineSegment3d);
    state.counters["triangles"] = static_cast<double>(content.scene->triangles.size());
    state.counters["segments"] = static_cast<double>(content.scene->segments.size());
    state.counters["materials"] = static_cast<double>(content.scene->triangle_materials.size());
    state.counters["scene_MiB"] = scene_bytes / 1048576.0;
    benchmark::DoNotOptimize(content);
  }
  state.counters["file_MiB"] = text.size() / 1048576.0;
  state.counters["peak_RSS_MiB"] = peak_resident_mib();
}

void assimp_import(benchmark::State& state) {
  const std::string& text = drawing_text();
  for (auto _ : state) {
    Assimp::Importer importer;
    const aiScene* scene = importer.ReadFileFromMemory(text.data(), text.size(), 0, "dxf");
    if (!scene) {
      state.SkipWithError(importer.GetErrorString());
      return;
    }
    std::uint64_t faces = 0;
    for (unsigned i = 0; i < scene->mNumMeshes; ++i) faces += scene->mMeshes[i]->mNumFaces;
    state.counters["faces"] = static_cast<double>(faces);
    benchmark::DoNotOptimize(scene);
  }
  state.counters["peak_RSS_MiB"] = peak_resident_mib();
}

// The floor under Korvaine's import: fresh memory of the scene's size, written once.
void first_touch_scene_bytes(benchmark::State& state) {
  if (scene_bytes == 0) {
    state.SkipWithError("run after korvaine_import");
    return;
  }
  for (auto _ : state) {
    std::unique_ptr<char[]> bytes(new char[scene_bytes]);
    std::memset(bytes.get(), 1, scene_bytes);
    benchmark::DoNotOptimize(bytes.get());
    benchmark::ClobberMemory();
  }
  state.counters["scene_MiB"] = scene_bytes / 1048576.0;
}

BENCHMARK(korvaine_import)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(assimp_import)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(first_touch_scene_bytes)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
