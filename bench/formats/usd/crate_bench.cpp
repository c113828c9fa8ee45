// The crate reader against the text reader on the same layers (written by the test crate
// writer from the text reader's layer), and a stage opened from a package with a stored
// crate entry against the bare crate file. Both readers build the same layer data, so both
// pay the same first touch of fresh memory; compare the times of one size in one run.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <string>

#include "bench/formats/usd/generated_layers.h"
#include "formats/usd/crate_reader.h"
#include "formats/usd/stage.h"
#include "formats/usd/usda_reader.h"
#include "tests/formats/usd/crate_writer.h"
#include "tests/support/zip_writer.h"

namespace {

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

// Stage::open of the crate as a file and inside a package with the crate stored.
void open_stage(benchmark::State& state, bool package) {
  const Inputs& in = inputs(true, static_cast<std::size_t>(state.range(0)));
  const auto folder = std::filesystem::temp_directory_path() / "korvaine-usd-bench";
  std::filesystem::create_directories(folder);
  const auto crate_path = folder / "mesh.usdc";
  const auto package_path = folder / "mesh.usdz";
  {
    std::FILE* f = std::fopen(crate_path.c_str(), "wb");
    std::fwrite(in.crate.data(), 1, in.crate.size(), f);
    std::fclose(f);
    korvaine::test_support::write_zip(package_path, {{"mesh.usdc", std::string(in.crate.begin(), in.crate.end()), false}});
  }
  for (auto _ : state) {
    auto stage = korvaine::usd::Stage::open(package ? package_path : crate_path);
    if (!stage.ok()) state.SkipWithError(stage.error().c_str());
    benchmark::DoNotOptimize(stage->get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.crate.size()));
  std::filesystem::remove_all(folder);
}

void BM_stage_crate_file(benchmark::State& state) { open_stage(state, false); }
void BM_stage_crate_package(benchmark::State& state) { open_stage(state, true); }

}  // namespace

BENCHMARK(BM_mesh_text)->Arg(1000000)->Arg(4000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_mesh_crate)->Arg(1000000)->Arg(4000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_prims_text)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_prims_crate)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_stage_crate_file)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_stage_crate_package)->Arg(1000000)->Unit(benchmark::kMillisecond);
