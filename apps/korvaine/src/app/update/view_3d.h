// The central view's 3D side without a GPU: which of the scene's paint callbacks a frame adds
// (the scene, the secondary 3D callback while the renderer prepares, or nothing), the statuses it
// reports for the overlays, and the frame parameters the scene is painted with. The renderer's
// state comes through Renderer3dQueries, so the decisions run against fakes in tests and against
// the installed 3D renderer in the window. Pure functions; GUI thread for the real queries.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "apps/korvaine/src/app/state/viewer_state.h"
#include "apps/korvaine/src/app/update/window_state.h"
#include "apps/korvaine/src/gpu_3d_renderer/view_settings.h"

namespace korvaine::app {

// The installed 3D renderer's answers for the displayed document and display mode.
class Renderer3dQueries {
 public:
  virtual ~Renderer3dQueries() = default;
  // No scene is bound, or one built for another display mode or another scene.
  virtual bool resolve_bind_group_stale() const = 0;
  // The document's scene is not installed while a preload of exactly it still runs.
  virtual bool scene_upload_outdated() const = 0;
  virtual bool scene_shaders_compiling() const = 0;
};

enum class Scene3dPaint : std::uint8_t { nothing, scene, secondary_callback };

struct Scene3dDecision {
  Scene3dPaint paint = Scene3dPaint::nothing;
  bool repaint_soon = false;  // ask for a frame in 16 ms
};

// What the central view reports for the overlays, or-ed and set across the frame.
struct Scene3dStatus {
  std::optional<std::string> path_tracing_status;
  bool model_preparing = false;
  bool model_shaders_compiling = false;
};

inline constexpr const char* compiling_path_tracing_shaders_text = "Compiling path-tracing display shaders\xE2\x80\xA6";
inline constexpr const char* preparing_for_rendering_text = "Preparing model for rendering\xE2\x80\xA6";

// The painting decision for a 3D scene. A frame that reports the model preparing also asks for
// the next frame in 16 ms, so that the overlay goes once the renderer has bound the scene. `renderer` is none when no 3D renderer is installed
// (the scene is then painted without the preparation checks); `poll_preparation` is the path
// tracer's preparation poll (a text while it prepares).
Scene3dDecision decide_3d_painting(const Renderer3dQueries* renderer, DisplayMode3d mode, bool has_atlases,
                                   const std::function<std::optional<std::string>()>& poll_preparation,
                                   Scene3dStatus& status);

// The camera of a frame: the displayed orbit and model yaw, the zoom and pan, the camera mode
// (with the flight position in Flight mode), the projection and the file's up axis.
struct Camera3dFrame {
  float yaw_rad = 0.0f;
  float pitch_rad = 0.0f;
  float model_yaw_rad = 0.0f;
  float zoom = 1.0f;
  std::array<float, 2> pan{0.0f, 0.0f};
  CameraMode3d camera_mode = CameraMode3d::orbit;
  std::optional<std::array<float, 3>> flight_position;
  gpu_3d_renderer::Projection3d projection = gpu_3d_renderer::Projection3d::perspective;
  UpAxis up_axis = UpAxis::y;
};

struct Frame3dParameters {
  Camera3dFrame camera;
  gpu_3d_renderer::ViewSettings3d settings;  // display, lighting, ground and effects
  bool animation_playing = false;
  bool still_view = true;  // no view change in its window and no animation playing
  std::uint32_t sample_count = 4;
};

// The renderer's settings the preferences decide; the view's own choices keep their defaults.
gpu_3d_renderer::ViewSettings3d view_settings_from_preferences(const Preferences& preferences);

// The parameters read from the state and its preferences: exposure clamped to [−4, 4],
// environment intensity to [0, 4], background blur to [0, 5], the environment rotation wrapped
// into [0, 360). While an export is pending (`pending_export`) its ground-plane option replaces
// the preference, and a transparent PNG or OpenEXR hides both backgrounds.
Frame3dParameters frame_3d_parameters(const ViewerState& state, const ImageExportOptions* pending_export);

}  // namespace korvaine::app
