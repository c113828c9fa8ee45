#include "apps/korvaine/src/document/face_unification.h"

#include <unordered_map>
#include <utility>

namespace korvaine::document {

namespace {

// Corner key (N present, N, K, T present, T); "absent" is stored as a value past every u32 so
// that it can never collide with a real index.
struct CornerKey {
  std::uint64_t normal;
  std::uint64_t position;
  std::uint64_t texcoord;
  bool operator==(const CornerKey&) const = default;
};

constexpr std::uint64_t absent_index = std::uint64_t{1} << 32;

struct CornerKeyHash {
  std::size_t operator()(const CornerKey& k) const {
    std::uint64_t h = k.position * 0x9E3779B97F4A7C15ull;
    h ^= (k.normal + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2));
    h ^= (k.texcoord * 0xC2B2AE3D27D4EB4Full + (h << 6) + (h >> 2));
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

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
  std::unordered_map<CornerKey, std::uint32_t, CornerKeyHash> vertex_of;
  vertex_of.reserve(corner_count);

  for (std::size_t i = 0; i < corner_count; ++i) {
    const std::uint64_t k = corners[i];
    const CornerKey key{has_normals ? normal_indices[i] : absent_index, k,
                        has_texcoords ? texcoord_indices[i] : absent_index};
    if (auto found = vertex_of.find(key); found != vertex_of.end()) {
      indices.push_back(found->second);
      continue;
    }
    if (3 * k + 3 > old_positions.size()) {
      return base::make_error("position index is out of bounds");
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
      const std::uint64_t n = key.normal;
      if (3 * n + 3 > old_normals.size()) return base::make_error("normal index is out of bounds");
      normals.insert(normals.end(), old_normals.begin() + 3 * n, old_normals.begin() + 3 * n + 3);
    }
    if (has_texcoords) {
      const std::uint64_t t = key.texcoord;
      if (2 * t + 2 > old_texcoords.size()) {
        return base::make_error("texture-coordinate index is out of bounds");
      }
      texcoords.insert(texcoords.end(), old_texcoords.begin() + 2 * t,
                       old_texcoords.begin() + 2 * t + 2);
    }
    vertex_of.emplace(key, vertex);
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
