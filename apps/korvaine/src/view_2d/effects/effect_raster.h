// The CPU raster shared by the inner-glow and blur effects: 4 samples per pixel of
// premultiplied RGBA f32, triangle compositing with source-over, the resolve of the samples,
// the extended box blur that three rounds of make a Gaussian, and the conversion of resolved
// pixels to premultiplied RGBA8. Pure functions on buffers the caller owns; rows and columns
// may run on the oneTBB pool, with results equal to a serial run.
#pragma once

#include <cstdint>
#include <vector>

#include "apps/korvaine/src/view_2d/vector_mesh.h"

namespace korvaine::view_2d::effects {

// Pixel (px, py) is stored at py·width + px; each pixel holds 4 samples × RGBA (16 floats) at
// (px + 0.25, py + 0.25), (px + 0.75, py + 0.25), (px + 0.25, py + 0.75), (px + 0.75, py + 0.75).
struct SampleRaster {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<float> samples;  // zero-initialised
};

SampleRaster make_sample_raster(std::uint32_t width, std::uint32_t height);

// Composites a mesh whose positions are raster pixel coordinates: every covered sample gets
// s + (1 − s.alpha)·sample, s the barycentric blend of the corner colours (bytes / 255).
// Triangles with |twice the area| ≤ 2^-23, a non-finite coordinate or an index past the
// vertices draw nothing.
void rasterize_item_mesh(SampleRaster& raster, const ItemMesh& mesh);

// RGBA f32 per pixel (4 floats), each channel the mean of its 4 samples.
std::vector<float> resolve_samples(const SampleRaster& raster);

// One axis of the extended box filter of standard deviation sigma: weight 1 at offsets
// −radius … radius and `alpha` at ±(radius + 1), divided by `weight` = 2·radius + 1 + 2·alpha.
struct BoxKernel {
  std::uint32_t radius = 0;
  double alpha = 0;
  double weight = 1;
};
BoxKernel extended_box_kernel(double sigma);

// Three rounds of a row pass (deviation sigma_x) into `scratch` and a column pass (sigma_y)
// back into `values`, over `channels` interleaved floats per pixel; outside counts as 0.
// Together a Gaussian of variance sigma² per axis.
void gaussian_blur(std::vector<float>& values, std::vector<float>& scratch, std::uint32_t width,
                   std::uint32_t height, std::uint32_t channels, double sigma_x, double sigma_y);

// Premultiplied pixels (RGBA f32) between sRGB-encoded and linear-light colour: each colour
// channel c becomes A·transfer(clamp(c / A, 0, 1)); pixels with alpha A ≤ 2^-23 get colour 0.
// Alpha is unchanged.
void premultiplied_srgb_to_linear(std::vector<float>& pixels);
void premultiplied_linear_to_srgb(std::vector<float>& pixels);

// Each channel clamped to [0, 1], × 255, rounded half away from zero, packed R, G, B, A.
std::vector<std::uint8_t> to_rgba8(const std::vector<float>& pixels);

}  // namespace korvaine::view_2d::effects
