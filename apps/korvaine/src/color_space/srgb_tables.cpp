/*
 * Evaluates the sRGB curve in double precision and bakes it into lookup tables, one decoding a
 * byte to float and one encoding 16-bit linear light to a byte. Both accessor pairs use the same
 * two builders, so their values agree, but each accessor owns its own table.
 */
#include "apps/korvaine/src/color_space/srgb_tables.h"

#include <algorithm>
#include <cmath>

namespace korvaine::color_space {

double srgb_decode(double x) {
  return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
}

double srgb_encode(double l) {
  return l <= 0.0031308 ? 12.92 * l : 1.055 * std::pow(l, 1.0 / 2.4) - 0.055;
}

namespace {

SrgbToLinearTable build_to_linear() {
  SrgbToLinearTable table{};
  for (int i = 0; i < 256; ++i) table[i] = static_cast<float>(srgb_decode(i / 255.0));
  return table;
}

LinearToSrgbTable build_to_srgb() {
  LinearToSrgbTable table{};
  for (int i = 0; i < 65536; ++i) {
    // Entry 9 rounds to 0 and entry 10 is the first 1, from about 0.503. An index of only 256
    // steps would jump from 0 straight to 13.
    double v = std::round(srgb_encode(i / 65535.0) * 255.0);
    table[i] = static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
  }
  return table;
}

}  // namespace

// Function-local statics: C++ guarantees one initialisation even under concurrent first calls.
const SrgbToLinearTable& init_srgb_to_linear_table() {
  static const SrgbToLinearTable table = build_to_linear();
  return table;
}

const LinearToSrgbTable& init_linear_to_srgb_u8_table() {
  static const LinearToSrgbTable table = build_to_srgb();
  return table;
}

// Has its own static, so its first call builds a separate table even if the other pair already
// exists.
const SrgbToLinearTable& init_srgb_to_linear_exact_table() {
  static const SrgbToLinearTable table = build_to_linear();
  return table;
}

const LinearToSrgbTable& init_linear_to_srgb_exact_table() {
  static const LinearToSrgbTable table = build_to_srgb();
  return table;
}

}  // namespace korvaine::color_space
