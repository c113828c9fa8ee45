/*
 * Checks how a hatch boundary becomes a drawing path and how such a path is flattened into points.
 * hatch_boundary_path accepts a list of edges or a list of vertices with bulges, applies a
 * transform, and gives nothing when there is no outline to draw. flatten_hatch_loop is tested on a
 * path built by hand, so its results do not depend on the conversion before it.
 */
#include "apps/korvaine/src/document/dwg_entities/hatch_boundary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace korvaine::document {
namespace {

namespace zm = geometry2d;
using dwg::HatchEdge;
using dwg::HatchPath;

// Sets the two end points as given. Nothing joins neighbouring edges, so a caller that wants a
// closed outline must make each edge start where the previous one ends.
HatchEdge line(double x0, double y0, double x1, double y1) {
  HatchEdge e;
  e.kind = HatchEdge::Kind::line;
  e.start = {x0, y0};
  e.end = {x1, y1};
  return e;
}

HatchPath square_path() {
  HatchPath p;
  p.edges = {line(0, 0, 10, 0), line(10, 0, 10, 10), line(10, 10, 0, 10), line(0, 10, 0, 0)};
  return p;
}

TEST(HatchBoundaryPath, four_line_edges_give_a_closed_path_from_the_first_corner) {
  auto path = hatch_boundary_path(square_path(), zm::Affine::identity());
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->closed);
  EXPECT_EQ(path->start, (zm::Point{0, 0}));
  ASSERT_FALSE(path->segments.empty());
  for (const auto& s : path->segments) EXPECT_TRUE(std::holds_alternative<zm::LineTo>(s));
  // For a boundary made of edges the return to the first corner is a segment of its own, in
  // addition to the closed flag.
  EXPECT_EQ(std::get<zm::LineTo>(path->segments.back()).end, (zm::Point{0, 0}));
  // Under a transform every point moves.
  auto moved = hatch_boundary_path(square_path(), {2, 0, 0, 2, 5, 0});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->start, (zm::Point{5, 0}));
  // The first edge ends at (10, 0), which maps to 2 · 10 + 5 = 25 in x.
  EXPECT_EQ(std::get<zm::LineTo>(moved->segments[0]).end, (zm::Point{25, 0}));
}

TEST(HatchBoundaryPath, a_clockwise_quarter_arc_runs_from_minus_zero_to_minus_half_pi) {
  HatchEdge arc;
  arc.kind = HatchEdge::Kind::circular_arc;
  arc.radius = 2;
  arc.start_angle = 0;
  arc.end_angle = std::numbers::pi / 2;
  // Clockwise angles are negated: 0 to π/2 becomes -0 to -π/2, so the arc goes below the x axis.
  arc.counter_clockwise = false;
  HatchPath p;
  p.edges = {arc};
  auto path = hatch_boundary_path(p, zm::Affine::identity());
  ASSERT_TRUE(path);
  ASSERT_EQ(path->segments.size(), 1u);
  const auto& a = std::get<zm::ArcTo>(path->segments[0]);
  EXPECT_EQ(a.start_angle, 0.0);
  // The comparison above also accepts +0, so the sign bit is what proves that the start angle was
  // negated.
  EXPECT_TRUE(std::signbit(a.start_angle));
  EXPECT_DOUBLE_EQ(a.sweep_angle, -std::numbers::pi / 2);
  EXPECT_EQ(path->start, (zm::Point{2, 0}));
  EXPECT_NEAR(a.end.y, -2, 1e-12);  // clockwise from +x reaches −y
}

TEST(HatchBoundaryPath, an_elliptical_arc_uses_its_major_axis_and_ratio) {
  HatchEdge e;
  e.kind = HatchEdge::Kind::elliptical_arc;
  e.start = {1, 1};  // centre
  e.end = {4, 0};    // major axis
  e.minor_to_major = 0.5;
  e.start_angle = 0;
  e.end_angle = std::numbers::pi;
  e.counter_clockwise = true;
  HatchPath p;
  p.edges = {e};
  auto path = hatch_boundary_path(p, zm::Affine::identity());
  ASSERT_TRUE(path);
  const auto& a = std::get<zm::ArcTo>(path->segments[0]);
  EXPECT_EQ(a.axis_u, (zm::Point{4, 0}));
  // The minor axis is the major axis turned a quarter turn to the left and multiplied by the
  // ratio: (4, 0) becomes (0, 4), then (0, 2).
  EXPECT_EQ(a.axis_v, (zm::Point{0, 2}));
  // At angle 0 the arc starts at the centre plus the major axis, (1, 1) + (4, 0).
  EXPECT_EQ(path->start, (zm::Point{5, 1}));
}

