// The row of the 2D tools bar over a drawing: "Tools", then Measure, "3D" (while the drawing's
// 3D document is set aside), White background, Layers, Export current view and Preferences,
// with the selection colours of the bar's background. Each button edits the application state
// in the same frame. GUI thread only; the state rules are plain functions.
#pragma once

#include "apps/korvaine/src/app/update/update_context.h"

namespace korvaine::app::ui {

// Whether the displayed drawing is shown on white (the viewer background in force).
bool shows_white_background(const ViewerState& state);

// White background: stores the opposite of the background in force in `white_background_svg`
// for an SVG document, else in `white_background_cad`, saves the preferences (a save error
// becomes the status error) and refreshes the drawing state. Nothing without a drawing.
void toggle_white_background(ViewerState& state);

// Layers and Preferences: the window closes when it is the one open, else it opens.
void toggle_window(WindowState& window, OpenWindow::Kind kind);

void tools_2d_bar_contents(UpdateContext& update);

}  // namespace korvaine::app::ui
