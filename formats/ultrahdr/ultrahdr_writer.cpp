/*
 * Builds a gain-map JPEG by encoding the SDR image, deriving a grey map of HDR-to-SDR brightness
 * ratios, and joining both streams with the metadata that ties them together. The order of work in
 * encode_ultrahdr_jpeg follows from what each part must know. The gain map is finished first, its
 * own XMP included, because the container XMP states its length. The container's size then feeds
 * the MPF directory, which records the primary's final size and the distance to the gain map.
 * Helpers append big-endian numbers and text to byte buffers, wrap payloads as JPEG segments and
 * splice these in near the start of a stream.
 */
#include "formats/ultrahdr/ultrahdr_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

namespace korvaine::ultrahdr {
namespace {

using images::EncodedBytes;

// Added to both sides of the ratio, so a black SDR pixel does not divide by zero. gain_map_xmp
// writes the same constant into the file, and the two must agree for a reader to undo the ratio
// correctly.
constexpr float gain_map_offset = 1.0f / 64;
// The primary's MPF entry: representative image, baseline MP primary.
constexpr std::uint32_t mpf_primary_attribute = 0x20030000;
// Adds up to 86 bytes. encode_ultrahdr_jpeg uses it to compute sizes before the payload exists, so
// it must match what mpf_payload really appends; a change to the entries there has to be made here
// as well.
constexpr std::size_t mpf_payload_size = 4 + 8 + 2 + 3 * 12 + 4 + 2 * 16;

// The table is built on the first call. Initialisation of a static local is thread-safe in C++, so
// simultaneous first calls are fine.
const std::array<float, 256>& srgb_byte_to_linear() {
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

// std::to_chars ignores the locale, so the decimal separator is always a point, and it writes the
// shortest text that reads back as the same float: 1/64 becomes 0.015625.
std::string number_text(float value) {
  char buffer[32];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return error == std::errc() ? std::string(buffer, end) : std::string("0");
}

void put_be16(EncodedBytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_be32(EncodedBytes& out, std::uint32_t v) {
  put_be16(out, v >> 16);
  put_be16(out, v & 0xFFFF);
}

void put_text(EncodedBytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// The length field counts its own two bytes but not the marker, so the largest payload of 65533
// gives 65535, the most that 16 bits can hold. The finished segment is four bytes longer than its
// payload.
base::Result<EncodedBytes> segment(std::uint8_t marker, const EncodedBytes& payload) {
  if (payload.size() > 65533) {
    return base::make_error("a metadata segment of " + std::to_string(payload.size()) +
                            " bytes exceeds the JPEG limit of 65533");
  }
  EncodedBytes out{0xFF, marker};
  put_be16(out, static_cast<std::uint32_t>(payload.size() + 2));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

base::Result<EncodedBytes> xmp_segment(const std::string& xml) {
  EncodedBytes payload;
  put_text(payload, xmp_signature);
  put_text(payload, xml);
  return segment(0xE1, payload);
}

// Both arguments go in unescaped, so they must already be valid XML; the callers here pass numbers
// and namespace constants. An empty body closes the description element in place instead of
// writing an opening and closing pair.
std::string xmp_packet(const std::string& description_attributes, const std::string& description_body) {
  return "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
         "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"Korvaine\">\n"
         " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
         "  <rdf:Description rdf:about=\"\"" +
         description_attributes + (description_body.empty() ? "/>\n" : ">\n" + description_body + "  </rdf:Description>\n") +
         " </rdf:RDF>\n"
         "</x:xmpmeta>\n"
         "<?xpacket end=\"w\"?>";
}

// The boost is passed and written as a log2 value, so a peak ratio of 4 appears as 2. Minimum and
// maximum serve as the display capacities too, which means a display boost equal to the content's
// peak gets the full effect.
std::string gain_map_xmp(float log2_max_boost) {
  const std::string zero = number_text(0), max = number_text(log2_max_boost);
  const std::string offset = number_text(gain_map_offset);
  return xmp_packet("\n    xmlns:hdrgm=\"" + std::string(hdrgm_namespace) +
                        "\"\n    hdrgm:Version=\"1.0\"\n    hdrgm:GainMapMin=\"" + zero +
                        "\"\n    hdrgm:GainMapMax=\"" + max + "\"\n    hdrgm:Gamma=\"1\"\n    hdrgm:OffsetSDR=\"" +
                        offset + "\"\n    hdrgm:OffsetHDR=\"" + offset + "\"\n    hdrgm:HDRCapacityMin=\"" + zero +
                        "\"\n    hdrgm:HDRCapacityMax=\"" + max + "\"\n    hdrgm:BaseRenditionIsHDR=\"False\"",
                    "");
}

// The length is written in decimal, so the packet's size depends on its digit count. Positions
// that follow this segment can be worked out only after it has been built.
std::string container_xmp(std::size_t gain_map_length) {
  return xmp_packet(
      "\n    xmlns:Container=\"" + std::string(container_namespace) + "\"\n    xmlns:Item=\"" +
          std::string(container_item_namespace) + "\"\n    xmlns:hdrgm=\"" + std::string(hdrgm_namespace) +
          "\"\n    hdrgm:Version=\"1.0\"",
      "   <Container:Directory>\n    <rdf:Seq>\n"
      "     <rdf:li rdf:parseType=\"Resource\">\n"
      "      <Container:Item Item:Semantic=\"Primary\" Item:Mime=\"image/jpeg\"/>\n"
      "     </rdf:li>\n"
      "     <rdf:li rdf:parseType=\"Resource\">\n"
      "      <Container:Item Item:Semantic=\"GainMap\" Item:Mime=\"image/jpeg\" Item:Length=\"" +
          std::to_string(gain_map_length) +
          "\"/>\n"
          "     </rdf:li>\n    </rdf:Seq>\n   </Container:Directory>\n");
}

// The MPF APP2 payload (big-endian TIFF structure) for a primary of `primary_size` bytes
// followed by a gain map of `gain_map_size` bytes; `tiff_start` is the file offset of the TIFF
// header, from which MPF counts the gain map's offset.
EncodedBytes mpf_payload(std::uint32_t primary_size, std::uint32_t gain_map_size, std::uint32_t tiff_start) {
  EncodedBytes out;
  put_text(out, mpf_signature);
  put_text(out, "MM");
  put_be16(out, 42);
  put_be32(out, 8);  // first IFD right after the header
  put_be16(out, 3);
  // Counted from the TIFF header, not from the payload start: 8 header bytes, 2 for the entry
  // count, 36 for three entries and 4 for the next-IFD link make 50. The 32 bytes of image entries
  // are too long to sit inside an IFD entry, so this offset points to them.
  const std::uint32_t entries_offset = 8 + 2 + 3 * 12 + 4;
  // MPFVersion "0100", NumberOfImages 2, MPEntry (two 16-byte entries after the IFD).
  put_be16(out, 0xB000), put_be16(out, 7), put_be32(out, 4), put_text(out, "0100");
  put_be16(out, 0xB001), put_be16(out, 4), put_be32(out, 1), put_be32(out, 2);
  put_be16(out, 0xB002), put_be16(out, 7), put_be32(out, 32), put_be32(out, entries_offset);
  put_be32(out, 0);  // no next IFD
  // Each image entry holds attribute, size, offset and a last word for dependent images. The first
  // image's offset is zero by the format's rule.
  put_be32(out, mpf_primary_attribute), put_be32(out, primary_size), put_be32(out, 0), put_be32(out, 0);
  // The gain map starts right where the primary ends, but its offset counts from the TIFF header.
  // With a primary of 100,000 bytes and tiff_start 600, the stored value is 99,400.
  put_be32(out, 0), put_be32(out, gain_map_size), put_be32(out, primary_size - tiff_start), put_be32(out, 0);
  return out;
}

// Inserts `segments` into a JPEG stream after SOI and a leading APP0 (JFIF) segment.
EncodedBytes with_segments(const EncodedBytes& stream, const std::vector<const EncodedBytes*>& segments) {
  std::size_t at = 2;
  // The APP0 length includes its own two bytes, so a length of 16 puts the insertion point at 4 +
  // 16 = 20, just past that segment. JFIF expects its APP0 directly after SOI, hence the new
  // segments go behind it.
  if (stream.size() > 6 && stream[2] == 0xFF && stream[3] == 0xE0) at = 4 + (std::size_t{stream[4]} << 8 | stream[5]);
  EncodedBytes out(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(at));
  for (const EncodedBytes* s : segments) out.insert(out.end(), s->begin(), s->end());
  out.insert(out.end(), stream.begin() + static_cast<std::ptrdiff_t>(at), stream.end());
  return out;
}

struct GainMap {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> recovery;
  float log2_max_boost = 0;
};

// Two passes are needed, since every recovery value is scaled by the peak, which is known only
// once all ratios exist.
GainMap compute_gain_map(std::span<const std::uint8_t> sdr_rgb, std::span<const float> hdr_rgba,
                         std::uint32_t width, std::uint32_t height, bool full_resolution) {
  const auto& to_linear = srgb_byte_to_linear();
  GainMap map;
  map.width = gain_map_side(width, full_resolution);
  map.height = gain_map_side(height, full_resolution);
  const std::uint32_t step = full_resolution ? 1 : 2;
  std::vector<float> ratios(std::size_t{map.width} * map.height);
  // Starting at 1 keeps log2_max_boost from going negative when the HDR image is nowhere brighter.
  float peak = 1;
  for (std::uint32_t gy = 0; gy < map.height; ++gy) {
    for (std::uint32_t gx = 0; gx < map.width; ++gx) {
      double sdr = 0, hdr = 0;
      std::uint32_t count = 0;
      // The bounds trim blocks at the right and bottom edges. At width 5 and half resolution the
      // map is 3 wide, and its last column averages only x = 4; count is still at least 1.
      for (std::uint32_t y = gy * step; y < std::min(height, gy * step + step); ++y) {
        for (std::uint32_t x = gx * step; x < std::min(width, gx * step + step); ++x) {
          const std::size_t i = std::size_t{y} * width + x;
          const std::uint8_t* s = &sdr_rgb[i * 3];
          const float* h = &hdr_rgba[i * 4];
          sdr += 0.2126 * to_linear[s[0]] + 0.7152 * to_linear[s[1]] + 0.0722 * to_linear[s[2]];
          hdr += 0.2126 * h[0] + 0.7152 * h[1] + 0.0722 * h[2];
          ++count;
        }
      }
      // Averages are taken in linear light before dividing, so one dark pixel in a block cannot
      // dominate the ratio.
      const float ratio = static_cast<float>((hdr / count + gain_map_offset) / (sdr / count + gain_map_offset));
      ratios[std::size_t{gy} * map.width + gx] = ratio;
      if (std::isfinite(ratio)) peak = std::max(peak, ratio);
    }
  }
  map.log2_max_boost = std::log2(peak);
  map.recovery.resize(ratios.size());
  for (std::size_t i = 0; i < ratios.size(); ++i) {
    float r = 0;
    // Ratios at or below 1 are stored as 0, so the map never darkens the SDR image, and non-finite
    // ratios are stored as 0 too. The first test also avoids dividing by zero when the peak is 1.
    if (map.log2_max_boost > 0 && std::isfinite(ratios[i]) && ratios[i] > 1) {
      r = std::clamp(std::log2(ratios[i]) / map.log2_max_boost, 0.0f, 1.0f);
    }
    // With a peak of 4, a ratio of 2 gives r = 1 / 2, and 127.5 rounds to 128.
    map.recovery[i] = static_cast<std::uint8_t>(std::lround(r * 255.0f));
  }
  return map;
}

}  // namespace

std::uint32_t gain_map_side(std::uint32_t image_side, bool full_resolution) {
  // Halving first and adding the remainder rounds up without the overflow that image_side + 1
  // could cause at the largest value.
  return full_resolution ? image_side : image_side / 2 + image_side % 2;
}

base::Result<EncodedBytes> encode_ultrahdr_jpeg(std::span<const std::uint8_t> sdr_rgb, std::span<const float> hdr_rgba,
                                                std::uint32_t width, std::uint32_t height,
                                                const UltraHdrEncodeOptions& options) {
  const std::uint64_t pixels = std::uint64_t{width} * height;
  if (hdr_rgba.size() != pixels * 4) {
    return base::make_error(std::to_string(hdr_rgba.size()) + " values do not hold a " + std::to_string(width) +
                            " × " + std::to_string(height) + " RGBA image");
  }
  // Must come before compute_gain_map, which indexes sdr_rgb without checking its size; this
  // function itself measures only hdr_rgba.
  auto primary = images::encode_jpeg_rgb8(
      sdr_rgb, width, height, {.quality = options.primary_quality, .sampling = options.primary_sampling});
  if (!primary) return std::move(primary).take_error();
  const GainMap map = compute_gain_map(sdr_rgb, hdr_rgba, width, height, options.full_resolution_gain_map);
  auto gain_map_stream = images::encode_jpeg_grey8(
      map.recovery, map.width, map.height,
      {.quality = options.gain_map_quality, .progressive = false, .jfif_header = false});
  if (!gain_map_stream) return base::make_error("gain map: " + gain_map_stream.error());
  auto gain_map_xmp_segment = xmp_segment(gain_map_xmp(map.log2_max_boost));
  if (!gain_map_xmp_segment) return std::move(gain_map_xmp_segment).take_error();
  // From here on gain_map.size() includes the XMP segment, and that is the length both the
  // container and the MPF directory have to state.
  const EncodedBytes gain_map = with_segments(*gain_map_stream, {&*gain_map_xmp_segment});

  auto container = xmp_segment(container_xmp(gain_map.size()));
  if (!container) return std::move(container).take_error();
  // Sizes are known before the MPF segment is filled: its own length is fixed.
  std::size_t jfif = 0;
  if (primary->size() > 6 && (*primary)[2] == 0xFF && (*primary)[3] == 0xE0) {
    jfif = 2 + (std::size_t{(*primary)[4]} << 8 | (*primary)[5]);
  }
  const std::uint64_t mpf_segment_size = 4 + mpf_payload_size;
  const std::uint64_t primary_size = primary->size() + container->size() + mpf_segment_size;
  // Follows the layout built below: SOI, the optional APP0, the container segment, then the MPF
  // marker, length and signature. Reordering the segments passed to with_segments would make this
  // position wrong.
  const std::uint64_t tiff_start = 2 + jfif + container->size() + 4 + mpf_signature.size();
  // Tested before the sizes are narrowed to 32 bits for the MPF fields, which would otherwise wrap
  // silently.
  if (primary_size + gain_map.size() > UINT32_MAX) {
    return base::make_error("the Ultra HDR file would exceed the 4 GiB that MPF offsets can address");
  }
  auto mpf = segment(0xE2, mpf_payload(static_cast<std::uint32_t>(primary_size),
                                       static_cast<std::uint32_t>(gain_map.size()),
                                       static_cast<std::uint32_t>(tiff_start)));
  if (!mpf) return std::move(mpf).take_error();
  EncodedBytes file = with_segments(*primary, {&*container, &*mpf});
  file.insert(file.end(), gain_map.begin(), gain_map.end());
  return file;
}

}  // namespace korvaine::ultrahdr
