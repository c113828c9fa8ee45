#include "apps/korvaine/src/document/geometry/numeric.h"

#include <algorithm>
#include <cmath>

namespace korvaine::geometry {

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

float cubic_hermite(float va, float out_a, float vb, float in_b, float t, float delta) {
  const float t2 = t * t, t3 = t2 * t;
  return (2 * t3 - 3 * t2 + 1) * va + (t3 - 2 * t2 + t) * delta * out_a + (-2 * t3 + 3 * t2) * vb +
         (t3 - t2) * delta * in_b;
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
