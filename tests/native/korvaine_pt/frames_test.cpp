#include "native/korvaine_pt/frames.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <vector>

#include "native/korvaine_pt/backend.h"
#include "native/korvaine_pt/denoise.h"
#include "tests/native/korvaine_pt/fixtures.h"

namespace korvaine::pt {
namespace {

using test::add_instance;
using test::as_mesh;
using test::quad;
using test::translation;

std::unique_ptr<Backend> make_backend(int threads = 0) {
  BackendOptions options;
  options.threads = threads;
  auto backend = create_backend(KORV_PT_ABI_VERSION, nullptr, nullptr, options);
  EXPECT_TRUE(backend) << (backend ? "" : backend.error());
  return backend ? std::move(*backend) : nullptr;
}

void upload_floor(Backend& backend) {
  test::MeshData floor = quad(0, 3);
  add_instance(floor, translation(0, 0, 0));
  Mesh mesh = as_mesh(floor);
  test::Maps maps;
  ASSERT_TRUE(backend.scenes->upload(&mesh, 1, maps.data()));
}

Frame looking_down(uint32_t size) {
  Frame f = test::camera_frame(size, size);
  const float position[4] = {0, 0, 4, 0}, forward[4] = {0, 0, -1, 4}, up[4] = {0, 1, 0, 1};
  std::memcpy(f.position, position, sizeof position);
  std::memcpy(f.forward, forward, sizeof forward);
  std::memcpy(f.up, up, sizeof up);
  test::uniform_environment(f, 1);
  return f;
}

Frame rotated(Frame f, float degrees) {
  float a = degrees * kPi / 180;
  Vec3 forward = {std::sin(a), 0, -std::cos(a)};
  f.forward[0] = forward.x;
  f.forward[2] = forward.z;
  return f;
}

TEST(FrameStateTest, ResetAndRestartDecisions) {
  auto backend = make_backend();
  ASSERT_NE(backend, nullptr);
  upload_floor(*backend);
  const Frame base = looking_down(16);
  uint16_t out[16 * 16 * 4];
  struct Case {
    const char* name;
    Frame next;
    bool reset_history;
    bool restart;
  };
  Frame moved_exactly = base, moved_farther = base, ground = base;
  moved_exactly.position[0] += 16;  // 4 x the orbit distance
  moved_farther.position[0] += 16.5f;
  ground.ground[3] = 0.5f;
  const Case cases[] = {
      {"same frame", base, false, false},
      {"rotated 44 degrees", rotated(base, 44), false, true},
      {"rotated 46 degrees", rotated(base, 46), true, true},
      {"moved 4 x distance", moved_exactly, false, true},
      {"moved farther", moved_farther, true, true},
      {"ground changed", ground, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame restart = base;
    restart.reset = 1;
    ASSERT_TRUE(render_cpu(*backend, restart, out, std::size(out)));
    ASSERT_TRUE(render_cpu(*backend, base, out, std::size(out)));
    ASSERT_TRUE(render_cpu(*backend, base, out, std::size(out)));
    ASSERT_EQ(backend->frames.sample, 2u);  // the second render averaged in as sample 1
    ASSERT_TRUE(render_cpu(*backend, c.next, out, std::size(out)));
    EXPECT_EQ(backend->frames.last_reset_history, c.reset_history);
    EXPECT_EQ(backend->frames.last_restart, c.restart);
    EXPECT_EQ(backend->frames.sample, c.restart ? 1u : 3u);
  }
}

TEST(BackendTest, TheProbeNeedsItsTriangleBrighterThanOne) {
  struct Case {
    float emission;
    bool created;
  };
  for (Case c : {Case{1.0f, false}, Case{2.0f, true}}) {
    BackendOptions options;
    options.probe_emission = c.emission;
    auto backend = create_backend(KORV_PT_ABI_VERSION, nullptr, nullptr, options);
    EXPECT_EQ(bool(backend), c.created) << c.emission;
    if (!backend) {
      EXPECT_EQ(backend.error(), "CPU ray-tracing render probe missed its emissive triangle");
    }
  }
}

TEST(FrameStateTest, TheDenoiserNeedsSixtyFourPixelsASide) {
  EXPECT_EQ(choose_denoiser(63, 4000, nullptr), Denoiser::none);
  EXPECT_EQ(choose_denoiser(64, 64, nullptr), Denoiser::temporal);
  EXPECT_EQ(choose_denoiser(64, 64, "metal"), Denoiser::temporal);
  EXPECT_EQ(choose_denoiser(64, 64, "spatial"), Denoiser::spatial);
  EXPECT_EQ(choose_denoiser(640, 480, "off"), Denoiser::none);
  float jitter[2];
  halton_jitter(1, jitter);
  EXPECT_FLOAT_EQ(jitter[0], 0.0f);
  EXPECT_FLOAT_EQ(jitter[1], 1.0f / 3 - 0.5f);
  halton_jitter(0, jitter);
  EXPECT_EQ(jitter[0], -0.5f);
}

TEST(FrameStateTest, BackgroundFramesMatchCpuFramesAndReportInFlight) {
  auto cpu = make_backend();
  auto background = make_backend();
  ASSERT_NE(cpu, nullptr);
  ASSERT_NE(background, nullptr);
  upload_floor(*cpu);
  upload_floor(*background);
  const Frame frame = looking_down(8);
  std::vector<uint16_t> staging(8 * 8 * 4), out(8 * 8 * 4);
  int token = 0;
  GpuDeliveryDescriptor d = {staging.data(), &token, 0, 0, 8 * 8 * 8, 64, 3};
  ASSERT_TRUE(register_delivery(*background, &d, 1));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(render_cpu(*cpu, frame, out.data(), out.size()));
    ASSERT_TRUE(render_background(*background, frame));
    auto twice = render_background(*background, frame);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), "A CPU frame is already in flight");
    ASSERT_TRUE(drain(*background));
    EXPECT_EQ(staging, out) << "frame " << i;
  }
  Frame other = frame;
  other.width = 4;
  auto mismatch = render_background(*background, other);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), "GPU frame does not match its registered target");
  // Unregistering drops the buffers: the next CPU render reallocates them.
  ASSERT_TRUE(register_delivery(*background, nullptr, 0));
  EXPECT_EQ(background->frames.width, 0u);
  ASSERT_TRUE(render_cpu(*background, frame, out.data(), out.size()));
  EXPECT_EQ(background->frames.width, 8u);
  EXPECT_EQ(background->frames.sample, 1u);
}

