// A bounding-box tree over the snap segments of a drawing (the chords build_snap_segments cuts
// at one view scale) and the nearest-edge query that snapping runs on it. Leaves hold at most 12
// segments; the build reorders the segment list in place so every leaf is a contiguous range of
// it. The tree holds indices into that list only: keep the two together (SnapSegmentCache).
// Plain values; pure functions; any thread (the central view uses them on the GUI thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "apps/korvaine/src/view_2d/snap_geometry.h"

namespace korvaine::app::measure {

using geometry::Extents2d;
using geometry::Point;
using geometry::SnapSegment;

inline constexpr std::size_t segment_tree_leaf_size = 12;

struct SegmentTreeNode {
  Extents2d bounds;  // of every segment below; ±infinity for an empty leaf
  bool leaf = true;
  std::size_t start = 0, end = 0;    // leaf: the segments [start, end)
  std::size_t first = 0, second = 0;  // inner node: the child nodes
};

// The root is node 0 (when there is one).
struct SegmentTree {
  std::vector<SegmentTreeNode> nodes;
};

// Appends the subtree over `segments` (which start at index `base` of the whole list) to `nodes`
// and returns its node index. Sorts the segments of every inner node by the centre of their
// bounds along its longer side (y when taller than wide) and splits them in halves; large halves
// are built in parallel on the oneTBB pool, into node positions fixed by their sizes, so the
// tree is the same as a sequential build's.
std::size_t build_segment_tree(std::span<SnapSegment> segments, std::size_t base,
                               std::vector<SegmentTreeNode>& nodes);

// The nodes of the tree over n segments.
std::size_t node_count(std::size_t n);

// The tree over the whole list (base 0).
SegmentTree build_segment_tree(std::vector<SnapSegment>& segments);

// The levels of the tree (1 for a single leaf, 0 for no nodes).
std::size_t segment_tree_depth(const SegmentTree& tree);

// The nearest point of a segment to the query point, with that segment.
struct EdgeHit {
  Point point;
  double squared_distance = 0.0;
  SnapSegment segment;
};

// The foot of the perpendicular from a reference point onto a segment, strictly inside it.
struct PerpendicularHit {
  Point point;
  double squared_distance = 0.0;  // from the query point
};

struct SegmentHits {
  std::optional<EdgeHit> edge;
  std::optional<PerpendicularHit> perpendicular;
};

// Updates `hits` with anything nearer to `query` within `radius_squared` found below `node`:
// the nearest point of any segment, and (with a reference point) the nearest foot of the
// perpendicular from it. Equal distances keep the earlier hit.
void nearest_segment_in_tree(const SegmentTree& tree, std::span<const SnapSegment> segments,
                             std::size_t node, std::optional<Point> reference, SegmentHits& hits,
                             Point query, double radius_squared);

// The point of the segment nearest to `point`: the projection clamped to the segment, its first
// end when the segment is shorter than 2^-26.
Point closest_point_on_segment(const SnapSegment& segment, Point point);

}  // namespace korvaine::app::measure
