// Fills the per-frame update's hooks of the bars and the Rendering window: the navigation bar
// in the top panel, the 2D tools bar, the 3D display bar (acting on its 2D request and changed
// up axis after the row), the Rendering window with the native HDRI chooser, whether path
// tracing can run, and the Path Tracing fallback that keeps the display mode valid each frame.
#pragma once

#include "apps/korvaine/src/app/update/update_hooks.h"

namespace korvaine::app::ui {

void install_panel_hooks(UpdateHooks& hooks);

}  // namespace korvaine::app::ui
