#include "apps/korvaine/src/document/gltf/gltf_skin.h"

#include <cmath>

namespace korvaine::document::gltf_detail {
namespace {

constexpr float epsilon = 1.1920929e-7f;  // 2^-23

std::array<float, 3> normalised_or_up(std::array<float, 3> v, std::array<float, 3> up) {
  float length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  if (std::isfinite(length) && length > epsilon) return {v[0] / length, v[1] / length, v[2] / length};
  return up;
}



}  // namespace

std::array<float, 3> skin_normal(const SkinVertices& skin, std::size_t vertex,
                                 std::array<float, 3> d) {
  std::array<float, 3> sum{0, 0, 0};
  float weight_sum = 0;
  for (int i = 0; i < 4; ++i) {
    float w = skin.weights[vertex][i];
    std::uint16_t j = skin.joints[vertex][i];
    if (!(w > 0) || j >= skin.matrices.size()) continue;
    const Mat4f& m = skin.matrices[j];
    for (int r = 0; r < 3; ++r) sum[r] += w * (m[r] * d[0] + m[4 + r] * d[1] + m[8 + r] * d[2]);
    weight_sum += w;
  }
  std::array<float, 3> v = d;
  if (weight_sum > epsilon) v = {sum[0] / weight_sum, sum[1] / weight_sum, sum[2] / weight_sum};
  std::array<float, 3> z_up{v[0], -v[2], v[1]};
  return normalised_or_up(z_up, {0, 0, 1});
}

}  // namespace korvaine::document::gltf_detail
