/*
 * Checks the geometry helpers on small hand-built meshes whose answers can be worked out on paper.
 * Most tests start from polygon_mesh, which lays the faces' corners out one after another, and
 * corner numbers in the expectations count along that list. Triangulation is judged by signed
 * area, topology by which corners are paired as twins. The fold test carries its result forward:
 * topology feeds the normal mapping, and the slots from that mapping feed the normals.
 */
#include "formats/fbx/fbx_geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

namespace korvaine::fbx {
namespace {

FbxMesh polygon_mesh(std::vector<Vec3> points, std::vector<std::vector<std::uint32_t>> faces) {
  FbxMesh mesh;
  for (const Vec3& p : points) mesh.vertex_position.values.push_back(p);
  for (const auto& face : faces) {
    // Stores the face's first corner and its corner count, so this must run before the face's
    // indices are added. For faces {0, 1, 2, 3} and {1, 4, 5, 2} the first corners are 0 and 4.
    mesh.faces.push_back({static_cast<std::uint32_t>(mesh.vertex_position.indices.size()),
                          static_cast<std::uint32_t>(face.size())});
    for (std::uint32_t v : face) mesh.vertex_position.indices.push_back(v);
  }
  mesh.num_indices = mesh.vertex_position.indices.size();
  mesh.face_hole.assign(mesh.faces.size(), false);
  return mesh;
}

struct TriangulationCase {
  std::string name;
  std::vector<Vec3> points;
  std::vector<std::uint32_t> face;
};

class FbxTriangulation : public ::testing::TestWithParam<TriangulationCase> {};

TEST_P(FbxTriangulation, gives_n_minus_two_triangles_of_the_faces_corners) {
  const auto& c = GetParam();
  FbxMesh mesh = polygon_mesh(c.points, {c.face});
  std::vector<std::uint32_t> out;
  std::uint32_t count = triangulate_face(out, mesh, mesh.faces[0]);
  ASSERT_EQ(count, c.face.size() - 2);
  ASSERT_EQ(out.size(), 3 * count);
  // The output numbers corners within the face, not control points of the mesh.
  for (std::uint32_t i : out) EXPECT_LT(i, c.face.size());
  // Non-degenerate polygons are covered exactly: the triangle areas add up to the polygon's.
  auto area = [&](std::uint32_t a, std::uint32_t b, std::uint32_t d) {
    const Vec3 &p = c.points[c.face[a]], &q = c.points[c.face[b]], &r = c.points[c.face[d]];
    // Signed area in the XY plane, positive when counter-clockwise; z is ignored, so the test
    // polygons must lie flat.
    return ((q[0] - p[0]) * (r[1] - p[1]) - (q[1] - p[1]) * (r[0] - p[0])) / 2;
  };
  double sum = 0, polygon = 0;
  for (std::size_t t = 0; t < out.size(); t += 3) {
    double a = area(out[t], out[t + 1], out[t + 2]);
    EXPECT_GE(a, -1e-12) << "triangle " << t / 3 << " is flipped";
    sum += a;
  }
  // A fan from corner 0 gives the true area even for a concave face, because its signed parts
  // cancel. For concave_quad they are -0.9 and 2, together 1.1.
  for (std::uint32_t k = 1; k + 1 < c.face.size(); ++k) polygon += area(0, k, k + 1);
  EXPECT_NEAR(sum, polygon, 1e-12);
}

// concave_quad has its inward corner second, so a plain fan from the first corner would flip a
// triangle. repeated_corner has four corners on three points and must still give two triangles,
// one of them with no area.
INSTANTIATE_TEST_SUITE_P(
    All, FbxTriangulation,
    ::testing::Values(
        TriangulationCase{"triangle", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2}},
        TriangulationCase{"convex_quad", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {0, 1, 2, 3}},
        TriangulationCase{"concave_quad", {{0, 0, 0}, {2, 0, 0}, {1, 0.2, 0}, {1, 2, 0}}, {1, 2, 3, 0}},
        TriangulationCase{"concave_hexagon", {{0, 0, 0}, {3, 0, 0}, {3, 3, 0}, {2, 3, 0}, {2, 1, 0}, {0, 1, 0}}, {0, 1, 2, 3, 4, 5}},
        TriangulationCase{"repeated_corner", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}, {0, 1, 1, 2}}),
    [](const auto& info) { return info.param.name; });

