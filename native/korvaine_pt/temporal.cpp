#include "native/korvaine_pt/temporal.h"

#include <cmath>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "native/korvaine_pt/processor.h"

namespace korvaine::pt {
namespace {

Vec3 rgb(Vec4 v) { return {v.x, v.y, v.z}; }

// How many standard deviations of a pixel's mean a neighbour's luminance may differ by.
constexpr float kLuminanceSigma = 5.0f;
// Frames from which a pixel's own moments give the variance of its mean. Below that the
// similar neighbours' moments do: one frame has no spread of its own, and two or three spread
// too erratically. From four on the pixel's own are the better estimate: its neighbours' light
// differs by the light's own shape (a shadow's edge, the colour a wall throws onto another),
// which counts as noise and lets the filter smooth that shape away.
constexpr float kOwnMomentFrames = 4;
// The row, the column and the two diagonals through a pixel, as steps.
constexpr int kLineDirections[4][2] = {{1, 0}, {0, 1}, {1, 1}, {1, -1}};
// The filter's albedo edge-stopping: the light it smooths is divided by the albedo, so a
// texture's cells differ in it only by their specular share; different materials still differ
// by a whole unit of albedo or more.
constexpr float kAlbedoStop = 4.0f;

// x^(2^n) by n squarings.
template <int n>
float power_of_two_power(float x) {
  for (int i = 0; i < n; ++i) x *= x;
  return x;
}
float power128(float x) { return power_of_two_power<7>(x); }
// The filter's normal edge-stopping, x^32: on a curved surface (a sphere some 40 pixels across)
// taps 20 degrees apart still weigh 0.14 (x^128: 4e-4, which leaves every pass only a few
// pixels of it and the noise of a young history in place); a crease of 45 degrees stops it
// (1.5e-5).
float power32(float x) { return power_of_two_power<5>(x); }

bool agrees(const TemporalHistory& history, size_t j, const PixelGuides& g, float gradient) {
  if (history.instance[j] != g.instance) return false;
  if (g.instance == kGuideMiss) return true;
  const float tolerance = 0.02f * g.previous_depth + 2.0f * gradient;
  return std::fabs(history.depth[j] - g.previous_depth) <= tolerance && dot(history.normal[j], g.normal) >= 0.9f;
}

void add(HistoryPixel& sum, const HistoryPixel& p, float w) {
  sum.illumination += p.illumination * w;
  sum.albedo += p.albedo * w;
  sum.moments = sum.moments + p.moments * w;
  sum.length += p.length * w;
}

HistoryPixel scaled(const HistoryPixel& p, float s) {
  HistoryPixel result;
  result.illumination = p.illumination * s;
  result.moments = p.moments * s;
  result.length = p.length * s;
  result.albedo = p.albedo * s;
  return result;
}

// The combined edge-stopping guide of albedo: diffuse plus specular.
Vec3 total_albedo(const PixelGuides& g) { return g.albedo + g.specular; }

// Catmull-Rom weights of the four taps around a sample at fraction t past the second.
void catmull_rom(float t, float w[4]) {
  w[0] = t * (-0.5f + t * (1.0f - 0.5f * t));
  w[1] = 1.0f + t * t * (-2.5f + 1.5f * t);
  w[2] = t * (0.5f + t * (2.0f - 1.5f * t));
  w[3] = t * t * (-0.5f + 0.5f * t);
}

// Repeated bilinear resampling blurs the history a little more every frame the view moves, and
// thin bright features (and a texture's grain) fade: the light and the albedo are resampled
// with Catmull-Rom weights over the agreeing taps of the 4 x 4 footprint instead, each kept
// within the range of the agreeing nearest four (no ringing).
void sharpen(HistoryPixel& result, const TemporalHistory& history, int x0, int y0, float fx, float fy,
             const PixelGuides& g, float gradient) {
  const int w = int(history.width), h = int(history.height);
  if (x0 < 1 || y0 < 1 || x0 + 2 >= w || y0 + 2 >= h) return;
  float wx[4], wy[4];
  catmull_rom(fx, wx);
  catmull_rom(fy, wy);
  Vec3 illumination, albedo;
  Vec3 lo_i = splat(1e30f), hi_i = splat(-1e30f), lo_a = splat(1e30f), hi_a = splat(-1e30f);
  float total = 0;
  for (int ty = 0; ty < 4; ++ty) {
    for (int tx = 0; tx < 4; ++tx) {
      const size_t j = size_t(y0 - 1 + ty) * w + (x0 - 1 + tx);
      if (!agrees(history, j, g, gradient)) continue;
      const HistoryPixel& p = history.pixels[j];
      const float weight = wx[tx] * wy[ty];
      illumination += p.illumination * weight;
      albedo += p.albedo * weight;
      total += weight;
      if ((tx == 1 || tx == 2) && (ty == 1 || ty == 2)) {
        lo_i = min3(lo_i, p.illumination);
        hi_i = max3(hi_i, p.illumination);
        lo_a = min3(lo_a, p.albedo);
        hi_a = max3(hi_a, p.albedo);
      }
    }
  }
  // Taps that disagree are left out; too few that agree keep the bilinear result.
  if (total < 0.5f || lo_i.x > hi_i.x) return;
  result.illumination = clamp3(illumination / total, lo_i, hi_i);
  result.albedo = clamp3(albedo / total, lo_a, hi_a);
}

// The directly seen radiance and its length at (qx, qy) of the history: bilinear over the taps
// inside the image, sharpened by Catmull-Rom weights within the range of the nearest four. A
// pixel whose centre sees the background (`background`) takes the taps that saw it too, and
// none when there are none: its directly seen radiance is its whole sample, that of a
// surface's pixel only the part of it not reflected, and the two do not mix.
void reproject_direct(const TemporalHistory& history, float qx, float qy, bool background, HistoryPixel& result) {
  const int w = int(history.width), h = int(history.height);
  const int x0 = int(std::floor(qx)), y0 = int(std::floor(qy));
  const float fx = qx - float(x0), fy = qy - float(y0);
  result.direct = {};
  result.direct_length = 0;
  auto counts = [&](size_t j) { return !background || history.instance[j] == kGuideMiss; };
  Vec3 direct, lo = splat(1e30f), hi = splat(-1e30f);
  float length = 0, total = 0, share = 0, other = 0;
  for (int k = 0; k < 4; ++k) {
    const int tx = x0 + (k & 1), ty = y0 + (k >> 1);
    if (tx < 0 || ty < 0 || tx >= w || ty >= h) continue;
    const size_t j = size_t(ty) * w + tx;
    if (!counts(j)) continue;
    const HistoryPixel& p = history.pixels[j];
    const float weight = ((k & 1) ? fx : 1.0f - fx) * ((k >> 1) ? fy : 1.0f - fy);
    direct += p.direct * weight;
    share += p.surface_share * weight;
    other += p.other_share * weight;
    length += p.direct_length * weight;
    total += weight;
    lo = min3(lo, p.direct);
    hi = max3(hi, p.direct);
  }
  if (total <= 1e-3f) return;
  result.direct = direct / total;
  result.surface_share = share / total;
  result.other_share = other / total;
  result.direct_length = length / total;
  if (x0 < 1 || y0 < 1 || x0 + 2 >= w || y0 + 2 >= h) return;
  float wx[4], wy[4];
  catmull_rom(fx, wx);
  catmull_rom(fy, wy);
  Vec3 sharp;
  for (int ty = 0; ty < 4; ++ty) {
    for (int tx = 0; tx < 4; ++tx) {
      const size_t j = size_t(y0 - 1 + ty) * w + (x0 - 1 + tx);
      if (!counts(j)) return;  // sharpened only where every tap counts
      sharp += history.pixels[j].direct * (wx[tx] * wy[ty]);
    }
  }
  result.direct = clamp3(sharp, lo, hi);
}

// The illumination, moments and length over the taps that agree with the guides.
HistoryPixel reproject_surface(const TemporalHistory& history, float qx, float qy, const PixelGuides& g,
                               float gradient) {
  const int w = int(history.width), h = int(history.height);
  const int x0 = int(std::floor(qx)), y0 = int(std::floor(qy));
  const float fx = qx - float(x0), fy = qy - float(y0);
  HistoryPixel sum;
  float total = 0;
  for (int k = 0; k < 4; ++k) {
    const int tx = x0 + (k & 1), ty = y0 + (k >> 1);
    if (tx < 0 || ty < 0 || tx >= w || ty >= h) continue;
    const float weight = ((k & 1) ? fx : 1.0f - fx) * ((k >> 1) ? fy : 1.0f - fy);
    const size_t j = size_t(ty) * w + tx;
    if (weight <= 0 || !agrees(history, j, g, gradient)) continue;
    add(sum, history.pixels[j], weight);
    total += weight;
  }
  if (total > 1e-3f) {
    HistoryPixel result = scaled(sum, 1.0f / total);
    sharpen(result, history, x0, y0, fx, fy, g, gradient);
    // History found under part of the footprint only (an edge) counts for less.
    result.length *= total;
    return result;
  }
  // Nothing agrees under the bilinear footprint (an edge): any agreeing pixel nearby.
  const int cx = int(std::lround(qx)), cy = int(std::lround(qy));
  sum = {};
  total = 0;
  for (int ty = cy - 1; ty <= cy + 1; ++ty) {
    for (int tx = cx - 1; tx <= cx + 1; ++tx) {
      if (tx < 0 || ty < 0 || tx >= w || ty >= h) continue;
      const size_t j = size_t(ty) * w + tx;
      if (!agrees(history, j, g, gradient)) continue;
      add(sum, history.pixels[j], 1.0f);
      total += 1.0f;
    }
  }
  if (total == 0) return {};
  // A neighbour's history is a guess: it counts as one frame.
  HistoryPixel result = scaled(sum, 1.0f / total);
  result.length = std::min(result.length, 1.0f);
  return result;
}

}  // namespace

HistoryPixel reproject_pixel(const TemporalHistory& history, uint32_t x, uint32_t y, const PixelGuides& g,
                             float gradient) {
  const float qx = float(x) + g.motion.x, qy = float(y) + g.motion.y;
  const int w = int(history.width), h = int(history.height);
  if (!(std::fabs(qx) < 1e6f && std::fabs(qy) < 1e6f) || qx <= -1.0f || qy <= -1.0f || qx >= float(w) ||
      qy >= float(h)) {
    return {};
  }
  HistoryPixel result = reproject_surface(history, qx, qy, g, gradient);
  reproject_direct(history, qx, qy, g.instance == kGuideMiss, result);
  return result;
}

float surface_similarity(const PixelGuides& g, const PixelGuides& neighbour, float gradient, float distance_px) {
  const float depth_scale = 2.0f * gradient * distance_px + 1e-3f * g.linear;
  return power128(std::max(dot(g.normal, neighbour.normal), 0.0f)) *
         std::exp(-std::fabs(neighbour.linear - g.linear) / std::max(depth_scale, 1e-12f));
}

Vec3 demodulation(const PixelGuides& g) { return demodulation(total_albedo(g)); }

Vec3 demodulated_light(Vec4 sample, Vec3 direct, Vec3 total) {
  const Vec3 reflected = rgb(sample) - direct;
  return demodulated({std::max(reflected.x, 0.0f), std::max(reflected.y, 0.0f), std::max(reflected.z, 0.0f)},
                     demodulation(total));
}

void depth_gradients(uint32_t width, uint32_t height, const PixelGuides* guides, float* gradient,
                     uint32_t row_begin, uint32_t row_end) {
  const int w = int(width), h = int(height);
  auto depth_at = [&](int x, int y, float& z) {
    if (x < 0 || y < 0 || x >= w || y >= h) return false;
    const PixelGuides& g = guides[size_t(y) * w + x];
    z = g.linear;
    return g.instance != kGuideMiss;
  };
  for (int y = int(row_begin); y < int(row_end); ++y) {
    for (int x = 0; x < w; ++x) {
      float z = 0, a = 0, b = 0;
      float result = 0;
      if (depth_at(x, y, z)) {
        for (int axis = 0; axis < 2; ++axis) {
          const int dx = axis == 0 ? 1 : 0, dy = axis == 0 ? 0 : 1;
          const bool forward = depth_at(x + dx, y + dy, a), backward = depth_at(x - dx, y - dy, b);
          float change = 0;
          if (forward && backward) {
            change = std::min(std::fabs(a - z), std::fabs(z - b));
          } else if (forward) {
            change = std::fabs(a - z);
          } else if (backward) {
            change = std::fabs(z - b);
          }
          result = std::max(result, change);
        }
      }
      gradient[size_t(y) * w + x] = result;
    }
  }
}

void line_means(uint32_t width, uint32_t height, const Vec4* source, Vec2* lines, uint32_t row_begin,
                uint32_t row_end) {
  const int w = int(width), h = int(height);
  for (int y = int(row_begin); y < int(row_end); ++y) {
    for (int x = 0; x < w; ++x) {
      float smallest = INFINITY;
      Vec2 result;
      for (const auto& d : kLineDirections) {
        float sum = 0, squares = 0, variance = 0, count = 0;
        for (int k = -3; k <= 3; ++k) {
          const int sx = x + k * d[0], sy = y + k * d[1];
          if (sx < 0 || sy < 0 || sx >= w || sy >= h) continue;
          const Vec4 p = source[size_t(sy) * w + sx];
          const float l = luminance(rgb(p));
          sum += l;
          squares += l * l;
          variance += p.w;
          count += 1;
        }
        const float mean = sum / count;
        const float spread = std::max(squares - sum * mean, 0.0f) / std::max(variance, 1e-12f);
        if (spread < smallest) {
          smallest = spread;
          result = {mean, variance / (count * count)};
        }
      }
      lines[size_t(y) * w + x] = result;
    }
  }
}

void blur_variance(uint32_t width, uint32_t height, const Vec4* source, float* blurred, uint32_t row_begin,
                   uint32_t row_end, const Vec2* lines) {
  static const float blur[3] = {0.25f, 0.5f, 0.25f};
  const int w = int(width), h = int(height);
  for (int y = int(row_begin); y < int(row_end); ++y) {
    for (int x = 0; x < w; ++x) {
      float variance = 0, total = 0;
      for (int ty = -1; ty <= 1; ++ty) {
        for (int tx = -1; tx <= 1; ++tx) {
          const int sx = x + tx, sy = y + ty;
          if (sx < 0 || sy < 0 || sx >= w || sy >= h) continue;
          if (lines) {
            const Vec2 a = lines[size_t(y) * w + x], b = lines[size_t(sy) * w + sx];
            if (std::fabs(a.x - b.x) > kLineSignificance * std::sqrt(a.y + b.y)) continue;
          }
          const float k = blur[tx + 1] * blur[ty + 1];
          variance += source[size_t(sy) * w + sx].w * k;
          total += k;
        }
      }
      blurred[size_t(y) * w + x] = std::sqrt(std::max(variance / total, 0.0f));
    }
  }
}

void filter_guides(uint32_t width, const PixelGuides* guides, FilterGuide* out, uint32_t row_begin, uint32_t row_end) {
  for (size_t i = size_t(row_begin) * width; i < size_t(row_end) * width; ++i) {
    const PixelGuides& g = guides[i];
    FilterGuide& f = out[i];
    f.normal = g.normal;
    f.linear = g.linear;
    f.albedo = total_albedo(g);
    const bool surface = g.instance != kGuideMiss;
    f.kind = (surface ? kFilterSurface : 0) | (has_albedo(f.albedo) ? kFilterAlbedo : 0) |
             (!surface || g.roughness < 0.1f ? kFilterCopied : 0);
  }
}

namespace {

constexpr float kAtrousKernel[5] = {1.0f / 16, 1.0f / 4, 3.0f / 8, 1.0f / 4, 1.0f / 16};
// sqrt(n) for the squared tap distances n of the 5 x 5 block.
const float kTapRadius[9] = {0, 1, std::sqrt(2.0f), 0, 2, std::sqrt(5.0f), 0, 0, std::sqrt(8.0f)};

// What an a-trous pass reads of the frame, and its tap distance.
struct AtrousInput {
  int width, height, step;
  const Vec4* source;
  const float* blurred;
  const FilterGuide* guides;
  const float* gradient;
};

// Pixel (x, y) of an a-trous pass.
Vec4 atrous_pixel(const AtrousInput& in, int x, int y) {
  const int w = in.width, h = in.height, step = in.step;
  const size_t i = size_t(y) * w + x;
  const Vec4 centre = in.source[i];
  const FilterGuide& g = in.guides[i];
  // The background and sharp reflections (which the guides cannot follow) pass unchanged.
  if (g.kind & kFilterCopied) return centre;
  const float lum = luminance(rgb(centre));
  const Vec3 albedo = g.albedo;
  const uint32_t centre_albedo = g.kind & kFilterAlbedo;
  // The depth stop's scale at each squared tap distance n (the same for every tap at it).
  float depth_scale[9];
  for (int n : {1, 2, 4, 5, 8}) {
    depth_scale[n] = std::max(2.0f * in.gradient[i] * (float(step) * kTapRadius[n]) + 1e-3f * g.linear, 1e-12f);
  }
  Vec3 sum;
  float total = 0, variance_sum = 0;
  for (int ty = -2; ty <= 2; ++ty) {
    const int sy = y + ty * step;
    if (sy < 0 || sy >= h) continue;
    for (int tx = -2; tx <= 2; ++tx) {
      const int sx = x + tx * step;
      if (sx < 0 || sx >= w) continue;
      const size_t j = size_t(sy) * w + sx;
      const FilterGuide& gt = in.guides[j];
      // A surface without albedo (a black emitter) reflects nothing: its light (0) and that of
      // surfaces with an albedo do not mix.
      if (!(gt.kind & kFilterSurface) || (gt.kind & kFilterAlbedo) != centre_albedo) continue;
      const Vec4 tap = in.source[j];
      float weight = kAtrousKernel[tx + 2] * kAtrousKernel[ty + 2];
      if (j != i) {
        const float exponent = std::fabs(gt.linear - g.linear) / depth_scale[tx * tx + ty * ty] +
                               kAlbedoStop * length(gt.albedo - albedo) +
                               std::fabs(luminance(rgb(tap)) - lum) /
                                   (kLuminanceSigma * std::min(in.blurred[i], in.blurred[j]) + 1e-6f);
        weight *= power32(std::max(dot(g.normal, gt.normal), 0.0f)) * exp_negative(exponent);
      }
      sum += rgb(tap) * weight;
      total += weight;
      variance_sum += weight * weight * tap.w;
    }
  }
  // The centre always counts, so total > 0.
  const Vec3 out = sum / total;
  return {out.x, out.y, out.z, variance_sum / (total * total)};
}

#if defined(__x86_64__)
// Eight pixels at a time, lane by lane the same operations in the same order as atrous_pixel
// (std::min(a, b) is _mm256_min_ps(b, a), std::max(a, b) is _mm256_max_ps(b, a)), so the bits
// are the same. For pixels whose taps all lie inside the image's columns.
#define KORVAINE_AVX2 __attribute__((target("avx2")))

// The fields of 8 records of 8 floats each (rows) as 8 vectors (columns).
KORVAINE_AVX2 inline void transpose8(__m256 (&m)[8]) {
  const __m256 t0 = _mm256_unpacklo_ps(m[0], m[1]), t1 = _mm256_unpackhi_ps(m[0], m[1]);
  const __m256 t2 = _mm256_unpacklo_ps(m[2], m[3]), t3 = _mm256_unpackhi_ps(m[2], m[3]);
  const __m256 t4 = _mm256_unpacklo_ps(m[4], m[5]), t5 = _mm256_unpackhi_ps(m[4], m[5]);
  const __m256 t6 = _mm256_unpacklo_ps(m[6], m[7]), t7 = _mm256_unpackhi_ps(m[6], m[7]);
  const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  m[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
  m[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
  m[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
  m[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
  m[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
  m[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
  m[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
  m[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// The guides of 8 pixels from `at` on, by field.
struct Guides8 {
  __m256 nx, ny, nz, linear, ax, ay, az;
  __m256i kind;
};
static_assert(sizeof(FilterGuide) == 32);
KORVAINE_AVX2 inline Guides8 load_guides8(const FilterGuide* at) {
  __m256 m[8];
  for (int k = 0; k < 8; ++k) m[k] = _mm256_loadu_ps(reinterpret_cast<const float*>(at + k));
  transpose8(m);
  return {m[0], m[1], m[2], m[3], m[4], m[5], m[6], _mm256_castps_si256(m[7])};
}

// 8 pixels' four channels from `at` on, by channel.
struct Pixels8 {
  __m256 x, y, z, w;
};
// Pixels a and a + 4 from p on, in the low and high half.
KORVAINE_AVX2 inline __m256 pixel_pair(const float* p, int a) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p + 4 * a)), _mm_loadu_ps(p + 4 * (a + 4)), 1);
}
KORVAINE_AVX2 inline Pixels8 load_pixels8(const Vec4* at) {
  const float* p = reinterpret_cast<const float*>(at);
  const __m256 m0 = pixel_pair(p, 0), m1 = pixel_pair(p, 1), m2 = pixel_pair(p, 2), m3 = pixel_pair(p, 3);
  const __m256 t0 = _mm256_unpacklo_ps(m0, m1), t1 = _mm256_unpackhi_ps(m0, m1);
  const __m256 t2 = _mm256_unpacklo_ps(m2, m3), t3 = _mm256_unpackhi_ps(m2, m3);
  return {_mm256_shuffle_ps(t0, t2, 0x44), _mm256_shuffle_ps(t0, t2, 0xEE), _mm256_shuffle_ps(t1, t3, 0x44),
          _mm256_shuffle_ps(t1, t3, 0xEE)};
}
KORVAINE_AVX2 inline void store_pixels8(Vec4* at, const Pixels8& v) {
  float* p = reinterpret_cast<float*>(at);
  const __m256 t0 = _mm256_unpacklo_ps(v.x, v.y), t1 = _mm256_unpackhi_ps(v.x, v.y);
  const __m256 t2 = _mm256_unpacklo_ps(v.z, v.w), t3 = _mm256_unpackhi_ps(v.z, v.w);
  const __m256 p04 = _mm256_shuffle_ps(t0, t2, 0x44), p15 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 p26 = _mm256_shuffle_ps(t1, t3, 0x44), p37 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 rows[4] = {p04, p15, p26, p37};
  for (int k = 0; k < 4; ++k) {
    _mm_storeu_ps(p + 4 * k, _mm256_castps256_ps128(rows[k]));
    _mm_storeu_ps(p + 4 * (k + 4), _mm256_extractf128_ps(rows[k], 1));
  }
}

KORVAINE_AVX2 inline __m256 luminance8(__m256 x, __m256 y, __m256 z) {
  return _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(0.2126f), x), _mm256_mul_ps(_mm256_set1_ps(0.7152f), y)),
                       _mm256_mul_ps(_mm256_set1_ps(0.0722f), z));
}
KORVAINE_AVX2 inline __m256 abs8(__m256 v) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v); }

// exp_negative in every lane.
KORVAINE_AVX2 inline __m256 exp_negative8(__m256 x) {
  const __m256 round = _mm256_set1_ps(kExpNegativeRound);
  const __m256 n = _mm256_sub_ps(_mm256_add_ps(_mm256_mul_ps(x, _mm256_set1_ps(kExpNegativeLog2e)), round), round);
  const __m256 minus_x = _mm256_xor_ps(x, _mm256_set1_ps(-0.0f));
  const __m256 r = _mm256_sub_ps(_mm256_sub_ps(minus_x, _mm256_mul_ps(n, _mm256_set1_ps(kExpNegativeLn2High))),
                                 _mm256_mul_ps(n, _mm256_set1_ps(kExpNegativeLn2Low)));
  __m256 p = _mm256_set1_ps(kExpNegativePolynomial[0]);
  for (int k = 1; k < 6; ++k) p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(kExpNegativePolynomial[k]));
  p = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(p, _mm256_mul_ps(r, r)), r), _mm256_set1_ps(1.0f));
  const __m256i bits = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvttps_epi32(n), _mm256_set1_epi32(127)), 23);
  const __m256 value = _mm256_mul_ps(p, _mm256_castsi256_ps(bits));
  // From the limit on: 0, or the NaN itself.
  const __m256 inside = _mm256_cmp_ps(x, _mm256_set1_ps(kExpNegativeLimit), _CMP_LT_OQ);
  const __m256 beyond = _mm256_and_ps(x, _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
  return _mm256_blendv_ps(beyond, value, inside);
}

