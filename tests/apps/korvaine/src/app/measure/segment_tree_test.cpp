/*
 * Checks the shape of the tree built over snap segments and the two things a query looks for, the
 * nearest point on a segment and the nearest perpendicular foot. A build turns a list into a flat
 * array of nodes whose leaves are ranges of that list, so a query is given both the tree and the
 * list that went through the build. Radii are passed squared. Random inputs use fixed seeds, which
 * keeps a run repeatable.
 */
#include "apps/korvaine/src/app/measure/segment_tree.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "tests/apps/korvaine/src/app/measure/measure_test_util.h"

namespace korvaine::app::measure {
namespace {

using testing::segment;

// Segment i has the box from x = i to i + 0.5 and from y = 0 to 1, so the row is already sorted by
// centre and its bounds are easy to work out: 13 segments end at 12.5.
std::vector<SnapSegment> row_of(std::size_t n) {
  std::vector<SnapSegment> segments;
  for (std::size_t i = 0; i < n; ++i) segments.push_back(segment({double(i), 0}, {double(i) + 0.5, 1}));
  return segments;
}

TEST(SegmentTree, twelve_segments_make_one_leaf_and_thirteen_a_root_with_leaves_of_six_and_seven) {
  std::vector<SnapSegment> twelve = row_of(12);
  const SegmentTree one = build_segment_tree(twelve);
  ASSERT_EQ(one.nodes.size(), 1u);
  EXPECT_TRUE(one.nodes[0].leaf);
  // Twelve is the most one leaf holds; one more forces a split.
  EXPECT_EQ(one.nodes[0].end - one.nodes[0].start, 12u);

  std::vector<SnapSegment> thirteen = row_of(13);
  const SegmentTree three = build_segment_tree(thirteen);
  ASSERT_EQ(three.nodes.size(), 3u);
  const SegmentTreeNode& root = three.nodes[0];
  ASSERT_FALSE(root.leaf);
  const SegmentTreeNode& a = three.nodes[root.first];
  const SegmentTreeNode& b = three.nodes[root.second];
  EXPECT_TRUE(a.leaf && b.leaf);
  // The split rounds the half down: 13 / 2 gives 6 to the first child, and the second takes the
  // other 7, starting at index 6.
  EXPECT_EQ(a.end - a.start, 6u);
  EXPECT_EQ(b.end - b.start, 7u);
  EXPECT_EQ(b.start, 6u);
  EXPECT_EQ(root.bounds, (Extents2d{0, 0, 12.5, 1}));
  // The depth counts levels of nodes, so a root with two leaves has 2.
  EXPECT_EQ(segment_tree_depth(three), 2u);
}

TEST(SegmentTree, a_parallel_build_gives_the_same_tree_every_time) {
  std::mt19937 random(21);
  std::uniform_real_distribution<double> at(0, 1000);
  std::vector<SnapSegment> source;
  for (int i = 0; i < 50000; ++i) {
    const Point a{at(random), at(random)};
    source.push_back(segment(a, {a.x + 1, a.y + 2}, std::uint64_t(i)));
  }
  // Both builds get an equal copy. Threads may finish in a different order each time, but neither
  // the nodes nor the order of the segments may show it.
  std::vector<SnapSegment> first = source, second = source;
  const SegmentTree a = build_segment_tree(first), b = build_segment_tree(second);
  // The number of nodes follows from the number of segments alone, whatever their positions.
  EXPECT_EQ(a.nodes.size(), node_count(source.size()));
  ASSERT_EQ(a.nodes.size(), b.nodes.size());
  for (std::size_t i = 0; i < a.nodes.size(); ++i) {
    EXPECT_EQ(a.nodes[i].bounds, b.nodes[i].bounds) << i;
    EXPECT_EQ(a.nodes[i].first, b.nodes[i].first) << i;
    EXPECT_EQ(a.nodes[i].start, b.nodes[i].start) << i;
  }
  EXPECT_EQ(first, second);
  // Every segment sits in exactly one leaf, and the leaves cover the list in order.
  std::size_t covered = 0;
  for (const SegmentTreeNode& n : a.nodes) {
    if (!n.leaf) continue;
    // Walking the node array meets the leaves in list order, so each must begin where the last one
    // ended. A gap or an overlap would lose a segment or visit it twice.
    EXPECT_EQ(n.start, covered);
    EXPECT_LE(n.end - n.start, segment_tree_leaf_size);
    covered = n.end;
  }
  EXPECT_EQ(covered, source.size());
}

TEST(SegmentTree, splits_along_the_longer_side_by_the_centres) {
  // A column, shuffled: the lower half by y goes to the first child.
  std::vector<SnapSegment> column;
  // 17 and 40 share no factor, so (i * 17) % 40 takes each value from 0 to 39 once, out of order.
  // The column is 1 wide and 39.5 high, so it splits by y: the lower twenty start at 0 to 19 and
  // the highest of them ends at 19.5, below 20.
  for (int i = 0; i < 40; ++i) column.push_back(segment({0, double((i * 17) % 40)}, {1, double((i * 17) % 40) + 0.5}));
  const SegmentTree tree = build_segment_tree(column);
  const SegmentTreeNode& first = tree.nodes[tree.nodes[0].first];
  EXPECT_LT(first.bounds.max_y, 20.0);
  EXPECT_EQ(first.bounds.min_y, 0.0);
}

TEST(SegmentTree, empty_list_gives_one_empty_leaf_that_no_query_enters) {
  std::vector<SnapSegment> none;
  const SegmentTree tree = build_segment_tree(none);
  ASSERT_EQ(tree.nodes.size(), 1u);
  EXPECT_TRUE(std::isinf(tree.nodes[0].bounds.min_x));
  SegmentHits hits;
  // The infinite bounds of an empty leaf lie farther away than any finite radius, even a squared
  // one of 1e300.
  nearest_segment_in_tree(tree, none, 0, Point{0, 0}, hits, {0, 0}, 1e300);
  EXPECT_FALSE(hits.edge);
}

TEST(SegmentTree, queries_agree_with_a_scan_of_every_segment) {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> at(0, 1000), step(-20, 20);
  std::vector<SnapSegment> segments;
  for (int i = 0; i < 3000; ++i) {
    const Point a{at(random), at(random)};
    segments.push_back(segment(a, {a.x + step(random), a.y + step(random)}, std::uint64_t(i)));
  }
  // Copied before the build, so the scan below does not depend on what the build does to the list.
  const std::vector<SnapSegment> all = segments;
  const SegmentTree tree = build_segment_tree(segments);
  // 3000 / 12 is 250 and its log2 is about 7.97, rounded up to 8 levels of splits, plus one for
  // the leaves.
  EXPECT_LE(segment_tree_depth(tree), std::size_t(std::ceil(std::log2(3000.0 / 12))) + 1);
  for (int q = 0; q < 300; ++q) {
    const Point query{at(random), at(random)};
    // A reach of 20 drawing units, squared.
    const double radius2 = 400;
    SegmentHits hits;
    nearest_segment_in_tree(tree, segments, 0, std::nullopt, hits, query, radius2);
    // Starts just above the limit, so a scan that finds nothing in reach ends in the branch that
    // expects no hit.
    double best = radius2 + 1;
    for (const SnapSegment& s : all) {
      const Point p = closest_point_on_segment(s, query);
      best = std::min(best, (p.x - query.x) * (p.x - query.x) + (p.y - query.y) * (p.y - query.y));
    }
    if (best <= radius2) {
      ASSERT_TRUE(hits.edge) << q;
      EXPECT_DOUBLE_EQ(hits.edge->squared_distance, best) << q;
    } else {
      EXPECT_FALSE(hits.edge) << q;
    }
  }
}

// `reference` is the point the perpendicular is dropped from, and `query` the position that the
// foot must be near. `expected` is read just when `foot` is true.
struct FootCase {
  const char* name;
  Point reference;
  Point query;
  bool foot;
  Point expected;
};

class PerpendicularFeet : public ::testing::TestWithParam<FootCase> {};

TEST_P(PerpendicularFeet, are_found_strictly_inside_segments_only) {
  const FootCase& c = GetParam();
  std::vector<SnapSegment> segments{segment({0, 0}, {100, 0})};
  const SegmentTree tree = build_segment_tree(segments);
  SegmentHits hits;
  nearest_segment_in_tree(tree, segments, 0, c.reference, hits, c.query, 100);
  ASSERT_EQ(hits.perpendicular.has_value(), c.foot);
  if (c.foot) {
    EXPECT_DOUBLE_EQ(hits.perpendicular->point.x, c.expected.x);
    EXPECT_DOUBLE_EQ(hits.perpendicular->point.y, c.expected.y);
  }
}

// The segment runs from (0, 0) to (100, 0) and the squared radius is 100. A foot on either end is
// refused even when the query is near it, as is one past the end at (120, 0). A reference on the
// segment itself gives no direction for a perpendicular. In the last case the foot (30, 0) has a
// squared distance of 401 from the query.
INSTANTIATE_TEST_SUITE_P(
    Cases, PerpendicularFeet,
    ::testing::Values(FootCase{"inside", {30, 40}, {31, 1}, true, {30, 0}},
                      FootCase{"at_the_first_end", {0, 40}, {1, 1}, false, {}},
                      FootCase{"at_the_second_end", {100, 40}, {99, 1}, false, {}},
                      FootCase{"beyond_the_end", {120, 40}, {99, 1}, false, {}},
                      FootCase{"reference_on_the_segment", {30, 0}, {31, 1}, false, {}},
                      FootCase{"foot_outside_the_radius", {30, 40}, {50, 1}, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SegmentTree, a_degenerate_segment_is_hit_at_its_first_end) {
  // With a length of 1e-9 there is no useful direction to project on. An ordinary projection of
  // (31, 31) would land on the second end, so the exact comparison shows that the first end was
  // taken.
  std::vector<SnapSegment> segments{segment({30, 30}, {30, 30 + 1e-9})};
  const SegmentTree tree = build_segment_tree(segments);
  SegmentHits hits;
  nearest_segment_in_tree(tree, segments, 0, std::nullopt, hits, {31, 31}, 100);
  ASSERT_TRUE(hits.edge);
  EXPECT_EQ(hits.edge->point, (Point{30, 30}));
}

TEST(SegmentTree, non_finite_bounds_neither_break_the_build_nor_give_hits) {
  const double nan = std::nan(""), inf = INFINITY;
  std::vector<SnapSegment> segments;
  for (int i = 0; i < 200; ++i) {
    // Cycles through NaN, infinity and 1e300. NaN compares false with everything, so a split that
    // relied on plain comparisons of centres would have no consistent order to work with.
    const double v = i % 3 == 0 ? nan : i % 3 == 1 ? inf : 1e300;
    segments.push_back({{v, -v, v, v}, {v, v}, {-v, 1e300}, std::uint64_t(i)});
  }
  segments.push_back(segment({0, 0}, {1, 0}));
  const SegmentTree tree = build_segment_tree(segments);
  SegmentHits hits;
  // Just the last, finite segment is in reach: (0.5, 0) lies at a squared distance of 0.25 from
  // the query, under the limit of 1.
  nearest_segment_in_tree(tree, segments, 0, Point{0.5, 3}, hits, {0.5, 0.5}, 1);
  ASSERT_TRUE(hits.edge);
  EXPECT_EQ(hits.edge->point, (Point{0.5, 0}));
}

}  // namespace
}  // namespace korvaine::app::measure
