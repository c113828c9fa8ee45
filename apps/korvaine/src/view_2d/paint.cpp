/*
 * Turns tessellated triangles and a paint into a mesh of coloured vertices. A solid paint keeps
 * the triangles and gives each vertex one colour; a gradient sends each triangle through recursive
 * bisection, which evaluates the gradient at corners, edge midpoints and the centroid to decide
 * whether plain interpolation is close enough. Positions are in the space of the axis map and are
 * unmapped to world coordinates before the gradient is evaluated. The vertex map ties positions to
 * indices of one output mesh, so the two must be filled together.
 */
#include "apps/korvaine/src/view_2d/paint.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace korvaine::view_2d {

namespace {

namespace zm = geometry2d;

constexpr double tiny = 0x1p-52;

// Channels are widened to 32 bits so products such as v·n fit; the struct holds premultiplied or
// straight values depending on the caller.
struct Rgba {
  std::uint32_t r, g, b, a;
};

Rgba unpack(std::uint32_t c) { return {c & 0xff, (c >> 8) & 0xff, (c >> 16) & 0xff, c >> 24}; }
std::uint32_t pack(Rgba c) { return c.r | (c.g << 8) | (c.b << 16) | (c.a << 24); }

// Exact v·n/255 with rounding.
std::uint32_t premultiply_channel(std::uint32_t v, std::uint32_t n) {
  // Replaces the division by 255 with shifts. For v = 200, n = 128: t = 25728, (25728 + 100) >> 8
  // = 100, and 200·128/255 is 100.39.
  const std::uint32_t t = v * n + 128;
  return (t + (t >> 8)) >> 8;
}

Rgba unpremultiply(std::uint32_t color) {
  Rgba c = unpack(color);
  // Alpha 0 has no colour to recover and alpha 255 needs no change. Otherwise rounding loses a
  // little: 100 at alpha 128 gives 199, although 200 premultiplies to 100 as well. The clamp
  // covers channels larger than their alpha.
  if (c.a > 0 && c.a < 255) {
    const float k = 255.0f / static_cast<float>(c.a);
    for (std::uint32_t* ch : {&c.r, &c.g, &c.b}) {
      *ch = std::min(static_cast<std::uint32_t>(std::floor(k * static_cast<float>(*ch) + 0.5f)), 255u);
    }
  }
  return c;
}

std::uint32_t round_byte(double v) {
  const double r = std::round(v);  // halves away from zero
  // Negated so that NaN also gives 0 and never reaches the integer cast.
  if (!(r > 0)) return 0;
  return r >= 255 ? 255u : static_cast<std::uint32_t>(r);
}

// Largest per-channel difference between `tested` and the average of the references.
std::uint32_t colour_difference(std::uint32_t tested, std::initializer_list<std::uint32_t> refs) {
  // Compares straight colours with alpha as a fourth channel. The average is truncated: references
  // 10 and 13 average to 11, so a tested value of 20 differs by 9. The list must not be empty, as
  // its size is the divisor.
  std::uint32_t sum[4] = {0, 0, 0, 0};
  for (std::uint32_t ref : refs) {
    const Rgba c = unpremultiply(ref);
    sum[0] += c.r, sum[1] += c.g, sum[2] += c.b, sum[3] += c.a;
  }
  const auto n = static_cast<std::uint32_t>(refs.size());
  const Rgba t = unpremultiply(tested);
  const std::uint32_t tv[4] = {t.r, t.g, t.b, t.a};
  std::uint32_t worst = 0;
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t avg = n == 2 ? sum[i] >> 1 : sum[i] / n;
    worst = std::max(worst, tv[i] > avg ? tv[i] - avg : avg - tv[i]);
  }
  return worst;
}

// Uses the exact bits of both coordinates, so corners are shared when bitwise equal; −0 and +0
// give different keys.
std::uint64_t position_key(Vec2 p) {
  return (std::uint64_t{std::bit_cast<std::uint32_t>(p[0])} << 32) |
         std::bit_cast<std::uint32_t>(p[1]);
}

