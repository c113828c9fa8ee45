/*
 * Drives convert_dwg_entity through a small fixture: a test files hatches, leaders or ready-made
 * drawing items under a block name, draws that block and inspects the items that come back. The
 * hatch and leader entries hold pointers to objects local to the test, so those objects must stay
 * alive until the draw call returns. The expansion total and its over flag belong to the fixture
 * and carry on from one draw to the next, which matters wherever a test draws twice. The last
 * tests feed in a tiny limit, a million edges and not-a-number values to pin how the conversion
 * stops or degrades.
 */
#include "apps/korvaine/src/document/dwg_entities/dwg_entities.h"

#include <gtest/gtest.h>

#include <cmath>

#include "apps/korvaine/src/document/dwg_dxf/dxf_colours.h"
#include "apps/korvaine/src/document/dwg_entities/hatch_pattern.h"

namespace korvaine::document {
namespace {

namespace zm = geometry2d;
using dwg::DwgColour;

// The colour expected for by-block content when the draw call passes no insert colour.
constexpr std::uint32_t grey235 = zm::rgba_word(235, 235, 235, 255);

// A 10 by 10 square given as a vertex list, which goes with flags = 2. With solid false it has no
// pattern lines yet, so the caller must add them before anything can be drawn.
dwg::DwgHatch square_hatch(bool solid) {
  dwg::DwgHatch h;
  h.solid_fill = solid;
  dwg::HatchPath p;
  p.flags = 2;
  p.closed = true;
  p.vertices = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  h.paths = {p};
  return h;
}

// One root holding one line. The arrowhead length is arrow times scale, so the defaults give 2 ·
// 1.5 = 3, and an arrow of 0 drops the head. The line colour is by block, which is why the
// straight leader below comes out grey and not in the green of its layer.
dwg::DwgMultiLeader leader(std::vector<dwg::Point3> vertices, std::int16_t type = 1, double arrow = 2,
                           double scale = 1.5) {
  dwg::DwgMultiLeader m;
  m.scale = scale;
  dwg::MultiLeaderRoot root;
  dwg::MultiLeaderLine line;
  line.vertices = std::move(vertices);
  line.type = type;
  line.arrow_size = arrow;
  line.colour = {.method = DwgColour::Method::by_block};
  root.lines = {line};
  m.roots = {root};
  return m;
}

// One block's tables and the context that draws them.
struct Fixture {
  DwgBlockTables tables;
  // The key is lower case while the entries say "Walls", so the green is found only if the lookup
  // ignores case.
  std::unordered_map<std::string, std::uint32_t> layers{{"walls", zm::rgba_word(0, 255, 0, 255)}};
  bool monochrome = false;
  // The running total is handed over by address and is not reset between draws; a test that checks
  // it has to draw once on a fresh fixture.
  std::uint64_t expanded = 0;
  bool over = false;

