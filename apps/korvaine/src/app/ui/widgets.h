// Building blocks the panels and dialogs share, drawn into the current ImGui window on the GUI
// thread: the framed section (inner margin 14 points, corner radius 8, the faint background and
// the non-interactive outline), its 16-point strong title, combo boxes whose ImGui id is apart
// from their label with a hover text per option, hover texts that show on disabled controls
// too, and text buttons with a minimum size. The style roles the Parts name map onto the ImGui
// style here, so light and dark styles both give them.
#pragma once

#include <imgui.h>

#include <span>
#include <string_view>

namespace korvaine::app::ui {

// The faint background of sections: the frame background at half its alpha.
ImU32 faint_background_color();
// The outline of non-interactive widgets: the border colour.
ImU32 noninteractive_outline_color();
// Error texts.
inline constexpr ImU32 error_text_color = IM_COL32(255, 96, 96, 255);

// Every ImGui colour of the light or the dark style, pushed for the controls drawn while it
// lives (tooltips included), whatever style the window has: a tool bar floating over a dark
// drawing under a light desktop theme must still draw its icons and texts light.
class ScopedVisuals {
 public:
  explicit ScopedVisuals(bool light);
  ~ScopedVisuals();
  ScopedVisuals(const ScopedVisuals&) = delete;
  ScopedVisuals& operator=(const ScopedVisuals&) = delete;
};

// A section across the available width: the frame is painted behind its content when it ends.
// Inside, the title as strong text (16 points), 8 points of space, then the caller's controls,
// whose width the section sets to its inner width.
class Section {
 public:
  explicit Section(std::string_view title);
  ~Section();
  Section(const Section&) = delete;
  Section& operator=(const Section&) = delete;

 private:
  ImVec2 start_{};
  float width_ = 0.0f;
};

// The item just drawn shows `text` when hovered, also while it is disabled.
void hover_text(std::string_view text);

// A combo box with the ImGui id `id`, no visible label, showing options[selected]; each option
// shows its hover text (when `option_hovers` is not empty). Returns true and sets `selected`
// when an option was clicked this frame, even the current one.
bool id_combo(const char* id, int& selected, std::span<const std::string_view> options,
              std::span<const std::string_view> option_hovers = {});
// The same with its own closed text (`preview`) in place of the selected option's.
bool id_combo_with_preview(const char* id, std::string_view preview, int& selected,
                           std::span<const std::string_view> options,
                           std::span<const std::string_view> option_hovers = {});

// A text button at least `min_size` points (0 keeps the text's size); a selected one is drawn
// in the selection fill.
bool text_button(const char* label, ImVec2 min_size, bool selected = false);

// A 16-point spinner and the text beside it, on one row (the caller asks for the repaints).
void spinner_row(std::string_view text);

}  // namespace korvaine::app::ui
