/*
 * Fits a drawing into the view rectangle and converts points both ways through one axis map. Each
 * conversion builds that map afresh from the mapping, so no state is kept between calls. The snap
 * tests first convert the drawing point to the view and measure there, so their reach on screen
 * does not depend on the zoom.
 */
#include "apps/korvaine/src/view_2d/view_mapping.h"

#include <algorithm>
#include <cmath>

namespace korvaine::geometry {

namespace {

constexpr double epsilon = 2.220446049250313e-16;  // 2^-52
constexpr double half_max = 8.988465674311579e307;
constexpr float margin_points = 48.0f;

double centre(double lo, double hi) {
  // For 1e308 and 1.5e308 the sum would be infinite, while the halves give 1.25e308.
  if (std::fabs(lo) > half_max || std::fabs(hi) > half_max) return lo / 2 + hi / 2;
  return (lo + hi) / 2;
}

}  // namespace

Point drawing_centre_2d(const Extents2d& extents) {
  return {centre(extents.min_x, extents.max_x), centre(extents.min_y, extents.max_y)};
}

float world_to_view_scale(const ViewRect& view, const Extents2d& extents, float zoom) {
  const float view_w = std::max(view.max_x - view.min_x - margin_points, 1.0f);
  const float view_h = std::max(view.max_y - view.min_y - margin_points, 1.0f);
  // The subtraction runs in double before narrowing, so small drawings at large coordinates keep
  // their size. The floor keeps the divisor above zero for a flat drawing.
  const auto extent_w = static_cast<float>(std::max(extents.max_x - extents.min_x, epsilon));
  const auto extent_h = static_cast<float>(std::max(extents.max_y - extents.min_y, epsilon));
  // The tighter axis wins: an 848 × 648 view and a 400 × 200 drawing give min(2, 3) = 2 at zoom 1.
  return zoom * std::min(view_w / extent_w, view_h / extent_h);
}

AxisMap2d view_axis_map(const ViewMapping2d& m) {
  const float s = world_to_view_scale(m.view, m.extents, m.zoom);
  const float view_cx = (m.view.min_x + m.view.max_x) / 2;
  const float view_cy = (m.view.min_y + m.view.max_y) / 2;
  const Point centre_point{centre(m.extents.min_x, m.extents.max_x), centre(m.extents.min_y, m.extents.max_y)};
  // The pan is added after scaling, so it is in view points.
  return {centre_point, s, -s, view_cx + m.pan[0], view_cy + m.pan[1]};
}

ScreenPoint world_to_screen_2d(Point p, const ViewMapping2d& m) { return view_axis_map(m).map_in_f32(p); }

Point screen_to_world_2d(ScreenPoint p, const ViewMapping2d& m) { return view_axis_map(m).unmap(p); }

std::optional<float> squared_distance_within_snap_radius(ScreenPoint pointer, Point point,
                                                         const ViewMapping2d& mapping) {
  const ScreenPoint screen = world_to_screen_2d(point, mapping);
  const float dx = screen[0] - pointer[0];
  const float dy = screen[1] - pointer[1];
  const float d2 = dx * dx + dy * dy;
  // The radius itself counts as inside; a NaN distance gives no hit.
  if (d2 <= snap_radius_squared) return d2;
  return std::nullopt;
}

std::optional<SnapVertexCandidate> snap_vertex_candidate(ScreenPoint pointer,
                                                         const ViewMapping2d& mapping,
                                                         Point vertex) {
  const auto d2 = squared_distance_within_snap_radius(pointer, vertex, mapping);
  if (!d2) return std::nullopt;
  return SnapVertexCandidate{*d2, vertex};
}

}  // namespace korvaine::geometry
