/*
 * Works out where the two JPEG streams of an Ultra HDR file lie and reads the gain-map metadata,
 * without touching scan data. read_ultrahdr_layout walks the primary's marker segments to the MPF
 * directory, turns its first two entries into checked file ranges, then reads the XMP packets of
 * both streams. XML events feed XmpHandler, which only gathers texts; gain_map_metadata converts
 * them after the whole packet is read, so field order does not matter. Segment offsets count from
 * the stream they were read from, so a JpegHeader must be used with that same span. The first
 * failure ends the read with its error text.
 */
#include "formats/ultrahdr/ultrahdr_layout.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "formats/xml/xml_events.h"

namespace korvaine::ultrahdr {
namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::uint8_t marker_sos = 0xDA;
constexpr std::uint8_t marker_eoi = 0xD9;
constexpr std::uint16_t tag_mp_entry = 0xB002;
// Bounds the allocation that the entry count in the file can ask for.
constexpr std::uint32_t max_mpf_images = 64;

// 0xC4 (DHT), 0xC8 (JPG) and 0xCC (DAC) sit inside the SOF range but do not start a frame.
bool is_sof(std::uint8_t marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// TEM and RST0 to RST7 have no length field, so the segment walk must not read one after them.
bool is_standalone(std::uint8_t marker) { return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7); }

// Does no bounds check: the caller must know that `at + 1` is inside `b`.
std::uint16_t be16(Bytes b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }

bool starts_with(Bytes bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), bytes.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// Reads 16- and 32-bit values of a TIFF structure in its declared byte order, bounds-checked.
struct TiffReader {
  Bytes bytes;
  bool big_endian = true;
  bool u16(std::uint64_t at, std::uint16_t& out) const {
    // Testing `at` first keeps the subtraction from wrapping; a test of `at + 2 > size` could wrap
    // for a huge `at`.
    if (at > bytes.size() || bytes.size() - at < 2) return false;
    out = big_endian ? static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1])
                     : static_cast<std::uint16_t>(bytes[at + 1] << 8 | bytes[at]);
    return true;
  }
  bool u32(std::uint64_t at, std::uint32_t& out) const {
    std::uint16_t a = 0, b = 0;
    // Each half is already in the right byte order, so only the order of the halves differs. For
    // the value 8, big-endian bytes 00 00 00 08 give a = 0, b = 8, and little-endian 08 00 00 00
    // give a = 8, b = 0.
    if (!u16(at, a) || !u16(at + 2, b)) return false;
    out = big_endian ? (std::uint32_t{a} << 16 | b) : (std::uint32_t{b} << 16 | a);
    return true;
  }
};

