// Glyph outlines as drawing geometry, and the text metrics every text layout uses. Outline
// sinks take a glyph's font-unit outline and append one closed `Path` per contour to a
// geometry list; they differ only in how a font-unit point is mapped into the drawing
// (MTEXT runs, TEXT entities, SVG text; the null sink only asks for the box). A text height
// sets the height of a capital H (`cap_height`), not the em size.
//
// Pure functions over the caller's faces and lists; used on the conversion's thread.
#pragma once

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "apps/korvaine/src/document/dxf_text/font_faces.h"
#include "apps/korvaine/src/document/dxf_text/mtext/mtext.h"
#include "apps/korvaine/src/document/dxf_text/text_fonts.h"
#include "libs/geometry2d/geometry.h"
#include "libs/geometry2d/geometry_list.h"

namespace korvaine::document {

// The state the path sinks share: the open path (its start and segments) and the output.
struct PathState {
  bool open = false;
  geometry2d::Point start;
  std::vector<geometry2d::BezierSegment> segments;
};

// Where a glyph of an MTEXT run or a TEXT entity lands: the line's pen position P, the width
// factor W, the rotation about the insertion point and the drawing transform T.
struct TextPlacement {
  double pen = 0.0;  // P, drawing units
  double width_factor = 1.0;  // W
  geometry2d::Affine transform;  // T
  geometry2d::Point origin;  // insertion point (ox, oy)
  double cos_r = 1.0;
  double sin_r = 0.0;

  // Rotation about the insertion point, then T.
  geometry2d::Point place(double x, double y) const {
    return transform.apply({origin.x + x * cos_r - y * sin_r, origin.y + x * sin_r + y * cos_r});
  }
  // `place` as one affine map of line coordinates.
  geometry2d::Affine placing() const {
    return transform * geometry2d::Affine{cos_r, sin_r, -sin_r, cos_r, origin.x, origin.y};
  }
};

// A sink that appends closed paths: `Map` turns a font-unit point into a drawing point.
// `move_to` closes an open path first; `close` and `finish` close the open path.
template <class Map>
class PathSink {
 public:
  PathSink(Map map, geometry2d::GeometryList& out) : map_(map), out_(&out) {}

  void move_to(float x, float y) {
    close();
    state_.open = true;
    state_.start = map_(x, y);
  }
  // Room for the segments of the contour just started.
  void reserve(std::size_t segment_count) { state_.segments.reserve(segment_count); }
  void line_to(float x, float y) { state_.segments.emplace_back(geometry2d::LineTo{map_(x, y)}); }
  void quad_to(float cx, float cy, float x, float y) {
    state_.segments.emplace_back(geometry2d::QuadraticTo{map_(cx, cy), map_(x, y)});
  }
  void curve_to(float c1x, float c1y, float c2x, float c2y, float x, float y) {
    state_.segments.emplace_back(geometry2d::CubicTo{map_(c1x, c1y), map_(c2x, c2y), map_(x, y)});
  }
  void close() {
    if (!state_.open) return;
    out_->emplace_back(geometry2d::Path{std::move(state_.segments), state_.start, true});
    state_.segments = {};
    state_.open = false;
  }
  Map& map() { return map_; }

