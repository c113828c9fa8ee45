// Composition of generated stages: a root layer referencing four asset files (each an Xform
// with three child prims and a material binding) 1,000, 10,000 and 100,000 times, instanced and
// not. No USD library is packaged for Debian 12, so the measure is growth: ns_per_prim (per
// composed prim, instance proxies included) at the largest size should stay within 3x of the
// smallest in one run. held_MB is what the open stage holds (malloc statistics), against the
// root layer alone read without composing; run one case alone under `/usr/bin/time -v` for
// the peak.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "formats/usd/stage.h"
#include "formats/usd/usda_reader.h"
#include "libs/base/files.h"

namespace {

namespace fs = std::filesystem;

// A folder with the four assets and one root layer per (count, instanced), removed at exit.
class Inputs {
 public:
  Inputs() {
    std::string pattern = (fs::temp_directory_path() / "korvaine-usd-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) folder_ = pattern;
    for (int a = 0; a < 4; ++a) {
      std::ofstream(folder_ / ("asset" + std::to_string(a) + ".usda"))
          << "#usda 1.0\n(\n defaultPrim = \"Asset\"\n)\n"
             "def Xform \"Asset\" {\n"
             " double3 xformOp:translate = (" << a << ", 0, 0)\n uniform token[] xformOpOrder = [\"xformOp:translate\"]\n"
             " def Mesh \"Geom\" (prepend apiSchemas = [\"MaterialBindingAPI\"]) {\n"
             "  point3f[] points = [(0,0,0), (1,0,0), (0,1,0)]\n  rel material:binding = </Asset/Looks/Mat>\n }\n"
             " def Scope \"Looks\" {\n  def Material \"Mat\" {}\n }\n}\n";
    }
  }
  ~Inputs() {
    std::error_code ignored;
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
  }

  const fs::path& root(std::size_t count, bool instanced) {
    auto key = std::make_pair(count, instanced);
    auto it = roots_.find(key);
    if (it != roots_.end()) return it->second;
    const fs::path path = folder_ / ("root_" + std::to_string(count) + (instanced ? "_i" : "") + ".usda");
    std::ofstream out(path);
    out << "#usda 1.0\ndef Xform \"World\" {\n";
    for (std::size_t i = 0; i < count; ++i) {
      out << " def \"I" << i << "\" (" << (instanced ? "instanceable = true\n  " : "") << "references = @asset" << (i % 4)
          << ".usda@) {\n  double3 xformOp:translate = (0, " << i << ", 0)\n }\n";
    }
    out << "}\n";
    return roots_.emplace(key, path).first->second;
  }

 private:
  fs::path folder_;
  std::map<std::pair<std::size_t, bool>, fs::path> roots_;
};

Inputs& inputs() {
  static Inputs shared;
  return shared;
}

void compose(benchmark::State& state, bool instanced) {
  const fs::path& root = inputs().root(static_cast<std::size_t>(state.range(0)), instanced);
  std::size_t prims = 0;
  double held = 0;
  for (auto _ : state) {
    const std::size_t before = mallinfo2().uordblks;
    auto stage = korvaine::usd::Stage::open(root);
    if (!stage.ok()) {
      state.SkipWithError(stage.error().c_str());
      return;
    }
    held = static_cast<double>(mallinfo2().uordblks - before);
    prims = (*stage)->prim_count();
    benchmark::DoNotOptimize(prims);
  }
  state.counters["prims"] = static_cast<double>(prims);
  state.counters["held_MB"] = held / 1e6;
  state.counters["ns_per_prim"] = benchmark::Counter(static_cast<double>(prims) * 1e-9,
                                                     benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The root layer alone, read but not composed: the baseline of held_MB.
void BM_read_root_layer(benchmark::State& state) {
  auto text = korvaine::base::read_text_file(inputs().root(static_cast<std::size_t>(state.range(0)), true));
  if (!text.ok()) {
    state.SkipWithError(text.error().c_str());
    return;
  }
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
  double held = 0;
  for (auto _ : state) {
    const std::size_t before = mallinfo2().uordblks;
    auto layer = korvaine::usd::read_usda(bytes);
    if (!layer.ok()) {
      state.SkipWithError(layer.error().c_str());
      return;
    }
    held = static_cast<double>(mallinfo2().uordblks - before);
    benchmark::DoNotOptimize(layer->prims.data());
  }
  state.counters["held_MB"] = held / 1e6;
}

void BM_compose_references(benchmark::State& state) { compose(state, false); }
void BM_compose_instances(benchmark::State& state) { compose(state, true); }

}  // namespace

BENCHMARK(BM_read_root_layer)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_compose_references)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_compose_instances)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
