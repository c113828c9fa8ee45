// Progressive accumulation rules: the Halton jitter, the restart and settle rules of the step
// count, and which inputs each key covers.
#include "apps/korvaine/src/gpu_3d_renderer/temporal_aa/accumulation.h"

#include <gtest/gtest.h>

namespace korvaine::gpu_3d_renderer {
namespace {

TEST(HaltonJitter, first_frame_is_centred_horizontally_and_a_sixth_off_vertically) {
  EXPECT_FLOAT_EQ(radical_inverse(1, 2), 0.5f);
  EXPECT_FLOAT_EQ(radical_inverse(1, 3), 1.0f / 3.0f);
  EXPECT_FLOAT_EQ(radical_inverse(6, 2), 0.375f);   // 110 → 0.011
  EXPECT_FLOAT_EQ(radical_inverse(5, 3), 7.0f / 9);  // 12 → 0.21
  const Vec2 j = halton_jitter(1, {640, 480});
  EXPECT_FLOAT_EQ(j[0], 0.0f);
  EXPECT_FLOAT_EQ(j[1], (1.0f / 3.0f - 0.5f) * -2.0f / 480.0f);
}

TEST(Accumulation, runs_32_steps_then_settles_and_stops) {
  AccumulationState state;
  const TargetSize base{100, 50};
  std::uint32_t settles = 0, repaints = 0;
  for (std::uint32_t step = 0; step < 32; ++step) {
    const AccumulationPlan plan = plan_accumulation_step(state, 7, base);
    ASSERT_TRUE(plan.accumulate) << step;
    EXPECT_EQ(plan.restarted, step == 0);
    EXPECT_EQ(plan.k, step + 1);
    EXPECT_EQ(plan.progress, step);
    const AccumulationAdvance advance = advance_accumulation(state);
    EXPECT_FLOAT_EQ(advance.weight, 1.0f / float(step + 1));
    EXPECT_EQ(advance.target, step % 2);
    EXPECT_EQ(advance.progress, step + 1);
    settles += advance.settles;
    repaints += advance.repaint_soon;
  }
  EXPECT_EQ(settles, 1u);
  EXPECT_EQ(repaints, 31u);
  const AccumulationPlan done = plan_accumulation_step(state, 7, base);
  EXPECT_FALSE(done.accumulate);
  EXPECT_EQ(done.progress, 32u);
  // A new key (the camera moved) restarts at the first frame.
  const AccumulationPlan moved = plan_accumulation_step(state, 8, base);
  EXPECT_TRUE(moved.accumulate);
  EXPECT_TRUE(moved.restarted);
  EXPECT_EQ(moved.k, 1u);
  EXPECT_EQ(moved.progress, 0u);
}

TEST(Accumulation, jitter_goes_into_the_camera_and_the_noise_frame_only_without_msaa) {
  AccumulationState state;
  const AccumulationPlan plan = plan_accumulation_step(state, 1, {10, 10});
  Camera single, multi;
  apply_jitter(single, plan, 1);
  apply_jitter(multi, plan, 4);
  EXPECT_FLOAT_EQ(single.ground_fade_softness[3], plan.jitter[1]);
  EXPECT_FLOAT_EQ(multi.ground_fade_softness[3], plan.jitter[1]);
  EXPECT_EQ(single.material_debug_view[2], 1u);
  EXPECT_EQ(multi.material_debug_view[2], 0u);
}

TEST(AccumulationKeys, camera_and_bloom_restart_while_ssao_changes_only_the_settled_key) {
  Camera camera;
  AccumulationKeyInputs acc{.camera = &camera, .material_generation = 3, .transform_generation = 4};
  SettledKeyInputs settled{.camera = &camera, .render_size = {200, 100}};
  const std::uint64_t acc0 = accumulation_key(acc), settled0 = settled_image_key(settled);

  SettledKeyInputs ssao = settled;
  ssao.ssao_wanted = true;
  EXPECT_NE(settled_image_key(ssao), settled0);
  EXPECT_EQ(accumulation_key(acc), acc0);  // SSAO is not an input of the accumulation key

  AccumulationKeyInputs bloom = acc;
  bloom.bloom_wanted = true;
  EXPECT_NE(accumulation_key(bloom), acc0);

  Camera moved = camera;
  moved.center_distance[0] += 0.01f;
  AccumulationKeyInputs orbit = acc;
  orbit.camera = &moved;
  EXPECT_NE(accumulation_key(orbit), acc0);
  SettledKeyInputs moved_settled = settled;
  moved_settled.camera = &moved;
  EXPECT_NE(settled_image_key(moved_settled), settled0);
  // Moving back gives the old keys again.
  orbit.camera = &camera;
  EXPECT_EQ(accumulation_key(orbit), acc0);
}

}  // namespace
}  // namespace korvaine::gpu_3d_renderer
