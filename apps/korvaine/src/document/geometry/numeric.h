// Small numeric folds that importers and the 2D view run in inner loops. Each takes plain values
// and returns plain values; none allocates beyond its output and none fails. Any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace korvaine::geometry {

using Vec3d = std::array<double, 3>;
using Vec3f = std::array<float, 3>;
using Matrix4d = std::array<double, 16>;  // column-major

// True when any value is NaN or infinite (its bits, sign cleared, exceed the largest finite
// value). The STL reader calls the two-list form, the OBJ reader the three-list form.
bool has_non_finite_f64(std::span<const double> a, std::span<const double> b);
bool any_non_finite_f64(std::span<const double> a, std::span<const double> b,
                        std::span<const double> c);
bool has_non_finite_f32(std::span<const float> a, std::span<const float> b);

// For each window start w in [begin, end) with w + 2 inside the list: (p0, p1, p2) =
// indices[w..w+2] appended as (p0, p1, p2), or (p1, p0, p2) when `swap` is set.
void strip_window_triangles(std::span<const std::uint32_t> indices, std::size_t begin,
                            std::size_t end, bool swap, std::vector<std::uint32_t>& out);

// Each point widened to f64, mapped by the affine part of `m`, stored as f32.
void transform_points_f32(std::span<Vec3f> points, const Matrix4d& m);

// Each point scaled by `scale`, then mapped by the affine part of `m` (the fourth row unused).
std::array<Vec3d, 3> transform_triangle_3d(const std::array<Vec3d, 3>& triangle, double scale,
                                           const Matrix4d& m);

// Groups of four floats (R, G, B, A; a trailing partial group ignored) as RGBA8 words, red in
// the lowest byte: clamp to [0, 1] (NaN becomes 0), × 255, rounded half away from zero.
std::vector<std::uint32_t> float_slice_to_u32(std::span<const float> rgba);

// Blocks of 16 floats (four RGBA samples; a trailing partial block dropped) to their
// component-wise mean, four floats per block.
std::vector<float> lod_fill_fold(std::span<const float> samples);

// The cubic Hermite interpolation of glTF animation:
// (2t³ − 3t² + 1)·v_a + (t³ − 2t² + t)·Δ·out_a + (−2t³ + 3t²)·v_b + (t³ − t²)·Δ·in_b.
float cubic_hermite(float value_a, float out_tangent_a, float value_b, float in_tangent_b, float t,
                    float delta);

// glTF CUBICSPLINE values stored per keyframe as (in-tangents, values, out-tangents), each
// `component_count` floats: the interpolation between keyframes a and b at fraction t for the
// components [first, last). Keyframes or components outside the lists give an empty result.
std::vector<float> gltf_cubic_spline_values(std::span<const float> values,
                                            std::span<const float> times, std::size_t a,
                                            std::size_t b, float t, std::size_t component_count,
                                            std::size_t first, std::size_t last);

// The same interpolation for morph weights from two key items (in-tangent, value, out-tangent
// lists) with the key time gap; one value per weight in [first, last) present in all lists.
struct CubicKey {
  std::span<const float> in_tangents;
  std::span<const float> values;
  std::span<const float> out_tangents;
};
std::vector<float> interpolate_cubic_weights(const CubicKey& previous, const CubicKey& next,
                                             float s, float dt, std::size_t first,
                                             std::size_t last);

}  // namespace korvaine::geometry
