#include "apps/korvaine/src/app/update/central_view.h"

#include <imgui.h>

#include "apps/korvaine/src/gpu_renderer/imgui_vector_painter.h"
#include "platform/shell/fonts.h"

namespace korvaine::app {

namespace {

// `text` centred on the view's centre in the regular face of `size_pt`.
void paint_centered_text(const geometry::ViewRect& view, std::string_view text, float size_pt, ImU32 color) {
  ImFont* font = shell::ui_font(shell::UiFontWeight::regular, size_pt);
  const float size = font->FontSize * ImGui::GetIO().FontGlobalScale;
  const float wrap = std::max(view.max_x - view.min_x - 24.0f, 1.0f);
  const ImVec2 extent = font->CalcTextSizeA(size, 1e9f, wrap, text.data(), text.data() + text.size());
  const ImVec2 at{(view.min_x + view.max_x - extent.x) * 0.5f, (view.min_y + view.max_y - extent.y) * 0.5f};
  ImGui::GetWindowDrawList()->AddText(font, size, at, color, text.data(), text.data() + text.size(), wrap);
}

void paint_drawing(UpdateContext& u, CentralViewFrame& view, const document::LoadedModel& drawing) {
  if (!u.frame) return;
  const DocumentView& v = u.state.view;
  const vector::ScreenRect clip{view.view.min_x, view.view.min_y, view.view.max_x, view.view.max_y};
  gpu_renderer::ImGuiVectorPainter painter(ImGui::GetWindowDrawList(), u.frame->renderer, u.frame->render_state,
                                           clip);
  vector::prepare_vector_meshes(painter, drawing, u.state.vector_view,
                                {.view = view.view, .zoom = v.zoom_factor, .pan_x = v.pan_x, .pan_y = v.pan_y});
}

}  // namespace

void paint_central_view(UpdateContext& u, CentralViewFrame& view) {
  // Step 1: all remaining space of the panel, sensing clicks and drags.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImVec2 size = ImGui::GetContentRegionAvail();
  size.x = std::max(size.x, 1.0f);
  size.y = std::max(size.y, 1.0f);
  ImGui::InvisibleButton("central_view", size, ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight);
  view.view = {at.x, at.y, at.x + size.x, at.y + size.y};

  const ViewerState& state = u.state;
  if (!state.model) {
    if (state.loading_path) {
      run_hook(u.hooks.add_secondary_3d_callback, u);
    } else if (state.error_text) {
      paint_centered_text(view.view, *state.error_text, 16, IM_COL32(235, 110, 100, 255));
    } else {
      paint_centered_text(view.view, placeholder_text, 18, IM_COL32(160, 160, 160, 255));
    }
    return;
  }
  if (state.model->scene) {
    if (u.hooks.paint_3d_scene) {
      u.hooks.paint_3d_scene(u);
    } else {
      // Without a 3D renderer the scene is loaded but cannot be drawn; say so rather than
      // leave an empty view.
      paint_centered_text(view.view, "This build cannot draw 3D scenes yet", 16, IM_COL32(160, 160, 160, 255));
    }
    return;
  }
  paint_drawing(u, view, state.shown_drawing ? *state.shown_drawing : *state.model);
}

}  // namespace korvaine::app
