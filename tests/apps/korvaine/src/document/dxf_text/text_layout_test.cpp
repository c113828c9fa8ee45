/*
 * Checks the line layout of drawing text by comparing drawn geometry with positions worked out
 * from font units. Two fixtures lead the way: one feeds single-line TEXT to layout_dxf_text and
 * gets one geometry list, the other feeds MTEXT to layout_cad_text and gets geometry grouped by
 * colour. Expected coordinates scale advances and bearings by height / 1493, the cap height of
 * both fonts, so the numbers hold only for these font files. Glyph runs are expanded into paths
 * before single glyphs are measured or compared.
 */
#include "apps/korvaine/src/document/dxf_text/text_layout.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/apps/korvaine/src/document/dxf_text/text_test_fonts.h"

namespace korvaine::document {
namespace {

namespace zm = geometry2d;
using text_test::Bounds;
using text_test::bounds_of;
using text_test::dejavu;
using text_test::expect_mapped;

// ---- TEXT, with DejaVu Sans ("H" 1493 tall, advances A 1401, B 1405, space 651) ----

struct TextLayout : testing::Test {
  TextFonts fonts = text_test::fonts_with(dejavu("DejaVuSans.ttf"));
  FontFaces faces;

  // Records a failure and returns an empty list when the layout gives no result. A test that
  // expects an empty list therefore still requires a result, one that holds no geometry. At the
  // default height of 1.493 one font unit is 0.001 drawing units, so an "A" advances by 1.401.
  zm::GeometryList layout(std::string_view text, double height = 1.493, zm::Point at = {}, double rotation = 0,
                          double width = 1) {
    auto got = layout_dxf_text(fonts, faces, {text, "standard", at, height, rotation, width}, {});
    EXPECT_TRUE(got);
    return got ? *got : zm::GeometryList{};
  }
};

// Texts that must draw exactly as another text.
struct SameAs {
  const char* name;
  std::string text;
  std::string same_as;
};

class TextDrawsAs : public TextLayout, public testing::WithParamInterface<SameAs> {};

// Compares the two lists exactly, with no tolerance, so a code said to have no effect may not even
// shift a coordinate by rounding.
TEST_P(TextDrawsAs, the_equivalent_text) {
  EXPECT_EQ(layout(GetParam().text), layout(GetParam().same_as));
}

// In the path case the backslash starts a code whose argument finds no semicolon and so swallows
// "emp" up to the end, which leaves "C:".
INSTANTIATE_TEST_SUITE_P(
    Codes, TextDrawsAs,
    testing::Values(SameAs{"paragraph_code_stays_on_the_line", "A\\PB", "AB"},
                    SameAs{"height_code_has_no_effect", "\\H5;A\\H0.1x;B", "AB"},
                    SameAs{"stacked_code_draws_the_numerator", "\\S1/2;", "1"},
                    SameAs{"windows_path_draws_only_the_drive", "C:\\Temp", "C:"},
                    SameAs{"braces_group_and_are_not_drawn", "{A}{\\C1;B}", "AB"},
                    SameAs{"width_code_has_no_effect", "\\W3;A", "A"}),
    [](const testing::TestParamInfo<SameAs>& info) { return info.param.name; });

TEST_F(TextLayout, escaped_brace_is_drawn) {
  // An escaped brace is a character to draw, while the bare pair below only opens and closes a
  // group.
  auto brace = layout("\\{");
  EXPECT_FALSE(brace.empty());
  EXPECT_TRUE(layout("{}").empty());
}

TEST_F(TextLayout, rotation_turns_about_the_insertion_point) {
  auto upright = layout("AB");
  auto turned = layout("AB", 1.493, {5, 5}, 90);
  // A quarter turn takes (x, y) to (-y, x), and the insertion point is added afterwards: an
  // upright point (1, 0) lands on (5, 6).
  expect_mapped(turned, upright, [](zm::Point p) { return zm::Point{5 - p.y, 5 + p.x}; });
  auto b = bounds_of(turned);
  EXPECT_GT(b.y1 - b.y0, b.x1 - b.x0);  // runs upwards
  EXPECT_GE(b.y0, 5 - 1e-9);
}

TEST_F(TextLayout, width_factor_scales_x_only) {
  // The space lies between the glyphs so that the test also sees the advances stretched, not just
  // the outlines.
  expect_mapped(layout("A B", 1.493, {}, 0, 2), layout("A B"), [](zm::Point p) { return zm::Point{2 * p.x, p.y}; });
}

// The first %%u switches the underline on and the second switches it off, so only "B" has one.
// With h = 2 the bar runs from x = 2 / 1493 × 1401 ≈ 1.877 to about 3.759, and from y = -0.3 down
// to -0.4.
TEST_F(TextLayout, underline_covers_only_its_word) {
  const double h = 2.0, s = h / 1493;
  auto got = layout("A%%uB%%uA", h);
  std::vector<zm::Polyline> quads;
  for (const auto& g : got) {
    // Glyphs arrive in other alternatives of the variant, so the polylines left here are the
    // underlines alone.
    if (const auto* p = std::get_if<zm::Polyline>(&g)) quads.push_back(*p);
  }
  ASSERT_EQ(quads.size(), 1u);
  const double x0 = s * 1401, x1 = s * (1401 + 1405);
  // The corner order is part of the check: along the top edge from left to right, then back along
  // the bottom.
  std::vector<zm::Point> want{{x0, -0.15 * h}, {x1, -0.15 * h}, {x1, -0.2 * h}, {x0, -0.2 * h}};
  ASSERT_EQ(quads[0].points.size(), 4u);
  EXPECT_TRUE(quads[0].closed);
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(quads[0].points[i].x, want[i].x, 1e-12);
    EXPECT_NEAR(quads[0].points[i].y, want[i].y, 1e-12);
  }
}

TEST_F(TextLayout, runs_follow_one_another_on_the_baseline) {
  // The second word starts where the first ends: its glyphs are those of "B" moved by A's advance.
  const double s = 1.0 / 1493 * 1.493;
  auto both = text_test::expanded(layout("A\\PB"));
  auto b = text_test::expanded(layout("B"));
  // Takes the last paths of the pair, as many as "B" has alone, since the glyphs are drawn in text
  // order. Both lists have to be expanded first, because one glyph run can hold several glyphs and
  // could not be cut between them.
  zm::GeometryList tail(std::vector<zm::NativeGeometry>(both.end() - static_cast<std::ptrdiff_t>(b.size()), both.end()));
  expect_mapped(tail, b, [&](zm::Point p) { return zm::Point{p.x + s * 1401, p.y}; }, 1e-12);
}

TEST_F(TextLayout, hostile_texts_end) {
  // A million open groups have to be read without the nesting exhausting the stack, and still give
  // a result with nothing in it.
  EXPECT_TRUE(layout(std::string(1'000'000, '{')).empty());
  EXPECT_TRUE(layout("\\H\\W\\C\\S\\f").empty());  // one unterminated argument to the end
  // The bytes are a value that never occurs in UTF-8, a lead byte without its continuation, an
  // encoded surrogate and a code point above U+10FFFF. The literal is split before "A" because A
  // is a hex digit and would otherwise be read as part of the last escape.
  auto invalid = layout("\xFF\xC3(\xED\xA0\x80\xF4\x90\x80\x80" "A");
  EXPECT_FALSE(invalid.empty());  // U+FFFD is in DejaVu Sans, and "A"
}

// ---- MTEXT, with DejaVu Sans Mono (every advance 1233; "H" 1493 tall, bearing 137;
// descender −483) ----

constexpr double mono_advance = 1233, mono_cap = 1493, mono_bearing = 137, mono_descender = -483;

// Puts the index into the top byte, so palette(1) is 0x01000010. No result can equal the small
// entity, block and layer colours 1, 2 and 3 used below, which lets a test tell from the value
// where a colour came from.
std::uint32_t palette(std::uint8_t index) { return 0x01000000u * index + 0x10; }

struct MtextLayout : testing::Test {
  TextFonts fonts = text_test::fonts_with(dejavu("DejaVuSansMono.ttf"));
  FontFaces faces;
  TextColours colours{.entity = 1, .by_block = 2, .by_layer = 3, .monochrome = false, .palette = &palette};

