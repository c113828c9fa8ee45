// Face-index unification: turns a mesh whose face corners carry separate position, normal and
// texture-coordinate indices (OBJ, USD) into a mesh with one vertex per distinct corner
// combination, in first-use order, every attribute at that vertex's index.
// Pure function over a mesh the caller owns; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apps/korvaine/src/document/scene.h"
#include "libs/base/result.h"

namespace korvaine::document {

// On success the mesh holds unified positions, vertex colours (kept only when they had exactly
// as many values as the positions), normals, texture coordinates and indices, its two
// corner-index lists are empty and face_arities is unchanged; the result maps each new vertex to
// the position index it came from. On failure (one of "normal indices do not match the face
// corners", "texture-coordinate indices do not match the face corners", "position index is out
// of bounds", "normal index is out of bounds", "texture-coordinate index is out of bounds",
// "unified vertex count exceeds u32") the mesh's attribute lists are left emptied or partly
// rebuilt and the caller discards the mesh.
base::Result<std::vector<std::uint32_t>> unify_face_indices(Mesh3d& mesh);

// The same, discarding the source-index list.
std::optional<std::string> unify_face_indices_or_error(Mesh3d& mesh);

}  // namespace korvaine::document
