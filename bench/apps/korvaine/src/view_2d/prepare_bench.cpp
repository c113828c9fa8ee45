// Conversion plus preparation of a 2D drawing against the DXF reader's parse of the same file:
// the DXF benchmarks' generated text drawing (lines, closed bulge polylines, circles and arcs in
// a 1000 × 1000 area) of 100,000 and of 1,000,000 entities. Each iteration runs the whole chain
// of opening the file on 8 threads and times its steps:
//   parse       the DXF reader on the bytes in memory;
//   load        the 2D loader entry of the dispatch (read, parse, conversion to drawing items);
//   build       geometry at the fit scale of an 1100 × 760 view and the item meshes;
//   combine     the combined mesh;
// and the CPU time of all threads during build and combine (prepare_cpu_ms), which a busy
// shared machine disturbs less than the wall-clock figures.
// Counters: conversion_ms = load − parse; ratio = (conversion + build + combine) / parse, the
// figure to track (the aim is at most 2); prepared_MB is the memory estimate of the prepared
// drawing (levels 1 and 2), combined_MB the combined mesh's lists, and peak_rss_MB the process's
// peak resident size, so run one size per process (--benchmark_filter) to read it. The label is the SHA-256 of the
// last combined mesh (vertices in the wide form, indices, item ranges): equal labels across versions mean equal
// output.
// floor_ms is a reference measured in the same run: the time 8 threads take merely to write as
// many bytes of fresh memory as the prepared drawing and the combined mesh hold (prepared_MB +
// combined_MB), which no preparation that produces those records can beat on this machine;
// floor_ratio = floor_ms / parse_ms.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <tbb/parallel_for.h>
#include <tbb/global_control.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "apps/korvaine/src/app/loader/model_importers.h"
#include "apps/korvaine/src/view_2d/geometry_build.h"
#include "apps/korvaine/src/document/dispatch/model_dispatch.h"
#include "bench/formats/dxf/generated_drawing.h"
#include "libs/base/sha256.h"
#include "formats/dxf/dxf_reader.h"

