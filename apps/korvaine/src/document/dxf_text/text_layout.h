// Layout of drawing text into filled glyph outlines: single-line TEXT (`layout_dxf_text`) and
// multi-line MTEXT (`layout_cad_text`, wrapped, stacked, placed by its attachment point and
// grouped by colour). The entities are given as plain values so that every reader of drawing
// text (DXF, DWG) shares this layout. Pure functions over the conversion's fonts and faces;
// used on the conversion's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "apps/korvaine/src/document/dxf_text/font_faces.h"
#include "apps/korvaine/src/document/dxf_text/text_fonts.h"
#include "libs/geometry2d/geometry.h"
#include "libs/geometry2d/geometry_list.h"

namespace korvaine::document {

// A TEXT entity. Drawn left-aligned with its baseline through the first alignment point,
// upright and unmirrored: justification, the second point, obliquing and the generation
// flags are not read.
struct TextEntity {
  std::string_view text;  // read through the MTEXT parser, so percent and brace codes work
  std::string_view style;
  geometry2d::Point insertion;  // first alignment point
  double height = 0.0;
  double rotation_degrees = 0.0;
  double width_factor = 1.0;
};

// The glyph paths of every run, each underlined run followed by its underline quad; none when
// the style has no face.
std::optional<geometry2d::GeometryList> layout_dxf_text(const TextFonts& fonts, FontFaces& faces,
                                                        const TextEntity& text, const geometry2d::Affine& transform);

// An MTEXT entity; its x-axis direction, drawing direction and line spacing style are not used.
struct MtextEntity {
  std::string_view text;  // the chunks of group 3 in order, then group 1
  std::string_view style;
  geometry2d::Point insertion;
  double height = 0.0;  // initial text height
  double reference_width = 0.0;  // wrapping width; not positive and finite: no wrapping
  double rotation_degrees = 0.0;  // DXF stores the MTEXT angle in degrees like every other angle
  double line_spacing_factor = 1.0;
  std::int32_t attachment = 1;  // 1..9: top/middle/bottom × left/centre/right
};

// The colours a run can take: its own code, else the entity colour; index 0 by block, 256 by
// layer, 1..255 from `palette` (index 7 for all of them when `monochrome`).
struct TextColours {
  std::uint32_t entity = 0;
  std::uint32_t by_block = 0;
  std::uint32_t by_layer = 0;
  bool monochrome = false;
  std::uint32_t (*palette)(std::uint8_t index) = nullptr;
};

struct TextColorGroup {
  std::uint32_t color = 0;  // colour word of a Solid paint
  geometry2d::GeometryList geometry;
};

// The groups of consecutive runs of one colour, in drawing order (groups without geometry
// removed); none when the text has no run or the first run gets no face.
std::optional<std::vector<TextColorGroup>> layout_cad_text(const TextFonts& fonts, FontFaces& faces,
                                                           const MtextEntity& text, const geometry2d::Affine& transform,
                                                           const TextColours& colours);

}  // namespace korvaine::document
