// The kernels' random numbers: a 32-bit state advanced as a linear congruential step and
// output through a permuted xorshift, giving floats in [0, 1) with 24 bits. One Rng per
// path; never shared between threads.
#pragma once

#include <cstdint>

namespace korvaine::pt {

struct Rng {
  uint32_t state = 0;

  float next() {
    state = state * 747796405u + 2891336453u;
    uint32_t word = ((state >> ((state >> 28u) + 4u)) ^ state) * 277803737u;
    word = ((word >> 22u) ^ word) >> 8u;
    return static_cast<float>(word) * (1.0f / 16777216.0f);
  }
};

}  // namespace korvaine::pt
