// Light sampling tables: the emissive triangles of a scene with their cumulative power
// table, and the environment panorama (a host RGBA32F copy) with its cumulative table that
// spreads one per cent of the probability uniformly over the sphere. Built on the caller's
// thread; the finished tables are read-only and shared by every render thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "libs/base/result.h"
#include "native/korvaine_pt/api.h"
#include "native/korvaine_pt/random.h"
#include "native/korvaine_pt/records_internal.h"
#include "native/korvaine_pt/vec.h"

namespace korvaine::pt {

struct Scene;

// One emitting triangle of a mesh: weight = mean over its vertices of the luminance of the
// emission (plus the colour of unlit vertices), computed in double precision.
struct EmissiveCandidate {
  uint32_t triangle = 0;
  float weight = 0;
};

// Triangles of one mesh with a positive weight, in triangle order: the mesh's vertex
// attributes and material indices into `materials`, and its indices.
std::vector<EmissiveCandidate> scan_emissive_triangles(std::span<const VertexAttributes> attributes,
                                                       std::span<const uint32_t> vertex_materials,
                                                       std::span<const Material> materials,
                                                       std::span<const uint32_t> indices);

struct LightTable {
  std::vector<LightTriangle> entries;
  uint32_t light_count = 0;
  float light_inverse = 0;  // 1 / total power, 0 without lights
  double total_power = 0;   // sum of world area x weight
};

// Rebuilds scene.lights from its instances; with rescan the per-mesh candidate lists are
// first rebuilt from the stored vertices. Fails with "Too many CPU emissive triangles".
base::Result<void> build_lights(Scene& scene, bool rescan);

// The environment panorama as installed: rows from the zenith down, longitude across.
struct Environment {
  uint32_t width = 0;
  uint32_t height = 0;
  // RGB32F and, where the alpha was, the texel's probability in the table (the difference of
  // its cdf entry and the one before); width * height * 4 floats.
  std::vector<float> pixels;
  std::vector<float> cdf;     // width * height entries, or empty for a black image
  // Where find_cdf's answer for u lies: between guide[j] and guide[j + 1] for
  // j = floor(u * (guide.size() - 1)). Saves most of the search's steps (and their cache
  // misses) in a large table.
  std::vector<uint32_t> guide;
  // cos(pi y / height) for y = 0 .. height, the polar bounds of the table's rows, computed as
  // sampling and density would compute them: neither calls cos per ray. Empty without a table.
  std::vector<float> row_cos;
  bool present = false;
};

// Copies the descriptor's image and builds its table. A width or height of 0 gives an
// absent environment. Fails with "Missing environment pixels" for a null image and "CPU
// environment allocation failed" when the copy cannot be made.
base::Result<Environment> build_environment(const EnvironmentDescriptor& descriptor);

// Index of the first entry of a cumulative table above u (binary search; count > 0).
uint32_t find_cdf(const float* cdf, uint32_t count, float u);
// The guide of a cumulative table (see Environment::guide): `buckets` + 1 entries, buckets a
// power of two.
std::vector<uint32_t> cdf_guide(const std::vector<float>& cdf, uint32_t buckets);
// find_cdf's answer through a guide.
uint32_t find_cdf_guided(const std::vector<float>& cdf, const std::vector<uint32_t>& guide, float u);

// Radiance of the environment image towards direction (bilinear, repeating in u, clamped in
// v), before the frame's intensity. rotation_rad turns the panorama about z.
Vec3 environment_texel_radiance(const Environment& environment, float rotation_rad, Vec3 direction);
// Density (per solid angle) with which sample_environment picks direction.
float environment_pdf(const Environment& environment, float rotation_rad, Vec3 direction);

// A direction as the panorama sees it: u = (rotation - atan2(y, x)) / (2 pi), before wrapping,
// and the polar angle acos(z). The two functions above through one such value give what they
// give for its direction, so a caller wanting both computes it once.
struct PanoramaDirection {
  float u = 0;
  float polar = 0;
};
PanoramaDirection panorama_direction(float rotation_rad, Vec3 direction);
Vec3 environment_texel_radiance(const Environment& environment, const PanoramaDirection& direction);
float environment_pdf(const Environment& environment, const PanoramaDirection& direction);
// A direction in proportion to the table, or uniform over the sphere without one.
Vec3 sample_environment(const Environment& environment, float rotation_rad, Rng& rng);
// Starts loading the part of a large table that sample_environment searches when its first
// random number is u. Only a hint: nothing is read that changes a result.
void prefetch_environment_sample(const Environment& environment, float u);
// Starts loading the texels of a large panorama that environment_pdf and
// environment_texel_radiance read towards `direction`. Only a hint.
void prefetch_environment_texels(const Environment& environment, const PanoramaDirection& direction);

}  // namespace korvaine::pt
