/*
 * Turns the text of drawing entities into filled outlines in a local frame, x along the baseline
 * and y upwards, which a TextPlacement rotates and transforms into the drawing. Both entry points
 * read their string through the MTEXT parser. Single-line text is placed in one pass, a pen
 * advancing along one baseline; multi-line text is first wrapped into lines, then each line is
 * measured before it is emitted, because its alignment depends on its full width. The placement
 * changes as runs are laid out, so its pen and width factor must be right before a run is emitted.
 */
#include "apps/korvaine/src/document/dxf_text/text_layout.h"

#include <cmath>

#include "apps/korvaine/src/document/dxf_text/glyph_outlines.h"
#include "apps/korvaine/src/document/dxf_text/mtext/mtext.h"
#include "libs/base/text.h"
#include "libs/geometry2d/drawing_item.h"

namespace korvaine::document {
namespace {

namespace zm = geometry2d;

constexpr double degree = 0.017453292519943295;

// Sets only the frame; the pen and the width factor keep their defaults until the layout functions
// assign them.
TextPlacement placement_of(zm::Point origin, double rotation_degrees, const zm::Affine& transform) {
  TextPlacement p;
  p.transform = transform;
  p.origin = origin;
  double r = rotation_degrees * degree;
  p.cos_r = std::cos(r);
  p.sin_r = std::sin(r);
  return p;
}

// The closed quad (rotated and transformed, the pen not added) from x0 to x1 between 0.15 and 0.2 text heights below the baseline y.
zm::Polyline underline_quad(const TextPlacement& p, double x0, double x1, double y, double height) {
  // For height 10 on baseline 0 the bar spans y from -1.5 to -2. The corners run round the
  // outline, so the closed quad does not cross itself.
  zm::Polyline quad;
  quad.points = {p.place(x0, y - 0.15 * height), p.place(x1, y - 0.15 * height), p.place(x1, y - 0.2 * height),
                 p.place(x0, y - 0.2 * height)};
  quad.closed = true;
  return quad;
}

using Line = std::vector<MtextRun>;

// Each word keeps its trailing spaces; a stacked run is one word.
void split_words(const MtextRun& run, std::vector<MtextRun>& words) {
  auto word_of = [&](std::string_view text) {
    MtextRun word = run;
    word.text = std::string(text);
    words.push_back(std::move(word));
  };
  // Every word copies the whole run, denominator included, so splitting a stacked run at a space
  // would repeat the denominator under each piece.
  if (run.stacked_denominator) {
    words.push_back(run);
    return;
  }
  std::string_view text = run.text;
  std::size_t start = 0;
  // Each space ends a word: "ab  cd" with two spaces gives "ab ", " " and "cd". An empty run gives
  // no word.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ') {
      word_of(text.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  if (start < text.size()) word_of(text.substr(start));
}

// Greedy wrapping: words are added to a line until the next one would pass the limit. Widths are
// summed word by word across runs, so a line can break inside a run or between two.
std::vector<Line> wrap_paragraphs(const TextFonts& fonts, FontFaces& faces, std::string_view style,
                                  std::vector<MtextParagraph> paragraphs, double reference_width) {
  std::vector<Line> lines;
  // Written as a negation so that NaN also means no wrapping; each paragraph is then one line.
  if (!(reference_width > 0 && std::isfinite(reference_width))) {
    for (MtextParagraph& paragraph : paragraphs) lines.push_back(std::move(paragraph));
    return lines;
  }
  // One percent of tolerance: a reference width of 100 accepts lines up to 101.
  const double limit = 1.01 * reference_width;
  std::vector<MtextRun> words;
  for (const MtextParagraph& paragraph : paragraphs) {
    Line line;
    double x = 0;
    for (const MtextRun& run : paragraph) {
      words.clear();
      split_words(run, words);
      for (MtextRun& word : words) {
        // An empty line takes its first word untested, so a word wider than the limit gets a line
        // to itself instead of leaving a blank one before it.
        if (!line.empty()) {
          // Trailing spaces do not count in the test but do count in x afterwards. With limit 101
          // and x at 95, a word 6 wide plus a space of 2 still fits and moves x to 103.
          MtextRun trimmed = word;
          while (!trimmed.text.empty() && trimmed.text.back() == ' ') trimmed.text.pop_back();
          if (x + run_width(fonts, faces, style, trimmed) > limit) {
            lines.push_back(std::move(line));
            line = {};
            x = 0;
          }
        }
        x += run_width(fonts, faces, style, word);
        line.push_back(std::move(word));
      }
    }
    // Pushed even when empty, so a blank paragraph still takes up one line of height.
    lines.push_back(std::move(line));
  }
  return lines;
}

std::uint32_t run_colour(const MtextRun& run, const TextColours& colours) {
  if (!run.color) return colours.entity;
  // The value holds red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7: 0xFF8000 gives 255,
  // 128, 0, made opaque.
  if (run.color->kind == MtextColor::Kind::rgb) {
    std::uint32_t v = run.color->value;
    return zm::rgba_word(static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
                         static_cast<std::uint8_t>(v), 255);
  }
  std::uint32_t index = run.color->value;
  if (index == 0) return colours.by_block;
  if (index == 256) return colours.by_layer;
  // Monochrome replaces palette colours only; rgb, by-block and by-layer runs have already
  // returned.
  return colours.palette(colours.monochrome ? 7 : static_cast<std::uint8_t>(index));
}

}  // namespace

std::optional<zm::GeometryList> layout_dxf_text(const TextFonts& fonts, FontFaces& faces, const TextEntity& text,
                                                const zm::Affine& transform) {
  // One regular face serves the whole entity. Of each parsed run only the text and the underline
  // flag are read.
  FontFace* face = font_face_for_style(fonts, faces, text.style, false);
  if (!face) return std::nullopt;
  const double h = text.height;
  const double s = text_scale(*face, h);
  TextPlacement placement = placement_of(text.insertion, text.rotation_degrees, transform);
  placement.width_factor = text.width_factor;
  // The parser gets a neutral width factor because the entity's own factor is already on the
  // placement.
  const std::vector<MtextParagraph> paragraphs = parse_mtext(text.text, h, 1.0);
  zm::GeometryList out;
  // The map points at the placement, so it sees every later change of the pen.
  OffsetGlyphPathMap map{&placement, s, 0.0, 0.0};
  for (const MtextParagraph& paragraph : paragraphs) {
    for (const MtextRun& run : paragraph) {
      double advances = 0;
      // The offset restarts with each run because the pen already holds the width of the runs
      // before it. The pen is not reset between paragraphs, so they follow one another on the same
      // baseline.
      map.offset = 0;
      for_each_character(run.text, [&](char32_t c) {
        const Glyph* glyph = face->glyph_for(c);
        // A character without a glyph draws nothing and takes no width.
        if (!glyph) return;
        place_glyph(out, *glyph, glyph_transform(map));
        map.offset += s * glyph->advance;
        advances += glyph->advance;
      });
      const double pen = placement.pen;
      if (run.underline) {
        // The quad does not apply the width factor, so it is multiplied in here: pen 4, run width
        // 6 and factor 0.5 give a bar from 2 to 5.
        out.emplace_back(underline_quad(placement, pen * text.width_factor, (pen + s * advances) * text.width_factor,
                                        0.0, h));
      }
      placement.pen = pen + s * advances;
    }
  }
  trim_glyph_runs(out);
  return out;
}

std::optional<std::vector<TextColorGroup>> layout_cad_text(const TextFonts& fonts, FontFaces& faces,
                                                           const MtextEntity& text, const zm::Affine& transform,
                                                           const TextColours& colours) {
  double initial_width_factor = 1.0;
  if (!fonts.style_width_factors.empty()) {
    auto it = fonts.style_width_factors.find(base::ascii_lowercase(text.style));
    if (it != fonts.style_width_factors.end()) initial_width_factor = it->second;
  }
  std::vector<Line> lines = wrap_paragraphs(fonts, faces, text.style,
                                            parse_mtext(text.text, text.height, initial_width_factor),
                                            text.reference_width);

  // The first run chooses the face that measures the whole block; the tallest run of any line sets
  // K.
  const MtextRun* first = nullptr;
  double K = 0;
  for (const Line& line : lines) {
    for (const MtextRun& run : line) {
      if (!first) first = &run;
      K = std::max(K, run.height);
    }
  }
  if (!first) return std::nullopt;
  FontFace* block_face = font_face_for_run(fonts, faces, text.style, first->font_family, first->bold);
  if (!block_face) return std::nullopt;

  // Scale at which the block face's capitals are K high; the floor of 1 keeps a zero or negative
  // cap height out of the division.
  const double k = K / std::max(cap_height(*block_face), 1.0);
  const double b = k * std::max<double>(block_face->side_bearing(U'H').value_or(0), 0.0);
  const double d = block_face->descender();
  // NaN is tested apart because std::max would return it when it is the first argument.
  const double spacing = std::isnan(text.line_spacing_factor) ? 0.1 : std::max(text.line_spacing_factor, 0.1);
  const double pitch = 1.5 * K * spacing;
  // Lowest point of the block when the first baseline is at 0. With K 2, pitch 3, three lines and
  // k * d = -0.5 it is -6.5, so y0 is -2 for top, 2.25 for middle and 6.5 for bottom attachment.
  const double bottom = k * d - pitch * static_cast<double>(lines.size() - 1);
  const int a = text.attachment;
  double y0;
  if (a >= 4 && a <= 6) y0 = -(K + bottom) / 2;
  else if (a >= 7 && a <= 9) y0 = -bottom;
  else y0 = -K;

  TextPlacement placement = placement_of(text.insertion, text.rotation_degrees, transform);
  std::vector<TextColorGroup> groups;
  std::vector<RunMetrics> measured;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const double y = y0 - static_cast<double>(i) * pitch;
    measured.clear();
    double w = 0;
    for (const MtextRun& run : lines[i]) {
      // A run that cannot be measured is left out of both the width and the drawing.
      if (auto m = measure_text(fonts, faces, text.style, run)) {
        w += m->width;
        measured.push_back(*m);
      }
    }
    // The bearing insets left and right alignment but not centring: w 10 and b 0.5 start at 0.5,
    // -5 or -10.5. Other attachment values count as left.
    double x = (a == 2 || a == 5 || a == 8) ? -w / 2 : (a == 3 || a == 6 || a == 9) ? -w - b : b;
    for (const RunMetrics& m : measured) {
      const MtextRun& run = *m.run;
      const std::uint32_t colour = run_colour(run, colours);
      // Only the last group is compared, so red, blue, red makes three groups and the drawing
      // order is kept.
      if (groups.empty() || groups.back().color != colour) groups.push_back({colour, {}});
      zm::GeometryList& out = groups.back().geometry;
      placement.pen = x;
      placement.width_factor = run.width_factor;
      const double h = run.height;
      if (!run.stacked_denominator) {
        emit_glyph_run(*m.face, run.text, out, placement, m.scale, 0.0, y);
      } else {
        // The narrower part is centred on the wider: widths 6 and 10 start the numerator at 2 and
        // the denominator at 0.
        const double X = m.scale * advance_sum(*m.face, run.text);
        const double Y = m.scale * advance_sum(*m.face, *run.stacked_denominator);
        const double M = std::max(X, Y);
        emit_glyph_run(*m.face, run.text, out, placement, m.scale, 0.5 * (M - X), y + 0.8 * h);
        emit_glyph_run(*m.face, *run.stacked_denominator, out, placement, m.scale, 0.5 * (M - Y), y - 0.35 * h);
      }
      if (run.underline) out.emplace_back(underline_quad(placement, x, x + m.width, y, h));
      x += m.width;
    }
  }
  // Neighbours are not merged afterwards, so an emptied group can leave two of the same colour
  // side by side.
  std::erase_if(groups, [](const TextColorGroup& g) { return g.geometry.empty(); });
  // A group's list grew by doubling over its runs; the drawing keeps it, so it keeps no spare room.
  for (TextColorGroup& group : groups) {
    if (group.geometry.capacity() > group.geometry.size()) group.geometry.shrink_to_fit();
    trim_glyph_runs(group.geometry);
  }
  return groups;
}

}  // namespace korvaine::document
