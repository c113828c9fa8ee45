// Path tracing of a 1,000 x 500 grid of quads (1,000,000 triangles, 501,501 vertices) prepared
// the renderer's way: the packing (transforms, vertices with their materials, atlases and mips),
// the packing plus the preload into the library beside this executable (its scene build), and
// the first 1280 x 720 frame after an upload, waited for, and one step of a default-material
// slider drag as the driver sends it (material updates of the changed meshes) against the same
// step sent as a geometry update. RelWithDebInfo on a shared machine: compare runs, not
// absolute times.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdio>

#include "apps/korvaine/src/document/scene_bounds.h"
#include "apps/korvaine/src/document/surface_material.h"
#include "apps/korvaine/src/gpu_3d_renderer/frame_uniforms.h"
#include "apps/korvaine/src/gpu_3d_renderer/path_tracing/driver.h"
#include "apps/korvaine/src/gpu_3d_renderer/path_tracing/scene_packing.h"
#include "apps/korvaine/src/gpu_3d_renderer/scene_edits.h"

namespace {

using namespace korvaine;
using namespace korvaine::gpu_3d_renderer;
using namespace korvaine::gpu_3d_renderer::path_tracing;

constexpr std::uint32_t columns = 1000, rows = 500;

const RendererScene& grid() {
  static const RendererScene scene = [] {
    document::Scene3d s;
    document::Mesh3d mesh;
    for (std::uint32_t y = 0; y <= rows; ++y) {
      for (std::uint32_t x = 0; x <= columns; ++x) {
        mesh.positions.insert(mesh.positions.end(), {x * 0.01, y * 0.01, std::sin(x * 0.05) * std::cos(y * 0.05) * 0.2});
      }
    }
    for (std::uint32_t y = 0; y < rows; ++y) {
      for (std::uint32_t x = 0; x < columns; ++x) {
        const std::uint32_t a = y * (columns + 1) + x, b = a + 1, c = a + columns + 1, d = c + 1;
        mesh.indices.insert(mesh.indices.end(), {a, b, c, c, b, d});
      }
    }
    mesh.material = document::default_surface_material();
    s.push_mesh(std::move(mesh));
    document::finish_scene_bounds(s);
    auto built = build_material_atlases(s);
    if (!built) std::fprintf(stderr, "%s\n", built.error().c_str());
    return built ? *built : RendererScene{};
  }();
  return scene;
}

struct Packed {
  PackedGeometry geometry;
  PathTracingAtlases atlases;
  PathTracingMips mips;
};

Packed pack(const RendererScene& scene) {
  const std::vector<float> transforms = path_tracing_transforms(*scene.gpu_data, *scene.transforms, {});
  Packed p{std::move(*pack_path_tracing_geometry(*scene.gpu_data, transforms)), pack_path_tracing_atlases(scene.atlases), {}};
  p.mips = build_path_tracing_mips(p.atlases);
  return p;
}

std::unique_ptr<korvaine::path_tracing::Renderer> library(benchmark::State& state) {
  auto folder = korvaine::path_tracing::executable_folder();
  auto loaded = folder ? korvaine::path_tracing::load_library(*folder) : base::Result<korvaine::path_tracing::LoadedLibrary>(
                                                                          base::make_error(folder.error()));
  if (!loaded) {
    state.SkipWithError(loaded.error().c_str());
    return nullptr;
  }
  loaded->handle->keep_mapped();
  std::array<char, korvaine::path_tracing::kErrorBufferBytes> err{};
  auto* backend = loaded->entries.create_with_progress(KORV_PT_ABI_VERSION, "bench", "", nullptr, nullptr, err.data(), err.size());
  if (!backend) {
    state.SkipWithError("the library did not start");
    return nullptr;
  }
  return std::make_unique<korvaine::path_tracing::Renderer>(std::move(*loaded), backend);
}

void BM_pack_1m_triangles(benchmark::State& state) {
  const RendererScene& scene = grid();
  for (auto _ : state) {
    Packed p = pack(scene);
    benchmark::DoNotOptimize(p.geometry.meshes.data());
  }
  state.SetItemsProcessed(state.iterations() * std::int64_t(columns) * rows * 2);
}
BENCHMARK(BM_pack_1m_triangles)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_pack_and_preload_1m_triangles(benchmark::State& state) {
  const RendererScene& scene = grid();
  auto renderer = library(state);
  if (!renderer) return;
  std::uint64_t key = 1;
  for (auto _ : state) {
    Packed p = pack(scene);
    auto done = renderer->preload_scene_with_mips(key++, p.geometry.views(), texture_map_slices(p.atlases, p.mips), false);
    if (!done) state.SkipWithError(done.error().c_str());
  }
}
BENCHMARK(BM_pack_and_preload_1m_triangles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_first_frame_after_upload_1m_triangles(benchmark::State& state) {
  const RendererScene& scene = grid();
  auto renderer = library(state);
  if (!renderer) return;
  FrameView3d view;
  view.orbit.target = scene.center;
  view.orbit.radius = scene.radius;
  view.orbit.yaw = 0.6f;
  view.orbit.pitch = 0.5f;
  const Camera camera = lighting_uniforms(view, false, 1280.0f / 720.0f, 1.0f);
  korvaine::pt::Frame frame = build_path_tracing_frame({.view = &view, .camera = &camera, .size = {1280, 720}});
  frame.reset = 1;
  Packed p = pack(scene);
  for (auto _ : state) {
    auto uploaded = renderer->upload_full_materials_with_mips(p.geometry.views(), texture_map_slices(p.atlases, p.mips));
    if (!uploaded) state.SkipWithError(uploaded.error().c_str());
    auto step = renderer->transfer_frame(frame, 1, korvaine::path_tracing::TransferMode::cpu_copy_only, true);
    if (!step) state.SkipWithError(step.error().c_str());
  }
}
BENCHMARK(BM_first_frame_after_upload_1m_triangles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// One step of a roughness slider drag on the uploaded grid: range 0 sends the changed meshes'
// materials (what the driver does), range 1 packs and sends the geometry again (what it did).
// The scene edit itself (the same for both) is not timed.
void BM_material_edit_1m_triangles(benchmark::State& state) {
  const bool as_geometry = state.range(0) == 1;
  RendererScene scene = grid();
  auto renderer = library(state);
  if (!renderer) return;
  Packed p = pack(scene);
  if (auto uploaded = renderer->upload_full_materials_with_mips(p.geometry.views(), texture_map_slices(p.atlases, p.mips));
      !uploaded) {
    state.SkipWithError(uploaded.error().c_str());
    return;
  }
  std::shared_ptr<const std::vector<MaterialRecord>> sent_records = scene.gpu_data->materials;
  auto sent_meshes = pack_all_material_updates(*scene.gpu_data);
  const std::vector<float> transforms = path_tracing_transforms(*scene.gpu_data, *scene.transforms, {});
  document::DefaultMaterial3d material;
  std::uint32_t step = 0;
  for (auto _ : state) {
    state.PauseTiming();
    material.roughness = 0.2f + 0.01f * float(step++ % 60);
    refresh_edited_materials(scene, material);
    state.ResumeTiming();
    if (as_geometry) {
      auto geometry = pack_path_tracing_geometry(*scene.gpu_data, transforms);
      auto updated = renderer->update_geometry(geometry->views());
      if (!updated || !*updated) state.SkipWithError("the geometry update failed");
    } else {
      auto updates = material_only_updates(*scene.gpu_data, *sent_records, *sent_meshes);
      if (!updates || !*updates) {
        state.SkipWithError("no material-only update");
        break;
      }
      auto updated = renderer->update_materials(**updates);
      if (!updated || !*updated) state.SkipWithError("the material update failed");
      for (const auto& u : **updates) (*sent_meshes)[u.mesh_index] = u;
      sent_records = scene.gpu_data->materials;
    }
  }
}
BENCHMARK(BM_material_edit_1m_triangles)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One more sample of an accumulating 1280 x 720 view (the library's own time per frame).
void BM_accumulating_frame_1280x720(benchmark::State& state) {
  const RendererScene& scene = grid();
  auto renderer = library(state);
  if (!renderer) return;
  FrameView3d view;
  view.orbit.target = scene.center;
  view.orbit.radius = scene.radius;
  const Camera camera = lighting_uniforms(view, false, 1280.0f / 720.0f, 1.0f);
  korvaine::pt::Frame frame = build_path_tracing_frame({.view = &view, .camera = &camera, .size = {1280, 720}});
  Packed p = pack(scene);
  if (auto uploaded = renderer->upload_full_materials_with_mips(p.geometry.views(), texture_map_slices(p.atlases, p.mips));
      !uploaded) {
    state.SkipWithError(uploaded.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto step = renderer->transfer_frame(frame, 1, korvaine::path_tracing::TransferMode::cpu_copy_only, true);
    if (!step) state.SkipWithError(step.error().c_str());
  }
}
BENCHMARK(BM_accumulating_frame_1280x720)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
