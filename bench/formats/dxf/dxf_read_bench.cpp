// DXF reading speed: one generated drawing of a million entities (about 100 MB as text DXF),
// read from memory as text and as binary DXF on one thread. Reports bytes per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "bench/formats/dxf/generated_drawing.h"
#include "formats/dxf/dxf_reader.h"
#include "formats/dxf/group_reader.h"

namespace {

using korvaine::dxf::ValueKind;
using korvaine::dxf::value_kind;
using korvaine::dxf_bench::make_drawing;

constexpr int entity_count = 1'000'000;

void read_text_dxf(benchmark::State& state) {
  // Being static, the drawing is generated on the first call, before the loop starts the timer.
  // The library may call this function several times while it settles on an iteration count, and
  // those later calls reuse the same bytes.
  static const std::string bytes = make_drawing(false, entity_count);
  for (auto _ : state) {
    auto drawing = korvaine::dxf::read_dxf(bytes);
    if (!drawing.ok()) state.SkipWithError(drawing.error().c_str());
    benchmark::DoNotOptimize(drawing);
  }
  // The total over all iterations, which the library divides by the measured time to give a rate.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["MB"] = static_cast<double>(bytes.size()) / 1e6;
}

void read_binary_dxf(benchmark::State& state) {
  static const std::string bytes = make_drawing(true, entity_count);
  for (auto _ : state) {
    auto drawing = korvaine::dxf::read_dxf(bytes);
    if (!drawing.ok()) state.SkipWithError(drawing.error().c_str());
    benchmark::DoNotOptimize(drawing);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["MB"] = static_cast<double>(bytes.size()) / 1e6;
}

// The group pairs alone, without building the drawing: the floor under the readers above.
void tokenize(benchmark::State& state, bool binary) {
  static const std::string text_bytes = make_drawing(false, entity_count);
  static const std::string binary_bytes = make_drawing(true, entity_count);
  // Both statics are built on the first call, whichever format is asked for, so the first of the
  // two tokenize benchmarks to run pays for both drawings, outside its timed loop.
  const std::string& bytes = binary ? binary_bytes : text_bytes;
  for (auto _ : state) {
    korvaine::dxf::GroupReader reader(bytes);
    korvaine::dxf::GroupPair pair;
    double sum = 0;
    while (reader.next(pair)) {
      // Real values are converted too, so the text run includes parsing numbers; pairs of other
      // kinds are only stepped over.
      if (value_kind(pair.code) == ValueKind::real) {
        double v = 0;
        reader.real_value(pair, v);
        sum += v;
      }
    }
    // Using the sum keeps the compiler from dropping the conversions as dead work.
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
void tokenize_text_dxf(benchmark::State& state) { tokenize(state, false); }
void tokenize_binary_dxf(benchmark::State& state) { tokenize(state, true); }

BENCHMARK(tokenize_text_dxf)->Unit(benchmark::kMillisecond);
BENCHMARK(tokenize_binary_dxf)->Unit(benchmark::kMillisecond);
// At least two seconds of measuring, so that slow whole-drawing reads still get repeated.
BENCHMARK(read_text_dxf)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(read_binary_dxf)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
