/*
 * Composites triangles into a 4-sample raster, averages the samples into pixels and filters those
 * pixels. Callers create the raster, add meshes in paint order, resolve once, and then work on the
 * plain float pixels: to linear light, blur, back to sRGB, to bytes. Work is split so that no two
 * tasks write the same float: the rasteriser by bands of rows, the blur by single rows and then
 * single columns. Colours stay premultiplied throughout, and the compositing, the averaging and
 * the blur rely on that.
 */
#include "apps/korvaine/src/view_2d/effects/effect_raster.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>

namespace korvaine::view_2d::effects {

namespace {

constexpr float area_epsilon = 1.1920929e-7f;
// Applies to barycentric weights, so it is relative to the triangle's size. The slack keeps
// rounding from leaving a sample on a shared edge uncovered by both neighbours.
constexpr float inside_tolerance = -0.00001f;
// The order is the storage order of the samples within a pixel.
constexpr float sample_offsets[4][2] = {{0.25f, 0.25f}, {0.75f, 0.25f}, {0.25f, 0.75f}, {0.75f, 0.75f}};
// Rows per task of the banded rasteriser: every band walks the triangles in order, so the
// compositing order of each sample is the serial one.
constexpr std::uint32_t band_rows = 16;

// A triangle prepared once and then only read by the bands. `d` is twice the signed area, the
// divisor of the barycentric weights; the pixel ranges include both ends and are already clamped
// to the raster.
struct Triangle {
  float x[3], y[3];
  float colour[3][4];
  float d;
  std::int64_t px0, px1, py0, py1;
};

bool finite(float v) { return std::isfinite(v); }

void unpack(std::uint32_t word, float out[4]) {
  // The lowest byte comes first: 0x800000ff unpacks to 1, 0, 0 and 128/255.
  for (int c = 0; c < 4; ++c) out[c] = static_cast<float>((word >> (8 * c)) & 0xff) / 255.0f;
}

// Draws only the rows from row0 up to but not including row1, which is what keeps concurrent bands
// off each other's samples.
void draw_rows(SampleRaster& raster, const Triangle& t, std::int64_t row0, std::int64_t row1) {
  const std::int64_t y0 = std::max(t.py0, row0), y1 = std::min(t.py1, row1 - 1);
  for (std::int64_t py = y0; py <= y1; ++py) {
    for (std::int64_t px = t.px0; px <= t.px1; ++px) {
      float* pixel = &raster.samples[(static_cast<std::size_t>(py) * raster.width + px) * 16];
      for (int k = 0; k < 4; ++k) {
        const float sx = static_cast<float>(px) + sample_offsets[k][0];
        const float sy = static_cast<float>(py) + sample_offsets[k][1];
        // Numerator and divisor change sign together, so either winding gives the same weights.
        // For corners (0,0), (4,0), (0,4), d is 16 and the point (1,1) gets 0.5, 0.25 and 0.25.
        const float l0 = ((t.y[1] - t.y[2]) * (sx - t.x[2]) + (t.x[2] - t.x[1]) * (sy - t.y[2])) / t.d;
        const float l1 = ((t.y[2] - t.y[0]) * (sx - t.x[2]) + (t.x[0] - t.x[2]) * (sy - t.y[2])) / t.d;
        const float l2 = 1.0f - l0 - l1;
        if (l0 < inside_tolerance || l1 < inside_tolerance || l2 < inside_tolerance) continue;
        float s[4];
        for (int c = 0; c < 4; ++c) s[c] = l0 * t.colour[0][c] + l1 * t.colour[1][c] + l2 * t.colour[2][c];
        float* sample = pixel + k * 4;
        // Source-over for premultiplied colour, in which the source is not multiplied by its alpha
        // again. Alpha follows the same formula: 0.5 over 0.5 gives 0.75.
        for (int c = 0; c < 4; ++c) sample[c] = s[c] + (1.0f - s[3]) * sample[c];
      }
    }
  }
}

// One pass of the kernel along lines of `count` values `stride` apart, from `in` to `out`.
void box_line(const float* in, float* out, std::size_t count, std::size_t stride,
              std::uint32_t channels, const BoxKernel& k, std::vector<double>& prefix) {
  // Running sums make the cost per value independent of the radius, and doubles keep long lines
  // from losing small values. `in` and `out` must not overlap, because values behind the current
  // one are still read for the edge term.
  prefix.resize(count + 1);
  const auto r = static_cast<std::int64_t>(k.radius);
  const auto n = static_cast<std::int64_t>(count);
  for (std::uint32_t c = 0; c < channels; ++c) {
    prefix[0] = 0;
    for (std::size_t i = 0; i < count; ++i) prefix[i + 1] = prefix[i] + in[i * stride + c];
    auto value = [&](std::int64_t i) { return i < 0 || i >= n ? 0.0 : double{in[i * stride + c]}; };
    for (std::int64_t i = 0; i < n; ++i) {
      const std::int64_t lo = std::max<std::int64_t>(i - r, 0), hi = std::min<std::int64_t>(i + r + 1, n);
      const double window = prefix[hi] - prefix[lo];
      const double edge = k.alpha * (value(i - r - 1) + value(i + r + 1));
      out[i * stride + c] = static_cast<float>((window + edge) / k.weight);
    }
  }
}

constexpr float alpha_epsilon = 1.1920929e-7f;

float srgb_decode(float c) {
  return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}
float srgb_encode(float c) {
  return c <= 0.0031308f ? 12.92f * c : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
}

template <class Transfer>
void convert_colour(std::vector<float>& pixels, Transfer transfer) {
  for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) {
    float* p = &pixels[i];
    const float a = p[3];
    // The negated test also sends a NaN alpha here, and avoids dividing by an alpha near zero.
    if (!(a > alpha_epsilon)) {
      p[0] = p[1] = p[2] = 0;
      continue;
    }
    // The curve is not linear, so it must see the colour without its alpha: 0.25 at alpha 0.5 is
    // 0.5, decodes to about 0.214 and is stored as 0.107.
    for (int c = 0; c < 3; ++c) p[c] = a * transfer(std::clamp(p[c] / a, 0.0f, 1.0f));
  }
}

}  // namespace