  // A null colour means that the insert gives none, and an empty layer that it names none. The six
  // transform numbers are the x axis, the y axis and the shift: {2, 0, 0, 2, 10, 0} takes (1, 1)
  // to (12, 2).
  std::vector<zm::DrawingItem> draw(std::string_view block, zm::Affine t = zm::Affine::identity(),
                                    const std::uint32_t* colour = nullptr,
                                    std::optional<std::string_view> layer = std::nullopt,
                                    std::uint64_t limit = 16'000'000) {
    std::vector<zm::DrawingItem> out;
    // Both the total and the over flag are written through these pointers, so the caller can read
    // them after the draw and a later draw starts from them.
    DwgExpansionCount count{&expanded, limit, &over};
    convert_dwg_entity({&tables, monochrome, &aci_colour, &layers}, block, t, colour, layer, out, count);
    return out;
  }
};

TEST(ConvertDwgEntity, a_block_without_dwg_content_adds_nothing) {
  Fixture f;
  dwg::DwgHatch h = square_hatch(true);
  // The content sits under "door" while "window" is drawn, so the lookup misses although the
  // tables are not empty.
  f.tables.dwg_block_hatches["door"] = {{&h, "0", false, {}}};
  EXPECT_TRUE(f.draw("window").empty());
}

TEST(ConvertDwgEntity, a_solid_true_colour_hatch_inserted_on_walls_is_named_walls) {
  Fixture f;
  dwg::DwgHatch h = square_hatch(true);
  // The entry lies on layer "0", so it takes the layer of the insert and the item is named
  // "Walls". Only red is set, and the expected word therefore has zero green and blue.
  f.tables.dwg_block_hatches["door"] = {{&h, "0", false, {.method = DwgColour::Method::true_colour, .red = 255}}};
  auto items = f.draw("door", zm::Affine::identity(), nullptr, "Walls");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].name, "Walls");
  EXPECT_FALSE(items[0].style.stroke);
  ASSERT_TRUE(items[0].style.fill);
  // A true colour becomes a SolidExactPaint, while indexed, by-block and by-layer colours become a
  // SolidPaint. The two compare as different paints even with the same word.
  EXPECT_EQ(*items[0].style.fill, zm::Paint{zm::SolidExactPaint{zm::rgba_word(255, 0, 0, 255)}});
  // With even-odd filling, a path nested inside another one leaves a hole whichever way either of
  // them is wound.
  EXPECT_EQ(items[0].style.fill_rule, zm::FillRule::EvenOdd);
  ASSERT_EQ(items[0].geometry.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<zm::Path>(items[0].geometry[0]));
}

TEST(ConvertDwgEntity, hatch_colours_by_block_index_and_layer) {
  Fixture f;
  dwg::DwgHatch h = square_hatch(true);
  // The same hatch is entered four times, so the colour method and the invisible flag alone
  // account for the differences between the items. The fourth entry is dropped, which leaves
  // three.
  f.tables.dwg_block_hatches["b"] = {{&h, "Walls", false, {.method = DwgColour::Method::by_block}},
                                     {&h, "Walls", false, {.method = DwgColour::Method::indexed, .index = 1}},
                                     {&h, "Walls", false, {.method = DwgColour::Method::by_layer}},
                                     {&h, "Walls", true, {}}};  // invisible
  auto items = f.draw("b");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(*items[0].style.fill, zm::Paint{zm::SolidPaint{grey235}});
  EXPECT_EQ(*items[1].style.fill, zm::Paint{zm::SolidPaint{zm::rgba_word(255, 0, 0, 255)}});
  EXPECT_EQ(*items[2].style.fill, zm::Paint{zm::SolidPaint{zm::rgba_word(0, 255, 0, 255)}});
  const std::uint32_t blue = zm::rgba_word(0, 0, 255, 255);
  // An insert colour replaces the grey for the by-block entry, which is the first one.
  EXPECT_EQ(*f.draw("b", zm::Affine::identity(), &blue)[0].style.fill, zm::Paint{zm::SolidPaint{blue}});
  f.monochrome = true;
  // In monochrome the red of index 1 gives way to palette colour 7.
  EXPECT_EQ(*f.draw("b")[1].style.fill, zm::Paint{zm::SolidPaint{aci_colour(7)}});
}

TEST(ConvertDwgEntity, a_gradient_hatch_fills_with_its_gradient) {
  Fixture f;
  dwg::DwgHatch h = square_hatch(true);
  h.gradient.enabled = true;
  h.gradient.name = "LINEAR";
  // The stops lie at positions 0 and 1 and use indexed colours. The hatch is also marked solid, so
  // this pins that a usable gradient wins over the plain fill.
  h.gradient.colours = {{0, {.method = DwgColour::Method::indexed, .index = 1}},
                        {1, {.method = DwgColour::Method::indexed, .index = 5}}};
  f.tables.dwg_block_hatches["b"] = {{&h, "Walls", false, {}}};
  auto items = f.draw("b");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<const zm::GradientPaint>>(*items[0].style.fill));
}

