/*
 * Fits an orthographic box around a model and the shadow it throws on the ground, and hashes what
 * decides whether finished maps can be reused. oriented_bounds must run first, because
 * fit_shadow_camera expects bounds already in world axes. The two fitted cameras then go into
 * ShadowCacheInputs, where shadow_cache_key hashes them with the generations and the effective
 * environment angle. The functions share no state.
 */
#include "apps/korvaine/src/gpu_3d_renderer/shadow_maps.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "libs/base/key_hash.h"

namespace korvaine::gpu_3d_renderer {

namespace {

// Floor for divisors and extents, so a zero-length vector or a flat box never causes a division by
// zero.
constexpr float epsilon = 1.1920929e-7f;

Vec3 scaled(const Vec3& v, float s) { return {v[0] * s, v[1] * s, v[2] * s}; }
float dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
float length(const Vec3& v) { return std::sqrt(dot(v, v)); }
Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
Vec3 normalized(const Vec3& v) { return scaled(v, 1.0f / std::max(length(v), epsilon)); }

}  // namespace

ShadowCamera fit_shadow_camera(const document::Bounds3d& b, const Vec3& light, float g,
                               float theta, const std::array<Vec3, 3>& orientation_columns) {
  const Vec3 l = normalized(light);
  // This is the light's horizontal part turned by 90 degrees, so it is perpendicular to the light
  // and has no vertical component.
  Vec3 right{-l[1], l[0], 0.0f};
  // Straight up or down: (−l.y, l.x, 0) vanishes and every receiver would read one texel.
  right = length(right) > epsilon ? normalized(right) : Vec3{1, 0, 0};
  const Vec3 up = normalized(cross(l, right));

  // Halving before adding keeps the sum of two huge finite bounds from overflowing.
  const double cx = b.min[0] / 2 + b.max[0] / 2;
  const double cy = b.min[1] / 2 + b.max[1] / 2;
  const double c = std::cos(double(theta)), s = std::sin(double(theta));
  constexpr float inf = std::numeric_limits<float>::infinity();
  Vec3 lo{inf, inf, inf}, hi{-inf, -inf, -inf};
  auto take = [&](const Vec3& p) {
    const Vec3 projected{dot(p, right), dot(p, up), dot(p, l)};
    for (int i = 0; i < 3; ++i) {
      lo[i] = std::min(lo[i], projected[i]);
      hi[i] = std::max(hi[i], projected[i]);
    }
  };
  // Each bit of the index picks the maximum or minimum on one axis: corner 5 (binary 101) is max
  // x, min y, max z.
  for (int corner = 0; corner < 8; ++corner) {
    const double x = (corner & 1) ? b.max[0] : b.min[0];
    const double y = (corner & 2) ? b.max[1] : b.min[1];
    const double z = (corner & 4) ? b.max[2] : b.min[2];
    const float xr = float(cx + (x - cx) * c - (y - cy) * s);
    const float yr = float(cy + (x - cx) * s + (y - cy) * c);
    // Distance to travel against the light to reach the ground: z = 3, g = 1 and l.z = 0.5 give u
    // = 4. The clamp to 0 gives a corner below the ground a footprint at its own x and y.
    const float u = std::max((float(z) - g) / l[2], 0.0f);
    take({xr, yr, float(z)});
    // A light at the horizon (l.z = 0) sends the footprint to infinity; keep the corner then.
    take(std::isfinite(u) ? Vec3{xr - l[0] * u, yr - l[1] * u, g} : Vec3{xr, yr, g});
  }

  const double dx = b.max[0] - b.min[0], dy = b.max[1] - b.min[1], dz = b.max[2] - b.min[2];
  const float diagonal = float(std::sqrt(dx * dx + dy * dy + dz * dz));
  // Smallest half extent, 0.01 % of the diagonal: a diagonal of 10 gives 0.001. It keeps the
  // inverse finite when the points are flat along an axis.
  const float eps = std::max(0.0001f * (std::isfinite(diagonal) ? diagonal : 0.0f), epsilon);
  Vec4 inverse{};
  Vec3 mid{};
  for (int i = 0; i < 3; ++i) {
    // 0.525 is half the extent times 1.05, so an extent of 2 stores 1 / 1.05.
    inverse[i] = 1.0f / std::max((hi[i] - lo[i]) * 0.525f, eps);
    mid[i] = (lo[i] + hi[i]) / 2.0f;
  }
  ShadowCamera camera;
  // The midpoint is in light coordinates; summing the axes scaled by it returns to world space,
  // which works because the axes are orthonormal.
  const Vec3 a = scaled(right, mid[0]), u = scaled(up, mid[1]), w = scaled(l, mid[2]);
  camera.center = {a[0] + u[0] + w[0], a[1] + u[1] + w[1], a[2] + u[2] + w[2], 0.0f};
  camera.right_inverse_extent = {right[0], right[1], right[2], inverse[0]};
  camera.up_inverse_extent = {up[0], up[1], up[2], inverse[1]};
  camera.light_inverse_extent = {l[0], l[1], l[2], inverse[2]};
  camera.model_rotation = {float(c), float(s), float(cx), float(cy)};
  Vec4* columns[3] = {&camera.model_orientation_x, &camera.model_orientation_y,
                      &camera.model_orientation_z};
  for (int i = 0; i < 3; ++i) {
    const Vec3& col = orientation_columns[i];
    *columns[i] = {col[0], col[1], col[2], 0.0f};
  }
  return camera;
}

ShadowFrame shadow_frame_of(const ShadowCamera& camera) {
  return {camera.center, camera.right_inverse_extent, camera.up_inverse_extent,
          camera.light_inverse_extent};
}

document::Bounds3d oriented_bounds(const document::Bounds3d& bounds, UpAxis up_axis) {
  // An up axis value past the table falls back to its last entry instead of reading out of bounds.
  const std::size_t index = std::min<std::size_t>(static_cast<std::size_t>(up_axis), 5);
  const auto& columns = model_orientation_columns[index];
  document::Bounds3d out;
  for (int corner = 0; corner < 8; ++corner) {
    const double p[3] = {(corner & 1) ? bounds.max[0] : bounds.min[0],
                         (corner & 2) ? bounds.max[1] : bounds.min[1],
                         (corner & 4) ? bounds.max[2] : bounds.min[2]};
    for (int axis = 0; axis < 3; ++axis) {
      const double w = columns[0][axis] * p[0] + columns[1][axis] * p[1] + columns[2][axis] * p[2];
      out.min[axis] = std::min(out.min[axis], w);
      out.max[axis] = std::max(out.max[axis], w);
    }
  }
  return out;
}

float shadow_environment_angle(const ShadowCacheInputs& inputs) {
  ViewSettings3d settings;
  settings.lighting_scene = inputs.lighting_scene;
  settings.environment_rotation_degrees = inputs.environment_rotation_degrees;
  return environment_angle_degrees(settings, inputs.custom_environment_generation.has_value());
}

std::uint64_t shadow_cache_key(const ShadowCacheInputs& inputs) {
  const float angle = shadow_environment_angle(inputs);
  base::KeyHasher h;
  h.add(inputs.material_generation);
  h.add(inputs.transform_generation);
  h.add(inputs.lighting_scene);
  h.add(angle);
  // Hashing the presence flag first separates having no custom environment from having one of any
  // generation.
  h.add(std::uint8_t(inputs.custom_environment_generation.has_value()));
  if (inputs.custom_environment_generation) h.add(*inputs.custom_environment_generation);
  h.add(inputs.key);
  h.add(inputs.fill);
  return h.digest();
}

}  // namespace korvaine::gpu_3d_renderer
