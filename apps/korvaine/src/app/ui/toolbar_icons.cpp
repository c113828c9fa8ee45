/*
 * Turns an icon number and a box into a list of shapes, then replays that list on an ImGui draw
 * list. toolbar_icon_shapes finds the box's centre, builds the simpler icons itself and hands
 * three families to helpers that append to the same list. List order is paint order, so fills and
 * backgrounds go in before the strokes meant to lie over them. toolbar_button passes the painter
 * as a callback, and the button widget supplies the box and colour.
 */
#include "apps/korvaine/src/app/ui/toolbar_icons.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numbers>

#include "platform/shell/fonts.h"

namespace korvaine::app::ui {

namespace {

using Kind = IconShape::Kind;

constexpr float kPi = std::numbers::pi_v<float>;

ImVec2 at(ImVec2 c, float dx, float dy) { return {c.x + dx, c.y + dy}; }

// Appends shapes, leaving out strokes of a fully zero colour.
struct Builder {
  // Borrowed, so the list must outlive the builder; several builders may append to one list in
  // turn.
  IconShapes& out;

  void add(IconShape shape) {
    // The whole packed value is tested, so a stroke with zero alpha but another nonzero channel is
    // still added.
    if (shape.is_stroke() && shape.color == 0) return;
    out.push_back(std::move(shape));
  }
  void line(ImVec2 a, ImVec2 b, float width, ImU32 color) { add({Kind::line, {a, b}, 0, width, color, {}}); }
  void circle(ImVec2 c, float radius, float width, ImU32 color) {
    add({Kind::circle, {c}, radius, width, color, {}});
  }
  void disc(ImVec2 c, float radius, ImU32 color) { add({Kind::disc, {c}, radius, 0, color, {}}); }
  void outline(std::vector<ImVec2> points, float width, ImU32 color) {
    add({Kind::outline, std::move(points), 0, width, color, {}});
  }
  void fill(std::vector<ImVec2> points, ImU32 color) { add({Kind::filled_polygon, std::move(points), 0, 0, color, {}}); }
  // The corner rounding travels in the radius field, where draw_icon_shapes reads it back.
  void rect(ImVec2 a, ImVec2 b, float rounding, float width, ImU32 color) {
    add({Kind::rect, {a, b}, rounding, width, color, {}});
  }
  void filled_rect(ImVec2 a, ImVec2 b, float rounding, ImU32 color) {
    add({Kind::filled_rect, {a, b}, rounding, 0, color, {}});
  }
  // The eight spokes at 0°, 45°, … 315° from distance r0 to r1.
  void spokes(ImVec2 c, float r0, float r1, float width, ImU32 color) {
    for (int i = 0; i < 8; ++i) {
      // Steps of 45°: i = 1 points right and down, because y grows downwards.
      const float a = float(i) * kPi / 4.0f;
      line(at(c, r0 * std::cos(a), r0 * std::sin(a)), at(c, r1 * std::cos(a), r1 * std::sin(a)), width, color);
    }
  }
};

}  // namespace

ImU32 scale_color(ImU32 color, float k) {
  ImU32 out = 0;
  // Treats the four bytes alike, alpha included, so the channel order does not matter. Clamping
  // each byte keeps it from spilling into its neighbour: 255 at k = 0.22 is 56.1 and becomes 56,
  // while 200 at k = 2 stops at 255.
  for (int shift = 0; shift < 32; shift += 8) {
    const float channel = float((color >> shift) & 0xFFu) * k;
    const long rounded = std::lround(std::clamp(channel, 0.0f, 255.0f));
    out |= ImU32(rounded) << shift;
  }
  return out;
}

void paint_toolbar_icon_glyph_a(IconShapes& out, ImVec2 c, std::uint8_t kind, ImU32 color) {
  Builder b{out};
  const ImVec2 top = at(c, 0, -8), upper_right = at(c, 8, -4), lower_right = at(c, 8, 5), bottom = at(c, 0, 9),
               lower_left = at(c, -8, 5), upper_left = at(c, -8, -4);
  const std::vector<ImVec2> hexagon = {top, upper_right, lower_right, bottom, lower_left, upper_left};
  if (kind == 4 || kind == 5) {
    // The top, left and right faces of the cube, each a convex quad with the centre as one corner,
    // as the convex polygon fill requires.
    const std::vector<ImVec2> faces[] = {{top, upper_right, c, upper_left},
                                         {upper_left, c, bottom, lower_left},
                                         {c, upper_right, lower_right, bottom}};
    const float shades[] = {0.48f, 0.32f, 0.68f};
    for (int i = 0; i < 3; ++i) {
      b.fill(faces[i], scale_color(color, shades[i]));
      if (kind == 4) b.outline(faces[i], 1.25f, color);
    }
  }
  // Kind 5 stops at the shaded faces and a thin dimmed silhouette. Kind 4 goes on to the
  // full-strength edges below, which are all that kind 3 draws.
  if (kind == 5) {
    b.outline(hexagon, 1.0f, scale_color(color, 0.8f));
    return;
  }
  b.outline(hexagon, 1.25f, color);
  for (const ImVec2 corner : {upper_left, upper_right, bottom}) b.line(c, corner, 1.25f, color);
}

void paint_toolbar_icon_glyph_b(IconShapes& out, ImVec2 c, std::uint8_t kind, ImU32 color) {
  Builder b{out};
  const ImVec2 front_centre = at(c, -5, 0), back_centre = at(c, 7, -3);
  const float fh = 4.5f, fv = 7.0f;
  // Kind 8 shrinks the back rectangle and kind 9 keeps it as large as the front one, so the
  // joining lines converge or run parallel. The upper left back corner lies at (4.5, -7) for kind
  // 8 and at (2.5, -10) for kind 9, from the icon's centre.
  const float h = kind == 8 ? 2.5f : 4.5f, v = kind == 8 ? 4.0f : 7.0f;
  b.rect(at(front_centre, -fh, -fv), at(front_centre, fh, fv), 1.0f, 1.25f, color);
  b.rect(at(back_centre, -h, -v), at(back_centre, h, v), 1.0f, 1.25f, color);
  // The signs pick the same corner on both rectangles, so each line joins matching corners.
  for (const auto& [sx, sy] : {std::pair{-1.0f, -1.0f}, {1.0f, -1.0f}, {1.0f, 1.0f}, {-1.0f, 1.0f}}) {
    b.line(at(front_centre, sx * fh, sy * fv), at(back_centre, sx * h, sy * v), 1.25f, color);
  }
}

void paint_toolbar_icon_glyph_c(IconShapes& out, ImVec2 c, std::uint8_t kind, ImU32 color, ImU32 badge_background) {
  Builder b{out};
  const std::vector<ImVec2> triangle = {at(c, -7, 6), at(c, 0, -7), at(c, 7, 6)};
  if (kind == 12) {
    // A copy, because the unshifted triangle is still needed below; it is added first to lie
    // behind.
    std::vector<ImVec2> behind = triangle;
    for (ImVec2& p : behind) p = at(p, 3, -2);
    b.outline(behind, 1.3f, scale_color(color, 0.55f));
  }
  b.fill(triangle, scale_color(color, 0.22f));
  b.outline(triangle, 1.5f, color);
  if (kind == 11) b.line(at(c, -8, 8), at(c, 8, -8), 2.0f, color);
  if (kind == 10) {
    const ImVec2 badge = at(c, 7, -6);
    // The opaque-looking disc must follow the triangle and precede the ring and letter, since it
    // covers the triangle's edge under the badge.
    b.disc(badge, 4.5f, badge_background);
    b.circle(badge, 4.5f, 1.2f, color);
    b.add({Kind::letter, {badge}, 7.0f, 0, color, "A"});
  }
}

IconShapes toolbar_icon_shapes(ImVec2 min, ImVec2 max, std::uint8_t kind, ImU32 color, ImU32 badge_background) {
  IconShapes out;
  Builder b{out};
  const ImVec2 c{(min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f};
  switch (kind) {
    case 0:
      b.line(at(c, -8, 6), at(c, 8, -6), 1.6f, color);
      b.disc(at(c, -8, 6), 2.3f, color);
      b.disc(at(c, 8, -6), 2.3f, color);
      b.line(at(c, -3, -4), at(c, 3, 4), 1.2f, color);
      break;
    case 1: {
      b.circle(c, 8.0f, 1.5f, color);
      std::vector<ImVec2> half;
      // Seventeen points trace the right half of a disc from (0, 7) through (7, 0) at i = 8 to (0,
      // -7); closing the polygon gives the straight edge. Radius 7 stays just inside the ring,
      // whose inner edge is at 8 - 1.5 / 2 = 7.25.
      for (int i = 0; i <= 16; ++i) {
        const float theta = float(i) * kPi / 16.0f;
        half.push_back(at(c, 7.0f * std::sin(theta), 7.0f * std::cos(theta)));
      }
      b.fill(std::move(half), color);
      break;
    }
    case 2:
      // Three equal diamonds, 5 points apart vertically, that overlap because each is 8 high.
      for (const float k : {-5.0f, 0.0f, 5.0f}) {
        b.outline({at(c, 0, k - 4), at(c, 8, k), at(c, 0, k + 4), at(c, -8, k)}, 1.5f, color);
      }
      break;
    case 3:
    case 4:
    case 5: paint_toolbar_icon_glyph_a(out, c, kind, color); break;
    case 6: {
      // Sized from the box's shorter side instead of fixed offsets: a side of 28 gives r = 6.16,
      // with spokes from about 9.2 to 12.9, still inside the half side of 14.
      const float r = 0.22f * std::min(max.x - min.x, max.y - min.y);
      b.circle(c, r, 1.2f, color);
      b.spokes(c, 1.5f * r, 2.1f * r, 1.2f, color);
      break;
    }
    case 7: {
      const ImVec2 a = at(c, -8.5f, -8), z = at(c, 8.5f, 8);
      const ImU32 quarter = scale_color(color, 0.65f);
      // Only the upper left and lower right quarters are filled, which makes the checker; the
      // outline and cross follow so that they lie on top.
      b.filled_rect(a, c, 0, quarter);
      b.filled_rect(c, z, 0, quarter);
      const float inset = 1.25f / 2.0f;
      b.rect(at(a, inset, inset), at(z, -inset, -inset), 1.0f, 1.25f, color);
      const ImU32 cross = scale_color(color, 0.75f);
      b.line({c.x, a.y}, {c.x, z.y}, 1.0f, cross);
      b.line({a.x, c.y}, {z.x, c.y}, 1.0f, cross);
      break;
    }
    case 8:
    case 9: paint_toolbar_icon_glyph_b(out, c, kind, color); break;
    case 10:
    case 11:
    case 12: paint_toolbar_icon_glyph_c(out, c, kind, color, badge_background); break;
    case 13: b.fill({at(c, -5, -8), at(c, 8, 0), at(c, -5, 8)}, color); break;
    case 14:
      b.filled_rect(at(c, -6, -8), at(c, -2, 8), 1.0f, color);
      b.filled_rect(at(c, 2, -8), at(c, 6, 8), 1.0f, color);
      break;
    case 15:
      // The spokes start at 6.5 and the ring reaches 5.8 + 1.8 / 2 = 6.7, so the teeth join the
      // ring without a gap.
      b.spokes(c, 6.5f, 8.5f, 2.5f, color);
      b.circle(c, 5.8f, 1.8f, color);
      b.circle(c, 2.0f, 1.5f, color);
      break;
    case 16:
      b.circle(c, 8.0f, 1.6f, color);
      b.disc(at(c, 0, -4.2f), 1.2f, color);
      b.line(at(c, 0, -0.5f), at(c, 0, 5), 2.0f, color);
      break;
    case 17:
      // A page with its upper right corner cut off; the next two lines draw the fold, and the last
      // three an arrow leaving the page to the right.
      b.outline({at(c, -8, -9), at(c, 2, -9), at(c, 5, -6), at(c, 5, 8), at(c, -8, 8)}, 1.6f, color);
      b.line(at(c, 2, -9), at(c, 2, -6), 1.6f, color);
      b.line(at(c, 2, -6), at(c, 5, -6), 1.6f, color);
      b.line(at(c, -1, 2), at(c, 9, 2), 2.0f, color);
      b.line(at(c, 5, -2), at(c, 9, 2), 1.6f, color);
      b.line(at(c, 5, 6), at(c, 9, 2), 1.6f, color);
      break;
    // An unknown kind leaves the list empty, so nothing is painted.
    default: break;
  }
  return out;
}

void draw_icon_shapes(ImDrawList& draw, const IconShapes& shapes, ImFont* letter_font) {
  for (const IconShape& s : shapes) {
    // The kind decides which points are read: lines and rectangles need two, circles, discs and
    // letters one.
    const auto& p = s.points;
    switch (s.kind) {
      case Kind::line: draw.AddLine(p[0], p[1], s.color, s.width); break;
      // A segment count of 0 lets ImGui choose it from the radius.
      case Kind::circle: draw.AddCircle(p[0], s.radius, s.color, 0, s.width); break;
      case Kind::disc: draw.AddCircleFilled(p[0], s.radius, s.color); break;
      case Kind::outline: draw.AddPolyline(p.data(), int(p.size()), s.color, ImDrawFlags_Closed, s.width); break;
      case Kind::filled_polygon: draw.AddConvexPolyFilled(p.data(), int(p.size()), s.color); break;
      case Kind::rect: draw.AddRect(p[0], p[1], s.color, s.radius, 0, s.width); break;
      case Kind::filled_rect: draw.AddRectFilled(p[0], p[1], s.color, s.radius); break;
      // The text is measured at its drawing size and moved back by half its extent to centre it.
      // Begin and end pointers are passed, so the view needs no terminating null.
      case Kind::letter: {
        ImFont* font = letter_font ? letter_font : ImGui::GetFont();
        const char* begin = s.text.data();
        const char* end = begin + s.text.size();
        const ImVec2 size = font->CalcTextSizeA(s.radius, FLT_MAX, 0.0f, begin, end);
        draw.AddText(font, s.radius, {p[0].x - size.x * 0.5f, p[0].y - size.y * 0.5f}, s.color, begin, end);
        break;
      }
    }
  }
}

void paint_toolbar_icon(ImDrawList& draw, ImVec2 min, ImVec2 max, std::uint8_t kind, ImU32 color) {
  const IconShapes shapes = toolbar_icon_shapes(min, max, kind, color, ImGui::GetColorU32(ImGuiCol_WindowBg));
  draw_icon_shapes(draw, shapes, shell::ui_mono_font());
}

ui_rows::ButtonResponse toolbar_button(const ToolbarButton& button) {
  // Copied so that the callback holds the value and not a reference to the caller's button, which
  // is often a temporary.
  const std::uint8_t kind = button.icon;
  return ui_rows::icon_toggle_button(
      button.label,
      [kind](ImDrawList& draw, ImVec2 min, ImVec2 max, ImU32 color) { paint_toolbar_icon(draw, min, max, kind, color); },
      button.selected);
}

}  // namespace korvaine::app::ui
