// COLLADA geometry: source access, input and corner resolution, welding, the primitive kinds,
// texture coordinates and the file-wide limits.
#include "tests/apps/korvaine/src/document/dae/dae_test_support.h"

namespace korvaine::document {
namespace {

using test_support::DaeWriter;
using test_support::TempFolder;

// The geometry must have the id "g", which is what each node instances. Every instance adds its
// own meshes to the scene, so `instances` multiplies what is counted against `limits`.
ImportedContent import_geometry(const TempFolder& folder, const std::string& geometry, int instances = 1,
                                const dae::DaeLimits& limits = {}) {
  DaeWriter writer;
  writer.geometries.push_back(geometry);
  for (int i = 0; i < instances; ++i) {
    writer.nodes.push_back("<node id=\"n" + std::to_string(i) + "\">" + test_support::instance_geometry("g") + "</node>");
  }
  return test_support::import_dae(folder, writer, limits);
}

const std::string quad = "0 0 0 1 0 0 1 1 0 0 1 0";

// Each cube corner is shared by three faces. With positions as the only input the faces use the
// same eight vertices, and six quads split into two triangles each make 12.
TEST(DaeGeometry, cube_polylist_welds_shared_positions) {
  TempFolder folder;
  const ImportedContent content = import_geometry(folder, test_support::cube_geometry("g"));
  ASSERT_FALSE(content.failed()) << content.error;
  ASSERT_EQ(content.scene->meshes.size(), 1u);
  const Mesh3d& mesh = content.scene->meshes[0];
  EXPECT_EQ(mesh.positions.size(), 8u * 3);
  EXPECT_EQ(mesh.indices.size(), 12u * 3);
  EXPECT_TRUE(mesh.double_sided);
  EXPECT_TRUE(mesh.normals.empty());
  EXPECT_TRUE(mesh.texcoords.empty());
}

TEST(DaeGeometry, per_corner_texture_coordinates_make_one_vertex_per_pair) {
  TempFolder folder;
  // Each of the six faces uses its own four texture coordinates: 24 distinct pairs.
  std::string p;
  const int faces[6][4] = {{0, 3, 2, 1}, {4, 5, 6, 7}, {0, 1, 5, 4}, {1, 2, 6, 5}, {2, 3, 7, 6}, {3, 0, 4, 7}};
  for (int f = 0; f < 6; ++f) {
    // Each corner is written as a position index followed by a texture coordinate index, matching
    // the offsets 0 and 1 of the two inputs.
    for (int k = 0; k < 4; ++k) p += std::to_string(faces[f][k]) + " " + std::to_string(f * 4 + k) + " ";
  }
  std::vector<double> uvs;
  // All 24 coordinates have the same value, so comparing values would leave only eight vertices.
  // Getting 24 shows that corners are joined by their pair of indices.
  for (int i = 0; i < 24; ++i) uvs.insert(uvs.end(), {0.25, 0.25});
  const ImportedContent content = import_geometry(
      folder, test_support::mesh_geometry("g", test_support::cube_positions(),
                                          test_support::float_source("uv", uvs, 2, {"S", "T"}) + "<polylist count=\"6\">" +
                                              test_support::vertex_input("g") +
                                              "<input semantic=\"TEXCOORD\" source=\"#uv\" offset=\"1\"/>"
                                              "<vcount>4 4 4 4 4 4</vcount><p>" + p + "</p></polylist>"));
  ASSERT_FALSE(content.failed()) << content.error;
  const Mesh3d& mesh = content.scene->meshes.at(0);
  EXPECT_EQ(mesh.positions.size(), 24u * 3);
  EXPECT_EQ(mesh.indices.size(), 12u * 3);
  ASSERT_EQ(mesh.texcoords.size(), 24u * 2);
  EXPECT_EQ(mesh.texcoords[0], 0.25);
  EXPECT_EQ(mesh.texcoords[1], 0.75);  // t flipped
}

TEST(DaeGeometry, primitive_kinds_give_their_meshes) {
  // One row holds a primitive and the meshes it should become; the same five positions serve every
  // row.
  struct Case {
    const char* name;
    std::string primitive;
    // One entry for each expected mesh, in scene order. An empty list means that nothing drawable
    // is left and the import fails.
    std::vector<std::size_t> triangles_per_mesh;
    std::vector<std::uint32_t> first_mesh_indices;  // empty: not checked
  };
  // The shared VERTEX input comes first in each primitive, so the index lists contain position
  // indices only.
  const std::string v = test_support::vertex_input("g");
  // The two-corner polygon still uses up its indices 0 and 1; without that the next polygon would
  // start at the wrong place. A fan 0 1 2 3 gives the triangles (0, 1, 2) and (0, 2, 3) in one
  // mesh, while a strip of five indices gives three triangles, each in a mesh of its own.
  const Case cases[] = {
      {"polylist with a two-corner polygon skipped", "<polylist count=\"3\">" + v + "<vcount>2 3 3</vcount><p>0 1 0 1 2 0 2 3</p></polylist>",
       {2}, {0, 1, 2, 0, 2, 3}},
      {"triangles", "<triangles count=\"2\">" + v + "<p>0 1 2 0 2 3</p></triangles>", {2}, {}},
      {"triangles without p", "<triangles count=\"2\">" + v + "</triangles>", {}, {}},
      {"polygons: one mesh per p", "<polygons count=\"2\">" + v + "<p>0 1 2 3</p><p>0 1 2</p></polygons>", {2, 1}, {}},
      {"trifans: one mesh per fan", "<trifans count=\"1\">" + v + "<p>0 1 2 3</p></trifans>", {2}, {}},
      {"tristrips: one mesh per strip triangle, odd ones swapped", "<tristrips count=\"1\">" + v + "<p>0 1 2 3 4</p></tristrips>",
       {1, 1, 1}, {}},
  };
  TempFolder folder;
  for (const Case& c : cases) {
    const ImportedContent content =
        import_geometry(folder, test_support::mesh_geometry("g", {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0, 2, 0}, c.primitive));
    // Missing indices are not an error in themselves; the import fails because no geometry
    // remains.
    if (c.triangles_per_mesh.empty()) {
      EXPECT_EQ(content.error, "COLLADA contains no supported polygon or line geometry") << c.name;
      continue;
    }
    ASSERT_FALSE(content.failed()) << c.name << ": " << content.error;
    ASSERT_EQ(content.scene->meshes.size(), c.triangles_per_mesh.size()) << c.name;
    for (std::size_t i = 0; i < c.triangles_per_mesh.size(); ++i) {
      EXPECT_EQ(content.scene->meshes[i].indices.size(), 3 * c.triangles_per_mesh[i]) << c.name << " mesh " << i;
    }
    if (!c.first_mesh_indices.empty()) {
      EXPECT_EQ(content.scene->meshes[0].indices, c.first_mesh_indices) << c.name;
    }
  }
}

// Taken in strip order, the middle triangle (1, 2, 3) would run clockwise while its neighbours (0,
// 1, 2) and (2, 3, 4) run counter-clockwise. Swapping its first two corners makes all three face
// the same way.
TEST(DaeGeometry, tristrip_middle_triangle_swaps_its_first_corners) {
  TempFolder folder;
  const ImportedContent content = import_geometry(
      folder, test_support::mesh_geometry("g", {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0, 0, 2, 0},
                                          "<tristrips count=\"1\">" + test_support::vertex_input("g") +
                                              "<p>0 1 2 3 4</p></tristrips>"));
  ASSERT_FALSE(content.failed()) << content.error;
  ASSERT_EQ(content.scene->meshes.size(), 3u);
  // The middle strip triangle is (2, 1, 3): its first vertex is source position 2, (0, 1, 0).
  const Mesh3d& middle = content.scene->meshes[1];
  // Six numbers are the first two vertices, enough to show the swap: source position 2, then
  // source position 1.
  EXPECT_EQ((std::vector<double>(middle.positions.begin(), middle.positions.begin() + 6)),
            (std::vector<double>{0, 1, 0, 1, 0, 0}));
}

// Each row has one fault and expects the exact text, so a check that begins to fire earlier than
// the intended one is noticed.
TEST(DaeGeometry, failing_geometry_gives_its_text) {
  struct Case {
    const char* name;
    std::string geometry;
    std::string expected;
  };
  const std::string v = test_support::vertex_input("g");
  // The position source must have the id "p", which the vertices element refers to. The geometry
  // is named because the message about polygon holes quotes that name.
  auto with_positions = [](const std::string& positions_source, const std::string& primitive) {
    return "<geometry id=\"g\" name=\"holed\"><mesh>" + positions_source +
           "<vertices id=\"g-verts\"><input semantic=\"POSITION\" source=\"#p\"/></vertices>" + primitive + "</mesh></geometry>";
  };
  // A sound triangle, so that in the rows using it the fault lies in the vertices or their source.
  const std::string triangle = "<triangles count=\"1\">" + v + "<p>0 1 2</p></triangles>";
  // Two triangles need six indices and only three are given. With three positions the highest
  // valid index is 2, so 3 is out of bounds. The accessor that claims 2^31 elements has data for
  // just one, so the source ends before the second corner can be read.
  const Case cases[] = {
      {"count beyond p", test_support::mesh_geometry("g", {0, 0, 0, 1, 0, 0, 0, 1, 0},
                                                     "<triangles count=\"2\">" + v + "<p>0 1 2</p></triangles>"),
       "COLLADA position index is missing"},
      {"index out of bounds", test_support::mesh_geometry("g", {0, 0, 0, 1, 0, 0, 0, 1, 0},
                                                          "<triangles count=\"1\">" + v + "<p>0 1 3</p></triangles>"),
       "COLLADA position index is out of bounds"},
      {"stride 2 without params", with_positions(test_support::float_source("p", {0, 0, 1, 0, 0, 1}, 2, {}), triangle),
       "COLLADA source has no Z component"},
      {"accessor count far beyond the array",
       with_positions(test_support::float_source("p", {0, 0, 0}, 3, {"X", "Y", "Z"}, 1ull << 31), triangle),
       "COLLADA position source ends prematurely"},
      {"name array for positions", with_positions(test_support::name_source("p", {"a", "b", "c"}, "X"), triangle),
       "COLLADA position source is not a float array"},
      {"source without array", with_positions("<source id=\"p\"/>", triangle), "COLLADA position source has no data array"},
      {"missing source", with_positions("", triangle), "COLLADA source #p was not found"},
      {"no VERTEX input", test_support::mesh_geometry("g", {0, 0, 0}, "<triangles count=\"1\"><p>0 0 0</p></triangles>"),
       "COLLADA primitive has no VERTEX input"},
      {"no vertices", "<geometry id=\"g\"><mesh>" + triangle + "</mesh></geometry>", "COLLADA mesh has no vertices"},
      {"polygon holes", with_positions(test_support::positions_source("p", {0, 0, 0, 1, 0, 0, 0, 1, 0}),
                                       "<polygons count=\"1\">" + v + "<ph><p>0 1 2</p><h>0 1 2</h></ph></polygons>"),
       "COLLADA mesh holed contains polygon holes, which are not supported"},
  };
  TempFolder folder;
  for (const Case& c : cases) EXPECT_EQ(import_geometry(folder, c.geometry).error, c.expected) << c.name;
}

// The param names decide which column is which, not their order: with Y, X, Z the first row 1 2 3
// is the point (2, 1, 3).
TEST(DaeGeometry, position_params_choose_their_columns) {
  TempFolder folder;
  const ImportedContent content = import_geometry(
      folder, "<geometry id=\"g\"><mesh>" + test_support::float_source("p", {1, 2, 3, 4, 5, 6, 7, 8, 9}, 3, {"Y", "X", "Z"}) +
                  "<vertices id=\"g-verts\"><input semantic=\"POSITION\" source=\"#p\"/></vertices><triangles count=\"1\">" +
                  test_support::vertex_input("g") + "<p>0 1 2</p></triangles></mesh></geometry>");
  ASSERT_FALSE(content.failed()) << content.error;
  const Mesh3d& mesh = content.scene->meshes.at(0);
  EXPECT_EQ((std::vector<double>(mesh.positions.begin(), mesh.positions.begin() + 3)), (std::vector<double>{2, 1, 3}));
}

TEST(DaeGeometry, vertex_limit_is_summed_over_every_mesh_and_lines_never_count) {
  TempFolder folder;
  const std::string triangle = test_support::mesh_geometry(
      "g", {0, 0, 0, 1, 0, 0, 0, 1, 0}, "<triangles count=\"1\">" + test_support::vertex_input("g") + "<p>0 1 2</p></triangles>");
  // Five instances of three vertices: 15 is accepted at a limit of 15, 16 fails at 14.
  EXPECT_FALSE(import_geometry(folder, triangle, 5, {.vertices = 15, .triangles = 5}).failed());
  // The triangle limit is set well above the five used, so the vertex limit is the one that trips.
  EXPECT_EQ(import_geometry(folder, triangle, 5, {.vertices = 14, .triangles = 100}).error,
            "COLLADA vertex count exceeds the safety limit of 14");
  // Here the vertices have room to spare, and five triangles meet a limit of four.
  EXPECT_EQ(import_geometry(folder, triangle, 5, {.vertices = 100, .triangles = 4}).error,
            "COLLADA triangle count exceeds the safety limit of 4");
  // Five segments have ten end points between them and still pass with a limit of one vertex.
  EXPECT_FALSE(import_geometry(folder, test_support::segment_geometry("g"), 5, {.vertices = 1, .triangles = 1}).failed());
}

}  // namespace
}  // namespace korvaine::document

