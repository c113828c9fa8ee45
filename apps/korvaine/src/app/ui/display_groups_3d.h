// The seven labelled groups of the 3D display bar: Display (the five display modes), Projection,
// Up (the model's up axis, saved per file), Camera (Orbit or Flight), Drag, Lighting (the
// presets) and Animation. Each group is a 28-point box: its 12-point label, then its buttons or
// its combo box, as wide as the label, the item spacing and the content together. A group edits
// the application state in the same frame; the up axis is reported back to the caller, which
// stores and saves it. GUI thread only; the texts, widths and state rules are pure.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "apps/korvaine/src/app/update/update_context.h"

namespace korvaine::app::ui {

inline constexpr float group_height_pt = 28.0f;
// The horizontal spacing between the buttons of a button group.
inline constexpr float group_button_spacing_pt = 2.0f;

// A group's width: its label, the item spacing, then its content.
float group_width(float label_width, float item_spacing, float content_width);
// A combo group's content width: the minimum width, or the selected text with the combo box's
// frame and arrow allowance when that is wider.
float combo_content_width(float minimum_width, float selected_text_width, float frame_allowance);

// ---- Display ----

struct DisplayModeButton {
  DisplayMode3d mode;
  std::uint8_t icon;
  const char* label;
  std::string_view hover;  // Path Tracing's is built by display_mode_hover_text
};
extern const std::array<DisplayModeButton, 5> display_mode_buttons;

// The hover text of a display-mode button, shown whether it is enabled or not: Path Tracing's
// is the path-tracing status line (when there is one), a line break and "Activate Path Tracing
// (5)"; a disabled Textured Fill of a scene without a loadable diffuse texture adds a line
// saying so.
std::string display_mode_hover_text(DisplayMode3d mode, bool enabled, bool has_loadable_texture,
                                    const std::optional<std::string>& path_tracing_status);

// A display-mode click: the mode in effect and the user's choice both become `mode`.
void choose_display_mode(ViewerState& state, DisplayMode3d mode);

// ---- Up ----

inline constexpr std::string_view up_axis_names[] = {"+Y", "-Y", "+Z", "-Z", "+X", "-X"};

// The up axis shown for a file: the one stored for its path, else +Y.
UpAxis stored_up_axis(const Preferences& preferences, const std::filesystem::path& path);

// ---- Camera and Drag ----

// Sets the camera mode; a change of mode sets the flight offset from the orbit angles
// (3 × (cos yaw · cos pitch, sin yaw · cos pitch, sin pitch) for Flight, zero for Orbit).
void set_camera_mode(DocumentView& view, CameraMode3d mode);

std::string_view camera_hover_text(CameraMode3d mode);
// The drag group's hover: the current mode's text, a line break and the shortcut line.
std::string drag_hover_text(DragMode3d mode);
std::string_view drag_option_hover_text(DragMode3d mode);

// ---- Lighting ----

// The lighting group's hover: the preset's description, a line break and the shortcut line.
std::string lighting_hover_text(LightingScene3d preset);

// A preset chosen in the lighting group: when it differs from the current one it becomes
// current and a custom HDR environment is dropped (its saved path too, with the preferences
// saved).
void choose_lighting_group_preset(ViewerState& state, LightingScene3d chosen);

// ---- Animation ----

struct AnimationButtonLook {
  std::uint8_t icon = 0;
  const char* label = "";
  bool selected = false;
  std::string hover;
};
// Play while paused, Pause while playing; a scene without a supported animation gets the
// disabled hover text.
AnimationButtonLook animation_button_look(bool playing, bool supported);

// ---- the groups ----

// Which of the groups this frame shows and how wide each is (the bar wraps its row with these).
struct GroupWidths {
  float display = 0, projection = 0, up = 0, camera = 0, drag = 0, lighting = 0, animation = 0;
};
GroupWidths measure_display_groups(const ViewerState& state);

void display_group(UpdateContext& update);
void projection_group(UpdateContext& update);
// Returns the file and its new up axis when the choice changed this frame.
std::optional<std::pair<std::filesystem::path, UpAxis>> up_group(UpdateContext& update);
void camera_group(UpdateContext& update);
void drag_group(UpdateContext& update);
void lighting_group(UpdateContext& update);
void animation_group(UpdateContext& update);

}  // namespace korvaine::app::ui