void premultiplied_srgb_to_linear(std::vector<float>& pixels) { convert_colour(pixels, srgb_decode); }
void premultiplied_linear_to_srgb(std::vector<float>& pixels) { convert_colour(pixels, srgb_encode); }

SampleRaster make_sample_raster(std::uint32_t width, std::uint32_t height) {
  SampleRaster raster;
  raster.width = width;
  raster.height = height;
  // All zeros is transparent black, over which the first triangle composites to exactly its own
  // colour. The cast makes the product 64-bit on 64-bit targets before it can wrap.
  raster.samples.assign(static_cast<std::size_t>(width) * height * 16, 0.0f);
  return raster;
}

void rasterize_item_mesh(SampleRaster& raster, const ItemMesh& mesh) {
  if (raster.width == 0 || raster.height == 0) return;
  std::vector<Triangle> triangles;
  triangles.reserve(mesh.indices.size() / 3);
  const std::size_t n = mesh.vertices.size();
  for (std::size_t i = 0; i + 2 < mesh.indices.size(); i += 3) {
    const std::uint32_t* index = &mesh.indices[i];
    if (index[0] >= n || index[1] >= n || index[2] >= n) continue;
    Triangle t;
    bool ok = true;
    for (int v = 0; v < 3; ++v) {
      const MeshVertex& vertex = mesh.vertices[index[v]];
      t.x[v] = vertex.position[0];
      t.y[v] = vertex.position[1];
      ok = ok && finite(t.x[v]) && finite(t.y[v]);
      unpack(vertex.color, t.colour[v]);
    }
    // A non-finite corner has no pixel range: its float-to-integer conversion is undefined.
    if (!ok) continue;
    t.d = (t.y[1] - t.y[2]) * (t.x[0] - t.x[2]) + (t.x[2] - t.x[1]) * (t.y[0] - t.y[2]);
    // Rejects a NaN area as well as a tiny one, so the later division by `d` stays meaningful.
    if (!(std::fabs(t.d) > area_epsilon)) continue;
    const double min_x = std::floor(std::min({t.x[0], t.x[1], t.x[2]}));
    // Taken as an inclusive column, this may be one too many: a maximum of 3.2 gives column 4,
    // whose samples start at 4.25 and fail the coverage test.
    const double max_x = std::ceil(std::max({t.x[0], t.x[1], t.x[2]}));
    const double min_y = std::floor(std::min({t.y[0], t.y[1], t.y[2]}));
    const double max_y = std::ceil(std::max({t.y[0], t.y[1], t.y[2]}));
    if (max_x < 0 || max_y < 0 || min_x > raster.width - 1.0 || min_y > raster.height - 1.0) continue;
    // Clamped while still a double, so even a huge coordinate is within range when converted to an
    // integer.
    t.px0 = static_cast<std::int64_t>(std::max(min_x, 0.0));
    t.px1 = static_cast<std::int64_t>(std::min(max_x, raster.width - 1.0));
    t.py0 = static_cast<std::int64_t>(std::max(min_y, 0.0));
    t.py1 = static_cast<std::int64_t>(std::min(max_y, raster.height - 1.0));
    if (t.px0 > t.px1 || t.py0 > t.py1) continue;
    triangles.push_back(t);
  }
  // Rounds up so the last rows get a band: 40 rows make 3 bands, the last holding rows 32 to 39.
  const std::uint32_t bands = (raster.height + band_rows - 1) / band_rows;
  tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, bands), [&](const auto& range) {
    for (std::uint32_t band = range.begin(); band != range.end(); ++band) {
      const std::int64_t row0 = std::int64_t{band} * band_rows;
      const std::int64_t row1 = std::min<std::int64_t>(row0 + band_rows, raster.height);
      for (const Triangle& t : triangles) {
        if (t.py1 < row0 || t.py0 >= row1) continue;
        draw_rows(raster, t, row0, row1);
      }
    }
  });
}

