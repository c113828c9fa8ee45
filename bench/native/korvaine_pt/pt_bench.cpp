// Path-tracer throughput against raw Embree in the same run: the same acceleration structure,
// the same task arena, the same 16-row tiles and the same rays.
//   camera/<triangles>: one camera sample per pixel at 1920 x 1080, one bounce, no light, no
//     denoiser, against rtcIntersect1 of the same primary rays and against the same rays in
//     16-ray packets (embree_camera_packet).
// Each reports rays per second of wall time and per second of process CPU time; the second is
// the steadier figure on a machine shared with other work.
//   frame/<triangles>: full frames (6 bounces, key and fill lights, a 2048 x 1024 environment)
//     at 1280 x 720, against raw incoherent rays (random origins and directions in the scene).
//   time_to_1pct/<triangles>/<cap>: accumulating frames of that lit scene at 1280 x 720 until
//     the image's relative RMSE falls to 1 % or the sample cap; the samples, wall and CPU
//     seconds to 1 % (projected past the cap).
#include <benchmark/benchmark.h>
#include <embree3/rtcore.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <cstring>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "native/korvaine_pt/backend.h"
#include "native/korvaine_pt/integrator.h"
#include "tests/native/korvaine_pt/fixtures.h"

namespace korvaine::pt {
namespace {

struct Setup {
  Backend* backend = nullptr;  // shared; see shared_backend
  Frame frame{};
};

// A backend holding a sphere of about `triangles` triangles filling most of the view, with the
// lit frame's environment when `lit`. One per (triangles, lit) for the whole run, shared by the
// path tracer's benchmarks and the raw loops: Embree's parallel structure build is not
// deterministic, and trees built apart for each side would move their ratio by several percent.
Backend* shared_backend(int64_t triangles, bool lit) {
  static std::map<std::pair<int64_t, bool>, std::unique_ptr<Backend>> backends;
  std::unique_ptr<Backend>& kept = backends[{triangles, lit}];
  if (kept) return kept.get();
  setenv("KORVAINE_METAL_DENOISE", "off", 1);
  auto backend = create_backend(KORV_PT_ABI_VERSION, nullptr, nullptr, {});
  if (!backend) return nullptr;
  int rings = int(std::sqrt(double(triangles) / 4.0));
  test::MeshData sphere = test::sphere(1, std::max(rings, 2), std::max(2 * rings, 3));
  test::add_instance(sphere, test::translation(0, 0, 0));
  test::MeshData floor = test::quad(-1, 20);
  test::add_instance(floor, test::translation(0, 0, 0));
  std::vector<Mesh> meshes = test::as_meshes(sphere, floor);
  test::Maps maps;
  if (!(*backend)->scenes->upload(meshes.data(), meshes.size(), maps.data())) return nullptr;
  if (lit) {
    std::vector<float> sky(2048 * 1024 * 4);
    for (uint32_t y = 0; y < 1024; ++y) {
      for (uint32_t x = 0; x < 2048; ++x) {
        float* p = &sky[(size_t(y) * 2048 + x) * 4];
        p[0] = p[1] = p[2] = 0.5f + 0.5f * std::sin(x * 0.01f) * std::cos(y * 0.013f) + (y < 200 ? 2.0f : 0.0f);
        p[3] = 1;
      }
    }
    EnvironmentDescriptor d{sky.data(), 2048, 1024};
    if (!set_environment(**backend, &d)) return nullptr;
  }
  kept = std::move(*backend);
  return kept.get();
}

// The shared backend and a width x height frame of it: lit, 6 bounces, key and fill lights and
// the environment; unlit, one bounce on a transparent background.
Setup make_setup(int64_t triangles, uint32_t width, uint32_t height, bool lit) {
  Setup setup;
  setup.backend = shared_backend(triangles, lit);
  setup.frame = test::camera_frame(width, height, 3.2f, 0.4f);
  if (lit) {
    test::uniform_environment(setup.frame, 1);
    setup.frame.max_bounces = 6;
    const float key[4] = {0.3f, -0.4f, 0.8f, 0}, key_color[4] = {3, 3, 3, 0.05f};
    const float fill[4] = {-0.5f, -0.2f, 0.4f, 0}, fill_color[4] = {0.5f, 0.5f, 0.6f, 0.2f};
    std::memcpy(setup.frame.key_direction, key, sizeof key);
    std::memcpy(setup.frame.key_color, key_color, sizeof key_color);
    std::memcpy(setup.frame.fill_direction, fill, sizeof fill);
    std::memcpy(setup.frame.fill_color, fill_color, sizeof fill_color);
  } else {
    setup.frame.max_bounces = 1;
    setup.frame.background[3] = 0.4f;
  }
  return setup;
}

// Process CPU seconds since `start` (std::clock counts every thread of the process).
double cpu_seconds_since(std::clock_t start) { return double(std::clock() - start) / CLOCKS_PER_SEC; }

void report_cpu_rate(benchmark::State& state, const char* name, double count, std::clock_t start) {
  const double seconds = cpu_seconds_since(start);
  if (seconds > 0) state.counters[name] = count / seconds;
}

uint64_t total_rays() {
  RayCounts c = ray_counts();
  return c.camera + c.bounce + c.shadow;
}

void pt_camera(benchmark::State& state) {
  Setup setup = make_setup(state.range(0), 1920, 1080, false);
  if (!setup.backend) return state.SkipWithError("set-up failed");
  std::vector<uint16_t> out(size_t(1920) * 1080 * 4);
  uint64_t rays = 0;
  const std::clock_t start = std::clock();
  for (auto _ : state) {
    setup.frame.reset = 1;
    reset_ray_counts();
    if (!render_cpu(*setup.backend, setup.frame, out.data(), out.size())) return state.SkipWithError("render failed");
    rays += total_rays();
  }
  report_cpu_rate(state, "rays_per_cpu_s", double(rays), start);
  state.counters["rays_per_s"] = benchmark::Counter(double(rays), benchmark::Counter::kIsRate);
}

// The unjittered primary ray direction through pixel (x, y).
Vec3 primary_direction(const Frame& f, uint32_t x, uint32_t y) {
  float sx = 2 * (x + 0.5f) / f.width - 1, sy = 1 - 2 * (y + 0.5f) / f.height;
  return normalize(vec3(f.forward) + (vec3(f.right) * (sx * f.up[3]) + vec3(f.up) * sy) * f.right[3]);
}

// Times raw Embree primary rays over a 1920 x 1080 frame: `bands(f, top, first, last)` traces
// the rows of bands [first, last) of `band_rows` rows each and returns its hit count; a task
// takes at least `grain` bands.
template <typename Bands>
void time_raw_primary_rays(benchmark::State& state, uint32_t band_rows, uint32_t grain, Bands bands) {
  Setup setup = make_setup(state.range(0), 1920, 1080, false);
  if (!setup.backend) return state.SkipWithError("set-up failed");
  const Frame& f = setup.frame;
  RTCScene top = setup.backend->scenes->active()->top;
  std::atomic<uint64_t> hits{0};
  const std::clock_t start = std::clock();
  for (auto _ : state) {
    setup.backend->arena->execute([&] {
      tbb::parallel_for(tbb::blocked_range<uint32_t>(0, f.height / band_rows, grain), [&](const tbb::blocked_range<uint32_t>& r) {
        hits += bands(f, top, r.begin(), r.end());
      });
    });
  }
  benchmark::DoNotOptimize(hits.load());
  report_cpu_rate(state, "rays_per_cpu_s", double(state.iterations()) * f.width * f.height, start);
  state.counters["rays_per_s"] =
      benchmark::Counter(double(state.iterations()) * f.width * f.height, benchmark::Counter::kIsRate);
}

void embree_camera(benchmark::State& state) {
  time_raw_primary_rays(state, 1, 16, [](const Frame& f, RTCScene top, uint32_t first, uint32_t last) {
    uint64_t local = 0;
    for (uint32_t y = first; y < last; ++y) {
      for (uint32_t x = 0; x < f.width; ++x) {
        const Vec3 d = primary_direction(f, x, y);
        RTCRayHit hit{};
        hit.ray = {f.position[0], f.position[1], f.position[2], 1e-4f, d.x, d.y, d.z, 0, 1e20f, 0xFFu, 0, 0};
        hit.hit.geomID = RTC_INVALID_GEOMETRY_ID;
        RTCIntersectContext context;
        rtcInitIntersectContext(&context);
        rtcIntersect1(top, &context, &hit);
        local += hit.hit.geomID != RTC_INVALID_GEOMETRY_ID;
      }
    }
    return local;
  });
}

// The same primary rays as 16-ray packets over 4 x 4 pixel blocks (rtcIntersect16), as the
// path tracer casts its camera rays' first searches.
void embree_camera_packet(benchmark::State& state) {
  time_raw_primary_rays(state, 4, 1, [](const Frame& f, RTCScene top, uint32_t first, uint32_t last) {
    uint64_t local = 0;
    for (uint32_t band = first; band < last; ++band) {
      for (uint32_t bx = 0; bx < f.width; bx += 4) {
        // Embree reads a 16-ray packet and its valid mask as 64-byte aligned blocks.
        alignas(64) RTCRayHit16 packet;
        alignas(64) int valid[16];
        for (uint32_t k = 0; k < 16; ++k) {
          const Vec3 d = primary_direction(f, bx + k % 4, band * 4 + k / 4);
          valid[k] = -1;
          packet.ray.org_x[k] = f.position[0];
          packet.ray.org_y[k] = f.position[1];
          packet.ray.org_z[k] = f.position[2];
          packet.ray.dir_x[k] = d.x;
          packet.ray.dir_y[k] = d.y;
          packet.ray.dir_z[k] = d.z;
          packet.ray.tnear[k] = 1e-4f;
          packet.ray.tfar[k] = 1e20f;
          packet.ray.time[k] = 0;
          packet.ray.mask[k] = 0xFFu;
          packet.ray.id[k] = k;
          packet.ray.flags[k] = 0;
          packet.hit.geomID[k] = RTC_INVALID_GEOMETRY_ID;
        }
        RTCIntersectContext context;
        rtcInitIntersectContext(&context);
        context.flags = RTC_INTERSECT_CONTEXT_FLAG_COHERENT;
        rtcIntersect16(valid, top, &context, &packet);
        for (uint32_t k = 0; k < 16; ++k) local += packet.hit.geomID[k] != RTC_INVALID_GEOMETRY_ID;
      }
    }
    return local;
  });
}

void pt_frame(benchmark::State& state) {
  Setup setup = make_setup(state.range(0), 1280, 720, true);
  if (!setup.backend) return state.SkipWithError("set-up failed");
  std::vector<uint16_t> out(size_t(1280) * 720 * 4);
  uint64_t rays = 0;
  const std::clock_t start = std::clock();
  for (auto _ : state) {
    reset_ray_counts();
    if (!render_cpu(*setup.backend, setup.frame, out.data(), out.size())) return state.SkipWithError("render failed");
    rays += total_rays();
  }
  report_cpu_rate(state, "samples_per_cpu_s", double(state.iterations()) * 1280 * 720, start);
  state.counters["samples_per_s"] =
      benchmark::Counter(double(state.iterations()) * 1280 * 720, benchmark::Counter::kIsRate);
  state.counters["rays_per_sample"] = double(rays) / (double(state.iterations()) * 1280 * 720);
}

void embree_incoherent(benchmark::State& state) {
  Setup setup = make_setup(state.range(0), 1280, 720, true);  // pt_frame's structure
  if (!setup.backend) return state.SkipWithError("set-up failed");
  RTCScene top = setup.backend->scenes->active()->top;
  const uint32_t rows = 720, width = 1280;
  std::atomic<uint64_t> hits{0};
  const std::clock_t start = std::clock();
  for (auto _ : state) {
    setup.backend->arena->execute([&] {
      tbb::parallel_for(tbb::blocked_range<uint32_t>(0, rows, 16), [&](const tbb::blocked_range<uint32_t>& r) {
        uint64_t local = 0;
        for (uint32_t y = r.begin(); y < r.end(); ++y) {
          Rng rng{y * 7919u + 1};
          for (uint32_t x = 0; x < width; ++x) {
            Vec3 o = {rng.next() * 2 - 1, rng.next() * 2 - 1, rng.next() * 2 - 1};
            float z = 1 - 2 * rng.next(), phi = 2 * kPi * rng.next(), s = std::sqrt(std::max(0.0f, 1 - z * z));
            RTCRayHit hit{};
            hit.ray = {o.x * 2, o.y * 2, o.z * 2, 1e-4f, s * std::cos(phi), s * std::sin(phi), z, 0, 1e20f, 0xFFu, 0, 0};
            hit.hit.geomID = RTC_INVALID_GEOMETRY_ID;
            RTCIntersectContext context;
            rtcInitIntersectContext(&context);
            rtcIntersect1(top, &context, &hit);
            local += hit.hit.geomID != RTC_INVALID_GEOMETRY_ID;
          }
        }
        hits += local;
      });
    });
  }
  benchmark::DoNotOptimize(hits.load());
  report_cpu_rate(state, "rays_per_cpu_s", double(state.iterations()) * width * rows, start);
  state.counters["rays_per_s"] = benchmark::Counter(double(state.iterations()) * width * rows, benchmark::Counter::kIsRate);
}

// The expected relative RMSE of the accumulated image against the converged one: each pixel's
// mean has the variance of its samples (Welford's sum over the channels) over the sample
// count; the root of their sum over the image's squared values.
double relative_rmse(const FrameState& frames, uint32_t samples) {
  if (samples < 2) return 1e30;
  double error = 0, signal = 0;
  for (size_t i = 0; i < frames.accumulation.size(); ++i) {
    const Vec4& a = frames.accumulation[i];
    error += double(frames.variance[i]) / (double(samples) * (samples - 1));
    signal += double(a.x) * a.x + double(a.y) * a.y + double(a.z) * a.z;
  }
  return signal > 0 ? std::sqrt(error / signal) : 1e30;
}

// Accumulates up to state.range(1) samples, stopping at 1 % relative RMSE. When the cap comes
// first, the time to 1 % is projected from the time per sample and the 1 / sqrt(n) fall of
// an unbiased estimate's error: n (rmse / 0.01)^2 samples (`projected` is then 1).
void pt_time_to_1pct(benchmark::State& state) {
  Setup setup = make_setup(state.range(0), 1280, 720, true);
  if (!setup.backend) return state.SkipWithError("set-up failed");
  std::vector<uint16_t> out(size_t(1280) * 720 * 4);
  const uint32_t cap = uint32_t(state.range(1));
  for (auto _ : state) {
    uint32_t samples = 0;
    double error = 1e30;
    setup.frame.reset = 1;
    const std::clock_t start = std::clock();
    const auto wall_start = std::chrono::steady_clock::now();
    while (samples < cap && error > 0.01) {
      if (!render_cpu(*setup.backend, setup.frame, out.data(), out.size())) return state.SkipWithError("render failed");
      setup.frame.reset = 0;
      ++samples;
      // The estimate is cheap next to a frame, but only taken every few samples.
      if (samples % 4 == 0 || samples == cap) error = relative_rmse(setup.backend->frames, samples);
    }
    const double cpu = cpu_seconds_since(start);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    const double needed = error > 0.01 ? samples * (error / 0.01) * (error / 0.01) : samples;
    state.counters["samples"] = samples;
    state.counters["rmse"] = error;
    state.counters["projected"] = error > 0.01 ? 1 : 0;
    state.counters["samples_to_1pct"] = needed;
    state.counters["wall_s_to_1pct"] = wall * needed / samples;
    state.counters["cpu_s_to_1pct"] = cpu * needed / samples;
  }
}

BENCHMARK(pt_camera)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(embree_camera)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(embree_camera_packet)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(pt_frame)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(embree_incoherent)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(pt_time_to_1pct)->Args({100000, 64})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace korvaine::pt
