// The mesh scans and the MESH conversion: pair reading, the polyface scan's face numbers, the
// MESH records and their checks, and the value rules, on DXF texts written here.
#include "apps/korvaine/src/document/dwg_dxf/dxf_mesh.h"

#include <gtest/gtest.h>

#include <string>

#include "apps/korvaine/src/document/dwg_dxf/dxf_mesh_scan.h"
#include "formats/dxf/dxf_reader.h"
#include "tests/apps/korvaine/src/document/dwg_dxf/dxf_text_writer.h"

namespace korvaine::document {
namespace {

using test_dxf::DxfText;
using test_dxf::Point;

const std::vector<Point> square{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};

std::string entities(const std::string& body) { return "0\nSECTION\n2\nENTITIES\n" + body + "0\nENDSEC\n0\nEOF\n"; }

struct MeshScan {
  base::Result<std::uint64_t> converted = std::uint64_t{0};
  DxfSceneContent scene;
};

// The MESH scan over `text` (which needs no CLASSES entry here: the scan is called directly).
MeshScan scan_meshes(const std::string& text) {
  static const dxf::Drawing drawing = *dxf::read_dxf(entities(""));
  static const DxfConversionContext context = build_conversion_context(drawing, false);
  MeshScan out;
  out.converted = scan_mesh_entities(text, context, out.scene);
  return out;
}

std::string mesh_text(const std::vector<Point>& vertices, const std::vector<int>& faces) {
  return entities(DxfText().mesh(vertices, faces).text);
}

std::string error_of(const MeshScan& scan) { return scan.converted.ok() ? "" : scan.converted.error(); }

TEST(DxfPolyfaceScan, face_numbers_and_their_errors) {
  DxfText d;
  d.polyface({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}, {{1, -2, 3, 0}}, "Layer A");
  // Kept only when large: with a small polyface the scan finds nothing, so read the record
  // through the rules the scan applies to it.
  LargePolyface p;
  ASSERT_TRUE(record_polyface_vertex(p, {{0, 0, 0}, {1, -2, 3, 0}}).ok());
  EXPECT_EQ(p.faces[0], (std::array<std::int32_t, 4>{1, -2, 3, 0}));
  EXPECT_EQ(p.max_index, 3u);
  auto small = scan_large_polyfaces(entities(d.text));
  ASSERT_TRUE(small.ok()) << small.error();
  EXPECT_TRUE(small->empty());

  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const std::string vertex = "0\nSECTION\n2\nENTITIES\n0\nPOLYLINE\n8\n0\n70\n64\n0\nVERTEX\n10\n0\n";
  const Case cases[] = {
      {"2x", vertex + "71\n1\n72\n2x\n0\nSEQEND\n0\nENDSEC\n0\nEOF\n", "DXF polyface has invalid vertex index 2x"},
      {"past 32 bits", vertex + "71\n2147483648\n0\nENDSEC\n0\nEOF\n",
       "DXF polyface has invalid vertex index 2147483648"},
      {"lone sign", vertex + "71\n-\n0\nENDSEC\n0\nEOF\n", "DXF polyface has invalid vertex index -"},
      {"code without value", vertex + "71", "DXF ends between a group code and its value"},
      {"bad coordinate", vertex.substr(0, vertex.size() - 2) + "x\n0\nEOF\n", "DXF has invalid polyface vertex X value x"},
  };
  for (const Case& k : cases) {
    auto scanned = scan_large_polyfaces(k.text);
    ASSERT_FALSE(scanned.ok()) << k.name;
    EXPECT_EQ(scanned.error(), k.error) << k.name;
  }
}

TEST(DxfPolyfaceScan, only_entities_polylines_are_read_and_the_limits_hold) {
  // A large polyface inside BLOCKS is never scanned.
  std::string blocks = "0\nSECTION\n2\nBLOCKS\n0\nPOLYLINE\n70\n64\n";
  for (int i = 0; i < 3; ++i) blocks += "0\nVERTEX\n10\n" + std::to_string(i) + "\n";
  blocks += "0\nVERTEX\n71\n1\n72\n2\n73\n40000\n0\nSEQEND\n0\nENDSEC\n0\nEOF\n";
  auto none = scan_large_polyfaces(blocks);
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_TRUE(none->empty());

  LargePolyface full;
  full.faces.resize(dxf_polyface_face_limit);
  auto over = record_polyface_vertex(full, {{0, 0, 0}, {1, 2, 3, 0}});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "DXF polyface face count exceeds the safety limit of 2000000");
  full.vertices.resize(dxf_polyface_vertex_limit);
  auto over_vertices = record_polyface_vertex(full, {{0, 0, 0}, {}});
  ASSERT_FALSE(over_vertices.ok());
  EXPECT_EQ(over_vertices.error(), "DXF polyface vertex count exceeds the safety limit of 2000000");

