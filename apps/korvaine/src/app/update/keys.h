// The keys, clicks and drops the per-frame update handles itself (Escape, Space, the digits,
// the arrows, Delete, the primary double click, a dropped file), the window title and the menu
// bar's state. Keys come from the frame's key presses (SDL key events), never from ImGui's
// per-frame key state, so quick taps are not lost under load. On Linux the command key is Ctrl:
// "no modifiers" means none of Alt, Ctrl, Shift and Super is held. GUI thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "apps/korvaine/src/app/state/viewer_state.h"
#include "apps/korvaine/src/instance/native_bridge.h"
#include "platform/shell/shell.h"

namespace korvaine::app {

// The display shortcut of the digit keys pressed this frame: 1 to 7 give 0 to 6, 9 gives 7 and
// 0 gives 8 (top row and keypad alike; 8 has none), tested in that order so the first listed key
// pressed wins; -1 when none was pressed or a modifier is held.
int digit_shortcut_code(const std::vector<shell::KeyPress>& presses, const shell::HeldModifiers& held);

// Whether a key with this SDL scancode was pressed this frame (repeats included).
bool key_pressed(const std::vector<shell::KeyPress>& presses, int32_t scancode);

// What the displayed 3D scene allows the digit shortcuts to choose.
struct SceneShortcutLimits {
  bool has_surfaces = false;
  bool has_textures = false;
  bool path_tracing_possible = false;
};

// Applies a digit shortcut code to the 3D display settings: 0 to 4 choose the display mode
// (wireframe; shaded wire and shaded fill with surfaces; textured fill with surfaces and
// textures; path tracing with surfaces when possible) and set the user's choice with it, 5
// toggles the projection, 6 the drag mode, 7 and 8 step the lighting scene back and forward
// with wrap-around. Returns true when the lighting scene changed (the caller then forgets a
// custom environment).
bool apply_digit_shortcut(int code, ViewerState& state, const SceneShortcutLimits& limits);

// A ruler is being placed or completed rulers exist.
bool has_rulers(const MeasurementState& measurement);

// Drops the ruler being placed, every completed ruler and an endpoint drag.
void clear_rulers(MeasurementState& measurement);

// What Escape does, from the state when it was pressed.
struct EscapeInputs {
  // A menu of the menu bar, a drop-down list or a context menu is open (a popup that is not a
  // modal dialog, which takes its own Escape).
  bool popup_open = false;
  bool default_material_window_open = false;
  bool window_open = false;
  bool cad_panel_open = false;
  bool cad_scene_slot_filled = false;
  bool trash_prompt_open = false;
  bool rendering_panel_open = false;
  bool measure_mode = false;
  bool has_rulers = false;  // a ruler is being drawn or completed rulers exist
  bool blocked = false;     // the trash prompt or a window other than Layers is open
};

enum class EscapeAction : std::uint8_t {
  none,
  close_popup,
  close_default_material_window,
  close_window,
  close_cad_panel,
  close_rendering_panel,
};

struct EscapeOutcome {
  EscapeAction action = EscapeAction::none;
  bool clear_rulers = false;
  bool close_application_window = false;  // nothing else took the key: the window closes
  bool operator==(const EscapeOutcome&) const = default;
};

// The first matching action of the cascade (an open menu or drop-down, default-material window,
// open window, CAD panel with a filled scene slot, Rendering panel without a trash prompt), then
// the rulers in measure mode unless a menu or a window was closed; with nothing taken, no CAD
// panel and nothing blocking, the application window closes.
EscapeOutcome escape_outcome(const EscapeInputs& in);

// "<name> — Korvaine" for the displayed document's file (else the loading one), the name decoded
// lossily from UTF-8; "Korvaine" when neither exists.
std::string window_title(const std::optional<std::filesystem::path>& displayed,
                         const std::optional<std::filesystem::path>& loading);

}  // namespace korvaine::app
