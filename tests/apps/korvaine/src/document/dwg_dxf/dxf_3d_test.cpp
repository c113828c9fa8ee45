// The 3D side of the DXF conversion: entities as segments and triangles, spline sampling, block
// references in 3D, the large polyfaces, the scene bounds, the 3D decision and the drawing-only
// outlines, on small DXF texts written here and on the ezdxf fixtures.
#include "apps/korvaine/src/document/dwg_dxf/dxf_3d.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "apps/korvaine/src/document/dwg_dxf/dxf_import.h"
#include "apps/korvaine/src/document/dwg_dxf/dxf_mesh_scan.h"
#include "apps/korvaine/src/document/dwg_dxf/dxf_scene.h"
#include "formats/dxf/dxf_reader.h"
#include "tests/apps/korvaine/src/document/dwg_dxf/dxf_text_writer.h"
#include "tests/support/scene_invariants.h"

namespace korvaine::document {
namespace {

namespace zm = geometry2d;
using test_dxf::DxfText;
using test_dxf::Point;

// The span refers to the string's own bytes without copying them, so the string has to outlive
// every use of it.
std::span<const std::uint8_t> span_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A text that can't be read records a failure and gives an empty drawing, so the calling test
// carries on without touching a missing value.
dxf::Drawing read(const std::string& text) {
  auto drawing = dxf::read_dxf(text);
  EXPECT_TRUE(drawing.ok()) << drawing.error();
  return drawing.ok() ? std::move(*drawing) : dxf::Drawing{};
}

// The whole conversion, as the importer runs it, with the scene checked when there is one.
ImportedContent load(const std::string& text, bool drawing_only = false, const DxfConversionOptions& options = {}) {
  // A read error is returned as failed content and not reported as a test failure, which lets
  // tests check the error text themselves. The raw bytes go in next to the parsed drawing because
  // the conversion takes both.
  auto drawing = dxf::read_dxf(text);
  if (!drawing.ok()) return ImportedContent::failure(drawing.error());
  ImportedContent content = convert_dxf_drawing("test.dxf", *drawing, span_of(text), drawing_only, options);
  if (content.scene) test_support::expect_valid_scene(*content.scene);
  return content;
}

// Only the 3D walk over the drawing's entities.
DxfSceneContent walk_3d(const std::string& text) {
  // This leaves out the decision between 2D and 3D and the building of the scene, so even a flat
  // drawing gives segments here. That is why a single circle at one height can be checked through
  // it.
  const dxf::Drawing drawing = read(text);
  const DxfConversionContext context = build_conversion_context(drawing, false);
  DxfSceneContent content;
  DxfWalk3d walk(content);
  convert_dxf_entities_3d(context, drawing.entities, EntityTransform3d{}, 0, {}, walk);
  return content;
}

// The body has to consist of complete code and value lines and end with a line break, as the
// closing section marker follows it directly. Anything that must come before the entities, such as
// a block section, goes in through the second parameter.
std::string entities(const std::string& body, const std::string& before = "") {
  return before + "0\nSECTION\n2\nENTITIES\n" + body + "0\nENDSEC\n0\nEOF\n";
}

double distance(const Vec3d& a, const Vec3d& b) { return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]); }

