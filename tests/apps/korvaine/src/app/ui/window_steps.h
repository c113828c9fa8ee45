// Steps the window tests' harness scripts share: finding a shown ImGui window by a part of its
// name, clicking a control found by moving the pointer down a window until ImGui hovers its id,
// and capturing frames for comparison with the reviewed references. Used from the harness's
// script, which runs on the GUI thread between frames.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "tests/apps/korvaine/src/app/window_harness.h"

namespace korvaine::test_support {

// The active window whose name holds `part`; null when none is shown.
ImGuiWindow* shown_window(std::string_view part);

// The id of a control, given the window it is drawn in.
using ControlId = std::function<ImGuiID(ImGuiWindow& window)>;

// The id `label` has in `window`, or in the table (grid) `table` of it when that is not empty.
ControlId labelled_control(std::string label, std::string table = {});

// Moves the pointer down the shown window whose name holds `window`, `step_pt` points a frame
// at `x_pt` points from its left edge (computed when the window is first seen), until ImGui
// hovers the control `id` names, then clicks there. Records a failure naming `what` and ends
// when the pointer reaches the window's bottom without finding it.
HarnessStep click_when_hovered(std::string window, ControlId id, std::function<float()> x_pt, std::string what,
                               float step_pt = 6);

// Presses the key (an SDL scancode) once; the next steps come a few frames later, so that the
// window sees each press in a frame of its own.
HarnessStep press_key(int scancode);

// Captures into `png` the first frame whose modal backdrop (if any) has finished darkening; the
// image is written a few frames later.
HarnessStep capture_into(std::filesystem::path png);
// Done once `count` captures of the run have been written.
HarnessStep captures_written(WindowHarness& harness, std::size_t count);

}  // namespace korvaine::test_support