TEST(ConvertDwgEntity, pattern_hatches_stroke_their_lines_or_add_nothing) {
  Fixture f;
  dwg::DwgHatch lines = square_hatch(false);
  // The fields are angle, base point, offset to the next line, and dashes; no dashes means an
  // unbroken line. Lines at y = 0 to 9 cross the square and the one on the top edge gives nothing,
  // hence ten.
  lines.pattern_lines = {{0, {0, 0}, {0, 1}, {}}};
  dwg::DwgHatch none = square_hatch(false);
  none.pattern_lines = {{0, {0, 0}, {1, 0}, {}}};  // offset along the lines: no segments
  f.tables.dwg_block_hatches["b"] = {{&none, "Walls", false, {}}, {&lines, "Walls", false, {}}};
  auto items = f.draw("b", {2, 0, 0, 2, 0, 0});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].geometry.size(), 10u);
  EXPECT_FALSE(items[0].style.fill);
  EXPECT_EQ(*items[0].style.stroke, zm::Paint{zm::SolidPaint{zm::rgba_word(0, 255, 0, 255)}});
  // The second line ends at (10, 1) in the block, and the doubling transform takes that to (20,
  // 2).
  EXPECT_EQ(std::get<zm::Line>(items[0].geometry[1]).end, (zm::Point{20, 2}));
  // The entry that drew nothing is counted too.
  EXPECT_EQ(f.expanded, 2u + 10u);  // two entries, ten pattern lines
}

TEST(ConvertDwgEntity, a_straight_leader_gets_its_line_and_a_triangle_at_the_first_vertex) {
  Fixture f;
  dwg::DwgMultiLeader m = leader({{0, 0, 0}, {10, 0, 0}});
  f.tables.dwg_block_leaders["*model_space"] = {{&m, "Walls", false, {}}};
  auto items = f.draw("*model_space");
  // The line and its head are separate items, with the line first: the line is stroked, the head
  // is filled.
  ASSERT_EQ(items.size(), 2u);
  const auto& line = std::get<zm::Polyline>(items[0].geometry[0]);
  EXPECT_EQ(line.points, (std::vector<zm::Point>{{0, 0}, {10, 0}}));
  EXPECT_FALSE(line.closed);
  EXPECT_EQ(*items[0].style.stroke, zm::Paint{zm::SolidPaint{grey235}});  // by block in model space
  const auto& head = std::get<zm::Polyline>(items[1].geometry[0]);
  ASSERT_EQ(head.points.size(), 3u);
  EXPECT_TRUE(head.closed);
  EXPECT_EQ(head.points[0], (zm::Point{0, 0}));
  // The tip sits on the first vertex and the base lies 3 further along the line, from arrow size 2
  // times scale 1.5. The half width 0.48 is 0.16 of that length.
  EXPECT_NEAR(head.points[1].x, 3, 1e-12);
  EXPECT_NEAR(head.points[1].y, 0.48, 1e-12);
  EXPECT_NEAR(head.points[2].y, -0.48, 1e-12);
  EXPECT_TRUE(items[1].style.fill);
  EXPECT_FALSE(items[1].style.stroke);
}

