// The crate reader against the text reader on the same layers (written by the test crate
// writer from the text reader's layer), and a stage opened from a package with a stored
// crate entry against the bare crate file. Both readers build the same layer data, so both
// pay the same first touch of fresh memory; compare the times of one size in one run. The
// *_pairs benchmarks time the two sides in turn (A B A B …) and report each side's median and
// the median of the pairwise ratios, which a drift of the machine's speed moves least.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <unistd.h>

#include "bench/formats/usd/generated_layers.h"
#include "formats/usd/crate_reader.h"
#include "formats/usd/stage.h"
#include "formats/usd/usda_reader.h"
#include "formats/zip/zip_archive.h"
#include "tests/formats/usd/crate_writer.h"
#include "tests/support/zip_writer.h"

namespace {

using korvaine::test_support::ZipTestEntry;
using korvaine::usd::Layer;

struct Inputs {
  std::string text;
  std::vector<std::uint8_t> crate;
};

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

const Inputs& inputs(bool mesh, std::size_t n) {
  static std::map<std::pair<bool, std::size_t>, Inputs> cache;
  auto it = cache.find({mesh, n});
  if (it != cache.end()) return it->second;
  Inputs in;
  in.text = mesh ? korvaine::usd::bench::mesh_layer(n) : korvaine::usd::bench::prim_layer(n);
  auto layer = korvaine::usd::read_usda(bytes_of(in.text));
  in.crate = korvaine::usd::crate_test::write_usdc(*layer, {.compress = true});
  return cache.emplace(std::make_pair(mesh, n), std::move(in)).first->second;
}

void read_text(benchmark::State& state, bool mesh) {
  const Inputs& in = inputs(mesh, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto layer = korvaine::usd::read_usda(bytes_of(in.text));
    if (!layer.ok()) state.SkipWithError(layer.error().c_str());
    benchmark::DoNotOptimize(layer->prims.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.text.size()));
}

void read_crate(benchmark::State& state, bool mesh) {
  const Inputs& in = inputs(mesh, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto layer = korvaine::usd::read_usdc(in.crate);
    if (!layer.ok()) state.SkipWithError(layer.error().c_str());
    benchmark::DoNotOptimize(layer->prims.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.crate.size()));
}

void BM_mesh_text(benchmark::State& state) { read_text(state, true); }
void BM_mesh_crate(benchmark::State& state) { read_crate(state, true); }
void BM_prims_text(benchmark::State& state) { read_text(state, false); }
void BM_prims_crate(benchmark::State& state) { read_crate(state, false); }

// The mesh crate of `points` points as a file and inside a package with the crate stored and
// 64-byte aligned, as packaged scenes are written; written once, removed at exit.
struct StageFiles {
  std::filesystem::path folder = std::filesystem::temp_directory_path() / ("korvaine-usd-bench-" + std::to_string(getpid()));
  std::filesystem::path crate = folder / "mesh.usdc";
  std::filesystem::path package = folder / "mesh.usdz";
  bool aligned = false;
  explicit StageFiles(const Inputs& in) {
    std::filesystem::create_directories(folder);
    ZipTestEntry entry{"mesh.usdc", std::string(in.crate.begin(), in.crate.end())};
    entry.align64 = true;
    korvaine::test_support::write_zip(package, {entry});
    auto written = korvaine::zip::ZipArchive::open_file(package);
    aligned = written.ok() && written->entries().size() == 1 && written->entries()[0].data_offset % 64 == 0;
    // Both files are written the same way, in one write each, so that reading them back costs
    // the same (the system caches a file written in small pieces in small pieces).
    const std::vector<std::uint8_t> package_bytes = written.ok() ? *written->bytes_owner() : std::vector<std::uint8_t>();
    write_file(crate, in.crate);
    write_file(package, package_bytes);
  }
  static void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::filesystem::remove(path);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  ~StageFiles() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

const StageFiles& stage_files(std::size_t points) {
  static std::map<std::size_t, std::unique_ptr<StageFiles>> made;
  auto& files = made[points];
  if (!files) files = std::make_unique<StageFiles>(inputs(true, points));
  return *files;
}

void open_stage(const std::filesystem::path& path) {
  auto stage = korvaine::usd::Stage::open(path);
  if (!stage.ok()) std::abort();
  benchmark::DoNotOptimize(stage->get());
}

// Stage::open of the crate as a file or inside the package.
void open_stage(benchmark::State& state, bool package) {
  const StageFiles& files = stage_files(static_cast<std::size_t>(state.range(0)));
  if (!files.aligned) {
    state.SkipWithError("the package's crate entry is not 64-byte aligned");
    return;
  }
  for (auto _ : state) open_stage(package ? files.package : files.crate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * inputs(true, static_cast<std::size_t>(state.range(0))).crate.size()));
}

void BM_stage_crate_file(benchmark::State& state) { open_stage(state, false); }
void BM_stage_crate_package(benchmark::State& state) { open_stage(state, true); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

// `a` and `b` in turn once per iteration: "<a>_ms" and "<b>_ms" are their medians, "a_over_b"
// the median of the pairwise ratios.
void alternate(benchmark::State& state, const std::string& a_name, const std::function<void()>& a,
               const std::string& b_name, const std::function<void()>& b) {
  using clock = std::chrono::steady_clock;
  std::vector<double> a_ms, b_ms, ratios;
  for (auto _ : state) {
    const auto t0 = clock::now();
    a();
    const auto t1 = clock::now();
    b();
    const auto t2 = clock::now();
    a_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    b_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    ratios.push_back(a_ms.back() / b_ms.back());
  }
  state.counters[a_name + "_ms"] = median(a_ms);
  state.counters[b_name + "_ms"] = median(b_ms);
  state.counters["a_over_b"] = median(ratios);
}

// The text reader (a) against the crate reader (b) on the prim-heavy layer.
void BM_prims_text_crate_pairs(benchmark::State& state) {
  const Inputs& in = inputs(false, static_cast<std::size_t>(state.range(0)));
  alternate(
      state, "text",
      [&] {
        auto layer = korvaine::usd::read_usda(bytes_of(in.text));
        if (!layer.ok()) std::abort();
        benchmark::DoNotOptimize(layer->prims.data());
      },
      "crate",
      [&] {
        auto layer = korvaine::usd::read_usdc(in.crate);
        if (!layer.ok()) std::abort();
        benchmark::DoNotOptimize(layer->prims.data());
      });
}

// The stage from the package (a) against the bare crate file (b).
void BM_stage_package_file_pairs(benchmark::State& state) {
  const StageFiles& files = stage_files(static_cast<std::size_t>(state.range(0)));
  if (!files.aligned) {
    state.SkipWithError("the package's crate entry is not 64-byte aligned");
    return;
  }
  alternate(state, "package", [&] { open_stage(files.package); }, "file", [&] { open_stage(files.crate); });
}

}  // namespace

BENCHMARK(BM_mesh_text)->Arg(1000000)->Arg(4000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_mesh_crate)->Arg(1000000)->Arg(4000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_prims_text)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_prims_crate)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_stage_crate_file)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_stage_crate_package)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_prims_text_crate_pairs)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_stage_package_file_pairs)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();
