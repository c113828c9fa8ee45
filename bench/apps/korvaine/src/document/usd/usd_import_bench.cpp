// load_usd_file on generated crate stages: one quad grid of 1,000,000 and of 4,000,000
// triangles, and 1,000 and 10,000 one-quad meshes; the counters give the time per triangle and
// per mesh, to compare the largest size with the smallest of the same run. Then one skinned
// frame of eight sources of 100,000 points each, on the scoped skinning threads and on one
// thread. Inputs are written once per process into a temporary folder.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "apps/korvaine/src/document/usd/usd_animation.h"
#include "apps/korvaine/src/document/usd/usd_import.h"
#include "formats/usd/usda_reader.h"
#include "tests/formats/usd/crate_writer.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
namespace usd = korvaine::usd;
namespace document = korvaine::document;

// One folder for all stages. The stage functions cache paths into it, so it has to outlive the
// single benchmark run.
korvaine::test_support::TempFolder& folder() {
  static korvaine::test_support::TempFolder f;
  return f;
}

usd::Layer layer_of(const std::string& text) {
  auto layer = usd::read_usda(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!layer.ok()) std::abort();
  return std::move(*layer);
}

// Packs the values as raw bytes under the named USD type. T must be trivially copyable and match
// the type's component: a point3f array is passed as a flat float vector, three floats or 12 bytes
// to a point. The type name must be one find_value_type knows, because the result is dereferenced
// unchecked.
template <class T>
usd::Value array_of(const char* type, const std::vector<T>& values) {
  std::vector<unsigned char> bytes(values.size() * sizeof(T));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return usd::Value::numeric_array(*usd::find_value_type(type), std::move(bytes));
}

// Replaces only the default value, so the attribute's type and metadata stay as the text declared
// them. A name the prim lacks is silently ignored, which is why the stage texts declare a
// placeholder for each attribute filled in later. The value is moved into the match, so a name
// should occur once per prim.
void set(usd::PrimSpec& prim, const std::string& name, usd::Value value) {
  for (usd::AttributeSpec& attribute : prim.attributes) {
    if (attribute.name == name) attribute.default_value = std::move(value);
  }
}

// A side × side quad grid: points, counts and indices.
struct Grid {
  // Flat x, y, z triples; indices refer to points, not to single floats.
  std::vector<float> points;
  std::vector<std::int32_t> counts, indices;
};
Grid grid(std::size_t side) {
  Grid g;
  for (std::size_t y = 0; y <= side; ++y) {
    for (std::size_t x = 0; x <= side; ++x) {
      g.points.insert(g.points.end(), {float(x), float(y), 0.0f});
    }
  }
  // Rows hold side + 1 points, so with side = 707 the point at (0, 1) has index 708.
  const auto at = [&](std::size_t x, std::size_t y) { return std::int32_t(y * (side + 1) + x); };
  for (std::size_t y = 0; y < side; ++y) {
    for (std::size_t x = 0; x < side; ++x) {
      g.counts.push_back(4);
      g.indices.insert(g.indices.end(), {at(x, y), at(x + 1, y), at(x + 1, y + 1), at(x, y + 1)});
    }
  }
  return g;
}

// Small placeholder mesh. Its three attributes exist so that set can find them; the large arrays
// are put in afterwards and do not pass through the text parser.
const char* mesh_text =
    "def Mesh \"M\" {\n point3f[] points = [(0,0,0)]\n int[] faceVertexCounts = [3]\n int[] "
    "faceVertexIndices = [0, 0, 0]\n}\n";

// Returns the path of a grid stage, writing it on the first request for that size. The cache
// matters because the benchmark library may call a benchmark function several times while it
// settles on an iteration count.
fs::path grid_stage(std::size_t triangles) {
  static std::map<std::size_t, fs::path> made;
  if (auto it = made.find(triangles); it != made.end()) return it->second;
  usd::Layer layer = layer_of(std::string("#usda 1.0\n") + mesh_text);
  // Two triangles to a quad, with the side rounded down: 1,000,000 gives side 707 and 999,698
  // triangles, and 4,000,000 gives side 1414 and 3,998,792.
  const Grid g = grid(static_cast<std::size_t>(std::sqrt(double(triangles) / 2.0)));
  // Prims sit in one list, and root_prims holds indices into it.
  usd::PrimSpec& prim = layer.prims.at(layer.root_prims.at(0));
  set(prim, "points", array_of("point3f", g.points));
  set(prim, "faceVertexCounts", array_of("int", g.counts));
  set(prim, "faceVertexIndices", array_of("int", g.indices));
  return made[triangles] = folder().file("grid" + std::to_string(triangles) + ".usdc",
                                         usd::crate_test::write_usdc(layer));
}

