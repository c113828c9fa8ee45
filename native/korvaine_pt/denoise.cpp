#include "native/korvaine_pt/denoise.h"

#include <Imath/half.h>

#include <cmath>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "native/korvaine_pt/processor.h"
#include "native/korvaine_pt/temporal.h"

namespace korvaine::pt {
namespace {

bool finite4(Vec4 v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }
Vec3 rgb(Vec4 v) { return {v.x, v.y, v.z}; }

float footprint_scale(const Frame& f, float linear, int step) {
  const bool orthographic = f.position[3] > 0.5f;
  return std::max(2.0f * f.right[3] * (orthographic ? f.forward[3] : linear) * step / float(std::max(f.height, 1u)),
                  1e-5f);
}

}  // namespace

uint16_t to_half(float value) {
  if (!(value > 0)) value = 0;  // also NaN
  return Imath::half(std::min(value, 65504.0f)).bits();
}

namespace {

#if defined(__x86_64__)
// The processor's conversion rounds to nearest even, as Imath's does without it; the clamp
// comes first (max against zero also turns NaN into zero).
__attribute__((target("f16c"))) void to_half4_f16c(const Vec4& value, uint16_t out[4]) {
  __m128 v = _mm_set_ps(value.w, value.z, value.y, value.x);
  v = _mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), _mm_set1_ps(65504.0f));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}

const bool kHalfConversions = kProcessorFeatures.f16c;
#endif

}  // namespace

void to_half4(const Vec4& value, uint16_t out[4]) {
#if defined(__x86_64__)
  if (kHalfConversions) return to_half4_f16c(value, out);
#endif
  out[0] = to_half(value.x);
  out[1] = to_half(value.y);
  out[2] = to_half(value.z);
  out[3] = to_half(value.w);
}

float from_half(uint16_t bits) {
  Imath::half h;
  h.setBits(bits);
  return float(h);
}

float linear_depth(const Frame& f, float z) {
  const float near = std::max(0.001f * f.forward[3], 1e-5f);
  const float far = std::max(1000.0f * f.forward[3], 1000.0f * near);
  if (f.position[3] > 0.5f) return near + z * (far - near);
  return near * far / std::max(far - z * (far - near), 1e-8f);
}

namespace {

// The share of the pixel the average's surfaces cover, which its light is divided by too: the
// filter then mixes the light of the surfaces, not their light times how much of each pixel
// they cover (where a fading ground or an edge against the background covers less of one pixel
// than of its neighbours). 1 where almost nothing is covered.
float coverage_scale(Vec4 average) { return average.w > 1e-3f ? average.w : 1.0f; }

}  // namespace

void spatial_prepare(const Parameters& p, const Vec4* accumulation, const Vec3* direct, const PixelGuides* guides,
                     Vec4* out, uint32_t row_begin, uint32_t row_end) {
  const uint32_t w = p.frame.width;
  for (size_t i = size_t(row_begin) * w; i < size_t(row_end) * w; ++i) {
    const Vec3 reflected = rgb(accumulation[i]) - direct[i];
    const Vec3 albedo = demodulation(guides[i]) * coverage_scale(accumulation[i]);
    out[i] = {std::max(reflected.x, 0.0f) / albedo.x, std::max(reflected.y, 0.0f) / albedo.y,
              std::max(reflected.z, 0.0f) / albedo.z, 0.0f};
  }
}

void spatial_outliers(const Parameters& p, const Vec4* in, const PixelGuides* guides, Vec4* out, uint32_t row_begin,
                      uint32_t row_end) {
  const int w = int(p.frame.width), h = int(p.frame.height);
  // The share of the excess kept: none up to 4 samples, all from 16 on, when a small
  // highlight's own average is to be trusted.
  const float keep = smoothstep(4.0f, 16.0f, float(p.sample) + 1.0f);
  for (int y = int(row_begin); y < int(row_end); ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t i = size_t(y) * w + x;
      out[i] = in[i];
      if (keep >= 1.0f || guides[i].instance == kGuideMiss) continue;
      const float lum = luminance(rgb(in[i]));
      const float bound = neighbourhood_bound(guides, w, h, x, y, [&](size_t j) { return luminance(rgb(in[j])); });
      if (!(lum > bound)) continue;
      const float scale = bound_scale(lum, bound, keep);
      out[i] = {in[i].x * scale, in[i].y * scale, in[i].z * scale, in[i].w};
    }
  }
}

void spatial_variance(const Parameters& p, const Vec4* accumulation, const float* variance, const PixelGuides* guides,
                      const float* gradient, Vec4* out, uint32_t row_begin, uint32_t row_end) {
  const int w = int(p.frame.width), h = int(p.frame.height);
  const float count = float(p.sample) + 1.0f;
  for (int y = int(row_begin); y < int(row_end); ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t i = size_t(y) * w + x;
      const PixelGuides& g = guides[i];
      float result = 0;
      if (count >= 4) {
        // Welford's sum over the three channels, as the variance of one channel's mean, in
        // units of the demodulated light.
        const float albedo = luminance(demodulation(g)) * coverage_scale(accumulation[i]);
        result = variance[i] / (3.0f * count * (count - 1.0f)) / std::max(albedo * albedo, 1e-6f);
      } else {
        float m1 = 0, m2 = 0, total = 0;
        visit_similar_neighbours(guides, w, h, x, y, gradient[i], [&](size_t j, float weight) {
          const float l = luminance(rgb(out[j]));
          m1 += l * weight;
          m2 += l * l * weight;
          total += weight;
        });
        m1 /= total;
        m2 /= total;
        result = m2 - m1 * m1;
      }
      out[i].w = std::max(result, 0.0f);
    }
  }
}

