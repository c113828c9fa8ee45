// The 2D distance measurement of the displayed drawing: the completed rulers, the ruler being
// placed, the endpoint being dragged and the snapping indexes of the drawing. The central view
// reads and changes it while measure mode is on; it is dropped whole whenever the displayed
// drawing changes or measure mode is left. GUI thread only; plain values.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "apps/korvaine/src/document/geometry/snap_geometry.h"

namespace korvaine::app {

// One completed distance ruler, in drawing units.
struct MeasurementRuler {
  geometry::Point start;
  geometry::Point end;
  bool perpendicular_at_start = false;
  bool perpendicular_at_end = false;
  bool operator==(const MeasurementRuler&) const = default;
};

// The drawing edge under a pending ruler start: every chord of the curve found there, and the
// chord that was hit.
struct RulerStartEdge {
  std::vector<geometry::SnapSegment> segments;
  geometry::SnapSegment hit;
};

// The chords of the drawing cut for one view scale.
struct SnapSegmentCache {
  std::vector<geometry::SnapSegment> segments;
  double scale = 0.0;
};

// The endpoint being dragged: ruler index and end (0 start, 1 end).
struct GrabbedRulerEnd {
  std::size_t ruler = 0;
  int end = 0;
};

struct MeasurementState {
  std::vector<MeasurementRuler> rulers;
  std::optional<geometry::Point> pending_start;
  std::optional<RulerStartEdge> start_edge;
  std::optional<GrabbedRulerEnd> grabbed_end;
  std::vector<geometry::Point> snap_vertices;  // collect_snap_geometry of the shown drawing
  std::optional<SnapSegmentCache> segment_cache;
};

}  // namespace korvaine::app
