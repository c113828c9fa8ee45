#include "apps/korvaine/src/app/update/view_steps.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace korvaine::app {

namespace {

constexpr float two_pi = 2.0f * std::numbers::pi_v<float>;
constexpr float pi = std::numbers::pi_v<float>;

float clamp_pitch(float pitch) { return std::clamp(pitch, -pitch_limit_rad, pitch_limit_rad); }

}  // namespace

void zoom_view_about(DocumentView& view, float amount, std::optional<geometry::ScreenPoint> pointer) {
  const float old_zoom = view.zoom_factor;
  const float zoom = std::clamp(old_zoom * std::exp(0.002f * amount), min_zoom_factor, max_zoom_factor);
  view.zoom_factor = zoom;
  if (zoom <= 1.0f) {
    view.pan_x = 0.0f;
    view.pan_y = 0.0f;
    return;
  }
  if (!pointer) return;
  const float ratio = zoom / old_zoom;
  const auto [px, py] = *pointer;
  view.pan_x = px - ratio * (px - view.pan_x);
  view.pan_y = py - ratio * (py - view.pan_y);
}

std::optional<std::int64_t> wheel_folder_step(float amount, std::size_t file_count) {
  if (amount == 0.0f || std::isnan(amount) || file_count < 2) return std::nullopt;
  return amount < 0.0f ? 1 : -1;
}

float wrap_angle(float angle) {
  float r = std::fmod(angle, two_pi);
  if (r < 0.0f) r += two_pi;
  // A tiny negative remainder plus 2π rounds to 2π itself.
  if (!(r < two_pi)) r = 0.0f;
  return r;
}

float shortest_angle_difference(float target, float displayed) {
  return wrap_angle(target - displayed + pi) - pi;
}

Drag3d primary_drag_3d(bool command, bool shift, CameraMode3d camera, DragMode3d drag_mode) {
  if (command) return Drag3d::model_rotation;
  if (shift) return Drag3d::environment_rotation;
  if (camera == CameraMode3d::flight) return Drag3d::look;
  if (drag_mode == DragMode3d::rotate_model) return Drag3d::model_rotation;
  return Drag3d::orbit;
}

void apply_drag_3d(DocumentView& view, float& environment_rotation_degrees, Drag3d drag, float dx, float dy) {
  switch (drag) {
    case Drag3d::model_rotation:
      view.model_yaw_target_rad = wrap_angle(view.model_yaw_target_rad + drag_rad_per_point * dx);
      view.target_pitch_rad = clamp_pitch(view.target_pitch_rad + drag_rad_per_point * dy);
      break;
    case Drag3d::environment_rotation: {
      float degrees = std::fmod(environment_rotation_degrees - environment_degrees_per_point * dx, 360.0f);
      if (degrees < 0.0f) degrees += 360.0f;
      environment_rotation_degrees = degrees < 360.0f ? degrees : 0.0f;
      break;
    }
    case Drag3d::look:
    case Drag3d::orbit:
      view.target_yaw_rad = wrap_angle(view.target_yaw_rad - drag_rad_per_point * dx);
      view.target_pitch_rad = clamp_pitch(view.target_pitch_rad + drag_rad_per_point * dy);
      break;
  }
}

bool smooth_view(DocumentView& view, float dt) {
  const float k = 1.0f - std::exp(-18.0f * std::clamp(dt, 0.0f, 0.1f));
  const float yaw_d = shortest_angle_difference(view.target_yaw_rad, view.orbit_yaw_rad);
  const float pitch_d = view.target_pitch_rad - view.orbit_pitch_rad;
  const float model_d = shortest_angle_difference(view.model_yaw_target_rad, view.model_yaw_rad);
  if (std::abs(yaw_d) >= settle_threshold_rad) view.orbit_yaw_rad = wrap_angle(view.orbit_yaw_rad + k * yaw_d);
  view.orbit_pitch_rad += k * pitch_d;
  if (std::abs(yaw_d) < settle_threshold_rad && std::abs(pitch_d) < settle_threshold_rad) {
    view.orbit_yaw_rad = view.target_yaw_rad;
    view.orbit_pitch_rad = view.target_pitch_rad;
  }
  if (std::abs(model_d) >= settle_threshold_rad) {
    view.model_yaw_rad = wrap_angle(view.model_yaw_rad + k * model_d);
  } else {
    view.model_yaw_rad = view.model_yaw_target_rad;
  }
  return std::abs(yaw_d) >= settle_threshold_rad || std::abs(pitch_d) >= settle_threshold_rad ||
         std::abs(model_d) >= settle_threshold_rad;
}

bool fly(DocumentView& view, FlightKeys keys, float dt) {
  const int forward = int(keys.w) - int(keys.s);
  const int right = int(keys.d) - int(keys.a);
  if (forward == 0 && right == 0) return false;
  const float step = 0.35f * std::min(dt, 0.1f);
  const float y = view.orbit_yaw_rad, p = view.orbit_pitch_rad;
  const float f = step * float(forward), r = step * float(right);
  view.flight_position[0] += f * (-std::cos(p) * std::cos(y)) + r * (-std::sin(y));
  view.flight_position[1] += f * (-std::cos(p) * std::sin(y)) + r * std::cos(y);
  view.flight_position[2] += f * (-std::sin(p));
  return true;
}

}  // namespace korvaine::app
