// The two geometric indexes of a drawing that distance measurement snaps to: the sorted list of
// its vertices, and the chords into which every edge and curve is cut at the current view scale,
// each tagged with the id of the edge it belongs to. Pure functions over the drawing items;
// any thread (the shell calls them on the GUI thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "apps/korvaine/src/view_2d/view_mapping.h"
#include "libs/geometry2d/drawing_item.h"

namespace korvaine::geometry {

using geometry2d::DrawingItem;

struct SnapSegment {
  Extents2d bounds;  // of the chord
  Point p0;
  Point p1;
  std::uint64_t curve_id = 0;  // chords of one sampled curve (or one straight edge) share it
  bool operator==(const SnapSegment&) const = default;
};

// End points of lines, arcs, open elliptical arcs and open splines, polyline vertices, path
// starts and element ends; non-finite points removed, sorted by x then y, consecutive equal
// points removed.
std::vector<Point> collect_snap_geometry(std::span<const DrawingItem> items);

// About one chord per view point of length at scale `scale` (view points per drawing unit);
// chords with non-finite coordinates or equal ends are skipped; each curve has 8 to 4096 chords
// (2 to 4096 for Bézier segments).
std::vector<SnapSegment> build_snap_segments(std::span<const DrawingItem> items, double scale);

}  // namespace korvaine::geometry