// Bytes of address space the process has mapped now.
uint64_t mapped_bytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  statm >> pages;
  return pages * uint64_t(sysconf(_SC_PAGESIZE));
}

// Renders a 4K background frame under an address-space cap just above what the process has
// mapped, then again without it; exits 0 when the failure came through the first drain only
// and the second frame was delivered.
[[noreturn]] void fail_then_recover() {
  // One malloc arena for every thread: a worker's first allocation would otherwise reserve an
  // arena of its own (64 MB of address space), which the cap can refuse outside any frame.
  mallopt(M_ARENA_MAX, 1);
  setenv("KORVAINE_METAL_DENOISE", "off", 1);
  auto backend = make_backend();
  if (backend == nullptr) std::_Exit(2);
  upload_floor(*backend);
  const uint32_t width = 3840, height = 2160;
  std::vector<uint16_t> staging(size_t(width) * height * 4, 0);
  int token = 0;
  GpuDeliveryDescriptor d = {staging.data(), &token, 0, 0, uint64_t(width) * height * 8, width * 8, 3};
  if (!register_delivery(*backend, &d, 1)) std::_Exit(3);
  Frame frame = looking_down(16);
  frame.width = width;
  frame.height = height;
  frame.up[3] = float(width) / float(height);
  frame.ambient_high[3] = 0;  // camera rays only: the second frame stays quick
  frame.max_bounces = 1;
  frame.background[3] = 1;
  rlimit original{};
  getrlimit(RLIMIT_AS, &original);
  rlimit capped = original;
  capped.rlim_cur = mapped_bytes() + (uint64_t(64) << 20);  // the frame needs about 230 MB
  if (setrlimit(RLIMIT_AS, &capped) != 0) std::_Exit(4);
  if (!render_background(*backend, frame)) std::_Exit(5);
  auto failed = drain(*backend);
  std::fprintf(stderr, "first drain: %s\n", failed ? "ok" : failed.error().c_str());
  if (failed || frame_in_flight(*backend)) std::_Exit(6);
  if (!drain(*backend)) std::_Exit(7);  // the failure is reported once
  setrlimit(RLIMIT_AS, &original);
  if (!render_background(*backend, frame) || !drain(*backend)) std::_Exit(8);
  const bool delivered = staging[(size_t(height / 2) * width + width / 2) * 4 + 3] != 0;
  std::_Exit(delivered && backend->frames.sample == 1 ? 0 : 9);
}