std::uint32_t colour_at(const GradientPaint& g, const AxisMap2d& t, Vec2 p) {
  const WorldPoint w = t.unmap(p);
  return gradient_color_at(g, w.x, w.y);
}

std::uint32_t push_corner(ItemMesh& out, Vec2 p, const GradientPaint& g, const AxisMap2d& t,
                          VertexMap& vertices, float opacity) {
  // The stored index is the vertex count before the push, so `vertices` must belong to `out`. A
  // found corner keeps its first colour, which holds as long as gradient, map and opacity stay the
  // same for that map.
  const auto [it, added] =
      vertices.try_emplace(position_key(p), static_cast<std::uint32_t>(out.vertices.size()));
  if (added) {
    out.vertices.push_back(MeshVertex{p, {0, 0}, scale_color_alpha(colour_at(g, t, p), opacity)});
  }
  return it->second;
}

float edge_length(Vec2 a, Vec2 b) { return std::hypot(b[0] - a[0], b[1] - a[1]); }

// IEEE total order of non-negative or NaN lengths: NaN sorts last.
bool total_less(float a, float b) {
  auto key = [](float v) {
    auto bits = std::bit_cast<std::int32_t>(v);
    return bits < 0 ? bits ^ 0x7fffffff : bits;
  };
  return key(a) < key(b);
}

// Bisects the longest edge until the triangle is good enough. Depths 0 to 6 split by size; depths
// up to 11 also split where an edge midpoint or the centroid is more than 8 levels off the corner
// average, unless the longest edge is 0.75 or less. Starting at depth 0, one triangle thus yields
// at most 4096. A NaN longest edge fails both length tests, so the triangle is emitted as it is.
void subdivide(ItemMesh& out, const Vec2 p[3], const GradientPaint& g, const AxisMap2d& t,
               int depth, VertexMap& vertices, float opacity, float split_length) {
  const float e[3] = {edge_length(p[0], p[1]), edge_length(p[1], p[2]), edge_length(p[2], p[0])};
  int o = 0;
  for (int i = 1; i < 3; ++i) {
    if (!total_less(e[i], e[o])) o = i;  // the last of the maximal ones
  }
  bool split = depth <= 6 && e[o] > split_length;
  if (!split && depth <= 11 && e[o] > 0.75f) {
    const std::uint32_t c[3] = {colour_at(g, t, p[0]), colour_at(g, t, p[1]), colour_at(g, t, p[2])};
    for (int i = 0; i < 3 && !split; ++i) {
      const Vec2 a = p[i], b = p[(i + 1) % 3];
      const Vec2 mid{(a[0] + b[0]) * 0.5f, (a[1] + b[1]) * 0.5f};
      split = colour_difference(colour_at(g, t, mid), {c[i], c[(i + 1) % 3]}) > 8;
    }
    if (!split) {
      const Vec2 centroid{(p[0][0] + p[1][0] + p[2][0]) / 3.0f, (p[0][1] + p[1][1] + p[2][1]) / 3.0f};
      split = colour_difference(colour_at(g, t, centroid), {c[0], c[1], c[2]}) > 8;
    }
  }
  if (!split) {
    for (int i = 0; i < 3; ++i) out.indices.push_back(push_corner(out, p[i], g, t, vertices, opacity));
    return;
  }
  // Both halves keep the winding of the parent. The midpoint sum does not depend on corner order,
  // so a neighbour that splits the same edge gets the same position and shares the vertex.
  const Vec2 a = p[o], b = p[(o + 1) % 3], c = p[(o + 2) % 3];
  const Vec2 m{(a[0] + b[0]) * 0.5f, (a[1] + b[1]) * 0.5f};
  const Vec2 first[3] = {a, m, c};
  const Vec2 second[3] = {m, b, c};
  subdivide(out, first, g, t, depth + 1, vertices, opacity, split_length);
  subdivide(out, second, g, t, depth + 1, vertices, opacity, split_length);
}

