/*
 * Checks how a ruler is labelled, constrained, marked, dragged and painted. The constraint tests
 * mostly share one start edge along the x axis, hit at the origin, so a right angle there simply
 * means pointing along y. The dragging and painting tests go through a view in which a drawing
 * unit is one point, which lets distances in points be read straight from the coordinates.
 * Painting is checked by counting the vertices of an exact colour in an ImGui draw list, not by
 * comparing pixels.
 */
#include "apps/korvaine/src/app/measure/rulers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "tests/apps/korvaine/src/app/measure/measure_test_util.h"

namespace korvaine::app::measure {
namespace {

using testing::cache_of;
using testing::screen;
using testing::segment;
using testing::unit_mapping;

constexpr double degree = std::numbers::pi / 180;

// The point at `length` from the origin, turned `degrees` from the x axis towards y. polar(100,
// 90) is (0, 100) but for rounding, which is why the tests compare with a margin of 1e-9.
Point polar(double length, double degrees) { return {length * std::cos(degrees * degree), length * std::sin(degrees * degree)}; }

// The edge along the x axis from −100 to 100, as a start edge hit at the origin.
RulerStartEdge x_axis_edge() {
  // The edge has a single chord, which is also the chord that was hit, so the same segment is
  // given twice.
  const SnapSegment s = segment({-100, 0}, {100, 0}, 4);
  return {{s}, {{0, 0}, 0.0, s}};
}

TEST(RulerLabel, prints_three_decimals_and_the_unit) {
  EXPECT_EQ(ruler_label(5.0, std::nullopt), "5.000 units");
  // A unit that spans 10 drawing units turns a length of 5 into 0.5.
  EXPECT_EQ(ruler_label(5.0, DisplayUnit{"mm", 10}), "0.500 mm");
  EXPECT_EQ(ruler_label(0.0, std::nullopt), "0.000 units");
  // An empty name with size 1 reads the same as having no unit. A size of zero or NaN gives no
  // unit, so a label never divides by it.
  EXPECT_EQ(ruler_label(std::hypot(3.0, 4.0), display_unit("", 1)), "5.000 units");
  EXPECT_FALSE(display_unit("mm", 0));
  EXPECT_FALSE(display_unit("mm", NAN));
  // 1e300 has 301 digits before the point; ".000" adds 4 characters and " units" adds 6.
  EXPECT_EQ(ruler_label(1e300, std::nullopt).size(), 301u + 4 + 6);  // no truncation
}

// `end` is the end as already snapped and `pointer` the raw position. The shift cases give the two
// different values to show that shift works from the pointer. `tolerance` is the distance in
// drawing units that the lock may move the end.
struct ConstrainCase {
  const char* name;
  bool with_edge;
  bool shift, alt;
  Point start, end, pointer;
  double tolerance;
  Point expected_start, expected_end;
  // True when the lock or alt moved a point. It stays false under shift, although the end is
  // turned there as well.
  bool changed;
};

// The instantiation below registers this suite under the prefix "Cases/", which keeps it apart
// from the plain TEST that uses the same suite name.
class ConstrainRuler : public ::testing::TestWithParam<ConstrainCase> {};

TEST_P(ConstrainRuler, applies_shift_alt_and_the_lock) {
  const ConstrainCase& c = GetParam();
  const RulerStartEdge edge = x_axis_edge();
  // A null edge stands for a ruler whose start does not lie on an edge.
  const ConstrainedRuler r =
      constrain_ruler(c.with_edge ? &edge : nullptr, c.shift, c.alt, c.start, c.end, c.pointer, c.tolerance);
  EXPECT_NEAR(r.start.x, c.expected_start.x, 1e-9);
  EXPECT_NEAR(r.start.y, c.expected_start.y, 1e-9);
  EXPECT_NEAR(r.end.x, c.expected_end.x, 1e-9);
  EXPECT_NEAR(r.end.y, c.expected_end.y, 1e-9);
  EXPECT_EQ(r.changed, c.changed);
}

// Shift rounds to steps of 15 degrees: 22 / 15 is 1.47 and gives 15, 23 / 15 is 1.53 and gives 30.
// The lock has two separate limits. At 90.5 degrees a ruler of length 100 ends 0.87 off the
// perpendicular, within the tolerance of 6, but one of length 1000 ends 8.7 off and stays. At 92
// degrees the offset is just 3.5, yet the angle is too far out. A lock turns the ruler and keeps
// its length, so the end becomes (0, 100) exactly and not a projection slightly short of it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConstrainRuler,
    ::testing::Values(
        ConstrainCase{"shift_22_degrees_gives_15", false, true, false, {0, 0}, {1, 1}, polar(10, 22), 6, {0, 0},
                      polar(10, 15), false},
        ConstrainCase{"shift_23_degrees_gives_30", false, true, false, {0, 0}, {1, 1}, polar(10, 23), 6, {0, 0},
                      polar(10, 30), false},
        ConstrainCase{"shift_wins_over_alt_and_the_edge", true, true, true, {0, 0}, {5, 10}, polar(8, 91), 6,
                      {0, 0}, polar(8, 90), false},
        ConstrainCase{"shift_with_the_pointer_on_the_start", false, true, false, {2, 3}, {9, 9}, {2, 3}, 6, {2, 3},
                      {2, 3}, false},
        ConstrainCase{"lock_at_half_a_degree", true, false, false, {0, 0}, polar(100, 90.5), polar(100, 90.5), 6,
                      {0, 0}, {0, 100}, true},
        ConstrainCase{"lock_turns_to_the_side_of_the_end", true, false, false, {0, 0}, polar(100, -89.5),
                      polar(100, -89.5), 6, {0, 0}, {0, -100}, true},
        ConstrainCase{"no_lock_at_2_degrees", true, false, false, {0, 0}, polar(100, 92), polar(100, 92), 6, {0, 0},
                      polar(100, 92), false},
        ConstrainCase{"no_lock_beyond_the_tolerance", true, false, false, {0, 0}, polar(1000, 90.5),
                      polar(1000, 90.5), 6, {0, 0}, polar(1000, 90.5), false},
        ConstrainCase{"alt_moves_the_start_to_the_foot", true, false, true, {0, 0}, {5, 10}, {5, 10}, 6, {5, 0},
                      {5, 10}, true},
        ConstrainCase{"without_an_edge_nothing_changes", false, false, true, {0, 0}, {5, 10}, {5, 10}, 6, {0, 0},
                      {5, 10}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConstrainRuler, alt_takes_the_nearest_chord_of_the_whole_edge) {
  // The hit chord is the left one; the end lies above the right one.
  const SnapSegment left = segment({0, 0}, {10, 0}, 2), right = segment({10, 0}, {20, 5}, 2);
  const RulerStartEdge edge{{left, right}, {{3, 0}, 0.0, left}};
  // The foot of (16, 9) on the right chord lies at 105 / 125 = 0.84 of its length, which is (18.4,
  // 4.2), about 5.4 away. The nearest point of the left chord is its end (10, 0), about 10.8 away.
  // Looking at the hit chord alone would leave the start at the joint.
  const ConstrainedRuler r = constrain_ruler(&edge, false, true, {3, 0}, {16, 9}, {16, 9}, 6);
  EXPECT_TRUE(r.changed);
  const Point expected = closest_point_on_segment(right, {16, 9});
  EXPECT_EQ(r.start, expected);
}

// `target` is what the snap search found, while `pointer` is where the mouse really is. The
// expected ruler carries the two flags as well, since placing the end decides both.
struct EndRuleCase {
  const char* name;
  SnapTarget target;
  Point pointer;
  bool with_edge, shift, alt;
  MeasurementRuler expected;
};

class RulerEndRule : public ::testing::TestWithParam<EndRuleCase> {};

TEST_P(RulerEndRule, forms_the_ruler_and_its_flags) {
  const EndRuleCase& c = GetParam();
  const RulerStartEdge edge = x_axis_edge();
  // The start is the origin, which lies on the edge when one is given. The tolerance of 6 is the
  // same as in the constraint cases.
  const MeasurementRuler r =
      place_ruler_end({0, 0}, c.target, c.pointer, 6, c.with_edge ? &edge : nullptr, c.shift, c.alt);
  EXPECT_NEAR(r.start.x, c.expected.start.x, 1e-9);
  EXPECT_NEAR(r.start.y, c.expected.start.y, 1e-9);
  EXPECT_NEAR(r.end.x, c.expected.end.x, 1e-9);
  EXPECT_NEAR(r.end.y, c.expected.end.y, 1e-9);
  EXPECT_EQ(r.perpendicular_at_start, c.expected.perpendicular_at_start);
  EXPECT_EQ(r.perpendicular_at_end, c.expected.perpendicular_at_end);
}

// A snapped foot sets the end flag and leaves the start alone. Shift discards the snap and uses
// the pointer, so the flag goes too. Alt moves the start from (0, 0) to (5, 0), and since the foot
// was found for the old start, the end flag is cleared and the start flag set. The lock turns the
// end away from the snapped vertex to (0, 100).
INSTANTIATE_TEST_SUITE_P(
    Cases, RulerEndRule,
    ::testing::Values(
        EndRuleCase{"foot_ends_the_ruler", {{30, 40}, SnapKind::perpendicular_foot}, {31, 41}, true, false, false,
                    {{0, 0}, {30, 40}, false, true}},
        EndRuleCase{"shift_ignores_a_foot", {{30, 40}, SnapKind::perpendicular_foot}, polar(10, 22), false, true,
                    false, {{0, 0}, polar(10, 15), false, false}},
        EndRuleCase{"alt_slides_the_start_past_a_foot", {{5, 10}, SnapKind::perpendicular_foot}, {5, 10}, true, false,
                    true, {{5, 0}, {5, 10}, true, false}},
        EndRuleCase{"lock_marks_the_start", {polar(100, 90.5), SnapKind::vertex}, polar(100, 90.5), true, false,
                    false, {{0, 0}, {0, 100}, true, false}},
        EndRuleCase{"plain_vertex", {{30, 40}, SnapKind::vertex}, {31, 41}, false, false, false,
                    {{0, 0}, {30, 40}, false, false}},
        EndRuleCase{"no_snap_ends_at_the_pointer", {{31, 41}, SnapKind::none}, {31, 41}, true, false, false,
                    {{0, 0}, {31, 41}, false, false}}),
    [](const auto& info) { return std::string(info.param.name); });

// The ruler may come in with flags already set; `at_start` and `at_end` are the flags expected
// after they have been worked out again.
struct MarkCase {
  const char* name;
  MeasurementRuler ruler;
  bool at_start, at_end;
};

class PerpendicularMarks : public ::testing::TestWithParam<MarkCase> {};

TEST_P(PerpendicularMarks, need_an_edge_within_2_points_at_1_degree) {
  const MarkCase& c = GetParam();
  // Two horizontal edges at y = 0 and y = 50. At a scale of 1.0 the limit of 2 points is 2 drawing
  // units.
  const SnapSegmentCache cache = cache_of({segment({-100, 0}, {100, 0}), segment({-100, 50}, {100, 50})});
  const MeasurementRuler r = mark_perpendicular_ends(c.ruler, &cache, 1.0);
  EXPECT_EQ(r.perpendicular_at_start, c.at_start);
  EXPECT_EQ(r.perpendicular_at_end, c.at_end);
  // Marking may change the flags but must not move either point, not even one that lies slightly
  // off its edge.
  EXPECT_EQ(r.start, c.ruler.start);
  EXPECT_EQ(r.end, c.ruler.end);
}

// In the first case the start is 1.5 from the lower edge and the ruler leans about 0.5 degrees
// from the vertical, so the start is marked; the end, near y = 30, has no edge close by and loses
// the flag it came with. In the second the lean is about 2.1 degrees, over the limit. A ruler of
// zero length has no direction, so it gets no mark even on an edge.
INSTANTIATE_TEST_SUITE_P(
    Cases, PerpendicularMarks,
    ::testing::Values(MarkCase{"at_89_5_degrees", {{0, 1.5}, polar(30, 89.5), false, true}, true, false},
                      MarkCase{"at_88_degrees", {{0, 1.5}, polar(30, 88), true, true}, false, false},
                      MarkCase{"both_ends", {{10, 0}, {10, 50}}, true, true},
                      MarkCase{"start_beyond_2_points", {{0, 2.5}, {0, 30}}, false, false},
                      MarkCase{"zero_length", {{5, 0}, {5, 0}}, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PerpendicularMarks, without_a_cache_both_flags_clear) {
  const MeasurementRuler r = mark_perpendicular_ends({{0, 0}, {0, 10}, true, true}, nullptr, 1.0);
  EXPECT_FALSE(r.perpendicular_at_start);
  EXPECT_FALSE(r.perpendicular_at_end);
}

TEST(SnapRulerPoint, a_dragged_end_snaps_to_a_vertex_and_a_foot) {
  const std::vector<Point> vertices{{60, 60}};
  const SnapSegmentCache cache = cache_of({segment({0, 20}, {100, 20}, 1)});
  const SnapContext context{.mapping = unit_mapping(), .rulers = {}, .vertices = vertices, .cache = &cache};
  const MeasurementRuler ruler{{40, 80}, {10, 90}};
  // The pointer is about 2.8 points from the vertex, inside the snap radius, so the end takes the
  // vertex's exact position.
  const MeasurementRuler on_vertex = snap_ruler_point(context, ruler, RulerEnd::end, screen(62, 58), false, false);
  EXPECT_EQ(on_vertex.end, (Point{60, 60}));
  EXPECT_EQ(on_vertex.start, ruler.start);
  // The fixed start (40, 80) is the point the perpendicular is dropped from. Its foot on the edge
  // y = 20 is (40, 20), about 2.8 points from the pointer. No edge passes near the start, so that
  // end stays unmarked.
  const MeasurementRuler on_foot = snap_ruler_point(context, ruler, RulerEnd::end, screen(42, 22), false, false);
  EXPECT_EQ(on_foot.end, (Point{40, 20}));
  EXPECT_TRUE(on_foot.perpendicular_at_end);
  EXPECT_FALSE(on_foot.perpendicular_at_start);
}

TEST(SnapRulerPoint, a_dragged_start_on_an_edge_with_alt_slides_to_the_foot_of_the_end) {
  const SnapSegmentCache cache = cache_of({segment({0, 20}, {100, 20}, 1)});
  const SnapContext context{.mapping = unit_mapping(), .rulers = {}, .vertices = {}, .cache = &cache};
  const MeasurementRuler ruler{{10, 90}, {70, 60}};
  // The pointer first snaps to (30, 20) on the edge. Alt then slides the start along that edge to
  // below the fixed end at (70, 60), 40 units away and far outside the snap radius, so plain
  // snapping could not have put it there.
  const MeasurementRuler slid = snap_ruler_point(context, ruler, RulerEnd::start, screen(30, 21), false, true);
  EXPECT_EQ(slid.start, (Point{70, 20}));
  EXPECT_EQ(slid.end, ruler.end);
  EXPECT_TRUE(slid.perpendicular_at_start);
  const MeasurementRuler kept = snap_ruler_point(context, ruler, RulerEnd::start, screen(30, 21), false, false);
  EXPECT_EQ(kept.start, (Point{30, 20}));  // on the edge, not perpendicular: no lock
  EXPECT_FALSE(kept.perpendicular_at_start);
}

// An ImGui frame with the default font, whose foreground draw list the painters fill.
class RulerPainting : public ::testing::Test {
 protected:
  void SetUp() override {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // No platform backend runs here, so the display size has to be given by hand before the frame
    // starts.
    io.DisplaySize = {400, 300};
    io.IniFilename = nullptr;  // parallel test processes share the working folder
    io.Fonts->AddFontDefault();
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    // Asking for the pixels builds the font atlas, which NewFrame needs when no renderer does it.
    // The pixels themselves are not used.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    ImGui::NewFrame();
    // The list belongs to the ImGui context and is gone once TearDown destroys that context.
    list = ImGui::GetForegroundDrawList();
  }
  void TearDown() override {
    // The frame is closed without rendering, since the tests read the draw list directly.
    ImGui::EndFrame();
    ImGui::DestroyContext();
  }
  // Matches the whole colour, alpha included, so the transparent vertices ImGui adds for smooth
  // edges do not count. The totals depend on how shapes are divided, hence the tests ask for
  // presence or a lower bound.
  int vertices_of(ImU32 colour) const {
    int n = 0;
    for (const ImDrawVert& v : list->VtxBuffer) n += v.col == colour;
    return n;
  }
  ImDrawList* list = nullptr;
};

TEST_F(RulerPainting, a_finished_ruler_draws_its_line_dots_and_label) {
  paint_measurement_ruler(*list, unit_mapping(), {{10, 10}, {40, 50}}, std::nullopt, false);
  EXPECT_GT(vertices_of(IM_COL32(80, 205, 245, 255)), 0);
  // The light colour belongs to live rulers and right-angle marks, and this ruler has neither.
  EXPECT_EQ(vertices_of(IM_COL32(95, 220, 255, 255)), 0);
  EXPECT_GT(vertices_of(IM_COL32(0, 0, 0, 225)), 0);        // label box
  EXPECT_GT(vertices_of(IM_COL32(255, 255, 255, 255)), 40);  // end rings and text
}

TEST_F(RulerPainting, the_live_ruler_and_right_angle_marks_use_the_light_colour) {
  // Both flags are set, so each end also gets a right-angle mark, drawn over a dark underlay.
  paint_measurement_ruler(*list, unit_mapping(), {{10, 10}, {40, 50}, true, true}, std::nullopt, true);
  EXPECT_GT(vertices_of(IM_COL32(95, 220, 255, 255)), 0);
  EXPECT_GT(vertices_of(IM_COL32(0, 0, 0, 200)), 0);  // mark underlays
  EXPECT_EQ(vertices_of(IM_COL32(80, 205, 245, 255)), 0);
}

TEST_F(RulerPainting, a_ruler_beyond_the_f32_range_paints_nothing) {
  ViewMapping2d mapping = unit_mapping();
  // View positions are floats, which cannot hold 1e300. The whole ruler has to be left out, label
  // included, so that no infinite coordinate enters the vertex buffer.
  paint_measurement_ruler(*list, mapping, {{1e300, 0}, {-1e300, 0}}, std::nullopt, false);
  EXPECT_EQ(list->VtxBuffer.Size, 0);
}

TEST_F(RulerPainting, snap_markers_take_the_white_background_colour) {
  paint_snap_marker(*list, SnapKind::vertex, true, 50, 50);
  EXPECT_GT(vertices_of(IM_COL32(15, 115, 155, 255)), 0);
  // Drawing adds to the same list, so the kind without a marker is checked by the buffer size
  // staying as it was.
  const int before = list->VtxBuffer.Size;
  paint_snap_marker(*list, SnapKind::none, false, 50, 50);
  EXPECT_EQ(list->VtxBuffer.Size, before);
  paint_snap_marker(*list, SnapKind::perpendicular_foot, false, 50, 50);
  EXPECT_GT(vertices_of(IM_COL32(95, 220, 255, 255)), 0);
}

}  // namespace
}  // namespace korvaine::app::measure