// A background frame whose buffers cannot be allocated reports that through the next drain,
// once, and the handle renders again when memory is back. Runs in a child process, whose
// address space is capped just above what it has mapped.
TEST(FrameStateDeathTest, AFailedBackgroundFrameIsReportedByTheNextDrain) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's shadow memory does not run under an address-space cap";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fail_then_recover(), testing::ExitedWithCode(0), "first drain: CPU path-tracing buffer allocation failed");
}

TEST(FrameStateTest, ReleaseCancelsARunningFrame) {
  auto backend = make_backend();
  ASSERT_NE(backend, nullptr);
  upload_floor(*backend);
  Frame frame = looking_down(256);
  std::vector<uint16_t> staging(256 * 256 * 4, 0x1234);
  int token = 0;
  GpuDeliveryDescriptor d = {staging.data(), &token, 0, 0, 256 * 256 * 8, 256 * 8, 3};
  ASSERT_TRUE(register_delivery(*backend, &d, 1));
  ASSERT_TRUE(render_background(*backend, frame));
  release_all(*backend);
  EXPECT_FALSE(frame_in_flight(*backend));
  EXPECT_FALSE(backend->scenes->active());
  EXPECT_TRUE(drain(*backend));
}

TEST(DenoiseTest, PackingHandsOverFromTheReconstructionToTheAverage) {
  Parameters p;
  p.frame = test::camera_frame(5, 5);
  const size_t n = 25;
  std::vector<Vec4> accumulation(n, Vec4{0.5f, 0.5f, 0.5f, 1}), denoised(n, Vec4{0.25f, 0.25f, 0.25f, 1});
  std::vector<float> variance(n, 0.0f);
  std::vector<PixelGuides> guides(n);
  for (PixelGuides& g : guides) {
    g.normal = {0, 0, 1};
    g.depth = 0.5f;
    g.roughness = 0.5f;
  }
  std::vector<uint16_t> out(n * 4);
  struct Case {
    uint32_t sample;
    float variance;
    float expected;
  };
  // Before 32 samples the reconstruction; from 256 with a small variance the average.
  for (Case c : {Case{10, 1.0f, 0.25f}, Case{300, 0.0f, 0.5f}}) {
    p.sample = c.sample;
    std::fill(variance.begin(), variance.end(), c.variance);
    pack_denoised(p, accumulation.data(), variance.data(), denoised.data(), guides.data(), out.data(), 0, 5);
    EXPECT_NEAR(from_half(out[12 * 4]), c.expected, 1e-3f) << c.sample;
    EXPECT_EQ(from_half(out[12 * 4 + 3]), 1.0f);
  }
  p.sample = 10;
  denoised[12].x = std::nanf("");
  pack_denoised(p, accumulation.data(), variance.data(), denoised.data(), guides.data(), out.data(), 0, 5);
  EXPECT_NEAR(from_half(out[12 * 4]), 0.5f, 1e-3f);  // the average stands in for NaN
}

