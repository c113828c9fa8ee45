#include "apps/korvaine/src/document/geometry/importer_helpers.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace korvaine::geometry {

namespace {

constexpr float tiny_length = 1.1920929e-7f;  // 2^-23

std::uint32_t signed_byte(float c) {
  const float clamped = std::clamp(c, -1.0f, 1.0f);
  const auto value = static_cast<std::int8_t>(std::round(clamped * 127.0f));
  return static_cast<std::uint8_t>(value);
}

std::uint32_t color_byte(float c) {
  if (!(c > 0.0f)) return 0;
  return static_cast<std::uint32_t>(std::round(std::min(c, 1.0f) * 255.0f));
}

std::int64_t total_order_key(double v) {
  const auto bits = std::bit_cast<std::int64_t>(v);
  return bits < 0 ? bits ^ std::int64_t{0x7FFFFFFFFFFFFFFF} : bits;
}

using Matrix4dd = std::array<double, 16>;

Matrix4dd multiply(const Matrix4dd& a, const Matrix4dd& b) {
  Matrix4dd r{};
  for (int col = 0; col < 4; ++col) {
    for (int row = 0; row < 4; ++row) {
      double sum = 0;
      for (int k = 0; k < 4; ++k) sum += a[k * 4 + row] * b[col * 4 + k];
      r[col * 4 + row] = sum;
    }
  }
  return r;
}

Matrix4dd widen(const Matrix4f& m) {
  Matrix4dd r;
  for (int i = 0; i < 16; ++i) r[i] = m[i];
  return r;
}

double determinant3(const Matrix4dd& m) {
  return m[0] * (m[5] * m[10] - m[9] * m[6]) - m[4] * (m[1] * m[10] - m[9] * m[2]) +
         m[8] * (m[1] * m[6] - m[5] * m[2]);
}

}  // namespace

base::Result<std::uint32_t> read_joint_index(std::int32_t index, std::string_view mesh_name) {
  if (index < 0) {
    return base::make_error("skinned mesh " + std::string(mesh_name) +
                            " has a negative joint index");
  }
  return static_cast<std::uint32_t>(index);
}

base::Result<std::uint32_t> check_mesh_vertex_index(std::uint32_t index,
                                                    std::uint32_t vertex_count) {
  if (index < vertex_count) return index;
  return base::make_error("DXF MESH vertex index " + std::to_string(index) + " is out of range");
}

std::vector<std::uint32_t> solid_color_words(std::span<const std::uint64_t> keys,
                                             const std::unordered_map<std::uint64_t, Vec3f>& colors,
                                             std::uint32_t default_word) {
  std::vector<std::uint32_t> words;
  words.reserve(keys.size());
  for (std::uint64_t key : keys) {
    const auto found = colors.find(key);
    if (found == colors.end()) {
      words.push_back(default_word);
      continue;
    }
    const Vec3f& c = found->second;
    words.push_back(color_byte(c[0]) | color_byte(c[1]) << 8 | color_byte(c[2]) << 16 |
                    0xFF000000u);
  }
  return words;
}

std::uint32_t pack_tangent_direction(Vec3f d, float w, bool mirror) {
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

std::uint32_t pack_tangent(const std::array<float, 4>& t, const Matrix4f& m, bool mirror) {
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

std::vector<std::uint32_t> pack_gltf_tangents(std::span<const std::array<float, 4>> tangents,
                                              const Matrix4f& matrix, bool mirror) {
  std::vector<std::uint32_t> words;
  words.reserve(tangents.size());
  for (const auto& t : tangents) words.push_back(pack_tangent(t, matrix, mirror));
  return words;
}

std::optional<MeshTransform> gltf_instance_transform(const Matrix4f& world,
                                                     const Matrix4f& instance, bool mirrored) {
  const Matrix4dd w = multiply(widen(world), widen(instance));
  const double det = determinant3(w);
  if ((det < 0) != mirrored) return std::nullopt;
  // C maps (x, y, z) to (x, −z, y); C⁻¹ maps (x, y, z) to (x, z, −y).
  const Matrix4dd c{1, 0, 0, 0, 0, 0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1};
  const Matrix4dd c_inverse{1, 0, 0, 0, 0, 0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1};
  const Matrix4dd model = multiply(multiply(c, w), c_inverse);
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

void usd_material_texture_paths(std::span<const std::optional<std::string>> paths,
                                std::set<std::string>& out) {
  for (const auto& path : paths) {
    if (path) out.insert(*path);
  }
}

bool is_plan_viewport(const ViewportEntity& e) {
  return e.is_viewport && e.on && !e.perspective && std::fabs(e.view_direction[0]) < 1e-8 &&
         std::fabs(e.view_direction[1]) < 1e-8 && e.view_direction[2] > 0 &&
         std::fabs(e.twist) < 1e-8 && e.view_height > 0;
}

std::optional<std::size_t> next_viewport_entity(std::span<const ViewportEntity> entities) {
  for (std::size_t i = 0; i < entities.size(); ++i) {
    if (is_plan_viewport(entities[i])) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> find_viewport_entity(std::span<const ViewportEntity> entities,
                                                std::optional<std::size_t> best) {
  if (best && *best >= entities.size()) best.reset();
  for (std::size_t i = 0; i < entities.size(); ++i) {
    if (!is_plan_viewport(entities[i])) continue;
    if (!best || total_order_key(entities[i].paper_height) >=
                     total_order_key(entities[*best].paper_height)) {
      best = i;
    }
  }
  return best;
}

}  // namespace korvaine::geometry
