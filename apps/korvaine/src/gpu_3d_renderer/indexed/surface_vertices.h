// The vertex builder: one 56-byte SurfaceInput per mesh vertex from the material's template,
// the position, the normal, the texture coordinates (or a planar projection over the scene
// bounds) and the surface's bump transform and PBR atlas rectangle. Also the planar projection
// and the normal floor the loose triangles of the scene build share.
//
// Pure functions of values the caller owns; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "apps/korvaine/src/document/scene.h"
#include "apps/korvaine/src/gpu_3d_renderer/gpu_records.h"
#include "apps/korvaine/src/gpu_3d_renderer/indexed/indexed_mesh.h"

namespace korvaine::gpu_3d_renderer {

inline constexpr float normal_length_floor = 1.1920929e-7f;

// v / max(|v|, 1.1920929e-7): a zero vector stays zero.
Vec3 normalized_or_zero(const Vec3& v);

// The scene bounds a planar projection maps to 0..1, every extent at least 2.220446049250313e-16.
struct PlanarFrame {
  std::array<double, 3> min{};
  std::array<double, 3> extent{1, 1, 1};
  static PlanarFrame of(const document::Bounds3d& bounds);
};

// (u, v) of a position by the dominant axis of its unit normal: z dominant (|z| ≥ |x| and
// |z| ≥ |y|) projects (x, y); else x dominant (|y| ≤ |x|) projects (y, z); else (x, z).
Vec2 planar_uv(const document::Vec3d& position, const Vec3& normal, const PlanarFrame& frame);

// A coordinate outside [0, 1] replaced by its fractional part (plus 1 when negative).
float wrap_unit(float value);

struct SurfaceVertexSource {
  SurfaceInput material_template;
  std::span<const double> positions;  // three per vertex
  std::span<const Vec3> normals;      // one per vertex, normalised here
  // Three per vertex, read where `normals` is empty: each component rounded to f32, then
  // normalised (the mesh's own normals, without a f32 copy of them).
  std::span<const double> mesh_normals;
  std::span<const double> texcoords;  // two per vertex; shorter: planar projection
  std::span<const float> texcoords_1;  // two per vertex, or empty
  std::span<const std::uint32_t> tangents;  // packed signed bytes, one per vertex, or empty
  const document::SurfaceMaterial3d* surface = nullptr;  // its bump transform; required
  std::array<std::uint16_t, 4> bump_rect{};
  PlanarFrame frame;
};

// The vertex of one position index. `uv` holds the second coordinate set when the mesh has one,
// else the primary coordinates; `pbr_uv` the primary coordinates unwrapped. A vertex depends
// only on its own index, so a caller may build any subset in any order. Keeps the source's
// spans: the arrays they view must outlive it.
class SurfaceVertexBuilder {
 public:
  explicit SurfaceVertexBuilder(const SurfaceVertexSource& source);
  std::size_t size() const { return count_; }
  SurfaceInput operator()(std::size_t k) const;  // k below size()

 private:
  SurfaceVertexSource source_;
  std::size_t count_ = 0;
  bool has_uv_ = false;
  bool has_uv1_ = false;
  bool has_tangents_ = false;
};

}  // namespace korvaine::gpu_3d_renderer
