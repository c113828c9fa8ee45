// Curve flattening: every 2D geometry element becomes f32 points, with as many points as the
// curve's on-screen size needs at the transform's scale (⌈L·s/2⌉ segments, clamped per kind).
// Points are computed in f64 world coordinates and mapped by the transform last. Pure
// functions, any thread.
#pragma once

#include <optional>
#include <vector>

#include "apps/korvaine/src/app/vector/vector_mesh.h"
#include "libs/geometry2d/geometry.h"

namespace korvaine::app::vector {

using geometry2d::NativeGeometry;
using WorldPoint = geometry2d::Point;

// Made directly for a view: (cxr + px + s·(x − cx), cyr + py − s·(y − cy)).
struct ViewTransform {
  double viewport_centre_x = 0, viewport_centre_y = 0;
  double pan_x = 0, pan_y = 0;
  double scale = 1;
  double centre_x = 0, centre_y = 0;
  Vec2 map(WorldPoint p) const {
    return {static_cast<float>(viewport_centre_x + pan_x + scale * (p.x - centre_x)),
            static_cast<float>(viewport_centre_y + pan_y - scale * (p.y - centre_y))};
  }
  WorldPoint unmap(Vec2 q) const {
    return {centre_x + (q[0] - viewport_centre_x - pan_x) / scale,
            centre_y - (q[1] - viewport_centre_y - pan_y) / scale};
  }
};

// Detail space (also used with a blur effect's centre and scale): (d·(x − cx), d·(cy − y)).
struct DetailTransform {
  double centre_x = 0, centre_y = 0;
  double scale = 1;
  Vec2 map(WorldPoint p) const {
    return {static_cast<float>(scale * (p.x - centre_x)),
            static_cast<float>(scale * (centre_y - p.y))};
  }
  WorldPoint unmap(Vec2 q) const { return {centre_x + q[0] / scale, centre_y - q[1] / scale}; }
};

// Effect raster: (k·(x − x_min), k·(y_max − y)).
struct RasterTransform {
  double x_min = 0, y_max = 0;
  double scale = 1;
  Vec2 map(WorldPoint p) const {
    return {static_cast<float>(scale * (p.x - x_min)), static_cast<float>(scale * (y_max - p.y))};
  }
  WorldPoint unmap(Vec2 q) const { return {x_min + q[0] / scale, y_max - q[1] / scale}; }
};

// Screen positions of item meshes built from detail geometry: o + s·(x − cx, cy − y).
struct ScreenTransform {
  double origin_x = 0, origin_y = 0;
  double scale = 1;
  double centre_x = 0, centre_y = 0;
  Vec2 map(WorldPoint p) const {
    return {static_cast<float>(origin_x + scale * (p.x - centre_x)),
            static_cast<float>(origin_y + scale * (centre_y - p.y))};
  }
  WorldPoint unmap(Vec2 q) const {
    return {centre_x + (q[0] - origin_x) / scale, centre_y - (q[1] - origin_y) / scale};
  }
};

std::vector<Vec2> flatten_curve_items(const NativeGeometry& geometry, const ViewTransform& t);
std::vector<Vec2> flatten_curve_items(const NativeGeometry& geometry, const DetailTransform& t);
std::vector<Vec2> flatten_curve_items(const NativeGeometry& geometry, const RasterTransform& t);

// The world points of an element before mapping, for a transform of the given scale.
std::vector<WorldPoint> flatten_world_points(const NativeGeometry& geometry, double scale);

// Whether a stroke of the element is a closed outline.
bool is_closed_outline(const NativeGeometry& geometry);

// A stroke outline in detail space: closed flag by kind, a repeated closing point dropped;
// absent with fewer than 2 points.
std::optional<StrokePolyline> flatten_to_polyline(const NativeGeometry& geometry,
                                                  const DetailTransform& t);

}  // namespace korvaine::app::vector
