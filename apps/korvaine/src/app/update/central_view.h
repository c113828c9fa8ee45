// The central view: the region of the window's central panel where the document is shown and
// the only place where the pointer, the wheel and the flight keys act on the view. Every frame
// it reports its rectangle, turns ImGui's input into the camera of a 3D scene (orbit, model and
// environment rotation, flight, pan, zoom) or the pan and zoom of a 2D drawing, runs the 2D
// distance measurement (clicks, endpoint drags, snapping), and paints what the document needs:
// the 3D renderer's callbacks through the update hooks, the vector meshes with the rulers and
// the snap marker of a 2D drawing, or the placeholder or the error text. GUI thread only,
// inside the central panel's ImGui window.
#pragma once

#include <optional>
#include <string>

#include "apps/korvaine/src/app/update/update_context.h"
#include "apps/korvaine/src/app/update/view_3d.h"
#include "apps/korvaine/src/app/update/viewer_background.h"
#include "apps/korvaine/src/view_2d/view_mapping.h"

namespace korvaine::app {

inline constexpr const char* placeholder_text =
    "Open or drop a 3MF, COLLADA/DAE, DWG, DXF, FBX, glTF/GLB, IGES/IGS, OBJ, STEP/STP, STL, SVG/SVGZ, or "
    "USD/USDZ file";

struct CentralViewFrame {
  geometry::ViewRect view;                        // out: the view's rectangle, points
  std::optional<std::string> path_tracing_status;  // in/out
  bool model_preparing = false;                   // or-ed in
  bool model_shaders_compiling = false;           // or-ed in
  BackgroundColor panel_color;                    // in: the view's background
  bool flight_keys_allowed = false;               // in
  const Renderer3dQueries* renderer = nullptr;    // in: the installed 3D renderer, or none
};

// What the paint_3d_scene hook draws the scene with this frame.
struct Scene3dPaintRequest {
  geometry::ViewRect view;
  Frame3dParameters parameters;
};

void paint_central_view(UpdateContext& update, CentralViewFrame& view);

// Turns measure mode on for the displayed drawing: the snap vertices are collected and the
// segment cache is left to the next frame. Measure mode off drops the whole measurement.
void set_measure_mode(ViewerState& state, bool on);

// The drawing the view shows and measures: the shown drawing when one is held, else the
// displayed model; none for no document or a 3D scene.
const document::LoadedModel* measured_drawing(const ViewerState& state);

}  // namespace korvaine::app