std::string fixture(const std::string& name) {
  // Binary mode keeps the bytes as they are, which the binary DXF fixture needs. A file that can't
  // be opened gives an empty string, and the import of it then has to report the problem.
  std::ifstream in(std::string(KORVAINE_DXF_FIXTURES) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---- entities as segments and triangles ----

TEST(Dxf3dEntities, a_circle_is_97_points_and_97_segments) {
  DxfText d;
  d.pair(0, "CIRCLE").point(10, {1, 2, 3}).real(40, 2);
  const DxfSceneContent c = walk_3d(entities(d.text));
  // The 97 points are 96 steps of 3.75 degrees, the last of them back at the start. Closing the
  // outline then joins point 97 to point 1, which adds a segment of practically no length and
  // brings the count to 97.
  ASSERT_EQ(c.segments.size(), 97u);
  for (const auto& s : c.segments) {
    EXPECT_NEAR(std::hypot(s.start[0] - 1, s.start[1] - 2), 2, 1e-12);
    EXPECT_EQ(s.start[2], 3);
  }
  EXPECT_LT(distance(c.segments[96].start, c.segments[96].end), 1e-12);  // the closing one
  EXPECT_TRUE(c.triangles.empty());
}

TEST(Dxf3dEntities, arc_segments_follow_the_sweep) {
  struct Case {
    double start, end;
    std::size_t segments;
  };
  // A sweep of 90 degrees in steps of 3.75 gives 24 segments, and 350 to 80 is the same sweep
  // across zero. One degree would round to a single step, yet the result is two, the smallest
  // number in these cases.
  for (const Case& k : {Case{0, 90, 24}, Case{10, 11, 2}, Case{350, 80, 24}}) {
    DxfText d;
    d.pair(0, "ARC").point(10, {0, 0, 0}).real(40, 1).real(50, k.start).real(51, k.end);
    EXPECT_EQ(walk_3d(entities(d.text)).segments.size(), k.segments) << k.start << " to " << k.end;
  }
}

TEST(Dxf3dEntities, three_d_faces_give_their_visible_edges_and_triangles) {
  struct Case {
    std::array<Point, 4> corners;
    int flags;
    std::size_t segments, triangles;
  };
  // Bit i of the flags hides the edge that starts at corner i, so 5 = 1 + 4 hides the first and
  // third edge and 15 hides all four. The flags affect the segments and leave the triangles alone.
  // In the collinear case three edges still have length, while both halves of the quad have no
  // area.
  const Case cases[] = {
      {{{{0, 0, 0}, {1, 0, 0}, {1, 1, 1}, {0, 1, 1}}}, 0, 4, 2},
      {{{{0, 0, 0}, {1, 0, 0}, {1, 1, 1}, {1, 1, 1}}}, 0, 3, 1},  // c3 = c2: c2-c3 has no length
      {{{{0, 0, 0}, {1, 0, 0}, {1, 1, 1}, {0, 1, 1}}}, 15, 0, 2},  // every edge invisible
      {{{{0, 0, 0}, {1, 0, 0}, {1, 1, 1}, {0, 1, 1}}}, 5, 2, 2},   // edges c0-c1 and c2-c3 invisible
      {{{{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {2, 2, 2}}}, 0, 3, 0},   // collinear: no triangle
  };
  for (const Case& k : cases) {
    DxfText d;
    d.face(k.corners, k.flags);
    const DxfSceneContent c = walk_3d(entities(d.text));
    EXPECT_EQ(c.segments.size(), k.segments) << "flags " << k.flags;
    EXPECT_EQ(c.triangles.size(), k.triangles) << "flags " << k.flags;
    // The face's material is an entry only when a triangle of it was stored.
    EXPECT_EQ(c.triangle_materials.entries().size(), k.triangles > 0 ? 1u : 0u) << "flags " << k.flags;
    for (const SceneTriangle& t : c.triangles) EXPECT_EQ(t.material, 0u);
  }
}

TEST(Dxf3dEntities, polyface_faces_skip_invisible_edges_and_share_edges_once) {
  DxfText one;
  // Vertex numbers start at 1. The minus sign on 3 hides the edge from 3 back to 1, which leaves
  // 1-2 and 2-3, and the triangle itself stays.
  one.polyface({{0, 0, 0}, {1, 0, 0}, {1, 1, 1}}, {{1, 2, -3, 0}});
  const DxfSceneContent c = walk_3d(entities(one.text));
  ASSERT_EQ(c.segments.size(), 2u);
  EXPECT_EQ(c.segments[0].start, (Vec3d{0, 0, 0}));
  EXPECT_EQ(c.segments[0].end, (Vec3d{1, 0, 0}));
  EXPECT_EQ(c.segments[1].end, (Vec3d{1, 1, 1}));
  EXPECT_EQ(c.triangles.size(), 1u);

  DxfText two;
  // The two triangles meet in the edge between 1 and 3. Counted once, it gives 3 + 3 - 1 = 5
  // segments.
  two.polyface({{0, 0, 0}, {1, 0, 0}, {1, 1, 1}, {0, 1, 1}}, {{1, 2, 3, 0}, {1, 3, 4, 0}});
  const DxfSceneContent shared = walk_3d(entities(two.text));
  EXPECT_EQ(shared.segments.size(), 5u);
  EXPECT_EQ(shared.triangles.size(), 2u);
}

TEST(Dxf3dEntities, the_edge_set_admits_each_undirected_edge_once_as_it_grows) {
  // Edges of a grid of points far apart in number, each offered both ways and twice: the set
  // says new exactly for the first offer of an edge, as an ordered set does.
  DxfEdgeSet edges;
  std::set<std::uint64_t> expected;
  std::uint64_t admitted = 0;
  for (int pass = 0; pass < 2; ++pass) {
    for (std::uint32_t a = 0; a < 3000; ++a) {
      for (std::uint32_t step : {1u, 977u, 65536u}) {
        // The largest value is 2999 * 7919 + 65536 = 23814617, so the product stays within 32 bits
        // and the edges remain distinct.
        const std::uint32_t b = a * 7919u + step;
        // The direction depends on the pass and on the number. Edges from 2 go forward and then
        // backward, those from 0 go forward both times. The second pass therefore holds reversed
        // offers as well as plain repeats, and none of them may count as new.
        const bool forward = pass == 0 ? (a % 2 == 0) : (a % 3 == 0);
        const std::uint64_t key = forward ? undirected_edge_key(a, b) : undirected_edge_key(b, a);
        const bool added = edges.insert(key);
        ASSERT_EQ(added, expected.insert(key).second) << a << "-" << b << " in pass " << pass;
        admitted += added ? 1 : 0;
      }
    }
  }
  EXPECT_EQ(admitted, expected.size());
  // 3000 start numbers with 3 steps each make 9000 edges. All of them are admitted in the first
  // pass.
  EXPECT_EQ(admitted, 9000u);
}

TEST(Dxf3dEntities, a_closed_three_by_three_polygon_mesh) {
  DxfText d;
  d.pair(0, "POLYLINE").integer(66, 1).point(10, {0, 0, 0}).integer(70, 16 | 1 | 32).integer(71, 3).integer(72, 3);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) d.pair(0, "VERTEX").point(10, {double(c), double(r), double(r * c)}).integer(70, 64);
  }
  d.pair(0, "SEQEND");
  const DxfSceneContent c = walk_3d(entities(d.text));
  // Closed both ways, each of the 9 vertices has one edge to the next in its row and one to the
  // next in its column, wrapping at the ends: 18. The 8 triangles are the four inner quads split
  // in two, so closing the mesh adds edges but no surface.
  EXPECT_EQ(c.segments.size(), 18u);
  EXPECT_EQ(c.triangles.size(), 8u);
}

TEST(Dxf3dEntities, light_weight_polylines_close_without_a_zero_length_segment) {
  struct Case {
    const char* name;
    std::vector<std::array<double, 3>> vertices;  // x, y, bulge
    int flags;
    std::size_t segments;
  };
  // A bulge is the tangent of a quarter of the arc's angle, so 1 is a half circle, and 180 / 3.75
  // gives 48 segments. Where the last vertex repeats the first, the closing segment would have no
  // length and is left out, so both closed triangles give three.
  const Case cases[] = {
      {"open square side", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}, 0, 2},
      {"closed triangle", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}, 1, 3},
      {"closed, first vertex repeated", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 0, 0}}, 1, 3},
      {"half circle bulge", {{0, 0, 1}, {2, 0, 0}}, 0, 48},
  };
  for (const Case& k : cases) {
    DxfText d;
    d.pair(0, "LWPOLYLINE").integer(90, static_cast<long long>(k.vertices.size())).integer(70, k.flags).real(38, 4);
    for (const auto& v : k.vertices) d.real(10, v[0]).real(20, v[1]).real(42, v[2]);
    const DxfSceneContent c = walk_3d(entities(d.text));
    EXPECT_EQ(c.segments.size(), k.segments) << k.name;
    for (const auto& s : c.segments) {
      EXPECT_GT(distance(s.start, s.end), 1e-9) << k.name;
      EXPECT_EQ(s.start[2], 4) << k.name << ": the elevation";
    }
  }
}