TEST(DenoiseTest, TheSpatialVarianceIsThatOfThePixelsMean) {
  // A checkerboard of demodulated light 1 and 3 on grey surfaces (albedo 0.5).
  Parameters p;
  p.frame = test::camera_frame(9, 9);
  const size_t n = 81;
  std::vector<Vec4> accumulation(n), prepared(n);
  std::vector<Vec3> direct(n);
  std::vector<float> variance(n, 36.0f), gradient(n, 0.0f);
  std::vector<PixelGuides> guides(n);
  for (size_t i = 0; i < n; ++i) {
    guides[i].normal = {0, 0, 1};
    guides[i].linear = 5;
    guides[i].instance = 1;
    guides[i].albedo = splat(0.5f);
    const float light = (i % 9 + i / 9) % 2 == 0 ? 1.0f : 3.0f;
    accumulation[i] = {light * 0.5f + 2.0f, light * 0.5f + 2.0f, light * 0.5f + 2.0f, 1};
    direct[i] = splat(2.0f);  // seen directly: not part of the filtered light
  }
  spatial_prepare(p, accumulation.data(), direct.data(), guides.data(), prepared.data(), 0, 9);
  EXPECT_NEAR(prepared[40].x, 1.0f, 1e-5f);
  EXPECT_NEAR(prepared[41].x, 3.0f, 1e-5f);
  struct Case {
    uint32_t sample;
    float expected;
  };
  // One sample: the 7 x 7 neighbourhood (25 of 1, 24 of 3); four: Welford's sum over
  // 3 channels x 4 x 3, divided by the albedo squared.
  const float m1 = (25.0f + 24.0f * 3) / 49, m2 = (25.0f + 24.0f * 9) / 49;
  for (Case c : {Case{0, m2 - m1 * m1}, Case{3, 36.0f / 36 / 0.25f}}) {
    p.sample = c.sample;
    spatial_variance(p, accumulation.data(), variance.data(), guides.data(), gradient.data(), prepared.data(), 0, 9);
    EXPECT_NEAR(prepared[40].w, c.expected, 1e-4f) << c.sample;
  }
  std::vector<Vec4> out(n);
  spatial_finish(9, prepared.data(), direct.data(), guides.data(), accumulation.data(), out.data(), 0, 9);
  EXPECT_NEAR(out[41].x, accumulation[41].x, 1e-5f);
  EXPECT_EQ(to_half(70000.0f), to_half(65504.0f));
  EXPECT_EQ(to_half(std::nanf("")), 0);
}

// A grey plane of one light whose coverage fades out along the rows (as the ground does),
// averaged over 4 noisy samples: the filter mixes the plane's
// light, so every pixel keeps its own share of it. Mixing the light times the coverage would
// brighten the faded pixels with their neighbours' fuller ones.
TEST(DenoiseTest, TheSpatialFilterKeepsEachPixelsCoverageOfTheLight) {
  constexpr uint32_t w = 16, h = 8;
  const size_t n = size_t(w) * h;
  Parameters p;
  p.frame = test::camera_frame(w, h);
  p.sample = 3;
  std::vector<Vec4> accumulation(n), a(n), b(n), out(n);
  std::vector<Vec3> direct(n);
  std::vector<float> variance(n, 4.0f), gradient(n), blurred(n);
  std::vector<PixelGuides> guides(n, test::surface_guides());
  std::vector<FilterGuide> filter(n);
  for (size_t i = 0; i < n; ++i) {
    const float coverage = i % w < 8 ? 1.0f : std::pow(0.5f, float(i % w - 7));  // 1, then halving
    accumulation[i] = {0.3f * coverage, 0.3f * coverage, 0.3f * coverage, coverage};
  }
  depth_gradients(w, h, guides.data(), gradient.data(), 0, h);
  filter_guides(w, guides.data(), filter.data(), 0, h);
  spatial_prepare(p, accumulation.data(), direct.data(), guides.data(), a.data(), 0, h);
  spatial_variance(p, accumulation.data(), variance.data(), guides.data(), gradient.data(), a.data(), 0, h);
  for (int pass = 0; pass < 5; ++pass) {
    blur_variance(w, h, a.data(), blurred.data(), 0, h);
    atrous_pass(w, h, 1 << pass, a.data(), blurred.data(), b.data(), filter.data(), gradient.data(), 0, h);
    std::swap(a, b);
  }
  spatial_finish(w, a.data(), direct.data(), guides.data(), accumulation.data(), out.data(), 0, h);
  for (size_t i = 3 * w; i < 4 * w; ++i) {
    EXPECT_NEAR(out[i].x / accumulation[i].x, 1.0f, 1e-3f) << "column " << i % w;
    EXPECT_EQ(out[i].w, accumulation[i].w);
  }
}

