// The 2D geometry model shared by every 2D importer, the document bounds and the 2D view:
// points, analytic shapes (lines, circular and elliptical arcs, bulge polylines, B-splines,
// segment paths, runs of shared glyph outlines) and the 2D affine transform.
//
// Plain values owned by whoever holds them; no function here allocates beyond its result or
// touches shared state, so everything is safe from any thread. Coordinates are f64 drawing
// units with y pointing up; angles run counter-clockwise from +x.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

namespace korvaine::geometry2d {

struct Point {
  double x = 0.0;
  double y = 0.0;
  bool operator==(const Point&) const = default;
};

// Straight segment.
struct Line {
  Point start;
  Point end;
  bool operator==(const Line&) const = default;
};

// Circular arc: the point at angle a is center + radius·(cos a, sin a); it runs from
// start_degrees over sweep_degrees (negative sweep = clockwise).
struct Arc {
  Point center;
  double radius = 0.0;
  double start_degrees = 0.0;
  double sweep_degrees = 0.0;
  bool operator==(const Arc&) const = default;
};

// Elliptical arc in parametric form: point(t) = center + cos t·axis_u + sin t·axis_v for t from
// start_angle over sweep_angle (radians, signed). `closed` marks a complete ellipse, which has
// no end points.
struct EllipticalArc {
  Point center;
  Point axis_u;
  Point axis_v;
  double start_angle = 0.0;
  double sweep_angle = 0.0;
  bool closed = false;
  bool operator==(const EllipticalArc&) const = default;
};

// Straight or bulged segments between consecutive points; bulges[i] belongs to the segment from
// point i to point i + 1 (the closing segment for the last entry of a closed polyline). A
// missing entry or |b| <= 1e-12 is straight; b = tan(included angle / 4), positive b runs
// counter-clockwise. A chord shorter than 2^-52 is straight.
struct Polyline {
  std::vector<Point> points;
  std::vector<double> bulges;
  bool closed = false;
  bool operator==(const Polyline&) const = default;
};

// B-spline, rational when weights are present. Either flag joins the curve's ends.
struct Spline {
  std::vector<Point> control_points;
  std::vector<double> knots;
  std::vector<double> weights;
  std::uint32_t degree = 0;
  bool closed = false;
  bool periodic = false;
  bool operator==(const Spline&) const = default;
};

// Path segments: each continues from the end of the previous one (the path's start first).
struct LineTo {
  Point end;
  bool operator==(const LineTo&) const = default;
};
struct QuadraticTo {
  Point control;
  Point end;
  bool operator==(const QuadraticTo&) const = default;
};
struct CubicTo {
  Point control1;
  Point control2;
  Point end;
  bool operator==(const CubicTo&) const = default;
};
// Elliptical arc point(t) = center + cos t·axis_u + sin t·axis_v from start_angle over
// sweep_angle (radians); `end` repeats its exact end point, where the next segment starts.
struct ArcTo {
  double start_angle = 0.0;
  double sweep_angle = 0.0;
  Point center;
  Point axis_u;
  Point axis_v;
  Point end;
  bool operator==(const ArcTo&) const = default;
};

// The variant index is the segment's tag: 0 LineTo, 1 QuadraticTo, 2 CubicTo, 3 ArcTo.
using BezierSegment = std::variant<LineTo, QuadraticTo, CubicTo, ArcTo>;

// A sub-path starting at `start`; `closed` joins the last end back to `start`.
struct Path {
  std::vector<BezierSegment> segments;
  Point start;
  bool closed = false;
  bool operator==(const Path&) const = default;
};


// A closed ring of points (the last point joins the first), a polygon with holes and an open or
// closed cut path. Kept for clients that exchange polygon data; no importer produces them.
struct Ring {
  std::vector<Point> points;
  bool operator==(const Ring&) const = default;
};
struct Polygon {
  Ring exterior;
  std::vector<Ring> holes;
  bool operator==(const Polygon&) const = default;
};
struct CutPath {
  std::vector<Point> points;
  bool closed = false;
  bool operator==(const CutPath&) const = default;
};

// 2D affine transform (a, b, c, d, e, f): (x, y) → (a·x + c·y + e, b·x + d·y + f); a vector maps
// without e and f.
struct Affine {
  double a = 1.0;
  double b = 0.0;
  double c = 0.0;
  double d = 1.0;
  double e = 0.0;
  double f = 0.0;
  bool operator==(const Affine&) const = default;

  static constexpr Affine identity() { return {}; }
  static constexpr Affine translate(double x, double y) { return {1.0, 0.0, 0.0, 1.0, x, y}; }
  Point apply(Point p) const { return {a * p.x + c * p.y + e, b * p.x + d * p.y + f}; }
  Point apply_vector(Point v) const { return {a * v.x + c * v.y, b * v.x + d * v.y}; }
};

// One glyph's outline in the glyph's own units: its closed contours, shared by every text
// that draws the glyph.
struct GlyphOutline {
  std::vector<Path> contours;
  bool operator==(const GlyphOutline&) const = default;
};

// One glyph of a text: its shared outline mapped into the drawing by `transform`.
struct PlacedGlyph {
  std::shared_ptr<const GlyphOutline> outline;  // never null
  Affine transform;
  bool operator==(const PlacedGlyph& o) const {
    return transform == o.transform && (outline == o.outline || *outline == *o.outline);
  }
};

// Glyphs of a text held as one geometry. It stands for the closed paths of every glyph's
// contours mapped by that glyph's transform, in order (see for_each_glyph_path): whatever reads
// a geometry list reads a run as those paths, one geometry each. A text of a large drawing
// keeps one transform per glyph instead of a copy of every outline.
struct GlyphRun {
  std::vector<PlacedGlyph> glyphs;
  bool operator==(const GlyphRun&) const = default;
};

// The variant index is the geometry's tag: 0 Line, 1 Arc, 2 EllipticalArc, 3 Polyline,
// 4 Spline, 5 Path, 6 GlyphRun. Equality compares the variant and every field exactly.
using NativeGeometry = std::variant<Line, Arc, EllipticalArc, Polyline, Spline, Path, GlyphRun>;

// M × N: applies N first, then M.
constexpr Affine operator*(const Affine& m, const Affine& n) {
  return {m.a * n.a + m.c * n.b, m.b * n.a + m.d * n.b,       m.a * n.c + m.c * n.d,
          m.b * n.c + m.d * n.d, m.a * n.e + m.c * n.f + m.e, m.b * n.e + m.d * n.f + m.f};
}

}  // namespace korvaine::geometry2d
