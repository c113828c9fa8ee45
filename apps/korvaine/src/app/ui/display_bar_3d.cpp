#include "apps/korvaine/src/app/ui/display_bar_3d.h"

#include <imgui.h>
#include <imgui_internal.h>

#include "apps/korvaine/src/app/navigation/install.h"
#include "apps/korvaine/src/app/overlays/status_overlays.h"
#include "apps/korvaine/src/app/ui/display_groups_3d.h"
#include "apps/korvaine/src/app/ui/rendering_rules.h"
#include "apps/korvaine/src/app/ui/toolbar_icons.h"
#include "apps/korvaine/src/app/ui/tools_2d_bar.h"
#include "apps/korvaine/src/app/ui/widgets.h"
#include "apps/korvaine/src/app/ui_rows/ui_rows.h"
#include "apps/korvaine/src/app/update/requests.h"

namespace korvaine::app::ui {

namespace {

using gpu_3d_renderer::CullingMode3d;
using Kind = OpenWindow::Kind;

constexpr float button_width_pt = 36.0f;
constexpr float row_height_pt = 28.0f;
constexpr float spinner_pt = 16.0f;

// Lays the row's controls out left to right, starting a new line before a control that would
// pass the maximum width; a separator is left out where a line would start with it.
class RowFlow {
 public:
  explicit RowFlow(float max_width) : max_width_(max_width) {}

  void place(float width) {
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    if (used_ > 0 && used_ + spacing + width <= max_width_) {
      ImGui::SameLine();
      used_ += spacing + width;
    } else {
      used_ = width;
    }
  }

  void separator() {
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    if (used_ <= 0 || used_ + 2 * spacing + 1 > max_width_) return;
    ImGui::SameLine();
    ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
    used_ += spacing + 1;
  }

 private:
  float max_width_;
  float used_ = 0;
};

float text_button_width(const char* label) {
  return ImGui::CalcTextSize(label, nullptr, true).x + 2 * ImGui::GetStyle().FramePadding.x;
}

// A text button in the row, 28 points tall like the icon buttons.
bool row_text_button(RowFlow& row, const char* label, bool selected = false) {
  row.place(text_button_width(label));
  return text_button(label, {0, row_height_pt}, selected);
}

bool row_icon_button(RowFlow& row, const ToolbarButton& button) {
  row.place(button_width_pt);
  return toolbar_button(button).clicked;
}

bool has_cad_layers_or_parts(const ViewerState& state) {
  if (!state.model || !state.model->scene) return false;
  const document::Scene3d& scene = *state.model->scene;
  return !scene.layers.empty() || scene.has_cad_structure;
}

}  // namespace

std::uint8_t back_face_icon(CullingMode3d mode) {
  switch (mode) {
    case CullingMode3d::cull_back: return std::uint8_t(ToolbarIcon::back_faces_culled);
    case CullingMode3d::none: return std::uint8_t(ToolbarIcon::back_faces_shown);
    case CullingMode3d::by_material: break;
  }
  return std::uint8_t(ToolbarIcon::back_faces_model);
}

std::string_view back_face_hover_text(CullingMode3d mode) {
  switch (mode) {
    case CullingMode3d::cull_back: return "Back-face culling: forced on";
    case CullingMode3d::none: return "Back-face culling: forced off";
    case CullingMode3d::by_material: break;
  }
  return "Back-face culling: model-derived";
}

DisplayBarOutputs display_mode_3d_contents(UpdateContext& u, float max_width) {
  ViewerState& state = u.state;
  WindowState& w = u.window;
  DisplayBarOutputs out;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {8, 4});
  RowFlow row(max_width);

  if (state.model && document::is_cad_drawing_path(*state.model)) {
    const bool loading = state.drawing_loader.has_value();
    ImGui::BeginDisabled(loading);
    if (row_text_button(row, "2D") && !loading) out.show_2d_requested = true;
    ImGui::EndDisabled();
    hover_text("View the drawing in 2D on its XY plane");
    if (loading) {
      row.place(spinner_pt);
      ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (row_height_pt - spinner_pt) / 2);
      overlays::spinner(spinner_pt);
      u.context.request_repaint_after(16);
    }
    row.separator();
  }

  const GroupWidths widths = measure_display_groups(state);
  row.place(widths.display);
  display_group(u);
  row.separator();
  row.place(widths.projection);
  projection_group(u);
  row.separator();
  if (widths.up > 0) {
    row.place(widths.up);
    out.up_axis_changed = up_group(u);
    row.separator();
  }
  row.place(widths.camera);
  camera_group(u);
  row.separator();
  row.place(widths.drag);
  drag_group(u);
  row.separator();
  row.place(widths.lighting);
  lighting_group(u);
  row.separator();
  row.place(widths.animation);
  animation_group(u);
  row.separator();

  if (row_icon_button(row, {"Back-face culling", back_face_icon(state.culling), state.culling != CullingMode3d::by_material})) {
    state.culling = CullingMode3d(next_back_face_mode(std::uint8_t(state.culling)));
  }
  hover_text(back_face_hover_text(state.culling));
  row.separator();

  if (row_icon_button(row, {"Export current view", std::uint8_t(ToolbarIcon::export_view), w.export_options.has_value()}) &&
      state.model) {
    w.export_options = default_export_options(state.preferences);
  }
  hover_text(ui_rows::mac_shortcut_text("Export current view (Ctrl + Shift + S)"));
  if (row_icon_button(row, {"File information", std::uint8_t(ToolbarIcon::file_information), false})) {
    w.open_window = {Kind::file_information, {}};
  }
  hover_text("File information");
  if (row_icon_button(row, {"Preferences", std::uint8_t(ToolbarIcon::preferences), false})) {
    w.open_window = {Kind::preferences, {}};
  }
  hover_text(ui_rows::mac_shortcut_text("Open Preferences (Ctrl + ,)"));
  if (row_text_button(row, "Rendering\xE2\x80\xA6", w.rendering_panel_open)) w.rendering_panel_open = !w.rendering_panel_open;
  hover_text("Lighting, material channels, and exposure");
  if (has_cad_layers_or_parts(state)) {
    if (row_text_button(row, "Layers\xE2\x80\xA6", w.cad_panel_open)) w.cad_panel_open = !w.cad_panel_open;
    hover_text("Show or hide CAD layers and parts");
  }
  ImGui::PopStyleVar();
  return out;
}

void apply_display_bar_outputs(UpdateContext& u, const DisplayBarOutputs& outputs) {
  if (outputs.show_2d_requested) u.window.show_2d_view_requested = true;
  if (outputs.up_axis_changed) {
    ViewerState& state = u.state;
    state.preferences.model_up_axes[outputs.up_axis_changed->first] = outputs.up_axis_changed->second;
    save_preferences_into_status(state);
  }
}

}  // namespace korvaine::app::ui
