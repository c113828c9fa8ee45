/*
 * The helpers pass text to ImGui as a pointer range, so it needs no terminating null, and each
 * wrap position, colour or font they push is popped before they return.
 */
#include "apps/korvaine/src/app/ui/window_text.h"

#include <imgui.h>

#include "apps/korvaine/src/app/ui/widgets.h"
#include "platform/shell/fonts.h"

namespace korvaine::app::ui {

void plain_text(std::string_view t) { ImGui::TextUnformatted(t.data(), t.data() + t.size()); }

void wrapped_text(std::string_view t) {
  // 0 wraps at the content edge; a negative position would turn wrapping off.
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

namespace {

void text_in(ImFont* font, std::string_view t) {
  // Something is pushed even without the face, so PopFont has its match.
  ImGui::PushFont(font ? font : ImGui::GetFont());
  plain_text(t);
  ImGui::PopFont();
}

}  // namespace

void heading_text(std::string_view t) { text_in(shell::ui_font(shell::UiFontWeight::bold, 18), t); }

void strong_text(std::string_view t) { text_in(shell::ui_body_font(shell::UiBodyStyle::strong), t); }

}  // namespace korvaine::app::ui
