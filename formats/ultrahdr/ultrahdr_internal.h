// Helpers the Ultra HDR reader and writer share; not part of the module's interface.
#pragma once

#include <array>
#include <cmath>

namespace korvaine::ultrahdr::detail {

// The sRGB transfer function decoded for every 8-bit code value.
inline const std::array<float, 256>& srgb_byte_to_linear() {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int i = 0; i < 256; ++i) {
      const double c = i / 255.0;
      t[i] = static_cast<float>(c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
    }
    return t;
  }();
  return table;
}

}  // namespace korvaine::ultrahdr::detail