// Here the size lies in the number of prims, so the whole stage is written as text. The first
// point's x is the mesh number, which makes every mesh's points array different, while the counts
// and indices are the same throughout.
fs::path many_meshes_stage(std::size_t meshes) {
  static std::map<std::size_t, fs::path> made;
  if (auto it = made.find(meshes); it != made.end()) return it->second;
  std::string text = "#usda 1.0\ndef Xform \"World\" {\n";
  for (std::size_t m = 0; m < meshes; ++m) {
    text += "def Mesh \"M" + std::to_string(m) + "\" {\n point3f[] points = [(" +
            std::to_string(m) +
            ",0,0), (1,0,0), (1,1,0), (0,1,0)]\n int[] faceVertexCounts = [4]\n int[] "
            "faceVertexIndices = [0, 1, 2, 3]\n}\n";
  }
  text += "}\n";
  return made[meshes] = folder().file("meshes" + std::to_string(meshes) + ".usdc",
                                      usd::crate_test::write_usdc(layer_of(text)));
}

void load(const fs::path& path) {
  document::ImportedContent content = document::load_usd_file(path);
  if (content.failed()) std::abort();
  benchmark::DoNotOptimize(content);
}

// The stage is made before the loop, so only loading is timed.
void BM_load_grid(benchmark::State& state) {
  const std::size_t triangles = static_cast<std::size_t>(state.range(0));
  const fs::path path = grid_stage(triangles);
  for (auto _ : state) load(path);
  // The flags multiply the count by the iterations, divide by the elapsed time and invert the
  // result, giving seconds per triangle. Three loads of 1,000,000 triangles in 0.6 s come to
  // 5,000,000 per second, or 200 ns each.
  state.counters["ns_per_triangle"] =
      benchmark::Counter(double(triangles), benchmark::Counter::kIsIterationInvariantRate |
                                                benchmark::Counter::kInvert);
}
BENCHMARK(BM_load_grid)
    ->Arg(1'000'000)
    ->Arg(4'000'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_load_meshes(benchmark::State& state) {
  const std::size_t meshes = static_cast<std::size_t>(state.range(0));
  const fs::path path = many_meshes_stage(meshes);
  for (auto _ : state) load(path);
  state.counters["ns_per_mesh"] = benchmark::Counter(
      double(meshes), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_load_meshes)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Eight skinned grids of 100,000 points (a 315 × 316-point strip each) bound to a two-joint
// skeleton whose second joint moves.
fs::path skinned_stage() {
  static fs::path made;
  if (!made.empty()) return made;
  // Joint B rests and is bound one unit above A. Its animated translation starts at that same
  // place at time 0, so the skeleton begins in its bind pose, and reaches y = 2 at time 10.
  std::string text =
      "#usda 1.0\n(\n startTimeCode = 0\n endTimeCode = 10\n)\ndef SkelRoot \"Root\" {\n"
      " def Skeleton \"Skel\" {\n  uniform token[] joints = [\"A\", \"A/B\"]\n"
      "  uniform matrix4d[] bindTransforms = [((1,0,0,0),(0,1,0,0),(0,0,1,0),(0,0,0,1)), "
      "((1,0,0,0),(0,1,0,0),(0,0,1,0),(0,1,0,1))]\n"
      "  uniform matrix4d[] restTransforms = [((1,0,0,0),(0,1,0,0),(0,0,1,0),(0,0,0,1)), "
      "((1,0,0,0),(0,1,0,0),(0,0,1,0),(0,1,0,1))]\n"
      "  rel skel:animationSource = </Root/Anim>\n }\n"
      " def SkelAnimation \"Anim\" {\n  uniform token[] joints = [\"A\", \"A/B\"]\n"
      "  float3[] translations.timeSamples = { 0: [(0,0,0), (0,1,0)], 10: [(0,0,0), (0,2,0)] }\n"
      "  quatf[] rotations = [(1,0,0,0), (1,0,0,0)]\n  half3[] scales = [(1,1,1), (1,1,1)]\n }\n";
  // The placeholders carry the interpolation and elementSize = 2, which survive when set swaps the
  // arrays. The real arrays must therefore hold two joints and two weights for each point.
  for (int m = 0; m < 8; ++m) {
    text += " def Mesh \"M" + std::to_string(m) +
            "\" (prepend apiSchemas = [\"SkelBindingAPI\"]) {\n  point3f[] points = [(0,0,0)]\n"
            "  int[] faceVertexCounts = [3]\n  int[] faceVertexIndices = [0, 0, 0]\n"
            "  int[] primvars:skel:jointIndices = [0, 1] (interpolation = \"vertex\"\n elementSize "
            "= 2)\n"
            "  float[] primvars:skel:jointWeights = [0.5, 0.5] (interpolation = \"vertex\"\n "
            "elementSize = 2)\n"
            "  rel skel:skeleton = </Root/Skel>\n }\n";
  }
  text += "}\n";
  usd::Layer layer = layer_of(text);
  Grid g;
  const std::size_t columns = 315, rows = 316;  // 99,540 points … 100,000 with the last row
  for (std::size_t i = 0; i < 100'000; ++i)
    g.points.insert(g.points.end(), {float(i % columns), float(i / columns), 0.0f});
  // Stops at y = 314, so the faces span 316 rows or 99,540 points. The remaining 460 points are in
  // no face but still have joints and weights. The second condition keeps the upper row's indices
  // inside the point array.
  for (std::size_t y = 0; y + 1 < rows && (y + 1) * columns + columns <= 100'000; ++y) {
    for (std::size_t x = 0; x + 1 < columns; ++x) {
      const auto at = [&](std::size_t cx, std::size_t cy) {
        return std::int32_t(cy * columns + cx);
      };
      g.counts.push_back(4);
      g.indices.insert(g.indices.end(), {at(x, y), at(x + 1, y), at(x + 1, y + 1), at(x, y + 1)});
    }
  }
  std::vector<std::int32_t> joints;
  std::vector<float> weights;
  for (std::size_t i = 0; i < 100'000; ++i) {
    joints.insert(joints.end(), {0, 1});
    // The weight of the moving joint grows along the row, and each pair adds up to 1: column 0
    // gets 1 and 0, column 63 gets 0.8 and 0.2.
    const float w = float(i % columns) / float(columns);
    weights.insert(weights.end(), {1.0f - w, w});
  }
  const std::uint32_t root = layer.root_prims.at(0);
  for (std::uint32_t child : layer.prims.at(root).children) {
    usd::PrimSpec& prim = layer.prims.at(child);
    // The root's children also include the skeleton and the animation, which must keep their
    // authored values.
    if (prim.type_name != "Mesh") continue;
    set(prim, "points", array_of("point3f", g.points));
    set(prim, "faceVertexCounts", array_of("int", g.counts));
    set(prim, "faceVertexIndices", array_of("int", g.indices));
    set(prim, "primvars:skel:jointIndices", array_of("int", joints));
    set(prim, "primvars:skel:jointWeights", array_of("float", weights));
  }
  return made = folder().file("skinned.usdc", usd::crate_test::write_usdc(layer));
}

void BM_skinned_frame(benchmark::State& state) {
  // Loaded once and kept for the whole process, so both argument values animate the same content
  // and the state reference taken below stays valid.
  static const document::ImportedContent content = document::load_usd_file(skinned_stage());
  if (content.failed() || !content.animation) {
    state.SkipWithError(content.failed() ? content.error.c_str() : "no animation");
    return;
  }
  const auto& usd_state =
      *std::get<std::shared_ptr<const document::UsdAnimationState>>(content.animation->source);
  document::UsdSkinningOptions options;
  // Only the argument 1 changes the options; 8 runs with the default processor setting.
  if (state.range(0) == 1)
    options.processors = 1;  // the same jobs, one after another on one thread
  // Kept across the iterations of a run, so anything it retains from one frame is there for the
  // next.
  document::UsdStageCache cache;
  float t = 0.1f;
  for (auto _ : state) {
    document::AnimatedFrame frame = document::evaluate_usd_animation(usd_state, cache, t, options);
    if (!std::holds_alternative<document::AnimatedVertexUpdates>(frame)) std::abort();
    benchmark::DoNotOptimize(frame);
    // Moves the time on, so consecutive frames do not ask for the same pose.
    t += 0.01f;
  }
}
// Wall time is needed here because the CPU time reported by default covers the calling thread and
// would miss work done on the skinning threads.
BENCHMARK(BM_skinned_frame)
    ->ArgName("threads_cap")
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
