// HATCH and VIEWPORT decoded from streams built field by field: a hatch with every edge kind and
// a three-colour gradient, a polyline-path hatch with a dashed pattern, in the R2000 and later
// layouts; counts larger than the data could hold; a plan viewport.
#include <gtest/gtest.h>

#include <variant>

#include "tests/formats/dwg/entity_streams.h"

namespace korvaine::dwg {
namespace {

using testing::BitWriter;
using testing::KindStreams;
using testing::decode_kind_streams;
using testing::handle_ref;

void p2(BitWriter& w, double x, double y) { w.rd(x), w.rd(y); }

void text(KindStreams& k, DwgVersion v, const std::u16string& wide, const std::string& narrow) {
  if (at_least(v, DwgVersion::AC1021)) k.strings.tu(wide);
  else k.data.tv(narrow);
}

// The gradient block of R2004 and later: three colours, the middle one indexed.
void gradient(KindStreams& k, DwgVersion v) {
  BitWriter& w = k.data;
  w.bl(1), w.bl(0);
  w.bd(0.5), w.bd(0.25);
  w.bl(0);
  w.bd(1.0);
  w.bl(3);
  w.bd(0.0), w.bs(0), w.bl(static_cast<std::int32_t>(0xC20000FFu)), w.rc(0);
  w.bd(0.5), w.bs(0), w.bl(static_cast<std::int32_t>(0xC3000003u)), w.rc(0);
  w.bd(1.0), w.bs(0), w.bl(static_cast<std::int32_t>(0xC2FFFF00u)), w.rc(0);
  text(k, v, u"LINEAR", "LINEAR");
}

void edges_hatch(KindStreams& k, DwgVersion v) {
  BitWriter& w = k.data;
  if (at_least(v, DwgVersion::AC1018)) gradient(k, v);
  w.bd(0.0);
  w.bd(0), w.bd(0), w.bd(1);
  text(k, v, u"SOLID", "SOLID");
  w.b(true), w.b(false);   // solid, not associative
  w.bl(1);                 // one path
  w.bl(1);                 // path flags: external
  w.bl(4);                 // four edges
  w.rc(1), p2(w, 0, 0), p2(w, 10, 0);
  w.rc(2), p2(w, 10, 5), w.bd(5), w.bd(-1.5707963267948966), w.bd(1.5707963267948966), w.b(true);
  w.rc(3), p2(w, 5, 10), p2(w, 5, 0), w.bd(0.5), w.bd(0), w.bd(3.141592653589793), w.b(false);
  w.rc(4), w.bl(3), w.b(true), w.b(false);
  w.bl(8), w.bl(4);
  for (double knot : {0.0, 0.0, 0.0, 0.0, 1.0, 1.0, 1.0, 1.0}) w.bd(knot);
  for (int i = 0; i < 4; ++i) p2(w, 0, 10 - 3.0 * i), w.bd(i == 1 ? 0.5 : 1.0);
  if (at_least(v, DwgVersion::AC1024)) {
    w.bl(2), p2(w, 0, 10), p2(w, 0, 0);
    p2(w, 0, -1), p2(w, 0, -1);
  }
  w.bl(1);                 // one boundary object
  w.bs(0), w.bs(1);        // style, pattern type
  w.bl(0);                 // no seed points
  handle_ref(k.handles, 0x77);
}

class DwgHatchEdges : public ::testing::TestWithParam<DwgVersion> {};

TEST_P(DwgHatchEdges, ReadsEachEdgeKindAndTheGradient) {
  const DwgVersion v = GetParam();
  KindStreams k;
  edges_hatch(k, v);
  const auto r = decode_kind_streams(v, 78, "HATCH", k);
  ASSERT_TRUE(r.failure.empty()) << r.failure;
  ASSERT_TRUE(r.decoded);
  EXPECT_EQ(r.data_bits_left, 0u);
  const auto* fill = std::get_if<dxf::Hatch>(&r.object.data);
  ASSERT_NE(fill, nullptr);
  EXPECT_TRUE(fill->solid_fill);
  EXPECT_EQ(fill->pattern_name, "SOLID");
  const auto* box = std::get_if<dxf::Boxed<DwgHatch>>(&r.object.detail);
  ASSERT_NE(box, nullptr);
  const DwgHatch& h = **box;
  ASSERT_EQ(h.paths.size(), 1u);
  const auto& edges = h.paths[0].edges;
  ASSERT_EQ(edges.size(), 4u);
  EXPECT_EQ(edges[0].kind, HatchEdge::Kind::line);
  EXPECT_EQ(edges[0].end, (Point2{10, 0}));
  EXPECT_EQ(edges[1].kind, HatchEdge::Kind::circular_arc);
  EXPECT_EQ(edges[1].radius, 5.0);
  EXPECT_TRUE(edges[1].counter_clockwise);
  EXPECT_EQ(edges[2].kind, HatchEdge::Kind::elliptical_arc);
  EXPECT_EQ(edges[2].end, (Point2{5, 0}));
  EXPECT_EQ(edges[2].minor_to_major, 0.5);
  EXPECT_FALSE(edges[2].counter_clockwise);
  const HatchEdge& spline = edges[3];
  EXPECT_EQ(spline.kind, HatchEdge::Kind::spline);
  EXPECT_EQ(spline.degree, 3);
  EXPECT_TRUE(spline.rational);
  EXPECT_EQ(spline.knots.size(), 8u);
  ASSERT_EQ(spline.control_points.size(), 4u);
  EXPECT_EQ(spline.control_points[3], (Point2{0, 1}));
  EXPECT_EQ(spline.weights, (std::vector<double>{1.0, 0.5, 1.0, 1.0}));
  EXPECT_EQ(spline.fit_points.size(), at_least(v, DwgVersion::AC1024) ? 2u : 0u);
  EXPECT_EQ(h.paths[0].boundary_object_count, 1);
  EXPECT_EQ(h.boundary_objects, (std::vector<std::uint64_t>{0x77}));
  if (at_least(v, DwgVersion::AC1018)) {
    EXPECT_TRUE(h.gradient.enabled);
    EXPECT_EQ(h.gradient.name, "LINEAR");
    EXPECT_EQ(h.gradient.angle, 0.5);
    EXPECT_EQ(h.gradient.shift, 0.25);
    ASSERT_EQ(h.gradient.colours.size(), 3u);
    EXPECT_EQ(h.gradient.colours[0].colour.method, DwgColour::Method::true_colour);
    EXPECT_EQ(h.gradient.colours[0].colour.blue, 0xFF);
    EXPECT_EQ(h.gradient.colours[1].position, 0.5);
    EXPECT_EQ(h.gradient.colours[1].colour.method, DwgColour::Method::indexed);
    EXPECT_EQ(h.gradient.colours[1].colour.index, 3);
    EXPECT_EQ(h.gradient.colours[2].colour.red, 0xFF);
  } else {
    EXPECT_FALSE(h.gradient.enabled);
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, DwgHatchEdges,
                         ::testing::Values(DwgVersion::AC1015, DwgVersion::AC1018, DwgVersion::AC1024,
                                           DwgVersion::AC1032),
                         [](const auto& info) { return std::string(version_name(info.param)); });

TEST(DwgHatch, ReadsAPolylinePathAndTwoDashedPatternLines) {
  const DwgVersion v = DwgVersion::AC1015;
  KindStreams k;
  BitWriter& w = k.data;
  w.bd(2.0);
  w.bd(0), w.bd(0), w.bd(1);
  w.tv("ANSI31");
  w.b(false), w.b(true);
  w.bl(1);
  w.bl(2 | 4);             // polyline, derived: the pixel size is stored
  w.b(true), w.b(true);    // bulges, closed
  w.bl(3);
  p2(w, 0, 0), w.bd(0);
  p2(w, 4, 0), w.bd(1);
  p2(w, 4, 4), w.bd(0);
  w.bl(0);
  w.bs(1), w.bs(1);
  w.bd(0.7853981633974483), w.bd(2.0), w.b(false);
  w.bs(2);
  for (int i = 0; i < 2; ++i) {
    w.bd(0.7853981633974483);
    w.bd(0), w.bd(0);
    w.bd(-0.0883883476), w.bd(0.0883883476);
    w.bs(2), w.bd(0.125), w.bd(-0.0625);
  }
  w.bd(0.05);              // pixel size
  w.bl(1), p2(w, 1, 1);    // one seed point
  const auto r = decode_kind_streams(v, 78, "HATCH", k);
  ASSERT_TRUE(r.failure.empty()) << r.failure;
  EXPECT_EQ(r.data_bits_left, 0u);
  const DwgHatch& h = **std::get_if<dxf::Boxed<DwgHatch>>(&r.object.detail);
  EXPECT_EQ(h.elevation, 2.0);
  EXPECT_FALSE(h.solid_fill);
  EXPECT_TRUE(h.associative);
  ASSERT_EQ(h.paths.size(), 1u);
  EXPECT_TRUE(h.paths[0].closed);
  EXPECT_EQ(h.paths[0].vertices.size(), 3u);
  EXPECT_EQ(h.paths[0].bulges, (std::vector<double>{0, 1, 0}));
  ASSERT_EQ(h.pattern_lines.size(), 2u);
  EXPECT_EQ(h.pattern_lines[1].dashes, (std::vector<double>{0.125, -0.0625}));
  EXPECT_EQ(h.pattern_lines[1].offset, (Point2{-0.0883883476, 0.0883883476}));
  EXPECT_EQ(h.pattern_scale, 2.0);
  EXPECT_EQ(h.pixel_size, 0.05);
  EXPECT_EQ(h.seed_points, (std::vector<Point2>{{1, 1}}));
}

// Counts that the bits left could not hold end the entity with a text naming the count.
TEST(DwgHatch, CountsLargerThanTheDataEndTheEntity) {
  struct Case {
    const char* name;
    void (*write)(BitWriter&);
    const char* expected;
  };
  const Case cases[] = {
      {"2^31 paths",
       [](BitWriter& w) {
         w.bd(0), w.bd(0), w.bd(0), w.bd(1), w.tv("SOLID"), w.b(true), w.b(false);
         w.bl(static_cast<std::int32_t>(0x80000000u));
       },
       "boundary path count -2147483648 is larger than its data could hold"},
      {"more knots than bits",
       [](BitWriter& w) {
         w.bd(0), w.bd(0), w.bd(0), w.bd(1), w.tv("SOLID"), w.b(true), w.b(false);
         w.bl(1), w.bl(1), w.bl(1);
         w.rc(4), w.bl(3), w.b(false), w.b(false), w.bl(100000), w.bl(4);
       },
       "knot count 100000 is larger than its data could hold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KindStreams k;
    c.write(k.data);
    for (int i = 0; i < 64; ++i) k.data.b(false);
    const auto r = decode_kind_streams(DwgVersion::AC1015, 78, "HATCH", k);
    EXPECT_NE(r.failure.find(c.expected), std::string::npos) << r.failure;
  }
}

TEST(DwgViewport, ReadsAPlanViewport) {
  for (DwgVersion v : {DwgVersion::AC1015, DwgVersion::AC1018, DwgVersion::AC1032}) {
    SCOPED_TRACE(version_name(v));
    KindStreams k;
    BitWriter& w = k.data;
    w.bd(148.5), w.bd(105), w.bd(0);
    w.bd(297), w.bd(210);
    w.bd(50), w.bd(40), w.bd(0);   // view target
    w.bd(0), w.bd(0), w.bd(1);     // view direction: plan
    w.bd(0);                       // twist
    w.bd(80);                      // view height
    w.bd(50), w.bd(0), w.bd(0), w.bd(0);
    p2(w, 50, 40);                 // view centre
    p2(w, 0, 0), p2(w, 1, 1), p2(w, 10, 10);
    w.bs(1000);
    if (at_least(v, DwgVersion::AC1021)) w.bs(5);
    w.bl(0);                       // frozen layers
    w.bl(32800);
    text(k, v, u"", "");
    w.rc(0), w.b(true), w.b(false);
    w.bd(0), w.bd(0), w.bd(0), w.bd(1), w.bd(0), w.bd(0), w.bd(0), w.bd(1), w.bd(0);
    w.bd(0), w.bs(0);
    if (at_least(v, DwgVersion::AC1018)) w.bs(0);
    if (at_least(v, DwgVersion::AC1021)) w.b(true), w.rc(1), w.bd(0), w.bd(0), w.bs(250), w.bl(0), w.rc(0);
    const auto r = decode_kind_streams(v, 34, "VIEWPORT", k);
    ASSERT_TRUE(r.failure.empty()) << r.failure;
    EXPECT_EQ(r.data_bits_left, 0u);
    const auto* box = std::get_if<dxf::Boxed<DwgViewport>>(&r.object.detail);
    ASSERT_NE(box, nullptr);
    const DwgViewport& vp = **box;
    EXPECT_EQ(vp.centre, (Point3{148.5, 105, 0}));
    EXPECT_EQ(vp.width, 297.0);
    EXPECT_EQ(vp.height, 210.0);
    EXPECT_EQ(vp.view_target, (Point3{50, 40, 0}));
    EXPECT_EQ(vp.view_direction, (Point3{0, 0, 1}));
    EXPECT_EQ(vp.view_height, 80.0);
    EXPECT_EQ(vp.view_centre, (Point2{50, 40}));
    EXPECT_EQ(vp.status_flags, 32800u);
  }
}

}  // namespace
}  // namespace korvaine::dwg
