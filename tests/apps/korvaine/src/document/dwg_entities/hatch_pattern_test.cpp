/*
 * Checks the line segments that fill a hatch boundary with a pattern. hatch_pattern_lines receives
 * the pattern, the boundary as loops of points and a transform; it clips the lines to the inside
 * of the loops, splits them into dashes and maps the result. A table of cases pins segment counts,
 * including input that must give none, and the single tests pin positions and the limits on work.
 */
#include "apps/korvaine/src/document/dwg_entities/hatch_pattern.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace korvaine::document {
namespace {

namespace zm = geometry2d;
using Loop = std::vector<zm::Point>;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// The closing side is implied: the first corner is not repeated at the end of the loop.
Loop rectangle(double x0, double y0, double x1, double y1) { return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}; }

// Builds one family of parallel lines. Among the dashes a positive number draws, a negative one
// leaves a gap and zero makes a dot; an empty list gives unbroken lines.
dwg::DwgHatch pattern(double angle, dwg::Point2 base, dwg::Point2 offset, std::vector<double> dashes = {}) {
  dwg::DwgHatch h;
  h.pattern_lines.push_back({angle, base, offset, std::move(dashes)});
  return h;
}

struct PatternCase {
  const char* name;
  dwg::DwgHatch hatch;
  std::vector<Loop> loops;
  std::size_t segments;
};

class HatchPatternCount : public ::testing::TestWithParam<PatternCase> {};

TEST_P(HatchPatternCount, makes_the_expected_number_of_segments) {
  const PatternCase& c = GetParam();
  EXPECT_EQ(hatch_pattern_lines(c.hatch, c.loops, zm::Affine::identity()).size(), c.segments);
}

// 100 squares side by side, each crossed by every horizontal line once: 1,000 lines make
// 100,000 spans before the work budget is near its end.
std::vector<Loop> comb() {
  std::vector<Loop> loops;
  // Each square is 1 wide with a gap of 1 after it, so the spans of neighbouring squares cannot
  // merge. At a height of 2000 the lines could make 200,000 spans, twice the limit.
  for (int i = 0; i < 100; ++i) loops.push_back(rectangle(2.0 * i, 0, 2.0 * i + 1, 2000));
  return loops;
}

