// The pure steps of the central view's input: the wheel (zoom about the pointer, or the folder
// step it asks for), the drags of a 3D scene (model rotation, environment rotation, flight look,
// orbit), the smoothing of the displayed orbit towards its target and the flight keys. Each step
// changes a DocumentView (and for the environment drag a preference value) and nothing else;
// the central view calls them with ImGui's input. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "apps/korvaine/src/app/state/viewer_state.h"
#include "apps/korvaine/src/view_2d/view_mapping.h"

namespace korvaine::app {

inline constexpr float wheel_line_points = 40.0f;  // one wheel notch
inline constexpr float min_zoom_factor = 0.1f;
inline constexpr float max_zoom_factor = 500.0f;
inline constexpr float pitch_limit_rad = 1.553343f;  // 89 degrees
inline constexpr float drag_rad_per_point = 0.004f;
inline constexpr float environment_degrees_per_point = 0.22918314f;  // 0.004 rad in degrees
inline constexpr float settle_threshold_rad = 0.0001f;

// New zoom = clamp(zoom × e^(0.002 × amount), 0.1, 500), amount in points (positive: wheel up).
// At zoom 1 or below the pan returns to (0, 0); above it the view zooms about `pointer` (given
// relative to the view centre), so the drawing point under it stays there.
void zoom_view_about(DocumentView& view, float amount, std::optional<geometry::ScreenPoint> pointer);

// The folder step the wheel asks for in switch-files mode: +1 for wheel down, −1 for wheel up;
// none for no wheel or fewer than two files.
std::optional<std::int64_t> wheel_folder_step(float amount, std::size_t file_count);

// An angle in radians mapped into [0, 2π).
float wrap_angle(float angle_rad);
// target − displayed as the signed shortest turn, in (−π, π].
float shortest_angle_difference(float target_rad, float displayed_rad);

// What a primary drag over a 3D scene turns; the first matching row wins.
enum class Drag3d : std::uint8_t { model_rotation, environment_rotation, look, orbit };
Drag3d primary_drag_3d(bool command, bool shift, CameraMode3d camera, DragMode3d drag_mode);

// Applies a drag of (dx, dy) points: yaw targets wrap, the pitch target stays within ±89°, the
// environment rotation (degrees) wraps into [0, 360).
void apply_drag_3d(DocumentView& view, float& environment_rotation_degrees, Drag3d drag, float dx, float dy);

// One frame of smoothing of the displayed yaw, pitch and model yaw towards their targets with
// the rate 1 − e^(−18 × clamp(dt, 0, 0.1)); they snap to the targets once closer than 1e−4.
// True while any of them was still moving this frame.
bool smooth_view(DocumentView& view, float dt_s);

struct FlightKeys {
  bool w = false, a = false, s = false, d = false;
};
// Moves the flight position by 0.35 × min(dt, 0.1) along the displayed view's forward and right
// directions; true when it moved (opposite keys cancel).
bool fly(DocumentView& view, FlightKeys keys, float dt_s);

}  // namespace korvaine::app
