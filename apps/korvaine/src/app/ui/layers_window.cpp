#include "apps/korvaine/src/app/ui/layers_window.h"

#include <imgui.h>

#include "apps/korvaine/src/app/ui/selectable_row.h"

namespace korvaine::app::ui {

void set_layer_shown(std::set<std::string>& hidden, const std::string& name, bool shown) {
  if (shown) {
    hidden.erase(name);
  } else {
    hidden.insert(name);
  }
}

namespace {

// The check box and the name inside one row; true when the check box changed.
bool layer_row_controls(const std::string& name, std::set<std::string>& hidden, bool& clicked) {
  bool shown = !hidden.contains(name);
  const bool changed = ImGui::Checkbox("##shown", &shown);
  clicked = ImGui::IsItemClicked(ImGuiMouseButton_Left) || changed;
  if (changed) set_layer_shown(hidden, name, shown);
  ImGui::SameLine();
  ImGui::TextUnformatted(name.c_str());
  return changed;
}

bool layer_row(std::size_t index, const std::string& name, std::set<std::string>& hidden,
               windows::LayersWindowState& layers) {
  const bool selected = layers.selected == index;
  ImGui::PushID(int(index));
  bool changed = false, clicked = false;
  const RowResponse row = selectable_row(selected, [&] { changed = layer_row_controls(name, hidden, clicked); });
  if (selected && layers.scroll_to_selection) {
    scroll_row_into_view(row);
    layers.scroll_to_selection = false;
  }
  if (clicked || row.pressed) layers.selected = index;
  ImGui::PopID();
  return changed;
}

}  // namespace

bool layers_window_contents(std::span<const std::string> names, std::set<std::string>& hidden,
                            windows::LayersWindowState& layers) {
  bool changed = false;
  ImGui::BeginChild("layers_window_contents", {0, 0});
  for (std::size_t i = 0; i < names.size(); ++i) changed |= layer_row(i, names[i], hidden, layers);
  ImGui::EndChild();
  return changed;
}

windows::WindowReport layers_window(UpdateContext& u, windows::WindowsHost& host) {
  windows::WindowReport report;
  if (!u.state.model) return report;
  report.changed = layers_window_contents(u.state.model->layer_names, u.state.hidden_layers, host.layers);
  return report;
}

}  // namespace korvaine::app::ui
