/*
 * Checks how picture bytes from OLE objects become RGBA pixels, and how those pixels become filled
 * rectangles inside a frame. Helpers build bitmaps and enhanced metafiles byte by byte, so a
 * refusal case can start from an accepted input and change one property. Metafiles grow record by
 * record in call order and are completed by finish(). The small bitmap red_blue is shared by the
 * case tables; helpers that patch bytes work on a copy of it.
 */
#include "apps/korvaine/src/document/dwg_entities/ole/ole_pictures.h"

#include <gtest/gtest.h>


#include "tests/formats/images/image_fixtures.h"

namespace korvaine::document {
namespace {

namespace zm = geometry2d;
using Bytes = std::vector<std::uint8_t>;

// Both writers append the low byte first, as bitmap and metafile fields are stored: put32 of 2835
// (0x0B13) adds 13 0B 00 00.
void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Overwrites four bytes in place and does not grow the vector, so `at + 4` must not exceed its
// size.
void set32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A device-independent bitmap: a 40-byte header (or `header_size` bytes), then 24-bit BGR rows
// from the bottom, each padded to 4 bytes. `pixels` are RGB from the top row.
Bytes dib(std::uint32_t w, std::uint32_t h, const std::vector<std::array<std::uint8_t, 3>>& pixels,
          std::uint32_t header_size = 40, std::uint32_t colours_used = 0) {
  Bytes b;
  put32(b, header_size);
  put32(b, w);
  put32(b, h);
  put16(b, 1);
  put16(b, 24);
  put32(b, 0);  // no compression
  put32(b, 0);
  put32(b, 2835);
  put32(b, 2835);
  put32(b, colours_used);
  put32(b, 0);
  // Pads a longer header with zeros: a size of 124 adds 84 bytes after the 40 written above. A
  // size below 40 would cut fields off again, so the 12-byte case patches the size field of a
  // finished bitmap instead.
  b.resize(header_size, 0);
  // Rounds the row up to a multiple of 4: two pixels take 6 bytes, stored as 8; one pixel takes 3,
  // stored as 4.
  const std::size_t row = (w * 3 + 3) / 4 * 4;
  // The test runs before the decrement, so the body sees h - 1 down to 0. With an unsigned
  // counter, a condition of r >= 0 would hold forever.
  for (std::uint32_t r = h; r-- > 0;) {
    const std::size_t start = b.size();
    for (std::uint32_t c = 0; c < w; ++c) {
      const auto& p = pixels[std::size_t{r} * w + c];
      b.insert(b.end(), {p[2], p[1], p[0]});
    }
    b.resize(start + row, 0);
  }
  return b;
}

// Enhanced-metafile records: the header, then `body`, then the end-of-file record.
struct Emf {
  Bytes bytes;
  // Fills in the record type, the record size of 88 and the signature at offset 40. All other
  // header fields stay zero, and the cases that expect a picture have to decode with them that
  // way.
  Emf() {
    Bytes header(88, 0);
    set32(header, 0, 1);
    set32(header, 4, 88);
    set32(header, 40, 0x464D4520);
    bytes = header;
  }
  // The stored size counts the 8 bytes of type and size as well as the body. Nothing is padded
  // here, so a caller passes a body whose length is already a multiple of 4.
  Emf& record(std::uint32_t type, Bytes body) {
    Bytes r;
    put32(r, type);
    put32(r, static_cast<std::uint32_t>(8 + body.size()));
    r.insert(r.end(), body.begin(), body.end());
    bytes.insert(bytes.end(), r.begin(), r.end());
    return *this;
  }
  // EMR_STRETCHDIBITS of `bitmap` (split after its 40-byte header), source rectangle w × h.
  Emf& stretch(const Bytes& bitmap, std::int32_t w, std::int32_t h, std::uint32_t rop = 0x00CC0020) {
    Bytes body(72, 0);  // the record's fixed part after type and size: offsets 8 .. 80
    // Lets the fields below be written at their offsets within the whole record; the body starts
    // after type and size, hence the 8 taken off.
    auto at = [&](std::size_t record_offset, std::uint32_t v) { set32(body, record_offset - 8, v); };
    at(32, 0);
    at(36, 0);
    at(40, static_cast<std::uint32_t>(w));
    at(44, static_cast<std::uint32_t>(h));
    // The bitmap follows the 80 fixed bytes: its header at 80, 40 bytes long, and its pixels at
    // 120. For red_blue, 48 bytes in all, that leaves 8 bytes of pixels. A bitmap with a longer
    // header would be split inside that header.
    at(48, 80);
    at(52, 40);
    at(56, 120);
    at(60, static_cast<std::uint32_t>(bitmap.size() - 40));
    at(68, rop);
    body.insert(body.end(), bitmap.begin(), bitmap.end());
    while (body.size() % 4 != 0) body.push_back(0);
    return record(81, body);
  }
  Emf& text(const std::u16string& characters) {
    Bytes body(44, 0);  // offsets 8 .. 52
    // The count is taken before padding. Three spaces are 6 bytes, which end up as 8 in the
    // record, yet the count stays 3, so the padding is not part of the text.
    set32(body, 44 - 8, static_cast<std::uint32_t>(characters.size()));
    set32(body, 48 - 8, 52);
    for (char16_t c : characters) put16(body, c);
    while (body.size() % 4 != 0) body.push_back(0);
    return record(84, body);
  }
  // Adds the 20-byte end record and returns a copy of the bytes. Call it once and last, because a
  // record added later would follow the end record.
  Bytes finish() {
    record(14, Bytes(12, 0));
    return bytes;
  }
};

const Bytes red_blue = dib(2, 1, {{255, 0, 0}, {0, 0, 255}});

// An absent picture and a picture without items both count as 0; a test that has to tell them
// apart must check the picture itself.
std::size_t item_count(const std::optional<DecodedPicture>& picture) {
  if (!picture) return 0;
  return picture_rectangle_items(*picture, {0, 1, 2, 0, "Logo"}).size();
}

// The file stores blue first, the result has red first, and alpha is 255 because 24-bit pixels
// carry none. Items are grouped by colour: red and blue give two, two equal grey pixels give one.
TEST(DibToBmpImage, decodes_a_bitmap_without_file_header) {
  auto picture = dib_to_bmp_image(red_blue);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 2u);
  EXPECT_EQ(picture->height, 1u);
  EXPECT_EQ(picture->pixels, (Bytes{255, 0, 0, 255, 0, 0, 255, 255}));
  EXPECT_EQ(item_count(picture), 2u);
  EXPECT_EQ(item_count(dib_to_bmp_image(dib(2, 1, {{9, 9, 9}, {9, 9, 9}}))), 1u);
}

struct DibCase {
  const char* name;
  Bytes bytes;
};

class DibRefused : public ::testing::TestWithParam<DibCase> {};

TEST_P(DibRefused, gives_no_picture) { EXPECT_FALSE(dib_to_bmp_image(GetParam().bytes)); }

// Changes the claimed header size while the bytes keep their 40-byte layout; `b` is a copy, so
// red_blue stays as it is.
Bytes with_header_size(Bytes b, std::uint32_t size) {
  set32(b, 0, size);
  return b;
}

// The sizes 12 and 125 lie outside what is accepted, 124 being accepted further down. The colour
// count occupies bytes 32 to 35, so an input of 35 bytes ends one byte short of it. A count of
// 2^31 at 4 bytes per colour is 2^33 bytes, which becomes 0 in 32-bit arithmetic and would then
// look like an empty colour table.
INSTANTIATE_TEST_SUITE_P(
    Cases, DibRefused,
    ::testing::Values(DibCase{"core_header_of_12_bytes", with_header_size(red_blue, 12)},
                      DibCase{"header_of_125_bytes", with_header_size(red_blue, 125)},
                      DibCase{"shorter_than_36_bytes", Bytes(red_blue.begin(), red_blue.begin() + 35)},
                      DibCase{"two_to_the_31_colours", dib(2, 1, {{1, 2, 3}, {4, 5, 6}}, 40, 0x80000000u)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DibToBmpImage, accepts_the_version_5_header) {
  EXPECT_TRUE(dib_to_bmp_image(dib(2, 1, {{1, 2, 3}, {4, 5, 6}}, 124)));
}

// 1024 × 1024 is 1,048,576 pixels and still decodes; one more column makes 1,049,600 and is
// refused. The pixel data is complete in both, so missing bytes cannot be the cause. The last
// check feeds eight bytes that match no image format.
TEST(DecodeOleImage, pictures_up_to_a_million_pixels_decode) {
  std::vector<std::array<std::uint8_t, 3>> square(1024 * 1024, {10, 20, 30});
  EXPECT_TRUE(dib_to_bmp_image(dib(1024, 1024, square)));
  square.resize(1025 * 1024);
  EXPECT_FALSE(dib_to_bmp_image(dib(1025, 1024, square)));
  EXPECT_FALSE(decode_ole_image(Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(DecodeOleImage, transparent_pixels_are_left_out_and_the_rest_premultiplied) {
  images::Image clear;
  clear.width = 2;
  clear.height = 1;
  // The colours are not zero although alpha is, so leaving these pixels out has to depend on
  // alpha.
  clear.pixels = {1, 2, 3, 0, 4, 5, 6, 0};
  EXPECT_EQ(item_count(decode_ole_image(test_images::png_bytes(clear))), 0u);
  images::Image half = clear;
  half.pixels = {255, 0, 0, 128, 255, 0, 0, 128};
  auto picture = decode_ole_image(test_images::png_bytes(half));
  ASSERT_TRUE(picture);
  auto items = picture_rectangle_items(*picture, {0, 1, 2, 0, "Logo"});
  ASSERT_EQ(items.size(), 1u);
  // Red 255 at alpha 128 becomes 255 × 128 / 255 = 128. Both pixels have the same colour and
  // therefore share one item.
  EXPECT_EQ(*items[0].style.fill, zm::Paint{zm::SolidExactPaint{zm::rgba_word(128, 0, 0, 128)}});
}

TEST(DecodeOleImage, a_busy_picture_of_more_than_65536_rectangles_gives_no_items) {
  std::vector<std::array<std::uint8_t, 3>> busy(300 * 300);
  // The width is even, so each row starts with the same value and the picture consists of 300
  // vertical stripes. Runs along the rows give 300 × 300 = 90,000 rectangles, past the limit;
  // merging down the columns would leave 300 and make this test fail.
  for (std::size_t i = 0; i < busy.size(); ++i) busy[i] = {static_cast<std::uint8_t>(i % 2 * 255), 0, 0};
  EXPECT_EQ(item_count(dib_to_bmp_image(dib(300, 300, busy))), 0u);
}

TEST(OleImageGeometry, a_frame_whose_lower_corner_is_above_shows_the_picture_upside_down) {
  auto picture = dib_to_bmp_image(dib(1, 2, {{255, 0, 0}, {0, 0, 255}}));
  ASSERT_TRUE(picture);
  // The picture's top row starts at y1 and the rows proceed towards y2. Here y1 is 0 and y2 is 2,
  // so red covers 0 to 1 and blue 1 to 2.
  auto items = picture_rectangle_items(*picture, {0, 0, 1, 2, "Logo"});  // y2 > y1
  ASSERT_EQ(items.size(), 2u);
  // Groups in colour order: blue (0, 0, 255) first, then red; the top row (red) lies at y 0..1.
  const auto& red = std::get<zm::Polyline>(items[1].geometry[0]);
  EXPECT_EQ(red.points[0].y, 0);
  EXPECT_EQ(red.points[2].y, 1);
}

struct EmfCase {
  const char* name;
  Bytes bytes;
  bool picture;
};

class EmfBitmap : public ::testing::TestWithParam<EmfCase> {};

// Each accepted case has to embed red_blue, because its pixels are compared here.
TEST_P(EmfBitmap, gives_the_one_bitmap_only_of_a_metafile_that_places_nothing_else) {
  auto picture = emf_bitmap_image(GetParam().bytes);
  EXPECT_EQ(picture.has_value(), GetParam().picture);
  if (picture) {
    EXPECT_EQ(picture->pixels, (Bytes{255, 0, 0, 255, 0, 0, 255, 255}));
  }
}

// All coordinates are zero: the presence of the record is enough to refuse the metafile, whatever
// area it covers.
Bytes rectangle_record() { return Bytes(16, 0); }

Bytes bitblt(std::uint32_t rop) {
  Bytes body(36, 0);
  // The raster operation sits at offset 40 of the record, the last four bytes of this 36-byte
  // body.
  set32(body, 40 - 8, rop);
  return body;
}

Bytes overrun() {
  Bytes b = Emf().stretch(red_blue, 2, 1).finish();
  // The end record is the last 20 bytes and its size field is 4 bytes into it; 24 is claimed where
  // 20 remain.
  set32(b, b.size() - 20 + 4, 24);  // the end record claims 4 bytes more than are left
  return b;
}

// A picture is expected when one bitmap is copied whole and nothing else leaves a mark: spaces and
// a no-op transfer are tolerated, a rectangle, a visible letter or a second bitmap is not, even
// when the second is the same one. A 1 × 1 source rectangle takes half of the 2 × 1 bitmap and is
// refused. The last cases damage the record chain or the signature of a metafile that is otherwise
// accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, EmfBitmap,
    ::testing::Values(
        EmfCase{"one_stretch", Emf().stretch(red_blue, 2, 1).finish(), true},
        EmfCase{"with_a_rectangle", Emf().stretch(red_blue, 2, 1).record(43, rectangle_record()).finish(), false},
        EmfCase{"with_three_spaces", Emf().stretch(red_blue, 2, 1).text(u"   ").finish(), true},
        EmfCase{"with_text", Emf().stretch(red_blue, 2, 1).text(u" a ").finish(), false},
        EmfCase{"two_stretches", Emf().stretch(red_blue, 2, 1).stretch(red_blue, 2, 1).finish(), false},
        EmfCase{"part_of_the_bitmap", Emf().stretch(red_blue, 1, 1).finish(), false},
        EmfCase{"a_blend_instead_of_a_copy", Emf().stretch(red_blue, 2, 1, 0x00EE0086).finish(), false},
        EmfCase{"a_no_op_bitblt", Emf().record(76, bitblt(0x00AA0029)).stretch(red_blue, 2, 1).finish(), true},
        EmfCase{"a_copying_bitblt", Emf().record(76, bitblt(0x00CC0020)).stretch(red_blue, 2, 1).finish(), false},
        EmfCase{"no_bitmap", Emf().finish(), false},
        EmfCase{"a_record_past_the_end", overrun(), false},
        EmfCase{"bytes_after_the_last_record", [] { auto b = Emf().stretch(red_blue, 2, 1).finish(); b.push_back(0); return b; }(), false},
        EmfCase{"no_signature", [] { auto b = Emf().stretch(red_blue, 2, 1).finish(); b[40] = 0; return b; }(), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OleFramePlacement, takes_the_upper_left_and_lower_right_corners_the_reader_found) {
  dwg::DwgOleFrame frame;
  frame.has_corners = true;
  frame.upper_left = {1, 9, 0};
  frame.lower_right = {5, 3, 0};
  auto placement = ole_frame_placement(frame, "Logo");
  ASSERT_TRUE(placement);
  EXPECT_EQ(placement->x1, 1);
  EXPECT_EQ(placement->y1, 9);
  EXPECT_EQ(placement->x2, 5);
  EXPECT_EQ(placement->y2, 3);
  EXPECT_EQ(placement->layer, "Logo");
  // The corner values are still in place; clearing the flag alone must withdraw the placement.
  frame.has_corners = false;
  EXPECT_FALSE(ole_frame_placement(frame, "Logo"));
}

// The first two calls pass the same bytes, so the kind decides the result, not the content.
TEST(DecodeOlePresentation, windows_metafiles_and_nothing_give_no_picture) {
  EXPECT_TRUE(decode_ole_presentation({dwg::OlePresentation::Kind::dib, red_blue}));
  EXPECT_FALSE(decode_ole_presentation({dwg::OlePresentation::Kind::wmf, red_blue}));
  EXPECT_FALSE(decode_ole_presentation({}));
}

}  // namespace
}  // namespace korvaine::document
