// Rounding an f64 value to the nearest f32 while keeping it in an f64, for code whose values
// must equal what f32 storage holds (GPU vertex positions, f32 file fields) while it still
// computes, compares or hashes in f64.
//
// A plain `static_cast<float>` is not enough under GCC 12 at -O2: its basic-block vectorizer
// packs two neighbouring f64 -> f32 -> f64 round trips into one vector round trip, which a later
// pass then folds away, so both values keep their f64 bits. The empty asm hides the f32 value
// from the optimiser, which must then convert as written; it emits no instruction of its own.
// Header-only and free of state; any thread.
#pragma once

namespace korvaine::base {

inline double round_to_f32(double value) {
  float rounded = static_cast<float>(value);
#if defined(__GNUC__) && defined(__SSE2__)
  asm("" : "+x"(rounded));
#elif defined(__GNUC__) && defined(__aarch64__)
  asm("" : "+w"(rounded));
#elif defined(__GNUC__)
  asm("" : "+m"(rounded));
#endif
  return rounded;
}

}  // namespace korvaine::base