std::string_view trimmed(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

bool parse_float(std::string_view text, float& out) {
  text = trimmed(text);
  // std::from_chars rejects a leading plus sign, so it is dropped here.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be consumed: "1.5x" fails, though `out` has been written by then.
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Takes digits only: from_chars reads no minus sign into an unsigned type, and a value past 64
// bits is an error.
bool parse_u64(std::string_view text, std::uint64_t& out) {
  text = trimmed(text);
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Setting bit 0x20 folds ASCII letters to lower case. It also merges some punctuation pairs, so
// one side should be a word made of letters, as in the calls below.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

// The hdrgm fields, collected as texts (a sequence gives up to three values) and converted
// once the packet has been read.
class XmpHandler final : public xml::XmlEventHandler {
 public:
  // Keyed by local name, without the prefix. Each entry holds at least one text, which the calls
  // to front() below rely on; a field given again replaces the earlier one.
  std::map<std::string, std::vector<std::string>, std::less<>> hdrgm_fields;
  std::vector<ContainerItem> items;
  // Set just before a callback returns false; read_xmp_content reports it ahead of the XML
  // reader's own error.
  std::string failure;

  bool start_element(std::string_view name, std::span<const xml::XmlAttribute> attributes) override {
    // Namespace declarations are gathered in a pass of their own because an element may declare a
    // prefix after the attributes that use it.
    for (const xml::XmlAttribute& a : attributes) {
      if (!a.name.starts_with("xmlns:")) continue;
      // Stored with its colon, so "xmlns:hdrgm" gives "hdrgm:", the form local_name looks up.
      const std::string prefix = std::string(a.name.substr(6)) + ":";
      if (a.value == hdrgm_namespace) hdrgm_prefixes_.insert(prefix);
      if (a.value == container_item_namespace) item_prefixes_.insert(prefix);
    }
    // All item attributes of one element go into a single ContainerItem; the element's own name is
    // not consulted.
    std::optional<ContainerItem> item;
    for (const xml::XmlAttribute& a : attributes) {
      if (auto field = local_name(a.name, hdrgm_prefixes_)) {
        hdrgm_fields[std::string(*field)] = {std::string(a.value)};
      } else if (auto key = local_name(a.name, item_prefixes_)) {
        if (!item) item.emplace();
        if (*key == "Semantic") item->semantic = a.value;
        if (*key == "Mime") item->mime = a.value;
        if (*key == "Length" && !parse_u64(a.value, item->length)) {
          failure = "the container item length \"" + std::string(a.value) + "\" is not a number";
          return false;
        }
      }
    }
    if (item) items.push_back(std::move(*item));
    // Depth 0 means outside any field. For GainMapMax holding rdf:Seq holding rdf:li the depth
    // runs 1, 2, 3 and back to 0, which is how end_element knows the field itself has closed
    // without comparing names.
    if (field_depth_ == 0) {
      if (auto field = local_name(name, hdrgm_prefixes_)) {
        field_ = std::string(*field);
        // Starts with one empty slot so that text placed directly in the field element has
        // somewhere to go.
        values_.assign(1, std::string());
        field_depth_ = 1;
        saw_item_ = false;
      }
    } else {
      ++field_depth_;
      if (name.ends_with(":li")) {
        // The first li reuses the slot made at the field's start and later ones add their own, so
        // three li elements give three values, not four.
        if (saw_item_) values_.emplace_back();
        saw_item_ = true;
      }
    }
    return true;
  }

  bool end_element(std::string_view) override {
    if (field_depth_ > 0 && --field_depth_ == 0) hdrgm_fields[field_] = std::move(values_);
    return true;
  }

  bool text(std::string_view text, bool) override {
    // Text may arrive in pieces, so it is appended. Indentation around the li elements lands at
    // the start or end of a value, where trimming removes it before conversion.
    if (field_depth_ > 0) values_.back() += text;
    return true;
  }

  bool entity_reference(std::string_view) override { return true; }

 private:
  // The result is a view into `name`, so callers copy it to keep it. A name without a prefix does
  // not match, even under a default namespace.
  static std::optional<std::string_view> local_name(std::string_view name, const std::set<std::string, std::less<>>& prefixes) {
    const std::size_t colon = name.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    if (!prefixes.contains(name.substr(0, colon + 1))) return std::nullopt;
    return name.substr(colon + 1);
  }

  std::set<std::string, std::less<>> hdrgm_prefixes_;
  std::set<std::string, std::less<>> item_prefixes_;
  std::string field_;
  std::vector<std::string> values_;
  int field_depth_ = 0;
  bool saw_item_ = false;
};

// Leaves `out` as it was when an optional field is absent, so the caller's defaults stand. After
// an error `out` may be partly overwritten.
base::Result<void> channel_values(const XmpHandler& handler, std::string_view field, std::array<float, 3>& out,
                                  bool required) {
  const auto found = handler.hdrgm_fields.find(field);
  if (found == handler.hdrgm_fields.end()) {
    if (required) return base::make_error("the hdrgm metadata has no " + std::string(field));
    return {};
  }
  const std::vector<std::string>& texts = found->second;
  if (texts.size() != 1 && texts.size() != 3) {
    return base::make_error("hdrgm:" + std::string(field) + " has " + std::to_string(texts.size()) +
                            " values; one or three are expected");
  }
  for (std::size_t c = 0; c < 3; ++c) {
    // One text serves all channels: "1.5" gives 1.5, 1.5, 1.5. With three texts, channel c takes
    // text c.
    const std::string& text = texts[texts.size() == 1 ? 0 : c];
    if (!parse_float(text, out[c])) {
      return base::make_error("hdrgm:" + std::string(field) + " value \"" + text + "\" is not a number");
    }
  }
  return {};
}

base::Result<GainMapMetadata> gain_map_metadata(const XmpHandler& handler) {
  GainMapMetadata m;
  const auto version = handler.hdrgm_fields.find("Version");
  if (version == handler.hdrgm_fields.end()) return base::make_error("the hdrgm metadata has no Version");
  m.version = trimmed(version->second.front());
  // The pointers lead into `m`, whose member initialisers supply the defaults for the optional
  // fields.
  for (auto [field, values, required] :
       {std::tuple{"GainMapMin", &m.gain_map_min, false}, {"GainMapMax", &m.gain_map_max, true},
        {"Gamma", &m.gamma, false}, {"OffsetSDR", &m.offset_sdr, false}, {"OffsetHDR", &m.offset_hdr, false}}) {
    if (auto read = channel_values(handler, field, *values, required); !read) return std::move(read).take_error();
  }
  for (auto [field, value, required] : {std::tuple{"HDRCapacityMin", &m.hdr_capacity_min, false},
                                        {"HDRCapacityMax", &m.hdr_capacity_max, true}}) {
    // Seeding the array with the current value lets the per-channel reader serve a scalar: a
    // missing HDRCapacityMin comes back as its default, and of three values the first is kept.
    std::array<float, 3> values{*value, *value, *value};
    if (auto read = channel_values(handler, field, values, required); !read) return std::move(read).take_error();
    *value = values[0];
  }
  if (auto found = handler.hdrgm_fields.find("BaseRenditionIsHDR"); found != handler.hdrgm_fields.end()) {
    const std::string_view text = trimmed(found->second.front());
    if (!equals_ignoring_case(text, "true") && !equals_ignoring_case(text, "false")) {
      return base::make_error("hdrgm:BaseRenditionIsHDR value \"" + std::string(text) + "\" is not True or False");
    }
    m.base_rendition_is_hdr = equals_ignoring_case(text, "true");
  }
  return m;
}

// `index` counts from 0; the error texts count from 1.
base::Result<JpegStream> locate_stream(Bytes file, const MpfImage& image, std::size_t index) {
  const std::string which = "MPF image " + std::to_string(index + 1);
  // Compares against the bytes left instead of adding offset and size. In a file of 1000 bytes,
  // offset 900 leaves 100, so a size of 200 is refused.
  if (image.offset > file.size() || file.size() - image.offset < image.size) {
    return base::make_error(which + " (" + std::to_string(image.size) + " bytes at offset " +
                            std::to_string(image.offset) + ") lies outside the file of " +
                            std::to_string(file.size()) + " bytes");
  }
  const Bytes stream = file.subspan(image.offset, image.size);
  if (stream.size() < 2 || stream[0] != 0xFF || stream[1] != 0xD8) {
    return base::make_error(which + " at offset " + std::to_string(image.offset) +
                            " does not start with a JPEG SOI marker");
  }
  // Besides giving the frame size, this requires the image to have intact segments up to its first
  // scan.
  auto header = read_jpeg_header(stream);
  if (!header) return base::make_error(which + ": " + header.error());
  return JpegStream{image.offset, image.size, header->width, header->height, header->components,
                    header->progressive};
}

// APP1 also carries Exif, so the signature decides; the first match wins. `header` must come from
// this same `stream`, and the packet returned is a view into it.
std::optional<Bytes> xmp_packet(Bytes stream, const JpegHeader& header) {
  for (const JpegSegment& s : header.segments) {
    const Bytes payload = stream.subspan(s.payload_offset, s.payload_size);
    if (s.marker == 0xE1 && starts_with(payload, xmp_signature)) return payload.subspan(xmp_signature.size());
  }
  return std::nullopt;
}

}  // namespace

// Hops from marker to marker by segment length and stops at the first SOS, because entropy-coded
// data follows it and can no longer be walked this way. Every segment recorded has been checked to
// lie inside the stream, so callers may take subspans of it unchecked.
base::Result<JpegHeader> read_jpeg_header(Bytes stream) {
  if (stream.size() < 2 || stream[0] != 0xFF || stream[1] != 0xD8) return base::make_error("not a JPEG file");
  JpegHeader header;
  std::size_t at = 2;
  while (true) {
    if (at >= stream.size() || stream[at] != 0xFF) {
      return base::make_error("the JPEG stream has no marker at offset " + std::to_string(at));
    }
    while (at < stream.size() && stream[at] == 0xFF) ++at;  // fill bytes
    if (at >= stream.size()) return base::make_error("the JPEG stream ends inside a marker");
    const std::uint8_t marker = stream[at++];
    if (is_standalone(marker)) continue;
    if (marker == marker_eoi) return base::make_error("the JPEG stream ends before its first scan");
    if (stream.size() - at < 2) return base::make_error("the JPEG stream ends inside a marker segment");
    const std::uint16_t length = be16(stream, at);
    // The length counts its own two bytes, so 2 means an empty payload and less is invalid. With a
    // marker at offset 2 and length 16, `at` is 4 here, the payload is 14 bytes from offset 6, and
    // the next marker is due at 20.
    if (length < 2 || stream.size() - at < length) {
      return base::make_error("the JPEG marker segment at offset " + std::to_string(at - 2) +
                              " runs past the end of the stream");
    }
    const JpegSegment segment{marker, at + 2, static_cast<std::uint32_t>(length - 2)};
    header.segments.push_back(segment);
    // The width test makes the first frame header with a nonzero width the one that counts.
    if (is_sof(marker) && header.width == 0) {
      // The payload opens with one byte of sample precision, two of height, two of width and one
      // of component count, hence at least 6 bytes.
      if (segment.payload_size < 6) return base::make_error("the JPEG frame header is too short");
      header.height = be16(stream, segment.payload_offset + 1);
      header.width = be16(stream, segment.payload_offset + 3);
      header.components = stream[segment.payload_offset + 5];
      header.progressive = marker == 0xC2;
    }
    at += length;
    if (marker == marker_sos) return header;
  }
}

base::Result<std::vector<MpfImage>> read_mpf_directory(Bytes payload, std::uint64_t payload_offset_in_file) {
  if (!starts_with(payload, mpf_signature)) return base::make_error("the segment is not an MPF segment");
  // Offsets inside the directory count from the byte after the signature, so the reader's span
  // starts there.
  TiffReader tiff{payload.subspan(mpf_signature.size())};
  if (starts_with(tiff.bytes, "II")) {
    tiff.big_endian = false;
  } else if (!starts_with(tiff.bytes, "MM")) {
    return base::make_error("the MPF segment has no TIFF byte order mark");
  }
  std::uint16_t magic = 0, entry_count = 0;
  std::uint32_t ifd = 0;
  // The checks run in order, since `ifd` must be read before it can locate the entry count.
  // Reading 42 also confirms the byte order.
  if (!tiff.u16(2, magic) || magic != 42 || !tiff.u32(4, ifd) || !tiff.u16(ifd, entry_count)) {
    return base::make_error("the MPF segment's TIFF header is damaged");
  }
  for (std::uint32_t e = 0; e < entry_count; ++e) {
    // A two-byte count precedes the 12-byte entries: with ifd = 8, the second entry starts at 8 +
    // 2 + 12 = 22. The sum is 64-bit so that a large `ifd` cannot wrap back into range.
    const std::uint64_t at = std::uint64_t{ifd} + 2 + std::uint64_t{e} * 12;
    std::uint16_t tag = 0, type = 0;
    std::uint32_t count = 0, value = 0;
    if (!tiff.u16(at, tag) || !tiff.u16(at + 2, type) || !tiff.u32(at + 4, count) || !tiff.u32(at + 8, value)) {
      return base::make_error("the MPF directory ends inside entry " + std::to_string(e + 1));
    }
    if (tag != tag_mp_entry) continue;
    // `count` is in bytes, 16 per image, so 32 means two images. At that size the data cannot fit
    // in the entry's four value bytes, so `value` is an offset to the list.
    if (count == 0 || count % 16 != 0 || count / 16 > max_mpf_images) {
      return base::make_error("the MPF image list of " + std::to_string(count) +
                              " bytes is not 1 to 64 entries of 16 bytes");
    }
    std::vector<MpfImage> images(count / 16);
    for (std::size_t i = 0; i < images.size(); ++i) {
      const std::uint64_t entry = std::uint64_t{value} + i * 16;
      MpfImage& image = images[i];
      std::uint32_t offset = 0;
      if (!tiff.u32(entry, image.attribute) || !tiff.u32(entry + 4, image.size) || !tiff.u32(entry + 8, offset) ||
          !tiff.u16(entry + 12, image.dependent_1) || !tiff.u16(entry + 14, image.dependent_2)) {
        return base::make_error("the MPF image list runs past the end of its segment");
      }
      // With the payload at file offset 1000, a stored 50000 becomes 1000 + 4 + 50000 = 51004.
      // Only a 0 in the first entry stands for the start of the file.
      image.offset = i == 0 && offset == 0 ? 0 : payload_offset_in_file + mpf_signature.size() + offset;
    }
    return images;
  }
  return base::make_error("the MPF directory has no image list");
}

base::Result<XmpContent> read_xmp_content(Bytes packet) {
  XmpHandler handler;
  auto read = xml::read_xml_events(packet, handler);
  if (!handler.failure.empty()) return base::make_error("XMP: " + handler.failure);
  if (!read) return base::make_error("XMP: " + read.error());
  XmpContent content;
  content.container_items = std::move(handler.items);
  if (auto version = handler.hdrgm_fields.find("Version"); version != handler.hdrgm_fields.end()) {
    content.hdrgm_version = std::string(trimmed(version->second.front()));
  }
  // Counts the fields other than Version. Version alone gives 1 > 1, so there is no gain map;
  // GainMapMax alone gives 1 > 0, and the conversion then fails for want of a Version.
  if (handler.hdrgm_fields.size() > (content.hdrgm_version ? 1u : 0u)) {
    auto metadata = gain_map_metadata(handler);
    if (!metadata) return base::make_error("XMP: " + metadata.error());
    content.gain_map = std::move(*metadata);
  }
  return content;
}

base::Result<UltraHdrLayout> read_ultrahdr_layout(Bytes file) {
  auto header = read_jpeg_header(file);
  if (!header) return std::move(header).take_error();
  UltraHdrLayout layout;
  bool found_mpf = false;
  for (const JpegSegment& s : header->segments) {
    const Bytes payload = file.subspan(s.payload_offset, s.payload_size);
    // APP2 is shared with other data such as ICC profiles, so the signature is checked too. The
    // primary starts at file offset 0, so its segment offsets serve directly as file offsets.
    if (s.marker != 0xE2 || !starts_with(payload, mpf_signature)) continue;
    auto images = read_mpf_directory(payload, s.payload_offset);
    if (!images) return std::move(images).take_error();
    layout.mpf_images = std::move(*images);
    found_mpf = true;
    break;
  }
  if (!found_mpf) return base::make_error("the JPEG file has no MPF segment, so it holds no gain map");
  if (layout.mpf_images.size() < 2) {
    return base::make_error("the MPF directory lists " + std::to_string(layout.mpf_images.size()) +
                            " image; a gain map needs a second one");
  }
  // Further MPF images stay in the list without their ranges being checked.
  for (std::size_t i = 0; i < 2; ++i) {
    auto stream = locate_stream(file, layout.mpf_images[i], i);
    if (!stream) return std::move(stream).take_error();
    (i == 0 ? layout.primary : layout.gain_map) = *stream;
  }
  // XMP is optional in the primary, but a packet that is present must parse. Only its container
  // items are kept.
  if (auto packet = xmp_packet(file, *header)) {
    auto content = read_xmp_content(*packet);
    if (!content) return base::make_error("primary image " + content.error());
    layout.container_items = std::move(content->container_items);
  }
  // locate_stream has already checked this range. The header is read again because JpegStream does
  // not keep the segment list needed to find the XMP.
  const Bytes gain_map = file.subspan(layout.gain_map.offset, layout.gain_map.size);
  auto gain_map_header = read_jpeg_header(gain_map);
  if (!gain_map_header) return base::make_error("gain map: " + gain_map_header.error());
  const auto packet = xmp_packet(gain_map, *gain_map_header);
  if (!packet) return base::make_error("the gain map has no XMP metadata");
  auto content = read_xmp_content(*packet);
  if (!content) return base::make_error("gain map " + content.error());
  // A packet that carries only Version ends here, since read_xmp_content leaves gain_map empty for
  // it.
  if (!content->gain_map) return base::make_error("the gain map's XMP has no hdrgm metadata");
  layout.metadata = std::move(*content->gain_map);
  return layout;
}

}  // namespace korvaine::ultrahdr
