/*
 * Checks the arithmetic that turns wheel, drag, key and time input into changes of a DocumentView.
 * Drags write target angles, smooth_view brings the displayed angles towards those targets frame
 * by frame, and fly moves the camera position along the displayed angles. Elapsed time and pointer
 * movement come in as arguments, so the expected numbers follow from short formulas without a
 * window or a clock.
 */
#include "apps/korvaine/src/app/update/view_steps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace korvaine::app {
namespace {

constexpr float two_pi = 2 * std::numbers::pi_v<float>;

// The drawing point under a view point (relative to the view centre) at a zoom and pan.
struct Placed {
  // zoom_view_about is not given this scale. Keeping a point in place depends on the ratio of the
  // new zoom to the old one alone, so another positive value would serve as well.
  float scale_at_zoom_1 = 3.0f;
  // Inverts screen = drawing · s + pan.
  geometry::ScreenPoint drawing_under(const DocumentView& v, geometry::ScreenPoint p) const {
    const float s = scale_at_zoom_1 * v.zoom_factor;
    return {(p[0] - v.pan_x) / s, (p[1] - v.pan_y) / s};
  }
};

// `pan_reset` marks the cases where the view is recentred, which gives up the point under the
// pointer.
struct ZoomCase {
  const char* name;
  float zoom, pan_x, pan_y, amount;
  float expected_zoom;
  bool pan_reset;
};

class WheelZoom : public ::testing::TestWithParam<ZoomCase> {};

TEST_P(WheelZoom, keeps_the_point_under_the_pointer_and_stays_in_range) {
  const ZoomCase& c = GetParam();
  DocumentView v;
  v.zoom_factor = c.zoom;
  v.pan_x = c.pan_x;
  v.pan_y = c.pan_y;
  // Off centre, with different sizes and signs on the two axes, so that swapped axes or a wrong
  // sign would show.
  const geometry::ScreenPoint pointer{130, -70};
  const Placed placed;
  const auto before = placed.drawing_under(v, pointer);
  // For the first case the zoom grows by exp(0.08) ≈ 1.083, so the pan has to go from (0, 0) to
  // about (−10.8, 5.8) to hold the point at (130, −70).
  zoom_view_about(v, c.amount, pointer);
  EXPECT_NEAR(v.zoom_factor, c.expected_zoom, c.expected_zoom * 1e-5);
  if (c.pan_reset) {
    EXPECT_EQ(v.pan_x, 0.0f);
    EXPECT_EQ(v.pan_y, 0.0f);
  } else {
    // The same drawing point lies under the pointer, within 1e-3 points on screen.
    const auto after = placed.drawing_under(v, pointer);
    // Scaling back to screen points keeps the tolerance equally strict at every zoom. At zoom 500
    // an error of 1e-3 drawing units would already be 1.5 points.
    const float s = placed.scale_at_zoom_1 * v.zoom_factor;
    EXPECT_NEAR(after[0] * s, before[0] * s, 1e-3);
    EXPECT_NEAR(after[1] * s, before[1] * s, 1e-3);
  }
}

// The zoom is multiplied by exp(0.002 · amount) and then limited to 0.1 to 500: an amount of 40
// gives exp(0.08), while 4000 would multiply by almost 3000. Zooming out from 1.05 ends near 0.97,
// which is not above 1, so the pan is dropped; going from 8 to about 7.4 keeps it.
INSTANTIATE_TEST_SUITE_P(
    Cases, WheelZoom,
    ::testing::Values(ZoomCase{"one_notch_in", 1.0f, 0, 0, 40, std::exp(0.08f), false},
                      ZoomCase{"in_from_a_panned_view", 4.0f, 25, -12, 120, 4.0f * std::exp(0.24f), false},
                      ZoomCase{"out_above_one_keeps_the_point", 8.0f, 40, 30, -40, 8.0f * std::exp(-0.08f), false},
                      ZoomCase{"stops_at_500", 450.0f, 3, 4, 4000, 500.0f, false},
                      ZoomCase{"stops_at_0_1", 0.2f, 0, 0, -4000, 0.1f, true},
                      ZoomCase{"out_to_one_or_below_recentres", 1.05f, 25, -12, -40, 1.05f * std::exp(-0.08f), true}),
    [](const auto& info) { return std::string(info.param.name); });

// The zoom rises from 2 to about 2.17, so recentring plays no part and the pan must stay for want
// of a pointer.
TEST(WheelZoom, without_a_pointer_the_pan_stays) {
  DocumentView v;
  v.zoom_factor = 2;
  v.pan_x = 7;
  zoom_view_about(v, 40, std::nullopt);
  EXPECT_EQ(v.pan_x, 7.0f);
}

TEST(WheelFolderStep, needs_two_files_and_steps_forward_for_wheel_down) {
  EXPECT_EQ(wheel_folder_step(-40, 1), std::nullopt);
  EXPECT_EQ(wheel_folder_step(0, 3), std::nullopt);
  EXPECT_EQ(wheel_folder_step(-40, 3), std::optional<std::int64_t>(1));
  EXPECT_EQ(wheel_folder_step(0.5f, 2), std::optional<std::int64_t>(-1));
}

TEST(Angles, wrap_into_0_to_2pi_and_differ_the_short_way) {
  // −1e-8 is the hard case: adding 2π in float rounds to exactly 2π, which the half-open range
  // excludes. The value 2π itself must come out below 2π for the same reason.
  for (const float a : {-1e-8f, -0.5f, 0.0f, 7.0f, -13.0f, two_pi, 1e6f}) {
    const float w = wrap_angle(a);
    EXPECT_GE(w, 0.0f) << a;
    EXPECT_LT(w, two_pi) << a;
  }
  // The result is the first angle minus the second, brought to the shorter way round: 0.1 − (2π −
  // 0.1) is 0.2 after adding a turn. The difference of 3 stays as it is because it is below π.
  EXPECT_NEAR(shortest_angle_difference(0.1f, two_pi - 0.1f), 0.2f, 1e-5);
  EXPECT_NEAR(shortest_angle_difference(two_pi - 0.1f, 0.1f), -0.2f, 1e-5);
  EXPECT_NEAR(shortest_angle_difference(3.0f, 0.0f), 3.0f, 1e-5);
}

struct DragCase {
  const char* name;
  bool command, shift;
  CameraMode3d camera;
  DragMode3d mode;
  Drag3d expected;
};

class PrimaryDrag : public ::testing::TestWithParam<DragCase> {};

TEST_P(PrimaryDrag, picks_the_first_matching_row) {
  const DragCase& c = GetParam();
  EXPECT_EQ(primary_drag_3d(c.command, c.shift, c.camera, c.mode), c.expected);
}

using C = CameraMode3d;
using M = DragMode3d;
// The command key comes first, then shift, then the flight camera, and the drag mode decides last.
// The first row holds both keys in flight and still rotates the model; `flight_looks` shows that
// rotate_model has no effect in flight.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrimaryDrag,
    ::testing::Values(DragCase{"ctrl_in_flight_with_shift", true, true, C::flight, M::orbit_view, Drag3d::model_rotation},
                      DragCase{"ctrl_in_orbit", true, false, C::orbit, M::orbit_view, Drag3d::model_rotation},
                      DragCase{"shift_in_flight", false, true, C::flight, M::orbit_view, Drag3d::environment_rotation},
                      DragCase{"shift_in_orbit", false, true, C::orbit, M::rotate_model, Drag3d::environment_rotation},
                      DragCase{"flight_looks", false, false, C::flight, M::rotate_model, Drag3d::look},
                      DragCase{"orbit_rotate_model", false, false, C::orbit, M::rotate_model, Drag3d::model_rotation},
                      DragCase{"orbit_view", false, false, C::orbit, M::orbit_view, Drag3d::orbit}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Drag3d, pitch_stays_within_89_degrees_and_yaw_wraps) {
  DocumentView v;
  float environment = 0;
  // At 0.004 rad per point the yaw moves by −14.8 rad in total, more than two turns, so it has to
  // be wrapped on the way.
  for (int i = 0; i < 100; ++i) apply_drag_3d(v, environment, Drag3d::orbit, 37, 25);
  EXPECT_FLOAT_EQ(v.target_pitch_rad, pitch_limit_rad);
  EXPECT_GE(v.target_yaw_rad, 0.0f);
  EXPECT_LT(v.target_yaw_rad, two_pi);
  // Rotating the model has a yaw target of its own but shares the pitch target with orbiting, so
  // this loop drives the same pitch to the opposite limit.
  for (int i = 0; i < 100; ++i) apply_drag_3d(v, environment, Drag3d::model_rotation, -37, -25);
  EXPECT_FLOAT_EQ(v.target_pitch_rad, -pitch_limit_rad);
  EXPECT_GE(v.model_yaw_target_rad, 0.0f);
  EXPECT_LT(v.model_yaw_target_rad, two_pi);
  EXPECT_EQ(environment, 0.0f);
}

TEST(Drag3d, orbit_turns_against_the_pointer_and_model_rotation_with_it) {
  DocumentView v;
  v.target_yaw_rad = 1.0f;
  float environment = 0;
  apply_drag_3d(v, environment, Drag3d::orbit, 10, 0);
  EXPECT_NEAR(v.target_yaw_rad, 0.96f, 1e-6);
  apply_drag_3d(v, environment, Drag3d::model_rotation, 10, 0);
  EXPECT_NEAR(v.model_yaw_target_rad, 0.04f, 1e-6);
}

TEST(Drag3d, shift_turns_the_environment_against_the_pointer_wrapped) {
  DocumentView v;
  float environment = 10.0f;
  apply_drag_3d(v, environment, Drag3d::environment_rotation, 100, 50);
  // 100 points turn by 0.4 rad, which is 22.918 degrees. 10 − 22.918 is negative, so a full turn
  // is added, giving about 347.08. The vertical 50 points are ignored.
  EXPECT_NEAR(environment, 10.0f - 22.918314f + 360.0f, 1e-3);
  apply_drag_3d(v, environment, Drag3d::environment_rotation, -100, 0);
  EXPECT_NEAR(environment, 10.0f, 1e-3);
  EXPECT_EQ(v.target_pitch_rad, DocumentView::initial_pitch_rad);  // the view does not move
}

TEST(Smoothing, counts_at_most_a_tenth_of_a_second_and_snaps_near_the_target) {
  DocumentView v;
  v.orbit_yaw_rad = 0.0f;
  v.target_yaw_rad = 1.0f;
  v.orbit_pitch_rad = 0.0f;
  v.target_pitch_rad = 0.5f;
  EXPECT_TRUE(smooth_view(v, 0.2f));
  // The share covered is 1 − exp(−18 · dt), with dt cut from 0.2 to 0.1, about 0.835. Without the
  // cut it would be about 0.973.
  const float k = 1.0f - std::exp(-1.8f);
  EXPECT_NEAR(v.orbit_yaw_rad, k, 1e-6);
  EXPECT_NEAR(v.orbit_pitch_rad, 0.5f * k, 1e-6);

  v.orbit_yaw_rad = 1.0f - 5e-5f;
  v.orbit_pitch_rad = 0.5f + 5e-5f;
  // The model yaw rests on its target, so it cannot be what makes smooth_view report movement.
  v.model_yaw_rad = v.model_yaw_target_rad = 2.0f;
  // Both differences are below 1e-4: the displayed values take the targets at once.
  smooth_view(v, 0.016f);
  EXPECT_EQ(v.orbit_yaw_rad, 1.0f);
  EXPECT_EQ(v.orbit_pitch_rad, 0.5f);
  // False means that nothing moves any more. Without the snap the angles would only creep closer
  // and movement would go on being reported.
  EXPECT_FALSE(smooth_view(v, 0.016f));
}

TEST(Smoothing, yaw_takes_the_short_way_across_zero) {
  DocumentView v;
  v.orbit_yaw_rad = two_pi - 0.1f;
  v.target_yaw_rad = 0.1f;
  v.orbit_pitch_rad = v.target_pitch_rad = 0.0f;
  smooth_view(v, 0.1f);
  const float k = 1.0f - std::exp(-1.8f);
  // The way across zero is 0.2 rad long; about 0.167 of it is covered, which ends near 0.067 after
  // wrapping.
  EXPECT_NEAR(v.orbit_yaw_rad, wrap_angle(two_pi - 0.1f + k * 0.2f), 1e-5);
  EXPECT_LT(v.orbit_yaw_rad, two_pi);
}

TEST(Smoothing, the_model_yaw_follows_its_target) {
  DocumentView v;
  // Orbit yaw and pitch start on their targets, so the reported movement comes from the model yaw
  // alone.
  v.orbit_yaw_rad = v.target_yaw_rad;
  v.orbit_pitch_rad = v.target_pitch_rad;
  v.model_yaw_target_rad = 0.5f;
  EXPECT_TRUE(smooth_view(v, 0.05f));
  EXPECT_NEAR(v.model_yaw_rad, 0.5f * (1.0f - std::exp(-0.9f)), 1e-6);
}

// `moves` is the expected return value of fly, true unless a row says otherwise.
struct FlightCase {
  const char* name;
  FlightKeys keys;
  float yaw, pitch;
  std::array<float, 3> expected;  // per second of dt
  bool moves = true;
};

class Flight : public ::testing::TestWithParam<FlightCase> {};

TEST_P(Flight, moves_along_the_view) {
  const FlightCase& c = GetParam();
  DocumentView v;
  v.orbit_yaw_rad = c.yaw;
  v.orbit_pitch_rad = c.pitch;
  EXPECT_EQ(fly(v, c.keys, 0.05f), c.moves);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(v.flight_position[i], c.expected[i] * 0.05f, 1e-6) << i;
}

// The speed is 0.35 units per second. At yaw 0, w moves along −x and d along +y; a quarter turn
// later a moves along +x. Opposite keys cancel and count as no movement, although both are held.
INSTANTIATE_TEST_SUITE_P(
    Cases, Flight,
    ::testing::Values(FlightCase{"w_at_yaw_0", {.w = true}, 0, 0, {-0.35f, 0, 0}},
                      FlightCase{"w_and_s_cancel", {.w = true, .s = true}, 0, 0, {0, 0, 0}, false},
                      FlightCase{"d_at_yaw_0", {.d = true}, 0, 0, {0, 0.35f, 0}},
                      FlightCase{"a_at_quarter_turn", {.a = true}, std::numbers::pi_v<float> / 2, 0, {0.35f, 0, 0}},
                      FlightCase{"s_looking_down", {.s = true}, 0, -std::numbers::pi_v<float> / 2, {0, 0, -0.35f}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Flight, a_long_frame_counts_a_tenth_of_a_second) {
  DocumentView v;
  // With both angles at zero the whole movement falls on x.
  v.orbit_yaw_rad = v.orbit_pitch_rad = 0;
  EXPECT_TRUE(fly(v, {.w = true}, 2.0f));
  // 0.35 · 0.1 = 0.035, where the full two seconds would make the camera jump by 0.7.
  EXPECT_NEAR(v.flight_position[0], -0.035f, 1e-6);
}

}  // namespace
}  // namespace korvaine::app
