// Environment preparation: everything image-based lighting needs from one equirectangular
// panorama, computed on the CPU. The light estimate finds the two strongest lights (key and
// fill) on a coarse luminance grid; the preparation splits the panorama into key, fill and room
// components for a fixed diffuse quadrature, builds the mip chains and an alias table for
// importance sampling. The GPU side uploads a PreparedEnvironment as it is, so DiffuseSample and
// ImportanceSample keep the byte layout the shaders read.
//
// Conventions: pixel (x, y) of a W × H panorama has u = (x + 0.5) / W and v = (y + 0.5) / H; its
// direction is (cos φ sin θ, −sin φ sin θ, cos θ) with φ = 2π u and θ = π v, so +z is straight up
// at v = 0. Colours are linear RGBA floats with BT.709 primaries; alpha is never read.
//
// Pure functions over plain values: no state and no threads; any thread may call them. The
// results own their memory and move between threads.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace korvaine::environment {

// Linear RGBA 32-bit float pixels, rows from the top, width × height × 4 values.
struct RgbaFloatImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<float> pixels;
};
// A decoded panorama: width twice the height, first row straight up.
using DecodedPanorama = RgbaFloatImage;

// One mip level of the background: RGBA half-float bits, rows from the top.
struct HalfFloatLevel {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint16_t> texels;  // width × height × 4
};

// A light found in the panorama; `direction` means nothing while `present` is 0.
struct EstimatedLight {
  std::uint32_t present = 0;
  std::array<float, 3> direction{0, 0, 1};  // unit vector; z is the elevation
};
struct LightEstimate {
  EstimatedLight key;
  EstimatedLight fill;
};
static_assert(sizeof(LightEstimate) == 32);

// A rectangle of the panorama in (u, v); all zeros contains nothing.
struct EnvironmentRegion {
  float min_u = 0;
  float min_v = 0;
  float max_u = 0;
  float max_v = 0;
};
struct EnvironmentRegions {
  EnvironmentRegion key;
  EnvironmentRegion fill;
};
static_assert(sizeof(EnvironmentRegions) == 32);

// One cell of the 128 × 64 diffuse quadrature. direction: the cell centre's unit direction, w
// the cell's solid angle / π. room, key, fill: rgb radiance of that component integrated over
// the cell, weighted by solid angle / π (w 0).
struct DiffuseSample {
  std::array<float, 4> direction{};
  std::array<float, 4> room{};
  std::array<float, 4> key{};
  std::array<float, 4> fill{};
};
static_assert(sizeof(DiffuseSample) == 64);

// One texel of the importance table: Vose alias threshold, density with respect to solid
// angle, alias texel index.
struct ImportanceSample {
  float threshold = 1;
  float pdf = 0;
  std::uint32_t alias_index = 0;
};
static_assert(sizeof(ImportanceSample) == 12);

inline constexpr std::uint32_t diffuse_grid_columns = 128;
inline constexpr std::uint32_t diffuse_grid_rows = 64;
inline constexpr std::uint32_t diffuse_sample_count = diffuse_grid_columns * diffuse_grid_rows;
// The widest working panorama the lighting tables are built from.
inline constexpr std::uint32_t working_width_limit = 2048;
// The largest value stored after division by the scale (inside the half-float range).
inline constexpr float stored_radiance_limit = 16384.0f;

// The prepared environment. All stored radiance is divided by `scale` (at least 1); the
// renderer multiplies it back.
struct PreparedEnvironment {
  // Level 0: the working panorama (at most 2048 wide) / scale; each further level half the
  // size of the one before (sides at least 1), down to 1 × 1.
  std::vector<RgbaFloatImage> source_mips;
  std::vector<DiffuseSample> diffuse_samples;        // exactly diffuse_sample_count
  std::vector<ImportanceSample> importance_samples;  // one per texel of source level 0
  // The full-resolution panorama / scale, down to 1 × 1.
  std::vector<HalfFloatLevel> background_mips;
  LightEstimate light_estimate;
  EnvironmentRegions regions;
  float scale = 1;
};

// Linear luminance (BT.709 weights) in double precision, at least 0 (NaN gives 0).
double luminance(float r, float g, float b);

// The light estimate and the regions around its lights, from a coarse grid of at most 128 × 64
// luminance cells: up to two peaks at least three times the mean cell and above 0 (the second
// also at least a quarter of the first), then the preparation with those regions.
PreparedEnvironment estimate_environment_lights(DecodedPanorama panorama);

// The preparation with the given regions; both light entries absent.
PreparedEnvironment prepare_environment(DecodedPanorama panorama,
                                        const EnvironmentRegions& regions);

// The image with each colour channel clamped (non-finite → 0, negatives → 0) and multiplied by
// `factor`, alpha 1.
RgbaFloatImage scaled_environment_copy(const RgbaFloatImage& image, float factor);

// A box filter weighted by each source row's solid angle, in double precision over clamped
// colour; alpha 1. Target pixel (x, y) covers source rows y·h/h′ .. (y+1)·h/h′ and columns
// x·w/w′ .. (x+1)·w/w′ (at least one of each).
RgbaFloatImage downsample_equirectangular(const RgbaFloatImage& image, std::uint32_t width,
                                          std::uint32_t height);

// Level 0: clamped colour / scale as half floats, alpha 1; each further level halves the sides
// (at least 1) with the filter of downsample_equirectangular, down to 1 × 1.
std::vector<HalfFloatLevel> background_half_float_mips(const RgbaFloatImage& image, float scale);

}  // namespace korvaine::environment
