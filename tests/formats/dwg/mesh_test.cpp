// MESH (AcDbSubDMesh) decoded from streams built field by field in the order of its DXF groups:
// a quad and a triangle with their edges, creases and one overridden sub-entity, read back field
// for field in the R2010, R2013 and R2018 families; counts larger than the bits left, face lists
// that do not describe faces of its vertices and a field too many end the entity; the hostile
// sweep over the stream never crashes and never lets an unchecked list through.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <variant>

#include "tests/formats/dwg/entity_streams.h"
#include "tests/support/hostile_bytes.h"
#include "tools/korvaine_dwg_dump/dump.h"

namespace korvaine::dwg {
namespace {

using testing::BitWriter;
using testing::KindStreams;
using testing::decode_kind_streams;

constexpr std::uint16_t mesh_type = 500;  // a class number: MESH has no fixed type

// The fields of a MESH as the test writes them; `write` puts them into a data stream.
struct MeshFields {
  std::int16_t version = 2;
  bool blend_crease = true;
  std::int32_t subdivision_level = 1;
  std::vector<Point3> vertices{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {2, 0.5, 0.25}};
  // A quad over vertices 0..3 and a triangle 1, 4, 2.
  std::vector<std::int32_t> face_list{4, 0, 1, 2, 3, 3, 1, 4, 2};
  std::vector<std::int32_t> edges{0, 1, 1, 2, 2, 3, 3, 0, 1, 4, 4, 2};
  std::vector<double> creases{0, 0, 2.5, 0, -1, 0.125};
  // Overridden sub-entities: (marker, property types).
  std::vector<std::pair<std::int32_t, std::vector<std::int32_t>>> overrides{{7, {0, 1}}};
  // Counts as written; negative: the list's own size.
  std::int64_t vertex_count = -1, face_list_count = -1, edge_count = -1, crease_count = -1;

