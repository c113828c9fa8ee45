#include "apps/korvaine/src/app/measure/segment_tree.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <tbb/parallel_invoke.h>

namespace korvaine::app::measure {

namespace {

constexpr double epsilon = 2.220446049250313e-16;  // 2^-52
constexpr double infinity = std::numeric_limits<double>::infinity();

Extents2d bounds_of(std::span<const SnapSegment> segments) {
  Extents2d b{infinity, infinity, -infinity, -infinity};
  // fmin and fmax ignore a NaN operand.
  for (const SnapSegment& s : segments) {
    b.min_x = std::fmin(b.min_x, s.bounds.min_x);
    b.min_y = std::fmin(b.min_y, s.bounds.min_y);
    b.max_x = std::fmax(b.max_x, s.bounds.max_x);
    b.max_y = std::fmax(b.max_y, s.bounds.max_y);
  }
  return b;
}

// Halved before adding, so bounds near the largest double cannot overflow.
double centre_x(const SnapSegment& s) { return s.bounds.min_x / 2 + s.bounds.max_x / 2; }
double centre_y(const SnapSegment& s) { return s.bounds.min_y / 2 + s.bounds.max_y / 2; }

// A strict weak order on the keys with NaN after every number, so that a hostile list cannot
// break the sort.
bool key_less(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

template <class Key>
void order_for_split(std::span<SnapSegment> segments, Key key) {
  const auto less = [&](const SnapSegment& a, const SnapSegment& b) { return key_less(key(a), key(b)); };
  if (segments.size() < 21) {
    // Insertion sort: stable, and the quickest for short runs.
    for (std::size_t i = 1; i < segments.size(); ++i) {
      SnapSegment moving = segments[i];
      std::size_t j = i;
      for (; j > 0 && less(moving, segments[j - 1]); --j) segments[j] = segments[j - 1];
      segments[j] = moving;
    }
    return;
  }
  // Only the split matters to the tree: the lower half holds the ⌊n/2⌋ smallest keys, each
  // half is ordered again by its own subtree.
  std::nth_element(segments.begin(), segments.begin() + std::ptrdiff_t(segments.size() / 2), segments.end(), less);
}

double squared_box_distance(const Extents2d& b, Point q) {
  const double dx = std::max({b.min_x - q.x, 0.0, q.x - b.max_x});
  const double dy = std::max({b.min_y - q.y, 0.0, q.y - b.max_y});
  return dx * dx + dy * dy;
}

double squared_length(Point a, Point b) {
  const double dx = b.x - a.x, dy = b.y - a.y;
  return dx * dx + dy * dy;
}

// The projection parameter of `p` onto the segment, unclamped; 0 for a degenerate segment.
double projection(const SnapSegment& s, Point p) {
  const double dx = s.p1.x - s.p0.x, dy = s.p1.y - s.p0.y;
  const double length2 = dx * dx + dy * dy;
  if (!(length2 > epsilon)) return 0.0;
  return ((p.x - s.p0.x) * dx + (p.y - s.p0.y) * dy) / length2;
}

Point at(const SnapSegment& s, double t) {
  return {s.p0.x + t * (s.p1.x - s.p0.x), s.p0.y + t * (s.p1.y - s.p0.y)};
}

void search_leaf(std::span<const SnapSegment> range, std::optional<Point> reference, SegmentHits& hits, Point q,
                 double radius2) {
  for (const SnapSegment& s : range) {
    if (!(squared_box_distance(s.bounds, q) <= radius2)) continue;
    const double t = std::clamp(projection(s, q), 0.0, 1.0);
    const Point nearest = at(s, t);
    const double d2 = squared_length(q, nearest);
    if (d2 <= radius2 && (!hits.edge || d2 < hits.edge->squared_distance)) {
      hits.edge = EdgeHit{nearest, d2, s};
    }
    if (!reference) continue;
    const double u = projection(s, *reference);
    if (!(u > 1e-8 && u < 0.99999999)) continue;
    const Point foot = at(s, u);
    const double foot2 = squared_length(q, foot);
    if (squared_length(*reference, foot) > 1e-12 && foot2 <= radius2 &&
        (!hits.perpendicular || foot2 < hits.perpendicular->squared_distance)) {
      hits.perpendicular = PerpendicularHit{foot, foot2};
    }
  }
}

}  // namespace

// Nodes of the tree over n segments: the layout is fixed by n alone, which lets the two halves of
// a node be built at once into their own parts of the node list.
std::size_t node_count(std::size_t n) {
  if (n <= segment_tree_leaf_size) return 1;
  return 1 + node_count(n / 2) + node_count(n - n / 2);
}

namespace {

// Subtrees at least this large build their halves in parallel.
constexpr std::size_t parallel_build_size = 8192;

// Builds the subtree over `segments` into nodes[index...] in depth-first order: the node, its
// first subtree, then its second.
void build_at(std::span<SnapSegment> segments, std::size_t base, SegmentTreeNode* nodes, std::size_t index) {
  const Extents2d bounds = bounds_of(segments);
  nodes[index] = {.bounds = bounds, .leaf = true, .start = base, .end = base + segments.size()};
  if (segments.size() <= segment_tree_leaf_size) return;
  if (bounds.max_y - bounds.min_y > bounds.max_x - bounds.min_x) {
    order_for_split(segments, centre_y);
  } else {
    order_for_split(segments, centre_x);
  }
  const std::size_t half = segments.size() / 2;
  const std::size_t first = index + 1;
  const std::size_t second = first + node_count(half);
  nodes[index].leaf = false;
  nodes[index].first = first;
  nodes[index].second = second;
  const auto build_first = [&] { build_at(segments.first(half), base, nodes, first); };
  const auto build_second = [&] { build_at(segments.subspan(half), base + half, nodes, second); };
  if (segments.size() >= parallel_build_size) {
    tbb::parallel_invoke(build_first, build_second);
  } else {
    build_first();
    build_second();
  }
}

}  // namespace

std::size_t build_segment_tree(std::span<SnapSegment> segments, std::size_t base,
                               std::vector<SegmentTreeNode>& nodes) {
  const std::size_t index = nodes.size();
  nodes.resize(index + node_count(segments.size()));
  build_at(segments, base, nodes.data(), index);
  return index;
}

SegmentTree build_segment_tree(std::vector<SnapSegment>& segments) {
  SegmentTree tree;
  build_segment_tree(std::span<SnapSegment>(segments), 0, tree.nodes);
  return tree;
}

std::size_t segment_tree_depth(const SegmentTree& tree) {
  if (tree.nodes.empty()) return 0;
  std::size_t deepest = 0;
  std::vector<std::pair<std::size_t, std::size_t>> open{{0, 1}};
  while (!open.empty()) {
    const auto [node, depth] = open.back();
    open.pop_back();
    deepest = std::max(deepest, depth);
    const SegmentTreeNode& n = tree.nodes[node];
    if (n.leaf) continue;
    open.push_back({n.first, depth + 1});
    open.push_back({n.second, depth + 1});
  }
  return deepest;
}

void nearest_segment_in_tree(const SegmentTree& tree, std::span<const SnapSegment> segments, std::size_t node,
                             std::optional<Point> reference, SegmentHits& hits, Point query, double radius2) {
  while (node < tree.nodes.size()) {
    const SegmentTreeNode& n = tree.nodes[node];
    if (!(squared_box_distance(n.bounds, query) <= radius2)) return;
    if (n.leaf) {
      const std::size_t end = std::min(n.end, segments.size());
      if (n.start < end) search_leaf(segments.subspan(n.start, end - n.start), reference, hits, query, radius2);
      return;
    }
    nearest_segment_in_tree(tree, segments, n.first, reference, hits, query, radius2);
    node = n.second;
  }
}

Point closest_point_on_segment(const SnapSegment& segment, Point point) {
  return at(segment, std::clamp(projection(segment, point), 0.0, 1.0));
}

}  // namespace korvaine::app::measure
