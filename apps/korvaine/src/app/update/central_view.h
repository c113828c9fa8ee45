// The central view: the region of the window's central panel where the document is drawn.
// Every frame it reports its rectangle and paints what the displayed document needs: a 2D
// drawing through the per-view vector preparation at the document's zoom and pan, the 3D
// renderer's callbacks through the update hooks (the secondary 3D callback while a file loads
// with nothing displayed), or the placeholder or the error text. GUI thread only, inside the
// central panel's ImGui window.
#pragma once

#include <optional>
#include <string>

#include "apps/korvaine/src/app/update/update_context.h"
#include "apps/korvaine/src/app/update/viewer_background.h"
#include "apps/korvaine/src/document/geometry/view_mapping.h"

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
};

void paint_central_view(UpdateContext& update, CentralViewFrame& view);

}  // namespace korvaine::app