KORVAINE_AVX2 void atrous_pixels8(const AtrousInput& in, int x, int y, Vec4* destination) {
  const int w = in.width, h = in.height, step = in.step;
  const size_t i = size_t(y) * w + x;
  const Pixels8 centre = load_pixels8(in.source + i);
  const Guides8 g = load_guides8(in.guides + i);
  const __m256 lum = luminance8(centre.x, centre.y, centre.z);
  const __m256i albedo_bit = _mm256_set1_epi32(int(kFilterAlbedo));
  const __m256i centre_albedo = _mm256_and_si256(g.kind, albedo_bit);
  const __m256 blurred = _mm256_loadu_ps(in.blurred + i);
  const __m256 gradient2 = _mm256_mul_ps(_mm256_set1_ps(2.0f), _mm256_loadu_ps(in.gradient + i));
  const __m256 depth_floor = _mm256_mul_ps(_mm256_set1_ps(1e-3f), g.linear);
  __m256 depth_scale[9];
  for (int n : {1, 2, 4, 5, 8}) {
    depth_scale[n] = _mm256_max_ps(
        _mm256_set1_ps(1e-12f),
        _mm256_add_ps(_mm256_mul_ps(gradient2, _mm256_set1_ps(float(step) * kTapRadius[n])), depth_floor));
  }
  __m256 sum_x = _mm256_setzero_ps(), sum_y = _mm256_setzero_ps(), sum_z = _mm256_setzero_ps();
  __m256 total = _mm256_setzero_ps(), variance_sum = _mm256_setzero_ps();
  for (int ty = -2; ty <= 2; ++ty) {
    const int sy = y + ty * step;
    if (sy < 0 || sy >= h) continue;
    for (int tx = -2; tx <= 2; ++tx) {
      const size_t j = size_t(sy) * w + (x + tx * step);
      const Guides8 gt = load_guides8(in.guides + j);
      const __m256i surface = _mm256_cmpeq_epi32(_mm256_and_si256(gt.kind, _mm256_set1_epi32(int(kFilterSurface))),
                                                 _mm256_set1_epi32(int(kFilterSurface)));
      const __m256i same_albedo = _mm256_cmpeq_epi32(_mm256_and_si256(gt.kind, albedo_bit), centre_albedo);
      const __m256 counts = _mm256_castsi256_ps(_mm256_and_si256(surface, same_albedo));
      if (_mm256_movemask_ps(counts) == 0) continue;
      const Pixels8 tap = load_pixels8(in.source + j);
      __m256 weight = _mm256_set1_ps(kAtrousKernel[tx + 2] * kAtrousKernel[ty + 2]);
      if (tx != 0 || ty != 0) {
        const __m256 dx = _mm256_sub_ps(gt.ax, g.ax), dy = _mm256_sub_ps(gt.ay, g.ay), dz = _mm256_sub_ps(gt.az, g.az);
        const __m256 albedo_distance = _mm256_sqrt_ps(
            _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dy, dy)), _mm256_mul_ps(dz, dz)));
        const __m256 spread = _mm256_add_ps(
            _mm256_mul_ps(_mm256_set1_ps(kLuminanceSigma), _mm256_min_ps(_mm256_loadu_ps(in.blurred + j), blurred)),
            _mm256_set1_ps(1e-6f));
        const __m256 exponent = _mm256_add_ps(
            _mm256_add_ps(_mm256_div_ps(abs8(_mm256_sub_ps(gt.linear, g.linear)), depth_scale[tx * tx + ty * ty]),
                          _mm256_mul_ps(_mm256_set1_ps(kAlbedoStop), albedo_distance)),
            _mm256_div_ps(abs8(_mm256_sub_ps(luminance8(tap.x, tap.y, tap.z), lum)), spread));
        const __m256 facing_dot = _mm256_add_ps(
            _mm256_add_ps(_mm256_mul_ps(g.nx, gt.nx), _mm256_mul_ps(g.ny, gt.ny)), _mm256_mul_ps(g.nz, gt.nz));
        __m256 facing = _mm256_max_ps(_mm256_setzero_ps(), facing_dot);
        for (int k = 0; k < 5; ++k) facing = _mm256_mul_ps(facing, facing);  // ^32
        weight = _mm256_mul_ps(weight, _mm256_mul_ps(facing, exp_negative8(exponent)));
      }
      // Lanes whose tap does not count keep their sums as they are.
      sum_x = _mm256_blendv_ps(sum_x, _mm256_add_ps(sum_x, _mm256_mul_ps(tap.x, weight)), counts);
      sum_y = _mm256_blendv_ps(sum_y, _mm256_add_ps(sum_y, _mm256_mul_ps(tap.y, weight)), counts);
      sum_z = _mm256_blendv_ps(sum_z, _mm256_add_ps(sum_z, _mm256_mul_ps(tap.z, weight)), counts);
      total = _mm256_blendv_ps(total, _mm256_add_ps(total, weight), counts);
      variance_sum = _mm256_blendv_ps(
          variance_sum, _mm256_add_ps(variance_sum, _mm256_mul_ps(_mm256_mul_ps(weight, weight), tap.w)), counts);
    }
  }
  Pixels8 out = {_mm256_div_ps(sum_x, total), _mm256_div_ps(sum_y, total), _mm256_div_ps(sum_z, total),
                 _mm256_div_ps(variance_sum, _mm256_mul_ps(total, total))};
  // The copied pixels pass unchanged.
  const __m256 copied = _mm256_castsi256_ps(_mm256_cmpeq_epi32(
      _mm256_and_si256(g.kind, _mm256_set1_epi32(int(kFilterCopied))), _mm256_set1_epi32(int(kFilterCopied))));
  out.x = _mm256_blendv_ps(out.x, centre.x, copied);
  out.y = _mm256_blendv_ps(out.y, centre.y, copied);
  out.z = _mm256_blendv_ps(out.z, centre.z, copied);
  out.w = _mm256_blendv_ps(out.w, centre.w, copied);
  store_pixels8(destination + i, out);
}

