/*
 * Splits and formats short texts and draws the rows that use them. Emphasis text is cut into
 * views, then flowed by hand straight into the window's draw list, and only at the end reported to
 * ImGui as one item, so the layout cursor moves once. Help rows and shortcut rows pass through
 * that same flow. The control rows and the toggle button hold no state: the values belong to the
 * caller and come in again each frame.
 */
#include "apps/korvaine/src/app/ui_rows/ui_rows.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <iterator>

#include "platform/shell/fonts.h"

namespace korvaine::app::ui_rows {

namespace {

constexpr std::string_view arrow_separator = " \xE2\x86\x92 ";  // " → "

// The shell's face of that style, else the current one (before the shell loaded its fonts).
ImFont* body_font(shell::UiBodyStyle style) {
  ImFont* font = shell::ui_body_font(style);
  return font ? font : ImGui::GetFont();
}

void strong_label(std::string_view text) {
  ImGui::PushFont(body_font(shell::UiBodyStyle::strong));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopFont();
}

// The arrow of a key text, in a 16 × 14 point space: a 14-point shaft from 1 point in at the
// vertical centre, and two head strokes a quarter of its length at ±36° from it.
void painted_arrow() {
  // The empty item reserves the space and makes its corner the last item's rectangle, so it must
  // come directly before GetItemRectMin.
  ImGui::Dummy({16, 14});
  const ImVec2 min = ImGui::GetItemRectMin();
  const float cy = min.y + 7;
  const ImVec2 tail{min.x + 1, cy};
  const ImVec2 tip{min.x + 15, cy};
  // The head strokes are 3.5 points long; at 36° they end about 2.8 points left of the tip and 2.1
  // points above and below it.
  const float head = 14.0f / 4;
  const float angle = 36.0f * float(M_PI) / 180;
  const ImU32 color = ImGui::GetColorU32(ImGuiCol_Text);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddLine(tail, tip, color, 1.5f);
  draw->AddLine(tip, {tip.x - head * std::cos(angle), cy - head * std::sin(angle)}, color, 1.5f);
  draw->AddLine(tip, {tip.x - head * std::cos(angle), cy + head * std::sin(angle)}, color, 1.5f);
}

// The next token of a piece: up to and including a space, or up to a line break.
std::string_view next_token(std::string_view text) {
  const std::size_t end = text.find_first_of(" \n");
  // The last token takes all that is left, so non-empty text gives a non-empty token and the
  // caller's loop ends.
  if (end == std::string_view::npos) return text;
  return text.substr(0, end + 1);
}

}  // namespace

// The pieces are views into `text`, which must outlive them. "a *b* c" gives "a ", an italic "b"
// and " c".
std::vector<EmphasisPiece> split_emphasis(std::string_view text) {
  std::vector<EmphasisPiece> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t star = text.find('*', start);
    const std::string_view piece = text.substr(start, star == std::string_view::npos ? text.npos : star - start);
    // The size before the push is the index of the new piece, so its parity gives the italics. The
    // push comes before the end test, so even an empty text yields one empty piece.
    pieces.push_back({piece, pieces.size() % 2 == 1});
    if (star == std::string_view::npos) return pieces;
    start = star + 1;
  }
}

std::string_view mac_shortcut_text(std::string_view text) { return text; }

std::optional<std::pair<std::string_view, std::string_view>> split_shortcut_arrow(std::string_view text) {
  const std::size_t at = text.find(arrow_separator);
  if (at == std::string_view::npos) return std::nullopt;
  // Only the first arrow splits: "A → B → C" gives "A" and "B → C".
  return std::pair{text.substr(0, at), text.substr(at + arrow_separator.size())};
}

