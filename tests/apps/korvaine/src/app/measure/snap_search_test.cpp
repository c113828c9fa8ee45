/*
 * Checks which target a pointer snaps to when ruler ends, vertices, perpendicular feet and edges
 * compete for it. Each table case builds a snap context in a view where one drawing unit is one
 * point, so the radius of 10 points is also 10 units. The kind of target counts before its
 * distance, and distance decides within a kind. The remaining tests cover the search for ruler
 * ends alone and a zoomed view, where points and units differ.
 */
#include "apps/korvaine/src/app/measure/snap_search.h"

#include <gtest/gtest.h>

#include "tests/apps/korvaine/src/app/measure/measure_test_util.h"

namespace korvaine::app::measure {
namespace {

using testing::cache_of;
using testing::screen;
using testing::segment;
using testing::unit_mapping;

// `reference` is the fixed point that perpendicular feet are dropped from; without it no foot is
// looked for. With SnapKind::none the expected point is the pointer itself in drawing units.
struct TargetCase {
  const char* name;
  std::vector<Point> vertices;
  std::vector<SnapSegment> segments;
  std::vector<MeasurementRuler> rulers;
  ScreenPoint pointer;
  std::optional<Point> reference;
  bool include_rulers;
  SnapTarget expected;
};

class SnapTargets : public ::testing::TestWithParam<TargetCase> {};

TEST_P(SnapTargets, follow_the_priorities) {
  const TargetCase& c = GetParam();
  const SnapSegmentCache cache = cache_of(c.segments);
  // A case without segments passes a null cache and not an empty one, so these cases also cover a
  // search that has no edges to look at.
  const SnapContext context{.mapping = unit_mapping(),
                            .rulers = c.rulers,
                            .vertices = c.vertices,
                            .cache = c.segments.empty() ? nullptr : &cache};
  const SnapTarget t = find_snap_target(context, c.pointer, c.reference, c.include_rulers);
  EXPECT_EQ(int(t.kind), int(c.expected.kind));
  // The pointer's own point carries the f32 rounding of the view position.
  const double tolerance = c.expected.kind == SnapKind::none ? 1e-4 : 1e-12;
  EXPECT_NEAR(t.point.x, c.expected.point.x, tolerance);
  EXPECT_NEAR(t.point.y, c.expected.point.y, tolerance);
}

// The edge at y = 50 from x = 0 to 100, shared by several cases.
const std::vector<SnapSegment> horizontal{segment({0, 50}, {100, 50})};

// Distances show that kind wins over nearness. For the foot the pointer is at (22, 51): the vertex
// (21, 50) has a squared distance of 2 and the foot (20, 50) one of 5, yet the foot is taken. The
// ruler end 2 points away beats a vertex right under the pointer. A foot on a segment's end is
// refused, which leaves the edge point (1, 50). The radius includes its limit: 10 points snap and
// 10.01 do not. Among vertices at 15, 3 and 2 points, the one at 2 wins.
INSTANTIATE_TEST_SUITE_P(
    Cases, SnapTargets,
    ::testing::Values(
        // 9 points from the vertex, 3 from the edge: vertices come first.
        TargetCase{"vertex_at_9_beats_edge_at_3", {{50, 50}}, {segment({55, 47}, {70, 47})}, {}, screen(59, 50),
                   std::nullopt, false, {{50, 50}, SnapKind::vertex}},
        TargetCase{"foot_beats_a_nearer_vertex", {{21, 50}}, horizontal, {}, screen(22, 51), Point{20, 80}, false,
                   {{20, 50}, SnapKind::perpendicular_foot}},
        TargetCase{"foot_at_a_segment_end_is_no_candidate", {}, horizontal, {}, screen(1, 51), Point{0, 80}, false,
                   {{1, 50}, SnapKind::edge}},
        TargetCase{"degenerate_segment_snaps_to_its_first_end", {}, {segment({30, 30}, {30, 30 + 1e-9})}, {},
                   screen(31, 31), std::nullopt, false, {{30, 30}, SnapKind::edge}},
        TargetCase{"vertex_at_10_points_snaps", {{50, 50}}, {}, {}, screen(60, 50), std::nullopt, false,
                   {{50, 50}, SnapKind::vertex}},
        TargetCase{"vertex_at_10_01_points_does_not", {{50, 50}}, {}, {}, {84.01f, 74}, std::nullopt, false,
                   {{60.01, 50}, SnapKind::none}},
        TargetCase{"vertex_outside_the_y_band", {{50, 61}}, {}, {}, screen(50, 50), std::nullopt, false,
                   {{50, 50}, SnapKind::none}},
        TargetCase{"nearest_of_two_vertices", {{40, 50}, {52, 50}, {57, 50}}, {}, {}, screen(55, 50), std::nullopt,
                   false, {{57, 50}, SnapKind::vertex}},
        TargetCase{"ruler_end_beats_vertex_when_included", {{50, 50}}, {}, {{{52, 50}, {90, 90}}}, screen(50, 50),
                   std::nullopt, true, {{52, 50}, SnapKind::ruler_endpoint}},
        TargetCase{"ruler_ends_left_out_unless_included", {{50, 50}}, {}, {{{52, 50}, {90, 90}}}, screen(51, 50),
                   std::nullopt, false, {{50, 50}, SnapKind::vertex}},
        TargetCase{"nothing_near_gives_the_pointer", {{0, 0}}, horizontal, {}, screen(30, 80), std::nullopt, true,
                   {{30, 80}, SnapKind::none}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NearestSnapPoint, equal_distances_keep_the_earlier_end) {
  // The pointer at x = 43 is 3 points from both starts, a squared distance of 9 each. A later end
  // must be strictly nearer to replace an earlier one, so the result does not jump between rulers.
  const std::vector<MeasurementRuler> rulers{{{40, 40}, {90, 90}}, {{46, 40}, {0, 0}}};
  const auto hit = nearest_snap_point(unit_mapping(), rulers, screen(43, 40));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->ruler, 0u);
  EXPECT_EQ(hit->end, RulerEnd::start);
  EXPECT_FLOAT_EQ(hit->squared_distance, 9.0f);
}

TEST(NearestSnapPoint, finds_an_end_and_nothing_beyond_10_points) {
  const std::vector<MeasurementRuler> rulers{{{10, 10}, {60, 60}}};
  // The second end is 2 points away in x and 1 in y. The later pointer at (71, 60) is 11 points
  // from it, just out of reach.
  const auto hit = nearest_snap_point(unit_mapping(), rulers, screen(62, 61));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->end, RulerEnd::end);
  EXPECT_FALSE(nearest_snap_point(unit_mapping(), rulers, screen(71, 60)));
}

TEST(SnapSearch, a_zoomed_and_panned_view_scales_the_radius) {
  // At zoom 4 ten points are 2.5 drawing units.
  ViewMapping2d mapping = unit_mapping();
  mapping.zoom = 4;
  // The pointer positions below come from the same mapping, so the pan shifts vertex and pointer
  // alike and must not affect the result.
  mapping.pan = {30, -20};
  const std::vector<Point> vertices{{50, 50}};
  const SnapContext context{.mapping = mapping, .rulers = {}, .vertices = vertices, .cache = nullptr};
  // 2.4 units at zoom 4 are 9.6 points, inside the radius; the 2.6 units further down are 10.4
  // points, outside it. A radius measured in drawing units would accept both.
  const ScreenPoint at = geometry::world_to_screen_2d({52.4, 50}, mapping);
  EXPECT_EQ(find_snap_target(context, at, std::nullopt, false).kind, SnapKind::vertex);
  const ScreenPoint off = geometry::world_to_screen_2d({52.6, 50}, mapping);
  EXPECT_EQ(find_snap_target(context, off, std::nullopt, false).kind, SnapKind::none);
}

}  // namespace
}  // namespace korvaine::app::measure