#undef KORVAINE_AVX2

const bool kAvx2 = kProcessorFeatures.avx2;
#endif

}  // namespace

void atrous_pass(uint32_t width, uint32_t height, int step, const Vec4* source, const float* blurred,
                 Vec4* destination, const FilterGuide* guides, const float* gradient, uint32_t row_begin,
                 uint32_t row_end, bool vectors) {
  const AtrousInput in{int(width), int(height), step, source, blurred, guides, gradient};
  const int w = int(width);
  // Eight pixels at a time where every tap lies inside the columns: from x = 2 step on, while
  // x + 7 + 2 step is inside.
  const int vector_begin = 2 * step, vector_end = w - 7 - 2 * step;
#if defined(__x86_64__)
  vectors = vectors && kAvx2;
#else
  vectors = false;
#endif
  for (int y = int(row_begin); y < int(row_end); ++y) {
    int x = 0;
    if (vectors) {
      for (; x < vector_begin && x < w; ++x) destination[size_t(y) * w + x] = atrous_pixel(in, x, y);
#if defined(__x86_64__)
      for (; x < vector_end; x += 8) atrous_pixels8(in, x, y, destination);
#endif
    }
    for (; x < w; ++x) destination[size_t(y) * w + x] = atrous_pixel(in, x, y);
  }
}

