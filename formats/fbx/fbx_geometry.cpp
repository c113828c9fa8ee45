#include "formats/fbx/fbx_geometry.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace korvaine::fbx {

Vec3 transform_position(const Matrix4& a, const Vec3& p) {
  return {a.at(0, 0) * p[0] + a.at(0, 1) * p[1] + a.at(0, 2) * p[2] + a.at(0, 3),
          a.at(1, 0) * p[0] + a.at(1, 1) * p[1] + a.at(1, 2) * p[2] + a.at(1, 3),
          a.at(2, 0) * p[0] + a.at(2, 1) * p[1] + a.at(2, 2) * p[2] + a.at(2, 3)};
}

Vec3 transform_direction(const Matrix4& a, const Vec3& d) {
  return {a.at(0, 0) * d[0] + a.at(0, 1) * d[1] + a.at(0, 2) * d[2],
          a.at(1, 0) * d[0] + a.at(1, 1) * d[1] + a.at(1, 2) * d[2],
          a.at(2, 0) * d[0] + a.at(2, 1) * d[1] + a.at(2, 2) * d[2]};
}

Matrix4 multiply(const Matrix4& a, const Matrix4& b) {
  Matrix4 r;
  for (int row = 0; row < 4; ++row) {
    for (int col = 0; col < 4; ++col) {
      double sum = 0.0;
      for (int k = 0; k < 4; ++k) sum += a.at(row, k) * b.at(k, col);
      r.at(row, col) = sum;
    }
  }
  return r;
}

double determinant3(const Matrix4& a) {
  return a.at(0, 0) * (a.at(1, 1) * a.at(2, 2) - a.at(1, 2) * a.at(2, 1)) -
         a.at(0, 1) * (a.at(1, 0) * a.at(2, 2) - a.at(1, 2) * a.at(2, 0)) +
         a.at(0, 2) * (a.at(1, 0) * a.at(2, 1) - a.at(1, 1) * a.at(2, 0));
}

namespace {
// Cofactor-based inverse of the upper 3×3; false when singular.
bool inverse3(const Matrix4& a, double out[3][3]) {
  double det = determinant3(a);
  if (!std::isfinite(det) || std::fabs(det) < 1e-300) return false;
  double inv = 1.0 / det;
  out[0][0] = (a.at(1, 1) * a.at(2, 2) - a.at(1, 2) * a.at(2, 1)) * inv;
  out[0][1] = (a.at(0, 2) * a.at(2, 1) - a.at(0, 1) * a.at(2, 2)) * inv;
  out[0][2] = (a.at(0, 1) * a.at(1, 2) - a.at(0, 2) * a.at(1, 1)) * inv;
  out[1][0] = (a.at(1, 2) * a.at(2, 0) - a.at(1, 0) * a.at(2, 2)) * inv;
  out[1][1] = (a.at(0, 0) * a.at(2, 2) - a.at(0, 2) * a.at(2, 0)) * inv;
  out[1][2] = (a.at(0, 2) * a.at(1, 0) - a.at(0, 0) * a.at(1, 2)) * inv;
  out[2][0] = (a.at(1, 0) * a.at(2, 1) - a.at(1, 1) * a.at(2, 0)) * inv;
  out[2][1] = (a.at(0, 1) * a.at(2, 0) - a.at(0, 0) * a.at(2, 1)) * inv;
  out[2][2] = (a.at(0, 0) * a.at(1, 1) - a.at(0, 1) * a.at(1, 0)) * inv;
  return true;
}
}  // namespace

Matrix4 inverse(const Matrix4& a) {
  double r[3][3];
  if (!inverse3(a, r)) return Matrix4{};
  Matrix4 out;
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) out.at(row, col) = r[row][col];
  }
  for (int row = 0; row < 3; ++row) {
    out.at(row, 3) = -(r[row][0] * a.at(0, 3) + r[row][1] * a.at(1, 3) + r[row][2] * a.at(2, 3));
  }
  return out;
}

