#include "formats/ultrahdr/ultrahdr_layout.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <set>

#include "formats/xml/xml_events.h"

namespace korvaine::ultrahdr {
namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::uint8_t marker_sos = 0xDA;
constexpr std::uint8_t marker_eoi = 0xD9;
constexpr std::uint16_t tag_mp_entry = 0xB002;
constexpr std::uint32_t max_mpf_images = 64;

bool is_sof(std::uint8_t marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

bool is_standalone(std::uint8_t marker) { return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7); }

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
    if (at > bytes.size() || bytes.size() - at < 2) return false;
    out = big_endian ? static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1])
                     : static_cast<std::uint16_t>(bytes[at + 1] << 8 | bytes[at]);
    return true;
  }
  bool u32(std::uint64_t at, std::uint32_t& out) const {
    std::uint16_t a = 0, b = 0;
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
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

bool parse_u64(std::string_view text, std::uint64_t& out) {
  text = trimmed(text);
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

// The hdrgm fields, collected as texts (a sequence gives up to three values) and converted
// once the packet has been read.
class XmpHandler final : public xml::XmlEventHandler {
 public:
  std::map<std::string, std::vector<std::string>, std::less<>> hdrgm_fields;
  std::vector<ContainerItem> items;
  std::string failure;

  bool start_element(std::string_view name, std::span<const xml::XmlAttribute> attributes) override {
    for (const xml::XmlAttribute& a : attributes) {
      if (!a.name.starts_with("xmlns:")) continue;
      const std::string prefix = std::string(a.name.substr(6)) + ":";
      if (a.value == hdrgm_namespace) hdrgm_prefixes_.insert(prefix);
      if (a.value == container_item_namespace) item_prefixes_.insert(prefix);
    }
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
    if (field_depth_ == 0) {
      if (auto field = local_name(name, hdrgm_prefixes_)) {
        field_ = std::string(*field);
        values_.assign(1, std::string());
        field_depth_ = 1;
        saw_item_ = false;
      }
    } else {
      ++field_depth_;
      if (name.ends_with(":li")) {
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
    if (field_depth_ > 0) values_.back() += text;
    return true;
  }

  bool entity_reference(std::string_view) override { return true; }

 private:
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
  for (auto [field, values, required] :
       {std::tuple{"GainMapMin", &m.gain_map_min, false}, {"GainMapMax", &m.gain_map_max, true},
        {"Gamma", &m.gamma, false}, {"OffsetSDR", &m.offset_sdr, false}, {"OffsetHDR", &m.offset_hdr, false}}) {
    if (auto read = channel_values(handler, field, *values, required); !read) return std::move(read).take_error();
  }
  for (auto [field, value, required] : {std::tuple{"HDRCapacityMin", &m.hdr_capacity_min, false},
                                        {"HDRCapacityMax", &m.hdr_capacity_max, true}}) {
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

base::Result<JpegStream> locate_stream(Bytes file, const MpfImage& image, std::size_t index) {
  const std::string which = "MPF image " + std::to_string(index + 1);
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
  auto header = read_jpeg_header(stream);
  if (!header) return base::make_error(which + ": " + header.error());
  return JpegStream{image.offset, image.size, header->width, header->height, header->components,
                    header->progressive};
}

std::optional<Bytes> xmp_packet(Bytes stream, const JpegHeader& header) {
  for (const JpegSegment& s : header.segments) {
    const Bytes payload = stream.subspan(s.payload_offset, s.payload_size);
    if (s.marker == 0xE1 && starts_with(payload, xmp_signature)) return payload.subspan(xmp_signature.size());
  }
  return std::nullopt;
}

}  // namespace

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
    if (length < 2 || stream.size() - at < length) {
      return base::make_error("the JPEG marker segment at offset " + std::to_string(at - 2) +
                              " runs past the end of the stream");
    }
    const JpegSegment segment{marker, at + 2, static_cast<std::uint32_t>(length - 2)};
    header.segments.push_back(segment);
    if (is_sof(marker) && header.width == 0) {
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
  TiffReader tiff{payload.subspan(mpf_signature.size())};
  if (starts_with(tiff.bytes, "II")) {
    tiff.big_endian = false;
  } else if (!starts_with(tiff.bytes, "MM")) {
    return base::make_error("the MPF segment has no TIFF byte order mark");
  }
  std::uint16_t magic = 0, entry_count = 0;
  std::uint32_t ifd = 0;
  if (!tiff.u16(2, magic) || magic != 42 || !tiff.u32(4, ifd) || !tiff.u16(ifd, entry_count)) {
    return base::make_error("the MPF segment's TIFF header is damaged");
  }
  for (std::uint32_t e = 0; e < entry_count; ++e) {
    const std::uint64_t at = std::uint64_t{ifd} + 2 + std::uint64_t{e} * 12;
    std::uint16_t tag = 0, type = 0;
    std::uint32_t count = 0, value = 0;
    if (!tiff.u16(at, tag) || !tiff.u16(at + 2, type) || !tiff.u32(at + 4, count) || !tiff.u32(at + 8, value)) {
      return base::make_error("the MPF directory ends inside entry " + std::to_string(e + 1));
    }
    if (tag != tag_mp_entry) continue;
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
  if (handler.hdrgm_fields.size() > (content.hdrgm_version ? 1u : 0u)) {
    auto metadata = gain_map_metadata(handler);
    if (!metadata) return base::make_error("XMP: " + metadata.error());
    content.gain_map = std::move(*metadata);
  }
  return content;
}

base::Result<UltraHdrDirectory> read_ultrahdr_directory(Bytes file) {
  auto header = read_jpeg_header(file);
  if (!header) return std::move(header).take_error();
  UltraHdrDirectory directory;
  std::vector<std::pair<std::uint8_t, Bytes>> icc_chunks;
  bool found_mpf = false;
  for (const JpegSegment& s : header->segments) {
    const Bytes payload = file.subspan(s.payload_offset, s.payload_size);
    if (s.marker != 0xE2) continue;
    if (starts_with(payload, icc_signature) && payload.size() >= icc_signature.size() + 2) {
      icc_chunks.emplace_back(payload[icc_signature.size()], payload.subspan(icc_signature.size() + 2));
    } else if (!found_mpf && starts_with(payload, mpf_signature)) {
      auto images = read_mpf_directory(payload, s.payload_offset);
      if (!images) return std::move(images).take_error();
      directory.mpf_images = std::move(*images);
      found_mpf = true;
    }
  }
  std::stable_sort(icc_chunks.begin(), icc_chunks.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [sequence, chunk] : icc_chunks) {
    directory.icc_profile.insert(directory.icc_profile.end(), chunk.begin(), chunk.end());
  }
  if (!directory.icc_profile.empty()) {
    if (auto primaries = icc_profile_primaries(directory.icc_profile)) {
      directory.primaries = *primaries;
    } else {
      directory.problems.push_back("the ICC profile names no BT.709, Display P3 or BT.2020 colorants");
    }
  }
  bool lists_gain_map = true;
  if (auto packet = xmp_packet(file, *header)) {
    auto content = read_xmp_content(*packet);
    if (content) {
      directory.container_items = std::move(content->container_items);
    } else {
      directory.problems.push_back("primary image " + content.error());
    }
  }
  if (!directory.container_items.empty()) {
    const auto item = std::find_if(directory.container_items.begin(), directory.container_items.end(),
                                   [](const ContainerItem& i) { return i.semantic == "GainMap"; });
    lists_gain_map = item != directory.container_items.end();
    if (lists_gain_map) directory.gain_map_index = std::size_t(item - directory.container_items.begin());
  }
  if (!lists_gain_map || directory.mpf_images.size() < 2) {
    directory.gain_map_index.reset();
  } else if (!directory.gain_map_index) {
    directory.gain_map_index = 1;
  }
  return directory;
}

base::Result<UltraHdrLayout> read_ultrahdr_layout(Bytes file) {
  auto directory = read_ultrahdr_directory(file);
  if (!directory) return std::move(directory).take_error();
  UltraHdrLayout layout;
  layout.mpf_images = std::move(directory->mpf_images);
  layout.container_items = std::move(directory->container_items);
  layout.primaries = directory->primaries;
  layout.problems = std::move(directory->problems);
  if (layout.mpf_images.empty()) return base::make_error("the JPEG file has no MPF segment, so it holds no gain map");
  if (layout.mpf_images.size() < 2) {
    return base::make_error("the MPF directory lists " + std::to_string(layout.mpf_images.size()) +
                            " image; a gain map needs a second one");
  }
  if (!directory->gain_map_index) return base::make_error("the container directory lists no gain map");
  layout.gain_map_index = *directory->gain_map_index;
  if (layout.gain_map_index == 0 || layout.gain_map_index >= layout.mpf_images.size()) {
    return base::make_error("the gain map is MPF image " + std::to_string(layout.gain_map_index + 1) +
                            ", but the directory lists " + std::to_string(layout.mpf_images.size()));
  }
  auto primary = locate_stream(file, layout.mpf_images[0], 0);
  if (!primary) return std::move(primary).take_error();
  layout.primary = *primary;
  auto gain_map_stream = locate_stream(file, layout.mpf_images[layout.gain_map_index], layout.gain_map_index);
  if (!gain_map_stream) return std::move(gain_map_stream).take_error();
  layout.gain_map = *gain_map_stream;
  const Bytes gain_map = file.subspan(layout.gain_map.offset, layout.gain_map.size);
  auto gain_map_header = read_jpeg_header(gain_map);
  if (!gain_map_header) return base::make_error("gain map: " + gain_map_header.error());
  for (const JpegSegment& s : gain_map_header->segments) {
    const Bytes payload = gain_map.subspan(s.payload_offset, s.payload_size);
    if (s.marker != 0xE2 || !starts_with(payload, iso_gain_map_signature) || layout.iso_metadata) continue;
    auto iso = read_iso_gain_map_metadata(payload.subspan(iso_gain_map_signature.size()));
    if (iso) {
      layout.iso_metadata = *iso;
    } else {
      layout.problems.push_back("gain map " + iso.error());
    }
  }
  if (const auto packet = xmp_packet(gain_map, *gain_map_header)) {
    auto content = read_xmp_content(*packet);
    if (!content) {
      layout.problems.push_back("gain map " + content.error());
    } else if (content->gain_map) {
      layout.metadata = std::move(*content->gain_map);
    }
  }
  return layout;
}

GainMapParameters linear_gain_map_parameters(const GainMapMetadata& xmp) {
  GainMapParameters p;
  for (int c = 0; c < 3; ++c) {
    p.min_content_boost[c] = std::exp2(xmp.gain_map_min[c]);
    p.max_content_boost[c] = std::exp2(xmp.gain_map_max[c]);
  }
  p.gamma = xmp.gamma;
  p.offset_sdr = xmp.offset_sdr;
  p.offset_hdr = xmp.offset_hdr;
  p.hdr_capacity_min = std::exp2(xmp.hdr_capacity_min);
  p.hdr_capacity_max = std::exp2(xmp.hdr_capacity_max);
  p.base_rendition_is_hdr = xmp.base_rendition_is_hdr;
  return p;
}

bool gain_map_parameters_usable(const GainMapParameters& p) {
  const auto positive = [](float v) { return std::isfinite(v) && v > 0; };
  for (int c = 0; c < 3; ++c) {
    if (!positive(p.min_content_boost[c]) || !positive(p.max_content_boost[c]) || !positive(p.gamma[c]) ||
        !std::isfinite(p.offset_sdr[c]) || !std::isfinite(p.offset_hdr[c]) ||
        p.max_content_boost[c] < p.min_content_boost[c]) {
      return false;
    }
  }
  return positive(p.hdr_capacity_min) && positive(p.hdr_capacity_max) && p.hdr_capacity_max >= p.hdr_capacity_min;
}

namespace {

constexpr std::uint8_t iso_multichannel = 0x80;
constexpr std::uint8_t iso_base_color_space = 0x40;
constexpr std::uint8_t iso_common_denominator = 0x08;
constexpr std::uint8_t iso_backward_direction = 0x04;
constexpr double iso_denominator = 1e6;

// Reads big-endian fields of an ISO 21496-1 record in order; `ok` turns false at the end.
struct FieldReader {
  Bytes bytes;
  std::size_t at = 0;
  bool ok = true;
  std::uint32_t u32() {
    if (bytes.size() - at < 4) {
      ok = false;
      return 0;
    }
    const std::uint32_t v = std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
                            std::uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
    at += 4;
    return v;
  }
  std::int32_t s32() { return static_cast<std::int32_t>(u32()); }
};

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

std::int32_t fraction_numerator(double value) {
  return static_cast<std::int32_t>(std::clamp(std::llround(value * iso_denominator), -2147483647ll, 2147483647ll));
}

}  // namespace

base::Result<GainMapParameters> read_iso_gain_map_metadata(Bytes record) {
  if (record.size() < 4) return base::make_error("the ISO 21496-1 record is shorter than its versions");
  const std::uint16_t minimum_version = be16(record, 0);
  if (minimum_version != 0) {
    return base::make_error("the ISO 21496-1 record needs reader version " + std::to_string(minimum_version));
  }
  if (record.size() == 4) return base::make_error("the ISO 21496-1 record holds no metadata");
  const std::uint8_t flags = record[4];
  const int channels = flags & iso_multichannel ? 3 : 1;
  FieldReader r{record, 5};
  double base_headroom = 0, alternate_headroom = 0;
  std::array<double, 3> min{}, max{}, gamma{}, base_offset{}, alternate_offset{};
  bool zero_denominator = false;
  const auto fraction = [&](double numerator, std::uint32_t denominator) {
    if (denominator == 0) zero_denominator = true;
    return denominator == 0 ? 0.0 : numerator / denominator;
  };
  if (flags & iso_common_denominator) {
    const std::uint32_t d = r.u32();
    base_headroom = fraction(r.u32(), d);
    alternate_headroom = fraction(r.u32(), d);
    for (int c = 0; c < channels; ++c) {
      min[c] = fraction(r.s32(), d);
      max[c] = fraction(r.s32(), d);
      gamma[c] = fraction(r.u32(), d);
      base_offset[c] = fraction(r.s32(), d);
      alternate_offset[c] = fraction(r.s32(), d);
    }
  } else {
    const auto next = [&](bool is_signed) {
      const double n = is_signed ? double(r.s32()) : double(r.u32());
      return fraction(n, r.u32());
    };
    base_headroom = next(false);
    alternate_headroom = next(false);
    for (int c = 0; c < channels; ++c) {
      min[c] = next(true);
      max[c] = next(true);
      gamma[c] = next(false);
      base_offset[c] = next(true);
      alternate_offset[c] = next(true);
    }
  }
  if (!r.ok) return base::make_error("the ISO 21496-1 record ends inside its fields");
  if (zero_denominator) return base::make_error("the ISO 21496-1 record has a fraction with denominator 0");
  GainMapParameters p;
  const bool backward = flags & iso_backward_direction;
  p.base_rendition_is_hdr = backward;
  p.use_base_color_space = flags & iso_base_color_space;
  p.hdr_capacity_min = float(std::exp2(backward ? alternate_headroom : base_headroom));
  p.hdr_capacity_max = float(std::exp2(backward ? base_headroom : alternate_headroom));
  for (int c = 0; c < 3; ++c) {
    const int from = channels == 3 ? c : 0;
    p.min_content_boost[c] = float(std::exp2(min[from]));
    p.max_content_boost[c] = float(std::exp2(max[from]));
    p.gamma[c] = float(gamma[from]);
    p.offset_sdr[c] = float(backward ? alternate_offset[from] : base_offset[from]);
    p.offset_hdr[c] = float(backward ? base_offset[from] : alternate_offset[from]);
  }
  return p;
}

std::vector<std::uint8_t> encode_iso_gain_map_metadata(const GainMapParameters& p) {
  bool single = true;
  for (int c = 1; c < 3; ++c) {
    single = single && p.min_content_boost[c] == p.min_content_boost[0] &&
             p.max_content_boost[c] == p.max_content_boost[0] && p.gamma[c] == p.gamma[0] &&
             p.offset_sdr[c] == p.offset_sdr[0] && p.offset_hdr[c] == p.offset_hdr[0];
  }
  const bool backward = p.base_rendition_is_hdr;
  std::vector<std::uint8_t> out{0, 0, 0, 0};
  out.push_back(static_cast<std::uint8_t>((single ? 0 : iso_multichannel) | (p.use_base_color_space ? iso_base_color_space : 0) |
                                          (backward ? iso_backward_direction : 0)));
  const double min_headroom = std::log2(double(p.hdr_capacity_min)), max_headroom = std::log2(double(p.hdr_capacity_max));
  for (double headroom : {backward ? max_headroom : min_headroom, backward ? min_headroom : max_headroom}) {
    put_u32(out, static_cast<std::uint32_t>(std::max(fraction_numerator(headroom), 0)));
    put_u32(out, std::uint32_t(iso_denominator));
  }
  for (int c = 0; c < (single ? 1 : 3); ++c) {
    const double base_offset = backward ? p.offset_hdr[c] : p.offset_sdr[c];
    const double alternate_offset = backward ? p.offset_sdr[c] : p.offset_hdr[c];
    for (double value : {std::log2(double(p.min_content_boost[c])), std::log2(double(p.max_content_boost[c])),
                         double(p.gamma[c]), base_offset, alternate_offset}) {
      put_u32(out, static_cast<std::uint32_t>(fraction_numerator(value)));
      put_u32(out, std::uint32_t(iso_denominator));
    }
  }
  return out;
}

namespace {

using Xyz = std::array<double, 3>;
using Matrix = std::array<std::array<double, 3>, 3>;

Matrix multiply(const Matrix& a, const Matrix& b) {
  Matrix m{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) m[i][j] += a[i][k] * b[k][j];
  return m;
}

Xyz multiply_vector(const Matrix& m, const Xyz& v) {
  return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2], m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
          m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}

Matrix inverse(const Matrix& m) {
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  Matrix r{};
  r[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det;
  r[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
  r[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
  r[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det;
  r[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
  r[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
  r[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det;
  r[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
  r[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
  return r;
}

Xyz xy_to_xyz(double x, double y) { return {x / y, 1.0, (1 - x - y) / y}; }

}  // namespace

std::array<std::array<double, 3>, 3> rgb_to_xyz_matrix(ColorPrimaries primaries) {
  struct Chromaticities {
    double r[2], g[2], b[2];
  };
  static constexpr Chromaticities table[] = {{{0.640, 0.330}, {0.300, 0.600}, {0.150, 0.060}},
                                             {{0.680, 0.320}, {0.265, 0.690}, {0.150, 0.060}},
                                             {{0.708, 0.292}, {0.170, 0.797}, {0.131, 0.046}}};
  const Chromaticities& c = table[std::size_t(primaries)];
  const Xyz r = xy_to_xyz(c.r[0], c.r[1]), g = xy_to_xyz(c.g[0], c.g[1]), b = xy_to_xyz(c.b[0], c.b[1]);
  const Matrix columns{{{r[0], g[0], b[0]}, {r[1], g[1], b[1]}, {r[2], g[2], b[2]}}};
  const Xyz s = multiply_vector(inverse(columns), xy_to_xyz(0.3127, 0.3290));  // D65
  Matrix m{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m[i][j] = columns[i][j] * s[j];
  return m;
}

std::array<std::array<double, 3>, 3> rgb_to_bt709_matrix(ColorPrimaries primaries) {
  return multiply(inverse(rgb_to_xyz_matrix(ColorPrimaries::bt709)), rgb_to_xyz_matrix(primaries));
}

std::array<std::array<double, 3>, 3> icc_colorants(ColorPrimaries primaries) {
  // Bradford adaptation from D65 to the ICC's D50 white.
  const Matrix bradford{{{0.8951, 0.2664, -0.1614}, {-0.7502, 1.7135, 0.0367}, {0.0389, -0.0685, 1.0296}}};
  const Xyz source = multiply_vector(bradford, xy_to_xyz(0.3127, 0.3290)), target = multiply_vector(bradford, {0.9642, 1.0, 0.8249});
  Matrix scale{};
  for (int i = 0; i < 3; ++i) scale[i][i] = target[i] / source[i];
  const Matrix adapt = multiply(inverse(bradford), multiply(scale, bradford));
  const Matrix m = multiply(adapt, rgb_to_xyz_matrix(primaries));
  return {{{m[0][0], m[1][0], m[2][0]}, {m[0][1], m[1][1], m[2][1]}, {m[0][2], m[1][2], m[2][2]}}};
}

const char* primaries_name(ColorPrimaries primaries) {
  switch (primaries) {
    case ColorPrimaries::display_p3: return "Display P3";
    case ColorPrimaries::bt2100: return "BT.2020";
    case ColorPrimaries::bt709: break;
  }
  return "BT.709";
}

std::optional<ColorPrimaries> icc_profile_primaries(Bytes profile) {
  constexpr std::size_t header_size = 128;
  if (profile.size() < header_size + 4) return std::nullopt;
  TiffReader icc{profile, true};
  std::uint32_t tag_count = 0;
  icc.u32(header_size, tag_count);
  std::array<std::optional<Xyz>, 3> colorants;
  for (std::uint64_t t = 0; t < tag_count && header_size + 4 + (t + 1) * 12 <= profile.size(); ++t) {
    const std::uint64_t entry = header_size + 4 + t * 12;
    std::uint32_t offset = 0, size = 0;
    icc.u32(entry + 4, offset);
    icc.u32(entry + 8, size);
    const std::string_view signature(reinterpret_cast<const char*>(profile.data() + entry), 4);
    const int which = signature == "rXYZ" ? 0 : signature == "gXYZ" ? 1 : signature == "bXYZ" ? 2 : -1;
    if (which < 0 || size < 20 || offset > profile.size() || profile.size() - offset < 20) continue;
    if (!starts_with(profile.subspan(offset), "XYZ ")) continue;
    Xyz xyz{};
    for (int c = 0; c < 3; ++c) {
      std::uint32_t fixed = 0;
      icc.u32(offset + 8 + 4 * c, fixed);
      xyz[c] = static_cast<std::int32_t>(fixed) / 65536.0;
    }
    colorants[which] = xyz;
  }
  if (!colorants[0] || !colorants[1] || !colorants[2]) return std::nullopt;
  for (ColorPrimaries candidate : {ColorPrimaries::bt709, ColorPrimaries::display_p3, ColorPrimaries::bt2100}) {
    const auto expected = icc_colorants(candidate);
    bool matches = true;
    for (int i = 0; i < 3; ++i)
      for (int c = 0; c < 3; ++c) matches = matches && std::abs((*colorants[i])[c] - expected[i][c]) <= 0.01;
    if (matches) return candidate;
  }
  return std::nullopt;
}

}  // namespace korvaine::ultrahdr
