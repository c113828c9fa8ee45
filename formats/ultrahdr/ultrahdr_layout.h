// The layout of an Ultra HDR (gain-map) JPEG file, read without decoding any pixels: the
// marker segments of a JPEG stream, the Multi-Picture Format (MPF) directory of the primary
// image, where each image's JPEG stream lies in the file, the container directory XMP and the
// ICC profile of the primary, and the gain map's metadata in both forms, the ISO 21496-1
// binary record (APP2) and the `hdrgm` XMP fields. The writer builds files this parser reads
// back; the HDR reader (ultrahdr_reader.h) decodes the two streams it locates.
//
// Bytes in, plain records out: offsets are checked against the input, every located image
// starts with an SOI marker, and the metadata holds numbers only. No state and no threads;
// any thread may call these at the same time. Malformed input gives an error text, never a
// crash or a read out of bounds.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"

namespace korvaine::ultrahdr {

// One marker segment of a JPEG stream's header (between SOI and the first SOS): the marker
// byte (0xE1 for APP1) and the payload after the two length bytes.
struct JpegSegment {
  std::uint8_t marker = 0;
  std::uint64_t payload_offset = 0;  // from the start of the stream
  std::uint32_t payload_size = 0;
};

// The header segments of the JPEG stream that starts at `stream[0]`, up to and including the
// first SOS, and the frame size from its SOF segment (0 × 0 when none precedes the SOS).
struct JpegHeader {
  std::vector<JpegSegment> segments;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t components = 0;
  bool progressive = false;  // an SOF2 frame
};
base::Result<JpegHeader> read_jpeg_header(std::span<const std::uint8_t> stream);

// The identifiers that open the payloads of the segments this format uses.
inline constexpr std::string_view xmp_signature{"http://ns.adobe.com/xap/1.0/\0", 29};
inline constexpr std::string_view mpf_signature{"MPF\0", 4};
inline constexpr std::string_view hdrgm_namespace = "http://ns.adobe.com/hdr-gain-map/1.0/";
inline constexpr std::string_view container_namespace = "http://ns.google.com/photos/1.0/container/";
inline constexpr std::string_view container_item_namespace = "http://ns.google.com/photos/1.0/container/item/";
inline constexpr std::string_view icc_signature{"ICC_PROFILE\0", 12};
inline constexpr std::string_view iso_gain_map_signature{"urn:iso:std:iso:ts:21496:-1\0", 28};

// One entry of the MPF directory. `offset` is from the start of the file (MPF itself counts
// from its TIFF header, and 0 for the first image).
struct MpfImage {
  std::uint32_t attribute = 0;  // 0x20030000 for the representative baseline primary
  std::uint32_t size = 0;
  std::uint64_t offset = 0;
  std::uint16_t dependent_1 = 0;
  std::uint16_t dependent_2 = 0;
};

// The MPF directory in the payload of an APP2 segment that starts with mpf_signature; the
// TIFF header begins at `payload_offset_in_file` + 4. Either byte order. Offsets are not
// checked against the file here.
base::Result<std::vector<MpfImage>> read_mpf_directory(std::span<const std::uint8_t> payload,
                                                       std::uint64_t payload_offset_in_file);

// The gain-map metadata: log2 values as the `hdrgm` fields store them, one per colour channel
// (a single value fills all three). Missing optional fields take their standard defaults.
struct GainMapMetadata {
  std::string version;                       // hdrgm:Version, required
  std::array<float, 3> gain_map_min{0, 0, 0};  // hdrgm:GainMapMin, log2 of the minimum boost
  std::array<float, 3> gain_map_max{0, 0, 0};  // hdrgm:GainMapMax, required
  std::array<float, 3> gamma{1, 1, 1};         // hdrgm:Gamma
  std::array<float, 3> offset_sdr{1.0f / 64, 1.0f / 64, 1.0f / 64};  // hdrgm:OffsetSDR
  std::array<float, 3> offset_hdr{1.0f / 64, 1.0f / 64, 1.0f / 64};  // hdrgm:OffsetHDR
  float hdr_capacity_min = 0;                // hdrgm:HDRCapacityMin
  float hdr_capacity_max = 0;                // hdrgm:HDRCapacityMax, required
  bool base_rendition_is_hdr = false;        // hdrgm:BaseRenditionIsHDR
};

// One item of the primary image's container directory (Container:Directory).
struct ContainerItem {
  std::string semantic;  // "Primary" or "GainMap"
  std::string mime;
  std::uint64_t length = 0;  // 0 when not given
};

// What an XMP packet says: the `hdrgm` fields (attribute or element form, any prefix bound to
// the namespace) and the container directory items.
struct XmpContent {
  // hdrgm:Version; the primary image of a gain-map file carries it alone.
  std::optional<std::string> hdrgm_version;
  // Present when any hdrgm field other than Version is given (the gain map's own packet).
  std::optional<GainMapMetadata> gain_map;
  std::vector<ContainerItem> container_items;
};
// `packet` is the XML after xmp_signature. Fails on malformed XML, on an unreadable number and
// when gain-map metadata lacks Version, GainMapMax or HDRCapacityMax.
base::Result<XmpContent> read_xmp_content(std::span<const std::uint8_t> packet);

// Where a stream lies in the file, with its frame size.
struct JpegStream {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t components = 0;
  bool progressive = false;
};

// The gain-map parameters in linear terms, whichever record they come from: content boosts
// and HDR capacities as ratios (the records store their log2), per colour channel where the
// record has three.
struct GainMapParameters {
  std::array<float, 3> min_content_boost{1, 1, 1};
  std::array<float, 3> max_content_boost{1, 1, 1};
  std::array<float, 3> gamma{1, 1, 1};
  std::array<float, 3> offset_sdr{1.0f / 64, 1.0f / 64, 1.0f / 64};
  std::array<float, 3> offset_hdr{1.0f / 64, 1.0f / 64, 1.0f / 64};
  float hdr_capacity_min = 1;
  float hdr_capacity_max = 1;
  bool base_rendition_is_hdr = false;
  bool use_base_color_space = true;
};

// The XMP fields (log2) as linear parameters.
GainMapParameters linear_gain_map_parameters(const GainMapMetadata& xmp);

// False for parameters no reconstruction can use: a value that is not finite, a boost or
// capacity that is not positive, a maximum below its minimum, a gamma of 0 or less.
bool gain_map_parameters_usable(const GainMapParameters& parameters);

// The ISO 21496-1 gain-map metadata record (the APP2 payload after iso_gain_map_signature):
// big-endian versions, flags (0x80 three channels, 0x40 base colour space, 0x08 one common
// denominator, 0x04 HDR base), headrooms and per-channel fractions of log2 values. A record of
// only the two versions (what the primary image carries) fails with "the ISO 21496-1 record
// holds no metadata".
base::Result<GainMapParameters> read_iso_gain_map_metadata(std::span<const std::uint8_t> record);
// The record for `parameters` (denominators of 10^6, one channel when all three agree).
std::vector<std::uint8_t> encode_iso_gain_map_metadata(const GainMapParameters& parameters);

// Colour primaries of the primary image, as its ICC profile's colorants state them.
enum class ColorPrimaries : std::uint8_t { bt709, display_p3, bt2100 };
const char* primaries_name(ColorPrimaries primaries);

// The primaries whose D50-adapted colorants the profile's rXYZ, gXYZ and bXYZ tags match
// (within 0.01 each), none for a profile without them or matching none of the three.
std::optional<ColorPrimaries> icc_profile_primaries(std::span<const std::uint8_t> profile);
// The D50-adapted colorants (red, green, blue XYZ) of `primaries`, as an ICC profile lists them.
std::array<std::array<double, 3>, 3> icc_colorants(ColorPrimaries primaries);
// Linear RGB with `primaries` (D65 white) to CIE XYZ, and to linear BT.709 RGB (row-major; the
// standard matrices, e.g. Display P3 to BT.709 starts 1.2249, -0.2247, 0).
std::array<std::array<double, 3>, 3> rgb_to_xyz_matrix(ColorPrimaries primaries);
std::array<std::array<double, 3>, 3> rgb_to_bt709_matrix(ColorPrimaries primaries);

// What the primary image says about the file, without looking at the gain map's stream.
struct UltraHdrDirectory {
  std::vector<MpfImage> mpf_images;  // empty without an MPF segment
  // Which MPF image is the gain map: the position of the "GainMap" item of the container
  // directory, else the second image. None without an MPF segment, with a single image, or
  // with a container directory that lists no gain map.
  std::optional<std::size_t> gain_map_index;
  std::vector<ContainerItem> container_items;  // may be empty
  ColorPrimaries primaries = ColorPrimaries::bt709;  // BT.709 without a recognised ICC profile
  std::vector<std::uint8_t> icc_profile;             // the primary's profile, empty when none
  std::vector<std::string> problems;  // unreadable XMP or ICC data, skipped
};
// Fails only on a primary that is not a JPEG stream or a damaged MPF segment.
base::Result<UltraHdrDirectory> read_ultrahdr_directory(std::span<const std::uint8_t> file);

struct UltraHdrLayout {
  std::vector<MpfImage> mpf_images;  // as listed, at least two
  std::size_t gain_map_index = 1;
  JpegStream primary;                // the first MPF image
  JpegStream gain_map;               // MPF image gain_map_index
  std::vector<ContainerItem> container_items;  // from the primary's XMP; may be empty
  ColorPrimaries primaries = ColorPrimaries::bt709;
  std::optional<GainMapParameters> iso_metadata;  // the gain map's ISO 21496-1 record
  std::optional<GainMapMetadata> metadata;        // the gain map's hdrgm XMP fields
  std::vector<std::string> problems;  // metadata that could not be read, skipped
};

// Fails with a text naming what is missing or out of place: "not a JPEG file", no MPF
// segment, fewer than two images, a gain-map index past the image list, an image outside the
// file or not starting with SOI. Metadata that cannot be read is left absent (the reason goes
// to `problems`), so the caller decides whether the other record serves.
base::Result<UltraHdrLayout> read_ultrahdr_layout(std::span<const std::uint8_t> file);

}  // namespace korvaine::ultrahdr
