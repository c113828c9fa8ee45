// The scene upload of a generated 2,000,000-triangle document on the GPU device the machine
// offers (lavapipe here): a 1,800,000-triangle indexed grid with texture coordinates and a
// 1024 × 1024 base colour, 200,000 loose triangles and 100,000 line segments.
//
// first_frame: the GUI thread's share of the first frame's uploads (upload_frame_scene; queued
// writes are copied to staging there, GPU execution is not counted) when the upload was prepared
// by the preload worker and is taken over (preloaded_ms), against the same frame uploading in
// place (in_frame_ms). ratio = preloaded / in_frame, the figure to track (aim: at most 0.1).
//
// prepare: prepare_scene_upload against its peer in the same run, creating plain gpu::Buffers
// (with contents) and textures (with every level written) of exactly the same byte sizes
// through the GPU layer (plain_ms). ratio = prepare / plain (aim: at most 1.3).
//
// Release build; one document per process run, built once before the first iteration.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "apps/korvaine/src/gpu_3d_renderer/frame_uploads.h"
#include "apps/korvaine/src/gpu_3d_renderer/renderer_resources.h"
#include "apps/korvaine/src/gpu_3d_renderer/scene_upload.h"
#include "platform/shell/render_state.h"

namespace {

using namespace korvaine;
using namespace korvaine::gpu_3d_renderer;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

document::Scene3d generated_document() {
  document::Scene3d scene;
  constexpr std::uint32_t columns = 1000, rows = 900;  // 1,800,000 triangles
  document::Mesh3d grid;
  for (std::uint32_t y = 0; y <= rows; ++y) {
    for (std::uint32_t x = 0; x <= columns; ++x) {
      grid.positions.insert(grid.positions.end(),
                            {double(x), double(y), std::sin(x * 0.05) * std::cos(y * 0.05)});
      grid.texcoords.insert(grid.texcoords.end(), {double(x) / columns, double(y) / rows});
    }
  }
  for (std::uint32_t y = 0; y < rows; ++y) {
    for (std::uint32_t x = 0; x < columns; ++x) {
      const std::uint32_t a = y * (columns + 1) + x, b = a + 1, c = a + columns + 1, d = c + 1;
      grid.indices.insert(grid.indices.end(), {a, b, d, a, d, c});
    }
  }
  grid.material.diffuse_texture = std::string("base");
  scene.meshes.push_back(std::move(grid));
  std::vector<std::uint8_t> pixels(1024 * 1024 * 4);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = std::uint8_t(i * 2654435761u >> 24);
  scene.textures.push_back(
      {"base", std::make_shared<const std::vector<std::uint8_t>>(std::move(pixels)), 1024, 1024});
  scene.triangle_materials.emplace_back();
  for (std::uint32_t i = 0; i < 200'000; ++i) {
    document::LooseTriangle3d t;
    const double x = i % 1000, y = 1000 + double(i / 1000);
    t.corners = {{{x, y, 0}, {x + 1, y, 0}, {x, y + 1, 0.5}}};
    scene.triangles.push_back(t);
  }
  for (std::uint32_t i = 0; i < 100'000; ++i) {
    scene.segments.push_back({{double(i % 1000), -1.0, 0}, {double(i % 1000), -2.0, double(i / 1000)}, 0xFF00FFFFu});
  }
  scene.bounds = {{0, -2, -1}, {1000, 1200, 100}};
  return scene;
}

struct Bench {
  shell::RenderState state;
  RendererScene scene;
  std::unique_ptr<Renderer3dResources> renderer;
};

Bench& bench() {
  static Bench* b = [] {
    auto* out = new Bench;
    auto state = shell::create_headless_render_state({});
    if (!state) return out;
    out->state = std::move(*state);
    auto scene = build_material_atlases(generated_document());
    if (!scene) return out;
    out->scene = std::move(*scene);
    auto r = create_renderer_resources(out->state, 4, 8);
    if (r) out->renderer = std::make_unique<Renderer3dResources>(std::move(*r));
    return out;
  }();
  return *b;
}

// Forgets the installed document, as a renderer that has not drawn it yet.
void forget_document(Renderer3dResources& r) {
  r.scene_upload = {};
  r.upload_key.reset();
  r.texture_key.reset();
  r.transform_generation.reset();
  r.material_generation.reset();
  r.scene_bind_group = {};
}

// Submits nothing but the queued writes, and waits, so each iteration starts idle.
void drain(const gpu::Device& device) {
  std::vector<gpu::CommandBuffer> none;
  none.push_back(device.create_command_encoder("korvaine bench drain").finish());
  device.queue().submit(std::move(none));
  device.poll(true);
}

void first_frame(benchmark::State& s) {
  Bench& b = bench();
  if (!b.renderer) {
    s.SkipWithError("no GPU device or renderer");
    return;
  }
  Renderer3dResources& r = *b.renderer;
  const gpu::Device& device = b.state.device;
  double in_frame = 0, preloaded = 0;
  for (auto _ : s) {
    forget_document(r);
    drain(device);
    auto start = Clock::now();
    auto uploaded = upload_frame_scene(r, device, b.state.queue, {.scene = &b.scene});
    in_frame += ms_since(start);
    if (!uploaded || !uploaded->uploaded_in_frame) {
      s.SkipWithError("the in-frame upload failed");
      return;
    }
    forget_document(r);
    drain(device);
    // What the preload worker hands over, prepared off the timed path.
    auto prepared = prepare_scene_upload(device, b.state.queue, *b.scene.gpu_data,
                                         *b.scene.atlases, true);
    if (!prepared) {
      s.SkipWithError(prepared.error().c_str());
      return;
    }
    {
      std::lock_guard lock(r.preload->slot_lock);
      r.preload->slot = std::move(*prepared);
    }
    drain(device);
    start = Clock::now();
    auto taken = upload_frame_scene(r, device, b.state.queue, {.scene = &b.scene});
    preloaded += ms_since(start);
    if (!taken || !taken->took_preloaded) {
      s.SkipWithError("the take-over did not happen");
      return;
    }
  }
  forget_document(r);
  drain(device);
  const double n = double(s.iterations());
  s.counters["in_frame_ms"] = in_frame / n;
  s.counters["preloaded_ms"] = preloaded / n;
  s.counters["ratio"] = preloaded / in_frame;
}

// The same bytes through plain GPU-layer buffers and textures.
void plain_uploads(const gpu::Device& device, const UploadedScene3d& like, const SceneGpuData& data,
                   const std::vector<std::byte>& texture_bytes) {
  std::vector<gpu::Buffer> buffers;
  std::vector<gpu::Texture> textures;
  const auto buffer_of = [&](std::span<const std::byte> bytes) {
    auto b = device.create_buffer_with_contents(
        {.label = "korvaine bench plain buffer", .usage = gpu::BufferUsage::vertex}, bytes);
    if (b) buffers.push_back(std::move(*b));
  };
  for (const CpuIndexedMesh& mesh : data.batches) {
    buffer_of(std::as_bytes(std::span(mesh.vertices)));
    buffer_of(std::as_bytes(std::span(*mesh.triangle_indices)));
  }
  const auto list_bytes = [](const auto& list) { return std::as_bytes(std::span(*list)); };
  for (auto [chunks, bytes] : {std::pair{&like.surface_chunks, list_bytes(data.opaque_vertices)},
                               std::pair{&like.coverage_chunks, list_bytes(data.coverage_vertices)}}) {
    for (const VertexChunk& c : *chunks) buffer_of(bytes.subspan(c.first * 56, (c.end - c.first) * 56));
  }
  for (const VertexChunk& c : like.line_chunks) {
    buffer_of(list_bytes(data.line_vertices).subspan(c.first * 16, (c.end - c.first) * 16));
  }
  for (const gpu::Texture& t : like.textures.textures) {
    auto copy = device.create_texture({.label = "korvaine bench plain texture",
                                       .size = t.size(),
                                       .mip_level_count = t.mip_level_count(),
                                       .format = t.format(),
                                       .usage = gpu::TextureUsage::texture_binding |
                                                gpu::TextureUsage::copy_dst});
    if (!copy) continue;
    for (std::uint32_t level = 0; level < t.mip_level_count(); ++level) {
      const std::uint32_t w = std::max(t.size().width >> level, 1u);
      const std::uint32_t h = std::max(t.size().height >> level, 1u);
      const std::vector<std::byte>& bytes = texture_bytes;
      const std::size_t need = std::size_t(w) * h * 4 * t.size().depth_or_array_layers;
      if (bytes.size() < need) continue;
      device.queue().write_texture({.texture = &*copy, .mip_level = level},
                                   std::span(bytes).first(need), {.bytes_per_row = w * 4},
                                   {w, h, t.size().depth_or_array_layers});
    }
    textures.push_back(std::move(*copy));
  }
  benchmark::DoNotOptimize(buffers.data());
  benchmark::DoNotOptimize(textures.data());
}

void prepare(benchmark::State& s) {
  Bench& b = bench();
  if (!b.renderer) {
    s.SkipWithError("no GPU device or renderer");
    return;
  }
  const gpu::Device& device = b.state.device;
  // A level-sized source for the peer's texture writes (the largest level of any texture).
  std::vector<std::byte> texture_bytes(std::size_t(4096) * 4096 * 4, std::byte{0x5a});
  double prepared_ms = 0, plain_ms = 0;
  for (auto _ : s) {
    drain(device);
    auto start = Clock::now();
    auto upload = prepare_scene_upload(device, b.state.queue, *b.scene.gpu_data, *b.scene.atlases, true);
    prepared_ms += ms_since(start);
    if (!upload) {
      s.SkipWithError(upload.error().c_str());
      return;
    }
    drain(device);
    start = Clock::now();
    plain_uploads(device, *upload, *b.scene.gpu_data, texture_bytes);
    plain_ms += ms_since(start);
    drain(device);
  }
  const double n = double(s.iterations());
  s.counters["prepare_ms"] = prepared_ms / n;
  s.counters["plain_ms"] = plain_ms / n;
  s.counters["ratio"] = prepared_ms / plain_ms;
}

BENCHMARK(first_frame)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(prepare)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
