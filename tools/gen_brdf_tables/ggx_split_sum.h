// GGX split-sum environment terms (scale, bias) for image lighting with the path tracer's
// lobes: GGX with alpha = roughness^2 and separable Smith masking
//   G1(nv) = 2 nv / (nv + sqrt(r^4 + (1 - r^4) nv^2)),
// integrated by importance-sampling half vectors on a 4,096-point Hammersley set, with the
// Schlick factor (1 - v.h)^5 split off into the bias. A cosine of 0 is evaluated at 1e-4. Pure.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace korvaine::brdf_tables {

inline double smith_g1(double nv, double r) {
  const double r4 = r * r * r * r;
  return 2 * nv / std::max(nv + std::sqrt(r4 + (1 - r4) * nv * nv), 1e-6);
}

inline double radical_inverse(std::uint32_t bits) {
  bits = (bits << 16u) | (bits >> 16u);
  bits = ((bits & 0x55555555u) << 1u) | ((bits & 0xAAAAAAAAu) >> 1u);
  bits = ((bits & 0x33333333u) << 2u) | ((bits & 0xCCCCCCCCu) >> 2u);
  bits = ((bits & 0x0F0F0F0Fu) << 4u) | ((bits & 0xF0F0F0F0u) >> 4u);
  bits = ((bits & 0x00FF00FFu) << 8u) | ((bits & 0xFF00FF00u) >> 8u);
  return double(bits) * 2.3283064365386963e-10;
}

// (scale, bias), each clamped to [0, 1] (rounding carries smooth head-on entries past 1).
inline std::array<double, 2> ggx_split_sum(double cos_view, double roughness) {
  const double pi = 3.14159265358979323846;
  const double nv = std::max(cos_view, 1e-4);
  const double vx = std::sqrt(1 - nv * nv), alpha = roughness * roughness;
  constexpr int samples = 4096;
  double scale = 0, bias = 0;
  for (int i = 0; i < samples; ++i) {
    const double u = (i + 0.5) / samples, v = radical_inverse(std::uint32_t(i));
    const double ct = std::sqrt((1 - u) / (1 + (alpha * alpha - 1) * u));
    const double st = std::sqrt(1 - ct * ct);
    const double hx = st * std::cos(2 * pi * v), hz = ct;
    const double vh = vx * hx + nv * hz;
    const double nl = 2 * vh * hz - nv;
    if (nl <= 0) continue;
    const double g =
        smith_g1(nv, roughness) * smith_g1(nl, roughness) * std::max(vh, 0.0) / (hz * nv);
    const double fc = std::pow(1 - std::max(vh, 0.0), 5);
    scale += (1 - fc) * g;
    bias += fc * g;
  }
  return {std::min(scale / samples, 1.0), std::min(bias / samples, 1.0)};
}

}  // namespace korvaine::brdf_tables
