/*
 * Checks the plain values that are handed to the shaders, without any GPU device. A FrameView3d
 * goes through lighting_uniforms to become a Camera; resolve_params then takes that same view and
 * Camera to fill the ResolveParams, and frame_inputs_hash condenses them, together with the
 * renderer state, size and flags, into one number. Most checks are tables whose cases each start
 * from a fresh base_view, so no case sees the change of another. Expected numbers are written out
 * from the view's radius, target and settings, so changing base_view shifts many of them.
 */
#include "apps/korvaine/src/gpu_3d_renderer/frame_uniforms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <vector>

namespace korvaine::gpu_3d_renderer {
namespace {

using document::LightType3d;
using document::SceneLight;

// Feed the cases in which a setting or light that is not finite must fall back or be dropped
// before it reaches a uniform.
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float degree = 3.14159265f / 180.0f;

// The target has three different coordinates, so swapped axes show up in the results. The radius
// of 2 is a factor in the expected eye distance, ground height and ground radius below, and z is
// the height axis.
FrameView3d base_view() {
  FrameView3d view;
  view.orbit.target = {1, 2, 3};
  view.orbit.radius = 2;
  view.orbit.yaw = -60 * degree;
  view.orbit.pitch = 15 * degree;
  return view;
}

// Intensity is 2 and not 1, so a result that forgets to multiply by it comes out wrong. By default
// the light points down, along negative z.
SceneLight light(LightType3d type, Vec3 position = {0, 0, 0}, Vec3 direction = {0, 0, -1}) {
  SceneLight l;
  l.kind.type = type;
  l.position = position;
  l.direction = direction;
  l.intensity = 2.0f;
  return l;
}

TEST(FrameUniforms, environment_angle) {
  struct Case {
    LightingScene3d scene;
    float rotation;
    bool custom;
    float degrees;
  };
  // Built-in panorama scenes add 90 degrees to the setting, then the sum is wrapped into 0 up to
  // but not including 360: -30 + 90 = 60, 300 + 90 = 390 becomes 30, and 270 + 90 = 360 becomes 0.
  // A custom environment or a studio scene gets no offset, so -30 wraps to 330. NaN counts as 0.
  const Case cases[] = {
      {LightingScene3d::golden_bay, -30, false, 60},
      {LightingScene3d::golden_bay, -30, true, 330},
      {LightingScene3d::studio_softbox, -30, false, 330},
      {LightingScene3d::blue_photo_studio, 300, false, 30},
      {LightingScene3d::historic_cloister_passage, 270, false, 0},
      {LightingScene3d::light_tent, nan, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.scene) << " " << c.rotation << " " << c.custom);
    FrameView3d view = base_view();
    view.settings.lighting_scene = c.scene;
    view.settings.environment_rotation_degrees = c.rotation;
    EXPECT_NEAR(environment_angle_degrees(view.settings, c.custom), c.degrees, 1e-4f);
    const Camera camera = lighting_uniforms(view, c.custom, 1.5f, 1.0f);
    // The uniform holds the same angle in radians, with the custom flag in the slot beside it.
    EXPECT_NEAR(camera.render_adjustments[2], c.degrees * degree, 1e-5f);
    EXPECT_EQ(camera.render_adjustments[3], c.custom ? 1.0f : 0.0f);
  }
}

// Each case changes a few settings on a fresh view and checks only the uniform slots that those
// settings drive. The aspect argument is 1.5 throughout, which the camera frame case reads back.
TEST(FrameUniforms, settings_table) {
  struct Case {
    const char* name;
    std::function<void(FrameView3d&)> change;
    std::function<void(const Camera&)> check;
  };
  // Exposure is 2 to the power of the EV, held to 1/256 up to 256, which is EV -8 to 8; EV 12
  // would otherwise give 4096. The key colour is 3.15 times the key intensity: NaN counts as 1,
  // and 9 is cut to 4, giving 12.6.
  const Case cases[] = {
      {"EV 12 clamps to 256", [](FrameView3d& v) { v.settings.exposure_ev = 12; },
       [](const Camera& c) { EXPECT_FLOAT_EQ(c.render_adjustments[0], 256.0f); }},
      {"EV -20 clamps to 1/256", [](FrameView3d& v) { v.settings.exposure_ev = -20; },
       [](const Camera& c) { EXPECT_FLOAT_EQ(c.render_adjustments[0], 1.0f / 256.0f); }},
      {"key intensity NaN behaves as 1",
       [](FrameView3d& v) { v.settings.key_light_intensity = nan; },
       [](const Camera& c) { EXPECT_FLOAT_EQ(c.lighting_key_color[0], 3.15f); }},
      {"key intensity 9 behaves as 4", [](FrameView3d& v) { v.settings.key_light_intensity = 9; },
       [](const Camera& c) { EXPECT_FLOAT_EQ(c.lighting_key_color[0], 3.15f * 4); }},
      {"fill tint black",
       [](FrameView3d& v) {
         // A zero tint must turn the fill fully black, hence the exact comparison and not a
         // tolerance.
         v.settings.fill_light_tint = {0, 0, 0};
       },
       [](const Camera& c) { EXPECT_EQ(c.lighting_fill_color[0], 0.0f); }},
      {"overhead spotlight",
       [](FrameView3d& v) { v.settings.lighting_scene = LightingScene3d::overhead_spotlight; },
       [](const Camera& c) { EXPECT_FLOAT_EQ(c.lighting_spot[3], 0.88f); }},
      {"studio has no spot", [](FrameView3d&) {},
       [](const Camera& c) {
         // The fourth slots carry scalars next to the colours. The key's is 1.35 × 0.3 = 0.405,
         // the fill's is that product times 1.35 again, 0.54675. The spot slot is 0 here and 0.88
         // under overhead_spotlight.
         EXPECT_EQ(c.lighting_spot[3], 0.0f);
         EXPECT_FLOAT_EQ(c.lighting_key_color[3], 1.35f * 0.3f);
         EXPECT_FLOAT_EQ(c.lighting_fill_color[3], 0.405f * 1.35f);
         EXPECT_EQ(c.lighting_shadow[2], 0.0f);
         EXPECT_EQ(c.lighting_ambient_high[3], 0.0f);
       }},
      {"authored lights without lights",
       [](FrameView3d& v) { v.settings.lighting_scene = LightingScene3d::authored_lights; },
       [](const Camera& c) {
         // With an empty light list the preset brings no key or fill of its own, so all that is
         // left is the weak ambient of 0.025 and the 0.06 in the key's fourth slot.
         EXPECT_FLOAT_EQ(c.lighting_key_color[3], 0.06f);
         EXPECT_EQ(c.lighting_key_color[0], 0.0f);
         EXPECT_EQ(c.lighting_fill_color[0], 0.0f);
         EXPECT_FLOAT_EQ(c.lighting_ambient_low[0], 0.025f);
         EXPECT_FLOAT_EQ(c.lighting_ambient_high[2], 0.025f);
         EXPECT_EQ(c.authored_light_count[0], 0u);
       }},
      {"fixed light (About box)", [](FrameView3d& v) { v.fixed_light = true; },
       [](const Camera& c) { EXPECT_FLOAT_EQ(c.lighting_key_color[3], 0.06f); }},
      {"golden bay lights by image and casts fill shadows",
       [](FrameView3d& v) { v.settings.lighting_scene = LightingScene3d::golden_bay; },
       [](const Camera& c) {
         // The 1 here selects image lighting, and the studio key must then be black or the scene
         // would be lit twice. The fill shadow is decided per scene: flower_road below is a
         // panorama scene as well, yet has none.
         EXPECT_EQ(c.lighting_ambient_high[3], 1.0f);
         EXPECT_EQ(c.lighting_shadow[2], 1.0f);
         EXPECT_EQ(c.lighting_key_color[0], 0.0f);
       }},
      {"flower road has no fill shadow",
       [](FrameView3d& v) { v.settings.lighting_scene = LightingScene3d::flower_road; },
       [](const Camera& c) { EXPECT_EQ(c.lighting_shadow[2], 0.0f); }},
      {"shadow mode codes",
       [](FrameView3d& v) { v.settings.shadow_quality = ShadowQuality3d::off; },
       [](const Camera& c) { EXPECT_EQ(c.material_debug_view[3], 2u); }},
      {"ground fades out when the eye is at the ground",
       [](FrameView3d& v) {
         // At pitch 0 the eye is at the target's height, 3. With the ground also at 3 it is seen
         // edge-on, so its opacity must come out as 0.
         v.orbit.pitch = 0;
         v.ground_base_height = 3;  // the target's height
       },
       [](const Camera& c) { EXPECT_NEAR(c.ground_center_inverse_radius[2], 0.0f, 1e-6f); }},
      {"ground opaque from above", [](FrameView3d& v) { v.orbit.pitch = 80 * degree; },
       [](const Camera& c) {
         // Seen from 80 degrees up the ground is fully opaque. Its radius is 1.9 times the view
         // radius of 2, so the inverse is 1 / 3.8, about 0.263.
         EXPECT_FLOAT_EQ(c.ground_center_inverse_radius[2], 1.0f);
         EXPECT_FLOAT_EQ(c.ground_center_inverse_radius[3], 1.0f / (1.9f * 2));
       }},
      {"ground off", [](FrameView3d& v) { v.settings.show_ground = false; },
       [](const Camera& c) { EXPECT_EQ(c.ground_center_inverse_radius[2], 0.0f); }},
      {"ground settings clamp",
       [](FrameView3d& v) {
         // All four values lie outside their ranges. Height 3 is cut to 0.5 and then scaled by the
         // radius of 2 to give 1; size 9 becomes 2, fade 2 becomes 0.95, and softness 0 is raised
         // to 0.25.
         v.settings.ground_height = 3;
         v.settings.ground_size = 9;
         v.settings.ground_fade = 2;
         v.settings.ground_shadow_softness = 0;
       },
       [](const Camera& c) {
         EXPECT_FLOAT_EQ(c.viewport_offset[2], 2 * 0.5f);
         EXPECT_FLOAT_EQ(c.viewport_offset[3], 2.0f);
         EXPECT_FLOAT_EQ(c.ground_fade_softness[0], 0.95f);
         EXPECT_FLOAT_EQ(c.ground_fade_softness[1], 0.25f);
       }},
      {"camera frame",
       [](FrameView3d& v) {
         // With yaw and pitch at 0 the eye sits on the positive x side of the target, 6 away,
         // which is three times the radius. It looks along negative x with positive y to its
         // right.
         v.orbit.yaw = 0;
         v.orbit.pitch = 0;
         v.orbit.zoom = 2;
       },
       [](const Camera& c) {
         EXPECT_EQ(c.camera_position_projection, (Vec4{1 + 6, 2, 3, 0}));
         EXPECT_EQ(c.center_distance, (Vec4{1, 2, 3, 6}));
         EXPECT_NEAR(c.right_tan_half_fov[1], 1.0f, 1e-6f);
         // Zoom 2 halves the tangent of the half field of view, 0.577 (30 degrees) to 0.289, and
         // leaves the eye where it was.
         EXPECT_FLOAT_EQ(c.right_tan_half_fov[3], 0.57735026f / 2);
         EXPECT_NEAR(c.forward_mode[0], -1.0f, 1e-6f);
         EXPECT_FLOAT_EQ(c.up_aspect[3], 1.5f);
       }},
      {"explicit camera offset",
       [](FrameView3d& v) {
         // An explicit offset replaces the one from yaw and pitch and is measured in radii: z is 3
         // + 1 × 2 = 5.
         v.orbit.camera_offset = Vec3{0, 0, 1};
       },
       [](const Camera& c) { EXPECT_EQ(c.camera_position_projection[2], 3.0f + 2.0f); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameView3d view = base_view();
    c.change(view);
    c.check(lighting_uniforms(view, false, 1.5f, 1.0f));
  }
}

// Filtering, clean-up and the limit of 8 are checked on one list. The kept lights are packed
// without gaps, so the point light at index 3 lands in slot 0 and the spot at index 4 in slot 1.
TEST(FrameUniforms, authored_lights) {
  std::vector<SceneLight> lights;
  lights.push_back(light(LightType3d::Point));
  lights.back().intensity = 0;                                              // skipped
  lights.push_back(light(LightType3d::Point, {inf, 0, 0}));                 // skipped
  lights.push_back(light(LightType3d::Directional, {0, 0, 0}, {0, 0, 0}));  // skipped
  lights.push_back(light(LightType3d::Point, {0, 0, 0}, {0, 0, 0}));  // kept, direction (0, 0, -1)
  // The direction has length 2 and must come out with length 1.
  lights.push_back(light(LightType3d::Spot, {1, 1, 1}, {0, 0, -2}));
  // The inner angle is wider than the outer one, so it is pulled in to 0.5 and both cone slots
  // hold cos(0.5), about 0.878.
  lights.back().kind.inner_cone_angle = 1.0f;
  lights.back().kind.outer_cone_angle = 0.5f;
  lights.push_back(light(LightType3d::Spot));
  lights.back().kind.outer_cone_angle = nan;  // skipped
  // Nine more bring the usable lights to 11, and only the first 8 are taken: the point, the spot
  // and six of these.
  for (int i = 0; i < 9; ++i) lights.push_back(light(LightType3d::Directional));
  // Index 4 is the spot. Negative colour parts become 0 while parts above 1 are kept, and an
  // intensity of 5,000,000 is cut to 1,000,000.
  lights[4].color = {-1, 0.5f, 2};
  lights[4].intensity = 5e6f;
  lights[4].has_range = 1;
  lights[4].range = 7;

  FrameView3d view = base_view();
  view.settings.lighting_scene = LightingScene3d::authored_lights;
  view.lights = lights;
  const Camera c = lighting_uniforms(view, false, 1, 1);
  EXPECT_EQ(c.authored_light_count[0], 8u);
  const PunctualLight& point = c.authored_lights[0];
  // The fourth slot tells the shader the kind of light: 0 directional, 1 point, 2 spot.
  EXPECT_EQ(point.position_kind[3], 1.0f);
  // The fourth slot is the range; 0 stands for a light without one, such as this point light.
  EXPECT_EQ(point.direction_range, (Vec4{0, 0, -1, 0}));
  const PunctualLight& spot = c.authored_lights[1];
  EXPECT_EQ(spot.position_kind, (Vec4{1, 1, 1, 2}));
  EXPECT_FLOAT_EQ(spot.cone[0], std::cos(0.5f));
  EXPECT_FLOAT_EQ(spot.cone[1], std::cos(0.5f));
  EXPECT_EQ(spot.direction_range, (Vec4{0, 0, -1, 7}));
  EXPECT_EQ(spot.color_intensity, (Vec4{0, 0.5f, 2, 1000000}));
  for (int i = 2; i < 8; ++i) EXPECT_EQ(c.authored_lights[i].position_kind[3], 0.0f) << i;

  // Without the authored_lights preset no light is taken.
  view.settings.lighting_scene = LightingScene3d::studio_softbox;
  EXPECT_EQ(lighting_uniforms(view, false, 1, 1).authored_light_count[0], 0u);
}

TEST(FrameUniforms, lights_follow_the_up_axis_and_model_rotation) {
  std::vector<SceneLight> lights = {light(LightType3d::Point, {1, 0, 0}, {0, 1, 0})};
  FrameView3d view = base_view();
  // The pivot is at the origin and there is no model rotation yet, so this first half tests the up
  // axis alone.
  view.orbit.target = {0, 0, 0};
  view.settings.lighting_scene = LightingScene3d::authored_lights;
  view.settings.up_axis = UpAxis::x;  // stored x → world y, stored y → world −x
  view.lights = lights;
  Camera c = lighting_uniforms(view, false, 1, 1);
  EXPECT_EQ(c.authored_lights[0].position_kind, (Vec4{0, 1, 0, 1}));
  EXPECT_EQ(c.authored_lights[0].direction_range, (Vec4{-1, 0, 0, 0}));
  // The position turns about the target after the up axis is applied: (0, 1, 0) less the pivot is
  // (-1, 1, 0), a quarter turn about z makes it (-1, -1, 0), and adding the pivot gives (0, -1,
  // 0). The direction turns without the pivot, from (-1, 0, 0) to (0, -1, 0).
  view.orbit.model_rotation = 90 * degree;
  view.orbit.target = {1, 0, 0};  // the pivot
  c = lighting_uniforms(view, false, 1, 1);
  EXPECT_NEAR(c.authored_lights[0].position_kind[0], 0.0f, 1e-6f);
  EXPECT_NEAR(c.authored_lights[0].position_kind[1], -1.0f, 1e-6f);
  EXPECT_NEAR(c.authored_lights[0].direction_range[1], -1.0f, 1e-6f);
}

TEST(FrameUniforms, up_axis_rows) {
  struct Case {
    UpAxis axis;
    Vec3 x, y, z;
  };
  // Each row lists where the stored x, y and z axes end up. The named axis lands on positive y
  // each time, so for negative_z the stored z goes to (0, -1, 0). All six are pure rotations; a
  // mirrored row would turn the model inside out.
  const Case cases[] = {
      {UpAxis::y, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
      {UpAxis::negative_y, {1, 0, 0}, {0, -1, 0}, {0, 0, -1}},
      {UpAxis::z, {1, 0, 0}, {0, 0, -1}, {0, 1, 0}},
      {UpAxis::negative_z, {1, 0, 0}, {0, 0, 1}, {0, -1, 0}},
      {UpAxis::x, {0, 1, 0}, {-1, 0, 0}, {0, 0, 1}},
      {UpAxis::negative_x, {0, -1, 0}, {1, 0, 0}, {0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.axis));
    FrameView3d view = base_view();
    view.settings.up_axis = c.axis;
    const Camera camera = lighting_uniforms(view, false, 1, 1);
    EXPECT_EQ(camera.model_orientation_x, (Vec4{c.x[0], c.x[1], c.x[2], 0}));
    EXPECT_EQ(camera.model_orientation_y, (Vec4{c.y[0], c.y[1], c.y[2], 0}));
    EXPECT_EQ(camera.model_orientation_z, (Vec4{c.z[0], c.z[1], c.z[2], 0}));
  }
}

TEST(FrameUniforms, custom_environment_and_light_estimate) {
  FrameView3d view = base_view();
  view.settings.lighting_scene = LightingScene3d::studio_softbox;
  // The custom flag overrides the scene chosen in the settings: studio_softbox is still selected,
  // yet its key is black and image lighting is on. Without an estimate there is no fill light to
  // cast a shadow.
  Camera c = lighting_uniforms(view, true, 1, 1);
  EXPECT_EQ(c.lighting_key_color[0], 0.0f);  // the custom row has no studio colours
  EXPECT_EQ(c.lighting_ambient_high[3], 1.0f);
  EXPECT_EQ(c.lighting_shadow[2], 0.0f);
  EXPECT_FLOAT_EQ(c.lighting_shadow[0], 1.35f);

  // An estimated fill switches the fill shadow on. Its direction follows the environment's
  // rotation: 90 degrees about z takes (1, 0, 0.5) to (0, 1, 0.5), with the height unchanged and
  // the length not normalised.
  view.custom_light_estimate = LightEstimate{.fill = {.present = 1, .direction = {1, 0, 0.5f}}};
  view.settings.environment_rotation_degrees = 90;
  c = lighting_uniforms(view, true, 1, 1);
  EXPECT_EQ(c.lighting_shadow[2], 1.0f);
  EXPECT_NEAR(c.lighting_fill_direction[0], 0.0f, 1e-6f);
  EXPECT_NEAR(c.lighting_fill_direction[1], 1.0f, 1e-6f);
  EXPECT_FLOAT_EQ(c.lighting_fill_direction[2], 0.5f);
}

TEST(FrameUniforms, resolve_params) {
  // The point light comes first on purpose for the check below: the atmosphere's key must pass
  // over it and take the directional one.
  std::vector<SceneLight> lights = {light(LightType3d::Point),
                                    light(LightType3d::Directional, {0, 0, 0}, {0, 0, -1})};
  lights[1].color = {0.5f, 1, 1};
  FrameView3d view = base_view();
  view.settings.lighting_scene = LightingScene3d::authored_lights;
  view.settings.exposure_ev = 1;
  view.settings.show_environment_background = true;
  view.settings.environment_background_blur = 9;
  view.settings.display_mode = DisplayMode3d::path_tracing;
  view.lights = lights;
  const Camera camera = lighting_uniforms(view, false, 1, 1);
  ResolveParams r = resolve_params(view, camera, {.panorama_available = true, .radiance_scale = 2});
  // In order: 2 to the power of EV 1, the background switched on, the blur of 9 cut to 5, and the
  // radiance scale of 2.
  EXPECT_EQ(r.exposure, (Vec4{2, 1, 5, 2}));
  EXPECT_EQ(r.resolve_flags, (Vec4{0, 0, 1, 1}));
  EXPECT_EQ(r.right_tan, camera.right_tan_half_fov);
  // No key colour: the first directional authored light is the atmosphere's key.
  EXPECT_EQ(r.atmosphere_key_direction, (Vec4{0, 0, 1, 0}));
  EXPECT_EQ(r.atmosphere_key_color, (Vec4{1, 2, 2, 0}));
  // Two different treatments of the same colour byte 24: the atmosphere's base scales 24/255
  // linearly to about 0.0141, while the flat background is converted from sRGB to linear light,
  // about 0.0091.
  EXPECT_FLOAT_EQ(r.atmosphere_base_color[0], 24 / 255.0f * 0.3f / 2);
  EXPECT_NEAR(r.flat_background_color[0], 0.009134f, 1e-5f);

  view.settings.lighting_scene = LightingScene3d::studio_softbox;
  view.settings.display_mode = DisplayMode3d::textured_fill;
  // The Camera has to be computed again after the scene changes, because resolve_params reads the
  // key light from it.
  const Camera studio = lighting_uniforms(view, false, 1, 1);
  r = resolve_params(view, studio, {.panorama_available = false, .bloom_active = true});
  EXPECT_EQ(r.exposure[1], 0.0f);  // background asked for but no panorama
  EXPECT_EQ(r.resolve_flags[3], 0.0f);
  EXPECT_EQ(r.viewport_rotation[3], 1.0f);
  // The studio has a key colour of its own, so it is passed through and the authored lights, still
  // in the view, are not consulted.
  EXPECT_EQ(r.atmosphere_key_color, studio.lighting_key_color);
}

TEST(FrameUniforms, simple_shading_reaches_the_shader_as_a_flag) {
  FrameView3d view = base_view();
  view.settings.lighting_scene = LightingScene3d::golden_bay;
  // The flag travels in the second slot of the light count vector, so it must stay 0 by default
  // and leave the count itself alone.
  EXPECT_EQ(lighting_uniforms(view, false, 1, 1).authored_light_count[1], 0u);
  view.settings.simple_shading = true;
  EXPECT_EQ(lighting_uniforms(view, false, 1, 1).authored_light_count[1], 1u);
}

// If an input were left out of the hash, a change to it would give the same number as before, and
// code comparing hashes would take the frame for unchanged. Each case therefore alters exactly one
// input; a new input needs a case of its own here.
TEST(FrameUniforms, frame_inputs_hash_changes_with_every_input) {
  struct Inputs {
    FrameView3d view = base_view();
    Camera camera;
    ResolveParams resolve;
    FrameRendererState state;
    std::uint32_t width = 640, height = 480;
    FrameFlags flags;
  };
  auto hash = [](const Inputs& in) {
    return frame_inputs_hash(in.view, in.camera, in.resolve, in.state, in.width, in.height,
                             in.flags);
  };
  struct Case {
    const char* name;
    std::function<void(Inputs&)> change;
  };
  // The variant case sets 0, the value most easily confused with an absent one, so presence itself
  // has to enter the hash.
  const Case cases[] = {
      {"camera", [](Inputs& in) { in.camera.ground_fade_softness[2] = 0.25f; }},
      {"resolve", [](Inputs& in) { in.resolve.exposure[0] = 2; }},
      {"scene upload", [](Inputs& in) { in.state.scene_upload_id = 7; }},
      {"transforms", [](Inputs& in) { in.state.transform_generation = 3; }},
      {"width", [](Inputs& in) { in.width = 641; }},
      {"height", [](Inputs& in) { in.height = 481; }},
      {"sample count", [](Inputs& in) { in.state.sample_count = 4; }},
      {"pipeline variant present", [](Inputs& in) { in.state.scene_pipeline_variant = 0; }},
      {"path-traced output", [](Inputs& in) { in.state.path_traced_output_id = 1; }},
      {"resolve source", [](Inputs& in) { in.state.resolve_source = 1; }},
      {"HDR targets", [](Inputs& in) { in.state.hdr_target_slot = 2; }},
      {"sort direction",
       [](Inputs& in) {
         in.state.transparent_sort_direction = Vec3{0, 0, 1};
       }},
      {"culling", [](Inputs& in) { in.view.settings.culling = CullingMode3d::none; }},
      {"refraction", [](Inputs& in) { in.flags.refraction = true; }},
      {"SSAO status", [](Inputs& in) { in.flags.ssao_status = 1; }},
      {"bloom status", [](Inputs& in) { in.flags.bloom_status = 1; }},
  };
  const Inputs base;
  const std::uint64_t reference = hash(base);
  EXPECT_EQ(hash(Inputs{}), reference);  // equal inputs, equal hashes
  // Starts with the reference hash, then collects one hash per case. Comparing only with the
  // reference would miss two inputs that are mixed in the same way, such as an upload id and a
  // generation counter that cannot be told apart.
  std::set<std::uint64_t> seen = {reference};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inputs changed;
    c.change(changed);
    const std::uint64_t h = hash(changed);
    EXPECT_NE(h, reference);
    EXPECT_TRUE(seen.insert(h).second);
    // Hashing the same object again must give the same number, so nothing that varies between
    // calls may enter it.
    EXPECT_EQ(hash(changed), h);
  }
  // A present value differs from the same value absent and from another present value.
  Inputs one, two;
  one.state.scene_pipeline_variant = 1;
  two.state.scene_pipeline_variant = 2;
  EXPECT_NE(hash(one), hash(two));
}

}  // namespace
}  // namespace korvaine::gpu_3d_renderer