Matrix4 normal_matrix(const Matrix4& a) {
  double r[3][3];
  Matrix4 out;
  if (!inverse3(a, r)) {
    for (int row = 0; row < 3; ++row) {
      for (int col = 0; col < 3; ++col) out.at(row, col) = 0.0;
    }
    return out;
  }
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) out.at(row, col) = r[col][row];
  }
  return out;
}

namespace {

Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

Vec3 newell_normal(const FbxMesh& mesh, const FbxFace& face, const FbxValues<3>& positions) {
  Vec3 n{0, 0, 0};
  const auto& idx = mesh.vertex_position.indices;
  for (std::uint32_t k = 0; k < face.num_indices; ++k) {
    const Vec3 a = positions[idx[face.index_begin + k]];
    const Vec3 b = positions[idx[face.index_begin + (k + 1) % face.num_indices]];
    n[0] += (a[1] - b[1]) * (a[2] + b[2]);
    n[1] += (a[2] - b[2]) * (a[0] + b[0]);
    n[2] += (a[0] - b[0]) * (a[1] + b[1]);
  }
  return n;
}

}  // namespace

std::uint32_t triangulate_face(std::vector<std::uint32_t>& out, const FbxMesh& mesh,
                               const FbxFace& face) {
  out.clear();
  const std::uint32_t n = face.num_indices;
  if (n < 3) return 0;
  const std::uint32_t b = face.index_begin;
  if (n == 3) {
    out.insert(out.end(), {b, b + 1, b + 2});
    return 1;
  }
  const auto& idx = mesh.vertex_position.indices;
  const auto& pos = mesh.vertex_position.values;
  auto point = [&](std::uint32_t k) { return pos[idx[b + k]]; };
  if (n == 4) {
    // Split along the diagonal whose two triangles both face the quad's way (its normal is the
    // cross product of the diagonals); prefer 0-2.
    Vec3 p0 = point(0), p1 = point(1), p2 = point(2), p3 = point(3);
    Vec3 normal = cross(sub(p2, p0), sub(p3, p1));
    bool a_ok = dot(cross(sub(p1, p0), sub(p2, p0)), normal) >= 0 &&
                dot(cross(sub(p2, p0), sub(p3, p0)), normal) >= 0;
    if (a_ok) {
      out.insert(out.end(), {b, b + 1, b + 2, b, b + 2, b + 3});
    } else {
      out.insert(out.end(), {b + 1, b + 2, b + 3, b + 1, b + 3, b});
    }
    return 2;
  }
  // Project onto the plane most perpendicular to the normal and clip ears.
  Vec3 normal = newell_normal(mesh, face, pos);
  int drop = 2;
  if (std::fabs(normal[0]) > std::fabs(normal[1]) && std::fabs(normal[0]) > std::fabs(normal[2])) {
    drop = 0;
  } else if (std::fabs(normal[1]) > std::fabs(normal[2])) {
    drop = 1;
  }
  int ax = drop == 0 ? 1 : 0, ay = drop == 2 ? 1 : 2;
  double sign = normal[drop] >= 0 ? 1.0 : -1.0;
  if (drop == 1) sign = -sign;  // (z, x) keeps the orientation of (x, z) reversed
  std::vector<std::uint32_t> ring(n);
  std::iota(ring.begin(), ring.end(), 0u);
  auto xy = [&](std::uint32_t k) {
    Vec3 p = point(k);
    return std::array<double, 2>{p[ax], p[ay]};
  };
  auto area2 = [&](std::uint32_t a, std::uint32_t c, std::uint32_t d) {
    auto pa = xy(a), pc = xy(c), pd = xy(d);
    return sign * ((pc[0] - pa[0]) * (pd[1] - pa[1]) - (pc[1] - pa[1]) * (pd[0] - pa[0]));
  };
  std::uint32_t triangles = 0;
  while (ring.size() > 3) {
    std::size_t m = ring.size();
    std::size_t ear = m;
    for (std::size_t k = 0; k < m && ear == m; ++k) {
      std::uint32_t a = ring[(k + m - 1) % m], c = ring[k], d = ring[(k + 1) % m];
      if (area2(a, c, d) <= 0) continue;
      bool empty = true;
      for (std::size_t j = 0; j < m && empty; ++j) {
        std::uint32_t q = ring[j];
        if (q == a || q == c || q == d) continue;
        if (area2(a, c, q) >= 0 && area2(c, d, q) >= 0 && area2(d, a, q) >= 0) empty = false;
      }
      if (empty) ear = k;
    }
    if (ear == m) ear = 1 % m;  // degenerate or self-intersecting: clip anyway
    std::uint32_t a = ring[(ear + m - 1) % m], c = ring[ear], d = ring[(ear + 1) % m];
    out.insert(out.end(), {b + a, b + c, b + d});
    ++triangles;
    ring.erase(ring.begin() + static_cast<std::ptrdiff_t>(ear));
  }
  out.insert(out.end(), {b + ring[0], b + ring[1], b + ring[2]});
  return triangles + 1;
}

