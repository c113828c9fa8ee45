/*
 * Checks the merging of separate position, normal and texture-coordinate indices into one index
 * per corner. The call rewrites the mesh in place and returns, for each new vertex, the old
 * position it came from. The tests therefore compare against a freshly built mesh or literal
 * values, covering merged and split vertices, dropped data and the order in which errors are
 * reported.
 */
#include "apps/korvaine/src/document/face_unification.h"

#include <gtest/gtest.h>

#include <set>

namespace korvaine::document {
namespace {

// A cube: 8 positions, 6 face normals, 12 triangles; each corner indexes its position and its
// face's normal separately.
Mesh3d separate_index_cube() {
  Mesh3d mesh;
  // The bits of i are the coordinates: corner 6 is binary 110 and lies at (0, 1, 1).
  for (int i = 0; i < 8; ++i) {
    mesh.positions.insert(mesh.positions.end(),
                          {double(i & 1), double((i >> 1) & 1), double((i >> 2) & 1)});
  }
  mesh.normals = {-1, 0, 0, 1, 0, 0, 0, -1, 0, 0, 1, 0, 0, 0, -1, 0, 0, 1};
  // Row f must lie on the side that normal f points to. Row 0 holds the even corners, those with x
  // = 0, and normal 0 is (-1, 0, 0).
  const std::uint32_t faces[6][4] = {{0, 2, 6, 4}, {1, 5, 7, 3}, {0, 4, 5, 1},
                                     {2, 3, 7, 6}, {0, 1, 3, 2}, {4, 6, 7, 5}};
  for (std::uint32_t f = 0; f < 6; ++f) {
    // Splits each quad along its 0-2 diagonal into two triangles, giving 6 × 6 = 36 corners that
    // share one normal per face.
    for (std::uint32_t corner : {0, 1, 2, 0, 2, 3}) {
      mesh.indices.push_back(faces[f][corner]);
      mesh.normal_indices.push_back(f);
    }
  }
  return mesh;
}

// Each of the 8 corners meets 3 faces with different normals, so there are 24 distinct pairs and
// 24 × 3 = 72 numbers in both arrays. The 36 corners and the face arities keep their counts.
TEST(FaceUnification, cube_gets_24_vertices_with_sources_0_to_7) {
  Mesh3d mesh = separate_index_cube();
  mesh.face_arities = std::vector<std::uint32_t>(12, 3);
  auto sources = unify_face_indices(mesh);
  ASSERT_TRUE(sources.ok()) << sources.error();
  EXPECT_EQ(sources->size(), 24u);
  EXPECT_EQ(std::set<std::uint32_t>(sources->begin(), sources->end()).size(), 8u);
  for (std::uint32_t s : *sources) EXPECT_LT(s, 8u);
  EXPECT_EQ(mesh.positions.size(), 72u);
  EXPECT_EQ(mesh.normals.size(), 72u);
  EXPECT_EQ(mesh.indices.size(), 36u);
  EXPECT_TRUE(mesh.normal_indices.empty());
  EXPECT_EQ(mesh.face_arities.size(), 12u);
  // Every unified vertex carries its source position and its face normal.
  const Mesh3d original = separate_index_cube();
  // Corners keep their order, so corner c of the result can be checked against corner c of the
  // original.
  for (std::size_t c = 0; c < mesh.indices.size(); ++c) {
    const std::uint32_t v = mesh.indices[c];
    for (int a = 0; a < 3; ++a) {
      EXPECT_EQ(mesh.positions[3 * v + a], original.positions[3 * original.indices[c] + a]);
      EXPECT_EQ(mesh.normals[3 * v + a], original.normals[3 * original.normal_indices[c] + a]);
    }
  }
}

TEST(FaceUnification, shared_pairs_texcoords_colours_and_unused_positions) {
  Mesh3d mesh;
  mesh.positions = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 9, 9, 9};  // position 4 is never used
  // Five positions would need 15 numbers, and only 3 are given.
  mesh.vertex_colors = {1, 0, 0};                                  // too short: dropped
  mesh.texcoords = {0, 0, 1, 0, 1, 1, 0, 1};
  mesh.indices = {0, 1, 2, 0, 2, 3};
  mesh.texcoord_indices = {0, 1, 2, 0, 2, 3};
  auto sources = unify_face_indices(mesh);
  ASSERT_TRUE(sources.ok());
  // New vertices are numbered in order of first use. Corners 3 and 4 repeat pairs already seen and
  // reuse vertices 0 and 2.
  EXPECT_EQ(*sources, (std::vector<std::uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(mesh.indices, (std::vector<std::uint32_t>{0, 1, 2, 0, 2, 3}));
  EXPECT_EQ(mesh.texcoords.size(), 8u);
  EXPECT_TRUE(mesh.vertex_colors.empty());
  EXPECT_TRUE(mesh.normals.empty());

  // Same position, different normals: two vertices with equal positions; colours of the right
  // length follow their positions.
  Mesh3d split;
  split.positions = {5, 6, 7};
  split.vertex_colors = {0.5, 0.25, 1};
  split.normals = {0, 0, 1, 0, 1, 0};
  split.indices = {0, 0};
  split.normal_indices = {0, 1};
  ASSERT_TRUE(unify_face_indices(split).ok());
  EXPECT_EQ(split.positions, (std::vector<double>{5, 6, 7, 5, 6, 7}));
  EXPECT_EQ(split.vertex_colors, (std::vector<double>{0.5, 0.25, 1, 0.5, 0.25, 1}));
  EXPECT_EQ(split.indices, (std::vector<std::uint32_t>{0, 1}));
}

// The first case has six corners but five normal indices and one texture-coordinate index. Both
// lengths are wrong, and the normal message must win.
TEST(FaceUnification, errors_in_precedence_order) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> indices, normal_indices, texcoord_indices;
    const char* error;
  };
  const Case cases[] = {
      {"normal length first",
       {0, 0, 0, 0, 0, 0},
       {0, 0, 0, 0, 0},
       {0},
       "normal indices do not match the face corners"},
      {"texcoord length",
       {0, 0, 0},
       {},
       {0, 0},
       "texture-coordinate indices do not match the face corners"},
      {"position past the end", {10}, {}, {}, "position index is out of bounds"},
      {"normal past the end", {0}, {1}, {}, "normal index is out of bounds"},
      {"texcoord past the end", {0}, {}, {1}, "texture-coordinate index is out of bounds"},
  };
  for (const Case& c : cases) {
    Mesh3d mesh;
    // Index 10 is the first one past the end here, as 1 is for the single normal and the single
    // texture coordinate below. An empty index list is no length mismatch, which lets the later
    // cases reach the bounds checks.
    mesh.positions.assign(30, 0.0);  // ten positions
    mesh.normals = {0, 0, 1};
    mesh.texcoords = {0, 0};
    mesh.indices = c.indices;
    mesh.normal_indices = c.normal_indices;
    mesh.texcoord_indices = c.texcoord_indices;
    EXPECT_EQ(unify_face_indices_or_error(mesh), std::optional<std::string>(c.error)) << c.name;
  }
  // With no error the wrapper returns an empty optional, and normals are not required.
  Mesh3d fine;
  fine.positions = {0, 0, 0};
  fine.indices = {0, 0, 0};
  EXPECT_EQ(unify_face_indices_or_error(fine), std::nullopt);
}

}  // namespace
}  // namespace korvaine::document
