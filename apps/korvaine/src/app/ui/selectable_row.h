// A list row across the available width without margins: the caller's controls laid out inside,
// filled behind them with the selection colour while the row is selected. Used by the Layers
// window and the CAD layers and parts window. GUI thread only, inside an ImGui window.
#pragma once

#include <imgui.h>

#include <functional>

namespace korvaine::app::ui {

struct RowResponse {
  ImVec2 min{}, max{};   // the row's rectangle (screen points)
  bool pressed = false;  // a primary press inside the rectangle this frame
};

RowResponse selectable_row(bool selected, const std::function<void()>& controls);

// Scrolls the current window so that the row's centre is in the middle of its visible height.
void scroll_row_into_view(const RowResponse& row);

}  // namespace korvaine::app::ui