void TemporalState::allocate(uint32_t width, uint32_t height) {
  const size_t pixels = size_t(width) * height;
  history.width = width;
  history.height = height;
  history.pixels.assign(pixels, HistoryPixel{});
  history.normal.assign(pixels, Vec3{});
  history.depth.assign(pixels, 0.0f);
  history.instance.assign(pixels, kGuideMiss);
  current.assign(pixels, HistoryPixel{});
  gradient.assign(pixels, 0.0f);
  filter_a.assign(pixels, Vec4{});
  filter_b.assign(pixels, Vec4{});
  blurred.assign(pixels, 0.0f);
  lines.assign(pixels, Vec2{});
  filter_guides.assign(pixels, FilterGuide{});
  output.assign(pixels, Vec4{});
  has_history = false;
}

float moving_history_frames(const PixelGuides& g, bool inside) {
  if (!inside) return kMaxEdgeFrames;
  const float specular = luminance(g.specular), diffuse = luminance(g.albedo);
  const float share = specular + diffuse > 0 ? specular / (specular + diffuse) : 0.0f;
  if (specular > diffuse) return kMaxGlossyFrames;
  // A turn of n orbit steps in one frame moves the light that moves with the view as far as n
  // frames of the orbit would: the specular share counts n times, and the floor for the ground's
  // grain gives way (down to one frame: the history is then the view's own).
  const float turns = std::max(1.0f, g.view_turn / kHistoryTurn);
  return std::max(std::max(1.0f, kMinSheenFrames / turns), 1.0f / (1.0f / kMaxHistoryFrames + share * turns));
}

