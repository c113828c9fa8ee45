/*
 * Checks the way from font units to drawing coordinates: face metrics, the scale that gives
 * capitals a requested height, glyph placement along a run, and the arcs that end up in paths.
 * Runs are emitted as placements of outlines and expanded to paths where a test needs the
 * geometry. The point maps for the kinds of text are tested by themselves and then against their
 * affine form. Expected widths are products of the scale and the advances listed below.
 */
#include "apps/korvaine/src/document/dxf_text/glyph_outlines.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/apps/korvaine/src/document/dxf_text/text_test_fonts.h"

namespace korvaine::document {
namespace {

namespace zm = geometry2d;
using text_test::bounds_of;
using text_test::dejavu;
using text_test::shared_bytes;

// DejaVu Sans: 2048 units per em, "H" from 0 to 1493, advances A 1401, B 1405, space 651, "1" 1303.
struct Sans : testing::Test {
  // The members are initialised in this order, and `face` needs both of the others, so it has to
  // stay last. The dereference requires that the font opens.
  FontFaces faces;
  SharedFontBytes bytes = shared_bytes(dejavu("DejaVuSans.ttf"));
  FontFace& face = *faces.face(bytes);
};

TEST_F(Sans, metrics_in_font_units) {
  EXPECT_EQ(face.units_per_em(), 2048);
  EXPECT_EQ(face.descender(), -483);
  EXPECT_EQ(cap_height(face), 1493.0);
  EXPECT_EQ(face.side_bearing(U'H'), 201);
  EXPECT_EQ(face.glyph_for(U'A')->advance, 1401);
  EXPECT_EQ(face.glyph_for(U' ')->advance, 651);
  // A space has a glyph with an advance but no box, whereas a character absent from the font has
  // no glyph at all. Callers have to treat the two differently.
  EXPECT_FALSE(face.glyph_for(U' ')->box);
  EXPECT_EQ(face.glyph_for(U'\u4E2D'), nullptr);
}

// The scale is 2.5 / 1493, so the 1493 units of "H" come out 2.5 high, standing on the baseline at
// 0.
TEST_F(Sans, text_height_sets_the_height_of_a_capital_h) {
  zm::GeometryList out;
  TextPlacement placement;
  emit_glyph_run(face, "H", out, placement, text_scale(face, 2.5), 0, 0);
  auto b = bounds_of(out);
  EXPECT_NEAR(b.y0, 0.0, 1e-9);
  EXPECT_NEAR(b.y1, 2.5, 1e-9);
}

TEST(GlyphOutlines, face_without_h_takes_seven_tenths_of_the_em) {
  FontFaces faces;
  FontFace* face = faces.face(shared_bytes(std::string(KORVAINE_FONT_FIXTURES) + "/DejaVuSans-AB.ttf"));
  ASSERT_TRUE(face);
  ASSERT_EQ(face->glyph_for(U'H'), nullptr);
  ASSERT_TRUE(face->glyph_for(U'A'));
  // 0.7 × 2048 = 1433.6, used because there is no "H" to measure; the "A" in the font is not taken
  // as a substitute.
  EXPECT_DOUBLE_EQ(cap_height(*face), 1433.6);
  EXPECT_EQ(text_scale(*face, 3.0), 3.0 / 1433.6);
}

TEST_F(Sans, unmapped_characters_are_skipped_without_advancing) {
  zm::GeometryList with, without;
  TextPlacement placement;
  double s = text_scale(face, 1);
  // The literal is split because a hex escape takes in all hex digits that follow, and "B" is one.
  // The three bytes are the UTF-8 form of U+4E2D, which this font lacks.
  double end_with = emit_glyph_run(face, "A\xE4\xB8\xAD" "B", with, placement, s, 0, 0);
  double end_without = emit_glyph_run(face, "AB", without, placement, s, 0, 0);
  EXPECT_EQ(with, without);
  EXPECT_EQ(end_with, end_without);
  EXPECT_DOUBLE_EQ(end_with, s * (1401 + 1405));
}

TEST_F(Sans, glyphs_are_placed_shared_outlines_of_closed_paths) {
  zm::GeometryList out;
  TextPlacement placement;
  // A pen position other than 0 moves both glyphs alike, so it cancels out of the difference
  // checked below.
  placement.pen = 3;
  emit_glyph_run(face, "OO", out, placement, 0.5, 0, 0);
  // One run of two placements of the one outline "O" has; the second moved by its advance.
  ASSERT_EQ(out.size(), 1u);
  const auto& run = std::get<zm::GlyphRun>(out[0]);
  ASSERT_EQ(run.glyphs.size(), 2u);
  EXPECT_EQ(run.glyphs[0].outline, run.glyphs[1].outline);
  EXPECT_EQ(run.glyphs[0].outline, shared_outline(*face.glyph_for(U'O')));
  EXPECT_EQ(run.glyphs[1].transform.e - run.glyphs[0].transform.e, 0.5 * face.glyph_for(U'O')->advance);
  const auto paths = text_test::expanded(out);
  // The letter has an outer and an inner contour, so two placements expand to 2 × 2 paths.
  ASSERT_EQ(paths.size(), 4u);
  for (const auto& g : paths) {
    const auto& path = std::get<zm::Path>(g);
    EXPECT_TRUE(path.closed);
    EXPECT_FALSE(path.segments.empty());
    EXPECT_TRUE(std::holds_alternative<zm::QuadraticTo>(path.segments.back()) ||
                std::holds_alternative<zm::LineTo>(path.segments.back()));
  }
}

TEST_F(Sans, a_space_advances_without_outline) {
  const double s = 0.01;
  TextPlacement placement;
  zm::GeometryList both, b_alone;
  emit_glyph_run(face, "A B", both, placement, s, 0, 0);
  emit_glyph_run(face, "B", b_alone, placement, s, 0, 0);
  zm::GeometryList a_alone;
  emit_glyph_run(face, "A", a_alone, placement, s, 0, 0);
  const auto both_paths = text_test::expanded(both), a_paths = text_test::expanded(a_alone);
  ASSERT_EQ(both_paths.size(), a_paths.size() + text_test::expanded(b_alone).size());
  // Paths come out in text order: skipping as many as "A" has alone leaves those of "B".
  zm::GeometryList b_part(std::vector<zm::NativeGeometry>(
      both_paths.begin() + static_cast<std::ptrdiff_t>(a_paths.size()), both_paths.end()));
  // "B" starts after the advances of "A" and the space: 0.01 × 2052 = 20.52.
  const double shift = s * (1401 + 651);
  text_test::expect_mapped(b_part, b_alone, [&](zm::Point p) { return zm::Point{p.x + shift, p.y}; }, 1e-12);
}

TEST(GlyphOutlines, sinks_map_font_points) {
  TextPlacement placement;
  placement.origin = {10, 0};
  placement.cos_r = std::cos(M_PI / 2);
  placement.sin_r = std::sin(M_PI / 2);
  // A quarter turn takes (1, 0) to (0, 1), and the origin then moves it to (10, 1). The tolerance
  // covers the cosine of M_PI / 2, which is not exactly 0 in floating point.
  zm::Point p = GlyphPathMap{&placement, 1, 0, 0}(1, 0);
  EXPECT_NEAR(p.x, 10, 1e-15);
  EXPECT_NEAR(p.y, 1, 1e-15);

  // MTEXT: X = P + (o + s·x)·W; TEXT: X = (o + s·x + P)·W.
  TextPlacement wide;
  wide.pen = 3;
  wide.width_factor = 2;
  // The two maps differ in whether the width factor also stretches the pen position. With pen 3
  // and factor 2, this one gives 3 + 2 × 2 = 7 and the next gives 5 × 2 = 10; y is 5 in both.
  EXPECT_EQ(GlyphPathMap({&wide, 0.5, 1, 4})(2, 2), (zm::Point{3 + (1 + 1) * 2, 4 + 1}));
  EXPECT_EQ(OffsetGlyphPathMap({&wide, 0.5, 1, 4})(2, 2), (zm::Point{(1 + 1 + 3) * 2, 4 + 1}));
  // SVG: (dx + s·x, dy + s·y) through the element's transform.
  EXPECT_EQ(AffineGlyphPathMap({{0, 1, -1, 0, 5, 6}, 2, 1, 0})(1, 1), (zm::Point{5 - 2, 6 + 3}));
}

TEST(GlyphOutlines, glyph_transforms_are_the_maps_as_affine_maps) {
  TextPlacement turned;
  turned.pen = 7.25;
  turned.width_factor = 0.8;
  turned.origin = {1200.5, -340.25};
  turned.cos_r = std::cos(0.6);
  turned.sin_r = std::sin(0.6);
  turned.transform = {2, 0.5, -0.25, 1.5, 1e4, -2e3};
  // An affine map is fixed by three points that are not on one line, as these are, so agreement
  // here means agreement everywhere within rounding.
  for (zm::Point font : {zm::Point{0, 0}, zm::Point{1493, -483}, zm::Point{-37.5, 2048}}) {
    // The maps are called with float values; these coordinates are all exact as floats, so the
    // conversion adds no difference.
    const float x = static_cast<float>(font.x), y = static_cast<float>(font.y);
    const GlyphPathMap mtext{&turned, 0.004, 3.5, -1.25};
    const OffsetGlyphPathMap text{&turned, 0.004, 3.5, -1.25};
    for (auto [want, got] : {std::pair{mtext(x, y), glyph_transform(mtext).apply(font)},
                             std::pair{text(x, y), glyph_transform(text).apply(font)}}) {
      EXPECT_NEAR(got.x, want.x, 1e-9);
      EXPECT_NEAR(got.y, want.y, 1e-9);
    }
  }
}

TEST_F(Sans, stacked_runs_measure_by_both_formulas) {
  TextFonts fonts;
  fonts.regular_fallback = bytes;
  MtextRun run;
  run.text = "1";
  run.stacked_denominator = "16";
  run.height = 2;
  const double s = 2.0 / 1493;
  auto m = measure_text(fonts, faces, "standard", run);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->face, &face);
  EXPECT_DOUBLE_EQ(m->scale, s);
  // The wider part counts: "16" has two digits of 1303 units, "1" has one. At this height
  // measure_text adds 0.2 to that, while run_width returns the bare 2 × 2606 / 1493, about 3.49.
  EXPECT_DOUBLE_EQ(m->width, 0.2 + s * 2 * 1303);
  EXPECT_DOUBLE_EQ(run_width(fonts, faces, "standard", run), 2 * 2606 / 1493.0);
  run.stacked_denominator.reset();
  run.width_factor = 0.5;
  EXPECT_DOUBLE_EQ(measure_text(fonts, faces, "standard", run)->width, s * 1303 * 0.5);
  // Without a font the two functions answer differently: a width of 0 here, no measurement at all
  // below.
  EXPECT_EQ(run_width(TextFonts{}, faces, "standard", run), 0.0);
  EXPECT_FALSE(measure_text(TextFonts{}, faces, "standard", run));
}

TEST(GlyphOutlines, arc_of_zero_length_is_a_full_turn) {
  PathState path;
  zm::Affine shift = zm::Affine::translate(1, 0);
  // Start and end angle are both 0, which has to mean a full turn and not an empty arc. The shift
  // moves the centre to (1, 0) and the start to (3, 0), but leaves the axis (2, 0) alone, since an
  // axis is a direction with a length and not a position.
  append_arc_to_path(true, shift, path, {0, 0}, {2, 0}, {0, 1}, 0, 0);
  ASSERT_TRUE(path.open);
  EXPECT_EQ(path.start, (zm::Point{3, 0}));
  auto arc = std::get<zm::ArcTo>(path.segments.at(0));
  EXPECT_EQ(arc.sweep_angle, 2 * M_PI);
  EXPECT_EQ(arc.center, (zm::Point{1, 0}));
  EXPECT_EQ(arc.axis_u, (zm::Point{2, 0}));
  EXPECT_NEAR(arc.end.x, 3, 1e-12);
  // Clockwise from 0 to π/2 sweeps −3π/2; an open path first gets a line to the arc's start.
  append_arc_to_path(false, {}, path, {0, 0}, {1, 0}, {0, 1}, 0, M_PI / 2);
  // The full turn from before, the connecting line, and the new arc.
  ASSERT_EQ(path.segments.size(), 3u);
  EXPECT_EQ(std::get<zm::LineTo>(path.segments[1]).end, (zm::Point{1, 0}));
  EXPECT_DOUBLE_EQ(std::get<zm::ArcTo>(path.segments[2]).sweep_angle, -1.5 * M_PI);
  PathState other;
  append_arc_to_path(false, {}, other, {0, 0}, {1, 0}, {0, 1}, 1, 1);
  EXPECT_EQ(std::get<zm::ArcTo>(other.segments[0]).sweep_angle, -2 * M_PI);
}

}  // namespace
}  // namespace korvaine::document