std::string format_byte_size(std::uint64_t bytes) {
  constexpr std::uint64_t kib = 1024, mib = kib * 1024, gib = mib * 1024;
  const auto scaled = [bytes](std::uint64_t unit, const char* name) {
    // The largest 64-bit count makes 47 characters, so 96 bytes cannot truncate the text.
    char text[96];
    std::snprintf(text, sizeof text, "%.2f %s (%llu bytes)", double(bytes) / double(unit), name,
                  static_cast<unsigned long long>(bytes));
    return std::string(text);
  };
  // The largest unit is tested first, since a count that reaches GiB reaches the smaller units
  // too.
  if (bytes >= gib) return scaled(gib, "GiB");
  if (bytes >= mib) return scaled(mib, "MiB");
  if (bytes >= kib) return scaled(kib, "KiB");
  return std::to_string(bytes) + " bytes";
}

void emphasis_paragraph(std::string_view text) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  // ImGui sets this when the window is collapsed or its contents are clipped away, and then
  // nothing needs to be laid out.
  if (window->SkipItems) return;
  // ImGui lays out one font per text item, so the runs are flowed here: words move to the next
  // line at spaces when they pass the available width, never inside a word.
  const float wrap = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  // The words are placed as offsets from here; the ImGui cursor stays put until ItemSize below.
  const ImVec2 origin = window->DC.CursorPos;
  const float size = ImGui::GetFontSize();
  const float line = ImGui::GetTextLineHeight();
  ImFont* regular = ImGui::GetFont();
  ImFont* italic = body_font(shell::UiBodyStyle::italic);
  const ImU32 color = ImGui::GetColorU32(ImGuiCol_Text);
  ImDrawList* draw = window->DrawList;
  float x = 0, y = 0, widest = 0;
  // The flag carries over from piece to piece, so a word that is italic only in part, as in
  // "un*even*ly", is not torn apart where the font changes.
  bool may_break = true;  // the previous token ended at a space
  for (const EmphasisPiece& piece : split_emphasis(text)) {
    ImFont* font = piece.italic ? italic : regular;
    std::string_view rest = piece.text;
    while (!rest.empty()) {
      const std::string_view token = next_token(rest);
      rest.remove_prefix(token.size());
      const bool line_break = token.back() == '\n';
      const std::string_view word = line_break ? token.substr(0, token.size() - 1) : token;
      std::string_view visible = word;
      while (!visible.empty() && visible.back() == ' ') visible.remove_suffix(1);
      // Trailing spaces are left out of the fit test, so a word that just fits is not moved down
      // because of the space behind it.
      const float visible_width = font->CalcTextSizeA(size, FLT_MAX, 0, visible.data(), visible.data() + visible.size()).x;
      // With 100 points available, a 25-point word at x = 80 goes to the next line. At x = 0 it
      // stays even when too wide, as a new line would give it no more room.
      if (may_break && x > 0 && x + visible_width > wrap) {
        x = 0;
        y += line;
      }
      if (!word.empty()) {
        draw->AddText(font, size, {origin.x + x, origin.y + y}, color, word.data(), word.data() + word.size());
      }
      widest = std::max(widest, x + visible_width);
      // The pen moves by the full width, spaces included, while `widest` counts only the visible
      // part.
      x += font->CalcTextSizeA(size, FLT_MAX, 0, word.data(), word.data() + word.size()).x;
      may_break = line_break || (!word.empty() && word.back() == ' ');
      if (line_break) {
        x = 0;
        y += line;
      }
    }
  }
  // The last line's height is added here, so empty text still takes up one line.
  const ImVec2 extent{widest, y + line};
  const ImRect bb(origin, {origin.x + extent.x, origin.y + extent.y});
  // ItemSize moves the layout cursor past the paragraph and ItemAdd registers its rectangle; id 0
  // makes it an item without interaction.
  ImGui::ItemSize(extent);
  ImGui::ItemAdd(bb, 0);
}

void help_text_row(std::string_view title, std::string_view text) {
  strong_label(title);
  emphasis_paragraph(text);
  ImGui::Dummy({0, 6});
}

