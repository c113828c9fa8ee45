// The rulers of the 2D measurement: how a ruler end follows the pointer (the snap search plus
// the Shift 15° steps, the Alt slide along the start edge and the perpendicular lock), how
// finished rulers are marked perpendicular to the edges they meet, and how a ruler is painted
// with its length label. Pure functions except the painter (GUI thread, any ImGui draw list:
// the central view's or the 2D export layer's).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <imgui.h>

#include "apps/korvaine/src/app/measure/snap_search.h"

namespace korvaine::app::measure {

// The tolerance of the perpendicular lock and the radius of the start-edge lookup, in points.
inline constexpr double ruler_lock_tolerance_points = 6.0;
inline constexpr double start_edge_radius_points = 10.0;

// The edge found within sqrt(radius_squared) of `point` in the cache: every cached chord with
// the curve id of the chord hit, and the hit; none without a cache or a hit.
std::optional<RulerStartEdge> find_start_edge(const SnapSegmentCache* cache, Point point, double radius_squared);

struct ConstrainedRuler {
  Point start;
  Point end;
  bool changed = false;  // the start edge locked or slid the ruler
};

// Shift: the end goes where the pointer is, its direction rounded to 15°. Otherwise, with a start
// edge: Alt slides the start to the point of the edge nearest to the end; without Alt a ruler
// within `tolerance` (drawing units) and 1° of the edge's normal is turned onto the normal.
ConstrainedRuler constrain_ruler(const RulerStartEdge* edge, bool shift, bool alt, Point start, Point end,
                                 Point pointer, double tolerance);

// The same in the central view's argument order.
ConstrainedRuler snap_angle_15deg(Point start, Point target, Point pointer, double tolerance,
                                  const RulerStartEdge* edge, bool shift, bool alt);

// The ruler from a pending start to the snap target `target` (pointer: the pointer's drawing
// point, tolerance in drawing units): a perpendicular foot ends it directly unless Shift or Alt
// is held; otherwise snap_angle_15deg decides, and the flags say which end is perpendicular.
MeasurementRuler place_ruler_end(Point start, const SnapTarget& target, Point pointer, double tolerance,
                                 const RulerStartEdge* edge, bool shift, bool alt);

// The ruler with its `moving` end at the pointer (view points), snapped and constrained
// relative to its other end, with provisional perpendicular flags.
MeasurementRuler snap_ruler_point(const SnapContext& context, const MeasurementRuler& ruler, RulerEnd moving,
                                  ScreenPoint pointer, bool shift, bool alt);

// Both flags recomputed: an end is perpendicular when an edge lies within 2 points of it and
// the ruler meets that edge within 1° of a right angle. `scale` is the view scale.
MeasurementRuler mark_perpendicular_ends(const MeasurementRuler& ruler, const SnapSegmentCache* cache, double scale);

// The display unit of a drawing: its name and its size in drawing units.
struct DisplayUnit {
  std::string_view name;
  double size = 1.0;
};
// The unit of a model's label and scale; none when unnamed or its size is not a positive number.
std::optional<DisplayUnit> display_unit(std::string_view name, double drawing_units_per_unit);

// "5.000 units", or "0.500 mm" with a unit of size 10 named mm.
std::string ruler_label(double length, std::optional<DisplayUnit> unit);

// Paints the ruler on `list`: the line over its dark underlay, a dot or right-angle mark at each
// end, and the length label in a box above the middle. `live` is the ruler being placed.
void paint_measurement_ruler(ImDrawList& list, const ViewMapping2d& mapping, const MeasurementRuler& ruler,
                             std::optional<DisplayUnit> unit, bool live);

}  // namespace korvaine::app::measure
