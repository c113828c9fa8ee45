// The tool bars' icon buttons and their 18 painted icons. Each icon is a pure function from the
// icon box and colour to a short list of shapes (lines, circles, discs, polygons, rectangles and
// the badge letter) at fixed offsets from the box's centre, y growing downwards, in points; the
// painter draws that list on an ImGui draw list. Strokes are centred on their path (as ImGui
// draws them) except the checker square's outline, which is inset by half its width to lie
// inside the square. Strokes of a fully zero colour are left out; fills are kept.
// toolbar_button is the 36 × 28 point icon_toggle_button with these icons: one widget, its
// label as its ImGui id. Drawing runs on the GUI thread; the shape functions are pure.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "apps/korvaine/src/app/ui_rows/ui_rows.h"

namespace korvaine::app::ui {

// The icon kinds, by value.
enum class ToolbarIcon : std::uint8_t {
  measure = 0,
  white_background = 1,
  layers = 2,
  wireframe = 3,
  shaded_wire = 4,
  shaded_fill = 5,
  path_tracing = 6,
  textured_fill = 7,
  perspective = 8,
  orthographic = 9,
  back_faces_model = 10,
  back_faces_culled = 11,
  back_faces_shown = 12,
  play = 13,
  pause = 14,
  preferences = 15,
  file_information = 16,
  export_view = 17,
};
inline constexpr std::uint8_t toolbar_icon_count = 18;

struct IconShape {
  enum class Kind : std::uint8_t {
    line,            // points[0] to points[1], `width`
    circle,          // outline around points[0], `radius`, `width`
    disc,            // filled, around points[0], `radius`
    outline,         // closed polygon outline through `points`, `width`
    filled_polygon,  // convex polygon through `points`
    rect,            // outline from points[0] to points[1], corner `radius`, `width`
    filled_rect,     // from points[0] to points[1], corner `radius`
    letter,          // `text` centred on points[0], `radius` is the font size (monospace)
  };
  Kind kind = Kind::line;
  std::vector<ImVec2> points;
  float radius = 0.0f;
  float width = 0.0f;
  ImU32 color = 0;
  std::string_view text;

  bool is_stroke() const { return kind == Kind::line || kind == Kind::circle || kind == Kind::outline || kind == Kind::rect; }
};

using IconShapes = std::vector<IconShape>;

// The colour with each of its four stored (premultiplied) channels multiplied by k, rounded to
// the nearest integer and clamped to 0…255.
ImU32 scale_color(ImU32 color, float k);

// The shapes of icon `kind` (0 … 17; any other value draws nothing) in the box [min, max];
// `badge_background` fills the "A" badge of kind 10 (the window background colour).
IconShapes toolbar_icon_shapes(ImVec2 min, ImVec2 max, std::uint8_t kind, ImU32 color, ImU32 badge_background);

// The three families that toolbar_icon_shapes delegates to, around the box's centre: the cubes
// (kinds 3 to 5), the projection boxes (8 and 9) and the back-face triangles (10 to 12).
void paint_toolbar_icon_glyph_a(IconShapes& out, ImVec2 centre, std::uint8_t kind, ImU32 color);
void paint_toolbar_icon_glyph_b(IconShapes& out, ImVec2 centre, std::uint8_t kind, ImU32 color);
void paint_toolbar_icon_glyph_c(IconShapes& out, ImVec2 centre, std::uint8_t kind, ImU32 color, ImU32 badge_background);

// Draws the shapes; the letter in `letter_font` at the letter's size (ImGui's current font when
// null).
void draw_icon_shapes(ImDrawList& draw, const IconShapes& shapes, ImFont* letter_font);

// Paints icon `kind` into [min, max] in `color`, the badge over the current window background
// and its letter in the 7-point monospace UI face.
void paint_toolbar_icon(ImDrawList& draw, ImVec2 min, ImVec2 max, std::uint8_t kind, ImU32 color);

// One tool-bar icon button, passed by value each frame.
struct ToolbarButton {
  const char* label = "";  // the widget's ImGui id; hover texts are the caller's
  std::uint8_t icon = 0;
  bool selected = false;
};

// Adds the button to the current row (36 × 28 points); disabled through ImGui's BeginDisabled.
ui_rows::ButtonResponse toolbar_button(const ToolbarButton& button);

}  // namespace korvaine::app::ui
