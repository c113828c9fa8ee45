#include "apps/korvaine/src/app/ui/hyperlink.h"

#include <imgui.h>

#include <string>
#include <utility>

#include "platform/desktop/url_opener.h"

namespace korvaine::app::ui {

void note_drawn(DrawnItems* drawn, std::string label) {
  if (drawn) drawn->push_back({std::move(label), ImGui::GetItemRectMin(), ImGui::GetItemRectMax()});
}

bool hyperlink(std::string_view label, std::string_view url, DrawnItems* drawn) {
  if (!desktop::is_openable_url(url)) {
    ImGui::TextUnformatted(url.data(), url.data() + url.size());
    return false;
  }
  ImGui::PushStyleColor(ImGuiCol_Text, hyperlink_color);
  ImGui::TextUnformatted(label.data(), label.data() + label.size());
  ImGui::PopStyleColor();
  const std::string id = "##hyperlink" + std::string(url);
  // The text's own rectangle takes the clicks.
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  const ImVec2 after = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(min);
  const bool clicked = ImGui::InvisibleButton(id.c_str(), {max.x - min.x, max.y - min.y});
  note_drawn(drawn, std::string(url));
  ImGui::SetCursorScreenPos(after);
  if (ImGui::IsItemHovered()) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    ImGui::GetWindowDrawList()->AddLine({min.x, max.y}, max, hyperlink_color, 1.0f);
  }
  if (!clicked) return false;
  // The opener's error has no place in the window; a failed start leaves the link as it was.
  (void)desktop::open_url(url);
  return true;
}

}  // namespace korvaine::app::ui