namespace {

// Calls visit(j) for every pixel j of the 3 x 3 block around (x, y) inside a w x h image.
template <typename Visit>
void visit_block(uint32_t width, uint32_t height, uint32_t x, uint32_t y, Visit&& visit) {
  for (uint32_t ty = y > 0 ? y - 1 : 0; ty <= std::min(y + 1, height - 1); ++ty) {
    for (uint32_t tx = x > 0 ? x - 1 : 0; tx <= std::min(x + 1, width - 1); ++tx) visit(size_t(ty) * width + tx);
  }
}

// Whether a pixel of the 3 x 3 block around (x, y) shows a surface.
bool surface_beside(const PixelGuides* guides, uint32_t width, uint32_t height, uint32_t x, uint32_t y) {
  bool found = false;
  visit_block(width, height, x, y, [&](size_t j) { found = found || guides[j].instance != kGuideMiss; });
  return found;
}

// Whether pixel j shows a surface that reflects light, of another instance than `own`.
bool other_reflector(const PixelGuides* guides, size_t j, uint32_t own) {
  return guides[j].instance != kGuideMiss && guides[j].instance != own && has_albedo(total_albedo(guides[j]));
}

// Whether a pixel of the 3 x 3 block around (x, y) is an other_reflector.
bool other_reflector_beside(const PixelGuides* guides, uint32_t width, uint32_t height, uint32_t x, uint32_t y) {
  const uint32_t own = guides[size_t(y) * width + x].instance;
  bool found = false;
  visit_block(width, height, x, y, [&](size_t j) { found = found || other_reflector(guides, j, own); });
  return found;
}

}  // namespace