// ---- block references in 3D ----

std::string block_section(const std::string& name, const std::string& body) {
  // The block lies on layer 0 with its base point at the origin, so an INSERT moves it by exactly
  // the insertion point. The body must end with a line break, because the end marker is appended
  // directly.
  return "0\nSECTION\n2\nBLOCKS\n0\nBLOCK\n8\n0\n2\n" + name + "\n70\n0\n10\n0\n20\n0\n30\n0\n" + body +
         "0\nENDBLK\n8\n0\n0\nENDSEC\n";
}

TEST(Dxf3dBlocks, the_z_scale_and_insertion_height_apply) {
  DxfText block, top;
  block.line({0, 0, 1}, {0, 0, 2});
  top.pair(0, "INSERT").pair(2, "Post").point(10, {3, 0, 5}).real(41, 1).real(42, 1).real(43, 2);
  const DxfSceneContent c = walk_3d(entities(top.text, block_section("Post", block.text)));
  ASSERT_EQ(c.segments.size(), 1u);
  // The block's heights are scaled first and then moved: 1 * 2 + 5 = 7 and 2 * 2 + 5 = 9.
  EXPECT_EQ(c.segments[0].start, (Vec3d{3, 0, 7}));
  EXPECT_EQ(c.segments[0].end, (Vec3d{3, 0, 9}));
}

