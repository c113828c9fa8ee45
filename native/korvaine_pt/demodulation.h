// The albedo that a surface's reflected light is divided by before the denoisers filter it (and
// multiplied by after): textures stay out of the filtered light. Pure functions.
#pragma once

#include <algorithm>

#include "native/korvaine_pt/vec.h"

namespace korvaine::pt {

// Diffuse plus specular albedo (`albedo` is their sum), each channel 1 where it is below 0.001
// (emitters, misses), else at least 0.1 on a nearly black surface (every channel below 0.1) and
// at least 0.02 on another.
inline Vec3 demodulation(Vec3 a) {
  // A nearly black surface (an emitter's, every channel below 0.1) by at least 0.1: it would
  // multiply many times over the light of samples that hit its neighbour across an
  // anti-aliased edge, and the filter would spread it over the surface. A coloured surface's
  // dark channels by themselves down to 0.02: a floor there would leave the texture's grain and
  // cells of those channels in the light, which the filter smooths away.
  const float floor = std::max(a.x, std::max(a.y, a.z)) < 0.1f ? 0.1f : 0.02f;
  auto channel = [&](float v) { return v > 1e-3f ? std::max(v, floor) : 1.0f; };
  return {channel(a.x), channel(a.y), channel(a.z)};
}

// Whether any channel of an albedo is above the demodulation's floor: whether the surface
// reflects light at all.
inline bool has_albedo(Vec3 a) { return std::max(a.x, std::max(a.y, a.z)) > 1e-3f; }

// Light divided by a demodulation, channel by channel.
inline Vec3 demodulated(Vec3 light, Vec3 demodulation) {
  return {light.x / demodulation.x, light.y / demodulation.y, light.z / demodulation.z};
}

}  // namespace korvaine::pt
