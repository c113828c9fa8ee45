#include "apps/korvaine/src/document/face_unification.h"

#include <utility>

namespace korvaine::document {

namespace {

// Vertices made so far for one source position: a singly linked list per position, so a
// lookup compares only the few (normal, texture coordinate) pairs that share the position and
// never hashes. Within one mesh the presence of normal and texture-coordinate indices is the
// same for every corner, so the pair alone completes the corner key.
struct VertexNode {
  std::uint32_t normal;
  std::uint32_t texcoord;
  std::uint32_t vertex;
  std::uint32_t next;
};

constexpr std::uint32_t no_node = 0xFFFFFFFFu;

// 3 × (2^32 − 1) + 2: once the new positions hold more values, the next vertex index would not
// fit in 32 bits.
constexpr std::uint64_t max_position_values = 12'884'901'887ull;

}  // namespace

base::Result<std::vector<std::uint32_t>> unify_face_indices(Mesh3d& mesh) {
  const std::size_t corner_count = mesh.indices.size();
  if (!mesh.normal_indices.empty() && mesh.normal_indices.size() != corner_count) {
    return base::make_error("normal indices do not match the face corners");
  }
  if (!mesh.texcoord_indices.empty() && mesh.texcoord_indices.size() != corner_count) {
    return base::make_error("texture-coordinate indices do not match the face corners");
  }

  const std::vector<double> old_positions = std::move(mesh.positions);
  const std::vector<double> old_colors = std::move(mesh.vertex_colors);
  const std::vector<double> old_normals = std::move(mesh.normals);
  const std::vector<double> old_texcoords = std::move(mesh.texcoords);
  const std::vector<std::uint32_t> corners = std::move(mesh.indices);
  const std::vector<std::uint32_t> normal_indices = std::move(mesh.normal_indices);
  const std::vector<std::uint32_t> texcoord_indices = std::move(mesh.texcoord_indices);
  mesh.positions.clear();
  mesh.vertex_colors.clear();
  mesh.normals.clear();
  mesh.texcoords.clear();
  mesh.indices.clear();
  mesh.normal_indices.clear();
  mesh.texcoord_indices.clear();

  const bool use_colors = old_colors.size() == old_positions.size();
  const bool has_normals = !normal_indices.empty();
  const bool has_texcoords = !texcoord_indices.empty();

  std::vector<double> positions, colors, normals, texcoords;
  std::vector<std::uint32_t> indices, sources;
  indices.reserve(corner_count);
  // A corner whose position index is out of range can never have been inserted, so checking
  // the range first keeps the order of the checks.
  const std::uint64_t position_count = old_positions.size() / 3;
  std::vector<std::uint32_t> first_node(position_count, no_node);
  std::vector<VertexNode> nodes;

  for (std::size_t i = 0; i < corner_count; ++i) {
    const std::uint64_t k = corners[i];
    if (k >= position_count) return base::make_error("position index is out of bounds");
    const std::uint32_t n = has_normals ? normal_indices[i] : 0;
    const std::uint32_t t = has_texcoords ? texcoord_indices[i] : 0;
    std::uint32_t found = no_node;
    for (std::uint32_t node = first_node[k]; node != no_node; node = nodes[node].next) {
      if (nodes[node].normal == n && nodes[node].texcoord == t) {
        found = nodes[node].vertex;
        break;
      }
    }
    if (found != no_node) {
      indices.push_back(found);
      continue;
    }
    if (positions.size() > max_position_values) {
      return base::make_error("unified vertex count exceeds u32");
    }
    const auto vertex = static_cast<std::uint32_t>(positions.size() / 3);
    positions.insert(positions.end(), old_positions.begin() + 3 * k,
                     old_positions.begin() + 3 * k + 3);
    if (use_colors) {
      colors.insert(colors.end(), old_colors.begin() + 3 * k, old_colors.begin() + 3 * k + 3);
    }
    if (has_normals) {
      if (3ull * n + 3 > old_normals.size()) return base::make_error("normal index is out of bounds");
      normals.insert(normals.end(), old_normals.begin() + 3ull * n, old_normals.begin() + 3ull * n + 3);
    }
    if (has_texcoords) {
      if (2ull * t + 2 > old_texcoords.size()) {
        return base::make_error("texture-coordinate index is out of bounds");
      }
      texcoords.insert(texcoords.end(), old_texcoords.begin() + 2ull * t,
                       old_texcoords.begin() + 2ull * t + 2);
    }
    nodes.push_back({n, t, vertex, first_node[k]});
    first_node[k] = static_cast<std::uint32_t>(nodes.size() - 1);
    sources.push_back(static_cast<std::uint32_t>(k));
    indices.push_back(vertex);
  }

  mesh.positions = std::move(positions);
  mesh.vertex_colors = std::move(colors);
  mesh.normals = std::move(normals);
  mesh.texcoords = std::move(texcoords);
  mesh.indices = std::move(indices);
  return sources;
}

std::optional<std::string> unify_face_indices_or_error(Mesh3d& mesh) {
  auto result = unify_face_indices(mesh);
  if (result.ok()) return std::nullopt;
  return result.error();
}

}  // namespace korvaine::document