void spatial_finish(uint32_t width, const Vec4* filtered, const Vec3* direct, const PixelGuides* guides,
                    const Vec4* accumulation, Vec4* out, uint32_t row_begin, uint32_t row_end) {
  for (size_t i = size_t(row_begin) * width; i < size_t(row_end) * width; ++i) {
    const Vec3 colour = rgb(filtered[i]) * (demodulation(guides[i]) * coverage_scale(accumulation[i])) + direct[i];
    out[i] = {colour.x, colour.y, colour.z, accumulation[i].w};
  }
}

void pack_denoised(const Parameters& p, const Vec4* accumulation, const float* variance, const Vec4* denoised,
                   const PixelGuides* guides, uint16_t* output, uint32_t row_begin, uint32_t row_end) {
  const Frame& f = p.frame;
  const int w = int(f.width), h = int(f.height);
  const float count = float(p.sample) + 1.0f;
  const float count_norm = std::max(count * (count - 1.0f), 1.0f);
  const float detail = smoothstep(32.0f, 256.0f, count);
  for (int y = int(row_begin); y < int(row_end); ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t i = size_t(y) * w + x;
      const Vec4 average = accumulation[i];
      Vec3 colour = finite4(denoised[i]) ? rgb(denoised[i]) : rgb(average);
      uint16_t* out = output + i * 4;
      auto store = [&](Vec3 c) { to_half4({c.x, c.y, c.z, average.w}, out); };
      if (guides[i].transmitted_receiver) {
        store(colour);
        continue;
      }
      Vec3 estimate = rgb(average);
      float mean_variance = variance[i] / count_norm;
      float relative = mean_variance / std::max(length_squared(estimate), 1e-6f);
      Vec3 reconstructed;
      if (detail > 0 && relative > 0.000025f) {
        const PixelGuides& g = guides[i];
        const float depth = linear_depth(f, g.depth);
        const float scale = footprint_scale(f, depth, 1);
        Vec3 sharp_acc, broad_acc, sharp_den, broad_den;
        float sharp_total = 0, broad_total = 0, var_ss = 0, var_bb = 0, var_sb = 0;
        for (int ty = -2; ty <= 2; ++ty) {
          for (int tx = -2; tx <= 2; ++tx) {
            const int sx = x + tx, sy = y + ty;
            if (sx < 0 || sy < 0 || sx >= w || sy >= h) continue;
            const size_t j = size_t(sy) * w + sx;
            if (std::fabs(accumulation[j].w - average.w) > 0.05f) continue;
            const PixelGuides& gt = guides[j];
            const float broad = std::exp(-float(tx * tx + ty * ty) * 0.25f -
                                         std::fabs(linear_depth(f, gt.depth) - depth) / (4.0f * scale));
            const float sharp = broad * std::pow(std::max(dot(g.normal, gt.normal), 0.0f), 512.0f) *
                                std::exp(-length(g.albedo - gt.albedo) * 32.0f);
            const Vec3 den = finite4(denoised[j]) ? rgb(denoised[j]) : rgb(accumulation[j]);
            sharp_acc += rgb(accumulation[j]) * sharp;
            broad_acc += rgb(accumulation[j]) * broad;
            sharp_den += den * sharp;
            broad_den += den * broad;
            sharp_total += sharp;
            broad_total += broad;
            var_ss += variance[j] * sharp * sharp;
            var_bb += variance[j] * broad * broad;
            var_sb += variance[j] * sharp * broad;
          }
        }
        if (sharp_total > 1e-6f) {
          estimate = sharp_acc / sharp_total;
          mean_variance = var_ss / (sharp_total * sharp_total * count_norm);
          const Vec3 broad_average = broad_acc / std::max(broad_total, 1e-12f);
          const Vec3 signal = estimate - broad_average;
          const float signal_variance =
              std::max(var_ss / (sharp_total * sharp_total) + var_bb / std::max(broad_total * broad_total, 1e-12f) -
                           2.0f * var_sb / std::max(sharp_total * broad_total, 1e-12f),
                       0.0f) /
              count_norm;
          const float confidence = saturate(1.0f - signal_variance / std::max(length_squared(signal), 1e-8f));
          const Vec3 existing = sharp_den / sharp_total - broad_den / std::max(broad_total, 1e-12f);
          reconstructed = (signal - existing) * confidence;
          relative = mean_variance / std::max(length_squared(estimate), 1e-6f);
        }
      }
      const float stable = 1.0f - smoothstep(0.0001f, 0.0004f, relative);
      store(mix(colour + reconstructed * detail, estimate, detail * stable));
    }
  }
}

}  // namespace korvaine::pt
