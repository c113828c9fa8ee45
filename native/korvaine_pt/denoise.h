// The guided spatial denoiser over the running average, and the packing that hands over from a
// reconstruction (spatial or temporal) to the converged average where the measured variance is
// low. Pure functions over whole images; rows may run on any number of threads.
#pragma once

#include <cstdint>

#include "native/korvaine_pt/api.h"
#include "native/korvaine_pt/integrator.h"
#include "native/korvaine_pt/records_internal.h"
#include "native/korvaine_pt/vec.h"

namespace korvaine::pt {

// Linear depth of a stored depth in [0, 1] (the guide's encoding).
float linear_depth(const Frame& frame, float stored);

// The guided spatial filter runs the variance-guided a-trous passes of the temporal denoiser
// (temporal.h) over the running average. Its input, for rows [row_begin, row_end): the
// reflected part of the average (the average less the directly seen radiance) divided by the
// albedo and by the share of the pixel the average covers (its alpha), and in w the variance of
// its mean luminance: from the pixel's own samples once it has four, else from its similar
// neighbours' averages (a separate pass, after all rows are prepared). As samples accumulate
// the variance falls and the filter stops smoothing.
void spatial_prepare(const Parameters& parameters, const Vec4* accumulation, const Vec3* direct,
                     const PixelGuides* guides, Vec4* out, uint32_t row_begin, uint32_t row_end);
// Between the two, while few samples are averaged: a pixel whose light stands more than three
// standard deviations above the mean of its eight neighbours' (luminance) is scaled down to
// that bound, fully up to 4 samples and less and less up to 16; out gets the result. Such a
// pixel (a sub-pixel highlight or caustic that one of a few samples happened to hit, many times
// too bright) would otherwise keep its excess, as the filter's edge-stopping holds it apart.
void spatial_outliers(const Parameters& parameters, const Vec4* in, const PixelGuides* guides, Vec4* out,
                      uint32_t row_begin, uint32_t row_end);
void spatial_variance(const Parameters& parameters, const Vec4* accumulation, const float* variance,
                      const PixelGuides* guides, const float* gradient, Vec4* out, uint32_t row_begin,
                      uint32_t row_end);
// The filtered light times the albedo and the average's alpha, plus the directly seen radiance,
// with that alpha.
void spatial_finish(uint32_t width, const Vec4* filtered, const Vec3* direct, const PixelGuides* guides,
                    const Vec4* accumulation, Vec4* out, uint32_t row_begin, uint32_t row_end);

// The final output of rows [row_begin, row_end) as clamped half floats (4 per pixel).
void pack_denoised(const Parameters& parameters, const Vec4* accumulation, const float* variance,
                   const Vec4* denoised, const PixelGuides* guides, uint16_t* output, uint32_t row_begin,
                   uint32_t row_end);

// A float as the half the output holds: clamped to [0, 65504], NaN as 0.
uint16_t to_half(float value);
// to_half of four values, the same bits; on a processor with half conversions, in one.
void to_half4(const Vec4& value, uint16_t out[4]);
float from_half(uint16_t bits);

}  // namespace korvaine::pt