namespace {

using namespace korvaine::view_2d;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time of all threads of the process (user and system), which a loaded machine disturbs
// less than the wall-clock time.
double process_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto ms = [](timeval t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

std::string combined_digest(const CombinedVectorMesh& combined) {
  korvaine::base::Sha256 sha;
  auto add = [&](const void* data, std::size_t size) {
    sha.update({static_cast<const std::uint8_t*>(data), size});
  };
  // The wide form of every vertex, so that a compact mesh has the digest of its wide form.
  const VectorMesh& mesh = *combined.mesh;
  for (std::size_t v = 0; v < mesh.vertex_count(); ++v) {
    const VectorVertex vertex = mesh.vertex(v);
    add(&vertex, sizeof vertex);
  }
  // Every index as the vertex it names, so that short indices have the digest of wide ones.
  korvaine::view_2d::IndexReader index(mesh);
  for (std::size_t i = 0; i < mesh.index_count(); ++i) {
    const std::uint32_t vertex = index(i);
    add(&vertex, sizeof vertex);
  }
  for (const ItemIndexRanges& r : combined.item_ranges) {
    for (const auto* range : {&r.clipped_stroke, &r.screen_stroke, &r.all}) {
      const std::uint32_t words[3] = {range->has_value(), *range ? (*range)->start : 0,
                                      *range ? (*range)->end : 0};
      add(words, sizeof words);
    }
  }
  const korvaine::base::Sha256Digest digest = sha.finish();
  return korvaine::base::to_hex(digest);
}

// Milliseconds for 8 threads to write `bytes` of freshly mapped memory, the cost every record
// of that size pays on first touch.
double fresh_write_ms(std::size_t bytes) {
  constexpr std::size_t parts = 8;
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t part = (bytes / parts + page - 1) / page * page;
  if (part == 0) return 0;
  void* map = mmap(nullptr, part * parts, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return 0;
  auto* memory = static_cast<unsigned char*>(map);
  const auto start = Clock::now();
  tbb::parallel_for(std::size_t{0}, parts, [&](std::size_t i) { std::memset(memory + i * part, 1, part); });
  const double ms = ms_since(start);
  benchmark::DoNotOptimize(memory[part * parts - 1]);
  munmap(map, part * parts);
  return ms;
}

// A generated DXF written to a temporary file, removed when the benchmark ends.
struct GeneratedFile {
  std::string bytes;
  std::filesystem::path path;
  explicit GeneratedFile(int entity_count)
      : bytes(korvaine::dxf_bench::make_drawing(false, entity_count)),
        path(std::filesystem::temp_directory_path() /
             ("korvaine-prepare-bench-" + std::to_string(getpid()) + ".dxf")) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  ~GeneratedFile() { std::filesystem::remove(path); }
};

void conversion_and_preparation(benchmark::State& state) {
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 8);
  const GeneratedFile file(static_cast<int>(state.range(0)));
  const auto rows = korvaine::app::loader::model_importers();
  double parse = 0, load = 0, build = 0, combine = 0, prepare_cpu = 0;
  std::size_t items = 0, vertices = 0;
  double prepared_mb = 0, combined_mb = 0;
  std::string digest;
  for (auto _ : state) {
    auto start = Clock::now();
    {
      auto drawing = korvaine::dxf::read_dxf(file.bytes);
      if (!drawing.ok()) state.SkipWithError(drawing.error().c_str());
      benchmark::DoNotOptimize(drawing);
    }
    parse += ms_since(start);

    start = Clock::now();
    const auto model = korvaine::document::load_drawing_file(file.path, rows);
    load += ms_since(start);
    if (model.failed()) {
      state.SkipWithError(model.error.c_str());
      break;
    }
    items = model.items.size();

    const auto& e = model.view_extents;
    const float scale = fit_scale(1100, 760, e.max_x - e.min_x, e.max_y - e.min_y);
    const double cx = (e.min_x + e.max_x) / 2, cy = (e.min_y + e.max_y) / 2;
    const double cpu_start = process_cpu_ms();
    start = Clock::now();
    PreparedVectorDrawing prepared;
    build_vector_geometry(model.items, prepared, true, scale, 550, 380, cx, cy);
    build += ms_since(start);
    start = Clock::now();
    const CombinedVectorMesh combined = new_vector_mesh(prepared.item_meshes, scale, 550, 380);
    combine += ms_since(start);
    prepare_cpu += process_cpu_ms() - cpu_start;
    vertices = combined.mesh->vertex_count();
    prepared_mb = static_cast<double>(vector_drawing_memory_size(prepared)) / 1048576.0;
    const korvaine::view_2d::VertexColours& colours = combined.mesh->colours;
    combined_mb = static_cast<double>(combined.mesh->vertex_bytes().size() + combined.mesh->index_bytes().size() +
                                      colours.runs.size() * sizeof(colours.runs[0]) +
                                      (colours.tiles.size() + colours.per_vertex.size()) * 4) /
                  1048576.0;
    benchmark::DoNotOptimize(combined);
    state.PauseTiming();
    digest = combined_digest(combined);
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  const double peak_rss = peak_rss_mb();
  // After the timed loop, with the last prepared drawing freed and the heap given back.
  malloc_trim(0);
  const double floor = fresh_write_ms(static_cast<std::size_t>((prepared_mb + combined_mb) * 1048576.0));
  state.counters["parse_ms"] = parse / n;
  state.counters["conversion_ms"] = (load - parse) / n;
  state.counters["build_ms"] = build / n;
  state.counters["combine_ms"] = combine / n;
  state.counters["prepare_cpu_ms"] = prepare_cpu / n;
  state.counters["ratio"] = (load - parse + build + combine) / parse;
  state.counters["items"] = static_cast<double>(items);
  state.counters["vertices"] = static_cast<double>(vertices);
  state.counters["MB"] = static_cast<double>(file.bytes.size()) / 1e6;
  state.counters["prepared_MB"] = prepared_mb;
  state.counters["combined_MB"] = combined_mb;
  state.counters["peak_rss_MB"] = peak_rss;
  state.counters["floor_ms"] = floor;
  state.counters["floor_ratio"] = floor / (parse / n);
  state.SetLabel("sha256 " + digest);
}

BENCHMARK(conversion_and_preparation)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
