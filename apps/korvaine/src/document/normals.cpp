#include "apps/korvaine/src/document/normals.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace korvaine::document {

namespace {

constexpr float tiny = 1.1920929e-7f;

}  // namespace

PositionKey PositionKey::of(const Vec3d& p) {
  PositionKey key;
  for (int c = 0; c < 3; ++c) key.bits[c] = std::bit_cast<std::uint64_t>(p[c] == 0.0 ? 0.0 : p[c]);
  return key;
}

std::size_t PositionKeyHash::operator()(const PositionKey& key) const {
  std::uint64_t h = 0xCBF29CE484222325ull;
  for (std::uint64_t b : key.bits) {
    h ^= b + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  }
  return static_cast<std::size_t>(h ^ (h >> 31));
}

void accumulate_normal(NormalAccumulator& normals, const Vec3d& position, const Vec3d& normal) {
  Vec3d& sum = normals[PositionKey::of(position)];
  for (int c = 0; c < 3; ++c) sum[c] += normal[c];
}

base::Result<std::vector<Vec3f>> smooth_vertex_normals(std::span<const double> positions,
                                                       const NormalAccumulator& normals) {
  std::vector<Vec3f> out;
  out.reserve(positions.size() / 3);
  for (std::size_t v = 0; v + 3 <= positions.size(); v += 3) {
    const auto found =
        normals.find(PositionKey::of({positions[v], positions[v + 1], positions[v + 2]}));
    if (found == normals.end()) return base::make_error("no entry found for key");
    const Vec3d& n = found->second;
    const double length =
        std::max(std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]), static_cast<double>(tiny));
    out.push_back({static_cast<float>(n[0] / length), static_cast<float>(n[1] / length),
                   static_cast<float>(n[2] / length)});
  }
  return out;
}

base::Result<LooseTriangleNormals> smooth_loose_triangle_normals(
    std::span<const double> first_positions, std::span<const LooseTriangle3d> triangles,
    std::span<const double> last_positions, const NormalAccumulator& normals,
    const std::function<void(std::uint32_t)>& progress) {
  LooseTriangleNormals out;
  auto first = smooth_vertex_normals(first_positions, normals);
  if (!first.ok()) return std::move(first).take_error();
  out.first = std::move(*first);
  const std::size_t n = triangles.size();
  out.triangle_corners.reserve(3 * n);
  for (std::size_t k = 0; k < n; ++k) {
    if (k % 8192 == 0 && progress) {
      progress(static_cast<std::uint32_t>(650 + 349 * k / std::max<std::size_t>(n, 1)));
    }
    const auto& c = triangles[k].corners;
    const double corners[9] = {c[0][0], c[0][1], c[0][2], c[1][0], c[1][1],
                               c[1][2], c[2][0], c[2][1], c[2][2]};
    auto smoothed = smooth_vertex_normals(corners, normals);
    if (!smoothed.ok()) return std::move(smoothed).take_error();
    out.triangle_corners.insert(out.triangle_corners.end(), smoothed->begin(), smoothed->end());
  }
  auto last = smooth_vertex_normals(last_positions, normals);
  if (!last.ok()) return std::move(last).take_error();
  out.last = std::move(*last);
  return out;
}

}  // namespace korvaine::document
