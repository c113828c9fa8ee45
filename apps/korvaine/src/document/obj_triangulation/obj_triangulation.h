// Triangulation of polygon meshes whose corners carry separate position, normal and
// texture-coordinate indices (the OBJ layout, shared by the COLLADA and USD importers).
// Two-corner faces become degenerate (a, b, b) "line" triangles, triangles pass through,
// strictly convex polygons become fans and the rest are ear-clipped in the projection plane
// of their Newell normal under a per-polygon work limit. Pure computation on the calling
// thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"

namespace korvaine::document {

// The fields of a face mesh that triangulation reads and rewrites. An empty `face_arities`
// means the corner lists already hold triangles.
struct FaceMeshLists {
  const std::vector<double>& positions;         // three per vertex
  std::vector<std::uint32_t>& indices;           // position index per corner
  std::vector<std::uint32_t>& face_arities;      // corners per face, faces in order
  std::vector<std::uint32_t>& normal_indices;    // one per corner, or empty
  std::vector<std::uint32_t>& texcoord_indices;  // one per corner, or empty
};

inline constexpr std::uint64_t obj_triangle_safety_limit = 20'000'000;
inline constexpr std::uint64_t obj_polygon_work_limit = 16'000'000;

// Rewrites the corner lists into three corners per triangle (faces in order, each face's
// triangles in the order produced) and empties the arity list. Empty normal or
// texture-coordinate lists stay empty. A polygon the ear clipper cannot cut (a
// self-intersecting boundary, or one past the work limit) is left out; the result is how many
// were. After a failure the caller abandons the mesh.
base::Result<std::uint64_t> triangulate_obj_polygon(FaceMeshLists mesh);

// The import diagnostic for faces left out: "<subject>: 2 faces could not be triangulated and
// were left out" ("1 face … was left out").
std::string untriangulated_faces_text(std::string_view subject, std::uint64_t faces);

template <class Mesh>
base::Result<std::uint64_t> triangulate_obj_polygon(Mesh& mesh) {
  return triangulate_obj_polygon(FaceMeshLists{mesh.positions, mesh.indices, mesh.face_arities,
                                               mesh.normal_indices, mesh.texcoord_indices});
}

struct Point3 {
  double x, y, z;
};

// The positions of one face's corners; fails with "OBJ face index out of range" or
// "non-finite OBJ face position" at the first offending corner.
base::Result<std::vector<Point3>> collect_face_positions(
    std::span<const std::uint32_t> corner_indices, const std::vector<double>& positions);

// Local triangles (triples of corner numbers 0..n-1) of one polygon of four or more corners.
// Degenerate polygons give none. Exposed for tests and for importers that triangulate
// polygons one at a time.
base::Result<std::vector<std::uint32_t>> triangulate_polygon_corners(std::span<const Point3> corners);

}  // namespace korvaine::document
