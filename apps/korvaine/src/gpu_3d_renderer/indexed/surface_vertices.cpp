#include "apps/korvaine/src/gpu_3d_renderer/indexed/surface_vertices.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace korvaine::gpu_3d_renderer {

Vec3 normalized_or_zero(const Vec3& v) {
  const float length = std::max(std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]),
                                normal_length_floor);
  return {v[0] / length, v[1] / length, v[2] / length};
}

PlanarFrame PlanarFrame::of(const document::Bounds3d& bounds) {
  PlanarFrame frame;
  for (int c = 0; c < 3; ++c) {
    const double min = std::isfinite(bounds.min[c]) ? bounds.min[c] : 0.0;
    const double extent = bounds.max[c] - bounds.min[c];
    frame.min[c] = min;
    frame.extent[c] = std::isfinite(extent) ? std::max(extent, 2.220446049250313e-16)
                                            : 2.220446049250313e-16;
  }
  return frame;
}

Vec2 planar_uv(const document::Vec3d& p, const Vec3& n, const PlanarFrame& f) {
  const auto along = [&](int axis) {
    return static_cast<float>((p[axis] - f.min[axis]) / f.extent[axis]);
  };
  const float ax = std::abs(n[0]), ay = std::abs(n[1]), az = std::abs(n[2]);
  if (az >= ax && az >= ay) return {along(0), along(1)};
  if (ay <= ax) return {along(1), along(2)};
  return {along(0), along(2)};
}

float wrap_unit(float value) {
  if (value >= 0.0f && value <= 1.0f) return value;
  const float fraction = value - std::trunc(value);
  return fraction < 0.0f ? fraction + 1.0f : fraction;
}

SurfaceVertexBuilder::SurfaceVertexBuilder(const SurfaceVertexSource& source)
    : source_(source),
      count_(source.positions.size() / 3),
      has_uv_(source.texcoords.size() >= 2 * count_),
      has_uv1_(source.texcoords_1.size() >= 2 * count_),
      has_tangents_(source.tangents.size() >= count_) {}

SurfaceInput SurfaceVertexBuilder::operator()(std::size_t k) const {
  const SurfaceVertexSource& s = source_;
  SurfaceInput out_vertex = s.material_template;
  const document::Vec3d p{s.positions[3 * k], s.positions[3 * k + 1], s.positions[3 * k + 2]};
  out_vertex.position = {static_cast<float>(p[0]), static_cast<float>(p[1]),
                         static_cast<float>(p[2])};
  Vec3 normal{};
  if (k < s.normals.size()) {
    normal = normalized_or_zero(s.normals[k]);
  } else if (3 * k + 3 <= s.mesh_normals.size()) {
    normal = normalized_or_zero({static_cast<float>(s.mesh_normals[3 * k]),
                                 static_cast<float>(s.mesh_normals[3 * k + 1]),
                                 static_cast<float>(s.mesh_normals[3 * k + 2])});
  }
  out_vertex.packed_normal = pack_octahedral_normal(normal);
  const Vec2 uv = has_uv_ ? Vec2{static_cast<float>(s.texcoords[2 * k]),
                                 static_cast<float>(s.texcoords[2 * k + 1])}
                          : planar_uv(p, normal, s.frame);
  const Vec2 secondary = has_uv1_ ? Vec2{s.texcoords_1[2 * k], s.texcoords_1[2 * k + 1]} : uv;
  out_vertex.uv = {half_bits(secondary[0]), half_bits(secondary[1])};
  out_vertex.pbr_uv = {half_bits(uv[0]), half_bits(uv[1])};
  const Vec2 bump = surface_texture_transform(*s.surface, uv[0], uv[1]);
  out_vertex.bump_uv = {half_bits(bump[0]), half_bits(bump[1])};
  out_vertex.bump_rect = s.bump_rect;
  if (has_tangents_) {
    const std::uint32_t t = s.tangents[k];
    for (int c = 0; c < 4; ++c) {
      out_vertex.tangent[c] = std::bit_cast<std::int8_t>(static_cast<std::uint8_t>(t >> (8 * c)));
    }
  }
  return out_vertex;
}

}  // namespace korvaine::gpu_3d_renderer