  std::vector<LargePolyface> kept;
  LargePolyface small, large;
  small.max_index = 32767;
  large.max_index = 32768;
  keep_large_polyface(kept, std::move(small));
  keep_large_polyface(kept, std::move(large));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].max_index, 32768u);
}

TEST(DxfMeshScan, a_quad_gives_two_triangles_and_four_segments) {
  const MeshScan scan = scan_meshes(mesh_text(square, {4, 0, 1, 2, 3}));
  ASSERT_TRUE(scan.converted.ok()) << error_of(scan);
  EXPECT_EQ(*scan.converted, 1u);
  EXPECT_EQ(scan.scene.triangles.size(), 2u);
  EXPECT_EQ(scan.scene.segments.size(), 4u);
  EXPECT_EQ(scan.scene.triangles[1].corners[2], (Vec3d{0, 1, 0}));
  ASSERT_EQ(scan.scene.triangle_materials.entries().size(), 1u);
  EXPECT_EQ(scan.scene.triangles[1].material, 0u);
  EXPECT_FLOAT_EQ(scan.scene.triangle_materials.entries()[0].roughness, 0.72f);

  const MeshScan shared = scan_meshes(mesh_text(square, {3, 0, 1, 2, 3, 0, 2, 3}));
  ASSERT_TRUE(shared.converted.ok()) << error_of(shared);
  EXPECT_EQ(shared.scene.segments.size(), 5u);
  const MeshScan collinear = scan_meshes(mesh_text({{0, 0, 0}, {1, 1, 1}, {2, 2, 2}}, {3, 0, 1, 2}));
  ASSERT_TRUE(collinear.converted.ok()) << error_of(collinear);
  EXPECT_EQ(collinear.scene.segments.size(), 3u);
  EXPECT_TRUE(collinear.scene.triangles.empty());
}

TEST(DxfMeshScan, records_and_their_errors) {
  const std::string head = "0\nMESH\n8\n0\n100\nAcDbSubDMesh\n";
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: converts
    std::size_t triangles = 0;
  };
  const Case cases[] = {
      {"92 = 3 with four vertices", entities(head + "92\n3\n10\n0\n20\n0\n30\n0\n10\n1\n20\n0\n30\n0\n10\n1\n20\n1\n30\n0\n"
                                                    "10\n9\n20\n9\n30\n9\n93\n4\n90\n3\n90\n0\n90\n1\n90\n2\n"),
       "", 1},
      {"z before x", entities(head + "92\n1\n30\n0\n10\n0\n20\n0\n"), "DXF MESH vertex has incomplete coordinates"},
      {"2000001 vertices", entities(head + "92\n2000001\n"),
       "DXF MESH vertices count 2000001 exceeds the safety limit of 2000000"},
      {"20 digits", entities(head + "92\n12345678901234567890\n"),
       "DXF MESH vertices count 12345678901234567890 exceeds the safety limit of 2000000"},
      {"past 64 bits", entities(head + "92\n18446744073709551616\n"),
       "DXF MESH has invalid vertices count 18446744073709551616"},
      {"16000001 face values", entities(head + "93\n16000001\n"),
       "DXF MESH face values count 16000001 exceeds the safety limit of 16000000"},
      {"face value 1.5", entities(head + "93\n1\n90\n1.5\n"), "DXF MESH has invalid face value 1.5"},
      {"lower-case mesh record", entities("0\nmesh\n8\n0\n100\nAcDbSubDMesh\n92\n5\n"),
       "DXF MESH declares 5 vertices but contains 0"},
      {"lower-case subclass", entities("0\nMESH\n100\nacdbsubdmesh\n92\n5\n10\n0\n"), ""},
      {"no subclass", entities("0\nMESH\n92\n5\n10\n0\n20\n0\n30\n0\n"), ""},
      {"declares 5 vertices", mesh_text(square, {}).replace(mesh_text(square, {}).find("92\n4"), 4, "92\n5"),
       "DXF MESH declares 5 vertices but contains 4"},
      // The 90 that follows the face list (the edge count) is read as the sixth value.
      {"declares 7 face values", mesh_text(square, {4, 0, 1, 2, 3}).replace(
                                     mesh_text(square, {4, 0, 1, 2, 3}).find("93\n5"), 4, "93\n7"),
       "DXF MESH declares 7 face values but contains 6"},
      {"face of 2", mesh_text(square, {2, 0, 1}), "DXF MESH face has invalid vertex count 2"},
      {"ends prematurely", mesh_text(square, {3, 0, 1}), "DXF MESH face list ends prematurely"},
      {"negative corner count", mesh_text(square, {-1, 0}), "DXF MESH has a negative face vertex count"},
      {"2,000,000 corners in a short list", mesh_text(square, {2000000, 0, 1}),
       "DXF MESH face has invalid vertex count 2000000"},
      {"vertex 4 of four", mesh_text(square, {3, 0, 1, 4}), "DXF MESH vertex index 4 is out of range"},
      {"vertex -1", mesh_text(square, {3, 0, -1, 2}), "DXF MESH vertex index -1 is out of range"},
      {"infinite coordinate", entities(head + "92\n1\n10\ninf\n"), "DXF has non-finite mesh vertex X value"},
      {"cut between code and value", entities(head).substr(0, entities(head).find("100\n") + 4),
       "DXF ends between a group code and its value"},
  };
  for (const Case& k : cases) {
    const MeshScan scan = scan_meshes(k.text);
    EXPECT_EQ(error_of(scan), k.error) << k.name;
    if (k.error.empty()) {
      EXPECT_EQ(scan.scene.triangles.size(), k.triangles) << k.name;
      EXPECT_EQ(*scan.converted, 1u) << k.name;
    }
  }
}

