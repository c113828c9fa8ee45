// The layout of an Ultra HDR (gain-map) JPEG file, read without decoding any pixels: the
// marker segments of a JPEG stream, the Multi-Picture Format (MPF) directory of the primary
// image, where each image's JPEG stream lies in the file, the container directory XMP of the
// primary and the `hdrgm` gain-map metadata XMP of the gain map. The writer builds files this
// parser reads back; the HDR reader decodes the two streams it locates.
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

struct UltraHdrLayout {
  std::vector<MpfImage> mpf_images;  // as listed, at least two
  JpegStream primary;                // the first MPF image
  JpegStream gain_map;               // the second MPF image
  std::vector<ContainerItem> container_items;  // from the primary's XMP; may be empty
  GainMapMetadata metadata;          // from the gain map's XMP
};

// Fails with a text naming what is missing or out of place: "not a JPEG file", no MPF
// segment, fewer than two images, an image outside the file or not starting with SOI, a gain
// map without `hdrgm` metadata.
base::Result<UltraHdrLayout> read_ultrahdr_layout(std::span<const std::uint8_t> file);

}  // namespace korvaine::ultrahdr