TEST(FbxTopology, pairs_the_shared_edge_and_maps_normals_by_smoothing) {
  // Two quads folded along the edge 1-2.
  FbxMesh mesh = polygon_mesh({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {2, 0, 1}, {2, 1, 1}},
                              {{0, 1, 2, 3}, {1, 4, 5, 2}});
  auto topology = compute_topology(mesh);
  ASSERT_EQ(topology.size(), 8u);
  EXPECT_EQ(topology[1].twin, 7u);  // 1→2 in the first face, 2→1 in the second
  EXPECT_EQ(topology[7].twin, 1u);
  EXPECT_EQ(topology[0].twin, no_corner);
  EXPECT_EQ(topology[5].face, 1u);

  std::vector<std::uint32_t> slots;
  // The mapping from the topology, checked against the one that computes the topology itself
  // only when it needs it.
  auto mapped = [&](bool assume_smooth) {
    // Refills slots on each call, so the checks that follow see the mapping of the latest call.
    const std::uint32_t count = generate_normal_mapping(slots, mesh, compute_topology(mesh), assume_smooth);
    std::vector<std::uint32_t> alone;
    EXPECT_EQ(generate_normal_mapping(alone, mesh, assume_smooth), count);
    EXPECT_EQ(alone, slots);
    return count;
  };
  EXPECT_EQ(mapped(false), 8u);  // no smoothing stored
  // The eight corners share slots in pairs at the two ends of the fold, which leaves six.
  EXPECT_EQ(mapped(true), 6u);
  EXPECT_EQ(slots[1], slots[4]);  // control point 1 in both faces
  EXPECT_EQ(slots[2], slots[7]);

  mesh.face_smoothing = {true, false};  // smoothing by face: an edge is smooth between two smooth faces
  EXPECT_EQ(mapped(true), 8u);
  mesh.face_smoothing = {true, true};
  EXPECT_EQ(mapped(false), 6u);
  // Cleared so that the edge flags below are the only smoothing stored.
  mesh.face_smoothing = {};

  mesh.edges.corners = {0, 1, 2, 3, 5, 6, 7};
  mesh.edges.edge_smooth = {false, false, false, false, false, false, false};
  EXPECT_EQ(mapped(true), 8u);  // the file says hard
  // Entry 1 belongs to corner 1, whose edge 1→2 is the fold.
  mesh.edges.edge_smooth[1] = true;
  EXPECT_EQ(mapped(false), 6u);

  // Needs the six slots left by the smooth mapping just above; the count passed here has to match
  // it.
  auto normals = compute_normals(mesh, mesh.vertex_position.values, slots, 6);
  const Vec3& shared = normals[slots[1]];
  // Area-weighted: the flat face (area 1) adds (0, 0, 1), the folded one (area √2) adds
  // (-1, 0, 1); the sum normalised is (-1, 0, 2) / √5.
  EXPECT_NEAR(shared[0], -1 / std::sqrt(5.0), 1e-12);
  EXPECT_NEAR(shared[2], 2 / std::sqrt(5.0), 1e-12);
  EXPECT_EQ(normals[slots[0]], (Vec3{0, 0, 1}));
}

TEST(FbxTopology, pairs_every_spoke_of_a_fan_around_a_shared_centre) {
  // Triangles around control point 0, more than a handful sharing it; each spoke 0-k is run
  // once each way, and the rim edges have no twin.
  constexpr std::uint32_t spokes = 40;
  std::vector<Vec3> points{{0, 0, 0}};
  std::vector<std::vector<std::uint32_t>> faces;
  for (std::uint32_t k = 0; k < spokes; ++k) {
    const double a = 6.283185307179586 * k / spokes;
    points.push_back({std::cos(a), std::sin(a), 0});
    // The modulo closes the fan: face 39 is {0, 40, 1}.
    faces.push_back({0, 1 + k, 1 + (k + 1) % spokes});
  }
  FbxMesh mesh = polygon_mesh(points, faces);
  const auto topology = compute_topology(mesh);
  for (std::uint32_t f = 0; f < spokes; ++f) {
    const std::uint32_t c = 3 * f;
    // The twin is the third corner of the face before. Adding spokes - 1 avoids going below zero
    // in unsigned arithmetic: face 0 pairs with corner 3 * 39 + 2 = 119.
    EXPECT_EQ(topology[c].twin, 3 * ((f + spokes - 1) % spokes) + 2) << "spoke from the centre in face " << f;
    EXPECT_EQ(topology[c + 1].twin, no_corner) << "rim of face " << f;
    EXPECT_EQ(topology[c + 2].twin, 3 * ((f + 1) % spokes)) << "spoke to the centre in face " << f;
    EXPECT_EQ(topology[c].prev, c + 2);
    EXPECT_EQ(topology[c + 2].next, c);
  }
}

TEST(FbxMatrices, normal_matrix_is_the_inverse_transpose) {
  Matrix4 scale;
  // The shift of 7 must vanish from the normal matrix, since normals are directions, but the round
  // trip through inverse() has to undo it.
  scale.at(0, 0) = 2, scale.at(1, 1) = 4, scale.at(2, 2) = 0.5, scale.at(0, 3) = 7;
  Matrix4 n = normal_matrix(scale);
  EXPECT_DOUBLE_EQ(n.at(0, 0), 0.5);
  EXPECT_DOUBLE_EQ(n.at(1, 1), 0.25);
  EXPECT_DOUBLE_EQ(n.at(2, 2), 2);
  EXPECT_DOUBLE_EQ(n.at(0, 3), 0);
  Matrix4 flat;
  // A zero scale on Z leaves no inverse, and the expected result is zero even on X, where the
  // scale is intact.
  flat.at(2, 2) = 0;
  EXPECT_EQ(normal_matrix(flat).at(0, 0), 0);
  Vec3 back = transform_position(inverse(scale), transform_position(scale, {1, 2, 3}));
  EXPECT_NEAR(back[0], 1, 1e-12);
  EXPECT_NEAR(back[1], 2, 1e-12);
  EXPECT_NEAR(back[2], 3, 1e-12);
}

}  // namespace
}  // namespace korvaine::fbx
