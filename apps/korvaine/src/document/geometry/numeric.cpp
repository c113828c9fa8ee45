#include "apps/korvaine/src/document/geometry/numeric.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace korvaine::geometry {

namespace {

bool non_finite(std::span<const double> values) {
  for (double v : values) {
    if ((std::bit_cast<std::uint64_t>(v) & 0x7FFFFFFFFFFFFFFFull) > 0x7FEFFFFFFFFFFFFFull) {
      return true;
    }
  }
  return false;
}

bool non_finite(std::span<const float> values) {
  for (float v : values) {
    if ((std::bit_cast<std::uint32_t>(v) & 0x7FFFFFFFu) > 0x7F7FFFFFu) return true;
  }
  return false;
}

std::uint32_t unit_byte(float c) {
  if (!(c > 0.0f)) return 0;  // negatives and NaN
  return static_cast<std::uint32_t>(std::min(255.0f, std::round(std::min(c, 1.0f) * 255.0f)));
}

}  // namespace

bool has_non_finite_f64(std::span<const double> a, std::span<const double> b) {
  return non_finite(a) || non_finite(b);
}

bool any_non_finite_f64(std::span<const double> a, std::span<const double> b,
                        std::span<const double> c) {
  return has_non_finite_f64(a, b) || non_finite(c);
}

bool has_non_finite_f32(std::span<const float> a, std::span<const float> b) {
  return non_finite(a) || non_finite(b);
}

void strip_window_triangles(std::span<const std::uint32_t> indices, std::size_t begin,
                            std::size_t end, bool swap, std::vector<std::uint32_t>& out) {
  for (std::size_t w = begin; w < end && w + 2 < indices.size(); ++w) {
    const std::uint32_t p0 = indices[w], p1 = indices[w + 1], p2 = indices[w + 2];
    if (swap) {
      out.insert(out.end(), {p1, p0, p2});
    } else {
      out.insert(out.end(), {p0, p1, p2});
    }
  }
}

void transform_points_f32(std::span<Vec3f> points, const Matrix4d& m) {
  for (Vec3f& p : points) {
    const double x = p[0], y = p[1], z = p[2];
    p = {static_cast<float>(m[12] + m[0] * x + m[4] * y + m[8] * z),
         static_cast<float>(m[13] + m[1] * x + m[5] * y + m[9] * z),
         static_cast<float>(m[14] + m[2] * x + m[6] * y + m[10] * z)};
  }
}

std::array<Vec3d, 3> transform_triangle_3d(const std::array<Vec3d, 3>& triangle, double scale,
                                           const Matrix4d& m) {
  std::array<Vec3d, 3> out;
  for (int k = 0; k < 3; ++k) {
    const double x = triangle[k][0] * scale, y = triangle[k][1] * scale, z = triangle[k][2] * scale;
    out[k] = {m[0] * x + m[4] * y + m[8] * z + m[12], m[1] * x + m[5] * y + m[9] * z + m[13],
              m[2] * x + m[6] * y + m[10] * z + m[14]};
  }
  return out;
}

std::vector<std::uint32_t> float_slice_to_u32(std::span<const float> rgba) {
  std::vector<std::uint32_t> words;
  words.reserve(rgba.size() / 4);
  for (std::size_t i = 0; i + 4 <= rgba.size(); i += 4) {
    words.push_back(unit_byte(rgba[i]) | unit_byte(rgba[i + 1]) << 8 |
                    unit_byte(rgba[i + 2]) << 16 | unit_byte(rgba[i + 3]) << 24);
  }
  return words;
}

std::vector<float> lod_fill_fold(std::span<const float> x) {
  std::vector<float> out;
  out.reserve(x.size() / 16 * 4);
  for (std::size_t i = 0; i + 16 <= x.size(); i += 16) {
    for (std::size_t k = 0; k < 4; ++k) {
      out.push_back((x[i + k] + x[i + k + 4] + x[i + k + 8] + x[i + k + 12]) * 0.25f);
    }
  }
  return out;
}

float cubic_hermite(float va, float out_a, float vb, float in_b, float t, float delta) {
  const float t2 = t * t, t3 = t2 * t;
  return (2 * t3 - 3 * t2 + 1) * va + (t3 - 2 * t2 + t) * delta * out_a + (-2 * t3 + 3 * t2) * vb +
         (t3 - t2) * delta * in_b;
}

std::vector<float> gltf_cubic_spline_values(std::span<const float> values,
                                            std::span<const float> times, std::size_t a,
                                            std::size_t b, float t, std::size_t component_count,
                                            std::size_t first, std::size_t last) {
  const std::size_t stride = 3 * component_count;
  if (a >= times.size() || b >= times.size() || last > component_count || first > last ||
      std::max(a, b) >= values.size() / std::max<std::size_t>(stride, 1)) {
    return {};
  }
  const float delta = times[b] - times[a];
  std::vector<float> out;
  out.reserve(last - first);
  for (std::size_t c = first; c < last; ++c) {
    const float va = values[a * stride + component_count + c];
    const float out_a = values[a * stride + 2 * component_count + c];
    const float vb = values[b * stride + component_count + c];
    const float in_b = values[b * stride + c];
    out.push_back(cubic_hermite(va, out_a, vb, in_b, t, delta));
  }
  return out;
}

std::vector<float> interpolate_cubic_weights(const CubicKey& p, const CubicKey& q, float s,
                                             float dt, std::size_t first, std::size_t last) {
  last = std::min(
      {last, p.values.size(), p.out_tangents.size(), q.values.size(), q.in_tangents.size()});
  std::vector<float> out;
  for (std::size_t i = first; i < last; ++i) {
    out.push_back(
        cubic_hermite(p.values[i], p.out_tangents[i], q.values[i], q.in_tangents[i], s, dt));
  }
  return out;
}

}  // namespace korvaine::geometry
