/*
 * Packs mesh tangents into 32-bit words and turns glTF instance matrices into Z-up records with a
 * model and a normal matrix. A tangent is rotated either by the mesh matrix or by blended joint
 * matrices, then changed to Z-up axes, normalised and quantised. Instances are multiplied onto the
 * world matrix first, and the axis change wraps the product. Matrices are column-major throughout,
 * and the functions share no mutable state.
 */
#include "apps/korvaine/src/document/gltf/gltf_geometry_local.h"

#include <cmath>

namespace korvaine::document::gltf_detail {
namespace {

constexpr float epsilon = 1.1920929e-7f;  // 2^-23

std::array<float, 3> normalised_or_up(std::array<float, 3> v, std::array<float, 3> up) {
  float length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  if (std::isfinite(length) && length > epsilon) return {v[0] / length, v[1] / length, v[2] / length};
  return up;
}

// Results stay within −127 … 127; 0.5 gives 63.5, which rounds away from zero to 64.
std::int8_t snorm8(float v) {
  v = std::fmin(std::fmax(v, -1.0f), 1.0f);
  if (std::isnan(v)) v = 0;
  return static_cast<std::int8_t>(std::round(v * 127.0f));
}

Mat4f mul(const Mat4f& a, const Mat4f& b) {
  Mat4f out{};
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 4; ++r) {
      float sum = 0;
      for (int k = 0; k < 4; ++k) sum += a[4 * k + r] * b[4 * c + k];
      out[4 * c + r] = sum;
    }
  }
  return out;
}

// (x, y, z) → (x, −z, y) as a matrix, and its inverse.
constexpr Mat4f axis_change{1, 0, 0, 0, 0, 0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1};
constexpr Mat4f axis_change_inverse{1, 0, 0, 0, 0, 0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1};

}  // namespace

std::array<float, 3> skin_normal(const SkinVertices& skin, std::size_t vertex,
                                 std::array<float, 3> d) {
  std::array<float, 3> sum{0, 0, 0};
  float weight_sum = 0;
  for (int i = 0; i < 4; ++i) {
    float w = skin.weights[vertex][i];
    std::uint16_t j = skin.joints[vertex][i];
    // The negated test also skips a NaN weight. Skipped influences add nothing to weight_sum, so
    // the division below rescales the remaining ones.
    if (!(w > 0) || j >= skin.matrices.size()) continue;
    const Mat4f& m = skin.matrices[j];
    // Only the upper 3×3 is applied, since a direction must not pick up the joint's translation.
    for (int r = 0; r < 3; ++r) sum[r] += w * (m[r] * d[0] + m[4 + r] * d[1] + m[8 + r] * d[2]);
    weight_sum += w;
  }
  // Without a usable influence the direction stays unskinned, but still gets the axis change.
  std::array<float, 3> v = d;
  if (weight_sum > epsilon) v = {sum[0] / weight_sum, sum[1] / weight_sum, sum[2] / weight_sum};
  std::array<float, 3> z_up{v[0], -v[2], v[1]};
  return normalised_or_up(z_up, {0, 0, 1});
}

std::vector<std::uint32_t> pack_mesh_tangents(std::span<const float> tangents, const Mat4f& m,
                                              const SkinVertices* skin, bool flip) {
  std::size_t count = tangents.size() / 4;
  // Zero marks an unusable tangent. A usable one cannot pack to zero, because |w| ≥ 0.5 gives a
  // top byte of magnitude 64 or more.
  std::vector<std::uint32_t> out(count, 0);
  for (std::size_t i = 0; i < count; ++i) {
    float x = tangents[4 * i], y = tangents[4 * i + 1], z = tangents[4 * i + 2],
          w = tangents[4 * i + 3];
    bool usable = std::isfinite(x) && std::isfinite(y) && std::isfinite(z) && std::isfinite(w) &&
                  std::fabs(w) >= 0.5f && x * x + y * y + z * z >= 1e-10f;
    if (!usable) continue;
    std::array<float, 3> d;
    if (skin) {
      // The joint matrices replace `m` here, and the result is already in Z-up axes, so no second
      // axis change follows.
      d = skin_normal(*skin, i, {x, y, z});
    } else {
      std::array<float, 3> t{m[0] * x + m[4] * y + m[8] * z, m[1] * x + m[5] * y + m[9] * z,
                             m[2] * x + m[6] * y + m[10] * z};
      d = normalised_or_up({t[0], -t[2], t[1]}, {0, 0, 1});
    }
    if (flip) w = -w;
    auto byte = [](float v) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(snorm8(v))); };
    // Under an identity matrix without flip, (1, 0, 0, 1) packs to 0x7F00007F. Going through an
    // unsigned byte keeps a negative component's sign bits out of its neighbours.
    out[i] = byte(d[0]) | byte(d[1]) << 8 | byte(d[2]) << 16 | byte(w) << 24;
  }
  return out;
}

std::optional<MeshTransform> gltf_instance_transform(const Mat4f& world, const Mat4f& instance,
                                                     bool mirrored) {
  Mat4f m = mul(world, instance);
  auto det3 = [](const Mat4f& a) {
    return a[0] * (a[5] * a[10] - a[9] * a[6]) - a[4] * (a[1] * a[10] - a[9] * a[2]) +
           a[8] * (a[1] * a[6] - a[5] * a[2]);
  };
  float det = det3(m);
  if ((det < 0) != mirrored) return std::nullopt;
  MeshTransform out;
  // Read from the right: a Z-up point goes back to glTF axes, is transformed, and returns to Z-up.
  // A translation of (0, 5, 0) becomes (0, 0, 5).
  out.model = mul(mul(axis_change, m), axis_change_inverse);
  const Mat4f& a = out.model;
  float d = det3(a);
  // This upper 3×3 of zeros is what remains when the determinant is too small or not finite.
  out.normal = Mat4f{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::isfinite(d) && std::fabs(d) > epsilon) {
    // Inverse transpose of the upper 3×3: the cofactor matrix divided by the determinant.
    auto at = [&](int r, int c) { return a[4 * c + r]; };
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) {
        // Cyclic indices build the cofactor signs in, so no alternating factor is needed. For a
        // scale of (2, 1, 1) the first entry is 1 / 2.
        int r1 = (r + 1) % 3, r2 = (r + 2) % 3, c1 = (c + 1) % 3, c2 = (c + 2) % 3;
        float cofactor = at(r1, c1) * at(r2, c2) - at(r1, c2) * at(r2, c1);
        out.normal[4 * c + r] = cofactor / d;
      }
    }
  }
  return out;
}

}  // namespace korvaine::document::gltf_detail
