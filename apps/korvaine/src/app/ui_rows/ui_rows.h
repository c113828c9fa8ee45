// The small rows and text formatters the panels, dialogs and the help window are built from, so
// that they share one look: a paragraph with *emphasised* parts in italics, help rows, key-table
// rows with their shortcut texts, a labelled slider row, the export dialog's colour-detail row,
// the toolbar's icon toggle button and byte counts for people. The row functions draw into the
// current ImGui window at its cursor on the GUI thread; the text functions are pure.
//
// Strong text is the body-size bold face (ImGui has no strong text colour) and emphasis the
// body-size italic face (DejaVu Sans Oblique); both fall back to the default face when missing.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvaine::app::ui_rows {

// ---- texts ----

// One run of an emphasis paragraph.
struct EmphasisPiece {
  std::string_view text;
  bool italic = false;
  bool operator==(const EmphasisPiece&) const = default;
};

// The text split at every "*" (asterisks dropped, empty pieces kept); the pieces at odd
// positions are italic, so an unmatched asterisk leaves the rest of the text in italics.
std::vector<EmphasisPiece> split_emphasis(std::string_view text);

// Shortcut texts are shown as written: on Linux the command key reads Ctrl, so the text comes
// back unchanged (the same view, no copy). Callers keep this one path for every key text.
std::string_view mac_shortcut_text(std::string_view text);

// A key text split at its first " → " (space, right arrow, space): the parts before and after;
// none when it holds no arrow.
std::optional<std::pair<std::string_view, std::string_view>> split_shortcut_arrow(std::string_view text);

// "1023 bytes", "1.00 KiB (1024 bytes)", "1.50 MiB (1572864 bytes)", "3.00 GiB (3221225472 bytes)":
// the count scaled to the largest unit it reaches, two decimals, then the full count.
std::string format_byte_size(std::uint64_t bytes);

// The colour-detail choices of the export dialog, by option value (0 to 2).
inline constexpr std::string_view color_detail_texts[] = {
    "4:2:0 \xC2\xB7 smaller file",
    "4:2:2 \xC2\xB7 balanced",
    "4:4:4 \xC2\xB7 full color detail",
};
inline constexpr std::string_view color_detail_hint = "4:4:4 keeps full color resolution; 4:2:0 makes a smaller file.";

// ---- rows ----

// One label wrapping at the available width, the italic pieces of split_emphasis in the italic
// face, all in the current text colour.
void emphasis_paragraph(std::string_view text);

// The title as a strong label, the text as an emphasis paragraph, then 6 points of space.
void help_text_row(std::string_view title, std::string_view text);

// One row of a two-column table (the caller's BeginTable): the key text as strong labels, with
// a painted arrow in place of its first " → ", then the description as an emphasis paragraph.
void shortcut_help_row(std::string_view key_text, std::string_view description);

// A label, then a slider over [minimum, maximum] as wide as the available width and 28 points
// high (the value shown on it, clamped to the range). True when the value changed this frame.
bool number_row(const char* label, float& value, float minimum, float maximum);

// The label "Color detail", a combo box of color_detail_texts as wide as the available width
// that writes the chosen value into `option`, and the hint below it in the small face.
void color_detail_row(std::uint8_t& option);

// What a button reports for this frame.
struct ButtonResponse {
  bool clicked = false;
  bool hovered = false;
  bool held = false;
};

// Paints an icon into the rectangle in the colour given.
using IconPainter = std::function<void(ImDrawList& draw, ImVec2 min, ImVec2 max, ImU32 color)>;

// A 36 × 28 point button with corner radius 5: filled when selected, hovered or held (the
// header colours), else unfilled; outlined in the check-mark colour when selected, else the
// border colour; the icon painted 7 points in from the sides and 5 from top and bottom in the
// text colour. A click toggles the caller's state.
ButtonResponse icon_toggle_button(const char* id, const IconPainter& paint_icon, bool selected);

}  // namespace korvaine::app::ui_rows