// The four-value conversion gives to_half's bits: every exponent and upper mantissa with the
// low 13 bits that decide the rounding (below, at and above the tie, with either last kept
// bit), both signs, the clamps, infinities and NaN.
TEST(DenoiseTest, FourHalvesAtOnceMatchOneByOne) {
  const uint32_t lows[] = {0, 1, 0x0FFF, 0x1000, 0x1001, 0x1FFF, 0x2000, 0x3000};
  std::vector<float> values = {0.0f, -0.0f, 65504.0f, 65520.0f, 1e9f, std::numeric_limits<float>::infinity(),
                               -std::numeric_limits<float>::infinity(), std::nanf(""), -std::nanf(""),
                               std::numeric_limits<float>::denorm_min()};
  for (uint32_t high = 0; high < (1u << 19); ++high) {
    for (uint32_t low : lows) {
      const uint32_t bits = (high << 13) | low;
      float v;
      std::memcpy(&v, &bits, 4);
      values.push_back(v);
    }
  }
  while (values.size() % 4 != 0) values.push_back(1.0f);
  size_t mismatches = 0;
  for (size_t i = 0; i < values.size(); i += 4) {
    uint16_t four[4];
    to_half4({values[i], values[i + 1], values[i + 2], values[i + 3]}, four);
    for (int k = 0; k < 4; ++k) {
      if (four[k] != to_half(values[i + k]) && mismatches++ < 5) ADD_FAILURE() << "value " << values[i + k];
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

TEST(DenoiseTest, FewSamplesKeepNoPixelFarAboveItsNeighbours) {
  // Demodulated light 1 and 2 in alternate pixels of a 5 x 5 frame, and 40 at the centre:
  // its eight neighbours (four of 1, four of 2) bound it at 1.5 + 3 x 0.5 = 3, fully up to
  // 4 samples, halfway at 10, not at all from 16 on. A bright pixel among as bright or
  // noisier neighbours, and one beside the background (too few neighbours), stay as they are.
  Parameters p;
  p.frame = test::camera_frame(5, 5);
  std::vector<PixelGuides> guides(25);
  std::vector<Vec4> in(25), out(25);
  for (size_t i = 0; i < 25; ++i) {
    guides[i].instance = 1;
    const float light = i % 2 == 0 ? 1.0f : 2.0f;
    in[i] = {light, light, light, 0.5f};
  }
  in[12] = {40, 40, 40, 0.5f};
  struct Case {
    uint32_t sample;
    float centre;
  };
  for (Case c : {Case{0, 3}, Case{3, 3}, Case{9, 21.5f}, Case{15, 40}, Case{63, 40}}) {
    p.sample = c.sample;
    spatial_outliers(p, in.data(), guides.data(), out.data(), 0, 5);
    EXPECT_NEAR(out[12].x, c.centre, 1e-3f) << c.sample;
    EXPECT_EQ(out[12].w, 0.5f);
    EXPECT_EQ(out[11].x, 2.0f);  // its neighbour, below the bound its own neighbours set
  }
  p.sample = 0;
  for (size_t i : {6u, 7u, 8u, 11u, 13u, 16u, 17u, 18u}) in[i] = {40, 40, 40, 0.5f};
  spatial_outliers(p, in.data(), guides.data(), out.data(), 0, 5);
  EXPECT_EQ(out[12].x, 40.0f);  // part of a bright patch
  in = std::vector<Vec4>(25, Vec4{1, 1, 1, 1});
  in[0] = {40, 40, 40, 1};
  for (size_t i : {1u, 5u}) guides[i].instance = kGuideMiss;
  spatial_outliers(p, in.data(), guides.data(), out.data(), 0, 5);
  EXPECT_EQ(out[0].x, 40.0f);  // one neighbour only
}

}  // namespace
}  // namespace korvaine::pt
