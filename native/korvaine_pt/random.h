// The kernels' random numbers: a 32-bit state advanced as a linear congruential step and
// output through a permuted xorshift, giving floats in [0, 1) with 24 bits. One Rng per
// path; never shared between threads.
#pragma once

#include <cstdint>

namespace korvaine::pt {

// A well-mixed 32-bit hash (a permuted congruential step). Seeds made from it keep the streams
// of neighbouring pixels and successive frames apart: seeds that differ by a constant would
// give streams that differ by a constant at every step, whose draws line up on a lattice.
inline uint32_t hash_word(uint32_t v) {
  uint32_t state = v * 747796405u + 2891336453u;
  uint32_t word = ((state >> ((state >> 28u) + 4u)) ^ state) * 277803737u;
  return (word >> 22u) ^ word;
}

// The seed of one pixel's path in one frame.
inline uint32_t pixel_seed(uint32_t pixel, uint32_t frame) { return hash_word(pixel ^ hash_word(frame + 1u)); }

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
