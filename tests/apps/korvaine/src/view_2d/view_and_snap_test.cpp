/*
 * Checks the mapping between drawing units and view points, and the snapping built on it. The
 * mapping tests start from one view whose scale is 1, so distances in the drawing can be read as
 * points on screen. The snap tests wrap raw shapes in a drawing item and pass it to the two
 * builders: one gives the vertices a pointer can snap to, the other the chords that stand in for
 * lines and curves, each tagged with the id of its curve.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "apps/korvaine/src/view_2d/snap_geometry.h"
#include "libs/geometry2d/spline_flattening.h"
#include "apps/korvaine/src/view_2d/view_mapping.h"

namespace korvaine::geometry {
namespace {

namespace zm = geometry2d;
constexpr double pi = std::numbers::pi;

// A 148 × 148 view over a 100 × 100 drawing: scale exactly 1 point per unit at zoom 1.
ViewMapping2d unit_mapping() {
  ViewMapping2d m;
  // The fit keeps 48 points of each dimension free as margin, so the scale is (148 − 48) / 100 =
  // 1.
  m.view = {0, 0, 148, 148};
  m.extents = {0, 0, 100, 100};
  return m;
}

TEST(ViewMapping, scale_mapping_and_inverse) {
  ViewMapping2d m = unit_mapping();
  EXPECT_FLOAT_EQ(world_to_view_scale(m.view, m.extents, 1.0f), 1.0f);
  EXPECT_FLOAT_EQ(world_to_view_scale(m.view, m.extents, 2.5f), 2.5f);
  // Degenerate extents and a view smaller than the margin still give a finite positive scale.
  const float degenerate = world_to_view_scale({0, 0, 10, 10}, {5, 5, 5, 5}, 1.0f);
  EXPECT_TRUE(std::isfinite(degenerate) && degenerate > 0);

  m.zoom = 2.0f;
  m.pan = {10.0f, -4.0f};
  // The drawing's centre lands on the view's centre (74, 74) moved by the pan, giving (84, 70);
  // the zoom does not multiply the pan. The next point is 10 right and 20 up from there, so at
  // scale 2 it lands at (84 + 20, 70 − 40) = (104, 30).
  const ScreenPoint centre = world_to_screen_2d({50, 50}, m);
  EXPECT_FLOAT_EQ(centre[0], 84.0f);
  EXPECT_FLOAT_EQ(centre[1], 70.0f);
  const ScreenPoint corner = world_to_screen_2d({60, 70}, m);  // y up becomes y down
  EXPECT_FLOAT_EQ(corner[0], 104.0f);
  EXPECT_FLOAT_EQ(corner[1], 30.0f);
  const Point back = screen_to_world_2d(corner, m);
  EXPECT_NEAR(back.x, 60, 1e-9);
  EXPECT_NEAR(back.y, 70, 1e-9);
}

TEST(ViewMapping, snap_radius_is_ten_points_inclusive) {
  const ViewMapping2d m = unit_mapping();
  const ScreenPoint pointer = world_to_screen_2d({50, 50}, m);
  struct Case {
    double dx;
    bool candidate;
  };
  // One unit is one point here, so each offset is also the distance on screen. The pair 10.0 and
  // 10.5 pins the limit as inclusive, and −10.5 shows that the sign does not matter.
  const Case cases[] = {{0, true}, {9.99, true}, {10.0, true}, {10.5, false}, {-10.5, false}};
  for (const Case& c : cases) {
    const auto d2 = squared_distance_within_snap_radius(pointer, {50 + c.dx, 50}, m);
    EXPECT_EQ(d2.has_value(), c.candidate) << c.dx;
    if (d2) {
      // The result is a squared distance in points, for example about 99.8 for an offset of 9.99.
      EXPECT_NEAR(*d2, c.dx * c.dx, 1e-3);
    }
    const auto vertex = snap_vertex_candidate(pointer, m, {50, 50 + c.dx});
    EXPECT_EQ(vertex.has_value(), c.candidate);
    if (vertex) {
      EXPECT_EQ(vertex->vertex, (Point{50, 50 + c.dx}));
    }
  }
}

// All shapes go into a single item, so tests of curve ids see them count on from one shape to the
// next.
std::vector<DrawingItem> items_of(std::vector<zm::NativeGeometry> geometry) {
  std::vector<DrawingItem> items;
  items.push_back(zm::new_drawing_item("", std::move(geometry), {}));
  return items;
}

TEST(SnapGeometry, vertices_sorted_deduplicated_and_filtered) {
  const auto vertices = collect_snap_geometry(items_of({
      zm::Line{{3, 1}, {1, 2}},
      zm::Arc{{0, 0}, 1, 90, 90},
      zm::EllipticalArc{{0, 0}, {5, 0}, {0, 5}, 0, 2 * pi, true},  // closed: no vertices
      zm::Polyline{{{1, 2}, {NAN, 0}, {1, 1}}, {}, false},
      zm::Spline{{{7, 7}, {8, 8}, {9, 9}}, {}, {}, 2, false, true},  // periodic: none
      zm::Path{{zm::LineTo{{3, 1}}, zm::CubicTo{{0, 9}, {0, 9}, {4, 4}}}, {2, 2}, false},
  }));
  // Order is by x, then by y. The shapes offer nine finite vertices, and (3, 1) and (1, 2) each
  // occur twice, which leaves seven. The point with a NaN coordinate is dropped without losing its
  // neighbours, and the cubic adds its end (4, 4) but not its control points.
  const std::vector<Point> expected = {{-1, 0}, {0, 1}, {1, 1}, {1, 2}, {2, 2}, {3, 1}, {4, 4}};
  ASSERT_EQ(vertices.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(vertices[i].x, expected[i].x, 1e-12) << i;
    EXPECT_NEAR(vertices[i].y, expected[i].y, 1e-12) << i;
  }
}

TEST(SnapGeometry, chord_counts_and_curve_ids) {
  struct Case {
    const char* name;
    zm::NativeGeometry geometry;
    double scale;
    std::size_t chords;
  };
  // The arc counts match the curve's length in points, rounded up and held between 8 and 4096:
  // radius 10 at scale 1 is 62.8 points long, so 63 chords, and the bulge of radius 1 at scale 10
  // is 31.4, so 32.
  const Case cases[] = {
      {"circle radius 10", zm::Arc{{0, 0}, 10, 0, 360}, 1, 63},
      {"circle radius 0.5 gets the minimum", zm::Arc{{0, 0}, 0.5, 0, 360}, 1, 8},
      {"huge circle is capped", zm::Arc{{0, 0}, 1000, 0, 360}, 100, 4096},
      {"half-circle bulge", zm::Polyline{{{0, 0}, {2, 0}}, {1.0}, false}, 10, 32},
      {"closed ellipse sweep below a turn adds its closing chord",
       zm::EllipticalArc{{0, 0}, {1, 0}, {0, 1}, 0, pi, true}, 1, 9},
      {"closed full ellipse adds none", zm::EllipticalArc{{0, 0}, {1, 0}, {0, 1}, 0, 2 * pi, true},
       1, 8},
      {"quadratic", zm::Path{{zm::QuadraticTo{{1, 1}, {2, 0}}}, {0, 0}, false}, 0.1, 2},
      {"line with equal ends adds nothing", zm::Line{{1, 1}, {1, 1}}, 1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(build_snap_segments(items_of({c.geometry}), c.scale).size(), c.chords) << c.name;
  }

  // The half-circle bulge runs through (1, −1); every chord of a curve shares its id; polyline
  // segments and path elements count up; a closed path's closing chord takes the next id.
  const auto bulge =
      build_snap_segments(items_of({zm::Polyline{{{0, 0}, {2, 0}}, {1.0}, false}}), 1);
  ASSERT_EQ(bulge.size(), 8u);
  // Eight equal chords cover the half circle, so the fourth one ends at its middle.
  EXPECT_NEAR(bulge[3].p1.x, 1, 1e-12);
  EXPECT_NEAR(bulge[3].p1.y, -1, 1e-12);

  const auto segments = build_snap_segments(
      items_of({zm::Line{{0, 0}, {1, 0}}, zm::Arc{{0, 0}, 1, 0, 90},
                zm::Polyline{{{0, 0}, {1, 0}, {1, 1}}, {}, true},
                zm::Path{{zm::LineTo{{5, 0}}, zm::LineTo{{5, 5}}}, {0, 0}, true}}),
      1);
  std::vector<std::uint64_t> ids;
  for (const SnapSegment& s : segments) {
    // Only neighbouring repeats are merged, so an id that came back after another curve would
    // appear twice and fail the comparison. The expected ids are 0 for the line, 1 for the arc, 2
    // to 4 for the closed triangle, 5 and 6 for the path's lines and 7 for its closing chord.
    if (ids.empty() || ids.back() != s.curve_id) ids.push_back(s.curve_id);
  }
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(segments.back().p1, (Point{0, 0}));
  EXPECT_EQ(segments.front().bounds, (Extents2d{0, 0, 1, 0}));
}

}  // namespace
}  // namespace korvaine::geometry
