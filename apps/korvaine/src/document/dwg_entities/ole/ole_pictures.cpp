/*
 * Turns an OLE object's stored presentation into an RGBA picture, or none. The three kinds form a
 * chain: the EMF scan extracts its single bitmap as a DIB, the DIB gets a BMP file header, and the
 * result goes through the same decoder as an image file, so that decoder's size limits cover them
 * all. An EMF is accepted only when that bitmap stands for the whole drawing; other drawing
 * records make it fail. The frame's placement is worked out separately from its pixels.
 */
#include "apps/korvaine/src/document/dwg_entities/ole/ole_pictures.h"

#include "formats/images/image_codecs.h"

namespace korvaine::document {
namespace {

// Reads little-endian without a bounds check; callers must first make sure that at + 4 bytes
// exist. Each byte is widened before shifting, so the top byte does not shift into a sign bit.
std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}
std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
std::int32_t i32(std::span<const std::uint8_t> b, std::size_t at) { return static_cast<std::int32_t>(u32(b, at)); }

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Whether [offset, offset + size) lies inside a record of `length` bytes.
bool inside(std::uint64_t offset, std::uint64_t size, std::uint64_t length) {
  // Compares by subtraction, so a huge offset or size cannot wrap around and appear to fit.
  return offset <= length && size <= length - offset;
}

// The EMF record types that draw something other than one bitmap.
bool is_drawing_record(std::uint32_t type) {
  // Ranges include both ends. Types 76, 81 and 84 are left out because emf_bitmap_image judges
  // them by their content.
  auto in = [type](std::uint32_t a, std::uint32_t b) { return type >= a && type <= b; };
  return in(2, 8) || in(41, 47) || in(54, 56) || in(62, 64) || in(71, 74) || in(77, 80) || type == 83 ||
         in(85, 97) || type == 114 || type == 116;
}

constexpr std::uint32_t emr_bitblt = 76;
constexpr std::uint32_t emr_stretchdibits = 81;
constexpr std::uint32_t emr_exttextoutw = 84;
// The raster operation that leaves the destination unchanged, so such a blit adds nothing to the
// picture.
constexpr std::uint32_t rop_destination = 0x00AA0029;
constexpr std::uint32_t rop_source_copy = 0x00CC0020;

bool only_spaces(std::span<const std::uint8_t> record) {
  // 52 bytes reach to the end of the text offset field at 48.
  if (record.size() < 52) return false;
  const std::uint64_t count = u32(record, 44), offset = u32(record, 48);
  // The count is in 16-bit characters, hence the doubling. A count of zero passes as blank.
  if (!inside(offset, count * 2, record.size())) return false;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (u16(record, offset + 2 * i) != 0x20) return false;
  }
  return true;
}

std::optional<DecodedPicture> stretched_bitmap(std::span<const std::uint8_t> record) {
  if (record.size() < 72 || u32(record, 68) != rop_source_copy) return std::nullopt;
  const std::uint64_t info_offset = u32(record, 48), info_size = u32(record, 52);
  const std::uint64_t bits_offset = u32(record, 56), bits_size = u32(record, 60);
  // Offsets count from the record's start, and its fixed fields fill the first 80 bytes, so a
  // smaller offset would read those fields as bitmap data.
  if (info_offset < 80 || bits_offset < 80) return std::nullopt;
  if (!inside(info_offset, info_size, record.size()) || !inside(bits_offset, bits_size, record.size())) {
    return std::nullopt;
  }
  // The header with its palette and the pixel data may lie apart in the record; a DIB needs them
  // back to back.
  std::vector<std::uint8_t> dib(record.begin() + static_cast<std::ptrdiff_t>(info_offset),
                                record.begin() + static_cast<std::ptrdiff_t>(info_offset + info_size));
  dib.insert(dib.end(), record.begin() + static_cast<std::ptrdiff_t>(bits_offset),
             record.begin() + static_cast<std::ptrdiff_t>(bits_offset + bits_size));
  auto picture = dib_to_bmp_image(dib);
  if (!picture) return std::nullopt;
  // The source rectangle must cover the whole bitmap. A 200 × 100 bitmap drawn with a source width
  // of 150 is refused, since returning it whole would show more than the record draws.
  if (i32(record, 32) != 0 || i32(record, 36) != 0 || i32(record, 40) != static_cast<std::int64_t>(picture->width) ||
      i32(record, 44) != static_cast<std::int64_t>(picture->height)) {
    return std::nullopt;
  }
  return picture;
}

}  // namespace

