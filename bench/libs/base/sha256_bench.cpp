// SHA-256 throughput: the cache digests hash whole converted meshes.
#include <benchmark/benchmark.h>

#include <vector>

#include "libs/base/sha256.h"

namespace {

void BM_sha256(benchmark::State& state) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(korvaine::base::sha256(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_sha256)->Arg(4096)->Arg(16 << 20);

}  // namespace
