#include "apps/korvaine/src/document/obj_triangulation/obj_triangulation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace korvaine::document {
namespace {

struct FaceMesh {
  std::vector<double> positions;
  std::vector<std::uint32_t> indices;
  std::vector<std::uint32_t> face_arities;
  std::vector<std::uint32_t> normal_indices;
  std::vector<std::uint32_t> texcoord_indices;
};

// One polygon face over the given points, corners 0..n-1.
FaceMesh polygon(const std::vector<Point3>& points) {
  FaceMesh mesh;
  for (std::size_t i = 0; i < points.size(); ++i) {
    mesh.positions.insert(mesh.positions.end(), {points[i].x, points[i].y, points[i].z});
    mesh.indices.push_back(static_cast<std::uint32_t>(i));
  }
  mesh.face_arities.push_back(static_cast<std::uint32_t>(points.size()));
  return mesh;
}

// Signed area of a triangle projected on the plane with the given normal.
double oriented_area(const FaceMesh& mesh, std::size_t t, Point3 normal) {
  auto at = [&](std::size_t k) {
    std::uint32_t i = mesh.indices[3 * t + k];
    return Point3{mesh.positions[3 * i], mesh.positions[3 * i + 1], mesh.positions[3 * i + 2]};
  };
  Point3 a = at(0), b = at(1), c = at(2);
  Point3 u{b.x - a.x, b.y - a.y, b.z - a.z}, v{c.x - a.x, c.y - a.y, c.z - a.z};
  Point3 n{u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x};
  return 0.5 * (n.x * normal.x + n.y * normal.y + n.z * normal.z);
}

TEST(ObjTriangulation, small_faces_fans_and_ears) {
  struct Case {
    std::string name;
    std::vector<Point3> points;
    std::vector<std::uint32_t> expected;
  };
  const std::vector<Case> cases = {
      {"convex quad", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {0, 1, 2, 0, 2, 3}},
      {"convex pentagon",
       {{0, 0, 0}, {2, 0, 0}, {3, 1, 0}, {1, 3, 0}, {-1, 1, 0}},
       {0, 1, 2, 0, 2, 3, 0, 3, 4}},
      {"pentagon with a collinear corner",
       {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}},
       {4, 0, 1, 4, 1, 2, 2, 3, 4}},
      {"all corners on one line", {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}}, {}},
      {"coincident corners", {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}}, {}},
      {"bow-tie", {{0, 0, 0}, {1, 1, 0}, {1, 0, 0}, {0, 1, 0}}, {}},
  };
  for (const Case& c : cases) {
    FaceMesh mesh = polygon(c.points);
    auto result = triangulate_obj_polygon(mesh);
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
    EXPECT_EQ(mesh.indices, c.expected) << c.name;
    EXPECT_TRUE(mesh.face_arities.empty()) << c.name;
  }
}

TEST(ObjTriangulation, l_shaped_hexagon_keeps_its_winding_in_every_plane) {
  // An L in 2D: (0,0) (2,0) (2,1) (1,1) (1,2) (0,2), area 3.
  const double l_shape[6][2] = {{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}};
  struct Plane {
    const char* name;
    int u_axis, v_axis;
    bool reversed;
    Point3 normal;  // u × v for the unreversed winding
  };
  const Plane planes[] = {
      {"XY", 0, 1, false, {0, 0, 1}}, {"XZ", 0, 2, false, {0, -1, 0}},
      {"YZ", 1, 2, false, {1, 0, 0}}, {"XY reversed", 0, 1, true, {0, 0, -1}},
      {"XZ reversed", 0, 2, true, {0, 1, 0}},
  };
  for (const Plane& plane : planes) {
    std::vector<Point3> points;
    for (int i = 0; i < 6; ++i) {
      int k = plane.reversed ? 5 - i : i;
      double c[3] = {0, 0, 0};
      c[plane.u_axis] = l_shape[k][0];
      c[plane.v_axis] = l_shape[k][1];
      points.push_back({c[0], c[1], c[2]});
    }
    FaceMesh mesh = polygon(points);
    ASSERT_TRUE(triangulate_obj_polygon(mesh).ok()) << plane.name;
    ASSERT_EQ(mesh.indices.size(), 12u) << plane.name;
    double total = 0;
    for (std::size_t t = 0; t < 4; ++t) {
      double area = oriented_area(mesh, t, plane.normal);
      EXPECT_GT(area, 0) << plane.name << " triangle " << t;
      total += area;
    }
    EXPECT_NEAR(total, 3.0, 1e-12) << plane.name;
  }
}

