// Geometry routines over an FbxScene: applying its matrices, triangulating faces, the face-corner
// topology of a mesh and the mapping of face corners to shared normal slots. Pure functions over
// values the caller owns; safe from any thread; none can fail.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "formats/fbx/fbx_scene.h"

namespace korvaine::fbx {

Vec3 transform_position(const Matrix4& matrix, const Vec3& point);
Vec3 transform_direction(const Matrix4& matrix, const Vec3& direction);  // no translation
// The inverse transpose of the upper 3×3 (zeros when it is singular), translation dropped.
Matrix4 normal_matrix(const Matrix4& matrix);
Matrix4 multiply(const Matrix4& a, const Matrix4& b);
// The inverse of an affine matrix; the identity when it is singular.
Matrix4 inverse(const Matrix4& matrix);
double determinant3(const Matrix4& matrix);

// Triangles of one face as face-corner indices, three per triangle, written to `out` (which is
// cleared): n - 2 triangles for every face of n >= 3 corners (ear clipping in the face's plane,
// a fan where no ear is left), none for fewer. Returns the triangle count.
std::uint32_t triangulate_face(std::vector<std::uint32_t>& out, const FbxMesh& mesh,
                               const FbxFace& face);

// One entry per face corner: the previous and next corner of its face, the corner of the
// opposite face that runs the same edge the other way (or none), and the corner's face.
inline constexpr std::uint32_t no_corner = 0xFFFFFFFFu;
struct FbxTopoEdge {
  std::uint32_t prev = no_corner;
  std::uint32_t next = no_corner;
  std::uint32_t twin = no_corner;
  std::uint32_t face = 0;
  bool smooth = false;  // the edge from this corner to `next` is smooth
};
std::vector<FbxTopoEdge> compute_topology(const FbxMesh& mesh);

// Normal slots per face corner: corners of one control point share a slot when they are joined
// across edges that are smooth (marked smooth by the file's smoothing, or every edge when
// `assume_smooth` is set and the file stores no smoothing). Returns the slot count; `slots`
// gets one entry per corner.
std::uint32_t generate_normal_mapping(std::vector<std::uint32_t>& slots, const FbxMesh& mesh,
                                      std::span<const FbxTopoEdge> topology, bool assume_smooth);
// The same, computing the topology only when some edge can be smooth: a mesh that stores no
// smoothing, without `assume_smooth`, gives every corner a slot of its own.
std::uint32_t generate_normal_mapping(std::vector<std::uint32_t>& slots, const FbxMesh& mesh, bool assume_smooth);

// Area-weighted face normals summed per slot and normalised (a zero sum gives (0, 0, 1)), over
// the given positions (one per control point).
FbxValues<3> compute_normals(const FbxMesh& mesh, const FbxValues<3>& positions,
                                  std::span<const std::uint32_t> slots, std::uint32_t slot_count);

}  // namespace korvaine::fbx