void shortcut_help_row(std::string_view key_text, std::string_view description) {
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  const std::string_view k = mac_shortcut_text(key_text);
  if (const auto parts = split_shortcut_arrow(k)) {
    // The group turns the two labels and the arrow into one item; zero spacing leaves only the
    // arrow's own 16 points between the labels.
    ImGui::BeginGroup();
    strong_label(parts->first);
    ImGui::SameLine(0, 0);
    painted_arrow();
    ImGui::SameLine(0, 0);
    strong_label(parts->second);
    ImGui::EndGroup();
  } else {
    strong_label(k);
  }
  ImGui::TableNextColumn();
  emphasis_paragraph(description);
}

bool number_row(const char* label, float& value, float minimum, float maximum) {
  ImGui::TextUnformatted(label);
  // Each row's slider is called "##value", so the label has to tell them apart; two rows with
  // equal labels under the same parent would share an id.
  ImGui::PushID(label);
  // A frame is as high as the font plus twice the padding: a 14-point font gets 7 above and below,
  // 28 in all. A font over 28 points gets no padding and a higher row.
  const float pad_y = std::max(0.0f, (28.0f - ImGui::GetFontSize()) / 2);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, {ImGui::GetStyle().FramePadding.x, pad_y});
  ImGui::SetNextItemWidth(-FLT_MIN);
  // The clamp flag also covers numbers typed in after a Ctrl+click, which a slider would otherwise
  // accept outside its range.
  const bool changed = ImGui::SliderFloat("##value", &value, minimum, maximum, "%.2f", ImGuiSliderFlags_AlwaysClamp);
  ImGui::PopStyleVar();
  ImGui::PopID();
  return changed;
}

void color_detail_row(std::uint8_t& option) {
  ImGui::TextUnformatted("Color detail");
  // A value past the table shows an empty preview with no entry marked, and stays as it is until
  // the user picks one.
  const std::string_view current = option < std::size(color_detail_texts) ? color_detail_texts[option] : "";
  ImGui::SetNextItemWidth(-FLT_MIN);
  if (ImGui::BeginCombo("##color_detail", std::string(current).c_str())) {
    for (std::uint8_t value = 0; value < std::size(color_detail_texts); ++value) {
      if (ImGui::Selectable(std::string(color_detail_texts[value]).c_str(), value == option)) option = value;
    }
    ImGui::EndCombo();
  }
  ImFont* small = shell::ui_font(shell::UiFontWeight::regular, 11);
  ImGui::PushFont(small ? small : ImGui::GetFont());
  ImGui::TextUnformatted(color_detail_hint.data(), color_detail_hint.data() + color_detail_hint.size());
  ImGui::PopFont();
}

ButtonResponse icon_toggle_button(const char* id, const IconPainter& paint_icon, bool selected) {
  ButtonResponse response;
  response.clicked = ImGui::InvisibleButton(id, {36, 28});
  response.hovered = ImGui::IsItemHovered();
  response.held = ImGui::IsItemActive();
  // A button scrolled out of sight skips the painting, but its response is already filled in.
  if (!ImGui::IsItemVisible()) return response;
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  ImDrawList* draw = ImGui::GetWindowDrawList();
  if (selected || response.hovered || response.held) {
    // Held wins over hovered, and hovered over merely selected.
    const ImGuiCol fill = response.held ? ImGuiCol_HeaderActive : response.hovered ? ImGuiCol_HeaderHovered : ImGuiCol_Header;
    draw->AddRectFilled(min, max, ImGui::GetColorU32(fill), 5);
  }
  draw->AddRect(min, max, ImGui::GetColorU32(selected ? ImGuiCol_CheckMark : ImGuiCol_Border), 5);
  // The icon gets 22 × 18 points. The test is needed because calling an empty std::function
  // throws.
  if (paint_icon) paint_icon(*draw, {min.x + 7, min.y + 5}, {max.x - 7, max.y - 5}, ImGui::GetColorU32(ImGuiCol_Text));
  return response;
}

}  // namespace korvaine::app::ui_rows
