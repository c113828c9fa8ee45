// The one mapping between drawing points and view points of the 2D view, used by the central
// view, the 2D export capture, the measurement tools and the vector painter, and the snap
// radius tests built on it.
//
// A drawing is fitted into the view rectangle with a 24-point margin on each side, scaled by the
// zoom and shifted by the pan. Drawing y points up, view y points down. Pure functions; any
// thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>

#include "apps/korvaine/src/document/document.h"
#include "apps/korvaine/src/view_2d/axis_map.h"
#include "libs/geometry2d/geometry.h"

namespace korvaine::geometry {

using document::Extents2d;

// View rectangle in points.
struct ViewRect {
  float min_x = 0.0f;
  float min_y = 0.0f;
  float max_x = 0.0f;
  float max_y = 0.0f;
};

struct ViewMapping2d {
  ViewRect view;
  Extents2d extents;  // the loaded model's view_extents
  float zoom = 1.0f;
  ScreenPoint pan{0.0f, 0.0f};
};

// The snap radius: 10 points, compared squared.
inline constexpr float snap_radius_squared = 100.0f;

// zoom × min(max(view width − 48, 1) / max(extent width, 2^-52), same for heights), in f32;
// always finite and positive for finite inputs.
float world_to_view_scale(const ViewRect& view, const Extents2d& extents, float zoom);

// The middle of the extents on each axis, halved before adding where a sum would overflow.
Point drawing_centre_2d(const Extents2d& extents);

// The view's axis map: the extents' centre on the view centre moved by the pan, scaled by
// world_to_view_scale, y pointing down; the offsets are the f32 sums of view centre and pan.
AxisMap2d view_axis_map(const ViewMapping2d& mapping);

// Drawing point to view point (view_axis_map(mapping).map_in_f32) and back (its unmap).
ScreenPoint world_to_screen_2d(Point point, const ViewMapping2d& mapping);
Point screen_to_world_2d(ScreenPoint point, const ViewMapping2d& mapping);

// The squared view distance from `pointer` to `point` when it is within the snap radius.
std::optional<float> squared_distance_within_snap_radius(ScreenPoint pointer, Point point,
                                                         const ViewMapping2d& mapping);

struct SnapVertexCandidate {
  float squared_distance = 0.0f;
  Point vertex;
};
std::optional<SnapVertexCandidate> snap_vertex_candidate(ScreenPoint pointer,
                                                         const ViewMapping2d& mapping,
                                                         Point vertex);

}  // namespace korvaine::geometry
