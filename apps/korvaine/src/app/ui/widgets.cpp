/*
 * Small ImGui building blocks shared by the panels: scoped palettes, framed sections, tooltips,
 * combos, buttons and a spinner line. ScopedVisuals and Section push ImGui state in their
 * constructors and undo it in their destructors, so their lifetimes must nest properly with other
 * pushes and groups.
 */
#include "apps/korvaine/src/app/ui/widgets.h"

#include <algorithm>
#include <string>

#include "apps/korvaine/src/app/overlays/status_overlays.h"
#include "platform/shell/fonts.h"

namespace korvaine::app::ui {

namespace {

constexpr float kSectionMargin = 14.0f;
constexpr float kSectionRadius = 8.0f;

// Passes both ends, so the view need not be null-terminated.
void text(std::string_view t) { ImGui::TextUnformatted(t.data(), t.data() + t.size()); }

}  // namespace

ImU32 faint_background_color() {
  ImVec4 c = ImGui::GetStyleColorVec4(ImGuiCol_FrameBg);
  c.w *= 0.5f;
  return ImGui::GetColorU32(c);
}

ImU32 noninteractive_outline_color() { return ImGui::GetColorU32(ImGuiCol_Border); }

ScopedVisuals::ScopedVisuals(bool light) {
  // A local style serves only as a source of colours; pushing them lets the destructor restore the
  // previous palette.
  ImGuiStyle style;
  if (light) {
    ImGui::StyleColorsLight(&style);
  } else {
    ImGui::StyleColorsDark(&style);
  }
  for (int i = 0; i < ImGuiCol_COUNT; ++i) ImGui::PushStyleColor(i, style.Colors[i]);
}

ScopedVisuals::~ScopedVisuals() { ImGui::PopStyleColor(ImGuiCol_COUNT); }

Section::Section(std::string_view title) {
  start_ = ImGui::GetCursorScreenPos();
  // The floor of 2 × 14 + 1 = 29 leaves at least 1 point inside the margins.
  width_ = std::max(ImGui::GetContentRegionAvail().x, 2 * kSectionMargin + 1);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  // The frame's height is known only in the destructor, so the content goes to the front channel
  // until then. A draw list cannot be split twice at once, so no other Section or selectable_row
  // may run inside this one in the same window.
  draw->ChannelsSplit(2);
  draw->ChannelsSetCurrent(1);
  ImGui::SetCursorScreenPos({start_.x + kSectionMargin, start_.y + kSectionMargin});
  ImGui::BeginGroup();
  ImGui::PushItemWidth(width_ - 2 * kSectionMargin);
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width_ - 2 * kSectionMargin);
  ImGui::PushFont(shell::ui_font(shell::UiFontWeight::bold, 16.0f));
  text(title);
  ImGui::PopFont();
  // Makes up the gap to 8 points: with a vertical spacing of 3, the dummy is 5 high.
  ImGui::Dummy({0, 8.0f - ImGui::GetStyle().ItemSpacing.y});
}

Section::~Section() {
  ImGui::PopTextWrapPos();
  ImGui::PopItemWidth();
  ImGui::EndGroup();
  // EndGroup makes the whole group the last item, so this is the bottom of all the content.
  const float bottom = ImGui::GetItemRectMax().y + kSectionMargin;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->ChannelsSetCurrent(0);
  const ImVec2 end{start_.x + width_, bottom};
  draw->AddRectFilled(start_, end, faint_background_color(), kSectionRadius);
  draw->AddRect(start_, end, noninteractive_outline_color(), kSectionRadius);
  draw->ChannelsMerge();
  // The section's own item, so that the layout goes on below it.
  ImGui::SetCursorScreenPos(start_);
  ImGui::Dummy({width_, bottom - start_.y});
}

void hover_text(std::string_view t) {
  if (t.empty() || !ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) return;
  ImGui::BeginTooltip();
  ImGui::PushTextWrapPos(ImGui::GetFontSize() * 30.0f);
  text(t);
  ImGui::PopTextWrapPos();
  ImGui::EndTooltip();
}

bool id_combo(const char* id, int& selected, std::span<const std::string_view> options,
              std::span<const std::string_view> option_hovers) {
  // An index outside the options, such as -1, gives an empty preview.
  const std::string_view preview =
      selected >= 0 && std::size_t(selected) < options.size() ? options[std::size_t(selected)] : std::string_view();
  return id_combo_with_preview(id, preview, selected, options, option_hovers);
}

bool id_combo_with_preview(const char* id, std::string_view preview_text, int& selected,
                           std::span<const std::string_view> options, std::span<const std::string_view> option_hovers) {
  // ImGui takes null-terminated strings here, hence the copies.
  const std::string preview(preview_text);
  const std::string label = std::string("##") + id;
  bool changed = false;
  if (ImGui::BeginCombo(label.c_str(), preview.c_str())) {
    for (std::size_t i = 0; i < options.size(); ++i) {
      // The index after ## is hidden but keeps the ids apart when two options have the same text.
      const std::string item = std::string(options[i]) + "##" + std::to_string(i);
      // Clicking the current option also returns true, so the result means chosen, not different.
      if (ImGui::Selectable(item.c_str(), int(i) == selected)) {
        selected = int(i);
        changed = true;
      }
      if (i < option_hovers.size()) hover_text(option_hovers[i]);
    }
    ImGui::EndCombo();
  }
  return changed;
}

bool text_button(const char* label, ImVec2 min_size, bool selected) {
  // The last argument leaves out anything after ##, so a hidden id does not widen the button.
  const ImVec2 natural = ImGui::CalcTextSize(label, nullptr, true);
  const ImVec2 padding = ImGui::GetStyle().FramePadding;
  if (selected) ImGui::PushStyleColor(ImGuiCol_Button, ImGui::GetColorU32(ImGuiCol_Header));
  const bool clicked = ImGui::Button(label, {std::max(min_size.x, natural.x + 2 * padding.x),
                                             std::max(min_size.y, natural.y + 2 * padding.y)});
  if (selected) ImGui::PopStyleColor();
  return clicked;
}

void spinner_row(std::string_view t) {
  constexpr float size = 16.0f;
  const float top = ImGui::GetCursorPosY();
  overlays::spinner(size);
  ImGui::SameLine();
  // SameLine resets the vertical position, so the centring comes after it: a 12-point line starts
  // 2 points below the spinner's top.
  ImGui::SetCursorPosY(top + (size - ImGui::GetTextLineHeight()) / 2);
  text(t);
}

}  // namespace korvaine::app::ui
