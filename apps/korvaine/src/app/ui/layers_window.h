// The Layers window of a 2D drawing: one row per layer in drawing order, each a check box
// (ticked while the layer is shown) and the layer's name, the selected row filled with the
// selection colour. A click on the check box or a primary press inside a row selects it; a
// keyboard move asks for the selection to be scrolled to the middle of the list, once. The
// hidden set holds names, so two names that differ only in case are two layers. GUI thread only.
#pragma once

#include <set>
#include <span>
#include <string>

#include "apps/korvaine/src/app/windows/windows.h"

namespace korvaine::app::ui {

// Shows or hides one layer: a shown layer leaves the hidden set, a hidden one enters it.
void set_layer_shown(std::set<std::string>& hidden, const std::string& name, bool shown);

// The window's body (a scroll area filling the window) over the drawing's layer names; true
// when a check box changed the hidden set this frame.
bool layers_window_contents(std::span<const std::string> names, std::set<std::string>& hidden,
                            windows::LayersWindowState& layers);

// The body for the window host: the displayed drawing's layers; the report's changed flag asks
// the host to rebuild the drawing.
windows::WindowReport layers_window(UpdateContext& update, windows::WindowsHost& host);

}  // namespace korvaine::app::ui