TEST(Dxf3dBlocks, array_cells_follow_the_rotated_block_axes) {
  DxfText block, top;
  block.line({0, 0, 0}, {0, 0, 1});
  // This is an array of 3 columns and 2 rows, with the spacings of 10 and 4 set on the next line.
  // The spacings are measured along the block's axes, before the turn of 90 degrees.
  top.pair(0, "INSERT").pair(2, "Post").point(10, {3, 0, 5}).real(50, 90).integer(70, 3).integer(71, 2);
  top.real(44, 10).real(45, 4);
  const DxfSceneContent c = walk_3d(entities(top.text, block_section("Post", block.text)));
  ASSERT_EQ(c.segments.size(), 6u);
  for (int r = 0; r < 2; ++r) {
    for (int col = 0; col < 3; ++col) {
      // Turned a quarter: columns run along the parent's y axis, rows against its x axis.
      const Vec3d start = c.segments[static_cast<std::size_t>(3 * r + col)].start;
      // Cells come row by row, so the cell at row 1, column 2 is segment 5. Its offset (20, 4)
      // turns into (-4, 20), and with the insertion point (3, 0, 5) it starts at (-1, 20, 5).
      EXPECT_NEAR(start[0], 3 - 4.0 * r, 1e-9) << r << " " << col;
      EXPECT_NEAR(start[1], 10.0 * col, 1e-9) << r << " " << col;
      EXPECT_EQ(start[2], 5);
    }
  }
}

TEST(Dxf3dBlocks, an_inserts_material_and_by_block_colour_are_handed_down) {
  const std::string objects =
      "0\nSECTION\n2\nOBJECTS\n0\nMATERIAL\n5\n2A\n1\nSteel\n44\n0.75\n0\nENDSEC\n";
  DxfText block;
  // Colour 0 means ByBlock, so the face has no colour of its own and takes what the INSERT hands
  // down. The same block can then serve all three inserts.
  block.pair(0, "3DFACE").pair(8, "0").integer(62, 0);
  for (int i = 0; i < 4; ++i) block.point(10 + i, {double(i == 1 || i == 2), double(i >= 2), double(i)});
  // The 347 pair refers to the MATERIAL object by its handle 2A. This INSERT is also red, so the
  // check below shows that the material decides the surface and not just the colour.
  const std::string with_material = "0\nINSERT\n8\n0\n2\nB\n62\n1\n347\n2A\n10\n0\n20\n0\n30\n0\n";
  const std::string red = "0\nINSERT\n8\n0\n2\nB\n62\n1\n10\n0\n20\n0\n30\n0\n";
  const std::string by_layer = "0\nINSERT\n8\n0\n2\nB\n10\n0\n20\n0\n30\n0\n";
  // The face's two triangles name one material of the table.
  auto material = [&](const std::string& insert) {
    const std::string text = "0\nSECTION\n2\nTABLES\n0\nTABLE\n2\nLAYER\n0\nLAYER\n2\n0\n70\n0\n62\n7\n0\nENDTAB\n0\nENDSEC\n" +
                             block_section("B", block.text) + "0\nSECTION\n2\nENTITIES\n" + insert +
                             "0\nENDSEC\n" + objects + "0\nEOF\n";
    // A table with one entry also shows that the walk reuses the material for the second triangle
    // instead of storing it again.
    DxfSceneContent content = walk_3d(text);
    EXPECT_EQ(content.triangles.size(), 2u);
    EXPECT_EQ(content.triangle_materials.entries().size(), 1u);
    for (const SceneTriangle& t : content.triangles) EXPECT_EQ(t.material, 0u);
    return content.triangle_materials.entries().empty() ? SurfaceMaterial3d{} : content.triangle_materials.take()[0];
  };
  const SurfaceMaterial3d steel = material(with_material);
  EXPECT_FALSE(steel.is_default);
  // The roughness is one minus the gloss: 1 - 0.75 = 0.25.
  EXPECT_FLOAT_EQ(steel.roughness, 0.25f);  // from the MATERIAL object's gloss

  const SurfaceMaterial3d explicit_red = material(red);  // ByBlock inside a red INSERT: explicit
  EXPECT_FALSE(explicit_red.is_default);
  EXPECT_EQ(explicit_red.base_color, (Rgba8{255, 0, 0, 255}));

  // ByBlock inside a ByLayer INSERT on "0" colour 7
  EXPECT_TRUE(material(by_layer).is_default);
}

// ---- the scene: large polyfaces, bounds, decision, outlines ----

