// The guided spatial denoiser: three a-trous passes over the running average guided by
// depth, albedo, normal and roughness, then the packing that hands over from the
// reconstruction to the converged average where the measured variance is low. Pure
// functions over whole images; rows may run on any number of threads.
#pragma once

#include <cstdint>

#include "native/korvaine_pt/api.h"
#include "native/korvaine_pt/integrator.h"
#include "native/korvaine_pt/records_internal.h"
#include "native/korvaine_pt/vec.h"

namespace korvaine::pt {

// Linear depth of a stored depth in [0, 1] (the guide's encoding).
float linear_depth(const Frame& frame, float stored);

// One pass of rows [row_begin, row_end) with tap spacing `step`.
void spatial_denoise(const Frame& frame, int step, const Vec4* source, Vec4* destination, const PixelGuides* guides,
                     uint32_t row_begin, uint32_t row_end);

// The final output of rows [row_begin, row_end) as clamped half floats (4 per pixel).
void pack_denoised(const Parameters& parameters, const Vec4* accumulation, const float* variance,
                   const Vec4* denoised, const PixelGuides* guides, uint16_t* output, uint32_t row_begin,
                   uint32_t row_end);

// A float as the half the output holds: clamped to [0, 65504], NaN as 0.
uint16_t to_half(float value);
float from_half(uint16_t bits);

}  // namespace korvaine::pt