TEST(ObjTriangulation, lines_points_and_index_lists) {
  FaceMesh mesh;
  mesh.positions = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
  mesh.indices = {0, 1, /*point*/ 2, /*quad*/ 0, 1, 2, 3};
  mesh.face_arities = {2, 1, 0, 4};
  mesh.normal_indices = {5, 6, 7, 8, 9, 10, 11};
  ASSERT_TRUE(triangulate_obj_polygon(mesh).ok());
  EXPECT_EQ(mesh.indices, (std::vector<std::uint32_t>{0, 1, 1, 0, 1, 2, 0, 2, 3}));
  EXPECT_EQ(mesh.normal_indices, (std::vector<std::uint32_t>{5, 6, 6, 8, 9, 10, 8, 10, 11}));
  EXPECT_TRUE(mesh.texcoord_indices.empty());

  FaceMesh untouched;
  untouched.indices = {0, 1, 2, 3};  // not a multiple of 3, but already "triangles"
  ASSERT_TRUE(triangulate_obj_polygon(untouched).ok());
  EXPECT_EQ(untouched.indices.size(), 4u);
}

TEST(ObjTriangulation, errors) {
  struct Case {
    std::string name;
    FaceMesh mesh;
    std::string error;
  };
  FaceMesh square = polygon({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}});
  auto with = [&](auto edit) {
    FaceMesh m = square;
    edit(m);
    return m;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {"short normal list",
       with([](FaceMesh& m) {
         m.normal_indices = {0, 0, 0};
         m.texcoord_indices = {0};
       }),
       "normal indices do not match the face corners"},
      {"short texcoord list", with([](FaceMesh& m) { m.texcoord_indices = {0}; }),
       "texture-coordinate indices do not match the face corners"},
      {"arities past the corners", with([](FaceMesh& m) { m.face_arities = {5}; }),
       "incomplete OBJ face"},
      {"corners left over", with([](FaceMesh& m) { m.face_arities = {3}; }),
       "incomplete OBJ face arities"},
      {"index without position", with([](FaceMesh& m) { m.indices[2] = 4; }),
       "OBJ face index out of range"},
      {"non-finite corner", with([&](FaceMesh& m) { m.positions[4] = nan; }),
       "non-finite OBJ face position"},
  };
  for (Case c : cases) {
    auto result = triangulate_obj_polygon(c.mesh);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
}

TEST(ObjTriangulation, bridged_holes_triangulate_and_uncuttable_faces_are_left_out) {
  // A 4 × 4 square with a 2 × 2 hole, the hole bridged to the outline: corners (0,0) and
  // (1,1) appear twice in the ring. The triangles cover the area between the two, 12.
  FaceMesh bridged = polygon({{0, 0, 0}, {4, 0, 0}, {4, 4, 0}, {0, 4, 0}, {0, 0, 0},
                              {1, 1, 0}, {1, 3, 0}, {3, 3, 0}, {3, 1, 0}, {1, 1, 0}});
  auto kept = triangulate_obj_polygon(bridged);
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_EQ(*kept, 0u);
  ASSERT_EQ(bridged.indices.size(), 3u * 8);
  double area = 0;
  for (std::size_t t = 0; t < 8; ++t) {
    double a = oriented_area(bridged, t, {0, 0, 1});
    EXPECT_GT(a, 0) << "triangle " << t;
    area += a;
  }
  EXPECT_NEAR(area, 12.0, 1e-12);

  // A self-intersecting face between two triangles: the face goes, the triangles stay.
  FaceMesh mixed = polygon({{0, 2, 0}, {3, 2, 0}, {3, 1, 0}, {2, 0, 0}, {2, 4, 0}});
  mixed.indices.insert(mixed.indices.begin(), {0, 1, 2});
  mixed.indices.insert(mixed.indices.end(), {0, 1, 2});
  mixed.face_arities = {3, 5, 3};
  auto skipped = triangulate_obj_polygon(mixed);
  ASSERT_TRUE(skipped.ok()) << skipped.error();
  EXPECT_EQ(*skipped, 1u);
  EXPECT_EQ(mixed.indices, (std::vector<std::uint32_t>{0, 1, 2, 0, 1, 2}));
}

TEST(ObjTriangulation, triangle_limit_counts_before_any_work) {
  FaceMesh at_limit;
  at_limit.face_arities.assign(static_cast<std::size_t>(obj_triangle_safety_limit), 0);
  ASSERT_TRUE(triangulate_obj_polygon(at_limit).ok());  // zero-corner faces count one each
  FaceMesh over;
  over.face_arities.assign(static_cast<std::size_t>(obj_triangle_safety_limit), 0);
  over.face_arities.push_back(1);
  auto result = triangulate_obj_polygon(over);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "OBJ triangulation exceeds the triangle safety limit");
}

}  // namespace
}  // namespace korvaine::document
