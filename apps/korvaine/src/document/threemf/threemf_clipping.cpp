// Lattice clipping: a closed convex untextured clipping mesh becomes a list of planes, each
// with the material of its faces; every closed beam shell is cut plane by plane and each
// opening closed by a fan in that plane's material.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "apps/korvaine/src/document/threemf/threemf_internal.h"

namespace korvaine::document::threemf_import {

namespace {

// Caps both the vertices and the triangles of the clipping mesh. The convexity check tests each
// vertex against the plane of each face, so the cost stops at 4096 * 4096 = 16,777,216 tests.
constexpr std::size_t max_clip_elements = 4096;
constexpr std::size_t max_planes = 64;
constexpr std::size_t max_shell_triangles = 4096;

Point3d sub(const Point3d& a, const Point3d& b) {
  return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
Point3d cross(const Point3d& a, const Point3d& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const Point3d& a, const Point3d& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// A key whose unsigned order is IEEE 754 total order.
std::uint64_t total_order_key(double value) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  // Negative values have all their bits flipped, so a larger magnitude gives a smaller key. Other
  // values get the top bit set, which puts them above the negatives. For example, -1.0 becomes
  // 0x400FFFFFFFFFFFFF and 1.0 becomes 0xBFF0000000000000; -0.0 lands directly below +0.0.
  return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

}  // namespace

// Turns each face into an outward unit normal and an offset, so that a point p is inside when
// dot(normal, p) <= offset for all the planes. clip_beams relies on that form. The winding of the
// input faces does not matter, because the vertex centroid decides which side is outside.
base::Result<ClipVolume3mf> clip_lattice_mesh(Build3mfContext& context, const std::string& part,
                                              const Model& model,
                                              const threemf::Object& clipping_object) {
  const threemf::Mesh& mesh = clipping_object.mesh;
  if (mesh.vertices.empty() || mesh.triangles.empty() || mesh.vertices.size() > max_clip_elements ||
      mesh.triangles.size() > max_clip_elements) {
    return base::make_error(
        "3MF lattice clipping mesh is empty or exceeds the convex clipping safety limit");
  }
  std::vector<Point3d> vertices;
  vertices.reserve(mesh.vertices.size());
  Point3d centroid{0, 0, 0};
  for (const auto& v : mesh.vertices) {
    const Point3d p{v[0], v[1], v[2]};
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) {
      return base::make_error("3MF clipping mesh contains non-finite coordinates");
    }
    vertices.push_back(p);
    for (int i = 0; i < 3; ++i) centroid[i] += p[i];
  }
  for (double& c : centroid) c /= static_cast<double>(vertices.size());
  double radius = 0.0;
  for (const Point3d& p : vertices) {
    const Point3d d = sub(p, centroid);
    radius = std::max(radius, std::sqrt(dot(d, d)));
  }
  ClipVolume3mf volume;
  // The tolerance grows with the mesh but never drops below 1e-9: a radius of 100 gives 1e-7, a
  // radius of 0.5 gives 1e-9. clip_beams reuses it to merge cut points.
  const double epsilon = std::max(radius * 1e-9, 1e-9);
  volume.epsilon = epsilon;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> edges;
  for (const threemf::Triangle& t : mesh.triangles) {
    for (std::uint32_t v : t.v) {
      if (v >= vertices.size())
        return base::make_error("3MF clipping triangle references a missing vertex");
    }
    const Point3d& k1 = vertices[t.v[0]];
    const Point3d m = cross(sub(vertices[t.v[1]], k1), sub(vertices[t.v[2]], k1));
    const double length = std::sqrt(dot(m, m));
    // The cross product's length is twice the face's area, hence the squared tolerance. The test
    // must come before the division below, which a zero length would break.
    if (length <= epsilon * epsilon)
      return base::make_error("3MF clipping mesh contains a degenerate face");
    Point3d n{m[0] / length, m[1] / length, m[2] / length};
    double delta = dot(n, k1);
    double e = dot(n, centroid);
    // The centroid lies on the inner side of a convex volume, so a normal pointing towards it is
    // reversed. Both offsets change sign with it to keep describing the same plane.
    if (delta < e) {
      n = {-n[0], -n[1], -n[2]};
      delta = -delta;
      e = -e;
    }
    // A face plane that passes through the centroid means the mesh is flat or not convex, and then
    // the centroid cannot tell inside from outside.
    if (delta - e <= epsilon)
      return base::make_error("3MF lattice clipping requires a convex volume");
    for (const Point3d& q : vertices) {
      if (dot(n, q) - delta > epsilon)
        return base::make_error("3MF lattice clipping requires a convex volume");
    }
    TriangleProperties properties;
    if (t.has_pid) properties.pid = t.pid;
    for (int k = 0; k < 3; ++k) {
      if (t.has_p[k]) properties.p[k] = t.p[k];
    }
    auto property = build_3mf_materials(context, part, model, clipping_object, properties);
    if (!property.ok()) return std::move(property).take_error();
    if (property->kind == TriangleProperty3mf::Kind::texture) {
      return base::make_error("3MF textured lattice clipping surfaces are not supported");
    }
    bool found = false;
    for (const ClipPlane3mf& plane : volume.planes) {
      // Triangles of one flat face share a plane, so a cube's 12 triangles give 6 planes. A second
      // copy of a plane would cut nothing, but its material could conflict with the first, hence
      // the key comparison.
      if (dot(n, plane.normal) > 0.9999999999 && std::fabs(plane.offset - delta) <= epsilon) {
        if (material_key_of(plane.property) != material_key_of(*property)) {
          return base::make_error("3MF clipping faces on the same plane must share a material");
        }
        found = true;
        break;
      }
    }
    if (!found) {
      if (volume.planes.size() >= max_planes)
        return base::make_error("3MF clipping volume exceeds the plane safety limit");
      volume.planes.push_back({n, delta, *property});
    }
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t a = t.v[k], b = t.v[(k + 1) % 3];
      // The smaller index goes first so that both directions of an edge reach the same counter. In
      // a closed mesh each edge belongs to exactly two triangles.
      edges[{std::min(a, b), std::max(a, b)}] += 1;
    }
  }
  for (const auto& [edge, count] : edges) {
    if (count != 2) return base::make_error("3MF lattice clipping mesh must be closed");
  }
  return volume;
}

// Each plane works on the output of the one before, so a cap added for one plane can itself be
// trimmed by a later one. An empty shell passes through unchanged.
base::Result<std::vector<ShellTriangle>> clip_beams(const ClipVolume3mf& volume,
                                                    std::vector<ShellTriangle> items) {
  const double epsilon_squared = volume.epsilon * volume.epsilon;
  for (const ClipPlane3mf& plane : volume.planes) {
    const Point3d& n = plane.normal;
    // The comparison is strict: a point exactly on the plane counts as inside, in agreement with
    // the gi <= 0 tests below.
    auto outside = [&](const Point3d& p) { return dot(n, p) > plane.offset; };
    bool any_outside = false, all_outside = true;
    for (const ShellTriangle& item : items) {
      const int count = outside(item.points[0]) + outside(item.points[1]) + outside(item.points[2]);
      any_outside = any_outside || count > 0;
      all_outside = all_outside && count == 3;
    }
    if (!any_outside) continue;
    if (all_outside) return std::vector<ShellTriangle>{};
    std::vector<ShellTriangle> next;
    std::vector<Point3d> cuts;
    std::vector<Point3d> kept;
    for (const ShellTriangle& item : items) {
      kept.clear();
      for (int i = 0; i < 3; ++i) {
        const Point3d& ci = item.points[i];
        const Point3d& cj = item.points[(i + 1) % 3];
        const double gi = dot(n, ci) - plane.offset;
        const double gj = dot(n, cj) - plane.offset;
        if (gi <= 0) kept.push_back(ci);
        // Exactly one end is outside here, so gi - gj cannot be zero. With gi = -1 and gj = 3, t
        // is -1 / -4 = 0.25, a quarter of the way from ci to cj. A corner lying on the plane with
        // an outside neighbour gives t = 0 and so joins the cut points too.
        if ((gi <= 0) != (gj <= 0)) {
          const double t = gi / (gi - gj);
          const Point3d x{ci[0] + t * (cj[0] - ci[0]), ci[1] + t * (cj[1] - ci[1]),
                          ci[2] + t * (cj[2] - ci[2])};
          kept.push_back(x);
          // The two triangles that share an edge both report its crossing, so points within the
          // tolerance count as one and the rim holds each just once.
          const bool known = std::any_of(cuts.begin(), cuts.end(), [&](const Point3d& q) {
            const Point3d d = sub(q, x);
            return dot(d, d) <= epsilon_squared;
          });
          if (!known) cuts.push_back(x);
        }
      }
      // One inside corner leaves 3 points and one triangle; two leave 4 points and two triangles.
      // The fan keeps the winding of the source triangle, and a triangle fully outside adds
      // nothing.
      for (std::size_t k = 2; k < kept.size(); ++k)
        next.push_back({{kept[0], kept[k - 1], kept[k]}, item.property});
    }
    if (cuts.size() >= 3) {
      Point3d o{0, 0, 0};
      for (const Point3d& q : cuts) {
        for (int i = 0; i < 3; ++i) o[i] += q[i];
      }
      for (double& c : o) c /= static_cast<double>(cuts.size());
      // The helper axis must not be nearly parallel to the normal, or the cross product would
      // shrink towards zero. For n = (0, 0, 1) the y axis is taken, giving t1 = (-1, 0, 0) and t2
      // = (0, -1, 0).
      const Point3d h = std::fabs(n[2]) < 0.9 ? Point3d{0, 0, 1} : Point3d{0, 1, 0};
      const Point3d t1 = cross(n, h);
      // Since n is a unit vector at right angles to t1, t2 is as long as t1 and the angles need no
      // normalizing. Rising angles run counterclockwise seen from outside, so the fan faces along
      // n.
      const Point3d t2 = cross(n, t1);
      std::vector<std::pair<std::uint64_t, Point3d>> sorted;
      sorted.reserve(cuts.size());
      for (const Point3d& q : cuts) {
        const Point3d d = sub(q, o);
        sorted.emplace_back(total_order_key(std::atan2(dot(d, t2), dot(d, t1))), q);
      }
      // Cut points arrive in triangle order, so sorting by angle around their mean rebuilds the
      // rim. This treats the section as a single outline around that mean. Integer keys give a
      // strict order for any bit pattern.
      std::stable_sort(sorted.begin(), sorted.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      // The index runs one past the end and wraps, so the last triangle joins the last rim point
      // to the first: with 4 points it uses 3 and 0.
      for (std::size_t i = 1; i <= sorted.size(); ++i) {
        next.push_back(
            {{o, sorted[i - 1].second, sorted[i % sorted.size()].second}, plane.property});
      }
    }
    // Checked after every plane that cuts, fan included, so growth is stopped before the next
    // plane multiplies it.
    if (next.size() > max_shell_triangles)
      return base::make_error("3MF clipped beam exceeds the facet safety limit");
    if (next.empty()) return next;
    items = std::move(next);
  }
  return items;
}

}  // namespace korvaine::document::threemf_import
