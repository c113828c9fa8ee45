// A generated text DXF (lines, closed three-vertex bulge polylines, circles and arcs in a
// 1000 × 1000 area, a quarter each, as the DXF reader benchmark makes them): the DXF reader's
// parse, the 2D loader (read, parse and conversion to drawing items) and the preparation for an
// 1100 × 760 view on 8 threads (geometry at the fit scale, item meshes, combined mesh).
// The ratio to track is (load − parse + prepare) / parse: conversion plus preparation over parse.
#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "apps/korvaine/src/app/vector/geometry_build.h"
#include "apps/korvaine/src/document/dispatch/model_dispatch.h"
#include "formats/dxf/dxf_reader.h"

namespace {

using namespace korvaine::app::vector;

constexpr int entity_count = 100'000;

struct Generated {
  std::string dxf;
};

const Generated& generated() {
  static const Generated g = [] {
    Generated out;
    std::uint64_t state = 12345;
    auto next = [&] {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      return static_cast<double>(state >> 11) / 9007199254740992.0 * 1000.0;
    };
    auto pair = [&](int code, const std::string& value) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "%3d\n", code);
      out.dxf += buffer;
      out.dxf += value;
      out.dxf += '\n';
    };
    auto real = [&](int code, double v) {
      char buffer[32];
      std::snprintf(buffer, sizeof buffer, "%.7g", v);
      pair(code, buffer);
    };
    pair(0, "SECTION");
    pair(2, "ENTITIES");
    for (int i = 0; i < entity_count; ++i) {
      const int kind = i % 4;
      char handle[16];
      std::snprintf(handle, sizeof handle, "%X", i + 256);
      pair(0, kind == 0 ? "LINE" : kind == 1 ? "LWPOLYLINE" : kind == 2 ? "CIRCLE" : "ARC");
      pair(5, handle);
      pair(100, "AcDbEntity");
      pair(8, i % 7 == 0 ? "Walls" : "Layer-1");
      if (kind == 0) {
        pair(100, "AcDbLine");
        real(10, next()), real(20, next()), real(30, 0), real(11, next()), real(21, next()), real(31, 0);
      } else if (kind == 1) {
        pair(100, "AcDbPolyline");
        pair(90, "3");
        pair(70, "1");
        for (int v = 0; v < 3; ++v) {
          real(10, next()), real(20, next());
          if (v == 1) real(42, 0.5);
        }
      } else {
        pair(100, "AcDbCircle");
        real(10, next()), real(20, next()), real(30, 0), real(40, next() / 10);
        if (kind == 3) {
          pair(100, "AcDbArc");
          real(50, 15.0), real(51, 275.5);
        }
      }
    }
    pair(0, "ENDSEC");
    pair(0, "EOF");
    return out;
  }();
  return g;
}

void parse_dxf(benchmark::State& state) {
  const std::string& bytes = generated().dxf;
  for (auto _ : state) {
    auto drawing = korvaine::dxf::read_dxf(bytes);
    if (!drawing.ok()) state.SkipWithError(drawing.error().c_str());
    benchmark::DoNotOptimize(drawing);
  }
  state.counters["MB"] = static_cast<double>(bytes.size()) / 1e6;
}

// The generated DXF as a file, removed at exit.
const std::filesystem::path& dxf_file() {
  static const struct File {
    std::filesystem::path path;
    File() {
      path = std::filesystem::temp_directory_path() /
             ("korvaine-prepare-bench-" + std::to_string(getpid()) + ".dxf");
      std::ofstream(path, std::ios::binary) << generated().dxf;
    }
    ~File() { std::filesystem::remove(path); }
  } file;
  return file.path;
}

void load_drawing(benchmark::State& state) {
  std::size_t items = 0;
  for (auto _ : state) {
    const auto model = korvaine::document::load_drawing_file(dxf_file());
    if (model.failed()) state.SkipWithError(model.error.c_str());
    items = model.items.size();
    benchmark::DoNotOptimize(model);
  }
  state.counters["items"] = static_cast<double>(items);
}

void prepare_for_view(benchmark::State& state) {
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 8);
  static const auto model = korvaine::document::load_drawing_file(dxf_file());
  if (model.failed()) {
    state.SkipWithError(model.error.c_str());
    return;
  }
  const auto& items = model.items;
  const auto& e = model.view_extents;
  const float scale = fit_scale(1100, 760, e.max_x - e.min_x, e.max_y - e.min_y);
  const double cx = (e.min_x + e.max_x) / 2, cy = (e.min_y + e.max_y) / 2;
  std::size_t vertices = 0;
  for (auto _ : state) {
    PreparedVectorDrawing prepared;
    build_vector_geometry(items, prepared, true, scale, 550, 380, cx, cy);
    const CombinedVectorMesh combined = new_vector_mesh(prepared.item_meshes, scale, 550, 380);
    vertices = combined.mesh->vertices.size();
    benchmark::DoNotOptimize(combined);
  }
  state.counters["vertices"] = static_cast<double>(vertices);
}

BENCHMARK(parse_dxf)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(load_drawing)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(prepare_for_view)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
