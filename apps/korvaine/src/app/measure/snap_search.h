// The snap search of the 2D measurement: for a pointer position it finds the nearest ruler
// endpoint, drawing vertex, perpendicular foot or drawing edge within 10 view points (in that
// order of priority), and paints the marker of what it found. Vertices are the x-sorted list of
// collect_snap_geometry; edges come from the segment cache. Pure functions except the painter;
// GUI thread for the painter, any thread otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <imgui.h>

#include "apps/korvaine/src/app/measure/measurement_ruler.h"
#include "apps/korvaine/src/view_2d/view_mapping.h"

namespace korvaine::app::measure {

using geometry::ScreenPoint;
using geometry::ViewMapping2d;

enum class SnapKind : std::uint8_t {
  ruler_endpoint = 0,
  vertex = 1,
  edge = 2,
  perpendicular_foot = 3,
  none = 255,  // the point is the pointer's own drawing point
};

struct SnapTarget {
  Point point;
  SnapKind kind = SnapKind::none;
  bool operator==(const SnapTarget&) const = default;
};

// What a snap search looks at: the view mapping, the completed rulers, the drawing's snap
// vertices (sorted by x) and the segment cache (none before one is built).
struct SnapContext {
  ViewMapping2d mapping;
  std::span<const MeasurementRuler> rulers;
  std::span<const Point> vertices;
  const SnapSegmentCache* cache = nullptr;
};

// The view scale of the context's mapping (world_to_view_scale).
double snap_scale(const SnapContext& context);

// The ruler endpoint nearest to the pointer within 10 points: every ruler's start, then its
// end; a later one wins only when strictly nearer.
struct RulerEndHit {
  std::size_t ruler = 0;
  RulerEnd end = RulerEnd::start;
  float squared_distance = 0.0f;
};
std::optional<RulerEndHit> nearest_snap_point(const ViewMapping2d& mapping, std::span<const MeasurementRuler> rulers,
                                              ScreenPoint pointer);

// The snap target for `pointer` (view points). `reference` is the other end of the ruler being
// placed (perpendicular feet are measured from it); `include_rulers` lets ruler endpoints win.
SnapTarget find_snap_target(const SnapContext& context, ScreenPoint pointer, std::optional<Point> reference,
                            bool include_rulers);

// The segment cache's edges within `radius_squared` of `query` (drawing units), with feet of
// perpendiculars from `reference`; empty hits without a cache.
SegmentHits query_segment_cache(const SnapSegmentCache* cache, Point query, std::optional<Point> reference,
                                double radius_squared);

// The marker of a snap target at view point (x, y): rings for ruler endpoints and vertices, a
// rounded square for edges, a right-angle mark for feet; nothing for none. `white_background`
// picks the darker colour.
void paint_snap_marker(ImDrawList& list, SnapKind kind, bool white_background, float x, float y);

}  // namespace korvaine::app::measure