std::optional<DecodedPicture> decode_ole_image(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > max_ole_picture_bytes) return std::nullopt;
  if (images::detect_image_format(bytes) == images::ImageFormat::unknown) return std::nullopt;
  images::DecodeOptions options;
  options.limits.max_width = max_ole_picture_side;
  options.limits.max_height = max_ole_picture_side;
  options.limits.max_alloc_bytes = max_ole_decoder_bytes;
  auto info = images::read_image_info(bytes, options);
  // The header is read first so that an oversized picture is refused before its pixels are
  // decoded. Both sides can be within their limit while the product is not, and the product is
  // widened to 64 bits so that it cannot wrap.
  if (!info || std::uint64_t{info->width} * info->height > max_ole_picture_pixels) return std::nullopt;
  auto decoded = images::decode_image(bytes, options);
  // Checked again on the decoded size, which is what the conversion to RGBA works from.
  if (!decoded || std::uint64_t{decoded->width} * decoded->height > max_ole_picture_pixels) return std::nullopt;
  DecodedPicture picture = images::to_rgba8(*decoded);
  if (!picture.is_consistent()) return std::nullopt;
  return picture;
}

std::optional<DecodedPicture> dib_to_bmp_image(std::span<const std::uint8_t> bytes) {
  // 36 bytes reach to the end of the palette count at 32, the last field read here.
  if (bytes.size() < 36 || bytes.size() > max_ole_picture_bytes) return std::nullopt;
  const std::uint32_t header = u32(bytes, 0);
  if (header < 40 || header > 124) return std::nullopt;
  std::uint64_t palette = u32(bytes, 32);
  // A count of zero means a full palette at 8 bits per pixel or fewer, so 8 bits gives 256
  // entries; deeper bitmaps then have none.
  if (palette == 0) {
    const std::uint16_t bits = u16(bytes, 14);
    palette = bits <= 8 ? std::uint64_t{1} << bits : 0;
  }
  // With compression 3, a 40-byte header is followed by three 4-byte colour masks; longer headers
  // hold the masks themselves.
  const std::uint64_t masks = header == 40 && u32(bytes, 16) == 3 ? 12 : 0;
  // Four bytes per palette entry: a 40-byte header with 8 bits per pixel and a zero count gives 14
  // + 40 + 1024 = 1078.
  const std::uint64_t pixel_offset = 14 + std::uint64_t{header} + masks + 4 * palette;
  // The file header stores this offset in 32 bits, and a larger value would be cut off by the
  // cast.
  if (pixel_offset >= (std::uint64_t{1} << 32)) return std::nullopt;
  std::vector<std::uint8_t> file{'B', 'M'};
  file.reserve(bytes.size() + 14);
  put_u32(file, static_cast<std::uint32_t>(bytes.size() + 14));
  put_u32(file, 0);
  put_u32(file, static_cast<std::uint32_t>(pixel_offset));
  file.insert(file.end(), bytes.begin(), bytes.end());
  // The size limit is tested again here with the 14 added bytes, so a DIB that only just met it
  // above is refused.
  return decode_ole_image(file);
}

std::optional<DecodedPicture> emf_bitmap_image(std::span<const std::uint8_t> bytes) {
  // The signature field at offset 40 marks the data as an EMF; 44 bytes are needed to read it.
  if (bytes.size() < 44 || bytes.size() > max_ole_picture_bytes || u32(bytes, 40) != 0x464D4520) {
    return std::nullopt;
  }
  std::optional<DecodedPicture> picture;
  bool stretched = false;
  std::size_t at = 0;
  // The walk goes on to the end of the data after the bitmap is found, because a later drawing
  // record still disqualifies the file.
  while (at < bytes.size()) {
    if (bytes.size() - at < 8) return std::nullopt;
    const std::uint32_t type = u32(bytes, at), size = u32(bytes, at + 4);
    // The minimum of 8 makes the walk advance on each pass, and the last test keeps the record
    // within the data.
    if (size < 8 || size % 4 != 0 || size > bytes.size() - at) return std::nullopt;
    const auto record = bytes.subspan(at, size);
    if (is_drawing_record(type)) return std::nullopt;
    if (type == emr_bitblt) {
      if (size < 44 || u32(record, 40) != rop_destination) return std::nullopt;
    } else if (type == emr_exttextoutw) {
      if (!only_spaces(record)) return std::nullopt;
    } else if (type == emr_stretchdibits) {
      // A second bitmap record rejects the whole file, since one picture could not stand for both.
      if (stretched) return std::nullopt;
      stretched = true;
      picture = stretched_bitmap(record);
      if (!picture) return std::nullopt;
    }
    at += size;
  }
  // Still empty when the records held no bitmap.
  return picture;
}

std::optional<DecodedPicture> decode_ole_presentation(const dwg::OlePresentation& presentation) {
  switch (presentation.kind) {
    case dwg::OlePresentation::Kind::image_file: return decode_ole_image(presentation.bytes);
    case dwg::OlePresentation::Kind::dib: return dib_to_bmp_image(presentation.bytes);
    case dwg::OlePresentation::Kind::emf: return emf_bitmap_image(presentation.bytes);
    default: return std::nullopt;
  }
}

// The corners are passed on as stored, neither sorted nor transformed.
std::optional<PictureFrame> ole_frame_placement(const dwg::DwgOleFrame& frame, std::string layer) {
  if (!frame.has_corners) return std::nullopt;
  return PictureFrame{frame.upper_left.x, frame.upper_left.y, frame.lower_right.x, frame.lower_right.y,
                      std::move(layer)};
}

}  // namespace korvaine::document
