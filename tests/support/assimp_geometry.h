// The geometry assimp reads from a model file (triangle count, the vertices the triangles use,
// line segments and the world-space bounding box), for cross-checking an importer against it;
// and the comparison of two such readings within a relative tolerance. Test code only: link
// assimp.
#pragma once

#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <algorithm>
#include <array>
#include <assimp/Importer.hpp>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <string>

namespace korvaine::test_support {

struct GeometryFigures {
  std::uint64_t triangles = 0;
  std::uint64_t vertices = 0;  // used by triangles
  std::uint64_t segments = 0;
  std::array<double, 3> min{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::infinity()};
  std::array<double, 3> max{-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity()};

  void extend(const std::array<double, 3>& p) {
    for (int a = 0; a < 3; ++a) min[a] = std::min(min[a], p[a]), max[a] = std::max(max[a], p[a]);
  }
};

// How the peer's axes map onto the importer's: importer axis a is sign[a] × peer axis from[a].
struct AxisMap {
  std::array<int, 3> from{0, 1, 2};
  std::array<double, 3> sign{1, 1, 1};
};
// A Y-up peer against a Z-up importer: (x, y, z) becomes (x, -z, y).
inline constexpr AxisMap y_up_to_z_up{{0, 2, 1}, {1, -1, 1}};

namespace detail {
inline void add_node(const aiScene& scene, const aiNode& node, const aiMatrix4x4& parent, const AxisMap& axes,
                     GeometryFigures& out) {
  const aiMatrix4x4 world = parent * node.mTransformation;
  for (unsigned k = 0; k < node.mNumMeshes; ++k) {
    const aiMesh& mesh = *scene.mMeshes[node.mMeshes[k]];
    std::set<unsigned> used, placed;
    for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
      const aiFace& face = mesh.mFaces[f];
      if (face.mNumIndices == 2) ++out.segments;
      if (face.mNumIndices == 3) {
        ++out.triangles;
        for (unsigned i = 0; i < 3; ++i) used.insert(face.mIndices[i]);
      }
      if (face.mNumIndices >= 2) placed.insert(face.mIndices, face.mIndices + face.mNumIndices);
    }
    out.vertices += used.size();
    for (unsigned v : placed) {
      const aiVector3D p = world * mesh.mVertices[v];
      const std::array<double, 3> q{p.x, p.y, p.z};
      std::array<double, 3> mapped;
      for (int a = 0; a < 3; ++a) mapped[a] = axes.sign[a] * q[axes.from[a]];
      out.extend(mapped);
    }
  }
  for (unsigned c = 0; c < node.mNumChildren; ++c) add_node(scene, *node.mChildren[c], world, axes, out);
}
}  // namespace detail

// assimp's reading, triangulated and nothing else: one vertex per face corner, as it builds them.
inline std::optional<GeometryFigures> assimp_geometry(const std::filesystem::path& path, const AxisMap& axes,
                                                      std::string* error = nullptr) {
  Assimp::Importer importer;
  const aiScene* scene = importer.ReadFile(path.string(), aiProcess_Triangulate);
  if (!scene || !scene->mRootNode) {
    if (error) *error = importer.GetErrorString();
    return std::nullopt;
  }
  GeometryFigures out;
  detail::add_node(*scene, *scene->mRootNode, aiMatrix4x4(), axes, out);
  return out;
}

// Empty when the two agree: counts and every bound within `tolerance` of the larger value (of
// the box's diagonal, for the bounds); else what differs.
inline std::string geometry_differences(const GeometryFigures& ours, const GeometryFigures& theirs,
                                        double tolerance = 0.01) {
  std::ostringstream out;
  auto count = [&](const char* what, std::uint64_t a, std::uint64_t b) {
    const double larger = static_cast<double>(std::max(a, b));
    if (std::abs(static_cast<double>(a) - static_cast<double>(b)) > tolerance * larger) {
      out << what << ' ' << a << " against " << b << "; ";
    }
  };
  count("triangles", ours.triangles, theirs.triangles);
  count("vertices", ours.vertices, theirs.vertices);
  count("line segments", ours.segments, theirs.segments);
  double diagonal = 0;
  for (int a = 0; a < 3; ++a) diagonal += std::pow(std::max(ours.max[a], theirs.max[a]) - std::min(ours.min[a], theirs.min[a]), 2);
  diagonal = std::sqrt(diagonal);
  for (int a = 0; a < 3; ++a) {
    if (!(std::abs(ours.min[a] - theirs.min[a]) <= tolerance * diagonal) ||
        !(std::abs(ours.max[a] - theirs.max[a]) <= tolerance * diagonal)) {
      out << "axis " << a << " spans " << ours.min[a] << " to " << ours.max[a] << " against " << theirs.min[a] << " to "
          << theirs.max[a] << "; ";
    }
  }
  return out.str();
}

}  // namespace korvaine::test_support