  // Takes the entity by value so that it can fill in the style name when a test leaves it out.
  // Texts that produce no runs must call layout_cad_text directly, as a missing result counts as a
  // failure here.
  std::vector<TextColorGroup> layout(MtextEntity e) {
    if (e.style.empty()) e.style = "standard";
    auto got = layout_cad_text(fonts, faces, e, {}, colours);
    EXPECT_TRUE(got);
    return got ? *got : std::vector<TextColorGroup>{};
  }
  // Boxes of the glyphs of text made only of "H" (one contour each), in drawing order.
  std::vector<Bounds> glyph_boxes(MtextEntity e) {
    std::vector<Bounds> boxes;
    for (const auto& group : layout(e)) {
      for (const auto& g : text_test::expanded(group.geometry)) boxes.push_back(bounds_of(zm::GeometryList{g}));
    }
    return boxes;
  }
};

// The top of the capitals sits on the insertion point's y, and the line begins one margin to its
// right. That margin equals the bearing of "H", hence the factor 2: 1 + 2 × 2.5 / 1493 × 137 ≈
// 1.459.
TEST_F(MtextLayout, attachment_one_hangs_from_the_insertion_point) {
  auto boxes = glyph_boxes({.text = "H", .insertion = {1, 2}, .height = 2.5, .attachment = 1});
  ASSERT_EQ(boxes.size(), 1u);
  const double k = 2.5 / mono_cap;
  EXPECT_NEAR(boxes[0].y1, 2, 1e-9);
  EXPECT_NEAR(boxes[0].y0, 2 - 2.5, 1e-9);
  EXPECT_NEAR(boxes[0].x0, 1 + 2 * k * mono_bearing, 1e-9);  // b, then the glyph's own bearing
}

// Lines of two, one and three glyphs give boxes 0-1, 2 and 3-5. The block measures from the first
// cap top to the last descender, 1 + 2 × 1.5 + 483 / 1493 ≈ 4.324, so its top lies at about 2.162.
TEST_F(MtextLayout, attachment_five_centres_the_block) {
  const double h = 1, k = h / mono_cap, pitch = 1.5 * h;
  auto boxes = glyph_boxes({.text = "HH\\PH\\PHHH", .height = h, .attachment = 5});
  ASSERT_EQ(boxes.size(), 6u);
  const double top = boxes[0].y1, bottom = boxes[5].y0 + k * mono_descender;
  EXPECT_NEAR(top, -bottom, 1e-9);
  EXPECT_NEAR(boxes[0].y0 - boxes[2].y0, pitch, 1e-9);
  // Each line centred on its own width.
  const double w = k * mono_advance;
  EXPECT_NEAR(boxes[2].x0, -w / 2 + k * mono_bearing, 1e-9);
  EXPECT_NEAR(boxes[0].x0, -w + k * mono_bearing, 1e-9);
  EXPECT_NEAR(boxes[3].x0, -1.5 * w + k * mono_bearing, 1e-9);
}

// A line of n glyphs starts at -n × w - b, so its last advance ends one margin left of the
// insertion point. The glyph's own bearing then adds the same b back, which is why the two terms
// cancel.
TEST_F(MtextLayout, attachment_nine_ends_left_of_the_insertion_point) {
  const double h = 1, k = h / mono_cap;
  auto boxes = glyph_boxes({.text = "H\\PHH", .height = h, .attachment = 9});
  ASSERT_EQ(boxes.size(), 3u);
  const double b = k * mono_bearing, w = k * mono_advance;
  EXPECT_NEAR(boxes[0].x0, -w - b + b, 1e-9);
  EXPECT_NEAR(boxes[1].x0, -2 * w - b + b, 1e-9);
  EXPECT_NEAR(boxes[2].y0 + k * mono_descender, 0, 1e-9);  // the last descender on the insertion point
}

// Characters one unit wide: height = cap / advance.
constexpr double unit_height = mono_cap / mono_advance;

struct WrapCase {
  const char* name;
  std::string text;
  // The width in drawing units, which is also a count of characters at unit_height. Zero switches
  // wrapping off.
  double reference_width;
  std::vector<std::size_t> glyphs_per_line;
};

class MtextWrap : public MtextLayout, public testing::WithParamInterface<WrapCase> {};

TEST_P(MtextWrap, breaks_lines_where_expected) {
  const WrapCase& c = GetParam();
  auto boxes = glyph_boxes({.text = c.text, .height = unit_height, .reference_width = c.reference_width});
  const double pitch = 1.5 * unit_height;
  std::vector<std::size_t> per_line;
  for (const Bounds& b : boxes) {
    // Recovers the line number from the baseline, on which the bottom of "H" rests at y =
    // -(unit_height + line × pitch). Dividing by the pitch and taking off the first line's share
    // leaves 0, 1 and so on, and rounding absorbs the floating-point error.
    std::size_t line = static_cast<std::size_t>(std::lround(-b.y0 / pitch - unit_height / pitch));
    if (per_line.size() <= line) per_line.resize(line + 1);
    ++per_line[line];
  }
  EXPECT_EQ(per_line, c.glyphs_per_line);
}

// A word wider than the limit moves to a line of its own but is not split, and when it comes first
// no empty line is put before it.
INSTANTIATE_TEST_SUITE_P(
    Widths, MtextWrap,
    testing::Values(
        // 4 + space = 5; 5 + 4 ≤ 10.1 fits (x = 10); 10 + 5 > 10.1 breaks.
        WrapCase{"three_words", "HHHH HHHH HHHHH", 10, {8, 5}},
        WrapCase{"no_reference_width", "HHHH HHHH HHHHH", 0, {13}},
        WrapCase{"word_wider_than_the_width", "HH HHHHHHHHHH", 2, {2, 10}},
        WrapCase{"single_long_word", "HHHHHHHHHH", 2, {10}}),
    [](const testing::TestParamInfo<WrapCase>& info) { return info.param.name; });

TEST_F(MtextLayout, line_spacing_has_a_floor) {
  // Zero, negative and NaN factors must all end at a pitch of 0.15, a tenth of the normal 1.5 ×
  // height. NaN is listed because every ordered comparison with it is false, so a plain "less than
  // the floor" test would let it through.
  for (double factor : {0.0, -2.0, std::nan("")}) {
    auto boxes = glyph_boxes({.text = "H\\PH", .height = 1, .line_spacing_factor = factor});
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_NEAR(boxes[0].y0 - boxes[1].y0, 0.15, 1e-9) << factor;
  }
}

TEST_F(MtextLayout, empty_first_paragraph_starts_one_pitch_lower) {
  auto boxes = glyph_boxes({.text = "\\PH", .height = 1});
  ASSERT_EQ(boxes.size(), 1u);
  // The baseline of a first line would be at -1; the empty paragraph takes up one pitch of 1.5 and
  // puts this one at -2.5.
  EXPECT_NEAR(boxes[0].y0, -1 - 1.5, 1e-9);
}

// The line's baseline is at y = -1, and both digits keep full height. The values 246 and 152 are
// the left bearings of "1" and "2" in font units. The "H" follows at 0.0918 + 0.1 + 0.8258 +
// 0.0918 ≈ 1.109.
TEST_F(MtextLayout, stacked_fraction_offsets) {
  const double s = 1 / mono_cap, b = s * mono_bearing;
  auto groups = layout({.text = "\\S1/2;H", .height = 1});
  ASSERT_EQ(groups.size(), 1u);
  const auto g = text_test::expanded(groups[0].geometry);
  ASSERT_EQ(g.size(), 3u);  // "1", "2" and "H" have one contour each
  auto one = bounds_of({g[0]}), two = bounds_of({g[1]}), h = bounds_of({g[2]});
  EXPECT_NEAR(one.y0, -1 + 0.8, 1e-9);  // numerator raised by 0.8 × height
  EXPECT_NEAR(two.y0, -1 - 0.35, 1e-9);  // denominator lowered by 0.35 × height
  EXPECT_NEAR(one.x0, b + s * 246, 1e-9);  // equal widths: both start at the pen
  EXPECT_NEAR(two.x0, b + s * 152, 1e-9);
  EXPECT_NEAR(h.x0, b + 0.1 + s * mono_advance + s * mono_bearing, 1e-9);  // pen moved by 0.1 + the wider width
}

TEST_F(MtextLayout, colours_group_consecutive_runs) {
  // The third \C1 must open a new group although its colour was seen before, since only neighbours
  // are merged. Code 256 gives the layer colour and 0 the block colour, while 65280 is 0x00FF00
  // and comes back with 0xFF in the top byte.
  auto groups = layout({.text = "{\\C1;H}{\\C1;H}{\\C5;H}{\\C1;H}\\C256;H\\C0;H\\c65280;H", .height = 1});
  std::vector<std::uint32_t> got;
  for (const auto& g : groups) got.push_back(g.color);
  EXPECT_EQ(got, (std::vector<std::uint32_t>{palette(1), palette(5), palette(1), 3, 2, 0xFF00FF00u}));
  EXPECT_EQ(text_test::expanded(groups[0].geometry).size(), 2u);
  // The runs of one group share one glyph run, held without spare room.
  auto runs = layout_cad_text(fonts, faces, {.text = "{\\C1;H}{\\C1;H}{\\C1;H}{\\C1;H}{\\C1;H}", .style = "standard", .height = 1},
                              {}, colours);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  ASSERT_EQ(runs->at(0).geometry.size(), 1u);
  const auto& run = std::get<zm::GlyphRun>(runs->at(0).geometry[0]);
  EXPECT_EQ(run.glyphs.size(), 5u);
  EXPECT_EQ(run.glyphs.capacity(), 5u);
  colours.monochrome = true;
  // In monochrome a colour set by a code becomes palette entry 7, while text without a code keeps
  // the entity's colour.
  EXPECT_EQ(layout({.text = "\\C1;H", .height = 1}).at(0).color, palette(7));
  EXPECT_EQ(layout({.text = "H", .height = 1}).at(0).color, 1u);
}

TEST_F(MtextLayout, underlined_spaces_draw_only_the_underline) {
  // Spaces have no outline, so the group must hold the bar and no empty glyph run. The bar still
  // covers all three advances.
  auto groups = layout({.text = "\\L   ", .height = 1});
  ASSERT_EQ(groups.size(), 1u);
  ASSERT_EQ(groups[0].geometry.size(), 1u);
  const auto& quad = std::get<zm::Polyline>(groups[0].geometry[0]);
  const double b = mono_bearing / mono_cap;
  EXPECT_NEAR(quad.points[0].x, b, 1e-12);
  EXPECT_NEAR(quad.points[1].x, b + 3 * mono_advance / mono_cap, 1e-12);
  EXPECT_NEAR(quad.points[0].y, -1 - 0.15, 1e-12);
  EXPECT_NEAR(quad.points[2].y, -1 - 0.2, 1e-12);
}

TEST_F(MtextLayout, rotation_is_in_degrees) {
  auto upright = layout({.text = "HH", .height = 1});
  auto turned = layout({.text = "HH", .insertion = {3, 4}, .height = 1, .rotation_degrees = 30});
  const double c = std::cos(M_PI / 6), s = std::sin(M_PI / 6);
  expect_mapped(turned.at(0).geometry, upright.at(0).geometry,
                [&](zm::Point p) { return zm::Point{3 + p.x * c - p.y * s, 4 + p.x * s + p.y * c}; });
}

TEST_F(MtextLayout, style_width_factor_is_the_initial_one) {
  // The key is lower case while the entity asks for "Narrow", so the lookup must ignore case.
  fonts.style_width_factors["narrow"] = 0.5;
  auto narrow = layout({.text = "HH", .style = "Narrow", .height = 1});
  auto upright = layout({.text = "HH", .height = 1});
  const double b = mono_bearing / mono_cap;
  // Scaling is about x = b, not 0, because the margin in front of the line is not narrowed with
  // the glyphs.
  expect_mapped(narrow.at(0).geometry, upright.at(0).geometry, [&](zm::Point p) { return zm::Point{b + (p.x - b) * 0.5, p.y}; });
}

TEST_F(MtextLayout, nothing_without_runs_and_hostile_texts_end) {
  // Unlike the TEXT layout, which returns an empty list, the MTEXT layout returns no result when
  // there is nothing to draw.
  EXPECT_FALSE(layout_cad_text(fonts, faces, {.text = "", .style = "s", .height = 1}, {}, colours));
  EXPECT_FALSE(layout_cad_text(fonts, faces, {.text = "{\\C1;}\\P\\P", .style = "s", .height = 1}, {}, colours));
  EXPECT_FALSE(layout_cad_text(fonts, faces, {.text = std::string(1'000'000, '{'), .style = "s", .height = 1}, {}, colours));
  // Ten million characters of codes end in a single glyph. Each group closes again, so the height
  // and colour set inside it do not reach the "H", and one group with one glyph run must remain.
  std::string big;
  while (big.size() < 10'000'000) big += "\\A1;{\\H2x;\\C3;}\\pi1;";
  big += "H";
  auto groups = layout({.text = big, .height = 1, .reference_width = 5});
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].geometry.size(), 1u);
  // An unterminated argument runs to the end: no run is left.
  EXPECT_FALSE(layout_cad_text(fonts, faces, {.text = "\\H3", .style = "s", .height = 1}, {}, colours));
}

}  // namespace
}  // namespace korvaine::document