// Calls `visit` with the three indices of every triangle of `buffers` whose corners all index a
// position; a triangle that indexes past them is skipped (and named on standard error in debug
// builds).
template <class Visit>
void for_each_indexed_triangle(const TriangleBuffers& buffers, Visit&& visit) {
  const std::size_t n = buffers.positions.size();
  // One or two indices left over at the end form no triangle and are ignored.
  for (std::size_t i = 0; i + 2 < buffers.indices.size(); i += 3) {
    const std::uint32_t* tri = &buffers.indices[i];
    if (tri[0] >= n || tri[1] >= n || tri[2] >= n) {
#ifndef NDEBUG
      std::fprintf(stderr, "colour_buffers: triangle %zu indexes past %zu positions\n", i / 3, n);
#endif
      continue;
    }
    visit(tri);
  }
}

ItemMesh colour(const TriangleBuffers& buffers, const Paint& paint, const AxisMap2d& t,
                float opacity, float split_length) {
  ItemMesh mesh;
  if (const std::optional<std::uint32_t> solid = solid_paint_colour(paint)) {
    const std::uint32_t c = scale_color_alpha(*solid, opacity);
    // Every position is copied in order, used or not, because the indices are taken over unchanged
    // and must still point at the same vertices.
    mesh.vertices.reserve(buffers.positions.size());
    for (const Vec2& p : buffers.positions) mesh.vertices.push_back(MeshVertex{p, {0, 0}, c});
    mesh.indices.reserve(buffers.indices.size());
    for_each_indexed_triangle(buffers, [&](const std::uint32_t* tri) {
      mesh.indices.insert(mesh.indices.end(), tri, tri + 3);
    });
    return mesh;
  }
  const auto& gradient = std::get<std::shared_ptr<const GradientPaint>>(paint);
  if (!gradient) return mesh;
  // A fresh map per call, since its indices refer to this mesh; positions that no triangle uses
  // get no vertex here.
  VertexMap vertices;
  for_each_indexed_triangle(buffers, [&](const std::uint32_t* tri) {
    const Vec2 corners[3] = {buffers.positions[tri[0]], buffers.positions[tri[1]],
                             buffers.positions[tri[2]]};
    subdivide(mesh, corners, *gradient, t, 0, vertices, opacity, split_length);
  });
  return mesh;
}

}  // namespace

std::optional<std::uint32_t> solid_paint_colour(const Paint& paint) {
  if (const auto* solid = std::get_if<zm::SolidPaint>(&paint)) return solid->color;
  if (const auto* exact = std::get_if<zm::SolidExactPaint>(&paint)) return exact->color;
  return std::nullopt;
}

std::uint32_t scale_color_alpha(std::uint32_t color, float opacity) {
  const Rgba c = unpremultiply(color);
  float x = opacity;
  if (!(x >= 0)) x = 0;  // below 0, or NaN
  if (x > 1) x = 1;
  // Opacity scales the alpha, and the straight channels are then premultiplied anew. Opaque white
  // at 0.5 gives round(127.5) = 128 in all four channels.
  const std::uint32_t n =
      std::min(static_cast<std::uint32_t>(std::round(x * static_cast<float>(c.a))), 255u);
  if (n == 0) return 0;
  if (n == 255) return pack({c.r, c.g, c.b, 255});
  return pack({premultiply_channel(c.r, n), premultiply_channel(c.g, n),
               premultiply_channel(c.b, n), n});
}