std::vector<FbxTopoEdge> compute_topology(const FbxMesh& mesh) {
  std::vector<FbxTopoEdge> topo(mesh.num_indices);
  const auto& idx = mesh.vertex_position.indices;
  for (std::uint32_t f = 0; f < mesh.faces.size(); ++f) {
    const FbxFace& face = mesh.faces[f];
    const std::uint32_t last = face.index_begin + face.num_indices - 1;
    for (std::uint32_t c = face.index_begin; c <= last && face.num_indices > 0; ++c) {
      topo[c].face = f;
      topo[c].next = c == last ? face.index_begin : c + 1;
      topo[c].prev = c == face.index_begin ? last : c - 1;
    }
  }
  // Pair each directed edge with one running the other way: the corners of every undirected
  // edge (lower control point, higher control point) in ascending order of the pair and then
  // of the corner, grouped by the lower point with a counting pass and sorted within it.
  struct Key {
    std::uint32_t hi;
    std::uint32_t corner;
  };
  auto edge_of = [&](std::uint32_t c, std::uint32_t& lo, std::uint32_t& hi) {
    if (topo[c].next == no_corner || topo[c].next == c) return false;
    std::uint32_t a = idx[c], d = idx[topo[c].next];
    if (a == d) return false;
    lo = std::min(a, d), hi = std::max(a, d);
    return true;
  };
  std::size_t point_count = 0;
  for (std::uint32_t c = 0; c < topo.size(); ++c) point_count = std::max<std::size_t>(point_count, std::size_t{idx[c]} + 1);
  std::vector<std::uint32_t> start(point_count + 1, 0);
  std::uint32_t lo = 0, hi = 0;
  for (std::uint32_t c = 0; c < topo.size(); ++c) {
    if (edge_of(c, lo, hi)) ++start[lo + 1];
  }
  for (std::size_t p = 0; p < point_count; ++p) start[p + 1] += start[p];
  std::vector<Key> keys(start[point_count]);
  {
    std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
    for (std::uint32_t c = 0; c < topo.size(); ++c) {
      if (edge_of(c, lo, hi)) keys[fill[lo]++] = {hi, c};
    }
  }
  const auto by_hi = [](const Key& x, const Key& y) { return x.hi < y.hi; };
  for (std::size_t p = 0; p < point_count; ++p) {
    // Corners went in ascending, so a stable sort by the higher point keeps them so; the
    // groups are a handful of corners but for a fan's centre.
    const auto first = keys.begin() + start[p], last = keys.begin() + start[p + 1];
    if (last - first > 32) {
      std::stable_sort(first, last, by_hi);
    } else {
      for (auto at = first + (first != last); at < last; ++at) {
        const Key key = *at;
        auto hole = at;
        for (; hole != first && by_hi(key, *(hole - 1)); --hole) *hole = *(hole - 1);
        *hole = key;
      }
    }
    for (std::size_t s = start[p], group_end = start[p + 1]; s < group_end;) {
      std::size_t e = s;
      while (e < group_end && keys[e].hi == keys[s].hi) ++e;
      for (std::size_t i = s; i < e; ++i) {
        std::uint32_t c = keys[i].corner;
        if (topo[c].twin != no_corner) continue;
        for (std::size_t j = i + 1; j < e; ++j) {
          std::uint32_t d = keys[j].corner;
          if (topo[d].twin == no_corner && idx[c] == idx[topo[d].next]) {
            topo[c].twin = d;
            topo[d].twin = c;
            break;
          }
        }
      }
      s = e;
    }
  }
  // Smoothing as the file stores it.
  if (!mesh.edges.edge_smooth.empty()) {
    for (std::size_t e = 0; e < mesh.edges.corners.size(); ++e) {
      std::uint32_t c = mesh.edges.corners[e];
      if (!mesh.edges.edge_smooth[e]) continue;
      topo[c].smooth = true;
      if (topo[c].twin != no_corner) topo[topo[c].twin].smooth = true;
    }
  } else if (!mesh.face_smoothing.empty()) {
    for (std::uint32_t c = 0; c < topo.size(); ++c) {
      std::uint32_t t = topo[c].twin;
      topo[c].smooth = t != no_corner && mesh.face_smoothing[topo[c].face] &&
                       mesh.face_smoothing[topo[t].face];
    }
  }
  return topo;
}

