// STL and OBJ import: Korvaine's importers against assimp and tinyobjloader on the same
// generated files. Each benchmark also reports the peak resident memory of one load, measured
// in a forked child so the figures do not mix. Compare the ratios, not the absolute times.
#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tiny_obj_loader.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "apps/korvaine/src/document/obj/obj_import.h"
#include "apps/korvaine/src/document/stl/stl_import.h"

namespace {
namespace fs = std::filesystem;
using namespace korvaine::document;

struct Inputs {
  fs::path folder, stl, obj;
  Inputs() {
    std::string pattern = (fs::temp_directory_path() / "korvaine-bench-XXXXXX").string();
    folder = ::mkdtemp(pattern.data());
    stl = folder / "grid.stl";
    obj = folder / "grid.obj";
    write_stl(2'000'000);
    write_obj(1'000'000);
  }
  ~Inputs() { fs::remove_all(folder); }

  // A wavy grid of `triangles` binary facets.
  void write_stl(std::uint32_t triangles) {
    std::FILE* f = std::fopen(stl.c_str(), "wb");
    char header[80] = "binary grid";
    std::fwrite(header, 1, 80, f);
    std::fwrite(&triangles, 4, 1, f);
    const std::uint32_t side = 1000;
    for (std::uint32_t t = 0; t < triangles; ++t) {
      std::uint32_t cell = t / 2, x = cell % side, y = cell / side;
      auto z = [](float a, float b) { return std::sin(a * 0.05f) * std::cos(b * 0.05f); };
      float fx = float(x), fy = float(y);
      float v[12] = {0, 0, 1};
      if (t % 2 == 0) {
        float c[9] = {fx, fy, z(fx, fy), fx + 1, fy, z(fx + 1, fy), fx, fy + 1, z(fx, fy + 1)};
        std::copy(c, c + 9, v + 3);
      } else {
        float c[9] = {fx + 1, fy, z(fx + 1, fy), fx + 1, fy + 1, z(fx + 1, fy + 1), fx, fy + 1, z(fx, fy + 1)};
        std::copy(c, c + 9, v + 3);
      }
      std::uint16_t attribute = 0;
      std::fwrite(v, 4, 12, f);
      std::fwrite(&attribute, 2, 1, f);
    }
    std::fclose(f);
  }

  // A grid of `triangles` triangles with positions, texture coordinates and normals.
  void write_obj(std::uint32_t triangles) {
    std::ofstream out(obj);
    const std::uint32_t side = static_cast<std::uint32_t>(std::sqrt(triangles / 2.0)) + 1;
    char line[128];
    for (std::uint32_t y = 0; y <= side; ++y) {
      for (std::uint32_t x = 0; x <= side; ++x) {
        double z = std::sin(x * 0.05) * std::cos(y * 0.05);
        std::snprintf(line, sizeof line, "v %.6f %.6f %.6f\nvt %.6f %.6f\nvn 0 0 1\n", x * 0.1,
                      y * 0.1, z, double(x) / side, double(y) / side);
        out << line;
      }
    }
    std::uint32_t written = 0;
    for (std::uint32_t y = 0; y < side && written < triangles; ++y) {
      for (std::uint32_t x = 0; x < side && written < triangles; ++x) {
        std::uint32_t a = y * (side + 1) + x + 1, b = a + 1, c = a + side + 1, d = c + 1;
        std::snprintf(line, sizeof line, "f %u/%u/%u %u/%u/%u %u/%u/%u\n", a, a, a, b, b, b, d, d, d);
        out << line;
        std::snprintf(line, sizeof line, "f %u/%u/%u %u/%u/%u %u/%u/%u\n", a, a, a, d, d, d, c, c, c);
        out << line;
        written += 2;
      }
    }
  }
};

Inputs& inputs() {
  static Inputs instance;
  return instance;
}

// Peak resident memory of one run of `load`, in MiB, from a forked child.
double peak_mib(const std::function<void()>& load) {
  pid_t child = ::fork();
  if (child == 0) {
    load();
    ::_exit(0);
  }
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  return usage.ru_maxrss / 1024.0;
}

void run(benchmark::State& state, const std::function<void()>& load) {
  inputs();  // generated once, outside every timed region
  for (auto _ : state) load();
  state.counters["peak_MiB"] = peak_mib(load);
}

void BM_stl_korvaine(benchmark::State& state) {
  run(state, [] {
    auto content = load_stl(inputs().stl);
    if (content.failed()) std::abort();
    benchmark::DoNotOptimize(content);
  });
}

void BM_stl_assimp(benchmark::State& state) {
  run(state, [] {
    Assimp::Importer importer;
    const aiScene* scene = importer.ReadFile(inputs().stl.string(), 0);
    if (!scene) std::abort();
    benchmark::DoNotOptimize(scene);
  });
}

void BM_obj_korvaine(benchmark::State& state) {
  run(state, [] {
    auto content = load_obj_file(inputs().obj, nullptr);
    if (content.failed()) std::abort();
    benchmark::DoNotOptimize(content);
  });
}

void BM_obj_assimp(benchmark::State& state) {
  run(state, [] {
    Assimp::Importer importer;
    // Triangulated, with shared vertices joined: the work Korvaine's importer does too.
    const aiScene* scene =
        importer.ReadFile(inputs().obj.string(), aiProcess_Triangulate | aiProcess_JoinIdenticalVertices);
    if (!scene) std::abort();
    benchmark::DoNotOptimize(scene);
  });
}

void BM_obj_tinyobjloader(benchmark::State& state) {
  run(state, [] {
    tinyobj::ObjReader reader;
    tinyobj::ObjReaderConfig config;
    config.triangulate = true;
    if (!reader.ParseFromFile(inputs().obj.string(), config)) std::abort();
    benchmark::DoNotOptimize(reader.GetShapes());
  });
}

BENCHMARK(BM_stl_korvaine)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_stl_assimp)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_obj_korvaine)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_obj_assimp)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_obj_tinyobjloader)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
