// Directional albedo of the Charlie sheen lobe with its visibility term, the table both the
// rasteriser and the path tracer use to darken the layers under a sheen:
//   E(cos_v, r) = clamp(integral over the upper hemisphere of
//                 Ds(h) / (4 nv nl (1 + lambda(nv) + lambda(nl))) nl dl, 0, 1)
// with alpha = max(r^2, 1e-6), Ds = (2 + 1/alpha) sin(theta_h)^(1/alpha) / (2 pi). A cosine
// of 0 is evaluated at 1e-4 (the lobe is singular there; the clamp gives rough rows 1).
// Double precision, midpoint quadrature; pure functions.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>

namespace korvaine::brdf_tables {

inline double sheen_lambda(double x, double alpha) {
  const auto mix = [](double a, double b, double t) { return a + (b - a) * t; };
  x = std::clamp(x, 0.0, 1.0);
  double t = (1.0 - alpha) * (1.0 - alpha);
  auto l = [&](double v) {
    return mix(21.5473, 25.3245, t) / (1.0 + mix(3.82987, 3.32435, t) * std::pow(v, mix(0.19823, 0.16801, t))) +
           mix(-1.97760, -1.27393, t) * v + mix(-4.32054, -4.85967, t);
  };
  return x < 0.5 ? std::exp(l(x)) : std::exp(2.0 * l(0.5) - l(1.0 - x));
}

// steps: polar steps of the quadrature (twice as many azimuth steps).
inline double sheen_albedo(double cos_view, double roughness, int steps) {
  const double pi = 3.14159265358979323846;
  const double nv = std::max(cos_view, 1e-4);
  const double alpha = std::max(roughness * roughness, 1e-6);
  const double vx = std::sqrt(std::max(0.0, 1.0 - nv * nv));
  const double lambda_v = sheen_lambda(nv, alpha);
  double sum = 0;
  for (int i = 0; i < steps; ++i) {
    double nl = (i + 0.5) / steps;  // uniform in cos(theta_l): d(omega) = d(nl) d(phi)
    double sl = std::sqrt(1.0 - nl * nl);
    double lambda_l = sheen_lambda(nl, alpha);
    for (int j = 0; j < 2 * steps; ++j) {
      double phi = pi * (j + 0.5) / steps;
      double hx = vx + sl * std::cos(phi), hy = sl * std::sin(phi), hz = nv + nl;
      double nh = std::clamp(hz / std::sqrt(hx * hx + hy * hy + hz * hz), 0.0, 1.0);
      double ds = (2.0 + 1.0 / alpha) * std::pow(std::max(1.0 - nh * nh, 0.0), 0.5 / alpha) / (2.0 * pi);
      double f = ds / std::max(4.0 * nv * nl * (1.0 + lambda_v + lambda_l), 1e-8);
      sum += f * nl;
    }
  }
  return std::clamp(sum * (1.0 / steps) * (pi / steps), 0.0, 1.0);
}

// Row r is roughness r / 15, column c the cosine c / 15.
inline std::array<float, 256> sheen_energy_table(int steps) {
  std::array<float, 256> table{};
  for (int r = 0; r < 16; ++r) {
    for (int c = 0; c < 16; ++c) table[r * 16 + c] = static_cast<float>(sheen_albedo(c / 15.0, r / 15.0, steps));
  }
  return table;
}

constexpr int kSheenTableSteps = 400;

}  // namespace korvaine::brdf_tables
