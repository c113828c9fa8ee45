#include "apps/korvaine/src/app/ui/modal_dialog.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <cfloat>

namespace korvaine::app::ui {

namespace {

// A popup opened from inside the dialog (a drop-down, a context menu) lies above it in the
// popup stack; a click outside the dialog then belongs to that popup, not to the backdrop.
bool dialog_is_topmost_popup() {
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  return g.OpenPopupStack.Size == g.BeginPopupStack.Size;
}

void close_popup(ImGuiID id) {
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  for (int level = 0; level < g.OpenPopupStack.Size; ++level) {
    if (g.OpenPopupStack[level].PopupId == id) {
      ImGui::ClosePopupToLevel(level, true);
      return;
    }
  }
}

// A primary click that no window takes: behind a modal, ImGui hovers nothing.
bool clicked_on_nothing() {
  return ImGui::IsMouseClicked(ImGuiMouseButton_Left) && ImGui::GetCurrentContext()->HoveredWindow == nullptr;
}

bool clicked_outside_current_window() {
  if (!ImGui::IsMouseClicked(ImGuiMouseButton_Left)) return false;
  const ImVec2 min = ImGui::GetWindowPos();
  const ImVec2 size = ImGui::GetWindowSize();
  return !ImGui::IsMouseHoveringRect(min, {min.x + size.x, min.y + size.y}, false);
}

}  // namespace

ModalDialogOutcome show_modal_dialog(const ModalDialogOptions& options, const std::function<bool()>& body) {
  ModalDialogOutcome outcome;
  if (!ImGui::IsPopupOpen(options.id)) ImGui::OpenPopup(options.id);
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Always, {0.5f, 0.5f});
  if (options.min_width_pt > 0) ImGui::SetNextWindowSizeConstraints({options.min_width_pt, 0}, {FLT_MAX, FLT_MAX});
  if (!ImGui::BeginPopupModal(options.id, nullptr,
                              ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar |
                                  ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings)) {
    // Not drawn this frame (it appears in the next one); Escape still closes it.
    if (options.escape_pressed) {
      outcome.dismissed = ModalDismissal::escape;
      close_popup(ImGui::GetID(options.id));
    }
    return outcome;
  }
  outcome.shown = true;
  outcome.enter_pressed = options.enter_pressed;
  // Read before the body: a drop-down the body opens this frame is not yet over the dialog.
  const bool topmost = dialog_is_topmost_popup();
  const bool backdrop_click = topmost && clicked_outside_current_window();
  // ImGui leaves a drop-down of a modal open on a click behind the modal and on Escape; close it
  // (and only it).
  const bool escape_closes_dialog = options.escape_pressed && topmost;
  if (!topmost && (clicked_on_nothing() || options.escape_pressed)) {
    ImGui::ClosePopupToLevel(ImGui::GetCurrentContext()->BeginPopupStack.Size, true);
  }
  if (!body()) outcome.closed_by_body = true;
  if (!outcome.closed_by_body) {
    if (escape_closes_dialog) {
      outcome.dismissed = ModalDismissal::escape;
    } else if (backdrop_click) {
      outcome.dismissed = ModalDismissal::backdrop_click;
    }
  }
  if (outcome.closed()) ImGui::CloseCurrentPopup();
  ImGui::EndPopup();
  return outcome;
}

}  // namespace korvaine::app::ui
