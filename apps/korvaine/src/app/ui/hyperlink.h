// A hyperlink in the current ImGui window: its text in the link colour, underlined while
// hovered, with the hand cursor; a click opens the address with the desktop's handler. An
// address the desktop layer does not open (not http, https or mailto) is shown as plain text
// and never opened. GUI thread only.
#pragma once

#include <imgui.h>

#include <string>
#include <string_view>
#include <vector>

namespace korvaine::app::ui {

// Where a window drew its clickable items in the last frame (points), for tests and tools that
// drive the window: the item's label (or address) and rectangle.
struct DrawnItem {
  std::string label;
  ImVec2 min, max;
};
using DrawnItems = std::vector<DrawnItem>;

// Appends the last item's rectangle under `label` when `drawn` is given.
void note_drawn(DrawnItems* drawn, std::string label);

// The link colour (a light blue that reads on dark and light backgrounds).
inline constexpr unsigned int hyperlink_color = 0xFFF5A342;  // IM_COL32(66, 163, 245, 255)

// Draws `label` linking to `url`; true on the frame it was clicked and handed to the opener.
// The link is noted in `drawn` under its address.
bool hyperlink(std::string_view label, std::string_view url, DrawnItems* drawn = nullptr);

}  // namespace korvaine::app::ui