LargePolyface square_polyface(std::vector<std::array<std::int32_t, 4>> faces) {
  LargePolyface p;
  // Faces refer to these vertices by numbers starting at 1, with 0 for an unused slot and a minus
  // sign for a hidden edge, as in the polyface entities above.
  p.layer = "0";
  p.vertices = {{0, 0, 0}, {1, 0, 0}, {1, 1, 1}, {0, 1, 1}};
  p.faces = std::move(faces);
  return p;
}

TEST(DxfScene, large_polyface_faces) {
  struct Case {
    std::array<std::int32_t, 4> face;
    std::size_t triangles, segments;
  };
  const dxf::Drawing drawing = read(entities(""));
  const DxfConversionContext context = build_conversion_context(drawing, false);
  // A face with just two corners gives nothing at all. In the last case the quad still splits into
  // two triangles, while the minus on 2 hides the edge from 2 to 3 and leaves three of its four
  // edges.
  for (const Case& k : {Case{{1, 2, 0, 0}, 0, 0}, Case{{1, 2, 3, 0}, 1, 3}, Case{{1, -2, 3, 4}, 2, 3}}) {
    DxfSceneContent scene;
    ASSERT_TRUE(convert_large_polyface(square_polyface({k.face}), context, scene).ok());
    EXPECT_EQ(scene.triangles.size(), k.triangles) << k.face[1];
    EXPECT_EQ(scene.segments.size(), k.segments) << k.face[1];
  }
  DxfSceneContent shared;
  // Both faces run from 3 to 1, so that edge is stored once and five segments remain of six.
  ASSERT_TRUE(convert_large_polyface(square_polyface({{1, 2, 3, 0}, {3, 1, 4, 0}}), context, shared).ok());
  EXPECT_EQ(shared.segments.size(), 5u);

  DxfSceneContent out_of_range;
  // The polyface has four vertices. A number beyond them ends the conversion with an error instead
  // of dropping the face, and the message shows the number as the face gives it.
  auto failed = convert_large_polyface(square_polyface({{1, 2, 40001, 0}}), context, out_of_range);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "DXF polyface vertex index 40001 is out of range");
}

TEST(DxfScene, layer_materials) {
  const dxf::Drawing drawing = read(DxfText().layers({{"0", 7}, {"Red", 1}}).section("ENTITIES").end_section().eof().text);
  const DxfConversionContext context = build_conversion_context(drawing, false);
  // The layer is called "Red" and is asked for as "red", so the lookup has to ignore case.
  const SurfaceMaterial3d red = layer_mesh_material(context, "red");
  EXPECT_EQ(red.base_color, (Rgba8{255, 0, 0, 255}));
  EXPECT_FLOAT_EQ(red.roughness, 0.72f);
  EXPECT_FALSE(red.is_default);
  const SurfaceMaterial3d zero = layer_mesh_material(context, "0");
  EXPECT_TRUE(zero.is_default);
  EXPECT_EQ(zero.specular_color, (Rgba8{10, 10, 10, 255}));
}

TEST(DxfScene, the_3d_decision) {
  struct Case {
    const char* name;
    std::vector<std::pair<Point, Point>> lines;
    bool is_3d;
  };
  // What counts is the z extent relative to the drawing's size, not the height itself. 1 over
  // 1,000 units is far above the share of 1e-9 and makes a scene, while 1e-9 of 1e12 is 1000, so
  // an extent of 100 still counts as flat.
  const Case cases[] = {
      {"all at z 5", {{{0, 0, 5}, {10, 3, 5}}, {{2, 2, 5}, {1, 9, 5}}}, false},
      {"z 0 to 1 over 1,000 units", {{{0, 0, 0}, {1000, 0, 0}}, {{0, 0, 0}, {0, 0, 1}}}, true},
      {"1e12 wide, z extent 100", {{{0, 0, 0}, {1e12, 0, 0}}, {{0, 0, 0}, {0, 0, 100}}}, false},
  };
  for (const Case& k : cases) {
    DxfText d;
    for (const auto& [a, b] : k.lines) d.line(a, b);
    const ImportedContent content = load(entities(d.text));
    ASSERT_FALSE(content.failed()) << content.error;
    EXPECT_EQ(content.scene.has_value(), k.is_3d) << k.name;
    // Content comes either as a scene or as 2D items in these cases, so the items have to be empty
    // exactly when there is a scene.
    EXPECT_EQ(content.items.empty(), k.is_3d) << k.name;
    if (content.scene) {
      // One case of the table becomes a scene, so its bounds can stand here as constants. Another
      // 3D case would need its own expected values.
      EXPECT_EQ(content.scene->bounds.max, (Vec3d{1000, 0, 1})) << k.name;
      EXPECT_EQ(content.scene->segments.size(), 2u);
    }
  }
  // Circles and arcs: flat ones are decided without sampling them, others by their samples.
  struct ArcCase {
    const char* name;
    std::vector<std::string> entities;
    bool is_3d;
  };
  // Flat circles at different heights make a scene together, although each lies in its own plane.
  // The tilted circle has the extrusion direction (1, 0, 1), so its points differ in z.
  const ArcCase arcs[] = {
      {"circles at z 0 and 5", {"0\nCIRCLE\n10\n0\n20\n0\n30\n0\n40\n1\n", "0\nCIRCLE\n10\n9\n20\n0\n30\n5\n40\n1\n"}, true},
      {"circles at z 5", {"0\nCIRCLE\n10\n0\n20\n0\n30\n5\n40\n1\n", "0\nARC\n10\n9\n20\n0\n30\n5\n40\n1\n51\n90\n"}, false},
      {"a tilted circle", {"0\nCIRCLE\n10\n0\n20\n0\n30\n0\n40\n1\n210\n1\n220\n0\n230\n1\n"}, true},
      {"a flat circle and a rising line",
       {"0\nCIRCLE\n10\n0\n20\n0\n30\n0\n40\n1e12\n", "0\nLINE\n10\n0\n20\n0\n30\n0\n11\n0\n21\n0\n31\n100\n"},
       false},  // 2e12 wide: the z extent of 100 is below 1e-9 of it
  };
  for (const ArcCase& k : arcs) {
    std::string body;
    for (const std::string& e : k.entities) body += e;
    const ImportedContent content = load(entities(body));
    ASSERT_FALSE(content.failed()) << content.error;
    EXPECT_EQ(content.scene.has_value(), k.is_3d) << k.name;
  }
  // Content without segments or triangles has bounds of zero size at the origin.
  EXPECT_EQ(dxf_scene_bounds({}, {}), (Bounds3d{{0, 0, 0}, {0, 0, 0}}));
  // A second argument of 1 makes the answer 3D even for bounds without any extent.
  EXPECT_TRUE(dxf_scene_is_3d({{0, 0, 0}, {0, 0, 0}}, 1));
}

// The red quad gives 4 edges and 2 triangles. The blue face repeats its third corner, so it gives
// 3 edges and 1 triangle. The limit tests further down are built on these totals of 7 segments and
// 3 triangles, so changing a face here changes them too.
std::string two_coloured_faces() {
  DxfText d;
  d.layers({{"Red", 1}, {"Blue", 5}}).section("ENTITIES");
  d.face({{{0, 0, 0}, {4, 0, 0}, {4, 4, 2}, {0, 4, 2}}}, 0, "Red");
  d.face({{{5, 0, 0}, {9, 0, 0}, {7, 3, 3}, {7, 3, 3}}}, 0, "Blue");
  return d.end_section().eof().text;
}

TEST(DxfScene, faces_become_a_scene_or_outlines_in_drawing_only_loads) {
  const ImportedContent scene = load(two_coloured_faces());
  ASSERT_FALSE(scene.failed()) << scene.error;
  ASSERT_TRUE(scene.scene);
  EXPECT_TRUE(scene.items.empty());
  EXPECT_EQ(scene.scene->triangles.size(), 3u);
  EXPECT_EQ(scene.scene->segments.size(), 7u);
  EXPECT_EQ(scene.scene->bounds.max, (Vec3d{9, 4, 3}));

  // The same drawing loaded as a drawing only gives one item for each colour, holding the
  // triangles as closed outlines. The height is dropped, so the corner (4, 4, 2) becomes (4, 4).
  const ImportedContent outlines = load(two_coloured_faces(), true);
  ASSERT_FALSE(outlines.failed()) << outlines.error;
  EXPECT_FALSE(outlines.scene);
  ASSERT_EQ(outlines.items.size(), 2u);
  for (const auto& item : outlines.items) {
    // The faces are on the layers Red and Blue, but the outline items are named "0". The layers
    // show just through the stroke colour.
    EXPECT_EQ(item.name, "0");
    EXPECT_FALSE(item.style.fill);
    EXPECT_FALSE(item.style.stroke_width);
    ASSERT_TRUE(item.style.stroke);
  }
  EXPECT_EQ(*outlines.items[0].style.stroke, zm::Paint{zm::SolidPaint{zm::rgba_word(255, 0, 0, 255)}});
  ASSERT_EQ(outlines.items[0].geometry.size(), 2u);  // the red quad's two triangles
  const auto& first = std::get<zm::Polyline>(outlines.items[0].geometry[0]);
  EXPECT_EQ(first.points, (std::vector<zm::Point>{{0, 0}, {4, 0}, {4, 4}}));
  EXPECT_EQ(first.bulges, (std::vector<double>{0, 0, 0}));
  EXPECT_TRUE(first.closed);
  EXPECT_EQ(outlines.items[1].geometry.size(), 1u);
}

