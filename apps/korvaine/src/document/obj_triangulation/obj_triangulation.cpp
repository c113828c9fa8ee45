#include "apps/korvaine/src/document/obj_triangulation/obj_triangulation.h"

#include <cmath>
#include <limits>
#include <utility>

namespace korvaine::document {
namespace {

using base::make_error;

struct Point2 {
  double u, v;
};

double cross(Point2 a, Point2 b) { return a.u * b.v - a.v * b.u; }
Point2 sub(Point2 a, Point2 b) { return {a.u - b.u, a.v - b.v}; }
bool same_point(Point2 a, Point2 b) { return a.u == b.u && a.v == b.v; }

constexpr const char* no_ear_text =
    "cannot triangulate OBJ polygon (invalid or self-intersecting boundary)";
constexpr const char* work_limit_text = "OBJ polygon triangulation work limit exceeded";

}  // namespace

base::Result<std::vector<Point3>> collect_face_positions(std::span<const std::uint32_t> corners,
                                                         const std::vector<double>& positions) {
  std::vector<Point3> out;
  out.reserve(corners.size());
  for (std::uint32_t index : corners) {
    std::uint64_t end = 3ull * index + 3;
    if (end > positions.size()) return make_error("OBJ face index out of range");
    Point3 p{positions[end - 3], positions[end - 2], positions[end - 1]};
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) {
      return make_error("non-finite OBJ face position");
    }
    out.push_back(p);
  }
  return out;
}

base::Result<std::vector<std::uint32_t>> triangulate_polygon_corners(std::span<const Point3> q) {
  const std::size_t n = q.size();
  std::vector<std::uint32_t> triangles;
  if (n < 3) return triangles;

  // Translate so the first corner is the origin, then take the Newell normal.
  std::vector<Point3> t(n);
  for (std::size_t i = 0; i < n; ++i) t[i] = {q[i].x - q[0].x, q[i].y - q[0].y, q[i].z - q[0].z};
  double nx = 0, ny = 0, nz = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Point3& a = t[i];
    const Point3& b = t[(i + 1) % n];
    nx += a.y * b.z - a.z * b.y;
    ny += a.z * b.x - b.z * a.x;
    nz += a.x * b.y - a.y * b.x;
  }
  const double normal[3] = {nx, ny, nz};
  int axis = std::abs(ny) < std::abs(nx) ? 0 : 1;
  if (!(std::abs(nz) < std::abs(normal[axis]))) axis = 2;

  // Project onto the plane of the other two axes, keeping the orientation.
  std::vector<Point2> p(n);
  double extent = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double c[3] = {t[i].x, t[i].y, t[i].z};
    p[i] = {c[(axis + 1) % 3], c[(axis + 2) % 3]};
    if (std::abs(p[i].u) > extent) extent = std::abs(p[i].u);  // NaN never compares greater
    if (std::abs(p[i].v) > extent) extent = std::abs(p[i].v);
  }
  const double tol = 1e-12 * extent * extent;
  const double dominant = normal[axis];
  if (!(std::abs(dominant) > tol)) return triangles;  // degenerate: no triangle, no error
  const double s = dominant > 0 ? 1.0 : -1.0;

  bool convex = true;
  for (std::size_t i = 0; i < n && convex; ++i) {
    Point2 a = p[i], b = p[(i + 1) % n], c = p[(i + 2) % n];
    convex = s * cross(sub(b, a), sub(c, a)) > tol;
  }
  if (convex) {
    triangles.reserve(3 * (n - 2));
    for (std::size_t k = 2; k < n; ++k) {
      triangles.insert(triangles.end(), {0u, static_cast<std::uint32_t>(k - 1),
                                         static_cast<std::uint32_t>(k)});
    }
    return triangles;
  }

  std::vector<std::uint32_t> remaining(n);
  for (std::size_t i = 0; i < n; ++i) remaining[i] = static_cast<std::uint32_t>(i);
  std::uint64_t budget = obj_polygon_work_limit;
  while (remaining.size() > 3) {
    const std::size_t r = remaining.size();
    bool removed = false;
    for (std::size_t k = 0; k < r && !removed; ++k) {
      if (budget == 0) return make_error(work_limit_text);
      --budget;
      std::uint32_t prev = remaining[(k + r - 1) % r], cur = remaining[k],
                    next = remaining[(k + 1) % r];
      double area = s * cross(sub(p[cur], p[prev]), sub(p[next], p[prev]));
      if (area < -tol) {
        if (k + 1 == r) return make_error(no_ear_text);
        continue;
      }
      if (std::abs(area) <= tol) {
        remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(k));
        removed = true;
        break;
      }
      bool blocked = false;
      for (std::uint32_t other : remaining) {
        if (budget == 0) return make_error(work_limit_text);
        --budget;
        if (other == prev || other == cur || other == next) continue;
        // A corner repeated elsewhere in the ring (a hole bridged to its outline) touches
        // the ear without being inside it.
        if (same_point(p[other], p[prev]) || same_point(p[other], p[cur]) ||
            same_point(p[other], p[next])) {
          continue;
        }
        double e1 = s * cross(sub(p[cur], p[prev]), sub(p[other], p[prev]));
        double e2 = s * cross(sub(p[next], p[cur]), sub(p[other], p[cur]));
        double e3 = s * cross(sub(p[prev], p[next]), sub(p[other], p[next]));
        if (e1 >= -tol && e2 >= -tol && e3 >= -tol) {
          blocked = true;
          break;
        }
      }
      if (blocked) {
        if (budget == 0) return make_error(work_limit_text);
        --budget;
        if (k + 1 == r) return make_error(no_ear_text);
        continue;
      }
      triangles.insert(triangles.end(), {prev, cur, next});
      remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(k));
      removed = true;
    }
    if (!removed) return make_error(no_ear_text);
  }
  if (remaining.size() == 3) triangles.insert(triangles.end(), remaining.begin(), remaining.end());
  return triangles;
}

