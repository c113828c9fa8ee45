// The emitters korvaine-panoramas paints into a panorama, as the HDR data holds them and as the
// SDR primary shows them. In HDR an emitter is flat-topped and many times brighter than white;
// clipped, it would show in the SDR primary as a white rectangle, so the primary shows a round
// glow instead, 1 at the centre and 0 where the emitter ends, and the gain map restores the HDR
// values. The glow never exceeds the emitter's profile, so HDR is never below SDR there.
// Header only; pure functions.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>

#include "apps/korvaine/src/environment/environment_preparation.h"

namespace korvaine::panoramas {

using Rgb = std::array<float, 3>;

// Coordinates of (u, v) relative to the emitter of region r: 0 at its centre, ±1 where it ends
// (45% of the region's width and height from the centre, so it fades out inside the region).
inline std::array<float, 2> emitter_coordinates(const environment::EnvironmentRegion& r, float u, float v) {
  return {(u - 0.5f * (r.min_u + r.max_u)) / (0.45f * (r.max_u - r.min_u)),
          (v - 0.5f * (r.min_v + r.max_v)) / (0.45f * (r.max_v - r.min_v))};
}

inline bool has_area(const environment::EnvironmentRegion& r) {
  return r.max_u > r.min_u && r.max_v > r.min_v;
}

// The HDR emitter: 1 over most of its extent, falling smoothly to 0 at its ends.
inline float emitter_profile(const environment::EnvironmentRegion& r, float u, float v) {
  if (!has_area(r)) return 0;
  const auto [s, t] = emitter_coordinates(r, u, v);
  const float a = std::clamp(1 - s * s * s * s, 0.0f, 1.0f), b = std::clamp(1 - t * t * t * t, 0.0f, 1.0f);
  return a * b;
}

// The SDR glow of the emitter; at most emitter_profile everywhere.
inline float emitter_glow(const environment::EnvironmentRegion& r, float u, float v) {
  if (!has_area(r)) return 0;
  const auto [s, t] = emitter_coordinates(r, u, v);
  const float window = std::clamp(1 - s * s, 0.0f, 1.0f) * std::clamp(1 - t * t, 0.0f, 1.0f);
  return std::exp(-3.0f * (s * s + t * t)) * window;
}

// The emitter colour scaled so its largest channel is 1.
inline Rgb emitter_tint(const Rgb& color) {
  const float peak = std::max({color[0], color[1], color[2]});
  if (!(peak > 0)) return {0, 0, 0};
  return {color[0] / peak, color[1] / peak, color[2] / peak};
}

// One linear SDR channel: the base value clipped to 0..1 with the key and fill glows laid over.
inline double sdr_channel(double base, float key_glow, float key_tint, float fill_glow, float fill_tint) {
  double shown = std::clamp(base, 0.0, 1.0);
  shown += (1 - shown) * key_glow * key_tint;
  shown += (1 - shown) * fill_glow * fill_tint;
  return shown;
}

}  // namespace korvaine::panoramas