std::uint32_t generate_normal_mapping(std::vector<std::uint32_t>& slots, const FbxMesh& mesh,
                                      std::span<const FbxTopoEdge> topo, bool assume_smooth) {
  bool stored = !mesh.edges.edge_smooth.empty() || !mesh.face_smoothing.empty();
  std::vector<std::uint32_t> parent(topo.size());
  std::iota(parent.begin(), parent.end(), 0u);
  auto find = [&](std::uint32_t x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  };
  auto unite = [&](std::uint32_t x, std::uint32_t y) {
    x = find(x), y = find(y);
    if (x != y) parent[std::max(x, y)] = std::min(x, y);
  };
  for (std::uint32_t c = 0; c < topo.size(); ++c) {
    std::uint32_t t = topo[c].twin;
    if (t == no_corner) continue;
    bool smooth = stored ? topo[c].smooth : assume_smooth;
    if (!smooth) continue;
    unite(c, topo[t].next);
    unite(topo[c].next, t);
  }
  slots.assign(topo.size(), 0);
  std::vector<std::uint32_t> number(topo.size(), no_corner);
  std::uint32_t count = 0;
  for (std::uint32_t c = 0; c < topo.size(); ++c) {
    std::uint32_t r = find(c);
    if (number[r] == no_corner) number[r] = count++;
    slots[c] = number[r];
  }
  return count;
}

std::uint32_t generate_normal_mapping(std::vector<std::uint32_t>& slots, const FbxMesh& mesh, bool assume_smooth) {
  const bool stored = !mesh.edges.edge_smooth.empty() || !mesh.face_smoothing.empty();
  if (stored || assume_smooth) return generate_normal_mapping(slots, mesh, compute_topology(mesh), assume_smooth);
  slots.resize(mesh.num_indices);
  std::iota(slots.begin(), slots.end(), 0u);
  return static_cast<std::uint32_t>(mesh.num_indices);
}

FbxValues<3> compute_normals(const FbxMesh& mesh, const FbxValues<3>& positions,
                             std::span<const std::uint32_t> slots, std::uint32_t slot_count) {
  std::vector<Vec3> sums(slot_count, Vec3{0, 0, 0});
  for (const FbxFace& face : mesh.faces) {
    if (face.num_indices < 3) continue;
    Vec3 n = newell_normal(mesh, face, positions);
    for (std::uint32_t k = 0; k < face.num_indices; ++k) {
      Vec3& s = sums[slots[face.index_begin + k]];
      s[0] += n[0], s[1] += n[1], s[2] += n[2];
    }
  }
  FbxValues<3> out;
  out.resize(slot_count);
  for (std::uint32_t k = 0; k < slot_count; ++k) {
    const Vec3& s = sums[k];
    double length = std::sqrt(dot(s, s));
    if (std::isfinite(length) && length > 1e-300) {
      out.set(k, {s[0] / length, s[1] / length, s[2] / length});
    } else {
      out.set(k, {0.0, 0.0, 1.0});
    }
  }
  return out;
}

}  // namespace korvaine::fbx
