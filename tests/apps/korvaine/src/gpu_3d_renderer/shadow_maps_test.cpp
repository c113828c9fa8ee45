// The shadow camera fit (tight around the model and its ground shadow, a vertical light, a model
// below the ground) and the shadow cache key's rotation rule.
#include "apps/korvaine/src/gpu_3d_renderer/shadow_maps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace korvaine::gpu_3d_renderer {
namespace {

using document::Bounds3d;

// The fit tests pass these columns so that the box corners can be used directly, without turning
// them first.
const std::array<Vec3, 3> identity_columns = model_orientation_columns[0];

// Leaves out the fourth component of a, which holds the inverse half-extent in the camera's axis
// vectors.
float dot3(const Vec4& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// The 8 corners and their footprints on the ground along the light, as the fit defines them
// (model rotation 0).
std::vector<Vec3> fitted_points(const Bounds3d& b, Vec3 light, float g) {
  // The light is taken by value and scaled to unit length here, so callers may pass a direction of
  // any length.
  const float n = std::sqrt(light[0] * light[0] + light[1] * light[1] + light[2] * light[2]);
  for (float& c : light) c /= n;
  std::vector<Vec3> points;
  // The bits of corner choose max or min for x, y and z in turn: corner 5 is max x, min y, max z.
  for (int corner = 0; corner < 8; ++corner) {
    const Vec3 p{float((corner & 1) ? b.max[0] : b.min[0]), float((corner & 2) ? b.max[1] : b.min[1]),
                 float((corner & 4) ? b.max[2] : b.min[2])};
    // The distance to travel against the light to reach the plane z = g, which needs light[2] to
    // be non-zero. For light (1, 1, 1), corner (1, 1, 1) and g = 0 it is √3, and the footprint is
    // the origin. The clamp leaves corners below the plane where they are in x and y.
    const float u = std::max((p[2] - g) / light[2], 0.0f);
    points.push_back(p);
    points.push_back({p[0] - light[0] * u, p[1] - light[1] * u, g});
  }
  return points;
}

// Each point's coordinate along the camera's three axes, in units of the half-extent.
std::array<float, 3> normalized(const ShadowCamera& c, const Vec3& p) {
  // Offsets are measured from the camera centre, so a result of 1 or −1 lies on the face of the
  // fitted volume.
  const Vec3 d{p[0] - c.center[0], p[1] - c.center[1], p[2] - c.center[2]};
  return {dot3(c.right_inverse_extent, d) * c.right_inverse_extent[3],
          dot3(c.up_inverse_extent, d) * c.up_inverse_extent[3],
          dot3(c.light_inverse_extent, d) * c.light_inverse_extent[3]};
}

// The fit widens each half-extent by the factor 1.05, so the outermost point lands at 1 / 1.05,
// about 0.952. The upper bound alone would accept a camera that is far too large, so the largest
// value per axis is checked as well.
TEST(FitShadowCamera, unit_box_lit_diagonally_fits_within_the_five_percent_margin) {
  const Bounds3d box{{0, 0, 0}, {1, 1, 1}};
  const Vec3 light{1, 1, 1};
  const ShadowCamera c = fit_shadow_camera(box, light, 0.0f, 0.0f, identity_columns);
  std::array<float, 3> largest{};
  for (const Vec3& p : fitted_points(box, light, 0.0f)) {
    const auto q = normalized(c, p);
    for (int axis = 0; axis < 3; ++axis) {
      EXPECT_LE(std::fabs(q[axis]), 1.0f / 1.05f + 1e-5f) << "axis " << axis;
      largest[axis] = std::max(largest[axis], std::fabs(q[axis]));
    }
  }
  // Tight: on every axis some point reaches the margin.
  for (int axis = 0; axis < 3; ++axis) EXPECT_NEAR(largest[axis], 1.0f / 1.05f, 1e-4f);
  // The unit vector along (1, 1, 1) has 1/√3 in each component, so the stored light axis must be
  // normalised.
  const float inv = 1.0f / std::sqrt(3.0f);
  EXPECT_NEAR(c.light_inverse_extent[0], inv, 1e-6f);
  EXPECT_NEAR(c.light_inverse_extent[2], inv, 1e-6f);
  EXPECT_EQ(c.center[3], 0.0f);
}

// All corners lie between z = −3 and −1, below the plane at 0.5. Without the clamp, the corner (1,
// 2, −1) would be pushed along the light to x of about 2.2 and the fit would grow for no reason.
TEST(FitShadowCamera, model_below_the_ground_keeps_its_footprints_unshifted) {
  const Bounds3d box{{-1, -1, -3}, {1, 2, -1}};
  const Vec3 light{0.6f, -0.3f, 0.74f};
  const float g = 0.5f;
  const ShadowCamera c = fit_shadow_camera(box, light, g, 0.0f, identity_columns);
  std::array<float, 3> largest{};
  for (const Vec3& p : fitted_points(box, light, g)) {
    const auto q = normalized(c, p);
    for (int axis = 0; axis < 3; ++axis) largest[axis] = std::max(largest[axis], std::fabs(q[axis]));
  }
  // Equality with the margin, and not just an upper bound, is what reveals a fit made too wide by
  // shifted footprints.
  for (int axis = 0; axis < 3; ++axis) EXPECT_NEAR(largest[axis], 1.0f / 1.05f, 1e-4f);
  // The footprint of (1, 2, −1) is (1, 2, g) itself: u = 0 for a corner below the plane.
  const auto q = normalized(c, {1, 2, g});
  // The footprint still has to be inside the volume, although it lies above the whole box.
  for (float v : q) EXPECT_LE(std::fabs(v), 1.0f / 1.05f + 1e-5f);
}

// A light along z has no horizontal part from which to derive the right axis, so this is the case
// where a frame built from cross products could collapse to zero or NaN. The length of 3 also
// checks the normalisation.
TEST(FitShadowCamera, vertical_light_gives_an_orthonormal_frame) {
  const Bounds3d box{{0, 0, 0}, {2, 1, 1}};
  const ShadowCamera c = fit_shadow_camera(box, {0, 0, 3}, 0.0f, 0.0f, identity_columns);
  const Vec3 r{c.right_inverse_extent[0], c.right_inverse_extent[1], c.right_inverse_extent[2]};
  const Vec3 u{c.up_inverse_extent[0], c.up_inverse_extent[1], c.up_inverse_extent[2]};
  const Vec3 l{c.light_inverse_extent[0], c.light_inverse_extent[1], c.light_inverse_extent[2]};
  auto d = [](const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
  // Unit lengths first, then the three right angles. A NaN in any axis fails these comparisons
  // too.
  EXPECT_NEAR(d(r, r), 1, 1e-6);
  EXPECT_NEAR(d(u, u), 1, 1e-6);
  EXPECT_NEAR(d(l, l), 1, 1e-6);
  EXPECT_NEAR(d(r, u), 0, 1e-6);
  EXPECT_NEAR(d(r, l), 0, 1e-6);
  EXPECT_NEAR(d(u, l), 0, 1e-6);
  // The box seen from above: half-extents 1.05 and 0.525 across, 0.525 along the light.
  EXPECT_NEAR(c.right_inverse_extent[3], 1.0f / 1.05f, 1e-5f);
  // The box is 1 wide in y, so the half-extent is 0.5 × 1.05 = 0.525. Footprints fall straight
  // below their corners and add no width.
  EXPECT_NEAR(c.up_inverse_extent[3], 1.0f / 0.525f, 1e-5f);
  EXPECT_NEAR(c.light_inverse_extent[3], 1.0f / 0.525f, 1e-5f);
}

// The box has three different side lengths, so values taken from the wrong axis show up.
TEST(FitShadowCamera, stores_the_model_rotation_and_the_up_axis_columns) {
  const Bounds3d box{{0, 0, 0}, {2, 4, 1}};
  const auto& z_up = model_orientation_columns[std::size_t(UpAxis::z)];
  const ShadowCamera c = fit_shadow_camera(box, {1, 0, 1}, 0.0f, 0.5f, z_up);
  EXPECT_FLOAT_EQ(c.model_rotation[0], std::cos(0.5f));
  EXPECT_FLOAT_EQ(c.model_rotation[1], std::sin(0.5f));
  // The last two components are the middle of the box in x and y, (0 + 2) / 2 and (0 + 4) / 2.
  // They are taken before the up-axis columns are applied, which would move the centre elsewhere.
  EXPECT_FLOAT_EQ(c.model_rotation[2], 1.0f);
  EXPECT_FLOAT_EQ(c.model_rotation[3], 2.0f);
  // The columns are stored unchanged, with 0 as the fourth component.
  EXPECT_EQ((Vec4{z_up[1][0], z_up[1][1], z_up[1][2], 0}), c.model_orientation_y);
  EXPECT_EQ((Vec4{z_up[2][0], z_up[2][1], z_up[2][2], 0}), c.model_orientation_z);
}

TEST(OrientedBounds, maps_the_box_through_the_up_axis) {
  const Bounds3d box{{0, 1, 2}, {1, 3, 6}};
  EXPECT_EQ(oriented_bounds(box, UpAxis::y), box);
  // Up axis z: columns (1, 0, 0), (0, 0, −1), (0, 1, 0), so world = (x, z, −y).
  const Bounds3d z = oriented_bounds(box, UpAxis::z);
  // The negated y range 1 to 3 becomes −3 to −1, so its ends change places. Mapping min and max
  // alone would give a box with min above max; they have to be sorted again per axis.
  EXPECT_EQ(z.min, (document::Vec3d{0, 2, -3}));
  EXPECT_EQ(z.max, (document::Vec3d{1, 6, -1}));
}

// The key decides whether cached shadow maps can be kept, so it must change with what alters them
// and stay equal for inputs that mean the same.
TEST(ShadowCacheKey, follows_lights_and_the_effective_environment_rotation) {
  const Bounds3d box{{0, 0, 0}, {1, 1, 1}};
  ShadowCacheInputs in;
  in.material_generation = 4;
  in.transform_generation = 5;
  in.lighting_scene = LightingScene3d::golden_bay;
  in.environment_rotation_degrees = 300;
  in.key = fit_shadow_camera(box, {1, 1, 1}, 0, 0, identity_columns);
  in.fill = fit_shadow_camera(box, {-1, 0.5f, 1}, 0, 0, identity_columns);
  const std::uint64_t base = shadow_cache_key(in);
  EXPECT_EQ(shadow_cache_key(in), base);

  // The variants are copies of the same inputs with one field changed, so a difference in the key
  // can be traced to that field.
  ShadowCacheInputs turned = in;
  turned.environment_rotation_degrees = 301;
  EXPECT_NE(shadow_cache_key(turned), base);
  // 660 − 360 = 300, the angle of the base inputs. Hashing the raw degrees would redraw the
  // shadows after a full turn.
  turned.environment_rotation_degrees = 660;  // the same angle once reduced
  EXPECT_EQ(shadow_cache_key(turned), base);

  ShadowCacheInputs moved = in;
  // A small change of the light direction gives a different fitted camera, and the key has to
  // notice it.
  moved.key = fit_shadow_camera(box, {1, 0.9f, 1}, 0, 0, identity_columns);
  EXPECT_NE(shadow_cache_key(moved), base);
  ShadowCacheInputs edited = in;
  edited.material_generation = 6;
  EXPECT_NE(shadow_cache_key(edited), base);
  ShadowCacheInputs custom = in;
  // A non-zero generation also drops the quarter turn of the built-in panorama, so the effective
  // angle changes from 30 to 300 degrees as well.
  custom.custom_environment_generation = 9;
  EXPECT_NE(shadow_cache_key(custom), base);
}

// The sum is reduced to one turn: 300 + 90 = 390 becomes 30, and −90 + 90 gives 0. The softbox
// scene gets no quarter turn, and a custom environment cancels it even when the selected scene is
// a panorama.
TEST(ShadowCacheKey, adds_ninety_degrees_only_for_built_in_panoramas) {
  struct Case {
    LightingScene3d scene;
    float rotation;
    bool custom;
    float expected;
  };
  for (const Case& c : {Case{LightingScene3d::golden_bay, 300, false, 30},
                        Case{LightingScene3d::golden_bay, 300, true, 300},
                        Case{LightingScene3d::studio_softbox, 300, false, 300},
                        Case{LightingScene3d::blue_photo_studio, -90, false, 0}}) {
    ShadowCacheInputs in;
    in.lighting_scene = c.scene;
    in.environment_rotation_degrees = c.rotation;
    // Left at its default, the generation means that no custom environment is in use; any non-zero
    // value would do here.
    if (c.custom) in.custom_environment_generation = 1;
    EXPECT_FLOAT_EQ(shadow_environment_angle(in), c.expected) << c.rotation;
  }
}

}  // namespace
}  // namespace korvaine::gpu_3d_renderer
