// The "Default PBR material" window: the material of every 3D surface without one of its own,
// edited live. Seven sRGB colour pickers (bytes shown as byte / 255 and stored back rounded, no
// colour management), the 20 sliders of material_scalar_properties, "Reset to default", and the
// last save error in red. After the window, a material that differs from the frame's start
// (all 27 values) is applied: the renderer's default-material records, the default surfaces of
// the material usage list, a save of the preferences whose error stays shown until a later save
// succeeds (the edit itself is never undone). GUI thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "apps/korvaine/src/app/preferences/preferences.h"
#include "apps/korvaine/src/app/state/viewer_state.h"
#include "apps/korvaine/src/app/update/update_context.h"

namespace korvaine::app::ui {

// The help text of a colour or slider label; none for a label without help.
std::optional<std::string_view> material_property_help(std::string_view label);

// One colour row: its label and field.
struct MaterialColorProperty {
  std::string_view label;
  Rgb8 DefaultMaterial3d::*field;
};
extern const std::array<MaterialColorProperty, 7> material_color_properties;

// The picker's float of a byte (byte / 255) and back (rounded to the nearest byte, clamped), so
// that every byte survives the round trip.
float color_byte_to_float(std::uint8_t byte);
std::uint8_t color_float_to_byte(float value);

// Saves the preferences with the state's saver: a failure keeps its text in `status_error`, a
// success clears it.
void save_preferences_into_status(ViewerState& state);

// Applies a changed default material (the state's preferences hold the new one): the renderer
// handle's default records (the CAD slot shares the refreshed scene), the usage list's
// default-flagged entries, the edit time `now` as a view change, and a save. Nothing when the
// material equals `before`. True when it applied a change.
bool apply_default_material_edit(ViewerState& state, const DefaultMaterial3d& before, Clock::time_point now);

// The window's body: the note, the scrolling property rows, Reset and the error line. Edits
// `material` in place.
void default_material_window(DefaultMaterial3d& material, const std::optional<std::string>& save_error,
                             float screen_content_height_pt);

// The frame's step while the window is open: the window, its close control, then the edit's
// application and a repaint.
void show_default_material_window(UpdateContext& update);

}  // namespace korvaine::app::ui
