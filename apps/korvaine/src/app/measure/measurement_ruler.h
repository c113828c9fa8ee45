// One completed distance ruler of the 2D measurement, in drawing units, and the snapping data a
// measurement works over: the segment cache (the chords at one view scale with their tree) and
// the drawing edge under a pending ruler start. Plain values.
#pragma once

#include <vector>

#include "apps/korvaine/src/app/measure/segment_tree.h"

namespace korvaine::app::measure {

struct MeasurementRuler {
  Point start;
  Point end;
  bool perpendicular_at_start = false;
  bool perpendicular_at_end = false;
  bool operator==(const MeasurementRuler&) const = default;
};

// Which end of a ruler moves or is grabbed.
enum class RulerEnd : int { start = 0, end = 1 };

// The chords of the drawing cut for one view scale, their tree, and that scale.
struct SnapSegmentCache {
  std::vector<SnapSegment> segments;
  SegmentTree tree;
  double scale = 0.0;
};

// The drawing edge under a pending ruler start: every cached chord of the curve found there,
// and the hit itself.
struct RulerStartEdge {
  std::vector<SnapSegment> segments;
  EdgeHit hit;
};

}  // namespace korvaine::app::measure