std::uint32_t gradient_color_at(const GradientPaint& g, double x, double y) {
  const zm::Affine& m = g.transform;
  const double det = m.a * m.d - m.b * m.c;
  // Written so that a NaN determinant is rejected too. The two lines below apply the inverse of
  // the affine transform to reach gradient space.
  if (!(std::fabs(det) > tiny)) return 0;
  const double u = (m.d * (x - m.e) - m.c * (y - m.f)) / det;
  const double v = (m.a * (y - m.f) - m.b * (x - m.e)) / det;
  double param = 0;
  const auto& q = g.geometry;
  if (g.kind == zm::GradientKind::Radial) {
    const double cx = q[0], cy = q[1], r = q[2], fx = q[3], fy = q[4];
    const double px = u - cx, py = v - cy;
    const double p2 = px * px + py * py;
    if (r <= tiny || p2 <= tiny) {
      param = 0;
    } else {
      const double fxv = cx - fx, fyv = cy - fy;
      const double beta = 2 * (px * fxv + py * fyv);
      const double f2 = fxv * fxv + fyv * fyv;
      // The larger root of p2·s² + beta·s + (f2 − r²) = 0. With the focal point at the centre, r =
      // 10 and a point 5 away: p2 = 25, s = 100/50 = 2 and the parameter is 0.5.
      const double s =
          (std::sqrt(std::max(beta * beta - 4 * p2 * (f2 - r * r), 0.0)) - beta) / (2 * p2);
      param = s <= tiny ? 1 : 1 / s;
    }
  } else {
    const double dx = q[2] - q[0], dy = q[3] - q[1];
    const double d2 = dx * dx + dy * dy;
    // Projects the point onto the gradient line: from (0, 0) to (10, 0), the point (4, 7) gives
    // 40/100 = 0.4.
    param = d2 <= tiny ? 1 : ((u - q[0]) * dx + (v - q[1]) * dy) / d2;
  }
  double t = 0;
  switch (g.spread) {
    case zm::GradientSpread::Reflect: {
      // Folds the parameter into a period of 2 and mirrors the second half: 1.25 gives 0.75, and
      // −0.25 becomes 1.75, then 0.25.
      double w = param - 2 * std::trunc(param / 2);
      if (w < 0) w += 2;
      t = w <= 1 ? w : 2 - w;
      break;
    }
    case zm::GradientSpread::Repeat: {
      // Keeps the fraction, moved up when negative: −0.25 gives 0.75, and exactly 1 wraps to 0.
      double w = param - std::trunc(param);
      if (w < 0) w += 1;
      t = w;
      break;
    }
    default:
      t = std::clamp(param, 0.0, 1.0);
      break;
  }
  if (g.stops.empty()) return 0;  // the model never builds one; paint nothing rather than fault
  const auto& stops = g.stops;
  // Starts at the last stop, which stays chosen when t lies past every offset or is NaN. The
  // search relies on ascending offsets. Two stops sharing an offset make a hard edge: at 0.5
  // exactly the first of them is the upper end, just above it the second becomes the lower end.
  std::size_t hi = stops.size() - 1, lo = hi;
  if (t <= stops[0].offset) {
    lo = hi = 0;
  } else {
    for (std::size_t i = 1; i < stops.size(); ++i) {
      if (stops[i].offset >= t) {
        lo = i - 1, hi = i;
        break;
      }
    }
  }
  const zm::SvgGradientStop& s0 = stops[lo];
  const zm::SvgGradientStop& s1 = stops[hi];
  const double span = s1.offset - s0.offset;
  const double k = span <= tiny ? 0 : std::clamp((t - s0.offset) / span, 0.0, 1.0);
  // Interpolates straight colour and opacity separately and premultiplies afterwards. Opacities
  // are fractions, so they are scaled by 255; stop colours are already on the byte scale.
  const std::uint32_t alpha = round_byte((s0.opacity * (1 - k) + s1.opacity * k) * 255);
  if (alpha == 0) return 0;
  std::uint32_t ch[3];
  for (int i = 0; i < 3; ++i) ch[i] = round_byte(s0.color[i] * (1 - k) + s1.color[i] * k);
  if (alpha == 255) return pack({ch[0], ch[1], ch[2], 255});
  return pack({premultiply_channel(ch[0], alpha), premultiply_channel(ch[1], alpha),
               premultiply_channel(ch[2], alpha), alpha});
}

// A starting depth above 0 uses up part of the split allowance: from 7 on only colour error
// splits, from 12 the triangle is emitted whole.
void subdivide_gradient_triangle(ItemMesh& out, const Vec2 corners[3], const GradientPaint& g,
                                 const AxisMap2d& t, int depth, VertexMap& vertices, float opacity,
                                 float split_length) {
  subdivide(out, corners, g, t, depth, vertices, opacity, split_length);
}

ItemMesh colour_buffers(const TriangleBuffers& buffers, const Paint& paint, const AxisMap2d& t,
                        float opacity, float split_length) {
  return colour(buffers, paint, t, opacity, split_length);
}

}  // namespace korvaine::view_2d
