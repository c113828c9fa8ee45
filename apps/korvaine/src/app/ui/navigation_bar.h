// The navigation bar, the content of the window's top panel (hidden in full screen): "◀ Previous"
// and "Next ▶" through the folder list (both enabled with two files or more, wrapping with the
// folder-wrap notice), the position "3 / 12" while the list is not empty and beside it the name of
// the file shown (or loading), the zoom "Zoom: 125%" of a drawing, a "Layers" button for a
// document with layers and, for a 3D scene, the projection and mouse hint. It edits the application state in the same frame. GUI thread only; the texts are pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "apps/korvaine/src/app/update/update_context.h"

namespace korvaine::app::ui {

// "3 / 12" for index 2 of 12 files.
std::string folder_position_text(std::size_t index, std::size_t count);
// "Zoom: 125%" for 1.25: the factor × 100 without decimals.
std::string zoom_text(float zoom_factor);
// The 3D mouse hint by projection.
std::string_view projection_hint_text(bool orthographic);

void navigation_bar_contents(UpdateContext& update);

}  // namespace korvaine::app::ui