TEST(DxfMeshScan, meshes_in_blocks_are_converted_once_at_their_own_coordinates) {
  const std::string text = "0\nSECTION\n2\nBLOCKS\n0\nBLOCK\n2\nB\n" + DxfText().mesh(square, {4, 0, 1, 2, 3}).text +
                           "0\nENDBLK\n0\nENDSEC\n0\nSECTION\n2\nENTITIES\n0\nINSERT\n2\nB\n10\n5\n20\n5\n30\n0\n"
                           "0\nINSERT\n2\nB\n10\n9\n20\n9\n30\n0\n0\nENDSEC\n0\nEOF\n";
  const MeshScan scan = scan_meshes(text);
  ASSERT_TRUE(scan.converted.ok()) << error_of(scan);
  EXPECT_EQ(*scan.converted, 1u);
  ASSERT_EQ(scan.scene.triangles.size(), 2u);
  EXPECT_EQ(scan.scene.triangles[0].corners[0], (Vec3d{0, 0, 0}));
}

TEST(DxfMeshValues, counts_and_coordinates) {
  struct Count {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  for (const Count& k : {Count{"+12", 12}, Count{"12", 12}, Count{"0", 0}, Count{"-12", {}}, Count{"12.0", {}},
                         Count{"", {}}, Count{"+", {}}, Count{"-", {}}, Count{"18446744073709551616", {}}}) {
    auto count = parse_mesh_count(k.text, 100, "vertices");
    EXPECT_EQ(count.ok(), k.value.has_value()) << k.text;
    if (count.ok() && k.value) {
      EXPECT_EQ(*count, *k.value);
    } else if (!count.ok()) {
      EXPECT_EQ(count.error(), std::string("DXF MESH has invalid vertices count ") + k.text);
    }
  }
  auto negative = parse_mesh_count(std::int64_t{-3}, 100, "face values");
  ASSERT_FALSE(negative.ok());
  EXPECT_EQ(negative.error(), "DXF MESH has invalid face values count -3");
  EXPECT_EQ(*parse_mesh_count(std::int64_t{100}, 100, "vertices"), 100u);

  auto thousand = parse_mesh_coordinate("1e3", "mesh vertex X");
  ASSERT_TRUE(thousand.ok());
  EXPECT_EQ(*thousand, 1000);
  EXPECT_EQ(*parse_mesh_coordinate("-2.5", "mesh vertex X"), -2.5);
  EXPECT_EQ(*parse_mesh_coordinate("+2.5", "mesh vertex X"), 2.5);
  for (const char* text : {"inf", "-inf", "nan", "1e400"}) {
    auto value = parse_mesh_coordinate(text, "mesh vertex Y");
    ASSERT_FALSE(value.ok()) << text;
    EXPECT_EQ(value.error(), "DXF has non-finite mesh vertex Y value") << text;
  }
  for (const char* text : {"", "1,5", "x", "+-1"}) {
    auto value = parse_mesh_coordinate(text, "polyface vertex Z");
    ASSERT_FALSE(value.ok()) << text;
    EXPECT_EQ(value.error(), std::string("DXF has invalid polyface vertex Z value ") + text);
  }
  EXPECT_EQ(parse_signed_32("-2147483648"), std::optional<std::int32_t>(INT32_MIN));
  EXPECT_EQ(parse_signed_32("+7"), std::optional<std::int32_t>(7));
  EXPECT_EQ(parse_signed_32("2147483648"), std::nullopt);
}

}  // namespace
}  // namespace korvaine::document