namespace korvaine::document {
namespace {

TEST(DaeGeometry, faces_that_cannot_be_triangulated_are_left_out_and_reported) {
  test_support::TempFolder folder;
  test_support::DaeWriter writer;
  // A triangle and a self-intersecting pentagon, twice over in one polylist and once more in a
  // second geometry.
  const std::vector<double> points{0, 2, 0, 3, 2, 0, 3, 1, 0, 2, 0, 0, 2, 4, 0};
  // In the pentagon the edge from (2, 0) to (2, 4) crosses the edge from (0, 2) to (3, 2) at (2,
  // 2), so it has no valid triangulation. The first geometry holds it twice and has a name; the
  // second holds it once and has an empty name, so that its message falls back to the id.
  for (const char* id : {"crossed", "again"}) {
    const bool twice = std::string(id) == "crossed";
    writer.geometries.push_back(test_support::mesh_geometry(
        id, points,
        std::string("<polylist count=\"") + (twice ? "3" : "2") + "\">" + test_support::vertex_input(id) + "<vcount>3 5" +
            (twice ? " 5" : "") + "</vcount><p>0 1 2 0 1 2 3 4" + (twice ? " 0 1 2 3 4" : "") + "</p></polylist>",
        twice ? "Crossed" : ""));
    writer.nodes.push_back(std::string("<node id=\"n-") + id + "\">" + test_support::instance_geometry(id) + "</node>");
  }
  const ImportedContent content = test_support::import_dae(folder, writer);
  ASSERT_FALSE(content.failed()) << content.error;
  // A face that is left out does not take its mesh with it: both geometries still give one.
  ASSERT_EQ(content.scene->meshes.size(), 2u);
  EXPECT_EQ(content.scene->meshes[0].indices.size(), 3u);  // the triangle stays
  // Faces are counted for each geometry and reported in a single line, with the wording adjusted
  // for one face or several.
  EXPECT_EQ(content.diagnostics,
            (std::vector<std::string>{"COLLADA mesh Crossed: 2 faces could not be triangulated and were left out",
                                      "COLLADA mesh again: 1 face could not be triangulated and was left out"}));
}

}  // namespace
}  // namespace korvaine::document