// Spacings near zero and the 1e300 tall boundary give no segments at all, unlike the dash budget
// tested further down, which keeps what was made. The last case starts at y = 0.5 so that no line
// runs along an edge of the squares.
INSTANTIATE_TEST_SUITE_P(
    Cases, HatchPatternCount,
    ::testing::Values(
        // k = 0 … 9 each cross the square; the line on the top edge (k = 10) gives none.
        PatternCase{"square_solid", pattern(0, {0, 0}, {0, 1}), {rectangle(0, 0, 10, 10)}, 10},
        // Ten dashes per line plus the zero-length one where repetition 10 starts at x = 10.
        PatternCase{"square_dashed", pattern(0, {0, 0}, {0, 1}, {0.5, -0.5}), {rectangle(0, 0, 10, 10)}, 110},
        PatternCase{"offset_along_the_direction", pattern(0, {0, 0}, {1, 0}), {rectangle(0, 0, 10, 10)}, 0},
        PatternCase{"spacing_1e_minus_9", pattern(0, {0, 0}, {0, 1e-9}), {rectangle(0, 0, 1, 1)}, 0},
        PatternCase{"spacing_1e_minus_300", pattern(0, {0, 0}, {0, 1e-300}), {rectangle(0, 0, 1, 1)}, 0},
        PatternCase{"nan_angle", pattern(nan, {0, 0}, {0, 1}), {rectangle(0, 0, 10, 10)}, 0},
        PatternCase{"nan_base", pattern(0, {nan, 0}, {0, 1}), {rectangle(0, 0, 10, 10)}, 0},
        PatternCase{"nan_boundary_point", pattern(0, {0, 0}, {0, 1}), {{{0, 0}, {nan, 0}, {10, 10}}}, 0},
        PatternCase{"no_boundary", pattern(0, {0, 0}, {0, 1}), {}, 0},
        PatternCase{"a_boundary_1e300_tall", pattern(0, {0, 0}, {0, 1}), {rectangle(0, 0, 1, 1e300)}, 0},
        PatternCase{"nan_dash", pattern(0, {0, 0}, {0, 1}, {nan, -0.5}), {rectangle(0, 0, 10, 10)}, 0},
        PatternCase{"exactly_the_segment_limit", pattern(0, {0, 0.5}, {0, 1}), comb(), 100'000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HatchPattern, the_square_lines_run_across_the_whole_width) {
  auto lines = hatch_pattern_lines(pattern(0, {0, 0}, {0, 1}), std::vector<Loop>{rectangle(0, 0, 10, 10)},
                                   zm::Affine::identity());
  ASSERT_EQ(lines.size(), 10u);
  for (std::size_t k = 0; k < lines.size(); ++k) {
    // The segments come in order from the base line upwards, so the index is also the height.
    EXPECT_EQ(lines[k].start, (zm::Point{0, double(k)}));
    EXPECT_EQ(lines[k].end, (zm::Point{10, double(k)}));
  }
}

TEST(HatchPattern, dashes_start_at_each_repetition_and_end_with_a_zero_length_dash) {
  auto lines = hatch_pattern_lines(pattern(0, {0, 0}, {0, 1}, {0.5, -0.5}), std::vector<Loop>{rectangle(0, 0, 10, 10)},
                                   zm::Affine::identity());
  ASSERT_EQ(lines.size(), 110u);
  for (int m = 0; m < 10; ++m) {
    EXPECT_EQ(lines[m].start.x, m);
    EXPECT_EQ(lines[m].end.x, m + 0.5);
  }
  // Segments are grouped by line, so indices 0 to 10 belong to y = 0. The eleventh repetition
  // starts right on the edge and is clipped to a point.
  EXPECT_EQ(lines[10].start, (zm::Point{10, 0}));
  EXPECT_EQ(lines[10].end, (zm::Point{10, 0}));
}

TEST(HatchPattern, dots_are_drawn_0_015_long) {
  auto lines = hatch_pattern_lines(pattern(0, {0, 0}, {0, 1}, {0, -1}), std::vector<Loop>{rectangle(0, 0, 10, 10)},
                                   zm::Affine::identity());
  ASSERT_FALSE(lines.empty());
  // The pattern is a dot followed by a gap of 1. The dot gets a small length so that it shows, but
  // the repeat stays 1, which puts the fourth dot at x = 3.
  EXPECT_DOUBLE_EQ(lines[0].end.x - lines[0].start.x, 0.015);
  EXPECT_DOUBLE_EQ(lines[3].start.x, 3);
}

TEST(HatchPattern, a_hole_stays_empty) {
  const std::vector<Loop> loops{rectangle(0, 0, 10, 10), rectangle(4, 4, 6, 6)};
  // Starting at 0.5 keeps the lines off the hole's edges at 4 and 6. The lines at 4.5 and 5.5 meet
  // the hole and give two parts each: 8 + 2 · 2 = 12.
  auto lines = hatch_pattern_lines(pattern(0, {0, 0.5}, {0, 1}), loops, zm::Affine::identity());
  for (const zm::Line& l : lines) {
    const bool through_hole = l.start.y > 4 && l.start.y < 6;
    if (through_hole) {
      EXPECT_TRUE(l.end.x <= 4 || l.start.x >= 6) << l.start.x << " " << l.end.x;
    }
  }
  EXPECT_EQ(lines.size(), 12u);  // ten lines, two of them split by the hole
}

TEST(HatchPattern, segments_are_mapped_through_the_transform) {
  auto lines = hatch_pattern_lines(pattern(0, {0, 0}, {0, 1}), std::vector<Loop>{rectangle(0, 0, 10, 10)},
                                   {2, 0, 0, 2, 100, 0});
  ASSERT_EQ(lines.size(), 10u);
  // The pattern is laid out before the transform, so there are still ten lines, now 2 apart: (10,
  // 1) ends up at (120, 2).
  EXPECT_EQ(lines[1].start, (zm::Point{100, 2}));
  EXPECT_EQ(lines[1].end, (zm::Point{120, 2}));
}

TEST(HatchPattern, tiny_dashes_end_at_the_work_budget) {
  // Each line needs 5,000 repetitions of two dash elements: the budget of 100,000 ends the
  // pattern on the tenth line, with what was made so far.
  auto lines = hatch_pattern_lines(pattern(0, {0, 0}, {0, 1}, {0.001, -0.001}),
                                   std::vector<Loop>{rectangle(0, 0, 10, 10)}, zm::Affine::identity());
  // Nine whole lines give more than 45,000 dashes, and the tenth is cut short before it reaches
  // its 5,000.
  EXPECT_GT(lines.size(), 9u * 5000u);
  EXPECT_LT(lines.size(), 10u * 5000u);
  EXPECT_LT(lines.back().start.y, 10);
}

TEST(HatchPattern, a_boundary_of_a_million_edges_ends_in_bounded_time) {
  Loop circle;
  for (int i = 0; i < 1'000'000; ++i) {
    const double a = i * 6.283185307179586 / 1e6;
    circle.push_back({std::cos(a) * 1000, std::sin(a) * 1000});
  }
  // 2,000 lines would need 2·10^9 crossing tests; the edge-test bound stops after 10^8.
  auto lines = hatch_pattern_lines(pattern(0, {0, 0.5}, {0, 1}), std::vector<Loop>{circle}, zm::Affine::identity());
  EXPECT_GT(lines.size(), 0u);
  // The bound allows 10^8 / 10^6 = 100 lines, and a line crosses a circle in one span, so there
  // can be at most one segment for each.
  EXPECT_LE(lines.size(), hatch_max_edge_tests / 1'000'000);
}

}  // namespace
}  // namespace korvaine::document
