// The glTF document layer against tinygltf on the same bytes: parse, validate, buffers and
// every accessor read. Inputs are generated: a geometry-heavy GLB (a grid of about 4 M
// triangles with normals, UVs and tangents) and a node-heavy glTF text (200,000 nodes).
// Peak memory is measured per side in a forked child (bench/support/peak_memory.h), reported as
// the counter peak_mib.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "formats/gltf/gltf_document.h"
#include "bench/formats/gltf/gltf_bench_inputs.h"
#include "bench/formats/gltf/gltf_tinygltf_peer.h"
#include "bench/support/peak_memory.h"
#include "tests/formats/gltf/gltf_writer.h"

namespace {

using korvaine::gltf::testing::GltfWriter;
namespace gltf = korvaine::gltf;

using korvaine::gltf::bench::geometry_heavy_glb;
using korvaine::gltf::bench::tinygltf_load;

std::vector<std::uint8_t> node_heavy_gltf() {
  GltfWriter w;
  w.add_triangle_scene({0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2});
  nlohmann::json& nodes = w.root["nodes"];
  const int count = 200000;
  // A tree with four children per node below the first node.
  for (int i = 1; i < count; ++i) {
    nlohmann::json node{{"translation", {i * 0.01, 0.5, -1.0}},
                        {"rotation", {0.0, 0.38268343, 0.0, 0.92387953}},
                        {"name", "node " + std::to_string(i)}};
    if (i % 3 == 0) node["mesh"] = 0;
    nodes.push_back(std::move(node));
  }
  for (int i = 0; i < count; ++i) {
    nlohmann::json children = nlohmann::json::array();
    for (int c = 4 * i + 1; c <= 4 * i + 4 && c < count; ++c) children.push_back(c);
    if (!children.empty()) nodes[i]["children"] = std::move(children);
  }
  std::string text = w.gltf_text();
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// The input as a file read leaves it: one shared block both sides read from.
const Bytes& input(int which) {
  static const Bytes glb = std::make_shared<const std::vector<std::uint8_t>>(geometry_heavy_glb());
  static const Bytes text = std::make_shared<const std::vector<std::uint8_t>>(node_heavy_gltf());
  return which == 0 ? glb : text;
}

// Korvaine: parse, validate, buffers, every accessor read; returns the values read. The BIN
// chunk stays in the input block instead of being copied.
std::size_t korvaine_load(const Bytes& owned) {
  auto parsed = gltf::parse_gltf(owned);
  if (!parsed) return 0;
  auto bin = parsed->bin_chunk;
  auto doc = gltf::validate_gltf(std::move(*parsed));
  if (!doc) return 0;
  auto buffers = gltf::import_gltf_buffers(*doc, bin, std::nullopt);
  if (!buffers) return 0;
  std::size_t values = 0;
  for (std::size_t i = 0; i < doc->accessors.size(); ++i) {
    if (doc->accessors[i].component_type == gltf::ComponentType::f32) {
      values += gltf::read_accessor_f32(*doc, *buffers, std::uint32_t(i))->size();
    } else {
      values += gltf::read_accessor_u32(*doc, *buffers, std::uint32_t(i))->size();
    }
  }
  return values;
}

void report_peak(benchmark::State& state, const std::function<void()>& work) {
  state.counters["peak_mib"] = korvaine::bench::peak_mib(work);
}

void BM_korvaine(benchmark::State& state) {
  const auto& bytes = input(static_cast<int>(state.range(0)));
  std::size_t values = 0;
  for (auto _ : state) values = korvaine_load(bytes);
  if (values == 0) state.SkipWithError("load failed");
  report_peak(state, [&] { korvaine_load(bytes); });
  state.counters["values"] = double(values);
}

void BM_tinygltf(benchmark::State& state) {
  const auto& bytes = input(static_cast<int>(state.range(0)));
  std::size_t values = 0;
  for (auto _ : state) values = tinygltf_load(*bytes);
  if (values == 0) state.SkipWithError("load failed");
  report_peak(state, [&] { tinygltf_load(*bytes); });
  state.counters["values"] = double(values);
}

// Argument 0: geometry-heavy GLB; 1: node-heavy glTF.
BENCHMARK(BM_korvaine)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_tinygltf)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace
