// IMAGE and OLE2FRAME decoded from streams built field by field: an image with a rectangular and
// a polygon clip in the R2000 and R2010 layouts, with its image definition handle; an OLE frame
// with its data; OLE data over the limit skipped; a compound document cut short and a length
// larger than the data ending the entity.
#include <gtest/gtest.h>

#include <variant>

#include "tests/formats/dwg/entity_streams.h"

namespace korvaine::dwg {
namespace {

using testing::BitWriter;
using testing::KindStreams;
using testing::decode_kind_streams;
using testing::handle_ref;

void p3(BitWriter& w, double x, double y, double z) { w.bd(x), w.bd(y), w.bd(z); }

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
    if (at_least(c.version, DwgVersion::AC1024)) w.b(true);
    w.bs(c.clip_type);
    if (c.clip_type == 1) {
      w.rd(-0.5), w.rd(-0.5), w.rd(639.5), w.rd(479.5);
    } else {
      w.bl(3);
      for (int i = 0; i < 3; ++i) w.rd(100.0 * i), w.rd(50.0 * i);
    }
    handle_ref(k.handles, 0x2A);  // image definition
    handle_ref(k.handles, 0x2B);  // its reactor
    const auto r = decode_kind_streams(c.version, 520, "IMAGE", k);
    ASSERT_TRUE(r.failure.empty()) << r.failure;
    ASSERT_TRUE(r.decoded);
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

void ole_head(BitWriter& w, DwgVersion v, std::int32_t size) {
  w.bs(2);
  if (at_least(v, DwgVersion::AC1015)) w.bs(1);
  w.bl(size);
}

TEST(DwgOleFrame, KeepsItsData) {
  for (DwgVersion v : {DwgVersion::AC1014, DwgVersion::AC1015, DwgVersion::AC1032}) {
    SCOPED_TRACE(version_name(v));
    KindStreams k;
    const std::uint8_t bytes[] = {0x80, 0x00, 0x01, 0x00, 0x2A, 0x00, 0x00, 0x00, 0x00, 0x42};
    ole_head(k.data, v, sizeof bytes);
    for (std::uint8_t b : bytes) k.data.rc(b);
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

TEST(DwgOleFrame, DataOverTheLimitIsSkippedNotExtracted) {
  KindStreams k;
  const std::int32_t size = (32 << 20) + 1;
  ole_head(k.data, DwgVersion::AC1015, size);
  for (std::int32_t i = 0; i < size; ++i) k.data.rc(0x5A);
  k.data.rc(0);
  const auto r = decode_kind_streams(DwgVersion::AC1015, 74, "OLE2FRAME", k);
  ASSERT_TRUE(r.failure.empty()) << r.failure;
  EXPECT_EQ(r.data_bits_left, 0u);
  const DwgOleFrame& f = **std::get_if<dxf::Boxed<DwgOleFrame>>(&r.object.detail);
  EXPECT_FALSE(f.data_extracted);
  EXPECT_TRUE(f.data.empty());
  EXPECT_EQ(f.data_size, static_cast<std::uint32_t>(size));
}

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
  for (int i = 0; i < 40; ++i) k.data.rc(0);
  const auto r = decode_kind_streams(DwgVersion::AC1015, 74, "OLE2FRAME", k);
  EXPECT_NE(r.failure.find("OLE data of 1000 bytes is larger than its data could hold"), std::string::npos)
      << r.failure;
}

}  // namespace
}  // namespace korvaine::dwg
