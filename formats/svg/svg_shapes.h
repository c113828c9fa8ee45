// The seven SVG shapes (rect, circle, ellipse, line, polyline, polygon, path) as NativeGeometry
// in the element's own user coordinates, the endpoint-to-centre conversion of elliptical arcs,
// placing geometry by an Affine, and the conservative box of a geometry list.
//
// Arcs stay analytic: an ArcTo or EllipticalArc keeps its two axis vectors, so any affine
// transform (skew included) maps it exactly. Every error is the message of an
// unsupported-geometry import error ("non-finite coordinates", "invalid path data: ...").
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "libs/base/result.h"
#include "formats/svg/svg_attributes.h"
#include "libs/geometry2d/geometry.h"

namespace korvaine::svg {

using geometry2d::Affine;
using geometry2d::ArcTo;
using geometry2d::NativeGeometry;
using geometry2d::Point;

// A geometry attribute: `fallback` when missing; otherwise a finite number, optionally with
// white space around it and a unit px, in, cm, mm, pt or pc (96 user units per inch), else
// "<name> must be a finite unitless number".
base::Result<double> number_attribute(const SvgAttributes& attributes, std::string_view name, double fallback);

// Two number attributes (default 0) as one finite point.
base::Result<Point> coordinate_attributes(const SvgAttributes& attributes, std::string_view x_name,
                                          std::string_view y_name);

// A points attribute: pairs of numbers.
base::Result<std::vector<Point>> parse_point_list(std::string_view text);

base::Result<Point> finite_point(double x, double y);

// One corner of a rounded rectangle: a quarter ellipse with axes `axis_u` and `axis_v`.
base::Result<ArcTo> arc_segment(double start_angle, double center_x, double center_y, double end_x, double end_y,
                                double sweep_angle, Point axis_u, Point axis_v);

// The geometry of a shape element (`name` already lower-cased); nothing when the element is no
// shape. An empty list is a valid answer (a path without data).
base::Result<std::optional<std::vector<NativeGeometry>>> shape_geometry(std::string_view name,
                                                                        const SvgAttributes& attributes);

// The subpaths of path data, one Path each, in order; empty data gives none.
base::Result<std::vector<NativeGeometry>> path_data(std::string_view data);

// Appends the SVG arc from `from` to `to` to `segments` in centre form (a LineTo when a radius
// is zero or the ends coincide).
base::Result<void> append_arc(std::vector<geometry2d::BezierSegment>& segments, Point from, double rx, double ry,
                              double rotation_degrees, bool large_arc, bool sweep, Point to);

// Maps every point by `transform` and every arc axis as a vector, in place; stops at the first
// non-finite result.
base::Result<void> transform_geometries(std::vector<NativeGeometry>& geometries, const Affine& transform);

struct Bounds {
  double min_x = 0.0;
  double min_y = 0.0;
  double max_x = 0.0;
  double max_y = 0.0;
  bool operator==(const Bounds&) const = default;
};

// Component-wise box of the geometry's defining points (whole ellipses for arcs, control points
// for curves), NaN values ignored; nothing when no point counts.
std::optional<Bounds> geometry_bounds(const std::vector<NativeGeometry>& geometries);

}  // namespace korvaine::svg
