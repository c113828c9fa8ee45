// The crate reader against the text reader on the same layers (written by the test crate
// writer from the text reader's layer), and a stage opened from a package with a stored
// crate entry against the bare crate file. Both readers build the same layer data, so both
// pay the same first touch of fresh memory; compare the times of one size in one run.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <string>

#include "formats/usd/crate_reader.h"
#include "formats/usd/stage.h"
#include "formats/usd/usda_reader.h"
#include "tests/formats/usd/crate_writer.h"
#include "tests/support/zip_writer.h"

namespace {

using korvaine::usd::Layer;

std::string mesh_text(std::size_t points) {
  std::string text = "#usda 1.0\ndef Mesh \"Grid\"\n{\n    point3f[] points = [";
  text.reserve(points * 90);
  for (std::size_t i = 0; i < points; ++i) {
    text += i ? ", (" : "(";
    text += std::to_string(static_cast<double>(i % 1000) * 0.125) + ", " + std::to_string(static_cast<double>(i / 1000) * 0.25) + ", 1.5e-2)";
  }
  text += "]\n    int[] faceVertexCounts = [";
  for (std::size_t i = 0; i < points; ++i) text += i ? ", 4" : "4";
  text += "]\n    int[] faceVertexIndices = [";
  for (std::size_t i = 0; i < points; ++i) {
    text += i ? ", " : "";
    for (std::size_t k = 0; k < 4; ++k) text += (k ? ", " : "") + std::to_string((i + k) % points);
  }
  text += "]\n    texCoord2f[] primvars:st = [";
  for (std::size_t i = 0; i < points; ++i) {
    text += i ? ", (" : "(";
    text += std::to_string(static_cast<double>(i % 1000) / 1000) + ", " + std::to_string(static_cast<double>(i / 1000) / 1000) + ")";
  }
  text += "] (\n        interpolation = \"vertex\"\n    )\n}\n";
  return text;
}

std::string prim_text(std::size_t prims) {
  std::string text = "#usda 1.0\ndef Xform \"World\"\n{\n";
  for (std::size_t i = 0; i < prims; ++i) {
    text += "    def Xform \"P" + std::to_string(i) + "\"\n    {\n        double3 xformOp:translate = (" + std::to_string(i) +
            ", 2.5, -1)\n        uniform token[] xformOpOrder = [\"xformOp:translate\"]\n    }\n";
  }
  return text + "}\n";
}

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
  in.text = mesh ? mesh_text(n) : prim_text(n);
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
