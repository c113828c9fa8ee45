// MULTILEADER decoded from streams built field by field: a spline multileader with two leader
// roots through its annotation context, in the R2004 and the R2010 and later layouts, read to the
// exact end of its data; a leader line count no data could hold.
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
void cmc(BitWriter& w, std::uint32_t rgb) { w.bs(0), w.bl(static_cast<std::int32_t>(rgb)), w.rc(0); }

void text(KindStreams& k, DwgVersion v, const std::u16string& wide, const std::string& narrow) {
  if (at_least(v, DwgVersion::AC1021)) k.strings.tu(wide);
  else k.data.tv(narrow);
}

// One leader root at (x, 0) with one line of two points; from R2010 the line overrides its
// colour (red) on the first root only.
void root(KindStreams& k, DwgVersion v, double x, bool override_colour) {
  BitWriter& w = k.data;
  w.b(true), w.b(true);
  p3(w, x, 0, 0);
  p3(w, 1, 0, 0);
  w.bl(0);             // breaks
  w.bl(0);             // leader index
  w.bd(0.36);
  w.bl(1);             // one line
  w.bl(2);
  p3(w, x - 5, -5, 0);
  p3(w, x - 2, -1, 0);
  w.bl(0);             // break information
  w.bl(0);             // line index
  if (at_least(v, DwgVersion::AC1024)) {
    w.bs(2);           // spline
    cmc(w, 0xC2FF0000u);
    handle_ref(k.handles, 0);
    w.bl(0);
    w.bd(9.0);
    handle_ref(k.handles, 0);
    w.bl(override_colour ? 2 : 0);
  }
  if (at_least(v, DwgVersion::AC1024)) w.bs(0);  // attachment direction
}

void multileader(KindStreams& k, DwgVersion v, std::int32_t roots) {
  BitWriter& w = k.data;
  if (at_least(v, DwgVersion::AC1024)) w.bs(2);
  w.bl(roots);
  for (int i = 0; i < roots; ++i) root(k, v, 10.0 * (i + 1), i == 0);
  w.bd(2.0);           // overall scale
  p3(w, 0, 0, 0);
  w.bd(2.5), w.bd(4), w.bd(0.36);
  w.bs(1), w.bs(1), w.bs(0), w.bs(1);
  w.b(true);           // text content
  text(k, v, u"Note", "Note");
  p3(w, 0, 0, 1);
  handle_ref(k.handles, 0x11);
  p3(w, 1, 2, 0), p3(w, 1, 0, 0);
  w.bd(0), w.bd(0), w.bd(0), w.bd(1);
  w.bs(1);
  cmc(w, 0xC1000000u);
  w.bs(1), w.bs(1);
  cmc(w, 0xC1000000u);
  w.bd(1.5), w.bl(0);
  w.b(false), w.b(false);
  w.bs(0), w.b(true);
  w.bd(0), w.bd(0), w.b(false);
  w.bl(0);
  w.b(false), w.b(false);
  p3(w, 0, 0, 0), p3(w, 1, 0, 0), p3(w, 0, 1, 0);
  w.b(false);
  if (at_least(v, DwgVersion::AC1024)) w.bs(9), w.bs(9);
  // The entity's values.
  handle_ref(k.handles, 0x30);
  w.bl(0);
  w.bs(2);             // spline leaders
  cmc(w, 0xC200FF00u);  // green
  handle_ref(k.handles, 0);
  w.bl(25);
  w.b(true), w.b(true);
  w.bd(8);
  handle_ref(k.handles, 0);
  w.bd(4);             // arrowhead size
  w.bs(2);
  handle_ref(k.handles, 0x11);
  w.bs(1), w.bs(1), w.bs(1), w.bs(0);
  cmc(w, 0xC1000000u);
  w.b(false);
  handle_ref(k.handles, 0);
  cmc(w, 0xC1000000u);
  p3(w, 1, 1, 1);
  w.bd(0);
  w.bs(1);
  w.b(false);
  if (!at_least(v, DwgVersion::AC1024)) w.bl(0);  // arrowheads
  w.bl(0);             // block labels
  w.b(false), w.bs(0), w.bs(1), w.bd(1);
  if (at_least(v, DwgVersion::AC1024)) w.bs(0), w.bs(9), w.bs(9);
  if (at_least(v, DwgVersion::AC1027)) w.b(false);
}

class DwgMultiLeaderVersions : public ::testing::TestWithParam<DwgVersion> {};

TEST_P(DwgMultiLeaderVersions, ReadsTwoRootsAndTheirLines) {
  const DwgVersion v = GetParam();
  KindStreams k;
  multileader(k, v, 2);
  const auto r = decode_kind_streams(v, 530, "MULTILEADER", k);
  ASSERT_TRUE(r.failure.empty()) << r.failure;
  ASSERT_TRUE(r.decoded);
  EXPECT_EQ(r.data_bits_left, 0u);
  const auto* box = std::get_if<dxf::Boxed<DwgMultiLeader>>(&r.object.detail);
  ASSERT_NE(box, nullptr);
  const DwgMultiLeader& m = **box;
  EXPECT_EQ(m.scale, 2.0);
  EXPECT_EQ(m.leader_type, 2);
  ASSERT_EQ(m.roots.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const MultiLeaderRoot& root = m.roots[i];
    EXPECT_TRUE(root.has_last_point);
    EXPECT_EQ(root.last_point, (Point3{10.0 * (i + 1), 0, 0}));
    ASSERT_EQ(root.lines.size(), 1u);
    const MultiLeaderLine& line = root.lines[0];
    ASSERT_EQ(line.vertices.size(), 2u);
    EXPECT_EQ(line.vertices[1], (Point3{10.0 * (i + 1) - 2, -1, 0}));
    EXPECT_EQ(line.type, 2);
    EXPECT_EQ(line.arrow_size, 4.0);  // no line overrides its arrowhead size
    const bool red = at_least(v, DwgVersion::AC1024) && i == 0;
    EXPECT_EQ(line.colour.method, DwgColour::Method::true_colour);
    EXPECT_EQ(line.colour.red, red ? 0xFF : 0x00);
    EXPECT_EQ(line.colour.green, red ? 0x00 : 0xFF);
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, DwgMultiLeaderVersions,
                         ::testing::Values(DwgVersion::AC1018, DwgVersion::AC1024, DwgVersion::AC1027,
                                           DwgVersion::AC1032),
                         [](const auto& info) { return std::string(version_name(info.param)); });

TEST(DwgMultiLeader, AMillionLeaderLinesInFortyBytesEndTheEntity) {
  KindStreams k;
  BitWriter& w = k.data;
  w.bs(2);
  w.bl(1);
  w.b(true), w.b(true);
  p3(w, 0, 0, 0), p3(w, 1, 0, 0);
  w.bl(0), w.bl(0), w.bd(0);
  w.bl(1'000'000);
  while (w.bit_count() < 320) w.b(false);
  const auto r = decode_kind_streams(DwgVersion::AC1032, 530, "MULTILEADER", k);
  EXPECT_NE(r.failure.find("leader line count 1000000 is larger than its data could hold"), std::string::npos)
      << r.failure;
}

}  // namespace
}  // namespace korvaine::dwg