// Type 1 is drawn straight, type 2 as a curve and type 0 not at all. An arrow size of 0 on the
// first two leaves one item for each, so the indices below match the leaders.
TEST(ConvertDwgEntity, leader_line_kinds) {
  Fixture f;
  dwg::DwgMultiLeader two = leader({{0, 0, 0}, {10, 0, 0}}, 2, 0);
  dwg::DwgMultiLeader three = leader({{0, 0, 0}, {6, 0, 0}, {6, 6, 0}}, 2, 0);
  dwg::DwgMultiLeader hidden = leader({{0, 0, 0}, {10, 0, 0}}, 0);
  dwg::DwgMultiLeader lone = leader({{0, 0, 0}});
  f.tables.dwg_block_leaders["b"] = {{&two, "Walls", false, {}}, {&three, "Walls", false, {}},
                                     {&hidden, "Walls", false, {}}, {&lone, "Walls", false, {}}};
  auto items = f.draw("b");
  ASSERT_EQ(items.size(), 2u);  // no arrowheads (size 0), nothing for type 0 or one vertex
  // Two vertices give a curve nothing to bend around, so type 2 falls back to a plain polyline
  // here.
  EXPECT_TRUE(std::holds_alternative<zm::Polyline>(items[0].geometry[0]));
  const auto& path = std::get<zm::Path>(items[1].geometry[0]);
  EXPECT_FALSE(path.closed);
  ASSERT_EQ(path.segments.size(), 2u);
  // With vertices (0, 0), (6, 0) and (6, 6), the controls on either side of the middle vertex are
  // (5, -1) and (7, 1). They lie on one line through (6, 0), so the curve passes that vertex
  // without a kink.
  const auto& first = std::get<zm::CubicTo>(path.segments[0]);
  EXPECT_EQ(first.control1, (zm::Point{1, 0}));   // p0 + (p1 − p0) / 6
  EXPECT_EQ(first.control2, (zm::Point{5, -1}));  // p1 − (p2 − p0) / 6
  const auto& last = std::get<zm::CubicTo>(path.segments[1]);
  EXPECT_EQ(last.control1, (zm::Point{7, 1}));    // p1 + (p2 − p0) / 6
  EXPECT_EQ(last.control2, (zm::Point{6, 4}));    // p2 − (p2 − p1) / 3
  EXPECT_EQ(last.end, (zm::Point{6, 6}));
}

TEST(ConvertDwgEntity, a_root_last_point_extends_the_line_unless_it_repeats_the_end) {
  Fixture f;
  dwg::DwgMultiLeader m = leader({{0, 0, 0}, {10, 0, 0}}, 1, 0);
  m.roots[0].has_last_point = true;
  m.roots[0].last_point = {10, 5, 0};
  // Copied after the last point was switched on, so the two leaders differ in the position of that
  // point alone.
  dwg::DwgMultiLeader same = m;
  // This equals the end of the line. Adding it would make a segment of zero length, so the point
  // count stays at two.
  same.roots[0].last_point = {10, 0, 0};
  f.tables.dwg_block_leaders["b"] = {{&m, "Walls", false, {}}, {&same, "Walls", false, {}}};
  auto items = f.draw("b");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(std::get<zm::Polyline>(items[0].geometry[0]).points.size(), 3u);
  EXPECT_EQ(std::get<zm::Polyline>(items[1].geometry[0]).points.size(), 2u);
}

TEST(ConvertDwgEntity, picture_items_are_placed_by_the_insert_and_keep_their_colour) {
  Fixture f;
  zm::Polyline rect;
  rect.points = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  rect.closed = true;
  zm::PaintStyle style;
  style.fill = zm::Paint{zm::SolidExactPaint{zm::rgba_word(1, 2, 3, 255)}};
  // Ready-made items are stored by value with a finished style, unlike hatches and leaders, which
  // are converted during the draw.
  f.tables.dwg_block_items["logo"].push_back(zm::new_drawing_item("Walls", {rect}, style));
  auto items = f.draw("logo", {2, 0, 0, 2, 10, 0});
  ASSERT_EQ(items.size(), 1u);
  // The corner (1, 1) is doubled and then moved by 10 in x, giving (12, 2).
  EXPECT_EQ(std::get<zm::Polyline>(items[0].geometry[0]).points[2], (zm::Point{12, 2}));
  EXPECT_EQ(*items[0].style.fill, *style.fill);
  EXPECT_EQ(items[0].name, "Walls");
}

