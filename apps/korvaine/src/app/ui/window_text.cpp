#include "apps/korvaine/src/app/ui/window_text.h"

#include <imgui.h>

#include "apps/korvaine/src/app/ui/widgets.h"

namespace korvaine::app::ui {

void plain_text(std::string_view t) { ImGui::TextUnformatted(t.data(), t.data() + t.size()); }

void wrapped_text(std::string_view t) {
  ImGui::PushTextWrapPos(0);
  plain_text(t);
  ImGui::PopTextWrapPos();
}

void secondary_text(std::string_view t) {
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
  wrapped_text(t);
  ImGui::PopStyleColor();
}

void error_line(std::string_view t) {
  ImGui::PushStyleColor(ImGuiCol_Text, error_text_color);
  wrapped_text(t);
  ImGui::PopStyleColor();
}

}  // namespace korvaine::app::ui