 private:
  Map map_;
  geometry2d::GeometryList* out_;
  PathState state_;
};

// MTEXT runs: X = P + (o + s·x)·W, Y = b + s·y, then the placement.
struct GlyphPathMap {
  const TextPlacement* placement;
  double scale;     // s, drawing units per font unit
  double offset;    // o, in-run offset before the width factor
  double baseline;  // b
  geometry2d::Point operator()(float x, float y) const {
    const TextPlacement& p = *placement;
    return p.place(p.pen + (offset + scale * x) * p.width_factor, baseline + scale * y);
  }
};
using GlyphPathBuilder = PathSink<GlyphPathMap>;

// The affine forms of the MTEXT and TEXT maps: font units to the drawing.
inline geometry2d::Affine glyph_transform(const GlyphPathMap& m) {
  const TextPlacement& p = *m.placement;
  return p.placing() * geometry2d::Affine{m.scale * p.width_factor, 0, 0, m.scale,
                                          p.pen + m.offset * p.width_factor, m.baseline};
}

// TEXT entities: X = (o + s·x + P)·W (the pen position is scaled by the width factor too).
struct OffsetGlyphPathMap {
  const TextPlacement* placement;
  double scale;
  double offset;
  double baseline;
  geometry2d::Point operator()(float x, float y) const {
    const TextPlacement& p = *placement;
    return p.place((offset + scale * x + p.pen) * p.width_factor, baseline + scale * y);
  }
};
using OffsetGlyphPathBuilder = PathSink<OffsetGlyphPathMap>;

inline geometry2d::Affine glyph_transform(const OffsetGlyphPathMap& m) {
  const TextPlacement& p = *m.placement;
  return p.placing() * geometry2d::Affine{m.scale * p.width_factor, 0, 0, m.scale,
                                          (m.offset + p.pen) * p.width_factor, m.baseline};
}

// SVG text: (dx + s·x, dy + s·y) through the element's affine transform; no rotation step.
struct AffineGlyphPathMap {
  geometry2d::Affine transform;
  double scale;
  double dx;
  double dy;
  geometry2d::Point operator()(float x, float y) const { return transform.apply({dx + scale * x, dy + scale * y}); }
};
using AffineGlyphPathBuilder = PathSink<AffineGlyphPathMap>;

// Does nothing with the outline; outlining through it only yields the glyph's box.
struct NullOutlineBuilder {
  void move_to(float, float) {}
  void line_to(float, float) {}
  void quad_to(float, float, float, float) {}
  void curve_to(float, float, float, float, float, float) {}
  void close() {}
};

// Feeds `glyph`'s outline to `sink` (conic → quad_to, cubic → curve_to, each contour closed)
// and returns its box in font units, none for a glyph without contours.
template <class Sink>
std::optional<std::array<std::int16_t, 4>> outline_glyph(const Glyph& glyph, Sink& sink) {
  bool open = false;
  for (const OutlineCommand& c : glyph.outline) {
    const auto& p = c.points;
    switch (c.verb) {
      case OutlineCommand::Verb::move_to:
        if (open) sink.close();
        sink.move_to(p[0], p[1]);
        if constexpr (requires { sink.reserve(std::size_t{}); }) sink.reserve(c.segment_count);
        open = true;
        break;
      case OutlineCommand::Verb::line_to:
        sink.line_to(p[0], p[1]);
        break;
      case OutlineCommand::Verb::quad_to:
        sink.quad_to(p[0], p[1], p[2], p[3]);
        break;
      case OutlineCommand::Verb::curve_to:
        sink.curve_to(p[0], p[1], p[2], p[3], p[4], p[5]);
        break;
    }
  }
  if (open) sink.close();
  return glyph.box;
}

// The number of contours the glyphs of `text` have (room to make in an output list).
std::size_t contour_count(FontFace& face, std::string_view text);

// The glyph's outline as closed paths in font units (`glyph.paths`, built at the first call).
const std::shared_ptr<const geometry2d::GlyphOutline>& shared_outline(const Glyph& glyph);

// Appends `glyph` mapped by `transform` to the glyph run that ends `out`, starting a run when
// the list ends with another geometry; a glyph without contours adds nothing.
void place_glyph(geometry2d::GeometryList& out, const Glyph& glyph, const geometry2d::Affine& transform);

// Gives back the room the glyph runs of a finished list do not use.
void trim_glyph_runs(geometry2d::GeometryList& list);

// The characters of UTF-8 `text` (each invalid sequence is U+FFFD), in order.
template <class Visit>
void for_each_character(std::string_view text, Visit&& visit);

// Places each character of `text` that has a glyph into `out` (place_glyph; a character
// without one is skipped and does not move the pen), mapped as GlyphPathMap maps it, and
// returns the in-run offset after the last glyph: `offset` grows by scale × advance per glyph.
double emit_glyph_run(FontFace& face, std::string_view text, geometry2d::GeometryList& out,
                      const TextPlacement& placement, double scale, double offset, double baseline);

// The height of "H" from its box (y_max − y_min in 16-bit arithmetic), or 0.7 × units per em
// when the face has no "H" or it has no outline.
double cap_height(FontFace& face);

// s = height / max(cap height, 1).
inline double text_scale(FontFace& face, double height) { return height / std::max(cap_height(face), 1.0); }

// Σ of the horizontal advances of the characters of `text` that have a glyph, font units.
double advance_sum(FontFace& face, std::string_view text);

struct RunMetrics {
  FontFace* face = nullptr;
  const MtextRun* run = nullptr;
  double scale = 0.0;
  double width = 0.0;  // drawing units; stacked runs add 0.1 × height
};

// The face, scale and drawn width of one MTEXT run of an entity of text style `style`; none
// when the run gets no face.
std::optional<RunMetrics> measure_text(const TextFonts& fonts, FontFaces& faces, std::string_view style,
                                       const MtextRun& run);

// The run's width for line breaking: height · max(Σ text, Σ denominator) / max(cap, 1) · W;
// 0 without a face.
double run_width(const TextFonts& fonts, FontFaces& faces, std::string_view style, const MtextRun& run);

// Appends the elliptical arc centre + cos t·axis1 + sin t·axis2 from `start_rad` to `end_rad`
// (counter-clockwise or clockwise; an arc of zero length is a full turn) under `transform`:
// a LineTo to its start when the path is open (else the path opens there), then an ArcTo.
void append_arc_to_path(bool counter_clockwise, const geometry2d::Affine& transform, PathState& path,
                        geometry2d::Point center, geometry2d::Point axis1, geometry2d::Point axis2, double start_rad,
                        double end_rad);

// ---- implementation of the template above ----

template <class Visit>
void for_each_character(std::string_view text, Visit&& visit) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char b = s[i];
    if (b < 0x80) {
      visit(char32_t{b});
      ++i;
      continue;
    }
    // Well-formed sequences only (no overlong forms, surrogates or values past U+10FFFF); a
    // maximal invalid prefix is one U+FFFD.
    std::size_t length = 0;
    char32_t value = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) length = 2, value = b & 0x1F;
    else if (b >= 0xE0 && b <= 0xEF) length = 3, value = b & 0x0F, lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
    else if (b >= 0xF0 && b <= 0xF4) length = 4, value = b & 0x07, lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
    std::size_t k = 1;
    if (length != 0) {
      for (; k < length && i + k < n; ++k) {
        unsigned char c = s[i + k];
        if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) break;
        value = (value << 6) | (c & 0x3F);
      }
    }
    if (length != 0 && k == length) {
      visit(value);
      i += length;
    } else {
      visit(char32_t{0xFFFD});
      i += k;
    }
  }
}

}  // namespace korvaine::document
