// IMAGE and OLE2FRAME decoded from streams built field by field: an image with a rectangular and
// a polygon clip in the R2000 and R2010 layouts, with its image definition handle; an OLE frame
// with its data and its corners (from the public DXF reference's sample and hand-built heads,
// and heads too short or not finite); OLE data over the limit skipped; a compound document cut
// short and a length larger than the data ending the entity.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <sstream>
#include <string_view>
#include <variant>
#include <vector>

#include "tests/formats/dwg/entity_streams.h"
#include "tools/korvaine_dwg_dump/dump.h"

namespace korvaine::dwg {
namespace {

using testing::BitWriter;
using testing::KindStreams;
using testing::decode_kind_streams;
using testing::handle_ref;

// The comma operators run left to right, so x, y and z land in the stream in that order.
void p3(BitWriter& w, double x, double y, double z) { w.bd(x), w.bd(y), w.bd(z); }

// The layout changes in two ways: a bit added from AC1024 on, and the form of the clip boundary.
// Most fields get values of their own, so a swap or a shift by one field shows up as a wrong
// value.
TEST(DwgImage, ReadsThePictureFrameClipAndDefinition) {
  struct Case {
    DwgVersion version;
    std::int16_t clip_type;
    std::size_t clip_vertices;
  };
  for (const Case& c : {Case{DwgVersion::AC1015, 1, 2}, Case{DwgVersion::AC1024, 2, 3}, Case{DwgVersion::AC1032, 1, 2}}) {
    SCOPED_TRACE(version_name(c.version));
    KindStreams k;
    BitWriter& w = k.data;
    w.bl(0);
    p3(w, 10, 20, 0);
    p3(w, 0.5, 0, 0);
    p3(w, 0, 0.5, 0);
    w.rd(640), w.rd(480);
    w.bs(7), w.b(true);
    w.rc(50), w.rc(60), w.rc(0);
    // From AC1024 on, one more bit stands before the clip type and comes back as `clip_inside`.
    // AC1015 has no such bit, and writing it there would shift every later field by one bit; the
    // field is then expected to be false.
    if (at_least(c.version, DwgVersion::AC1024)) w.b(true);
    w.bs(c.clip_type);
    // A rectangle is two opposite corners with no count before them, while a polygon writes its
    // vertex count first. That is why the cases expect 2 and 3 vertices. The rectangle runs from
    // -0.5 to 639.5 and from -0.5 to 479.5, the whole 640 by 480 picture with half a pixel around
    // the pixel centres.
    if (c.clip_type == 1) {
      w.rd(-0.5), w.rd(-0.5), w.rd(639.5), w.rd(479.5);
    } else {
      w.bl(3);
      for (int i = 0; i < 3; ++i) w.rd(100.0 * i), w.rd(50.0 * i);
    }
    // Handles go to a stream of their own and are told apart only by their order: the definition
    // has to come first, or 0x2B would be read as `image_def`.
    handle_ref(k.handles, 0x2A);  // image definition
    handle_ref(k.handles, 0x2B);  // its reactor
    const auto r = decode_kind_streams(c.version, 520, "IMAGE", k);
    ASSERT_TRUE(r.failure.empty()) << r.failure;
    ASSERT_TRUE(r.decoded);
    // Nothing left over shows that the fields were read at their full widths; a missed field would
    // leave its bits here even if the values checked below were right.
    EXPECT_EQ(r.data_bits_left, 0u);
    const auto* box = std::get_if<dxf::Boxed<DwgImage>>(&r.object.detail);
    ASSERT_NE(box, nullptr);
    const DwgImage& im = **box;
    EXPECT_EQ(im.insertion, (Point3{10, 20, 0}));
    EXPECT_EQ(im.u_vector, (Point3{0.5, 0, 0}));
    EXPECT_EQ(im.v_vector, (Point3{0, 0.5, 0}));
    EXPECT_EQ(im.size_pixels, (Point2{640, 480}));
    EXPECT_EQ(im.display_flags, 7);
    EXPECT_TRUE(im.clipping);
    EXPECT_EQ(im.contrast, 60);
    EXPECT_EQ(im.clip_inside, at_least(c.version, DwgVersion::AC1024));
    EXPECT_EQ(im.clip_boundary_type, c.clip_type);
    EXPECT_EQ(im.clip_vertices.size(), c.clip_vertices);
    EXPECT_EQ(im.image_def, 0x2Au);
    EXPECT_EQ(r.links.image_def, 0x2Au);
  }
}

// Writes what precedes the OLE data: flags 2, mode 1 from AC1015 on, and the length. The length is
// a parameter of its own, so a test can declare more than it writes. The caller then adds the data
// and, from AC1015 on, one closing byte.
void ole_head(BitWriter& w, DwgVersion v, std::int32_t size) {
  w.bs(2);
  if (at_least(v, DwgVersion::AC1015)) w.bs(1);
  w.bl(size);
}

TEST(DwgOleFrame, KeepsItsData) {
  for (DwgVersion v : {DwgVersion::AC1014, DwgVersion::AC1015, DwgVersion::AC1032}) {
    SCOPED_TRACE(version_name(v));
    KindStreams k;
    // Ten bytes are too few to hold corners, yet the data must still come back unchanged.
    const std::uint8_t bytes[] = {0x80, 0x00, 0x01, 0x00, 0x2A, 0x00, 0x00, 0x00, 0x00, 0x42};
    ole_head(k.data, v, sizeof bytes);
    for (std::uint8_t b : bytes) k.data.rc(b);
    // From AC1015 on one byte follows the data; AC1014 has none. Leaving it out, or writing it for
    // AC1014, would upset the check that no bits are left.
    if (at_least(v, DwgVersion::AC1015)) k.data.rc(0x80);
    const auto r = decode_kind_streams(v, 74, "OLE2FRAME", k);
    ASSERT_TRUE(r.failure.empty()) << r.failure;
    EXPECT_EQ(r.data_bits_left, 0u);
    const DwgOleFrame& f = **std::get_if<dxf::Boxed<DwgOleFrame>>(&r.object.detail);
    EXPECT_EQ(f.flags, 2);
    EXPECT_TRUE(f.data_extracted);
    EXPECT_EQ(f.data, std::vector<std::uint8_t>(std::begin(bytes), std::end(bytes)));
  }
}

using Bytes = std::vector<std::uint8_t>;

// Takes two digits a step, so "0155" gives 0x01, 0x55. An odd last digit is dropped, and a pair
// that std::stoi cannot read throws.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// Shifting puts the lowest byte first whatever the host's byte order: 1.0 becomes six zero bytes,
// then 0xF0, 0x3F.
void put_double(Bytes& out, double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

// A 16-bit value, then the corners upper-left, upper-right, lower-right and lower-left, then
// `tail` more bytes.
Bytes corner_head(const Point3& upper_left, const Point3& lower_right, std::size_t tail) {
  Bytes out{0x80, 0x00};
  // The two corners not passed in are put together from the two that are, giving 2 + 4 * 24 = 98
  // bytes before the tail. The lower-right corner starts at byte 50 and ends at byte 74.
  for (const Point3& p : {upper_left, Point3{lower_right.x, upper_left.y, upper_left.z}, lower_right,
                          Point3{upper_left.x, lower_right.y, lower_right.z}}) {
    put_double(out, p.x), put_double(out, p.y), put_double(out, p.z);
  }
  out.insert(out.end(), tail, 0x42);
  return out;
}

// The head of the OLE2FRAME's data in the public DXF reference's sample (its first three 310
// groups, cut inside the lower-left corner), whose groups 10 and 11 give the upper-left corner
// (4.43116, 5.665992, 0) and the lower-right corner (6.4188, 4.244939, 0).
constexpr std::string_view reference_sample_head =
    "0155764BD60082B91140114B08C8F9A916400000000000000000506DC0D0D9AC"
    "1940114B08C8F9A916400000000000000000506DC0D0D9AC194002303E5CD1FA"
    "10400000000000000000764BD60082B9114002303E5CD1FA1040000000000000";

// Works on its own copy. A size above the current one would pad with zeros instead of cutting.
Bytes cut(Bytes bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

// Corners from the data's head; a head too short or not finite leaves the frame without corners
// but with its data, and says why.
TEST(DwgOleFrame, ReadsItsCornersFromTheHeadOfItsData) {
  // These values are exact in binary, so the hand-built cases can ask for a tolerance of 0.
  const Point3 ul{-1.5, 2.25, 3}, lr{9, -7.5, 3};
  Bytes not_finite = corner_head(ul, lr, 4);
  // The offset is 2 + 48 + 8 = 58. The head stays 102 bytes long, so only the value can be the
  // reason for refusing it.
  std::memset(not_finite.data() + 2 + 2 * 24 + 8, 0xFF, 8);  // the lower-right y: a NaN
  struct Case {
    const char* name;
    DwgVersion version;
    Bytes data;
    bool has_corners;
    Point3 upper_left, lower_right;
    double tolerance;
    const char* diagnostic;  // part of the "ole_frame_corners" text; empty when none
  };
  // The limit is 2 + 3 * 24 = 74 bytes: the lower-left corner is not needed, so 74 bytes give
  // corners and 73 do not. The reference sample's tolerance is half a unit in the sixth decimal,
  // the precision its corners are quoted with.
  const Case cases[] = {
      {"reference sample", DwgVersion::AC1015, from_hex(reference_sample_head), true, {4.43116, 5.665992, 0},
       {6.4188, 4.244939, 0}, 5e-7, ""},
      {"hand-built R14", DwgVersion::AC1014, corner_head(ul, lr, 12), true, ul, lr, 0, ""},
      {"data ending at the lower-right corner", DwgVersion::AC1032, cut(corner_head(ul, lr, 0), 74), true, ul, lr, 0,
       ""},
      {"one byte short of the lower-right corner", DwgVersion::AC1032, cut(corner_head(ul, lr, 0), 73), false, {}, {},
       0, "its OLE data of 73 bytes is too short for its corners (74 bytes)"},
      {"ten bytes", DwgVersion::AC1015, cut(corner_head(ul, lr, 0), 10), false, {}, {}, 0,
       "its OLE data of 10 bytes is too short"},
      {"no data", DwgVersion::AC1018, {}, false, {}, {}, 0, "its OLE data of 0 bytes is too short"},
      {"a corner not finite", DwgVersion::AC1024, not_finite, false, {}, {}, 0,
       "a corner at the head of its OLE data is not finite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KindStreams k;
    ole_head(k.data, c.version, static_cast<std::int32_t>(c.data.size()));
    for (std::uint8_t b : c.data) k.data.rc(b);
    if (at_least(c.version, DwgVersion::AC1015)) k.data.rc(0x80);
    const auto r = decode_kind_streams(c.version, 74, "OLE2FRAME", k);
    ASSERT_TRUE(r.failure.empty()) << r.failure;
    ASSERT_TRUE(r.decoded);
    EXPECT_EQ(r.data_bits_left, 0u);
    const DwgOleFrame& f = **std::get_if<dxf::Boxed<DwgOleFrame>>(&r.object.detail);
    EXPECT_EQ(f.data, c.data);
    // An ASSERT, because the branch below picks its checks by the expected value.
    ASSERT_EQ(f.has_corners, c.has_corners);
    if (c.has_corners) {
      const double* got[] = {&f.upper_left.x, &f.upper_left.y, &f.upper_left.z,
                             &f.lower_right.x, &f.lower_right.y, &f.lower_right.z};
      const double want[] = {c.upper_left.x, c.upper_left.y, c.upper_left.z,
                             c.lower_right.x, c.lower_right.y, c.lower_right.z};
      for (int i = 0; i < 6; ++i) EXPECT_NEAR(*got[i], want[i], c.tolerance) << "coordinate " << i;
      EXPECT_TRUE(r.diagnostics.empty());
    } else {
      // The count must hold before element 0 is read.
      ASSERT_EQ(r.diagnostics.size(), 1u);
      EXPECT_EQ(r.diagnostics[0].kind, "ole_frame_corners");
      EXPECT_NE(r.diagnostics[0].text.find("Object 42 (OLE2FRAME): "), std::string::npos) << r.diagnostics[0].text;
      EXPECT_NE(r.diagnostics[0].text.find(c.diagnostic), std::string::npos) << r.diagnostics[0].text;
    }
  }
}

// The dump writes the corners on the frame's entity line, and none when the frame has none.
TEST(DwgOleFrame, TheEntityDumpListsItsCorners) {
  DwgDocument document;
  DwgBlockRecord model{.handle = 0x1F, .name = "*Model_Space"};
  // The first frame has the full 98 bytes and so corners; the second has ten, too few for them.
  for (const Bytes& data : {corner_head({-1.5, 2.25, 3}, {9, -7.5, 3}, 0), Bytes(10, 0)}) {
    KindStreams k;
    ole_head(k.data, DwgVersion::AC1032, static_cast<std::int32_t>(data.size()));
    for (std::uint8_t b : data) k.data.rc(b);
    k.data.rc(0x80);
    auto r = decode_kind_streams(DwgVersion::AC1032, 74, "OLE2FRAME", k);
    ASSERT_TRUE(r.failure.empty()) << r.failure;
    // Each decoded object starts with the same handle. Adding the number of objects already stored
    // gives 42 and 43, so the block record can name each one, in ascending order. The handle must
    // be read before the object is moved away.
    r.object.handle += document.objects.size();
    model.entities.push_back(r.object.handle);
    document.objects.push_back(std::move(r.object));
  }
  document.block_records.push_back(std::move(model));
  std::ostringstream out;
  dwg_dump::write_dump(document, {.entities = true}, out);
  const std::string head = "{\"block_record\":\"*Model_Space\",\"kind\":\"OLE2FRAME\",\"handle\":\"";
  // "decoded" is false because nothing here sets `kind_decoded` on the objects; flags and mode are
  // the values `ole_head` writes.
  const std::string fields = "\",\"layer\":\"\",\"colour\":\"unset\",\"invisible\":false,\"decoded\":false,"
                             "\"ole_flags\":2,\"mode\":1,\"data_size\":";
  // A frame without corners leaves both keys out rather than writing empty ones.
  EXPECT_EQ(out.str(), head + "42" + fields +
                           "98,\"data_extracted\":true,\"presentation\":\"none\",\"presentation_bytes\":0,"
                           "\"upper_left\":[-1.5,2.25,3.0],\"lower_right\":[9.0,-7.5,3.0]}\n" +
                           head + "43" + fields +
                           "10,\"data_extracted\":true,\"presentation\":\"none\",\"presentation_bytes\":0}\n");
}

TEST(DwgOleFrame, DataOverTheLimitIsSkippedNotExtracted) {
  KindStreams k;
  // One byte more than 32 MiB.
  const std::int32_t size = (32 << 20) + 1;
  ole_head(k.data, DwgVersion::AC1015, size);
  const Bytes head = corner_head({1, 2, 0}, {3, -4, 0}, 0);
  for (std::uint8_t b : head) k.data.rc(b);
  // Starts after the 98 bytes of the head, so the stream really holds `size` bytes; a shorter one
  // would fail as a length larger than the data.
  for (std::int32_t i = std::int32_t(head.size()); i < size; ++i) k.data.rc(0x5A);
  k.data.rc(0);
  const auto r = decode_kind_streams(DwgVersion::AC1015, 74, "OLE2FRAME", k);
  ASSERT_TRUE(r.failure.empty()) << r.failure;
  // The skipped bytes still have to be passed over, up to and including the closing byte.
  EXPECT_EQ(r.data_bits_left, 0u);
  const DwgOleFrame& f = **std::get_if<dxf::Boxed<DwgOleFrame>>(&r.object.detail);
  EXPECT_FALSE(f.data_extracted);
  EXPECT_TRUE(f.data.empty());
  // The declared length and the corners survive although the data itself is not kept.
  EXPECT_EQ(f.data_size, static_cast<std::uint32_t>(size));
  ASSERT_TRUE(f.has_corners);
  EXPECT_EQ(f.upper_left, (Point3{1, 2, 0}));
  EXPECT_EQ(f.lower_right, (Point3{3, -4, 0}));
}

// As long as the data in KeepsItsData, but it opens with the compound document signature and stops
// two bytes later. Data that announces this format has to read as it, so this is a failure and not
// just a diagnostic.
TEST(DwgOleFrame, ACompoundDocumentCutShortEndsTheEntity) {
  KindStreams k;
  const std::uint8_t bytes[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1, 0x00, 0x42};
  ole_head(k.data, DwgVersion::AC1015, sizeof bytes);
  for (std::uint8_t b : bytes) k.data.rc(b);
  k.data.rc(0x80);
  const auto r = decode_kind_streams(DwgVersion::AC1015, 74, "OLE2FRAME", k);
  EXPECT_NE(r.failure.find("its OLE compound document does not read"), std::string::npos) << r.failure;
}

TEST(DwgOleFrame, ALengthLargerThanTheDataEndsTheEntity) {
  KindStreams k;
  ole_head(k.data, DwgVersion::AC1015, 1000);
  // 40 bytes against a declared 1000: the length is refused, so no closing byte is needed.
  for (int i = 0; i < 40; ++i) k.data.rc(0);
  const auto r = decode_kind_streams(DwgVersion::AC1015, 74, "OLE2FRAME", k);
  EXPECT_NE(r.failure.find("OLE data of 1000 bytes is larger than its data could hold"), std::string::npos)
      << r.failure;
}

}  // namespace
}  // namespace korvaine::dwg
