/*
 * Cuts triangle meshes down to the area covered by a clip list. Each clip element is filled into
 * triangles under the same map as the mesh, because the two are compared directly in target
 * coordinates. The pieces left by one element become the input for the next, so elements
 * intersect, while the triangles inside one element act together as a union. A failed clip travels
 * as an absent value, which differs from an empty mesh, where clipping worked and nothing was
 * left.
 */
#include "apps/korvaine/src/view_2d/clip.h"

#include <algorithm>
#include <cmath>

#include "apps/korvaine/src/view_2d/tessellate.h"

namespace korvaine::view_2d {

namespace {

namespace zm = geometry2d;

// Compared with a cross product, not a distance, so the slack shrinks as the edge grows: along an
// edge 10 units long, a point may lie 0.0001 units outside and still count as inside.
constexpr float inside_tolerance = -0.001f;
constexpr float parallel_limit = 1.1920929e-7f;

Clip build(const std::vector<zm::SvgClipPath>& clip_list, const AxisMap2d& t) {
  std::vector<ClipShape> shapes;
  shapes.reserve(clip_list.size());
  for (const zm::SvgClipPath& element : clip_list) {
    const std::optional<TriangleBuffers> buffers =
        build_fill_path(element.geometry, element.even_odd ? FillRule::EvenOdd : FillRule::NonZero, t);
    // One element that cannot be filled fails the whole list. Skipping it would drop its
    // restriction and show more of the item than the list allows.
    if (!buffers) return std::nullopt;
    ClipShape shape;
    shape.reserve(buffers->indices.size() / 3);
    for (std::size_t i = 0; i + 2 < buffers->indices.size(); i += 3) {
      ClipTriangle c;
      for (int k = 0; k < 3; ++k) c.corners[k] = buffers->positions[buffers->indices[i + k]];
      c.min_x = std::min({c.corners[0][0], c.corners[1][0], c.corners[2][0]});
      c.max_x = std::max({c.corners[0][0], c.corners[1][0], c.corners[2][0]});
      c.min_y = std::min({c.corners[0][1], c.corners[1][1], c.corners[2][1]});
      c.max_y = std::max({c.corners[0][1], c.corners[1][1], c.corners[2][1]});
      shape.push_back(c);
    }
    // The ascending min_x order is what lets clip_triangle_buffers stop its scan early; the stable
    // sort keeps ties in tessellation order, so the output order is repeatable.
    std::stable_sort(shape.begin(), shape.end(),
                     [](const ClipTriangle& a, const ClipTriangle& b) { return a.min_x < b.min_x; });
    shapes.push_back(std::move(shape));
  }
  return shapes;
}

// Clips `polygon` (in place) by the three edges of triangle `c`.
void clip_by_triangle(std::vector<Vec2>& polygon, std::vector<Vec2>& scratch, const ClipTriangle& c) {
  const auto& q = c.corners;
  // Twice the signed area. Its sign lets the same edge test serve both windings: (0,0), (4,0),
  // (0,4) gives 16 and sigma 1, the reverse order gives -16 and sigma -1.
  const float orientation = (q[1][0] - q[0][0]) * (q[2][1] - q[0][1]) -
                            (q[1][1] - q[0][1]) * (q[2][0] - q[0][0]);
  // NaN stays NaN and rejects every point.
  const float sigma = std::isnan(orientation) ? orientation : (orientation < 0 ? -1.0f : 1.0f);
  // Each pass keeps the part on the inner side of one edge. The emptiness test must come first,
  // since the pass starts by reading the last vertex.
  for (int i = 0; i < 3 && !polygon.empty(); ++i) {
    const Vec2 ci = q[i];
    const Vec2 e{q[(i + 1) % 3][0] - ci[0], q[(i + 1) % 3][1] - ci[1]};
    auto inside = [&](Vec2 p) {
      return sigma * (e[0] * (p[1] - ci[1]) - e[1] * (p[0] - ci[0])) >= inside_tolerance;
    };
    scratch.clear();
    // Starting from the last vertex makes the closing side of the polygon the first one tested.
    Vec2 previous = polygon.back();
    bool previous_inside = inside(previous);
    for (const Vec2& current : polygon) {
      const bool current_inside = inside(current);
      if (current_inside != previous_inside) {
        const Vec2 d{current[0] - previous[0], current[1] - previous[1]};
        const float denominator = d[0] * e[1] - d[1] * e[0];
        if (std::fabs(denominator) > parallel_limit) {
          // Solves for the point of the side that lies on the edge's line. With ci (0,0), e (4,0)
          // and a side from (1,2) to (1,-2), the denominator is 16 and s is 8/16, which gives
          // (1,0).
          const float s = ((ci[0] - previous[0]) * e[1] - (ci[1] - previous[1]) * e[0]) / denominator;
          scratch.push_back({previous[0] + s * d[0], previous[1] + s * d[1]});
        }
      }
      // Pushed after the crossing point, so the vertices stay in order around the polygon.
      if (current_inside) scratch.push_back(current);
      previous = current;
      previous_inside = current_inside;
    }
    polygon.swap(scratch);
  }
}

}  // namespace

Clip build_clip(const std::vector<zm::SvgClipPath>& clip_list, const AxisMap2d& t) {
  return build(clip_list, t);
}

std::optional<TriangleBuffers> clip_triangle_buffers(const TriangleBuffers& buffers,
                                                     const std::vector<ClipShape>& shapes) {
  if (shapes.empty()) return buffers;
  using Triangle = std::array<Vec2, 3>;
  std::vector<Triangle> current;
  current.reserve(buffers.indices.size() / 3);
  const std::size_t n = buffers.positions.size();
  for (std::size_t i = 0; i + 2 < buffers.indices.size(); i += 3) {
    const std::uint32_t* tri = &buffers.indices[i];
    // Drops a triangle whose index is past the positions, before anything is read through it.
    if (tri[0] >= n || tri[1] >= n || tri[2] >= n) continue;
    current.push_back({buffers.positions[tri[0]], buffers.positions[tri[1]], buffers.positions[tri[2]]});
  }
  std::vector<Triangle> next;
  std::vector<Vec2> polygon, scratch;
  for (const ClipShape& shape : shapes) {
    next.clear();
    for (const Triangle& t : current) {
      const float min_x = std::min({t[0][0], t[1][0], t[2][0]});
      const float max_x = std::max({t[0][0], t[1][0], t[2][0]});
      const float min_y = std::min({t[0][1], t[1][1], t[2][1]});
      const float max_y = std::max({t[0][1], t[1][1], t[2][1]});
      for (const ClipTriangle& c : shape) {
        // Every later clip triangle starts at least as far right, so none of them can overlap
        // either.
        if (c.min_x > max_x) break;
        if (c.max_x < min_x || c.min_y > max_y || c.max_y < min_y) continue;
        polygon.assign(t.begin(), t.end());
        clip_by_triangle(polygon, scratch, c);
        // Fans the convex remainder from its first vertex: 5 vertices give (0,1,2), (0,2,3) and
        // (0,3,4), and fewer than 3 give nothing.
        for (std::size_t j = 1; j + 1 < polygon.size(); ++j) {
          next.push_back({polygon[0], polygon[j], polygon[j + 1]});
        }
        // Counts the output of the current shape only, as `next` is cleared for each shape.
        if (next.size() > clip_triangle_limit) return std::nullopt;
      }
    }
    current.swap(next);
    // Later shapes can only remove area, so the result is already final: present, but without
    // triangles.
    if (current.empty()) break;
  }
  TriangleBuffers out = alloc_vector_buffers(current.size() * 3, current.size() * 3);
  for (const Triangle& t : current) {
    // Read before the corners are appended, so it is the index of the first of them.
    const auto base = static_cast<std::uint32_t>(out.positions.size());
    out.positions.insert(out.positions.end(), t.begin(), t.end());
    out.indices.insert(out.indices.end(), {base, base + 1, base + 2});
  }
  return out;
}

std::optional<TriangleBuffers> clip_mesh_if_needed(const TriangleBuffers& buffers, const Clip& clip) {
  if (!clip) return std::nullopt;
  return clip_triangle_buffers(buffers, *clip);
}

std::optional<TriangleBuffers> clip_mesh_by_clip_list(TriangleBuffers buffers,
                                                      const zm::ClipList& clip_list,
                                                      const AxisMap2d& t) {
  // Handled before building, so an absent result from here means that the clip failed or passed
  // the triangle limit.
  if (!clip_list || clip_list->empty()) return buffers;
  return clip_mesh_if_needed(buffers, build_clip(*clip_list, t));
}

}  // namespace korvaine::view_2d
