// Glyph outlines from a font file, flattened into closed rings of points (FreeType units / 64,
// unhinted, at 64 px): conics and cubics cut into a fixed number of steps each. Fixtures for
// the fill tests and benchmarks; a font that cannot be read gives no glyphs.
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <string>
#include <vector>

#include "libs/path_tessellator/path_tessellator.h"

namespace korvaine::tess::testing {

using GlyphRings = std::vector<std::vector<Point>>;

namespace flattened_glyphs_internal {

struct Flattener {
  GlyphRings* rings;
  int steps;
  Point current;
  static Point to_point(const FT_Vector* v) { return Point{v->x / 64.0f, v->y / 64.0f}; }
  static int move_to(const FT_Vector* to, void* user) {
    auto* self = static_cast<Flattener*>(user);
    self->rings->emplace_back();
    self->current = to_point(to);
    self->rings->back().push_back(self->current);
    return 0;
  }
  static int line_to(const FT_Vector* to, void* user) {
    auto* self = static_cast<Flattener*>(user);
    self->current = to_point(to);
    self->rings->back().push_back(self->current);
    return 0;
  }
  static int conic_to(const FT_Vector* control, const FT_Vector* to, void* user) {
    auto* self = static_cast<Flattener*>(user);
    const Point p0 = self->current, p1 = to_point(control), p2 = to_point(to);
    for (int i = 1; i <= self->steps; ++i) {
      const float t = static_cast<float>(i) / static_cast<float>(self->steps), s = 1 - t;
      self->rings->back().push_back({s * s * p0.x + 2 * s * t * p1.x + t * t * p2.x,
                                     s * s * p0.y + 2 * s * t * p1.y + t * t * p2.y});
    }
    self->current = p2;
    return 0;
  }
  static int cubic_to(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
    auto* self = static_cast<Flattener*>(user);
    const Point p0 = self->current, p1 = to_point(c1), p2 = to_point(c2), p3 = to_point(to);
    for (int i = 1; i <= self->steps; ++i) {
      const float t = static_cast<float>(i) / static_cast<float>(self->steps), s = 1 - t;
      const float a = s * s * s, b = 3 * s * s * t, c = 3 * s * t * t, d = t * t * t;
      self->rings->back().push_back({a * p0.x + b * p1.x + c * p2.x + d * p3.x,
                                     a * p0.y + b * p1.y + c * p2.y + d * p3.y});
    }
    self->current = p3;
    return 0;
  }
};

}  // namespace flattened_glyphs_internal

// The outlines of the characters in [first, last] the font has, in order; `steps` points per
// curve segment.
inline std::vector<GlyphRings> flattened_glyphs(const std::string& font_path, unsigned long first,
                                                unsigned long last, int steps = 8) {
  std::vector<GlyphRings> glyphs;
  FT_Library library;
  if (FT_Init_FreeType(&library)) return glyphs;
  FT_Face face;
  if (FT_New_Face(library, font_path.c_str(), 0, &face) == 0) {
    FT_Set_Char_Size(face, 0, 64 * 64, 72, 72);
    using flattened_glyphs_internal::Flattener;
    FT_Outline_Funcs funcs{&Flattener::move_to, &Flattener::line_to, &Flattener::conic_to,
                           &Flattener::cubic_to, 0, 0};
    for (FT_ULong c = first; c <= last; ++c) {
      if (FT_Get_Char_Index(face, c) == 0) continue;
      if (FT_Load_Char(face, c, FT_LOAD_NO_BITMAP | FT_LOAD_NO_HINTING)) continue;
      GlyphRings rings;
      Flattener flattener{&rings, steps, {}};
      FT_Outline_Decompose(&face->glyph->outline, &funcs, &flattener);
      if (!rings.empty()) glyphs.push_back(std::move(rings));
    }
    FT_Done_Face(face);
  }
  FT_Done_FreeType(library);
  return glyphs;
}

}  // namespace korvaine::tess::testing
