// Entity kinds decoded from streams built field by field: MTEXT, ATTRIB, ATTDEF, DIMENSION and
// LEADER in the version families whose layouts differ, each read back field for field and to the
// exact end of its data, and counts larger than the data could hold failing with their text.
#include <gtest/gtest.h>

#include <variant>

#include "tests/formats/dwg/entity_streams.h"

namespace korvaine::dwg {
namespace {

using testing::BitWriter;
using testing::KindStreams;
using testing::decode_kind_streams;
using testing::handle_ref;

bool unicode(DwgVersion v) { return at_least(v, DwgVersion::AC1021); }

void point(BitWriter& w, dxf::Vec3 p) { w.bd(p.x), w.bd(p.y), w.bd(p.z); }

// A text field: TU in the string stream from R2007 on, TV in the data before.
void text(KindStreams& k, DwgVersion v, const std::u16string& wide, const std::string& narrow) {
  if (unicode(v)) k.strings.tu(wide);
  else k.data.tv(narrow);
}

struct MTextCase {
  const char* name;
  DwgVersion version;
  std::u16string wide;
  std::string narrow;
  std::string expected_text;
};

class DwgMText : public ::testing::TestWithParam<MTextCase> {};

TEST_P(DwgMText, ReadsEachVersionsLayout) {
  const MTextCase& c = GetParam();
  const DwgVersion v = c.version;
  KindStreams k;
  BitWriter& w = k.data;
  point(w, {1.5, 2.5, 0});
  point(w, {0, 0, 1});
  point(w, {0, 1, 0});
  w.bd(40.0);                                  // rectangle width
  if (at_least(v, DwgVersion::AC1021)) w.bd(12.0);  // rectangle height
  w.bd(2.5);                                   // text height
  w.bs(5), w.bs(3);                            // attachment, drawing direction
  w.bd(3.0), w.bd(38.0);                       // extents
  text(k, v, c.wide, c.narrow);
  handle_ref(k.handles, 0x11);                 // style
  if (at_least(v, DwgVersion::AC1015)) w.bs(2), w.bd(1.25), w.b(false);
  if (at_least(v, DwgVersion::AC1018)) {
    w.bl(1);                                   // background fill
    w.bd(1.5);
    w.bs(7), w.bl(static_cast<std::int32_t>(0xC3000007u)), w.rc(0);
    w.bl(0);
  }
  if (at_least(v, DwgVersion::AC1032)) {
    w.b(true);                                 // not annotative: the column data follows
    w.bs(0), w.b(true);
    handle_ref(k.handles, 0x12);               // registered application
    w.bl(5);
    point(w, {0, 1, 0});
    point(w, {1.5, 2.5, 0});
    w.bd(40.0), w.bd(12.0), w.bd(38.0), w.bd(3.0);
    w.bs(2);                                   // dynamic columns
    w.bl(2), w.bd(20.0), w.bd(1.0), w.b(false), w.b(false);
    w.bd(6.0), w.bd(6.0);                      // column heights
  }
  const auto r = decode_kind_streams(v, 44, "MTEXT", k);
  ASSERT_TRUE(r.failure.empty()) << r.failure;
  ASSERT_TRUE(r.decoded);
  EXPECT_EQ(r.data_bits_left, 0u);
  const auto* m = std::get_if<dxf::Boxed<dxf::MText>>(&r.object.data);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ((*m)->insertion, (dxf::Vec3{1.5, 2.5, 0}));
  EXPECT_EQ((*m)->x_direction, (dxf::Vec3{0, 1, 0}));
  EXPECT_TRUE((*m)->has_x_direction);
  EXPECT_EQ((*m)->reference_width, 40.0);
  EXPECT_EQ((*m)->height, 2.5);
  EXPECT_EQ((*m)->attachment, 5);
  EXPECT_EQ((*m)->drawing_direction, 3);
  EXPECT_EQ((*m)->text, c.expected_text);
  EXPECT_EQ(r.links.style, 0x11u);
  if (at_least(v, DwgVersion::AC1015)) {
    EXPECT_EQ((*m)->line_spacing_style, 2);
    EXPECT_EQ((*m)->line_spacing_factor, 1.25);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Versions, DwgMText,
    ::testing::Values(MTextCase{"R14", DwgVersion::AC1014, u"", "Plain\\Ptext", "Plain\\Ptext"},
                      MTextCase{"R2000", DwgVersion::AC1015, u"", "Plain\\Ptext", "Plain\\Ptext"},
                      MTextCase{"R2010_utf16", DwgVersion::AC1024, u"Gr\u00FC\u00DFe \u6F22\u5B57 \U0001F600", "",
                                "Gr\xC3\xBC\xC3\x9F" "e \xE6\xBC\xA2\xE5\xAD\x97 \xF0\x9F\x98\x80"},
                      MTextCase{"R2018_columns", DwgVersion::AC1032, u"Zwei Spalten", "", "Zwei Spalten"}),
    [](const auto& info) { return std::string(info.param.name); });

// TEXT's fields in the R2000 form (every optional field present), for ATTRIB and ATTDEF.
void r2000_text_fields(KindStreams& k, DwgVersion v, const std::string& value) {
  BitWriter& w = k.data;
  w.rc(0x00);
  w.rd(0.5);                 // elevation
  w.rd(3.0), w.rd(4.0);      // insertion
  w.dd(6.0, 3.0, 3), w.dd(4.0, 4.0, 0);  // alignment point
  w.b(true);                 // default extrusion
  w.b(true);                 // zero thickness
  w.rd(0.0), w.rd(0.0);      // oblique, rotation
  w.rd(0.25);                // height
  w.rd(1.0);                 // width factor
  text(k, v, std::u16string(value.begin(), value.end()), value);
  w.bs(0), w.bs(1), w.bs(2);
  handle_ref(k.handles, 0x11);  // style
}

struct AttributeCase {
  const char* name;
  DwgVersion version;
  bool definition;
};

class DwgAttribute : public ::testing::TestWithParam<AttributeCase> {};

TEST_P(DwgAttribute, ReadsTheTextFieldsThenTheTag) {
  const AttributeCase& c = GetParam();
  const DwgVersion v = c.version;
  KindStreams k;
  r2000_text_fields(k, v, "42");
  BitWriter& w = k.data;
  if (at_least(v, DwgVersion::AC1024)) w.rc(0);
  if (at_least(v, DwgVersion::AC1032)) w.rc(1);  // single line
  text(k, v, u"ROOM", "ROOM");
  w.bs(0), w.rc(8);
  if (at_least(v, DwgVersion::AC1021)) w.b(false);
  if (c.definition) {
    if (at_least(v, DwgVersion::AC1024)) w.rc(0);
    text(k, v, u"Room number?", "Room number?");
  }
  const auto r = decode_kind_streams(v, c.definition ? 3 : 2, c.definition ? "ATTDEF" : "ATTRIB", k);
  ASSERT_TRUE(r.failure.empty()) << r.failure;
  ASSERT_TRUE(r.decoded);
  EXPECT_EQ(r.data_bits_left, 0u);
  const auto* a = std::get_if<dxf::Boxed<dxf::Attribute>>(&r.object.data);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ((*a)->tag, "ROOM");
  EXPECT_EQ((*a)->value, "42");
  EXPECT_EQ((*a)->insertion, (dxf::Vec3{3, 4, 0.5}));
  EXPECT_EQ((*a)->height, 0.25);
}

INSTANTIATE_TEST_SUITE_P(Versions, DwgAttribute,
                         ::testing::Values(AttributeCase{"R2000_ATTRIB", DwgVersion::AC1015, false},
                                           AttributeCase{"R2000_ATTDEF", DwgVersion::AC1015, true},
                                           AttributeCase{"R2010_ATTDEF", DwgVersion::AC1024, true},
                                           AttributeCase{"R2018_ATTRIB", DwgVersion::AC1032, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DwgAttribute, AMultiLineAttributeKeepsItsCommonDataOnly) {
  KindStreams k;
  r2000_text_fields(k, DwgVersion::AC1032, "x");
  k.data.rc(0), k.data.rc(2);  // version, multi-line
  const auto r = decode_kind_streams(DwgVersion::AC1032, 2, "ATTRIB", k);
  ASSERT_TRUE(r.failure.empty()) << r.failure;
  EXPECT_FALSE(r.decoded);
  EXPECT_TRUE(std::holds_alternative<dxf::OtherEntity>(r.object.data));
  EXPECT_EQ(r.links.style, 0u);
}

struct DimensionCase {
  const char* name;
  DwgVersion version;
  std::uint16_t type;
  dxf::DimensionType expected;
};

class DwgDimension : public ::testing::TestWithParam<DimensionCase> {};

TEST_P(DwgDimension, ReadsTheCommonDataAndTheKindsPoints) {
  const DimensionCase& c = GetParam();
  const DwgVersion v = c.version;
  KindStreams k;
  BitWriter& w = k.data;
  if (at_least(v, DwgVersion::AC1024)) w.rc(0);
  point(w, {0, 0, 1});
  w.rd(5.0), w.rd(6.0);   // text midpoint
  w.bd(0.0);              // elevation
  w.rc(0x02);             // flags 1: bit 0 clear (70 gets 128), bit 1 set (70 gets 32)
  text(k, v, u"<>", "<>");
  w.bd(0), w.bd(0);
  point(w, {1, 1, 1});
  w.bd(0);
  if (at_least(v, DwgVersion::AC1015)) w.bs(5), w.bs(1), w.bd(1.0), w.bd(12.5);
  if (at_least(v, DwgVersion::AC1021)) w.b(false), w.b(false), w.b(false);
  w.rd(0), w.rd(0);       // the 12 point
  const dxf::Vec3 definition{7, 8, 0};
  switch (c.type) {
    case 20: point(w, definition), point(w, {}), point(w, {}), w.rc(1); break;
    case 21: point(w, {}), point(w, {}), point(w, definition), w.bd(0), w.bd(0.5); break;
    case 22: point(w, {}), point(w, {}), point(w, definition), w.bd(0); break;
    case 23: point(w, definition), point(w, {}), point(w, {}), point(w, {}); break;
    case 24: w.rd(0), w.rd(0), point(w, {}), point(w, {}), point(w, {}), point(w, definition); break;
    default: point(w, definition), point(w, {}), w.bd(2.0); break;
  }
  handle_ref(k.handles, 0x21);  // DIMSTYLE
  handle_ref(k.handles, 0x22);  // anonymous block
  const auto r = decode_kind_streams(v, c.type, "DIMENSION", k);
  ASSERT_TRUE(r.failure.empty()) << r.failure;
  ASSERT_TRUE(r.decoded);
  EXPECT_EQ(r.data_bits_left, 0u);
  const auto* d = std::get_if<dxf::Boxed<dxf::Dimension>>(&r.object.data);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ((*d)->type, c.expected);
  EXPECT_EQ((*d)->flags, static_cast<int>(c.expected) | 128 | 32 | (c.type == 20 ? 64 : 0));
  EXPECT_EQ((*d)->definition_point, definition);
  EXPECT_EQ((*d)->text_midpoint, (dxf::Vec3{5, 6, 0}));
  EXPECT_EQ((*d)->text, "<>");
  EXPECT_EQ(r.links.dimension_style, 0x21u);
  EXPECT_EQ(r.links.block, 0x22u);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, DwgDimension,
    ::testing::Values(DimensionCase{"R14_ordinate", DwgVersion::AC1014, 20, dxf::DimensionType::ordinate},
                      DimensionCase{"R2000_linear", DwgVersion::AC1015, 21, dxf::DimensionType::rotated},
                      DimensionCase{"R2004_aligned", DwgVersion::AC1018, 22, dxf::DimensionType::aligned},
                      DimensionCase{"R2010_angular3", DwgVersion::AC1024, 23,
                                    dxf::DimensionType::angular_three_point},
                      DimensionCase{"R2013_angular2", DwgVersion::AC1027, 24, dxf::DimensionType::angular},
                      DimensionCase{"R2018_radius", DwgVersion::AC1032, 25, dxf::DimensionType::radial},
                      DimensionCase{"R2018_diameter", DwgVersion::AC1032, 26, dxf::DimensionType::diameter}),
    [](const auto& info) { return std::string(info.param.name); });

void leader_fields(BitWriter& w, DwgVersion v, std::int32_t points) {
  w.b(false), w.bs(3), w.bs(1);
  w.bl(points);
  for (std::int32_t i = 0; i < points; ++i) point(w, {double(i), double(2 * i), 0});
  point(w, {}), point(w, {0, 0, 1}), point(w, {1, 0, 0}), point(w, {});
  if (v != DwgVersion::AC1012) point(w, {});
  if (at_most(v, DwgVersion::AC1014)) w.bd(0.09);
  w.bd(2.0), w.bd(10.0);
  w.b(true), w.b(true);
  if (at_most(v, DwgVersion::AC1014)) {
    w.bs(0), w.bd(0.18), w.b(false), w.b(false), w.bs(0), w.bs(0), w.b(false), w.b(false);
  } else {
    w.bs(0), w.b(false), w.b(false);
  }
}

TEST(DwgLeader, ReadsItsVerticesInR13R14AndLaterLayouts) {
  for (DwgVersion v : {DwgVersion::AC1012, DwgVersion::AC1014, DwgVersion::AC1018, DwgVersion::AC1032}) {
    SCOPED_TRACE(version_name(v));
    KindStreams k;
    leader_fields(k.data, v, 3);
    handle_ref(k.handles, 0);
    handle_ref(k.handles, 0x21);
    const auto r = decode_kind_streams(v, 45, "LEADER", k);
    ASSERT_TRUE(r.failure.empty()) << r.failure;
    EXPECT_EQ(r.data_bits_left, 0u);
    const auto* l = std::get_if<dxf::Boxed<dxf::Leader>>(&r.object.data);
    ASSERT_NE(l, nullptr);
    ASSERT_EQ((*l)->vertices.size(), 3u);
    EXPECT_EQ((*l)->vertices[2], (dxf::Vec3{2, 4, 0}));
    EXPECT_EQ((*l)->path_type, 1);
    EXPECT_EQ((*l)->arrowhead, 1);
    EXPECT_EQ((*l)->text_height, 2.0);
    EXPECT_EQ(r.links.dimension_style, 0x21u);
  }
}

TEST(DwgLeader, AMillionPointsInFortyBytesEndTheEntity) {
  KindStreams k;
  BitWriter& w = k.data;
  w.b(false), w.bs(3), w.bs(1);
  w.bl(1'000'000);
  while (w.bit_count() < 320) w.b(false);
  const auto r = decode_kind_streams(DwgVersion::AC1032, 45, "LEADER", k);
  EXPECT_NE(r.failure.find("leader point count 1000000 is larger than its data could hold"), std::string::npos)
      << r.failure;
}

}  // namespace
}  // namespace korvaine::dwg
