#include "apps/korvaine/src/document/scene_bounds.h"


namespace korvaine::document {

namespace {

// A NaN operand fails both comparisons and leaves the axis unchanged, which is the folding
// rule (the same as std::fmin/fmax, without their calls in the per-vertex loop).
inline void extend_axis(Bounds3d& b, int axis, double v) {
  if (v < b.min[axis]) b.min[axis] = v;
  if (v > b.max[axis]) b.max[axis] = v;
}

void extend_point(Bounds3d& b, const Vec3d& p) {
  for (int axis = 0; axis < 3; ++axis) extend_axis(b, axis, p[axis]);
}

void place_mesh(Bounds3d& b, const std::vector<double>& positions, const MeshTransform* transform) {
  const std::size_t vertex_count = positions.size() / 3;  // a trailing partial triple is ignored
  if (!transform) {
    for (std::size_t v = 0; v < vertex_count; ++v) {
      extend_bounds(b, positions[3 * v], positions[3 * v + 1], positions[3 * v + 2]);
    }
    return;
  }
  double m[16];
  for (int i = 0; i < 16; ++i) m[i] = static_cast<double>(transform->model[i]);
  for (std::size_t v = 0; v < vertex_count; ++v) {
    const double x = positions[3 * v], y = positions[3 * v + 1], z = positions[3 * v + 2];
    extend_bounds(b, m[0] * x + m[4] * y + m[8] * z + m[12], m[1] * x + m[5] * y + m[9] * z + m[13],
                  m[2] * x + m[6] * y + m[10] * z + m[14]);
  }
}

}  // namespace

void extend_bounds(Bounds3d& bounds, double x, double y, double z) {
  extend_axis(bounds, 0, x);
  extend_axis(bounds, 1, y);
  extend_axis(bounds, 2, z);
}

void extend_bounds(Bounds3d& bounds, const Bounds3d& other) {
  extend_point(bounds, other.min);
  extend_point(bounds, other.max);
}

bool is_empty(const Bounds3d& bounds) {
  for (int axis = 0; axis < 3; ++axis) {
    if (!(bounds.min[axis] <= bounds.max[axis])) return true;
  }
  return false;
}

Bounds3d compute_scene_bounds(std::span<const LineSegment3d> segments,
                              std::span<const LooseTriangle3d> triangles) {
  Bounds3d b;
  for (const LineSegment3d& s : segments) {
    extend_point(b, s.start);
    extend_point(b, s.end);
  }
  for (const LooseTriangle3d& t : triangles) {
    for (const Vec3d& corner : t.corners) extend_point(b, corner);
  }
  return b;
}

void finish_scene_bounds(Scene3d& scene) {
  if (scene.meshes.empty()) return;
  Bounds3d b;
  for (std::size_t i = 0; i < scene.meshes.size(); ++i) {
    const std::vector<double>& positions = scene.meshes[i].positions;
    if (i < scene.instance_transforms.size() && scene.instance_transforms[i]) {
      for (const MeshTransform& t : *scene.instance_transforms[i]) place_mesh(b, positions, &t);
    } else if (i < scene.mesh_transforms.size()) {
      place_mesh(b, positions, &scene.mesh_transforms[i]);
    } else {
      place_mesh(b, positions, nullptr);
    }
  }
  if (!scene.segments.empty() || !scene.triangles.empty()) extend_bounds(b, scene.bounds);
  scene.bounds = b;
}

}  // namespace korvaine::document
