// The material atlas build plus the CPU mip levels of its uploads, against stb_image_resize
// doing the same resampling work: 64 generated materials, each with 1024² base colour, normal,
// roughness, metallic, occlusion and emissive maps. The peer resizes every map to the cell size
// ours gives it (sRGB for colour, linear for data) and builds each mip level from the one above,
// per map on the same oneTBB pool, into fresh buffers. Both run on 1 and on 8 threads; compare
// the times of a pair (ratio = ours / peer).
#include <benchmark/benchmark.h>
#include <stb/stb_image_resize.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "apps/korvaine/src/gpu_3d_renderer/material_atlases.h"

namespace {

namespace r3d = korvaine::gpu_3d_renderer;
using korvaine::document::Material3d;
using korvaine::document::Scene3d;
using korvaine::document::SceneTexture;
using korvaine::document::TextureSlot3d;

constexpr std::uint32_t map_side = 1024;
constexpr int material_count = 64;
constexpr int kinds = 6;  // base colour, normal, roughness, metallic, occlusion, emissive
constexpr bool kind_is_colour[kinds] = {true, false, false, false, false, true};

// One pixel buffer per map kind, shared by the 64 materials' textures of that kind (the work
// is the same; the memory is not multiplied).
korvaine::document::TexturePixels kind_pixels(int kind) {
  auto pixels = std::make_shared<std::vector<std::uint8_t>>(std::size_t{map_side} * map_side * 4);
  for (std::uint32_t y = 0; y < map_side; ++y) {
    for (std::uint32_t x = 0; x < map_side; ++x) {
      std::uint8_t* p = pixels->data() + (std::size_t{y} * map_side + x) * 4;
      p[0] = std::uint8_t(x / 4 + kind * 40);
      p[1] = std::uint8_t(y / 4);
      p[2] = std::uint8_t(127 + 127 * std::sin((x + y + kind * 17) / 30.0));
      p[3] = kind == 0 ? std::uint8_t(((x / 32 + y / 32) % 2) ? 255 : 96) : 255;
    }
  }
  return pixels;
}

const Scene3d& bench_scene() {
  static const Scene3d scene = [] {
    Scene3d s;
    korvaine::document::TexturePixels shared[kinds];
    for (int k = 0; k < kinds; ++k) shared[k] = kind_pixels(k);
    for (int m = 0; m < material_count; ++m) {
      const std::string id = std::to_string(m);
      const std::size_t first = s.textures.size();
      for (int k = 0; k < kinds; ++k) {
        s.textures.push_back({"map" + std::to_string(k) + "_" + id, shared[k], map_side, map_side});
      }
      korvaine::document::Mesh3d mesh;
      auto& mat = mesh.material;
      mat.diffuse_texture = s.textures[first].name;
      mat.normal_texture = s.textures[first + 1].name;
      mat.roughness_texture = s.textures[first + 2].name;
      mat.metallic_texture = s.textures[first + 3].name;
      mat.occlusion_texture = s.textures[first + 4].name;
      Material3d authored;
      authored.emission.texture = TextureSlot3d{.image = first + 5,
                                                .color_space = korvaine::document::TextureColorSpace3d::Srgb};
      mat.authored = std::make_shared<Material3d>(authored);
      s.meshes.push_back(std::move(mesh));
    }
    return s;
  }();
  return scene;
}

// Ours: the atlas set, then every page's mip chain as the uploads build it.
void build_ours() {
  const auto atlases = r3d::build_material_atlas_set(bench_scene());
  std::size_t bytes = 0;
  for (std::uint32_t page = 0; page < atlases->diffuse_page_count; ++page) {
    for (const auto& level : r3d::atlas_page_mip_levels(atlases->diffuse_pages, page, true, true)) {
      bytes += level.size();
    }
  }
  for (std::size_t i = 0; i < r3d::grid_atlas_count; ++i) {
    if (!atlases->grid[i]) continue;
    const bool srgb = r3d::grid_atlas_is_srgb(r3d::grid_atlas(i));
    for (const auto& level : r3d::atlas_page_mip_levels(*atlases->grid[i], 0, false, srgb)) {
      bytes += level.size();
    }
  }
  benchmark::DoNotOptimize(bytes);
}

// The sizes ours works at, taken from one build (not timed): the grid cell and level counts.
struct Plan {
  std::uint32_t cell = 1;
  std::uint32_t grid_levels = 1;
  std::uint32_t diffuse_levels = 1;
};
const Plan& plan() {
  static const Plan p = [] {
    const auto atlases = r3d::build_material_atlas_set(bench_scene());
    return Plan{atlases->grid_shape.cell, r3d::atlas_mip_level_count(atlases->grid_layout.granule),
                r3d::atlas_mip_level_count(atlases->diffuse_pages.granule)};
  }();
  return p;
}

// The peer: per map, resize to its cell (the base colour keeps its size and is copied) and
// build its mip chain, each level from the one above.
void build_peer() {
  const Scene3d& scene = bench_scene();
  const Plan& p = plan();
  tbb::parallel_for(0, material_count * kinds, [&](int job) {
    const int kind = job % kinds;
    const SceneTexture& t = scene.textures[std::size_t(job)];
    const bool colour = kind_is_colour[kind];
    const std::uint32_t side = kind == 0 ? map_side : p.cell;
    const std::uint32_t levels = kind == 0 ? p.diffuse_levels : p.grid_levels;
    std::vector<std::uint8_t> current(std::size_t{side} * side * 4);
    const auto resize = [&](const std::uint8_t* in, std::uint32_t w, std::uint32_t h,
                            std::uint8_t* out, std::uint32_t ow, std::uint32_t oh) {
      if (colour) {
        stbir_resize_uint8_srgb_edgemode(in, int(w), int(h), 0, out, int(ow), int(oh), 0, 4,
                                         kind == 0 ? 3 : STBIR_ALPHA_CHANNEL_NONE, 0,
                                         STBIR_EDGE_CLAMP);
      } else {
        stbir_resize_uint8(in, int(w), int(h), 0, out, int(ow), int(oh), 0, 4);
      }
    };
    if (side == map_side) {
      std::memcpy(current.data(), t.pixels->data(), current.size());
    } else {
      resize(t.pixels->data(), map_side, map_side, current.data(), side, side);
    }
    std::uint32_t edge = side;
    for (std::uint32_t level = 1; level < levels; ++level) {
      const std::uint32_t next = std::max<std::uint32_t>(1, edge / 2);
      std::vector<std::uint8_t> smaller(std::size_t{next} * next * 4);
      resize(current.data(), edge, edge, smaller.data(), next, next);
      current = std::move(smaller);
      edge = next;
    }
    benchmark::DoNotOptimize(current.data());
  });
}

void run_on(benchmark::State& state, void (*body)()) {
  bench_scene();
  plan();
  tbb::task_arena arena(int(state.range(0)));
  for (auto _ : state) arena.execute(body);
  state.counters["threads"] = double(state.range(0));
}

void BM_material_atlases_with_mips(benchmark::State& state) { run_on(state, build_ours); }
void BM_material_atlases_with_mips_peer_stb(benchmark::State& state) { run_on(state, build_peer); }

BENCHMARK(BM_material_atlases_with_mips)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_material_atlases_with_mips_peer_stb)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
