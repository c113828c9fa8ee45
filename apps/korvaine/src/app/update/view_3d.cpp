#include "apps/korvaine/src/app/update/view_3d.h"

#include <algorithm>
#include <cmath>

namespace korvaine::app {

namespace {

float clamp_finite(float value, float lo, float hi, float fallback) {
  if (std::isnan(value)) return fallback;
  return std::clamp(value, lo, hi);
}

float wrap_degrees(float degrees) {
  if (!std::isfinite(degrees)) return 0.0f;
  float r = std::fmod(degrees, 360.0f);
  if (r < 0.0f) r += 360.0f;
  return r < 360.0f ? r : 0.0f;
}

}  // namespace

gpu_3d_renderer::ViewSettings3d view_settings_from_preferences(const Preferences& p) {
  gpu_3d_renderer::ViewSettings3d s;
  s.lighting_scene = p.default_lighting_scene_3d;
  s.key_light_intensity = p.key_light_intensity_3d;
  s.fill_light_intensity = p.fill_light_intensity_3d;
  s.key_light_tint = p.key_light_tint_3d;
  s.fill_light_tint = p.fill_light_tint_3d;
  s.exposure_ev = p.exposure_ev_3d;
  s.environment_intensity = p.environment_intensity_3d;
  s.environment_rotation_degrees = p.environment_rotation_degrees_3d;
  s.environment_background_blur = p.environment_background_blur_3d;
  s.show_environment_background = p.show_environment_background_3d;
  s.atmospheric_background = p.atmospheric_background_3d;
  s.bloom = p.bloom_3d;
  s.shadow_quality = p.shadow_quality_3d;
  s.simple_shading = p.shading_mode_3d == ShadingMode3d::simple;
  s.msaa_samples = p.msaa_samples_3d;
  s.show_ground = p.show_ground_3d;
  s.ground_height = p.ground_height_3d;
  s.ground_size = p.ground_size_3d;
  s.ground_opacity = p.ground_opacity_3d;
  s.ground_fade = p.ground_fade_3d;
  s.ground_roughness = p.ground_roughness_3d;
  s.ground_shadow_softness = p.ground_shadow_softness_3d;
  return s;
}

Scene3dDecision decide_3d_painting(const Renderer3dQueries* renderer, DisplayMode3d mode, bool has_atlases,
                                   const std::function<std::optional<std::string>()>& poll_preparation,
                                   Scene3dStatus& status) {
  if (!has_atlases) return {Scene3dPaint::nothing, false};
  const bool stale = renderer && renderer->resolve_bind_group_stale();
  if (mode == DisplayMode3d::path_tracing) {
    if (!stale) {
      if (status.path_tracing_status) return {Scene3dPaint::secondary_callback, true};
      return {Scene3dPaint::scene, false};
    }
    status.path_tracing_status = poll_preparation ? poll_preparation() : std::nullopt;
    const bool polled = status.path_tracing_status.has_value();
    if (!status.path_tracing_status) {
      status.path_tracing_status = renderer->scene_shaders_compiling() ? compiling_path_tracing_shaders_text
                                                                        : preparing_for_rendering_text;
    }
    if (polled) {
      status.model_preparing = true;
      return {Scene3dPaint::secondary_callback, true};
    }
    return {Scene3dPaint::scene, false};
  }
  if (!renderer) return {Scene3dPaint::scene, false};
  if (stale) {
    status.model_preparing = true;
    status.model_shaders_compiling = status.model_shaders_compiling || renderer->scene_shaders_compiling();
  }
  if (renderer->scene_upload_outdated()) return {Scene3dPaint::secondary_callback, true};
  // The frame that binds the scene draws it after this update has shown the preparation
  // overlay; the next frame takes the overlay away, or it would stay on an idle window.
  return {Scene3dPaint::scene, stale};
}

Frame3dParameters frame_3d_parameters(const ViewerState& state, const ImageExportOptions* pending_export) {
  const Preferences& p = state.preferences;
  const DocumentView& v = state.view;
  Frame3dParameters f;
  f.camera = {.yaw_rad = v.orbit_yaw_rad,
              .pitch_rad = v.orbit_pitch_rad,
              .model_yaw_rad = v.model_yaw_rad,
              .zoom = v.zoom_factor,
              .pan = {v.pan_x, v.pan_y},
              .camera_mode = v.camera_mode,
              .flight_position = std::nullopt,
              .projection = state.projection};
  if (v.camera_mode == CameraMode3d::flight) f.camera.flight_position = v.flight_position;
  if (state.current_path) {
    if (auto it = p.model_up_axes.find(*state.current_path); it != p.model_up_axes.end()) f.camera.up_axis = it->second;
  }
  f.settings = view_settings_from_preferences(p);
  f.settings.display_mode = state.display_mode;
  f.settings.lighting_scene = state.lighting_scene;
  f.settings.up_axis = f.camera.up_axis;
  f.settings.projection = state.projection;
  f.settings.culling = state.culling;
  f.settings.material_debug_view = state.material_channel;
  if (state.pending_shadow_change) f.settings.shadow_quality = *state.pending_shadow_change;
  f.settings.exposure_ev = clamp_finite(p.exposure_ev_3d, -4.0f, 4.0f, 0.0f);
  f.settings.environment_intensity = clamp_finite(p.environment_intensity_3d, 0.0f, 4.0f, 1.0f);
  f.settings.environment_rotation_degrees = wrap_degrees(p.environment_rotation_degrees_3d);
  f.settings.environment_background_blur = clamp_finite(p.environment_background_blur_3d, 0.0f, 5.0f, 0.0f);
  f.animation_playing = state.animation_playing;
  f.still_view = !state.view_change_time && !state.animation_playing;
  f.sample_count = msaa_sample_count(p.msaa_samples_3d);
  if (pending_export) {
    f.settings.show_ground = pending_export->include_ground_plane;
    const bool keeps_alpha =
        pending_export->format == ExportFormat::png || pending_export->format == ExportFormat::open_exr;
    if (pending_export->transparent_background && keeps_alpha) {
      f.settings.show_environment_background = false;
      f.settings.atmospheric_background = false;
    }
  }
  return f;
}

}  // namespace korvaine::app
