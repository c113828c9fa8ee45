#include "apps/korvaine/src/gpu_3d_renderer/frame_uniforms.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "libs/base/key_hash.h"

namespace korvaine::gpu_3d_renderer {

namespace {

using document::LightType3d;
using document::SceneLight;

constexpr float pi = std::numbers::pi_v<float>;

float clamp_finite(float value, float low, float high, float fallback = 0.0f) {
  if (!std::isfinite(value)) return fallback;
  return std::clamp(value, low, high);
}

float srgb_to_linear(float c) {
  return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

Vec3 linear_tint(const document::Rgb8& tint) {
  return {srgb_to_linear(tint[0] / 255.0f), srgb_to_linear(tint[1] / 255.0f),
          srgb_to_linear(tint[2] / 255.0f)};
}

Vec4 with_w(const Vec3& v, float w) {
  return {v[0], v[1], v[2], w};
}

bool finite3(const Vec3& v) {
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

float length3(const Vec3& v) {
  return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

// Rotates (x, y) about z by `angle` around (px, py).
Vec3 rotate_about_z(const Vec3& v, float angle, float px = 0, float py = 0) {
  const float c = std::cos(angle), s = std::sin(angle);
  const float x = v[0] - px, y = v[1] - py;
  return {x * c - y * s + px, x * s + y * c + py, v[2]};
}

Vec3 orient(const std::array<Vec3, 3>& columns, const Vec3& v) {
  Vec3 out{};
  for (int i = 0; i < 3; ++i)
    out[i] = columns[0][i] * v[0] + columns[1][i] * v[1] + columns[2][i] * v[2];
  return out;
}

bool light_is_valid(const SceneLight& light) {
  if (!finite3(light.position) || !finite3(light.direction) || !finite3(light.color)) return false;
  if (!std::isfinite(light.intensity) || !(light.intensity > 0.0f)) return false;
  const LightType3d type = light.kind.type;
  if (type != LightType3d::Point && !(length3(light.direction) > 1e-6f)) return false;
  if (type == LightType3d::Spot && (!std::isfinite(light.kind.inner_cone_angle) ||
                                    !std::isfinite(light.kind.outer_cone_angle))) {
    return false;
  }
  return type == LightType3d::Directional || type == LightType3d::Point ||
         type == LightType3d::Spot;
}

PunctualLight pack_light(const SceneLight& light, const std::array<Vec3, 3>& columns,
                         float rotation, float pivot_x, float pivot_y) {
  PunctualLight out;
  const Vec3 position = rotate_about_z(orient(columns, light.position), rotation, pivot_x, pivot_y);
  Vec3 direction = rotate_about_z(orient(columns, light.direction), rotation);
  const float length = length3(direction);
  if (length > 1e-6f) {
    direction = {direction[0] / length, direction[1] / length, direction[2] / length};
  } else {
    direction = {0, 0, -1};  // a point light without a meaningful direction
  }
  const float kind = float(static_cast<std::uint32_t>(light.kind.type));
  const float range =
      light.has_range && std::isfinite(light.range) && light.range > 0.0f ? light.range : 0.0f;
  out.position_kind = with_w(position, kind);
  out.direction_range = with_w(direction, range);
  out.color_intensity = {std::max(light.color[0], 0.0f), std::max(light.color[1], 0.0f),
                         std::max(light.color[2], 0.0f), std::min(light.intensity, 1000000.0f)};
  if (light.kind.type == LightType3d::Spot) {
    const float outer = std::clamp(light.kind.outer_cone_angle, 0.0f, pi / 2);
    const float inner = std::clamp(light.kind.inner_cone_angle, 0.0f, outer);
    out.cone = {std::cos(inner), std::cos(outer), 0, 0};
  }
  return out;
}

const LightingPreset& preset_row(LightingScene3d scene, bool custom_environment) {
  const auto index = std::min<std::size_t>(static_cast<std::size_t>(scene), 10);
  return lighting_presets[custom_environment ? custom_hdr_preset_row : index];
}

std::array<std::uint8_t, 3> background_bytes(LightingScene3d scene) {
  return lighting_presets[std::min<std::size_t>(static_cast<std::size_t>(scene), 10)].background;
}

float exposure_multiplier(float ev) {
  return std::exp2(clamp_finite(ev, -8, 8));
}

}  // namespace

const std::array<LightingPreset, 12> lighting_presets = {{
    // studio_softbox
    {{-0.45f, -0.35f, 0.82f},
     {0.62f, 0.48f, 0.62f},
     {3.15f, 3.15f, 3.15f},
     {0.42f, 0.48f, 0.62f},
     {0.16f, 0.15f, 0.14f},
     {0.28f, 0.30f, 0.34f},
     1.35f,
     {24, 26, 29}},
    // light_tent
    {{-0.30f, -0.24f, 0.92f},
     {0.58f, 0.38f, 0.72f},
     {2.65f, 2.68f, 2.72f},
     {0.62f, 0.65f, 0.72f},
     {0.075f, 0.08f, 0.09f},
     {0.24f, 0.25f, 0.28f},
     1.65f,
     {40, 42, 46}},
    // overhead_spotlight
    {{0.04f, -0.08f, 0.996f},
     {-0.55f, 0.35f, 0.76f},
     {5.5f, 5.1f, 4.5f},
     {0.035f, 0.045f, 0.065f},
     {0.006f, 0.006f, 0.008f},
     {0.025f, 0.027f, 0.035f},
     0.28f,
     {6, 7, 9}},
    // warm_cool
    {{-0.78f, -0.18f, 0.60f},
     {0.72f, 0.34f, 0.60f},
     {4.2f, 2.75f, 1.55f},
     {0.34f, 0.62f, 1.15f},
     {0.025f, 0.035f, 0.06f},
     {0.16f, 0.13f, 0.12f},
     0.48f,
     {18, 20, 27}},
    // rim_light
    {{0.72f, 0.56f, 0.41f},
     {-0.38f, -0.62f, 0.69f},
     {3.8f, 4.35f, 5.2f},
     {0.10f, 0.08f, 0.07f},
     {0.008f, 0.009f, 0.012f},
     {0.045f, 0.052f, 0.07f},
     0.18f,
     {8, 9, 13}},
    // blue_photo_studio
    {{-0.79f, 0.60f, 0.16f}, {0.84f, -0.48f, 0.25f}, {}, {}, {}, {}, 1.35f, {24, 29, 39}},
    // christmas_photo_studio
    {{-0.795f, 0.593f, 0.11f}, {-0.263f, -0.855f, 0.447f}, {}, {}, {}, {}, 0.75f, {36, 35, 32}},
    // flower_road
    {{-0.57f, 0.50f, 0.65f}, {0, 0, 1}, {}, {}, {}, {}, 0.18f, {29, 35, 42}},
    // golden_bay
    {{-0.77f, 0.555f, 0.306f}, {0.125f, -0.943f, 0.309f}, {}, {}, {}, {}, 0.45f, {15, 21, 34}},
    // historic_cloister_passage
    {{-0.814f, 0.395f, 0.426f}, {-0.258f, 0.868f, 0.426f}, {}, {}, {}, {}, 1.5f, {30, 29, 26}},
    // authored_lights
    {{-0.45f, -0.35f, 0.82f},
     {0.62f, 0.48f, 0.62f},
     {},
     {},
     {0.025f, 0.025f, 0.025f},
     {0.025f, 0.025f, 0.025f},
     0.0f,
     {24, 26, 29}},
    // custom HDR environment (background: the selected preset's)
    {{-0.79f, 0.60f, 0.16f}, {0.84f, -0.48f, 0.25f}, {}, {}, {}, {}, 1.35f, {0, 0, 0}},
}};

const std::array<std::array<Vec3, 3>, 6> model_orientation_columns = {{
    {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}},    // y
    {{{1, 0, 0}, {0, -1, 0}, {0, 0, -1}}},  // negative_y
    {{{1, 0, 0}, {0, 0, -1}, {0, 1, 0}}},   // z
    {{{1, 0, 0}, {0, 0, 1}, {0, -1, 0}}},   // negative_z
    {{{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}}},   // x
    {{{0, -1, 0}, {1, 0, 0}, {0, 0, 1}}},   // negative_x
}};

std::uint32_t shadow_mode_code(ShadowQuality3d quality) {
  switch (quality) {
    case ShadowQuality3d::off:
      return 2;
    case ShadowQuality3d::hard:
      return 1;
    case ShadowQuality3d::soft_low:
      return 3;
    case ShadowQuality3d::soft_medium:
      return 4;
    case ShadowQuality3d::soft_high:
      return 0;
    case ShadowQuality3d::soft_ultra:
      return 5;
  }
  return 0;
}

bool is_hdr_preset(LightingScene3d scene) {
  const auto index = static_cast<std::size_t>(scene);
  return index >= 5 && index <= 9;
}

float environment_angle_degrees(const ViewSettings3d& settings, bool custom_environment) {
  float degrees = std::isfinite(settings.environment_rotation_degrees)
                      ? settings.environment_rotation_degrees
                      : 0.0f;
  if (is_hdr_preset(settings.lighting_scene) && !custom_environment) degrees += 90.0f;
  degrees = std::fmod(degrees, 360.0f);
  if (degrees < 0.0f) degrees += 360.0f;
  return degrees >= 360.0f ? 0.0f : degrees;
}

Camera lighting_uniforms(const FrameView3d& view, bool custom_environment, float aspect,
                         float radiance_scale) {
  const ViewSettings3d& s = view.settings;
  const OrbitState3d& orbit = view.orbit;
  Camera c;

  // Environment angle and preset values.
  const float angle = environment_angle_degrees(s, custom_environment) * pi / 180.0f;
  const LightingPreset& preset = preset_row(s.lighting_scene, custom_environment);
  Vec3 fill_direction = rotate_about_z(preset.fill_direction, angle);

  // Colours and softness.
  const Vec3 key_tint = linear_tint(s.key_light_tint);
  const Vec3 fill_tint = linear_tint(s.fill_light_tint);
  const float key_intensity = clamp_finite(s.key_light_intensity, 0, 4, 1);
  const float fill_intensity = clamp_finite(s.fill_light_intensity, 0, 4, 1);
  Vec3 key_color{}, fill_color{};
  for (int i = 0; i < 3; ++i) {
    key_color[i] = key_intensity * preset.key_color[i] * key_tint[i];
    fill_color[i] = fill_intensity * preset.fill_color[i] * fill_tint[i];
  }
  const float base_softness = std::clamp(preset.softness * 0.3f, 0.06f, 0.55f);
  const float key_softness = view.fixed_light ? 0.06f : base_softness;
  const float fill_softness = std::clamp(base_softness * 1.35f, 0.35f, 0.7f);
  const auto scene_index = static_cast<std::size_t>(s.lighting_scene);
  bool fill_casts_shadow = !custom_environment && (scene_index == 5 || scene_index == 6 ||
                                                   scene_index == 8 || scene_index == 9);

  // The estimate of a loaded custom HDR image.
  if (view.custom_light_estimate) {
    const LightEstimate& estimate = *view.custom_light_estimate;
    const Vec3 restored = fill_color;
    if (estimate.key.present) fill_color = {0, 0, 0};
    if (estimate.fill.present) {
      const Vec3 d = estimate.fill.direction;
      const Vec3 rotated = rotate_about_z({d[0], d[1], 0}, angle);
      fill_direction = {rotated[0], rotated[1], d[2]};
      fill_color = restored;
      if (custom_environment) fill_casts_shadow = true;
    }
  }
  const bool image_lighting = is_hdr_preset(s.lighting_scene) || custom_environment;

  // Camera frame.
  const float R = orbit.radius;
  const float cy = std::cos(orbit.yaw), sy = std::sin(orbit.yaw);
  const float cp = std::cos(orbit.pitch), sp = std::sin(orbit.pitch);
  const Vec3 right{-sy, cy, 0};
  const Vec3 up{-cy * sp, -sy * sp, cp};
  const Vec3 d{cy * cp, sy * cp, sp};
  const Vec3 forward{-d[0], -d[1], -d[2]};
  const float D = 3.0f * R;
  const Vec3& t = orbit.target;
  Vec3 eye{t[0] + D * d[0], t[1] + D * d[1], t[2] + D * d[2]};
  if (orbit.camera_offset) {
    const Vec3& o = *orbit.camera_offset;
    eye = {t[0] + R * o[0], t[1] + R * o[1], t[2] + R * o[2]};
  }
  const Vec3 center{eye[0] - D * d[0], eye[1] - D * d[1], eye[2] - D * d[2]};
  float ground_opacity = 0.0f;
  if (s.show_ground) {
    const float ratio = R > 0.0f ? (eye[2] - view.ground_base_height) / (0.75f * R) : 0.0f;
    const float h = clamp_finite(ratio, 0, 1);
    ground_opacity = h * h * (3.0f - 2.0f * h) * clamp_finite(s.ground_opacity, 0, 1);
  }
  const float ground_scale = clamp_finite(s.ground_size, 0.25f, 2.0f, 1.0f);
  const float ground_offset = clamp_finite(s.ground_height, -0.5f, 0.5f);
  const float ground_lift = R * ground_offset;
  const float zoom = std::isfinite(orbit.zoom) && orbit.zoom > 0.0f ? orbit.zoom : 1.0f;

  // Authored lights.
  const std::size_t up_index = std::min<std::size_t>(static_cast<std::size_t>(s.up_axis), 5);
  const auto& columns = model_orientation_columns[up_index];
  std::uint32_t light_count = 0;
  if (s.lighting_scene == LightingScene3d::authored_lights) {
    for (const SceneLight& light : view.lights) {
      if (light_count == max_authored_lights) break;
      if (!light_is_valid(light)) continue;
      c.authored_lights[light_count++] =
          pack_light(light, columns, orbit.model_rotation, t[0], t[1]);
    }
  }

  // The record.
  c.center_distance = with_w(center, D);
  c.right_tan_half_fov = with_w(right, 0.57735026f / zoom);
  c.up_aspect = with_w(up, aspect);
  c.forward_mode = with_w(forward, float(static_cast<std::uint32_t>(s.display_mode)));
  c.camera_position_projection = with_w(eye, float(static_cast<std::uint32_t>(s.projection)));
  c.shadow_center = view.key_shadow.center;
  c.shadow_right_inverse_extent = view.key_shadow.right_inverse_extent;
  c.shadow_up_inverse_extent = view.key_shadow.up_inverse_extent;
  c.shadow_light_inverse_extent = view.key_shadow.light_inverse_extent;
  c.fill_shadow_center = view.fill_shadow.center;
  c.fill_shadow_right_inverse_extent = view.fill_shadow.right_inverse_extent;
  c.fill_shadow_up_inverse_extent = view.fill_shadow.up_inverse_extent;
  c.fill_shadow_light_inverse_extent = view.fill_shadow.light_inverse_extent;
  c.ground_center_inverse_radius = {t[0], t[1], ground_opacity,
                                    R > 0.0f ? 1.0f / (1.9f * R * ground_scale) : 0.0f};
  c.ground_fade_softness = {clamp_finite(s.ground_fade, 0, 0.95f),
                            clamp_finite(s.ground_shadow_softness, 0.25f, 3.0f, 1.0f), 0, 0};
  c.viewport_offset = {view.viewport_offset[0], view.viewport_offset[1], ground_lift, ground_scale};
  c.lighting_fill_direction = with_w(fill_direction, 0);
  c.lighting_key_color = with_w(key_color, key_softness);
  c.lighting_fill_color = with_w(fill_color, fill_softness);
  c.lighting_ambient_low = with_w(preset.ambient_low, 0);
  c.lighting_ambient_high = with_w(preset.ambient_high, image_lighting ? 1.0f : 0.0f);
  const bool spotlight =
      !custom_environment && s.lighting_scene == LightingScene3d::overhead_spotlight;
  c.lighting_spot = {t[0], t[1], R > 0.0f ? 1.0f / R : 0.0f, spotlight ? 0.88f : 0.0f};
  c.lighting_shadow = {preset.softness, fill_softness / 0.3f, fill_casts_shadow ? 1.0f : 0.0f,
                       radiance_scale};
  c.model_rotation = {std::cos(orbit.model_rotation), std::sin(orbit.model_rotation), t[0], t[1]};
  c.model_orientation_x = with_w(columns[0], 0);
  c.model_orientation_y = with_w(columns[1], 0);
  c.model_orientation_z = with_w(columns[2], 0);
  const float raw_offset = std::isfinite(s.ground_height) ? s.ground_height : 0.0f;
  c.ground_translation = {t[0] - view.ground_origin[0], t[1] - view.ground_origin[1],
                          view.ground_base_height - raw_offset - ground_lift, 0};
  c.material_debug_view = {s.material_debug_view, 0, 0, shadow_mode_code(s.shadow_quality)};
  c.render_adjustments = {exposure_multiplier(s.exposure_ev),
                          clamp_finite(s.environment_intensity, 0, 8), angle,
                          custom_environment ? 1.0f : 0.0f};
  c.authored_light_count = {light_count, s.simple_shading ? 1u : 0u, 0, 0};
  return c;
}

ResolveParams resolve_params(const FrameView3d& view, const Camera& camera,
                             const ResolveInputs& inputs) {
  const ViewSettings3d& s = view.settings;
  ResolveParams r;
  const float multiplier = exposure_multiplier(s.exposure_ev);
  const float angle = environment_angle_degrees(s, inputs.custom_environment) * pi / 180.0f;
  const bool background = s.show_environment_background && inputs.panorama_available;
  r.exposure = {multiplier, background ? 1.0f : 0.0f,
                clamp_finite(s.environment_background_blur, 0, 5),
                inputs.radiance_scale * clamp_finite(s.environment_intensity, 0, 8)};
  r.right_tan = camera.right_tan_half_fov;
  r.up_aspect = camera.up_aspect;
  r.forward_projection = {camera.forward_mode[0], camera.forward_mode[1], camera.forward_mode[2],
                          camera.camera_position_projection[3]};
  r.viewport_rotation = {camera.viewport_offset[0], camera.viewport_offset[1], angle,
                         inputs.bloom_active ? 1.0f : 0.0f};
  r.resolve_flags = {inputs.custom_background_in_use ? 1.0f : 0.0f,
                     s.atmospheric_background ? 1.0f : 0.0f,
                     inputs.panorama_available ? 1.0f : 0.0f,
                     s.display_mode == DisplayMode3d::path_tracing ? 1.0f : 0.0f};

  r.atmosphere_key_direction = camera.shadow_light_inverse_extent;
  r.atmosphere_key_color = camera.lighting_key_color;
  const auto& key = camera.lighting_key_color;
  const bool key_lit = key[0] > 0.0f || key[1] > 0.0f || key[2] > 0.0f;
  if (!key_lit) {
    const std::uint32_t count =
        std::min<std::uint32_t>(camera.authored_light_count[0], max_authored_lights);
    for (std::uint32_t i = 0; i < count; ++i) {
      const PunctualLight& light = camera.authored_lights[i];
      if (light.position_kind[3] != 0.0f) continue;  // directional lights only
      const auto& dir = light.direction_range;
      const auto& col = light.color_intensity;
      r.atmosphere_key_direction = {-dir[0], -dir[1], -dir[2], 0};
      r.atmosphere_key_color = {col[0] * col[3], col[1] * col[3], col[2] * col[3], 0};
      break;
    }
  }
  r.atmosphere_fill_direction = camera.lighting_fill_direction;
  r.atmosphere_fill_color = camera.lighting_fill_color;
  const auto bytes = background_bytes(s.lighting_scene);
  for (int i = 0; i < 3; ++i) {
    r.atmosphere_base_color[i] = bytes[i] / 255.0f * 0.3f / multiplier;
    r.flat_background_color[i] = srgb_to_linear(bytes[i] / 255.0f);
  }
  return r;
}

std::uint64_t frame_inputs_hash(const FrameView3d& view, const Camera& camera,
                                const ResolveParams& resolve, const FrameRendererState& state,
                                std::uint32_t width_px, std::uint32_t height_px,
                                const FrameFlags& flags) {
  base::KeyHasher h;
  h.add(camera);
  h.add(resolve);
  h.add(state.scene_upload_id);
  h.add(state.transform_generation);
  h.add(std::array<std::uint32_t, 2>{width_px, height_px});
  h.add(state.sample_count);
  auto add_optional = [&h](const auto& value) {
    h.add(std::uint32_t(value.has_value()));
    if (value) h.add(*value);
  };
  add_optional(state.scene_pipeline_variant);
  add_optional(state.path_traced_output_id);
  h.add(state.resolve_source);
  add_optional(state.hdr_target_slot);
  add_optional(state.transparent_sort_direction);
  h.add(view.settings.culling);
  h.add(std::uint8_t(flags.refraction));
  h.add(flags.ssao_status);
  h.add(flags.bloom_status);
  return h.digest();
}

}  // namespace korvaine::gpu_3d_renderer
