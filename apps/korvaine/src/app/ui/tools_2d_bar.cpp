/*
 * Draws the 2D tools row and applies each click to the application or window state at once. The
 * buttons keep no state of their own: their selected look is worked out each frame from the
 * measure mode, the background in force, the open window and the export options. The background is
 * read once at the start and colours the whole row, so a switch made by a click shows in the row's
 * colours on the next frame.
 */
#include "apps/korvaine/src/app/ui/tools_2d_bar.h"

#include <imgui.h>
#include <imgui_internal.h>

#include "apps/korvaine/src/app/navigation/install.h"
#include "apps/korvaine/src/app/navigation/navigation.h"
#include "apps/korvaine/src/app/ui/toolbar_icons.h"
#include "apps/korvaine/src/app/ui/widgets.h"
#include "apps/korvaine/src/app/ui_rows/ui_rows.h"
#include "apps/korvaine/src/app/update/central_view.h"
#include "apps/korvaine/src/app/update/requests.h"
#include "apps/korvaine/src/app/update/viewer_background.h"
#include "platform/shell/fonts.h"

namespace korvaine::app::ui {

namespace {

using Kind = OpenWindow::Kind;

constexpr const char* measure_hover =
    "Measure distance \xC2\xB7 start on an edge for a 90\xC2\xB0 angle lock \xC2\xB7 hold Alt to slide the start "
    "along that edge \xC2\xB7 hold Shift for 15\xC2\xB0 angles \xC2\xB7 drag an endpoint to move it \xC2\xB7 "
    "right-click cancels the current ruler \xC2\xB7 Escape clears rulers";

// A vertical separator stays on the row only with SameLine on both sides; the explicit 4 replaces
// the wider item spacing.
void spaced_separator() {
  ImGui::SameLine(0, 4);
  ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
  ImGui::SameLine(0, 4);
}

}  // namespace

bool shows_white_background(const ViewerState& state) {
  return viewer_background_color(state.model.get(), state.preferences, state.lighting_scene) ==
         BackgroundColor{255, 255, 255};
}

void toggle_white_background(ViewerState& state) {
  // A model that carries a scene is left alone, as is an empty view.
  if (!state.model || state.model->scene) return;
  // Starts from the colour in force, not from the stored flag, so a click asks for the opposite of
  // what is seen. It must be read before the preference is changed.
  const bool white = !shows_white_background(state);
  if (document::is_svg_document(*state.model)) {
    state.preferences.white_background_svg = white;
  } else {
    state.preferences.white_background_cad = white;
  }
  save_preferences_into_status(state);
  refresh_drawing_state(state);
}

void toggle_window(WindowState& window, Kind kind) {
  // There is one open-window slot, so opening Layers while Preferences is open replaces it.
  window.open_window = window.open_window.is(kind) ? OpenWindow{} : OpenWindow{kind, {}};
}

void tools_2d_bar_contents(UpdateContext& u) {
  ViewerState& state = u.state;
  WindowState& w = u.window;
  const bool white = shows_white_background(state);
  // The frame is light over a white drawing and dark otherwise; its controls follow the frame.
  const ScopedVisuals visuals(white);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {8, 4});
  ImGui::AlignTextToFramePadding();
  ImGui::PushFont(shell::ui_font(shell::UiFontWeight::regular, 12.0f));
  ImGui::TextColored(white ? ImVec4(75 / 255.0f, 75 / 255.0f, 75 / 255.0f, 1) : ImVec4(165 / 255.0f, 165 / 255.0f, 165 / 255.0f, 1),
                     "Tools");
  ImGui::PopFont();
  spaced_separator();
  // These replace two entries of the palette pushed by visuals, so they must come after it.
  ImGui::PushStyleColor(ImGuiCol_Header, white ? IM_COL32(198, 230, 246, 255) : IM_COL32(54, 112, 148, 255));
  ImGui::PushStyleColor(ImGuiCol_CheckMark, white ? IM_COL32(32, 105, 145, 255) : IM_COL32(135, 202, 235, 255));

  if (toolbar_button({"Measure", std::uint8_t(ToolbarIcon::measure), state.measure_mode}).clicked) {
    set_measure_mode(state, !state.measure_mode);
  }
  // The tooltip belongs to the item submitted last, so each hover_text call must come before the
  // next widget.
  hover_text(measure_hover);
  if (state.stashed_3d) {
    ImGui::SameLine();
    if (text_button("3D", {0, 28})) return_to_3d_view(state);
    hover_text("Return to the original 3D view");
  }
  ImGui::SameLine();
  if (toolbar_button({"White background", std::uint8_t(ToolbarIcon::white_background), white}).clicked) {
    toggle_white_background(state);
  }
  hover_text("Switch between white and dark background");
  ImGui::SameLine();
  if (toolbar_button({"Layers", std::uint8_t(ToolbarIcon::layers), w.open_window.is(Kind::layers)}).clicked) {
    toggle_window(w, Kind::layers);
  }
  hover_text("Show or hide layers");
  spaced_separator();
  // Unlike the window toggles, a second click does not close anything: it puts the default options
  // back. Without a model the click has no effect.
  if (toolbar_button({"Export current view", std::uint8_t(ToolbarIcon::export_view), w.export_options.has_value()})
          .clicked &&
      state.model) {
    w.export_options = default_export_options(state.preferences);
  }
  hover_text(ui_rows::mac_shortcut_text("Export current view (Ctrl + Shift + S)"));
  ImGui::SameLine();
  if (toolbar_button({"Preferences", std::uint8_t(ToolbarIcon::preferences), w.open_window.is(Kind::preferences)})
          .clicked) {
    toggle_window(w, Kind::preferences);
  }
  hover_text(ui_rows::mac_shortcut_text("Open or close Preferences (Ctrl + ,)"));
  // These pops must come before the end of the scope, where visuals removes the palette lying
  // beneath them on the colour stack.
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar();
}

}  // namespace korvaine::app::ui
