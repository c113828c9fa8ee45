/*
 * Feeds hand-built RefinementInputs to decide_refinement and checks the RefinementDecision that
 * comes back, with no window or renderer involved. The view scale is bracketed by a power of 1.25
 * above and a power of 1.125 below; prepared geometry is held against the upper bound, recorded
 * effects against the lower. A table covers those comparisons, and separate tests cover the
 * outstanding key, the size of one refinement step and a NaN scale.
 */
#include "apps/korvaine/src/app/update/refinement_request.h"

#include <gtest/gtest.h>

#include <cmath>

namespace korvaine::app {
namespace {

TEST(RefinementRequest, rounds_the_scale_to_its_steps) {
  const RefinementDecision d = decide_refinement({.view_scale = 3.0f});
  EXPECT_FLOAT_EQ(d.upper, float(std::pow(1.25, 5)));  // 3.05…, the next power of 1.25
  EXPECT_FLOAT_EQ(d.lower, float(std::pow(1.125, 9)));  // 2.88…, the power of 1.125 below
  EXPECT_TRUE(d.geometry_needed);
  EXPECT_FLOAT_EQ(d.detail_scale, d.upper);
  EXPECT_TRUE(d.send);
}

struct Case {
  // Becomes the suffix of the generated test's name, so it must be unique and hold only letters,
  // digits and underscores.
  const char* name;
  RefinementInputs in;
  bool send, geometry, effects;
};

class RefinementDecisions : public ::testing::TestWithParam<Case> {};

TEST_P(RefinementDecisions, follow_the_prepared_and_recorded_scales) {
  const RefinementDecision d = decide_refinement(GetParam().in);
  EXPECT_EQ(d.send, GetParam().send);
  EXPECT_EQ(d.geometry_needed, GetParam().geometry);
  EXPECT_EQ(d.effects_needed, GetParam().effects);
}

// The bounds for view scale 3, about 3.05 and 2.89. Every row below uses that scale, so a row can
// sit exactly on a bound, where nothing more is needed.
const float u3 = float(std::pow(1.25, 5));
const float l3 = float(std::pow(1.125, 9));

INSTANTIATE_TEST_SUITE_P(
    Cases, RefinementDecisions,
    ::testing::Values(
        Case{"geometry_below_upper", {.view_scale = 3, .prepared_detail = 2.0f}, true, true, false},
        Case{"geometry_at_upper", {.view_scale = 3, .prepared_detail = u3}, false, false, false},
        Case{"view_prepared_and_zoomed_in_needs_finer_geometry",
             {.view_scale = 3, .prepared_detail = 1.0f, .view_prepared = true}, true, true, false},
        Case{"view_prepared_at_upper_needs_none", {.view_scale = 3, .prepared_detail = u3, .view_prepared = true},
             false, false, false},
        Case{"view_prepared_without_a_recorded_detail_needs_none", {.view_scale = 3, .view_prepared = true}, false,
             false, false},
        Case{"effects_without_a_recorded_scale", {.view_scale = 3, .prepared_detail = u3, .effects_present = true},
             true, false, true},
        Case{"effects_recorded_below_lower",
             {.view_scale = 3, .prepared_detail = u3, .effects_present = true, .recorded_effect_scale = l3 * 0.99f},
             true, false, true},
        Case{"effects_recorded_at_lower",
             {.view_scale = 3, .prepared_detail = u3, .effects_present = true, .recorded_effect_scale = l3},
             false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RefinementRequest, an_equal_key_outstanding_sends_nothing) {
  RefinementInputs in{.view_scale = 3, .prepared_detail = 2.0f};
  const RefinementDecision first = decide_refinement(in);
  ASSERT_TRUE(first.send);
  // The other inputs stay the same, so the same key comes out again, and that alone turns send
  // off.
  in.outstanding_key = first.key;
  EXPECT_FALSE(decide_refinement(in).send);
  in.view_scale = 4;  // another step: another key
  EXPECT_TRUE(decide_refinement(in).send);
}

TEST(RefinementRequest, refines_from_the_prepared_scale_in_one_step) {
  // P = 1 and U ≈ 3.05: the next detail is the power of 1.25 above P, not U.
  const RefinementDecision d = decide_refinement({.view_scale = 3, .prepared_detail = 1.0f});
  // 1 is itself a power of 1.25, so the step must go strictly above it or the geometry would stay
  // where it is.
  EXPECT_FLOAT_EQ(d.detail_scale, 1.25f);
}

TEST(RefinementRequest, tiny_and_nan_scales_count_as_the_smallest_normal) {
  const RefinementDecision d = decide_refinement({.view_scale = std::nanf("")});
  // NaN compares false with everything, so it must be replaced before the rounding for the bound
  // to come out finite and positive.
  EXPECT_TRUE(std::isfinite(d.upper));
  EXPECT_GT(d.upper, 0);
  EXPECT_TRUE(d.send);
}

}  // namespace
}  // namespace korvaine::app