bool whole_block_shows(const PixelGuides* guides, uint32_t width, uint32_t height, uint32_t x, uint32_t y) {
  const uint32_t instance = guides[size_t(y) * width + x].instance;
  if (instance == kGuideMiss || x == 0 || y == 0 || x + 1 >= width || y + 1 >= height) return false;
  bool same = true;
  visit_block(width, height, x, y, [&](size_t j) { same = same && guides[j].instance == instance; });
  return same;
}

HistoryBounds history_bounds(uint32_t width, uint32_t height, const Vec4* samples, const Vec3* direct,
                             const SampleAlbedo* albedo, const PixelGuides* guides, uint32_t x, uint32_t y) {
  HistoryBounds bounds;
  bounds.direct_lo = splat(1e30f);
  bounds.direct_hi = splat(-1e30f);
  const uint32_t instance = guides[size_t(y) * width + x].instance;
  Vec3 sum, squares;
  int same = 0;
  for (uint32_t ty = y > 0 ? y - 1 : 0; ty <= std::min(y + 1, height - 1); ++ty) {
    for (uint32_t tx = x > 0 ? x - 1 : 0; tx <= std::min(x + 1, width - 1); ++tx) {
      const size_t j = size_t(ty) * width + tx;
      bounds.direct_lo = min3(bounds.direct_lo, direct[j]);
      bounds.direct_hi = max3(bounds.direct_hi, direct[j]);
      if (guides[j].instance != instance) continue;
      const Vec3 light = demodulated_light(samples[j], direct[j], albedo[j].sample);
      sum += light;
      squares += light * light;
      ++same;
    }
  }
  // The background reflects no light (its history's is 0).
  if (same == 9 && instance != kGuideMiss) {
    const Vec3 mean = sum / 9.0f, mean_square = squares / 9.0f;
    const Vec3 deviation = {std::sqrt(std::max(mean_square.x - mean.x * mean.x, 0.0f)),
                            std::sqrt(std::max(mean_square.y - mean.y * mean.y, 0.0f)),
                            std::sqrt(std::max(mean_square.z - mean.z * mean.z, 0.0f))};
    bounds.light = true;
    const PixelGuides& g = guides[size_t(y) * width + x];
    const float k = luminance(g.specular) > luminance(g.albedo) ? kGlossyBoundSigma : 1.0f;
    bounds.light_lo = mean - deviation * k;
    bounds.light_hi = mean + deviation * k;
  }
  return bounds;
}