TEST(DxfScene, flat_drawings_with_nothing_2d_draw_the_scene_lines) {
  DxfText d;
  d.pair(0, "POINT").point(10, {0, 0, 0});
  d.face({{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {1, 1, 0}}}, 0);  // flat: 2D, and the 2D walk draws no 3DFACE
  const ImportedContent content = load(entities(d.text));
  ASSERT_FALSE(content.failed()) << content.error;
  EXPECT_FALSE(content.scene);
  // The face's last two corners coincide, which leaves three edges, and each becomes an item of
  // its own.
  ASSERT_EQ(content.items.size(), 3u);
  EXPECT_EQ(content.items[0].name, "0");
  EXPECT_EQ(std::get<zm::Line>(content.items[0].geometry[0]), (zm::Line{{0, 0}, {1, 0}}));
}

// ---- the decisions ----

// A polyface of `rows` × 200 vertices in a grid whose faces use vertex numbers up to `top`.
void grid_polyface(DxfText& d, int rows, std::int32_t top, std::string_view layer) {
  std::vector<Point> vertices;
  for (int r = 0; r < rows; ++r) {
    // The vertex at row r and column c has the number 200 * r + c + 1, so adding 200 to a number
    // gives the vertex one row up. The heights run from 0 to 6, which keeps the grid from being
    // flat.
    for (int c = 0; c < 200; ++c) vertices.push_back({double(c), double(r), double((r + c) % 7)});
  }
  std::vector<std::array<int, 4>> faces;
  // Each quad joins two neighbouring numbers with the two that are 200 higher, and the loop
  // condition keeps the highest of them at or below top. The triangle added after the loop uses
  // top itself, so the highest number used is exactly top.
  for (std::int32_t v = 1; v + 201 <= top; v += 37) faces.push_back({v, v + 1, v + 201, v + 200});
  faces.push_back({top - 201, top - 200, top, 0});
  d.polyface(vertices, faces, layer);
}

TEST(DxfDecisions, a_small_polyface_on_a_large_ones_layer_is_drawn) {
  DxfText d;
  d.section("ENTITIES");
  grid_polyface(d, 200, 39999, "P");  // 40,000 vertices
  d.polyface({{0, 0, 50}, {1, 0, 50}, {0, 1, 51}}, {{1, 2, 3, 0}}, "P");
  const std::string text = d.end_section().eof().text;

  auto kept = scan_large_polyfaces(text);
  ASSERT_TRUE(kept.ok()) << kept.error();
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0].max_index, 39999u);
  EXPECT_EQ((*kept)[0].vertices.size(), 40000u);
  // Both polyfaces are on layer P, so the layer can't tell them apart. The position can: the large
  // one is the first POLYLINE, counted from 0.
  EXPECT_EQ((*kept)[0].polyline_position, std::optional<std::size_t>(0));

  const ImportedContent content = load(text);
  ASSERT_FALSE(content.failed()) << content.error;
  ASSERT_TRUE(content.scene);
  const auto& triangles = content.scene->triangles;
  // The grid's heights stay below 7, so a triangle starting at z 50 can come just from the small
  // polyface.
  EXPECT_EQ(std::count_if(triangles.begin(), triangles.end(), [](const SceneTriangle& t) { return t.corners[0][2] == 50; }),
            1);
  // The large one is drawn once: from the scan, with the layer material.
  const std::size_t large_faces = (*kept)[0].faces.size();
  // Every face of the grid but the last is a quad with two triangles. The last face adds one and
  // the small polyface adds one. Drawing the grid a second time from its entity would nearly
  // double the sum.
  EXPECT_EQ(triangles.size(), 2 * (large_faces - 1) + 1 + 1);
  EXPECT_FLOAT_EQ(content.scene->material_of(triangles[0]).roughness, 0.72f);

  DxfText small_indices;
  small_indices.section("ENTITIES");
  // This grid has 40,000 vertices as well, but its faces use numbers up to 30,000. The scan leaves
  // it out, so the highest number in use decides and not the count of vertices.
  grid_polyface(small_indices, 200, 30000, "P");
  auto none = scan_large_polyfaces(small_indices.end_section().eof().text);
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_TRUE(none->empty());
}