TEST(HatchBoundaryPath, a_bulged_polyline_segment_becomes_a_half_circle) {
  HatchPath p;
  p.flags = 2;
  p.closed = true;
  p.vertices = {{0, 0}, {2, 0}, {2, 2}};
  // A bulge is the tangent of a quarter of the arc's angle, so 1 means 4 · atan(1) = π. Over the
  // side from (0, 0) to (2, 0) that is a half circle around (1, 0); the two zero bulges stay
  // straight.
  p.bulges = {1, 0, 0};
  auto path = hatch_boundary_path(p, zm::Affine::identity());
  ASSERT_TRUE(path);
  int arcs = 0;
  for (const auto& s : path->segments) {
    if (const auto* a = std::get_if<zm::ArcTo>(&s)) {
      ++arcs;
      EXPECT_NEAR(a->center.x, 1, 1e-12);
      EXPECT_NEAR(a->center.y, 0, 1e-12);
      EXPECT_NEAR(a->sweep_angle, std::numbers::pi, 1e-12);
      EXPECT_NEAR(a->end.x, 2, 1e-12);
    }
  }
  EXPECT_EQ(arcs, 1);
  EXPECT_EQ(path->start, (zm::Point{0, 0}));
}

TEST(HatchBoundaryPath, a_spline_edge_is_walked_through_its_samples) {
  HatchEdge s;
  s.kind = HatchEdge::Kind::spline;
  // A degree 1 spline with two control points is a straight line, which makes the last sample
  // predictable: it must hit (1, 0) exactly.
  s.degree = 1;
  s.knots = {0, 0, 1, 1};
  s.control_points = {{0, 0}, {1, 0}};
  HatchPath p;
  p.edges = {s};
  auto path = hatch_boundary_path(p, zm::Affine::identity());
  ASSERT_TRUE(path);
  EXPECT_EQ(path->segments.size(), 96u);
  EXPECT_EQ(std::get<zm::LineTo>(path->segments.back()).end, (zm::Point{1, 0}));
}

TEST(HatchBoundaryPath, an_empty_boundary_or_a_lone_point_gives_nothing) {
  EXPECT_FALSE(hatch_boundary_path(HatchPath{}, zm::Affine::identity()));
  HatchPath point;
  point.flags = 2;
  point.vertices = {{1, 1}};
  EXPECT_FALSE(hatch_boundary_path(point, zm::Affine::identity()));
}

TEST(FlattenHatchLoop, arcs_give_32_points_per_radian_and_other_geometry_none) {
  zm::Path path;
  path.start = {1, 0};
  // The arc is a quarter of the unit circle, given as start angle, sweep, centre, the two axes and
  // the end point.
  path.segments = {zm::ArcTo{0, std::numbers::pi / 2, {0, 0}, {1, 0}, {0, 1}, {0, 1}}, zm::LineTo{{0, 0}},
                   zm::CubicTo{{1, 1}, {2, 2}, {3, 3}}};
  auto loop = flatten_hatch_loop(path);
  ASSERT_TRUE(loop);
  // The start point comes first, then 51 arc points, then the end of the line. The cubic adds
  // none, which is why the last point is (0, 0) and not (3, 3).
  ASSERT_EQ(loop->size(), 1u + 51u + 1u);  // ceil(π/2 · 32) = 51
  EXPECT_NEAR((*loop)[51].x, 0, 1e-15);
  EXPECT_NEAR((*loop)[51].y, 1, 1e-15);
  EXPECT_EQ(loop->back(), (zm::Point{0, 0}));
  EXPECT_FALSE(flatten_hatch_loop(zm::Line{{0, 0}, {1, 1}}));
}

}  // namespace
}  // namespace korvaine::document