void temporal_accumulate(TemporalState& state, uint32_t width, const Vec4* samples, const Vec3* direct,
                         const SampleAlbedo* albedo, const SampleSurfaces* surfaces, const PixelGuides* guides,
                         bool reset, bool still, uint32_t row_begin, uint32_t row_end) {
  const uint32_t height = state.history.height;
  for (uint32_t y = row_begin; y < row_end; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const size_t i = size_t(y) * width + x;
      const PixelGuides& g = guides[i];
      const bool background = g.instance == kGuideMiss;
      // A pixel of the background takes the directly seen radiance of its five positions and the
      // share of them that see a surface while the view moves and a neighbour shows a surface
      // whose light it can take; else (a still view, whose average of whole samples converges,
      // or a surface thinner than a pixel with none beside it) its whole sample. A surface's
      // pixel whose sample's ray saw the background has no light of its surface this frame.
      // Nor has one whose ray saw another surface across an edge that temporal_finish resolves
      // (a neighbour shows that surface): the pixel takes that surface's light from its
      // neighbours there, for the share of its positions that see it: this frame's while the
      // view moves, averaged over the frames in a still view (whose positions move over the
      // pixel with the jitter), so that few frames do not hang the edge's anti-aliasing on
      // which surface a few jittered rays happened to hit.
      Vec3 seen = direct[i];
      float share = surfaces[i].seen_share;
      const HistoryPixel before = reset ? HistoryPixel{} : reproject_pixel(state.history, x, y, g, state.gradient[i]);
      const bool resolved = !background && (surfaces[i].other_share > 0 || (still && before.other_share > 0)) &&
                            other_reflector_beside(guides, width, height, x, y);
      const bool light_seen = background || (surfaces[i].sample_hit && !(resolved && surfaces[i].sample_other));
      if (background) {
        if (still || !(share > 0) || !surface_beside(guides, width, height, x, y)) {
          seen = rgb(samples[i]);
          share = 0;
        }
      }
      const Vec3 demodulated = background ? Vec3{} : demodulated_light(samples[i], direct[i], albedo[i].sample);
      const Vec3 footprint = albedo[i].footprint;
      // Samples that saw no surface (a miss, an emitter, a black surface) have no albedo to add.
      const bool surface = has_albedo(footprint);
      const float lum = luminance(demodulated);
      const Vec2 moments = {lum, lum * lum};
      HistoryBounds bounds;
      if (!still) {
        bounds = history_bounds(width, height, samples, direct, albedo, guides, x, y);
        // The bounds hold what the pixel takes now (its whole sample, for the background).
        bounds.direct_lo = min3(bounds.direct_lo, seen);
        bounds.direct_hi = max3(bounds.direct_hi, seen);
      }
      HistoryPixel now;
      if (before.length > 0) {
        const Vec3 kept = bounds.light ? clamp3(before.illumination, bounds.light_lo, bounds.light_hi)
                                       : before.illumination;
        const float count = before.length + 1.0f;
        const float frames = moving_history_frames(g, bounds.light);
        const float t = still ? 1.0f / count : std::max(1.0f / count, 1.0f / frames);
        // The albedo is this frame's over five positions in the pixel: while the view moves
        // its history is blended by at least 4/5, as resampling it every frame would blur a
        // texture's grain away.
        const float t_albedo = still ? 1.0f / count : std::max(1.0f / count, 1.0f / kMaxAlbedoFrames);
        now.illumination = light_seen ? mix(kept, demodulated, t) : kept;
        now.moments = light_seen ? before.moments + (moments - before.moments) * t : before.moments;
        // While the view moves the history is an exponential average that stands for
        // 2 frames - 1 samples (temporal_variance): a still view after it weighs its samples
        // against that many, not against every frame since the history began, or light seen
        // from where the view was would linger in the average.
        now.length = light_seen ? std::min(count, still ? 65535.0f : 2.0f * frames - 1.0f) : before.length;
        const bool had_albedo = has_albedo(before.albedo);
        now.albedo = !surface ? before.albedo : had_albedo ? mix(before.albedo, footprint, t_albedo) : footprint;
      } else {
        now.illumination = demodulated;
        now.moments = moments;
        now.length = 1.0f;
        now.albedo = surface ? footprint : Vec3{};
      }
      if (before.direct_length > 0) {
        const float count = before.direct_length + 1.0f;
        const Vec3 kept = still ? before.direct : clamp3(before.direct, bounds.direct_lo, bounds.direct_hi);
        // A pixel of the background fades as an edge does (kMaxDirectFrames).
        const float frames = g.instance == kGuideMiss ? kMaxEdgeFrames : kMaxDirectFrames;
        const float t = std::max(1.0f / count, still ? 0.0f : 1.0f / frames);
        now.direct = mix(kept, seen, t);
        // A surface's share follows the view's motion only as this frame's: its history may come
        // from taps of the background, whose shares are another pixel's kind.
        now.surface_share = background || still ? mix(before.surface_share, share, t) : share;
        now.other_share = !resolved ? 0.0f : still ? mix(before.other_share, surfaces[i].other_share, t)
                                                   : surfaces[i].other_share;
        now.direct_length = std::min(count, still ? 65535.0f : 2.0f * frames - 1.0f);  // as the light's
      } else {
        now.direct = seen;
        now.surface_share = share;
        now.other_share = resolved ? surfaces[i].other_share : 0.0f;
        now.direct_length = 1;
      }
      state.current[i] = now;
      state.filter_a[i] = {now.illumination.x, now.illumination.y, now.illumination.z, 0.0f};
    }
  }
}

