// A view in which one drawing unit is one point: the extents (0, 0)–(100, 100) in a 148 × 148
// view (48 points of margin), so drawing (x, y) is at view (24 + x, 124 − y).
#pragma once

#include <cmath>
#include <vector>

#include "apps/korvaine/src/app/measure/snap_search.h"

namespace korvaine::app::measure::testing {

inline ViewMapping2d unit_mapping() {
  return {.view = {0, 0, 148, 148}, .extents = {0, 0, 100, 100}, .zoom = 1.0f, .pan = {0, 0}};
}

inline ScreenPoint screen(double x, double y) { return {float(24 + x), float(124 - y)}; }

inline SnapSegment segment(Point a, Point b, std::uint64_t id = 0) {
  return {{std::fmin(a.x, b.x), std::fmin(a.y, b.y), std::fmax(a.x, b.x), std::fmax(a.y, b.y)}, a, b, id};
}

inline SnapSegmentCache cache_of(std::vector<SnapSegment> segments, double scale = 1.0) {
  SnapSegmentCache cache;
  cache.segments = std::move(segments);
  cache.tree = build_segment_tree(cache.segments);
  cache.scale = scale;
  return cache;
}

}  // namespace korvaine::app::measure::testing
