// Object coordinates, arcs and bulge polylines of DXF entities in the 2D conversion: the
// arbitrary-axis basis of an extrusion direction, the 2D transform of the conversion, the
// elliptical arc of an ARC or CIRCLE, the light-weight polyline transform and the bulge
// polyline conversion. Pure functions.
#pragma once

#include <optional>
#include <vector>

#include "formats/dxf/dxf_document.h"
#include "libs/geometry2d/drawing_item.h"

namespace korvaine::document {

// (x, y) maps to (m00·x + m01·y + tx, m10·x + m11·y + ty).
struct DrawingTransform {
  double m00 = 1, m01 = 0, m10 = 0, m11 = 1, tx = 0, ty = 0;
  geometry2d::Point apply(double x, double y) const { return {m00 * x + m01 * y + tx, m10 * x + m11 * y + ty}; }
  geometry2d::Point linear(double x, double y) const { return {m00 * x + m01 * y, m10 * x + m11 * y}; }
  // This transform applied after `inner`.
  DrawingTransform after(const DrawingTransform& inner) const;
  bool operator==(const DrawingTransform&) const = default;
};

struct OcsBasis {
  dxf::Vec3 ax, ay, n;
};

// None only for an extrusion direction whose computed length is not finite.
std::optional<OcsBasis> arbitrary_axis(const dxf::Vec3& extrusion);
dxf::Vec3 ocs_to_wcs(const OcsBasis& basis, const dxf::Vec3& p);

// The EllipticalArc of an ARC or CIRCLE under `t`; none without a basis.
std::optional<geometry2d::EllipticalArc> arc_geometry(const dxf::Arc& arc, const DrawingTransform& t);
std::optional<geometry2d::EllipticalArc> circle_geometry(const dxf::Circle& circle, const DrawingTransform& t);

// The transform of the (x, y) points of a plane in object coordinates: `t` after the basis of
// `extrusion` with the plane at `elevation` along it; none without a basis.
std::optional<DrawingTransform> ocs_plane_transform(const dxf::Vec3& extrusion, double elevation,
                                                    const DrawingTransform& t);

// The transform of a light-weight polyline's (x, y) points: `t` after its object coordinates
// and elevation; none without a basis.
std::optional<DrawingTransform> lw_polyline_transform(const dxf::LwPolyline& polyline, const DrawingTransform& t);

// Appends one Polyline item (conformal transform or no bulges) or one item per segment. The
// lists are taken by value so that the Polyline can reuse them.
void convert_bulge_polyline(std::vector<geometry2d::Point> points, std::vector<double> bulges, bool closed,
                            const DrawingTransform& t, const geometry2d::PaintStyle& paint,
                            std::vector<geometry2d::DrawingItem>& items);

// Appends an item with an empty name and exactly this one geometry.
void push_drawing_item(std::vector<geometry2d::DrawingItem>& items, geometry2d::NativeGeometry geometry,
                       const geometry2d::PaintStyle& paint);

}  // namespace korvaine::document
