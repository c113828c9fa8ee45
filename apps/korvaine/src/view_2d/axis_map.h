// One axis-aligned 2D map, the only transform type of the 2D pipeline:
//   x' = tx + sx·(x − ox),  y' = ty + sy·(y − oy)
// with map and unmap and named constructors for the maps the 2D view uses (view, detail,
// raster, screen). The origin (ox, oy) stays apart from the offset rather than being folded into
// it, so drawings far from the coordinate origin keep their precision (CAD coordinates of 10^6
// and more with sub-unit detail).
//
// Two evaluations: `map` in f64 (its f32 form rounds the f64 result), and `map_in_f32`, which
// narrows the difference from the origin to f32 first and does the rest in f32, as the view
// mapping and the arc samplers of the 2D view specify. A plain value; pure; any thread.
#pragma once

#include <array>

#include "libs/geometry2d/geometry.h"

namespace korvaine::geometry {

using geometry2d::Point;
using ScreenPoint = std::array<float, 2>;

struct AxisMap2d {
  Point origin{0.0, 0.0};  // (ox, oy)
  double sx = 1.0, sy = 1.0;
  double tx = 0.0, ty = 0.0;

  Point map(Point p) const { return {tx + sx * (p.x - origin.x), ty + sy * (p.y - origin.y)}; }
  ScreenPoint map_rounded(Point p) const {
    const Point q = map(p);
    return {static_cast<float>(q.x), static_cast<float>(q.y)};
  }
  ScreenPoint map_in_f32(Point p) const {
    return {static_cast<float>(tx) + static_cast<float>(sx) * static_cast<float>(p.x - origin.x),
            static_cast<float>(ty) + static_cast<float>(sy) * static_cast<float>(p.y - origin.y)};
  }
  Point unmap(Point q) const { return {origin.x + (q.x - tx) / sx, origin.y + (q.y - ty) / sy}; }
  Point unmap(ScreenPoint q) const { return unmap(Point{q[0], q[1]}); }

  // The x scale: how many target units one drawing unit spans (the flattening tolerance scale).
  double scale() const { return sx; }

  // A view of a drawing: the world point `centre` lands on the view centre moved by the pan,
  // `scale` view points per unit, y pointing down.
  static AxisMap2d view(Point view_centre, Point pan, double scale, Point centre) {
    return {centre, scale, -scale, view_centre.x + pan.x, view_centre.y + pan.y};
  }
  // Detail space: `scale` pixels per unit around `centre`, y pointing down.
  static AxisMap2d detail(Point centre, double scale) { return {centre, scale, -scale, 0.0, 0.0}; }
  // An effect raster whose top-left corner is (x_min, y_max), y pointing down.
  static AxisMap2d raster(double x_min, double y_max, double scale) {
    return {{x_min, y_max}, scale, -scale, 0.0, 0.0};
  }
  // Screen positions of meshes built in detail space: `centre` lands on `screen_origin`.
  static AxisMap2d screen(Point screen_origin, double scale, Point centre) {
    return {centre, scale, -scale, screen_origin.x, screen_origin.y};
  }
};

}  // namespace korvaine::geometry
