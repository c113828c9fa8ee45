// Small Ultra HDR inputs built in code: a sky panorama with a bright sun as HDR floats with a
// matching SDR rendition, ICC profiles naming given colorants, and gain-map files assembled from
// hand-made parts. Test code only; single-thread. Link korvaine_ultrahdr.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "formats/image_encoders/image_encoders.h"
#include "formats/ultrahdr/ultrahdr_layout.h"
#include "formats/ultrahdr/ultrahdr_writer.h"

namespace korvaine::test_support {

struct HdrScene {
  std::uint32_t width = 0, height = 0;
  std::vector<float> hdr_rgba;        // linear, alpha 1
  std::vector<std::uint8_t> sdr_rgb;  // the HDR colours scaled into range, sRGB-encoded
};

inline std::uint8_t srgb_encode(float linear) {
  const double c = std::clamp(double(linear), 0.0, 1.0);
  const double e = c <= 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 1 / 2.4) - 0.055;
  return static_cast<std::uint8_t>(std::lround(e * 255));
}

// A sky gradient (blue at the top, warm at the horizon, a dim ground below) with a square
// sun of `sun_side` pixels of radiance `sun` whose top-left corner is (sun_x, sun_y). The SDR
// rendition divides each pixel by its largest channel when that exceeds 1, so SDR and HDR
// differ by one ratio per pixel, which a one-channel gain map restores.
inline HdrScene sky_with_sun(std::uint32_t w, std::uint32_t h, std::uint32_t sun_x,
                             std::uint32_t sun_y, std::uint32_t sun_side, float sun = 20000.0f) {
  HdrScene s{w, h, std::vector<float>(std::size_t{w} * h * 4),
             std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
  for (std::uint32_t y = 0; y < h; ++y) {
    const float t = (y + 0.5f) / h;
    for (std::uint32_t x = 0; x < w; ++x) {
      float rgb[3];
      if (t < 0.5f) {
        const float a = t * 2;
        rgb[0] = 0.25f + 1.6f * a, rgb[1] = 0.45f + 1.2f * a, rgb[2] = 1.5f + 0.2f * a;
      } else {
        rgb[0] = 0.12f, rgb[1] = 0.1f, rgb[2] = 0.07f + 0.02f * float(x % 7) / 7;
      }
      if (x >= sun_x && x < sun_x + sun_side && y >= sun_y && y < sun_y + sun_side) {
        rgb[0] = sun, rgb[1] = sun * 0.95f, rgb[2] = sun * 0.85f;
      }
      const float peak = std::max({rgb[0], rgb[1], rgb[2], 1.0f});
      const std::size_t i = std::size_t{y} * w + x;
      for (int c = 0; c < 3; ++c) {
        s.hdr_rgba[i * 4 + c] = rgb[c];
        s.sdr_rgb[i * 3 + c] = srgb_encode(rgb[c] / peak);
      }
      s.hdr_rgba[i * 4 + 3] = 1;
    }
  }
  return s;
}

inline void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// A minimal display profile: the 128-byte header and the rXYZ, gXYZ and bXYZ tags.
inline std::vector<std::uint8_t> icc_profile_with_colorants(
    const std::array<std::array<double, 3>, 3>& colorants) {
  std::vector<std::uint8_t> out(128, 0);
  const std::uint32_t tags = 3, data_start = 128 + 4 + tags * 12;
  put_be32(out, tags);
  const char* names[] = {"rXYZ", "gXYZ", "bXYZ"};
  for (std::uint32_t t = 0; t < tags; ++t) {
    out.insert(out.end(), names[t], names[t] + 4);
    put_be32(out, data_start + t * 20);
    put_be32(out, 20);
  }
  for (const auto& xyz : colorants) {
    out.insert(out.end(), {'X', 'Y', 'Z', ' ', 0, 0, 0, 0});
    for (double v : xyz)
      put_be32(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(v * 65536))));
  }
  const std::uint32_t size = static_cast<std::uint32_t>(out.size());
  for (int b = 0; b < 4; ++b) out[b] = static_cast<std::uint8_t>(size >> (24 - 8 * b));
  const char acsp[] = {'a', 'c', 's', 'p'};
  std::copy(acsp, acsp + 4, out.begin() + 36);
  return out;
}

// The hdrgm XMP packet of a gain map, values as the fields store them (log2).
inline std::string hdrgm_xmp(const std::string& min, const std::string& max,
                             const std::string& capacity_max,
                             const std::string& extra_attributes = "") {
  return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
         "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
         "<rdf:Description xmlns:hdrgm=\"http://ns.adobe.com/hdr-gain-map/1.0/\" "
         "hdrgm:Version=\"1.0\""
         " hdrgm:GainMapMin=\"" +
         min + "\" hdrgm:GainMapMax=\"" + max +
         "\" hdrgm:HDRCapacityMin=\"0\""
         " hdrgm:HDRCapacityMax=\"" +
         capacity_max + "\"" + extra_attributes + "/></rdf:RDF></x:xmpmeta>";
}

}  // namespace korvaine::test_support
