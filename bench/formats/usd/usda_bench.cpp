// USDA reading of generated layers: mesh-heavy (points with quad face indices and st) and
// prim-heavy (Xform prims with a translate op). No USD library is packaged for Debian 12, so
// the measure is growth: compare ns_per_point and ns_per_prim across sizes in one run (the
// largest size should stay within 3x of the smallest). bytes_per_second gives MB/s.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "bench/formats/usd/generated_layers.h"
#include "formats/usd/usda_reader.h"

namespace {

using korvaine::usd::bench::mesh_layer;
using korvaine::usd::bench::prim_layer;

const std::string& cached(std::map<std::size_t, std::string>& cache, std::size_t n, std::string (*make)(std::size_t)) {
  auto it = cache.find(n);
  if (it == cache.end()) it = cache.emplace(n, make(n)).first;
  return it->second;
}

void read(benchmark::State& state, const std::string& text, const char* per) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  for (auto _ : state) {
    auto layer = korvaine::usd::read_usda(bytes);
    if (!layer.ok()) {
      state.SkipWithError(layer.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(layer->prims.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters[per] = benchmark::Counter(static_cast<double>(state.range(0)) * 1e-9,
                                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_usda_mesh(benchmark::State& state) {
  static std::map<std::size_t, std::string> cache;
  read(state, cached(cache, static_cast<std::size_t>(state.range(0)), mesh_layer), "ns_per_point");
}

void BM_usda_prims(benchmark::State& state) {
  static std::map<std::size_t, std::string> cache;
  read(state, cached(cache, static_cast<std::size_t>(state.range(0)), prim_layer), "ns_per_prim");
}

}  // namespace

BENCHMARK(BM_usda_mesh)->Arg(250000)->Arg(1000000)->Arg(4000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_usda_prims)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