namespace {

// The variance of the moments of the similar pixels along the rows, the columns and the two
// diagonals through (x, y), 7 taps each (weighted as visit_similar_neighbours weighs them):
// the smallest of the four.
float line_variance(const TemporalState& state, const PixelGuides* guides, int w, int h, int x, int y) {
  const size_t i = size_t(y) * w + x;
  const PixelGuides& g = guides[i];
  float smallest = INFINITY;
  for (const auto& d : kLineDirections) {
    Vec2 sum;
    float total = 0;
    for (int k = -3; k <= 3; ++k) {
      const int sx = x + k * d[0], sy = y + k * d[1];
      if (sx < 0 || sy < 0 || sx >= w || sy >= h) continue;
      const size_t j = size_t(sy) * w + sx;
      const PixelGuides& gt = guides[j];
      if ((gt.instance == kGuideMiss) != (g.instance == kGuideMiss)) continue;
      const float distance = float(std::abs(k)) * (d[0] != 0 && d[1] != 0 ? std::sqrt(2.0f) : 1.0f);
      const float weight = j == i ? 1.0f : surface_similarity(g, gt, state.gradient[i], distance);
      sum = sum + state.current[j].moments * weight;
      total += weight;
    }
    sum = sum * (1.0f / total);
    smallest = std::min(smallest, sum.y - sum.x * sum.x);
  }
  return smallest;
}

}  // namespace

void temporal_variance(TemporalState& state, uint32_t width, uint32_t height, const PixelGuides* guides,
                       uint32_t row_begin, uint32_t row_end) {
  const int w = int(width), h = int(height);
  for (int y = int(row_begin); y < int(row_end); ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t i = size_t(y) * w + x;
      const HistoryPixel& p = state.current[i];
      const PixelGuides& g = guides[i];
      float variance = 0;
      // The filter stops at luminance differences the noise of the pixel's mean cannot explain:
      // the samples' variance over the frames they average. While the view moves that is an
      // exponential average of weight 1 / moving_history_frames at least, which averages
      // (2 - t) / t frames.
      float frames = p.length;
      if (!state.still) {
        const bool inside = whole_block_shows(guides, width, height, uint32_t(x), uint32_t(y));
        frames = std::min(frames, 2.0f * moving_history_frames(g, inside) - 1.0f);
      }
      if (frames >= kOwnMomentFrames) {
        variance = (p.moments.y - p.moments.x * p.moments.x) / frames;
      } else {
        // Too little history: the moments of the similar neighbours.
        Vec2 sum;
        float total = 0;
        visit_similar_neighbours(guides, w, h, x, y, state.gradient[i], [&](size_t j, float weight) {
          sum = sum + state.current[j].moments * weight;
          total += weight;
        });
        sum = sum * (1.0f / total);
        // An edge or a gradient of the light itself (a lit strip beside a lamp) raises the
        // neighbourhood's variance across it but not along it: the smallest along a line
        // through the pixel bounds it, so the filter does not smooth the light's own shape away
        // as if it were noise.
        variance = std::min(sum.y - sum.x * sum.x, line_variance(state, guides, w, h, x, y)) /
                   std::max(frames, 1.0f);
      }
      state.filter_a[i].w = std::max(variance, 0.0f);
      // While few frames are averaged, light far above what the neighbours show is bounded as
      // the spatial denoiser bounds it: fully up to 4 frames, less and less up to 16. Not on
      // glossy surfaces, whose highlights their neighbours do not predict. The history keeps
      // the light unbounded.
      const float keep = smoothstep(4.0f, 16.0f, frames);
      const bool glossy = luminance(g.specular) > luminance(g.albedo);
      if (keep < 1.0f && !glossy && g.instance != kGuideMiss) {
        const float bound = neighbourhood_bound(guides, w, h, x, y, [&](size_t j) {
          return luminance(state.current[j].illumination);
        });
        const float scale = bound_scale(luminance(p.illumination), bound, keep);
        state.filter_a[i].x *= scale;
        state.filter_a[i].y *= scale;
        state.filter_a[i].z *= scale;
      }
    }
  }
}

void temporal_keep(TemporalState& state, uint32_t width, const PixelGuides* guides, uint32_t row_begin,
                   uint32_t row_end) {
  for (size_t i = size_t(row_begin) * width; i < size_t(row_end) * width; ++i) {
    state.history.normal[i] = guides[i].normal;
    state.history.depth[i] = guides[i].linear;
    state.history.instance[i] = guides[i].instance;
  }
}

void temporal_finish(TemporalState& state, uint32_t width, const Vec4* samples, const PixelGuides* guides,
                     uint32_t row_begin, uint32_t row_end) {
  const uint32_t height = state.history.height;
  auto reflected = [&](size_t j) { return rgb(state.filter_a[j]) * demodulation(state.current[j].albedo); };
  for (size_t i = size_t(row_begin) * width; i < size_t(row_end) * width; ++i) {
    const HistoryPixel& p = state.current[i];
    Vec3 colour = p.direct;
    if (guides[i].instance != kGuideMiss && p.other_share > 0) {
      // An edge resolved while the view moves: the positions on another surface take the light
      // its pixels beside this one reflect.
      Vec3 sum;
      float count = 0;
      const uint32_t own = guides[i].instance;
      visit_block(width, height, uint32_t(i % width), uint32_t(i / width), [&](size_t j) {
        if (!other_reflector(guides, j, own)) return;
        sum += reflected(j);
        count += 1;
      });
      const float other = count > 0 ? std::min(p.other_share, p.surface_share) : 0.0f;
      colour += reflected(i) * (p.surface_share - other);
      if (count > 0) colour += sum * (other / count);
    } else if (guides[i].instance != kGuideMiss) {
      colour += reflected(i) * p.surface_share;
    } else if (p.surface_share > 0) {
      Vec3 sum;
      float count = 0;
      visit_block(width, height, uint32_t(i % width), uint32_t(i / width), [&](size_t j) {
        if (guides[j].instance == kGuideMiss) return;
        sum += reflected(j);
        count += 1;
      });
      if (count > 0) colour += sum * (p.surface_share / count);
    }
    state.output[i] = {colour.x, colour.y, colour.z, samples[i].w};
  }
}

void temporal_settle_edges(TemporalState& state, uint32_t width, const Vec4* average, uint32_t samples,
                           uint32_t row_begin, uint32_t row_end) {
  const float settled = smoothstep(32.0f, 256.0f, float(samples));
  if (!state.still || !(settled > 0)) return;
  for (size_t i = size_t(row_begin) * width; i < size_t(row_end) * width; ++i) {
    if (!(state.history.pixels[i].other_share > 0)) continue;  // this frame's pixels, after the swap
    Vec4& out = state.output[i];
    const Vec3 colour = mix(rgb(out), rgb(average[i]), settled);
    out = {colour.x, colour.y, colour.z, out.w};
  }
}

}  // namespace korvaine::pt