TEST(ConvertDwgEntity, entries_past_the_expansion_limit_are_not_drawn) {
  Fixture f;
  dwg::DwgHatch lines = square_hatch(false);
  lines.pattern_lines = {{0, {0, 0}, {0, 1}, {}}};
  f.tables.dwg_block_hatches["b"] = {{&lines, "Walls", false, {}}};
  // The entry and its ten pattern lines would count 11 against a limit of 5. The hatch is left out
  // whole and not cut short.
  EXPECT_TRUE(f.draw("b", zm::Affine::identity(), nullptr, std::nullopt, 5).empty());
  EXPECT_TRUE(f.over);
  // This draw has the large default limit, yet the over flag set by the first draw still stops it.
  EXPECT_TRUE(f.draw("b").empty());  // once over, nothing more
}

TEST(ConvertDwgEntity, a_hatch_path_of_a_million_edges_is_drawn_in_bounded_time) {
  Fixture f;
  dwg::DwgHatch solid;
  solid.solid_fill = true;
  dwg::HatchPath ring;
  ring.flags = 2;
  ring.closed = true;
  for (int i = 0; i < 1'000'000; ++i) {
    // The angle goes once round in a million steps, giving a circle of radius 500 whose last
    // vertex does not repeat the first.
    const double a = i * 6.283185307179586 / 1e6;
    ring.vertices.push_back({std::cos(a) * 500, std::sin(a) * 500});
  }
  solid.paths = {ring};
  dwg::DwgHatch pattern = solid;
  pattern.solid_fill = false;
  // Lines at most 0.1 apart across a circle 1000 wide come to ten thousand or more. Testing each
  // against a million edges would take over 10^10 steps if nothing bounded the work.
  pattern.pattern_lines = {{0.5, {0, 0}, {0, 0.1}, {1, -1}}};
  f.tables.dwg_block_hatches["b"] = {{&solid, "Walls", false, {}}, {&pattern, "Walls", false, {}}};
  auto items = f.draw("b");
  ASSERT_EQ(items.size(), 2u);
  // The first vertex is the start of the path and the closed flag stands for the last side, so a
  // million vertices make one segment fewer.
  EXPECT_EQ(std::get<zm::Path>(items[0].geometry[0]).segments.size(), 999'999u);
  // Just the upper bound is checked, as the number of dashes depends on where the work is cut off.
  EXPECT_LE(items[1].geometry.size(), hatch_max_segments);
}

TEST(ConvertDwgEntity, not_a_number_in_angles_and_positions_draws_nothing_or_no_pattern) {
  Fixture f;
  const double nan = std::nan("");
  dwg::HatchEdge arc;
  arc.kind = dwg::HatchEdge::Kind::circular_arc;
  arc.start = {nan, 0};
  arc.radius = 1;
  arc.start_angle = nan;
  arc.end_angle = 1;
  dwg::HatchPath path;
  path.edges = {arc};
  dwg::DwgHatch pattern;
  pattern.paths = {path};
  // One pattern line has a bad angle and the other a bad base point, so neither can supply
  // segments and the pattern hatch adds no item.
  pattern.pattern_lines = {{nan, {0, 0}, {0, 1}, {}}, {0, {nan, nan}, {0, 1}, {0.5, -0.5}}};
  dwg::DwgHatch solid = pattern;
  solid.solid_fill = true;
  // The angle rules the gradient out, and the fill falls back to a single colour instead of
  // vanishing.
  solid.gradient = {.enabled = true, .angle = nan, .name = "LINEAR"};
  // The vertices, the arrow size and the scale are all affected: the line is still emitted, but no
  // head is.
  dwg::DwgMultiLeader m = leader({{nan, 0, 0}, {10, nan, 0}}, 1, nan, nan);
  f.tables.dwg_block_hatches["b"] = {{&pattern, "Walls", false, {}}, {&solid, "Walls", false, {}}};
  f.tables.dwg_block_leaders["b"] = {{&m, "Walls", false, {}}};
  auto items = f.draw("b");
  // The solid hatch keeps its (not finite) path and a plain fill; the leader its line only.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<zm::SolidPaint>(*items[0].style.fill));
  EXPECT_TRUE(items[1].style.stroke);
}

}  // namespace
}  // namespace korvaine::document