  void write(BitWriter& w) const {
    auto n = [](std::int64_t stored, std::size_t actual) {
      return static_cast<std::int32_t>(stored >= 0 ? stored : static_cast<std::int64_t>(actual));
    };
    w.bs(version);
    w.b(blend_crease);
    w.bl(subdivision_level);
    w.bl(n(vertex_count, vertices.size()));
    for (const Point3& p : vertices) w.bd(p.x), w.bd(p.y), w.bd(p.z);
    w.bl(n(face_list_count, face_list.size()));
    for (std::int32_t v : face_list) w.bl(v);
    w.bl(n(edge_count, edges.size() / 2));
    for (std::int32_t v : edges) w.bl(v);
    w.bl(n(crease_count, creases.size()));
    for (double c : creases) w.bd(c);
    w.bl(static_cast<std::int32_t>(overrides.size()));
    for (const auto& [marker, types] : overrides) {
      w.bl(marker);
      w.bl(static_cast<std::int32_t>(types.size()));
      for (std::int32_t t : types) w.bl(t);
    }
  }
};

testing::DecodedKind decode(DwgVersion version, const MeshFields& fields,
                            const std::function<void(BitWriter&)>& more = {}) {
  KindStreams k;
  fields.write(k.data);
  if (more) more(k.data);
  return decode_kind_streams(version, mesh_type, "MESH", k);
}

class DwgMeshVersions : public ::testing::TestWithParam<DwgVersion> {};

TEST_P(DwgMeshVersions, ReadsAQuadAndATriangleFieldForField) {
  const MeshFields fields;
  const auto r = decode(GetParam(), fields);
  ASSERT_TRUE(r.failure.empty()) << r.failure;
  ASSERT_TRUE(r.decoded);
  EXPECT_EQ(r.data_bits_left, 0u);
  EXPECT_TRUE(r.diagnostics.empty());
  // The DXF model keeps a MESH as a kind it does not draw, with its record name.
  const auto* other = std::get_if<dxf::OtherEntity>(&r.object.data);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->record_name, "MESH");
  const auto* box = std::get_if<dxf::Boxed<DwgMesh>>(&r.object.detail);
  ASSERT_NE(box, nullptr);
  const DwgMesh& m = **box;
  EXPECT_EQ(m.version, 2);
  EXPECT_TRUE(m.blend_crease);
  EXPECT_EQ(m.subdivision_level, 1);
  EXPECT_EQ(m.vertices, fields.vertices);
  EXPECT_EQ(m.face_list, fields.face_list);
  EXPECT_EQ(m.edges, fields.edges);
  EXPECT_EQ(m.creases, fields.creases);
}

INSTANTIATE_TEST_SUITE_P(Versions, DwgMeshVersions,
                         ::testing::Values(DwgVersion::AC1024, DwgVersion::AC1027, DwgVersion::AC1032),
                         [](const ::testing::TestParamInfo<DwgVersion>& info) { return version_name(info.param); });

// Each case ends the entity with the failure text, before anything is reserved from a count.
TEST(DwgMesh, BadListsEndTheEntity) {
  struct Case {
    const char* name;
    std::function<void(MeshFields&)> change;
    const char* failure;
  };
  const Case cases[] = {
      {"vertex count larger than the bits left", [](MeshFields& f) { f.vertex_count = 0x7FFFFFFF; },
       "its vertex count 2147483647 is larger than its data could hold"},
      {"face list count larger than the bits left", [](MeshFields& f) { f.face_list_count = 1'000'000; },
       "its face list item count 1000000 is larger than its data could hold"},
      {"edge count larger than the bits left", [](MeshFields& f) { f.edge_count = 0x40000000; },
       "its edge count 1073741824 is larger than its data could hold"},
      {"negative crease count", [](MeshFields& f) { f.crease_count = 0xFFFFFFFF; },
       "its crease count -1 is larger than its data could hold"},
      {"a face of two corners", [](MeshFields& f) { f.face_list = {2, 0, 1, 3, 1, 4, 2}; },
       "its face at face list item 0 has 2 corners, not 3 to its 5 vertices"},
      {"a face of more corners than vertices", [](MeshFields& f) { f.face_list = {6, 0, 1, 2, 3, 4, 0}; },
       "its face at face list item 0 has 6 corners, not 3 to its 5 vertices"},
      {"a face list ending inside a face", [](MeshFields& f) { f.face_list = {4, 0, 1, 2, 3, 3, 1, 4}; },
       "its face list of 8 items ends inside the face at item 5"},
      {"a face corner past the vertices", [](MeshFields& f) { f.face_list = {4, 0, 1, 2, 3, 3, 1, 5, 2}; },
       "its face list item 7 names vertex 5 of its 5"},
      {"a negative face corner", [](MeshFields& f) { f.face_list = {3, 0, -1, 2}; },
       "its face list item 2 names vertex -1 of its 5"},
      {"an edge end past the vertices", [](MeshFields& f) { f.edges = {0, 1, 1, 9}; },
       "its edge 1 names vertex 9 of its 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MeshFields fields;
    c.change(fields);
    const auto r = decode(DwgVersion::AC1032, fields);
    EXPECT_EQ(r.failure, c.failure);
    EXPECT_FALSE(r.decoded);
  }
}

// The object decoder leaves out an entity whose data goes on past its last field; the layout
// test is that the bits left are not zero.
TEST(DwgMesh, AFieldTooManyLeavesBitsAfterItsLastField) {
  const auto r = decode(DwgVersion::AC1024, MeshFields{}, [](BitWriter& w) { w.bd(0.5); });
  ASSERT_TRUE(r.failure.empty()) << r.failure;
  EXPECT_GT(r.data_bits_left, 0u);
}

TEST(DwgMesh, HostileStreamsFailOrGiveACheckedMesh) {
  KindStreams valid;
  MeshFields{}.write(valid.data);
  const std::vector<std::uint8_t> bytes = valid.data.bytes();
  std::size_t decoded = 0;
  auto visit = [&](const test_support::HostileVariant& v) {
    KindStreams k;
    for (std::uint8_t b : v.bytes) k.data.rc(b);
    const auto r = decode_kind_streams(DwgVersion::AC1032, mesh_type, "MESH", k);
    if (!r.failure.empty()) return;
    ASSERT_TRUE(r.decoded) << v.label;
    const DwgMesh& m = **std::get_if<dxf::Boxed<DwgMesh>>(&r.object.detail);
    // What leaves the decoder is a face list of whole faces over its own vertices.
    for (std::size_t at = 0; at < m.face_list.size(); at += std::size_t(m.face_list[at]) + 1) {
      ASSERT_GE(m.face_list[at], 3) << v.label;
      ASSERT_LE(at + std::size_t(m.face_list[at]), m.face_list.size() - 1) << v.label;
      for (int k = 1; k <= m.face_list[at]; ++k) ASSERT_LT(std::size_t(m.face_list[at + k]), m.vertices.size()) << v.label;
    }
    for (std::int32_t e : m.edges) ASSERT_LT(std::size_t(e), m.vertices.size()) << v.label;
    ++decoded;
  };
  test_support::for_each_truncation(bytes, visit);
  test_support::for_each_corruption(bytes, visit, 64);
  // Cuts at the last byte and flips in the coordinates still decode: the sweep reaches the checks.
  EXPECT_GT(decoded, 0u);
}

// The dump writes a MESH's fields on its entity line.
TEST(DwgMesh, TheEntityDumpListsItsFields) {
  const auto r = decode(DwgVersion::AC1032, MeshFields{});
  ASSERT_TRUE(r.failure.empty()) << r.failure;
  DwgDocument document;
  document.objects.push_back(r.object);
  document.objects.back().kind_decoded = true;
  DwgBlockRecord model{.handle = 0x1F, .name = "*Model_Space"};
  model.entities = {r.object.handle};
  document.block_records.push_back(std::move(model));
  std::ostringstream out;
  dwg_dump::write_dump(document, {.entities = true}, out);
  EXPECT_EQ(out.str(),
            "{\"block_record\":\"*Model_Space\",\"kind\":\"MESH\",\"handle\":\"42\",\"layer\":\"\",\"colour\":\"unset\","
            "\"invisible\":false,\"decoded\":true,\"mesh_version\":2,\"blend_crease\":true,\"subdivision_level\":1,"
            "\"vertices\":[[0.0,0.0,0.0],[1.0,0.0,0.0],[1.0,1.0,0.0],[0.0,1.0,0.0],[2.0,0.5,0.25]],"
            "\"face_list\":[4,0,1,2,3,3,1,4,2],\"edges\":[[0,1],[1,2],[2,3],[3,0],[1,4],[4,2]],"
            "\"creases\":[0.0,0.0,2.5,0.0,-1.0,0.125]}\n");
}

}  // namespace
}  // namespace korvaine::dwg
