/*
 * Draws one row of controls and acts on a button press at once, so the position, name and zoom
 * that follow already reflect a folder step taken in the same frame. The three public text
 * builders only format their arguments, and the row feeds them from the viewer state. Each
 * optional part issues its own SameLine inside its condition, so a skipped part leaves no gap.
 */
#include "apps/korvaine/src/app/ui/navigation_bar.h"

#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "apps/korvaine/src/app/navigation/navigation.h"
#include "libs/base/text.h"

namespace korvaine::app::ui {

namespace {

// Passing both ends means the view needs no terminating zero, and the percent sign of the zoom
// text is not read as a format.
void text(std::string_view t) { ImGui::TextUnformatted(t.data(), t.data() + t.size()); }

}  // namespace

std::string folder_position_text(std::size_t index, std::size_t count) {
  return std::to_string(index + 1) + " / " + std::to_string(count);
}

std::string zoom_text(float zoom_factor) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "Zoom: %.0f%%", double(zoom_factor) * 100.0);
  return buffer;
}

std::string_view projection_hint_text(bool orthographic) {
  return orthographic ? "3D orthographic \xC2\xB7 Left-drag to orbit \xC2\xB7 Right-drag to pan"
                      : "3D perspective \xC2\xB7 Left-drag to orbit \xC2\xB7 Right-drag to pan";
}

void navigation_bar_contents(UpdateContext& u) {
  ViewerState& state = u.state;
  const std::size_t count = state.folder_files.size();
  ImGui::AlignTextToFramePadding();
  ImGui::BeginDisabled(count < 2);
  const bool previous = ImGui::Button("\xE2\x97\x80 Previous");
  ImGui::SameLine();
  const bool next = ImGui::Button("Next \xE2\x96\xB6");
  ImGui::EndDisabled();
  // With fewer than two files the disabled buttons report no press, so neither step runs.
  if (previous) folder_step(state, -1, u.now);
  if (next) folder_step(state, 1, u.now);
  const std::optional<std::filesystem::path>& shown = state.model ? state.current_path : state.loading_path;
  const std::string name = shown ? base::utf8_lossy(shown->filename().native()) : std::string();
  if (!state.folder_files.empty() || !name.empty()) {
    ImGui::SameLine();
    ImGui::TextDisabled("|");
  }
  if (!state.folder_files.empty()) {
    ImGui::SameLine();
    // The index is clamped to the last file: a stale index of 5 with 3 files shows "3 / 3". The
    // check for an empty list keeps the subtraction from wrapping.
    text(folder_position_text(std::min(state.folder_index, state.folder_files.size() - 1), state.folder_files.size()));
  }
  if (!name.empty()) {
    ImGui::SameLine();
    text(name);
  }
  const bool scene = state.model && state.model->scene;
  if (!scene) {
    // A 3D view has no zoom factor of its own.
    ImGui::SameLine();
    text(zoom_text(state.view.zoom_factor));
  }
  if (state.model && !state.model->layer_names.empty()) {
    ImGui::SameLine();
    if (ImGui::Button("Layers")) u.window.open_window = {OpenWindow::Kind::layers, {}};
  }
  if (scene) {
    ImGui::SameLine();
    ImGui::TextDisabled("|");
    ImGui::SameLine();
    text(projection_hint_text(state.projection == gpu_3d_renderer::Projection3d::orthographic));
  }
}

}  // namespace korvaine::app::ui