std::vector<float> resolve_samples(const SampleRaster& raster) {
  const std::size_t pixels = static_cast<std::size_t>(raster.width) * raster.height;
  std::vector<float> out(pixels * 4);
  for (std::size_t i = 0; i < pixels; ++i) {
    const float* s = &raster.samples[i * 16];
    // Averaging premultiplied values weights colour by coverage: one opaque red sample of four
    // gives 0.25, 0, 0, 0.25.
    for (int c = 0; c < 4; ++c) out[i * 4 + c] = (s[c] + s[4 + c] + s[8 + c] + s[12 + c]) * 0.25f;
  }
  return out;
}

BoxKernel extended_box_kernel(double sigma) {
  BoxKernel k;
  // Returns the default kernel, radius 0 and weight 1, which copies a line unchanged.
  if (!(sigma > 0) || !std::isfinite(sigma)) return k;
  const double s2 = sigma * sigma;
  // One pass supplies a third of the variance sigma². A plain box of radius r has variance r(r +
  // 1)/3, so this is the largest whole radius that does not exceed the share.
  k.radius = static_cast<std::uint32_t>(std::floor((std::sqrt(4 * s2 + 1) - 1) / 2));
  const double r = k.radius;
  // The partial weight supplies the rest. For sigma 2 the radius is 1, alpha is 3 · 2 / 16 = 0.375
  // and the weight 3.75, giving a variance of 5 / 3.75 = 4/3, a third of 4.
  const double alpha = (2 * r + 1) * (s2 - r * (r + 1)) / (6 * ((r + 1) * (r + 1) - s2 / 3));
  k.alpha = std::clamp(alpha, 0.0, 1.0);
  k.weight = 2 * r + 1 + 2 * k.alpha;
  return k;
}

void gaussian_blur(std::vector<float>& values, std::vector<float>& scratch, std::uint32_t width,
                   std::uint32_t height, std::uint32_t channels, double sigma_x, double sigma_y) {
  const BoxKernel kx = extended_box_kernel(sigma_x), ky = extended_box_kernel(sigma_y);
  scratch.resize(values.size());
  const std::size_t row_stride = std::size_t{width} * channels;
  for (int round = 0; round < 3; ++round) {
    // Returns only when every row is done, which the column pass needs, since a column reads from
    // all rows of `scratch`.
    tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, height), [&](const auto& range) {
      std::vector<double> prefix;
      for (std::uint32_t y = range.begin(); y != range.end(); ++y) {
        box_line(values.data() + y * row_stride, scratch.data() + y * row_stride, width, channels,
                 channels, kx, prefix);
      }
    });
    tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, width), [&](const auto& range) {
      std::vector<double> prefix;
      for (std::uint32_t x = range.begin(); x != range.end(); ++x) {
        // The same line filter runs down a column by stepping a whole row of floats at a time.
        box_line(scratch.data() + std::size_t{x} * channels, values.data() + std::size_t{x} * channels,
                 height, row_stride, channels, ky, prefix);
      }
    });
  }
}

std::vector<std::uint8_t> to_rgba8(const std::vector<float>& pixels) {
  std::vector<std::uint8_t> out(pixels.size());
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    const float v = std::clamp(pixels[i], 0.0f, 1.0f) * 255.0f;  // NaN falls through as NaN
    const float r = std::round(v);
    // NaN fails the comparison and becomes 0; converting it to an integer would be undefined.
    out[i] = r > 0 ? static_cast<std::uint8_t>(std::min(r, 255.0f)) : 0;
  }
  return out;
}

}  // namespace korvaine::view_2d::effects
