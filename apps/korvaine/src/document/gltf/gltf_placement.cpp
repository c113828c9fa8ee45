#include "apps/korvaine/src/document/gltf/gltf_placement.h"

#include <algorithm>
#include <cmath>

namespace korvaine::document {
namespace {

constexpr float tiny_length = 1.1920929e-7f;  // 2^-23

std::uint32_t signed_byte(float c) {
  const float clamped = std::clamp(c, -1.0f, 1.0f);
  const auto value = static_cast<std::int8_t>(std::round(clamped * 127.0f));
  return static_cast<std::uint8_t>(value);
}

using Matrix4d = std::array<double, 16>;  // column-major

Matrix4d multiply(const Matrix4d& a, const Matrix4d& b) {
  Matrix4d r{};
  for (int col = 0; col < 4; ++col) {
    for (int row = 0; row < 4; ++row) {
      double sum = 0;
      for (int k = 0; k < 4; ++k) sum += a[k * 4 + row] * b[col * 4 + k];
      r[col * 4 + row] = sum;
    }
  }
  return r;
}

Matrix4d widen(const std::array<float, 16>& m) {
  Matrix4d r;
  for (int i = 0; i < 16; ++i) r[i] = m[i];
  return r;
}

double determinant3(const Matrix4d& m) {
  return m[0] * (m[5] * m[10] - m[9] * m[6]) - m[4] * (m[1] * m[10] - m[9] * m[2]) +
         m[8] * (m[1] * m[6] - m[5] * m[2]);
}

}  // namespace

std::uint32_t pack_tangent_direction(std::array<float, 3> d, float w, bool mirror) {
  const float length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  if (std::isfinite(length) && length > tiny_length) {
    d = {d[0] / length, d[1] / length, d[2] / length};
  } else {
    d = {0.0f, 0.0f, 1.0f};
  }
  if (mirror) w = -w;
  return signed_byte(d[0]) | signed_byte(d[1]) << 8 | signed_byte(d[2]) << 16 |
         signed_byte(w) << 24;
}

std::uint32_t pack_tangent(const std::array<float, 4>& t, const std::array<float, 16>& m,
                           bool mirror) {
  const float x = t[0], y = t[1], z = t[2], w = t[3];
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z) || !std::isfinite(w) ||
      std::fabs(w) < 0.5f || x * x + y * y + z * z < 1e-10f) {
    return 0;
  }
  const float rx = m[0] * x + m[4] * y + m[8] * z;
  const float ry = m[1] * x + m[5] * y + m[9] * z;
  const float rz = m[2] * x + m[6] * y + m[10] * z;
  return pack_tangent_direction({rx, -rz, ry}, w, mirror);
}

std::vector<std::uint32_t> pack_mesh_tangents(std::span<const std::array<float, 4>> tangents,
                                              const std::array<float, 16>& world, bool flip) {
  std::vector<std::uint32_t> words;
  words.reserve(tangents.size());
  for (const auto& t : tangents) words.push_back(pack_tangent(t, world, flip));
  return words;
}

std::optional<MeshTransform> gltf_instance_transform(const std::array<float, 16>& world,
                                                     const std::array<float, 16>& instance,
                                                     bool mirrored) {
  const Matrix4d w = multiply(widen(world), widen(instance));
  const double det = determinant3(w);
  if ((det < 0) != mirrored) return std::nullopt;
  // C maps (x, y, z) to (x, −z, y); C⁻¹ maps (x, y, z) to (x, z, −y).
  const Matrix4d c{1, 0, 0, 0, 0, 0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1};
  const Matrix4d c_inverse{1, 0, 0, 0, 0, 0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1};
  const Matrix4d model = multiply(multiply(c, w), c_inverse);
  MeshTransform out;
  for (int i = 0; i < 16; ++i) out.model[i] = static_cast<float>(model[i]);
  out.normal.fill(0.0f);
  const double model_det = determinant3(model);
  if (std::isfinite(model_det) && std::fabs(model_det) > tiny_length) {
    // Inverse transpose of the upper 3×3 = cofactor matrix / determinant.
    auto at = [&](int row, int col) { return model[col * 4 + row]; };
    for (int row = 0; row < 3; ++row) {
      for (int col = 0; col < 3; ++col) {
        const int r0 = (row + 1) % 3, r1 = (row + 2) % 3, c0 = (col + 1) % 3, c1 = (col + 2) % 3;
        const double cofactor = at(r0, c0) * at(r1, c1) - at(r0, c1) * at(r1, c0);
        out.normal[col * 4 + row] = static_cast<float>(cofactor / model_det);
      }
    }
  }
  out.normal[15] = 1.0f;
  return out;
}

}  // namespace korvaine::document