base::Result<std::uint64_t> triangulate_obj_polygon(FaceMeshLists mesh) {
  if (mesh.face_arities.empty()) return std::uint64_t{0};

  std::uint64_t counted = 0;
  for (std::uint32_t arity : mesh.face_arities) {
    std::uint64_t add = arity > 2 ? arity - 2u : 1u;
    if (counted > std::numeric_limits<std::uint64_t>::max() - add) {
      return make_error("OBJ triangle count overflow");
    }
    counted += add;
  }
  if (counted > obj_triangle_safety_limit) {
    return make_error("OBJ triangulation exceeds the triangle safety limit");
  }

  std::vector<std::uint32_t> positions_in = std::move(mesh.indices);
  std::vector<std::uint32_t> normals_in = std::move(mesh.normal_indices);
  std::vector<std::uint32_t> texcoords_in = std::move(mesh.texcoord_indices);
  mesh.indices.clear();
  mesh.normal_indices.clear();
  mesh.texcoord_indices.clear();
  if (!normals_in.empty() && normals_in.size() != positions_in.size()) {
    return make_error("normal indices do not match the face corners");
  }
  if (!texcoords_in.empty() && texcoords_in.size() != positions_in.size()) {
    return make_error("texture-coordinate indices do not match the face corners");
  }

  std::vector<std::uint32_t> positions_out, normals_out, texcoords_out;
  positions_out.reserve(3 * counted);
  if (!normals_in.empty()) normals_out.reserve(3 * counted);
  if (!texcoords_in.empty()) texcoords_out.reserve(3 * counted);

  static constexpr std::uint32_t line_corners[] = {0, 1, 1};
  static constexpr std::uint32_t triangle_corners[] = {0, 1, 2};
  std::uint64_t offset = 0;
  std::uint64_t skipped = 0;
  std::vector<std::uint32_t> polygon;
  for (std::uint32_t arity : mesh.face_arities) {
    if (offset + arity > positions_in.size()) return make_error("incomplete OBJ face");
    std::span<const std::uint32_t> local;
    if (arity == 2) {
      local = line_corners;
    } else if (arity == 3) {
      local = triangle_corners;
    } else if (arity >= 4) {
      std::span<const std::uint32_t> corners(positions_in.data() + offset, arity);
      auto points = collect_face_positions(corners, mesh.positions);
      if (!points) return std::move(points).take_error();
      auto triangles = triangulate_polygon_corners(*points);
      if (triangles) {
        polygon = std::move(*triangles);
      } else {
        // A boundary the ear clipper cannot cut loses this face, not the file.
        polygon.clear();
        ++skipped;
      }
      local = polygon;
    }
    for (std::uint32_t c : local) {
      positions_out.push_back(positions_in[offset + c]);
      if (!normals_in.empty()) normals_out.push_back(normals_in[offset + c]);
      if (!texcoords_in.empty()) texcoords_out.push_back(texcoords_in[offset + c]);
    }
    offset += arity;
  }
  if (offset != positions_in.size()) return make_error("incomplete OBJ face arities");

  mesh.indices = std::move(positions_out);
  mesh.normal_indices = std::move(normals_out);
  mesh.texcoord_indices = std::move(texcoords_out);
  mesh.face_arities.clear();
  return skipped;
}

std::string untriangulated_faces_text(std::string_view subject, std::uint64_t faces) {
  return std::string(subject) + ": " + std::to_string(faces) + (faces == 1 ? " face" : " faces") +
         " could not be triangulated and " + (faces == 1 ? "was" : "were") + " left out";
}

}  // namespace korvaine::document