TEST(DxfDecisions, a_binary_dxf_with_a_mesh_gives_the_scene_of_its_text_twin) {
  // Goes through the importer's entry for raw bytes, which has to recognise the text or binary
  // form by itself. Without a scene it records a failure and returns an empty one, and the size
  // checks below then stop the test before any indexing.
  auto scene_of = [](const std::string& name) {
    const std::string bytes = fixture(name);
    ImportedContent content = import_dxf_bytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), name);
    EXPECT_FALSE(content.failed()) << content.error;
    EXPECT_TRUE(content.scene) << name;
    if (content.scene) test_support::expect_valid_scene(*content.scene);
    return content.scene ? std::move(*content.scene) : Scene3d{};
  };
  const Scene3d text = scene_of("mesh_r2018.dxf");
  const Scene3d binary = scene_of("mesh_r2018_bin.dxf");
  // A cube has 6 faces of 2 triangles each. Its 12 edges would be 24 segments if each face drew
  // its own.
  EXPECT_EQ(text.triangles.size(), 12u);
  EXPECT_EQ(text.segments.size(), 12u);  // a cube's edges, each once
  ASSERT_EQ(binary.triangles.size(), text.triangles.size());
  ASSERT_EQ(binary.segments.size(), text.segments.size());
  for (std::size_t i = 0; i < text.triangles.size(); ++i) {
    EXPECT_EQ(binary.triangles[i].corners, text.triangles[i].corners) << i;
    EXPECT_EQ(binary.material_of(binary.triangles[i]).base_color, (Rgba8{255, 0, 0, 255})) << i;
  }
  for (std::size_t i = 0; i < text.segments.size(); ++i) {
    EXPECT_EQ(binary.segments[i].start, text.segments[i].start) << i;
    EXPECT_EQ(binary.segments[i].end, text.segments[i].end) << i;
  }
  EXPECT_EQ(binary.bounds, text.bounds);
}

TEST(DxfDecisions, the_scene_limits_end_the_import_with_their_texts) {
  DxfConversionOptions triangles;
  // The faces make three triangles, one more than allowed. The limits are inclusive: further down,
  // limits of exactly 3 and 7 let the same drawing through.
  triangles.scene_triangle_limit = 2;
  const ImportedContent over_triangles = load(two_coloured_faces(), false, triangles);
  ASSERT_TRUE(over_triangles.failed());
  EXPECT_EQ(over_triangles.error, "DXF 3D content exceeds the safety limit of 2 triangles");

  DxfConversionOptions segments;
  segments.scene_segment_limit = 6;
  const ImportedContent over_segments = load(two_coloured_faces(), false, segments);
  ASSERT_TRUE(over_segments.failed());
  EXPECT_EQ(over_segments.error, "DXF 3D content exceeds the safety limit of 6 line segments");
  // The limits bound what a result holds: a drawing-only load keeps the triangles for their
  // outlines but no segments, and a flat drawing of circles keeps none of its 3D content.
  EXPECT_FALSE(load(two_coloured_faces(), true, segments).failed());
  DxfText circles;
  // Three circles would be 3 * 97 = 291 segments in 3D, far over the limit of 6. The drawing is
  // flat and ends as three 2D items, so the limit doesn't apply to it.
  for (int i = 0; i < 3; ++i) circles.pair(0, "CIRCLE").point(10, {double(i), 0, 0}).real(40, 1);
  const ImportedContent flat = load(entities(circles.text), false, segments);
  ASSERT_FALSE(flat.failed()) << flat.error;
  EXPECT_EQ(flat.items.size(), 3u);

  DxfConversionOptions exactly;
  exactly.scene_triangle_limit = 3;
  exactly.scene_segment_limit = 7;
  EXPECT_FALSE(load(two_coloured_faces(), false, exactly).failed());
}

TEST(DxfDecisions, the_3d_walk_counts_block_cells_against_the_expansion_limit) {
  DxfText block, top;
  block.line({0, 0, 0}, {0, 0, 1});
  // 3000 columns by 3000 rows make 9,000,000 cells of one line each, nine times the limit set
  // below. The import has to end with the error and not with a cut-off array.
  top.pair(0, "INSERT").pair(2, "B").point(10, {0, 0, 0}).integer(70, 3000).integer(71, 3000).real(44, 1).real(45, 1);
  DxfConversionOptions options;
  options.expansion_limit = 1'000'000;
  const ImportedContent content = load(entities(top.text, block_section("B", block.text)), false, options);
  ASSERT_TRUE(content.failed());
  EXPECT_EQ(content.error, "DXF block expansion exceeds the safety limit of 1000000 entities");
}

}  // namespace
}  // namespace korvaine::document
