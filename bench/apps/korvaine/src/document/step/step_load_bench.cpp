// STEP loading: Korvaine's cold load (read, mesh, checks, queued cache store, document) and its
// cache-hit load, against the CAD kernel's own read (with colours, names and layers) plus
// incremental meshing of the same file with the same parameters, each on one thread and in
// parallel. Input: a generated assembly of 320 named, coloured boxes and cylinders.
#include <BRepMesh_IncrementalMesh.hxx>
#include <IFSelect_ReturnStatus.hxx>
#include <IMeshTools_Parameters.hxx>
#include <Message.hxx>
#include <Message_Messenger.hxx>
#include <Message_PrinterOStream.hxx>
#include <STEPCAFControl_Reader.hxx>
#include <TDF_LabelSequence.hxx>
#include <TDocStd_Document.hxx>
#include <TopoDS_Compound.hxx>
#include <BRep_Builder.hxx>
#include <XCAFApp_Application.hxx>
#include <XCAFDoc_DocumentTool.hxx>
#include <XCAFDoc_ShapeTool.hxx>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "apps/korvaine/src/document/step/bridge/cad_samples.h"
#include "apps/korvaine/src/document/step/step_import.h"
#include "apps/korvaine/src/document/step_cache/step_cache_writer.h"

namespace korvaine::document {
namespace {
namespace fs = std::filesystem;

constexpr int solid_count = 320;

// One generated file and a private cache home for the whole run.
struct Fixture {
  fs::path root;
  fs::path file;
  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "korvaine-step-bench-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    std::vector<step::SamplePart> parts;
    for (int i = 0; i < solid_count; ++i) {
      step::SamplePart part;
      part.shape = i % 2 == 0 ? step::SamplePart::Shape::box : step::SamplePart::Shape::cylinder;
      part.name = "Part " + std::to_string(i);
      part.color = std::array{(i % 7) / 6.0, (i % 5) / 4.0, (i % 3) / 2.0};
      part.offset = {20.0 * (i % 20), 20.0 * (i / 20), 0};
      part.size = 5 + (i % 4);
      parts.push_back(part);
    }
    file = root / "assembly.step";
    if (!step::write_step_sample(file, "Bench assembly", parts).ok()) std::abort();
  }
  ~Fixture() { fs::remove_all(root); }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

StepImportOptions options(bool parallel) {
  return {.cache_limit_gib = [] { return std::optional<std::uint32_t>{}; },
          .parallel_meshing = parallel};
}

void clear_cache() { fs::remove_all(fixture().root / "cache"); }

// The load as the loader sees it: the cache store it queues runs on the cache writer and is
// waited for outside the timed region. Arg "with_store" 1 times the store too (the whole work).
void BM_korvaine_cold_load(benchmark::State& state) {
  const bool parallel = state.range(0) != 0;
  const bool with_store = state.range(1) != 0;
  std::size_t triangles = 0;
  double store_wait_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    wait_for_step_cache_stores();
    clear_cache();
    state.ResumeTiming();
    ImportedContent content = import_step_or_iges(fixture().file, nullptr, options(parallel));
    if (content.failed()) {
      state.SkipWithError(content.error.c_str());
      return;
    }
    if (with_store) {
      // What of the store is left once the load has returned (the rest overlapped the
      // document build).
      const auto returned = std::chrono::steady_clock::now();
      wait_for_step_cache_stores();
      store_wait_ms += std::chrono::duration<double, std::milli>(
                           std::chrono::steady_clock::now() - returned)
                           .count();
    }
    triangles = 0;
    for (const Mesh3d& mesh : content.scene->meshes) triangles += mesh.indices.size() / 3;
  }
  wait_for_step_cache_stores();
  state.counters["triangles"] = static_cast<double>(triangles);
  if (with_store) {
    state.counters["store_wait_ms"] = store_wait_ms / static_cast<double>(state.iterations());
  }
}
BENCHMARK(BM_korvaine_cold_load)
    ->ArgNames({"parallel", "with_store"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond);

void BM_korvaine_cache_hit_load(benchmark::State& state) {
  clear_cache();
  if (import_step_or_iges(fixture().file, nullptr, options(true)).failed()) {
    state.SkipWithError("priming load failed");
    return;
  }
  wait_for_step_cache_stores();
  for (auto _ : state) {
    ImportedContent content = import_step_or_iges(fixture().file, nullptr, options(true));
    benchmark::DoNotOptimize(content.scene->meshes.data());
  }
}
BENCHMARK(BM_korvaine_cache_hit_load)->Unit(benchmark::kMillisecond);

// The kernel on its own: the same XCAF read with colours, names and layers, then one
// incremental-mesh call over all free shapes with the importer's parameters.
void BM_kernel_read_and_mesh(benchmark::State& state) {
  const bool parallel = state.range(0) != 0;
  Message::DefaultMessenger()->RemovePrinters(STANDARD_TYPE(Message_PrinterOStream));
  for (auto _ : state) {
    Handle(TDocStd_Document) document;
    XCAFApp_Application::GetApplication()->NewDocument("MDTV-XCAF", document);
    STEPCAFControl_Reader reader;
    reader.SetColorMode(true);
    reader.SetNameMode(true);
    reader.SetLayerMode(true);
    if (reader.ReadFile(fixture().file.c_str()) != IFSelect_RetDone || !reader.Transfer(document)) {
      state.SkipWithError("kernel read failed");
      return;
    }
    TDF_LabelSequence roots;
    Handle(XCAFDoc_ShapeTool) shapes = XCAFDoc_DocumentTool::ShapeTool(document->Main());
    shapes->GetFreeShapes(roots);
    TopoDS_Compound all;
    BRep_Builder builder;
    builder.MakeCompound(all);
    for (Standard_Integer i = 1; i <= roots.Length(); ++i) {
      builder.Add(all, XCAFDoc_ShapeTool::GetShape(roots.Value(i)));
    }
    IMeshTools_Parameters parameters;
    parameters.Deflection = 0.004;
    parameters.Angle = 0.5;
    parameters.Relative = true;
    parameters.InParallel = parallel;
    BRepMesh_IncrementalMesh mesher(all, parameters);
    benchmark::DoNotOptimize(mesher.IsDone());
    XCAFApp_Application::GetApplication()->Close(document);
  }
}
BENCHMARK(BM_kernel_read_and_mesh)->ArgName("parallel")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvaine::document
