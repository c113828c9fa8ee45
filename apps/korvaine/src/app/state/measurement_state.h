// The 2D distance measurement of the displayed drawing: the completed rulers, the ruler being
// placed, the endpoint being dragged and the snapping indexes of the drawing. The central view
// reads and changes it while measure mode is on; it is dropped whole whenever the displayed
// drawing changes or measure mode is left. GUI thread only; plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "apps/korvaine/src/app/measure/measurement_ruler.h"

namespace korvaine::app {

using measure::MeasurementRuler;
using measure::RulerEnd;
using measure::RulerStartEdge;
using measure::SnapSegmentCache;

// The endpoint being dragged.
struct GrabbedRulerEnd {
  std::size_t ruler = 0;
  RulerEnd end = RulerEnd::start;
};

struct MeasurementState {
  std::vector<MeasurementRuler> rulers;
  std::optional<geometry::Point> pending_start;
  std::optional<RulerStartEdge> start_edge;
  std::optional<GrabbedRulerEnd> grabbed_end;
  std::vector<geometry::Point> snap_vertices;  // collect_snap_geometry of the shown drawing
  std::optional<SnapSegmentCache> segment_cache;
  std::uint64_t segment_cache_builds = 0;  // how often the cache was built (a diagnostic count)
};

}  // namespace korvaine::app
