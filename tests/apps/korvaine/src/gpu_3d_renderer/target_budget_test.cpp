// The render-target budget: the byte estimate, the two searches and the per-frame choice, on
// made-up format capabilities and on lavapipe's.
#include "apps/korvaine/src/gpu_3d_renderer/target_budget.h"

#include <gtest/gtest.h>

#include "tests/platform/gpu/gpu_test_support.h"

namespace korvaine::gpu_3d_renderer {
namespace {

constexpr std::uint32_t max_side = 0xFFFFFFFFu;

TEST(TargetBytes, table) {
  struct Case {
    std::uint32_t w, h, samples;
    TargetOptions options;
    std::optional<std::uint64_t> bytes;
  };
  const Case cases[] = {
      {3, 3, 1, {}, 108},
      {3, 3, 1, {.refraction = true}, 108 + 116},
      {3, 3, 1, {.refraction = true, .ssao = true}, 108 + 116 + 8},
      {3, 3, 1, {.ssao = true}, 108 + 44},
      {3, 3, 1, {.bloom = true}, 108 + 64},
      {1, 1, 8, {.refraction = true, .ssao = true, .bloom = true}, 134},
      {2, 1, 4, {}, 2 * 56},
      {0, 3, 1, {}, std::nullopt},
      {3, 0, 1, {}, std::nullopt},
      {3, 3, 0, {}, std::nullopt},
      {max_side, max_side, 1, {}, std::nullopt},  // w × h fits 64 bits, × 12 does not
      // 32 mip levels of (2^32 - 1) / 2^k × 1 texels.
      {max_side, 1, 1, {.refraction = true, .ssao = true, .bloom = true},
       std::uint64_t(max_side) * 12 + 8 * (2 * std::uint64_t(max_side) - 32) + 4ull * max_side +
           2 * (std::uint64_t(max_side) / 2 + 1) + 16 * (std::uint64_t(max_side) / 2 + 1)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(target_bytes(c.w, c.h, c.samples, c.options), c.bytes)
        << c.w << " x " << c.h << " x " << c.samples;
  }
}

TEST(LargestFittingSize, searches) {
  const TargetOptions all{.refraction = true, .ssao = true, .bloom = true};
  EXPECT_EQ(largest_fitting_size(100, 50, 1, {}, 100 * 50 * 12), (TargetSize{100, 50}));
  EXPECT_EQ(largest_fitting_size(100, 50, 8, all, 133), std::nullopt);  // 1 × 1 costs 134
  EXPECT_EQ(largest_fitting_size(100, 50, 8, all, 134), (TargetSize{1, 1}));
  EXPECT_EQ(largest_fitting_size(0, 50, 1, {}, 1 << 30), std::nullopt);
  EXPECT_EQ(largest_fitting_size(100, 50, 0, {}, 1 << 30), std::nullopt);
  EXPECT_EQ(largest_fitting_base_size(max_side, max_side, 1, 0), std::nullopt);

  // A reduced size fits and keeps the aspect; one step larger along the scale does not.
  for (std::uint64_t budget : {5'000ull, 77'777ull, 1'000'000ull}) {
    const auto size = largest_fitting_size(1000, 500, 4, all, budget);
    ASSERT_TRUE(size) << budget;
    EXPECT_LE(*target_bytes(size->width, size->height, 4, all), budget);
    EXPECT_GT(*target_bytes(size->width + 2, size->height + 1, 4, all), budget);
    EXPECT_NEAR(double(size->width) / size->height, 2.0, 2.0 / size->height + 0.01);
    const auto base = largest_fitting_base_size(1000, 500, 4, budget);
    ASSERT_TRUE(base);
    EXPECT_LE(std::uint64_t(base->width) * base->height * 56, budget);
    EXPECT_GE(base->width, size->width);
  }
  // The search is exact at large sizes too.
  const auto big = largest_fitting_base_size(max_side, max_side, 1, 1 << 30);
  ASSERT_TRUE(big);
  EXPECT_LE(std::uint64_t(big->width) * big->height * 12, 1u << 30);
}

gpu::FormatCapabilities with_counts(std::uint32_t counts) {
  return {.allowed_usages = gpu::TextureUsage::texture_binding |
                            gpu::TextureUsage::render_attachment,
          .filterable = true,
          .blendable = true,
          .multisample_resolve = true,
          .sample_counts = counts};
}

TargetBudgetInputs inputs(std::uint32_t w, std::uint32_t h, std::uint32_t limit,
                          std::uint32_t counts = 1 | 2 | 4 | 8) {
  return {.base = {w, h},
          .sample_limit = limit,
          .max_texture_dimension_2d = 16384,
          .color_features = with_counts(counts),
          .depth_features = with_counts(counts),
          .has_surfaces = true};
}

TEST(ChooseFrameTargets, sample_counts) {
  struct Case {
    const char* name;
    TargetBudgetInputs in;
    std::uint32_t plain, frame;
  };
  auto no_depth_8 = inputs(64, 64, 8);
  no_depth_8.depth_features.sample_counts = 1 | 2 | 4;
  auto no_resolve = inputs(64, 64, 8);
  no_resolve.color_features.multisample_resolve = false;
  auto tight = inputs(100, 100, 8);
  tight.budget_bytes = 100 * 100 * 56;  // 8 samples need 104, 4 need 56 bytes per pixel
  const Case cases[] = {
      {"M = 1 tries no multisample count", inputs(64, 64, 1), 1, 1},
      {"M = 4 never tries 8", inputs(64, 64, 4), 4, 4},
      {"M = 8 with support", inputs(64, 64, 8), 8, 8},
      {"M = 2", inputs(64, 64, 2), 2, 2},
      {"depth lacks 8", no_depth_8, 4, 4},
      {"no resolve", no_resolve, 1, 1},
      {"8 over budget", tight, 4, 4},
  };
  for (const Case& c : cases) {
    const TargetBudgetChoice out = choose_frame_targets(c.in);
    EXPECT_EQ(out.plain_samples, c.plain) << c.name;
    EXPECT_EQ(out.sample_count, c.frame) << c.name;
    EXPECT_EQ(out.target_size, c.in.base) << c.name;
    EXPECT_FALSE(out.supersampled) << c.name;
  }
}

TEST(ChooseFrameTargets, supersampling) {
  auto still = inputs(2000, 1000, 4);
  still.max_texture_dimension_2d = 2048;
  still.still_aa = true;
  still.view_still = true;
  TargetBudgetChoice out = choose_frame_targets(still);
  EXPECT_TRUE(out.supersampled);
  EXPECT_EQ(out.supersampled_size, (TargetSize{2048, 1024}));
  EXPECT_EQ(out.target_size, (TargetSize{2048, 1024}));
  EXPECT_EQ(out.sample_count, 4u);
  EXPECT_EQ(out.settled_size, (TargetSize{2000, 1000}));

  auto small = inputs(300, 200, 4);
  small.still_aa = small.view_still = true;
  out = choose_frame_targets(small);
  EXPECT_EQ(out.target_size, (TargetSize{600, 400}));

  // Moving, wireframe or without surfaces: no supersampling.
  for (auto change : {+[](TargetBudgetInputs& i) { i.view_still = false; },
                      +[](TargetBudgetInputs& i) { i.wireframe = true; },
                      +[](TargetBudgetInputs& i) { i.has_surfaces = false; }}) {
    auto in = small;
    change(in);
    EXPECT_FALSE(choose_frame_targets(in).supersampled);
  }

  // The twice-size image fits only scaled down, to no more than the base in one dimension
  // (a reduced scale at 1 sample): the frame is not supersampled.
  auto reduced = inputs(300, 200, 4);
  reduced.still_aa = reduced.view_still = true;
  reduced.budget_bytes = 300 * 200 * 16 + 290 * 195 * 12;
  out = choose_frame_targets(reduced);
  EXPECT_FALSE(out.supersampled);
  EXPECT_EQ(out.sample_count, out.aware_samples);

  // Reduced but still larger than the base in both dimensions: supersampled at 1 sample.
  auto partly = inputs(300, 200, 4);
  partly.still_aa = partly.view_still = true;
  partly.budget_bytes = 300 * 200 * 16 + 450 * 300 * 12;
  out = choose_frame_targets(partly);
  EXPECT_TRUE(out.supersampled);
  EXPECT_EQ(out.sample_count, 1u);
  EXPECT_GT(out.supersampled_size.width, 300u);
  EXPECT_LE(out.supersampled_size.width, 450u);
}

TEST(ChooseFrameTargets, ssao_and_bloom_aware) {
  auto in = inputs(1000, 1000, 8);
  in.ssao_wanted = in.ssao_supported = true;
  in.bloom_wanted = in.bloom_pipelines = true;
  // Base at 8 samples: 104 MB; SSAO adds 4.5, bloom 4 bytes per pixel.
  in.budget_bytes = 1000 * 1000 * 104 + 1000 * 1000 * 4;
  TargetBudgetChoice out = choose_frame_targets(in);
  EXPECT_EQ(out.plain_samples, 8u);
  EXPECT_EQ(out.aware_samples, 4u);
  EXPECT_EQ(out.aware_size, in.base);
  EXPECT_EQ(out.target_size, in.base);
  EXPECT_EQ(out.ssao_status, SsaoStatus::running);
  EXPECT_TRUE(bloom_fits(*out.target_size, out.sample_count, false, true, in.budget_bytes));

  // Nothing but a reduced single-sampled size fits with SSAO and bloom.
  in.budget_bytes = 1000 * 1000 * 12;
  out = choose_frame_targets(in);
  EXPECT_EQ(out.aware_samples, 1u);
  ASSERT_TRUE(out.aware_size);
  EXPECT_LT(out.aware_size->width, 1000u);
  EXPECT_EQ(out.target_size, out.aware_size);
  EXPECT_EQ(out.ssao_status, SsaoStatus::running);

  // Not even the 12 bytes of one base pixel fit: the frame fails, SSAO over budget.
  in.budget_bytes = 10;
  out = choose_frame_targets(in);
  EXPECT_EQ(out.target_size, std::nullopt);
  EXPECT_EQ(out.ssao_status, SsaoStatus::over_budget);
}

TEST(ChooseFrameTargets, ssao_status) {
  struct Case {
    const char* name;
    bool wanted, supported, surfaces, wireframe;
    std::uint64_t budget;
    SsaoStatus status;
  };
  constexpr std::uint64_t base = 100 * 100 * 12;
  const Case cases[] = {
      {"not wanted", false, true, true, false, 1 << 30, SsaoStatus::not_wanted},
      {"unsupported", true, false, true, false, 1 << 30, SsaoStatus::unsupported},
      {"no surfaces", true, true, false, false, 1 << 30, SsaoStatus::not_applicable},
      {"wireframe", true, true, true, true, 1 << 30, SsaoStatus::not_applicable},
      {"running", true, true, true, false, 1 << 30, SsaoStatus::running},
      // The base targets fit, SSAO's 4.5 bytes per pixel do not (the size search is SSAO-aware,
      // so it shrinks the targets instead).
      {"shrunk to fit", true, true, true, false, base + 1000, SsaoStatus::running},
  };
  for (const Case& c : cases) {
    auto in = inputs(100, 100, 1);
    in.ssao_wanted = c.wanted;
    in.ssao_supported = c.supported;
    in.has_surfaces = c.surfaces;
    in.wireframe = c.wireframe;
    in.budget_bytes = c.budget;
    EXPECT_EQ(choose_frame_targets(in).ssao_status, c.status) << c.name;
  }
}

TEST(ChooseFrameTargets, refraction_allowance) {
  // Without SSAO or bloom the size comes from the base term with 15 bytes per pixel kept for
  // refraction: 12 / 27 of the budget.
  auto in = inputs(1000, 1000, 1);
  in.refraction = true;
  in.budget_bytes = 1000 * 1000 * 20;
  const TargetBudgetChoice out = choose_frame_targets(in);
  ASSERT_TRUE(out.target_size);
  EXPECT_LT(out.target_size->width, 1000u);
  const std::uint64_t G = in.budget_bytes * 12 / 27;
  EXPECT_LE(std::uint64_t(out.target_size->width) * out.target_size->height * 12, G);
  EXPECT_EQ(out.aware_size, std::nullopt);
}

TEST(ChooseFrameTargets, lavapipe_formats) {
  gpu::testing::TestGpu gpu;
  ASSERT_TRUE(gpu.ok()) << gpu.error;
  auto in = inputs(640, 480, 8);
  in.color_features = gpu.adapter().format_capabilities(gpu::TextureFormat::rgba16f);
  in.depth_features = gpu.adapter().format_capabilities(gpu::TextureFormat::d32f);
  EXPECT_EQ(choose_frame_targets(in).sample_count, 4u);
  in.sample_limit = 2;
  EXPECT_EQ(choose_frame_targets(in).sample_count, 1u);
  const auto messages = gpu.finish();
  EXPECT_TRUE(messages.empty()) << gpu::testing::joined(messages);
}

}  // namespace
}  // namespace korvaine::gpu_3d_renderer
