// The row of the 3D display bar over a 3D scene: "2D" for a DWG or DXF file (with a spinner
// while its drawing loads), the seven display groups, Back-face culling, Export current view,
// File information, Preferences, "Rendering…" and, for a scene with CAD layers or parts,
// "Layers…". The row wraps before a control that would pass the bar's width. Controls edit the
// application state in the same frame; the 2D request and a changed up axis are returned for
// the caller to act on after the bar. GUI thread only; the state rules are plain functions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "apps/korvaine/src/app/update/update_context.h"

namespace korvaine::app::ui {

struct DisplayBarOutputs {
  bool show_2d_requested = false;
  std::optional<std::pair<std::filesystem::path, UpAxis>> up_axis_changed;
};

// The back-face culling button's icon and hover text by mode.
std::uint8_t back_face_icon(gpu_3d_renderer::CullingMode3d mode);
std::string_view back_face_hover_text(gpu_3d_renderer::CullingMode3d mode);

// The row, at most `max_width` points wide before it wraps.
DisplayBarOutputs display_mode_3d_contents(UpdateContext& update, float max_width);

// Stores the changed up axis for its file and saves the preferences (a save error becomes the
// status error); the 2D request goes to the window state, which starts the drawing loader.
void apply_display_bar_outputs(UpdateContext& update, const DisplayBarOutputs& outputs);

}  // namespace korvaine::app::ui
