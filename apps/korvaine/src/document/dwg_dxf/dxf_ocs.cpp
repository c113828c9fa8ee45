/*
 * Turns arcs, circles and bulged polylines from an extrusion's own axes into 2D geometry. An
 * extrusion direction first becomes a basis of three axes. The basis then either places a centre
 * and two radius vectors, or is folded into the 2D transform for plane points; z is dropped at
 * that step. A direction without a usable basis comes back as an empty optional, so callers must
 * test the result before use. The bulge polyline conversion takes a transform already combined in
 * this way.
 */
#include "apps/korvaine/src/document/dwg_dxf/dxf_ocs.h"

#include <cmath>

namespace korvaine::document {
namespace {

using geometry2d::Point;

constexpr double epsilon = 2.220446049250313e-16;  // 2^-52
constexpr double two_pi = 6.283185307179586;
// Sweeps from here up count as closed, so rounding in the angle arithmetic cannot leave a full
// ellipse open.
constexpr double full_turn = 6.283185307079586;  // 2π − 1e-10
constexpr double degree = 0.017453292519943295;

dxf::Vec3 cross(const dxf::Vec3& a, const dxf::Vec3& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double length(const dxf::Vec3& v) { return std::sqrt(std::fma(v.x, v.x, std::fma(v.y, v.y, v.z * v.z))); }

// A plain sum could overflow for huge coordinates, so those are halved before adding. Ordinary
// values are added first, which keeps the low bits of very small numbers.
double midpoint(double a, double b) {
  constexpr double half_max = 8.988465674311579e307;
  return std::fabs(a) <= half_max && std::fabs(b) <= half_max ? (a + b) / 2 : a / 2 + b / 2;
}

}  // namespace

DrawingTransform DrawingTransform::after(const DrawingTransform& in) const {
  // The shift of `in` passes through this transform's matrix, so order matters: a scale by 2 after
  // a shift by 3 in x gives tx = 6, while the shift after the scale gives tx = 3.
  return {m00 * in.m00 + m01 * in.m10, m00 * in.m01 + m01 * in.m11, m10 * in.m00 + m11 * in.m10,
          m10 * in.m01 + m11 * in.m11, m00 * in.tx + m01 * in.ty + tx,   m10 * in.tx + m11 * in.ty + ty};
}

std::optional<OcsBasis> arbitrary_axis(const dxf::Vec3& extrusion) {
  // The usual extrusion (with +0, not -0): the computation below gives exactly the world axes.
  if (extrusion.x == 0 && extrusion.y == 0 && extrusion.z == 1 && !std::signbit(extrusion.x) &&
      !std::signbit(extrusion.y)) {
    return OcsBasis{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  }
  dxf::Vec3 n = extrusion;
  double len = length(n);
  if (len > epsilon) {
    n = {n.x / len, n.y / len, n.z / len};
  } else {
    // A direction of zero or NaN length counts as +z instead of failing. An infinite length takes
    // the branch above, leaves zeros or NaN in n, and is caught by the ax_len test.
    n = {0, 0, 1};
  }
  // The helper axis must not be nearly parallel to n, or the cross product would vanish; hence
  // world y near the z axis and world z elsewhere. For n = (0, 0, -1) this gives ax = (-1, 0, 0)
  // and ay = (0, 1, 0), a drawing mirrored in x.
  dxf::Vec3 w = std::fabs(n.x) < 1.0 / 64 && std::fabs(n.y) < 1.0 / 64 ? dxf::Vec3{0, 1, 0} : dxf::Vec3{0, 0, 1};
  dxf::Vec3 ax = cross(w, n);
  double ax_len = length(ax);
  if (!(ax_len > epsilon)) return std::nullopt;  // NaN compares false too
  ax = {ax.x / ax_len, ax.y / ax_len, ax.z / ax_len};
  return OcsBasis{ax, cross(n, ax), n};
}

dxf::Vec3 ocs_to_wcs(const OcsBasis& b, const dxf::Vec3& p) {
  return {p.x * b.ax.x + p.y * b.ay.x + p.z * b.n.x, p.x * b.ax.y + p.y * b.ay.y + p.z * b.n.y,
          p.x * b.ax.z + p.y * b.ay.z + p.z * b.n.z};
}

namespace {

// Sets the centre and axes only; the caller must still fill in the start, the sweep and the closed
// flag.
std::optional<geometry2d::EllipticalArc> round_arc(const dxf::Vec3& center, double radius,
                                                      const dxf::Vec3& extrusion, const DrawingTransform& t) {
  auto basis = arbitrary_axis(extrusion);
  if (!basis) return std::nullopt;
  dxf::Vec3 world = ocs_to_wcs(*basis, center);
  geometry2d::EllipticalArc arc;
  arc.center = t.apply(world.x, world.y);
  // Axes are directions, so they take the linear part without the shift. Under a tilted extrusion
  // or uneven scale they may differ in length or not be perpendicular, which is how a circle
  // becomes an ellipse.
  Point u = t.linear(basis->ax.x, basis->ax.y);
  Point v = t.linear(basis->ay.x, basis->ay.y);
  arc.axis_u = {radius * u.x, radius * u.y};
  arc.axis_v = {radius * v.x, radius * v.y};
  return arc;
}

}  // namespace

std::optional<geometry2d::EllipticalArc> arc_geometry(const dxf::Arc& a, const DrawingTransform& t) {
  auto arc = round_arc(a.center, a.radius, a.extrusion->direction, t);
  if (!arc) return std::nullopt;
  // fmod keeps the sign of the difference, and the arc runs counter-clockwise from start to end,
  // so a negative result gains a turn: 350 to 10 degrees gives -340, then 20.
  double d = std::fmod(a.end_degrees - a.start_degrees, 360.0);
  if (d < 0) d += 360.0;
  arc->start_angle = a.start_degrees * degree;
  // Equal angles, or angles a whole number of turns apart, mean a full circle and not an empty
  // arc.
  arc->sweep_angle = std::fabs(d) <= 1e-12 ? two_pi : d * degree;
  arc->closed = std::fabs(arc->sweep_angle) >= full_turn;
  return arc;
}

std::optional<geometry2d::EllipticalArc> circle_geometry(const dxf::Circle& c, const DrawingTransform& t) {
  auto arc = round_arc(c.center, c.radius, c.extrusion->direction, t);
  if (!arc) return std::nullopt;
  arc->start_angle = 0;
  arc->sweep_angle = two_pi;
  arc->closed = true;
  return arc;
}

std::optional<DrawingTransform> ocs_plane_transform(const dxf::Vec3& extrusion, double elevation,
                                                    const DrawingTransform& t) {
  auto b = arbitrary_axis(extrusion);
  if (!b) return std::nullopt;
  // Elevation moves the plane along its normal, and only the x and y parts of that move show in
  // 2D. For an extrusion along +z or -z both are zero, so elevation has no effect.
  Point origin = t.apply(elevation * b->n.x, elevation * b->n.y);
  return DrawingTransform{t.m00 * b->ax.x + t.m01 * b->ax.y, t.m00 * b->ay.x + t.m01 * b->ay.y,
                          t.m10 * b->ax.x + t.m11 * b->ax.y, t.m10 * b->ay.x + t.m11 * b->ay.y,
                          origin.x, origin.y};
}

std::optional<DrawingTransform> lw_polyline_transform(const dxf::LwPolyline& p, const DrawingTransform& t) {
  return ocs_plane_transform(p.extrusion->direction, p.elevation, t);
}

void push_drawing_item(std::vector<geometry2d::DrawingItem>& items, geometry2d::NativeGeometry geometry,
                       const geometry2d::PaintStyle& paint) {
  geometry2d::append_drawing_item(items, "", paint).geometry.push_back(std::move(geometry));
}

void convert_bulge_polyline(std::vector<Point> points, std::vector<double> bulges, bool closed,
                            const DrawingTransform& t, const geometry2d::PaintStyle& paint,
                            std::vector<geometry2d::DrawingItem>& items) {
  double c0 = std::hypot(t.m00, t.m10);
  double c1 = std::hypot(t.m01, t.m11);
  // Matrix columns of equal length at right angles keep circles circular, so the bulges can stay
  // in one Polyline. NaN entries fail both tests.
  bool conformal = std::fabs(c0 - c1) <= std::max(c0, c1) * 1e-10 &&
                   std::fabs(t.m00 * t.m01 + t.m10 * t.m11) <= c0 * c1 * 1e-10;
  bool straight = true;
  for (double b : bulges) straight = straight && std::fabs(b) <= 1e-12;
  if (conformal || straight) {
    double det = t.m00 * t.m11 - t.m01 * t.m10;
    // A bulge's sign is its turning direction, which a mirroring transform reverses: with x scaled
    // by -1 the determinant is negative and a bulge of 1 becomes -1.
    double s = std::isnan(det) ? std::nan("") : std::signbit(det) ? -1.0 : 1.0;
    for (Point& p : points) p = t.apply(p.x, p.y);
    for (double& b : bulges) b *= s;
    geometry2d::Polyline polyline{std::move(points), std::move(bulges), closed};
    push_drawing_item(items, std::move(polyline), paint);
    return;
  }
  // The empty case is tested first because size() - 1 would wrap. A closed polyline has one more
  // segment, from the last point back to the first.
  std::size_t count = points.empty() ? 0 : closed ? points.size() : points.size() - 1;
  for (std::size_t i = 0; i < count; ++i) {
    const Point& a = points[i];
    const Point& z = points[(i + 1) % points.size()];
    double b = i < bulges.size() ? bulges[i] : 0.0;
    if (std::fabs(b) <= 1e-12) {
      push_drawing_item(items, geometry2d::Line{t.apply(a.x, a.y), t.apply(z.x, z.y)}, paint);
      continue;
    }
    double dx = z.x - a.x, dy = z.y - a.y;
    double chord = std::hypot(dx, dy);
    // A bulged segment with coincident ends has no chord direction, and the divisions below would
    // fail.
    if (chord <= epsilon) continue;
    Point m{midpoint(a.x, z.x), midpoint(a.y, z.y)};
    // The bulge is the tangent of a quarter of the sweep, and k is the signed distance from the
    // chord's middle to the centre along its left normal. For (0, 0) to (2, 0) with bulge 0.5, k =
    // 0.75, the centre is (1, 0.75) and r = 1.25.
    double k = (1 - b * b) * chord / (4 * b);
    Point center{m.x - (dy / chord) * k, m.y + (dx / chord) * k};
    double r = (1 + b * b) * chord / (4 * std::fabs(b));
    geometry2d::EllipticalArc arc;
    arc.center = t.apply(center.x, center.y);
    arc.axis_u = t.linear(r, 0);
    arc.axis_v = t.linear(0, r);
    // Angles are measured before the transform, because the axes carry it; a mirroring therefore
    // needs no sign change here.
    arc.start_angle = std::atan2(a.y - center.y, a.x - center.x);
    arc.sweep_angle = 4 * std::atan(b);
    arc.closed = std::fabs(arc.sweep_angle) >= full_turn;
    push_drawing_item(items, arc, paint);
  }
}

}  // namespace korvaine::document
