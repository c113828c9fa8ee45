/*
 * Decodes a gain-map JPEG into its two images plus usable metadata, then rebuilds the HDR pixels
 * from them for a given display boost. decode_ultrahdr_jpeg slices both streams out of the file by
 * the parsed layout and keeps the metadata records that pass the usability test. The caller picks
 * one record and hands it to reconstruct_hdr with the decoded images. Reconstruction does its
 * costly maths up front, in one boost table per colour channel and one list of sample positions
 * per axis, so the pixel loop has only lookups and linear blends left.
 */
#include "formats/ultrahdr/ultrahdr_reader.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "formats/ultrahdr/ultrahdr_internal.h"

namespace korvaine::ultrahdr {
namespace {

// Boost factors are tabulated over the recovery value and interpolated linearly; with this
// many steps the interpolation error stays below 1e-6 relative for boosts up to 2^16.
constexpr std::size_t boost_table_size = 4097;

// The weight is measured in log2 steps, so capacities 1 and 4 with a display boost of 2 give (1 -
// 0) / (2 - 0) = 0.5. When the two capacities are equal the division would be by zero, so the
// weight becomes a switch: 1 once the display reaches that capacity, 0 below it.
double rendition_weight(const GainMapParameters& p, double display_boost) {
  const double low = std::log2(double(p.hdr_capacity_min)),
               high = std::log2(double(p.hdr_capacity_max));
  const double d = std::log2(display_boost);
  double w = high > low ? std::clamp((d - low) / (high - low), 0.0, 1.0) : (d >= high ? 1.0 : 0.0);
  return p.base_rendition_is_hdr ? 1.0 - w : w;
}

// Source position and weight of the bilinear sample for each target coordinate (centres
// aligned, clamped at the edges).
struct Tap {
  // i0 and i1 are the neighbouring source indices, and f is the share taken from i1.
  std::uint32_t i0 = 0, i1 = 0;
  float f = 0;
};
std::vector<Tap> taps(std::uint32_t target, std::uint32_t source) {
  std::vector<Tap> out(target);
  for (std::uint32_t t = 0; t < target; ++t) {
    // Upsampling 2 samples to 4 gives positions -0.25, 0.25, 0.75 and 1.25, clamped to 0, 0.25,
    // 0.75 and 1. The source must have at least one sample, because source - 1 would wrap around
    // at zero; reconstruct_hdr refuses empty images before it calls this.
    const double s = std::clamp((t + 0.5) * source / target - 0.5, 0.0, double(source - 1));
    const auto i0 = static_cast<std::uint32_t>(s);
    // At the last source sample i1 stays equal to i0, so the blend never reads past the edge.
    out[t] = {i0, std::min(i0 + 1, source - 1), float(s - i0)};
  }
  return out;
}

}  // namespace

base::Result<UltraHdrImage> decode_ultrahdr_jpeg(std::span<const std::uint8_t> file,
                                                 const UltraHdrDecodeOptions& options) {
  auto layout = read_ultrahdr_layout(file);
  if (!layout) return std::move(layout).take_error();
  UltraHdrImage image;
  image.layout = std::move(*layout);
  // The same limits apply to each stream separately, not to their sum, and both are forced through
  // the JPEG decoder.
  images::DecodeOptions decode{.limits = options.limits,
                               .forced_format = images::ImageFormat::jpeg};
  auto primary = images::decode_image(
      file.subspan(image.layout.primary.offset, image.layout.primary.size), decode);
  if (!primary) return base::make_error("primary image: " + primary.error());
  // reconstruct_hdr reads one byte per channel and treats anything but three channels as grey, so
  // other pixel layouts must be turned away here. The gain map gets the same test below.
  if (primary->layout != images::PixelLayout::rgb8 &&
      primary->layout != images::PixelLayout::grey8) {
    return base::make_error(std::string("primary image: unexpected pixel layout ") +
                            images::layout_name(primary->layout));
  }
  auto gain_map = images::decode_image(
      file.subspan(image.layout.gain_map.offset, image.layout.gain_map.size), decode);
  if (!gain_map) return base::make_error("gain map: " + gain_map.error());
  if (gain_map->layout != images::PixelLayout::rgb8 &&
      gain_map->layout != images::PixelLayout::grey8) {
    return base::make_error(std::string("gain map: unexpected pixel layout ") +
                            images::layout_name(gain_map->layout));
  }
  image.primary = std::move(*primary);
  image.gain_map = std::move(*gain_map);
  // Each record keeps its own slot, so an unusable ISO record leaves slot 0 empty and the XMP
  // record stays in slot 1. Both slots may end up empty while the decode still succeeds, so
  // callers have to check before they use one.
  if (image.layout.iso_metadata && gain_map_parameters_usable(*image.layout.iso_metadata)) {
    image.metadata[0] = image.layout.iso_metadata;
  }
  if (image.layout.metadata) {
    // The XMP fields are converted to linear parameters before the test, which then judges both
    // kinds of record in the same form.
    const GainMapParameters xmp = linear_gain_map_parameters(*image.layout.metadata);
    if (gain_map_parameters_usable(xmp)) image.metadata[1] = xmp;
  }
  return image;
}

base::Result<HdrRendition> reconstruct_hdr(const UltraHdrImage& image, const GainMapParameters& p,
                                           float display_boost,
                                           const UltraHdrDecodeOptions& options) {
  const images::Image& primary = image.primary;
  const images::Image& gain = image.gain_map;
  const std::uint32_t W = primary.width, H = primary.height;
  if (!primary.is_consistent() || !gain.is_consistent() || W == 0 || H == 0 || gain.width == 0 ||
      gain.height == 0) {
    return base::make_error("the decoded images are empty or inconsistent");
  }
  if (gain.width > W || gain.height > H) {
    return base::make_error("the gain map of " + std::to_string(gain.width) + " × " +
                            std::to_string(gain.height) + " exceeds the primary image of " +
                            std::to_string(W) + " × " + std::to_string(H));
  }
  // Each pixel takes four floats, or 16 bytes: 4000 × 3000 pixels need 192,000,000 bytes. The
  // limit is checked before the tables and the output are allocated.
  const std::uint64_t bytes = std::uint64_t{W} * H * 16;
  if (bytes > options.max_rendition_bytes) {
    return base::make_error("the rendition of " + std::to_string(W) + " × " + std::to_string(H) +
                            " pixels exceeds the limit of " +
                            std::to_string(options.max_rendition_bytes) + " bytes");
  }
  // An infinite boost also counts as 1, as NaN and values below 1 do.
  const double boost = std::isfinite(display_boost) && display_boost > 1 ? display_boost : 1.0;
  const double w = rendition_weight(p, boost);
  std::array<std::vector<float>, 3> table;
  for (int c = 0; c < 3; ++c) {
    table[c].resize(boost_table_size);
    const double low = std::log2(double(p.min_content_boost[c])),
                 high = std::log2(double(p.max_content_boost[c]));
    // The table holds the finished factor with the weight already applied, so it is valid for this
    // call's parameters and display boost only. With gamma 1, content boosts 1 to 4 and weight 1,
    // entry 2048 has l = 0.5 and holds 2^(2 · 0.5) = 2.
    for (std::size_t i = 0; i < boost_table_size; ++i) {
      const double l = std::pow(double(i) / (boost_table_size - 1), 1.0 / p.gamma[c]);
      table[c][i] = float(std::exp2((low * (1 - l) + high * l) * w));
    }
  }
  const auto& to_linear = detail::srgb_byte_to_linear();
  const std::uint32_t primary_channels = images::channel_count(primary.layout);
  const std::uint32_t gain_channels = images::channel_count(gain.layout);
  const std::vector<Tap> columns = taps(W, gain.width), rows = taps(H, gain.height);
  HdrRendition out;
  out.width = W;
  out.height = H;
  out.primaries = image.layout.primaries;
  out.row_stride_bytes = std::size_t{W} * 16;
  out.pixels.resize(std::size_t{W} * H * 4);
  // Maps recovery bytes 0..255 onto table positions 0..4096, so the blended byte value needs no
  // separate division by 255.
  constexpr float scale = float(boost_table_size - 1) / 255.0f;
  for (std::uint32_t y = 0; y < H; ++y) {
    const Tap& row = rows[y];
    const std::uint8_t* g0 = gain.pixels.data() + std::size_t{row.i0} * gain.width * gain_channels;
    const std::uint8_t* g1 = gain.pixels.data() + std::size_t{row.i1} * gain.width * gain_channels;
    const std::uint8_t* s = primary.pixels.data() + std::size_t{y} * W * primary_channels;
    float* o = out.pixels.data() + std::size_t{y} * W * 4;
    for (std::uint32_t x = 0; x < W; ++x) {
      const Tap& column = columns[x];
      for (std::uint32_t c = 0; c < 3; ++c) {
        // A grey gain map drives all three colours with its one channel, though each colour still
        // goes through its own table.
        const std::uint32_t gc = gain_channels == 3 ? c : 0;
        const float a = g0[column.i0 * gain_channels + gc], b = g0[column.i1 * gain_channels + gc];
        const float d = g1[column.i0 * gain_channels + gc], e = g1[column.i1 * gain_channels + gc];
        const float top = a + (b - a) * column.f, bottom = d + (e - d) * column.f;
        const float position = (top + (bottom - top) * row.f) * scale;
        // The cap keeps i + 1 inside the table. A recovery of 255 lands at about 4096, so i
        // becomes 4095, t about 1, and the result is the last entry.
        const auto i = std::min(static_cast<std::size_t>(position), boost_table_size - 2);
        const float t = position - float(i);
        const float factor = table[c][i] + (table[c][i + 1] - table[c][i]) * t;
        const float sdr = to_linear[s[x * primary_channels + (primary_channels == 3 ? c : 0)]];
        // The result is not clamped. A white SDR value of 1 with factor 4 and offsets of 1/64
        // gives 1.015625 · 4 - 0.015625 = 4.046875, and a factor below 1 can push dark values
        // under zero.
        o[x * 4 + c] = (sdr + p.offset_sdr[c]) * factor - p.offset_hdr[c];
      }
      o[x * 4 + 3] = 1.0f;
    }
  }
  return out;
}

}  // namespace korvaine::ultrahdr
