// The icons as shape lists in the 22 × 18 point icon box of a tool-bar button: a table of each
// kind's shapes with a colour and with a fully zero one, the exact geometry the icons are
// specified by, the channel scaling, and the shapes drawn into an ImGui draw list.
#include "apps/korvaine/src/app/ui/toolbar_icons.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "tests/support/imgui_context.h"

namespace korvaine::app::ui {
namespace {

using Kind = IconShape::Kind;

// The icon box of a 36 × 28 button at the origin: 7 points in from the sides, 5 from top and bottom.
const ImVec2 box_min{7, 5}, box_max{29, 23};
// The midpoint of the box: (7 + 29) / 2 = 18 and (5 + 23) / 2 = 14. The geometry tests state their
// expected points as offsets from it, so it has to move with the box.
const ImVec2 centre{18, 14};
constexpr ImU32 white = IM_COL32(255, 255, 255, 255);
constexpr ImU32 badge = IM_COL32(20, 20, 20, 255);

IconShapes shapes_of(std::uint8_t kind, ImU32 color = white) {
  return toolbar_icon_shapes(box_min, box_max, kind, color, badge);
}

// A kind without shapes gets no entry in the map, so the expected tables must leave it out: an
// entry with count 0 would compare unequal.
std::map<Kind, int> census(const IconShapes& shapes) {
  std::map<Kind, int> counts;
  for (const IconShape& s : shapes) ++counts[s.kind];
  return counts;
}

// The expected shape counts of one icon, built once with a visible colour and once with colour 0.
// An empty second map means the icon consists of strokes alone.
struct KindCase {
  std::uint8_t kind;
  std::map<Kind, int> shapes;          // with a visible colour
  std::map<Kind, int> with_zero_color;  // fills (and the badge) only
};

class IconKinds : public ::testing::TestWithParam<KindCase> {};

// Builds the icon twice and compares the counts by kind, not the order of the shapes. The loop at
// the end ties the second table to is_stroke(), so a stroke entered in it by mistake still fails.
TEST_P(IconKinds, draw_their_shapes_and_drop_strokes_of_a_zero_colour) {
  const KindCase& c = GetParam();
  EXPECT_EQ(census(shapes_of(c.kind)), c.shapes);
  const IconShapes zero = shapes_of(c.kind, 0);
  EXPECT_EQ(census(zero), c.with_zero_color);
  for (const IconShape& s : zero) EXPECT_FALSE(s.is_stroke());
}

// The second map of a row is the first without its line, circle, outline and rect entries. In row
// 10, for example, the polygon, the disc and the letter stay while the outline and the circle go.
// A new kind needs a row here, and the kinds run from 0 without gaps.
INSTANTIATE_TEST_SUITE_P(
    Table, IconKinds,
    ::testing::Values(
        KindCase{0, {{Kind::line, 2}, {Kind::disc, 2}}, {{Kind::disc, 2}}},
        KindCase{1, {{Kind::circle, 1}, {Kind::filled_polygon, 1}}, {{Kind::filled_polygon, 1}}},
        KindCase{2, {{Kind::outline, 3}}, {}},
        KindCase{3, {{Kind::outline, 1}, {Kind::line, 3}}, {}},
        KindCase{4, {{Kind::filled_polygon, 3}, {Kind::outline, 4}, {Kind::line, 3}}, {{Kind::filled_polygon, 3}}},
        KindCase{5, {{Kind::filled_polygon, 3}, {Kind::outline, 1}}, {{Kind::filled_polygon, 3}}},
        KindCase{6, {{Kind::circle, 1}, {Kind::line, 8}}, {}},
        KindCase{7, {{Kind::filled_rect, 2}, {Kind::rect, 1}, {Kind::line, 2}}, {{Kind::filled_rect, 2}}},
        KindCase{8, {{Kind::rect, 2}, {Kind::line, 4}}, {}},
        KindCase{9, {{Kind::rect, 2}, {Kind::line, 4}}, {}},
        KindCase{10,
                 {{Kind::filled_polygon, 1}, {Kind::outline, 1}, {Kind::disc, 1}, {Kind::circle, 1}, {Kind::letter, 1}},
                 {{Kind::filled_polygon, 1}, {Kind::disc, 1}, {Kind::letter, 1}}},
        KindCase{11, {{Kind::filled_polygon, 1}, {Kind::outline, 1}, {Kind::line, 1}}, {{Kind::filled_polygon, 1}}},
        KindCase{12, {{Kind::filled_polygon, 1}, {Kind::outline, 2}}, {{Kind::filled_polygon, 1}}},
        KindCase{13, {{Kind::filled_polygon, 1}}, {{Kind::filled_polygon, 1}}},
        KindCase{14, {{Kind::filled_rect, 2}}, {{Kind::filled_rect, 2}}},
        KindCase{15, {{Kind::line, 8}, {Kind::circle, 2}}, {}},
        KindCase{16, {{Kind::circle, 1}, {Kind::disc, 1}, {Kind::line, 1}}, {{Kind::disc, 1}}},
        KindCase{17, {{Kind::outline, 1}, {Kind::line, 5}}, {}}),
    [](const auto& info) { return "kind_" + std::to_string(info.param.kind); });

// The count is one past the last valid kind, so this is the nearest value out of range.
TEST(IconKinds, an_unknown_kind_draws_nothing) { EXPECT_TRUE(shapes_of(toolbar_icon_count).empty()); }

// Compares with a small tolerance, because points computed in float, such as those on a circle,
// need not hit the decimal values exactly.
void expect_point(ImVec2 actual, float x, float y) {
  EXPECT_NEAR(actual.x, x, 1e-4f);
  EXPECT_NEAR(actual.y, y, 1e-4f);
}

// The box is 22 × 18, so a radius taken from the width would be 4.84 instead of 3.96. The rays are
// multiples of the same radius: 1.5 × 3.96 = 5.94 and 2.1 × 3.96 = 8.316.
TEST(IconGeometry, the_sun_takes_its_radius_from_the_smaller_side_of_the_box) {
  const IconShapes sun = shapes_of(6);
  ASSERT_EQ(sun[0].kind, Kind::circle);
  EXPECT_NEAR(sun[0].radius, 3.96f, 1e-5f);  // 0.22 × 18
  EXPECT_FLOAT_EQ(sun[0].width, 1.2f);
  // The first ray points right, from 1.5 r to 2.1 r; the third points down.
  expect_point(sun[1].points[0], centre.x + 5.94f, centre.y);
  expect_point(sun[1].points[1], centre.x + 8.316f, centre.y);
  // Shape 0 is the circle, so sun[n] is ray n. Screen y grows downwards, which is why a ray
  // pointing down has the larger y.
  expect_point(sun[3].points[1], centre.x, centre.y + 8.316f);
}

// Seventeen points span the half turn in 16 steps of 11.25°, so index 8 is exactly its middle. The
// polygon runs from the bottom over the right to the top with radius 7, one point inside the
// circle of radius 8.
TEST(IconGeometry, the_half_disc_is_a_polygon_of_seventeen_points_on_the_right) {
  const IconShapes icon = shapes_of(1);
  EXPECT_FLOAT_EQ(icon[0].radius, 8.0f);
  const std::vector<ImVec2>& half = icon[1].points;
  ASSERT_EQ(half.size(), 17u);
  expect_point(half.front(), centre.x, centre.y + 7);
  expect_point(half[8], centre.x + 7, centre.y);
  expect_point(half.back(), centre.x, centre.y - 7);
  // The slack lets the two end points lie a rounding error left of the centre line.
  for (const ImVec2& p : half) EXPECT_GE(p.x, centre.x - 1e-4f);
}

// The square is 17 × 16 points around the centre, and the outline is moved in by 0.625 on the
// sides. Its corners are therefore (10.125, 6.625) and (25.875, 21.375). The indices rely on the
// order of the list: two filled quarters, then the outline.
TEST(IconGeometry, the_checker_outline_lies_inside_its_square) {
  const IconShapes icon = shapes_of(7);
  const IconShape& outline = icon[2];
  ASSERT_EQ(outline.kind, Kind::rect);
  expect_point(outline.points[0], centre.x - 8.5f + 0.625f, centre.y - 8 + 0.625f);
  expect_point(outline.points[1], centre.x + 8.5f - 0.625f, centre.y + 8 - 0.625f);
  EXPECT_FLOAT_EQ(outline.radius, 1.0f);
  // The filled quarters: top left and bottom right, in colour × 0.65.
  expect_point(icon[0].points[0], centre.x - 8.5f, centre.y - 8);
  expect_point(icon[1].points[1], centre.x + 8.5f, centre.y + 8);
  // 255 × 0.65 = 165.75, rounded to 166; alpha is scaled along with the colour channels.
  EXPECT_EQ(icon[0].color, IM_COL32(166, 166, 166, 166));
}

// Shape 0 is the front rectangle and shape 1 the back one. Both back rectangles share the centre
// (25, 11), but the perspective one measures 5 × 8 and the orthographic one 9 × 14, the same as
// the front.
TEST(IconGeometry, perspective_draws_a_smaller_back_face_than_orthographic) {
  const IconShapes perspective = shapes_of(8), orthographic = shapes_of(9);
  // The back rectangle centred at (cx + 7, cy − 3).
  expect_point(perspective[1].points[0], centre.x + 4.5f, centre.y - 7);
  expect_point(perspective[1].points[1], centre.x + 9.5f, centre.y + 1);
  expect_point(orthographic[1].points[0], centre.x + 2.5f, centre.y - 10);
  expect_point(orthographic[1].points[1], centre.x + 11.5f, centre.y + 4);
  // Both front rectangles: 9 wide and 14 tall around (cx − 5, cy).
  for (const IconShapes* icon : {&perspective, &orthographic}) {
    expect_point((*icon)[0].points[0], centre.x - 9.5f, centre.y - 7);
    expect_point((*icon)[0].points[1], centre.x - 0.5f, centre.y + 7);
  }
}

// The channels differ from one another, so a swapped pair would show. The disc takes the separate
// badge colour unscaled, and the letter on it takes the icon colour at full strength.
TEST(IconGeometry, the_model_derived_triangle_wears_an_a_badge_on_the_window_background) {
  const IconShapes icon = shapes_of(10, IM_COL32(200, 100, 50, 255));
  EXPECT_EQ(icon[0].color, IM_COL32(44, 22, 11, 56));  // the fill, colour × 0.22
  const IconShape& disc = icon[2];
  EXPECT_EQ(disc.kind, Kind::disc);
  EXPECT_EQ(disc.color, badge);
  expect_point(disc.points[0], centre.x + 7, centre.y - 6);
  const IconShape& letter = icon[4];
  EXPECT_EQ(letter.text, "A");
  EXPECT_FLOAT_EQ(letter.radius, 7.0f);
  EXPECT_EQ(letter.color, IM_COL32(200, 100, 50, 255));
}

// Checks the faces by index, so their order counts: top, left, right, then the hexagon around
// them. Alpha scales and rounds too, for example 255 × 0.32 = 81.6 gives 82.
TEST(IconGeometry, the_cube_faces_are_shaded_by_their_side) {
  const IconShapes icon = shapes_of(5, IM_COL32(100, 200, 250, 255));
  EXPECT_EQ(icon[0].color, IM_COL32(48, 96, 120, 122));   // top × 0.48
  EXPECT_EQ(icon[1].color, IM_COL32(32, 64, 80, 82));     // left × 0.32
  EXPECT_EQ(icon[2].color, IM_COL32(68, 136, 170, 173));  // right × 0.68
  EXPECT_EQ(icon[3].color, IM_COL32(80, 160, 200, 204));  // the hexagon × 0.8
  EXPECT_FLOAT_EQ(icon[3].width, 1.0f);
  EXPECT_EQ(icon[3].points.size(), 6u);
}

struct ScaleCase {
  ImU32 color;
  float k;
  ImU32 expected;
};

class ScaleColor : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(ScaleColor, scales_rounds_and_clamps_every_stored_channel) {
  EXPECT_EQ(scale_color(GetParam().color, GetParam().k), GetParam().expected);
}

// The second row fixes the rounding of halves: 0.5, 1.5, 2.5 and 3.5 become 1, 2, 3 and 4, where
// rounding to even would give 0, 2, 2 and 4. In the third, 200 × 1.5 = 300 is held at 255 instead
// of spilling into the next channel.
INSTANTIATE_TEST_SUITE_P(Table, ScaleColor,
                         ::testing::Values(ScaleCase{IM_COL32(255, 255, 255, 255), 0.48f, IM_COL32(122, 122, 122, 122)},
                                           ScaleCase{IM_COL32(1, 3, 5, 7), 0.5f, IM_COL32(1, 2, 3, 4)},
                                           ScaleCase{IM_COL32(200, 100, 0, 30), 1.5f, IM_COL32(255, 150, 0, 45)},
                                           ScaleCase{IM_COL32(30, 30, 30, 30), 0.0f, 0}));

// A window's draw list can be filled only between NewFrame and the end of the frame, so the
// painting happens inside an open window.
TEST(PaintToolbarIcon, draws_every_kind_into_the_draw_list) {
  test_support::ImGuiTestContext context({200, 100});
  ImGui::NewFrame();
  ImGui::Begin("icons");
  ImDrawList& draw = *ImGui::GetWindowDrawList();
  for (std::uint8_t kind = 0; kind < toolbar_icon_count; ++kind) {
    // Taken anew for every kind, so that one icon's vertices cannot hide another that draws
    // nothing.
    const int before = draw.VtxBuffer.Size;
    paint_toolbar_icon(draw, box_min, box_max, kind, white);
    EXPECT_GT(draw.VtxBuffer.Size, before) << "kind " << int(kind);
  }
  // Strokes of a zero colour add nothing: the gear is strokes only.
  const int before = draw.VtxBuffer.Size;
  paint_toolbar_icon(draw, box_min, box_max, 15, 0);
  EXPECT_EQ(draw.VtxBuffer.Size, before);
  ImGui::End();
  ImGui::EndFrame();
}

}  // namespace
}  // namespace korvaine::app::ui
