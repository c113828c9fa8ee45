// A vector vertex for renderer tests: drawn at (x, y) moved by the stroke offset (ox, oy), which
// it also carries for the hairline widening.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "apps/korvaine/src/view_2d/vector_mesh.h"

namespace korvaine::gpu_renderer::testing {

inline view_2d::VectorVertex vertex(float x, float y, std::array<std::uint8_t, 4> colour, float ox = 0,
                                    float oy = 0) {
  view_2d::VectorVertex v{};
  v.position[0] = x + ox;
  v.position[1] = y + oy;
  std::copy(colour.begin(), colour.end(), v.color);
  v.stroke_offset[0] = ox;
  v.stroke_offset[1] = oy;
  return v;
}

}  // namespace korvaine::gpu_renderer::testing
