// korvaine-inspect against assimp on generated COLLADA, OBJ, STL, glTF and 3MF fixtures:
// triangle count, vertex count, line segments and the bounding box agree within 1 %. assimp
// keeps one vertex per face corner where a format has no shared vertices, so the vertex count
// is compared with assimp's reading after it joins identical vertices, as Korvaine welds them;
// STL facets and 3MF triangles keep three corners of their own in Korvaine (each carries its
// flat normal), so there the count is three per triangle.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <functional>
#include <set>
#include <sstream>

#include "tests/apps/korvaine/src/document/dae/dae_writer.h"
#include "tests/apps/korvaine/src/document/threemf/threemf_test_package.h"
#include "tests/formats/gltf/gltf_writer.h"
#include "tests/support/temp_folder.h"
#include "tests/tools/korvaine_inspect/inspect_geometry_figures.h"

namespace korvaine::inspect {
namespace {

namespace fs = std::filesystem;
using test_support::AxisMap;
using test_support::GeometryFigures;

// The vertices assimp's triangles use after it joins identical ones, counted per placed mesh.
std::uint64_t assimp_joined_vertices(const fs::path& path) {
  Assimp::Importer importer;
  // Triangulation turns polygons into faces of three indices, which the loop below relies on, and
  // joining lets corners with equal attributes share one index. The importer owns the scene, so
  // the pointers taken from it are valid only while importer lives.
  const aiScene* scene = importer.ReadFile(path.string(), aiProcess_Triangulate | aiProcess_JoinIdenticalVertices);
  // Zero stands for a failed read. The test gets here only after assimp_geometry has read the same
  // file, so a zero shows up as a vertex difference rather than as a read error.
  if (!scene || !scene->mRootNode) return 0;
  std::uint64_t vertices = 0;
  // Walks the node tree with a stack of its own instead of recursion. Counting per node rather
  // than per entry of mMeshes makes a mesh placed by two nodes count twice, as the cube in
  // dae_cubes must.
  std::vector<const aiNode*> nodes{scene->mRootNode};
  while (!nodes.empty()) {
    const aiNode* node = nodes.back();
    nodes.pop_back();
    for (unsigned k = 0; k < node->mNumMeshes; ++k) {
      const aiMesh& mesh = *scene->mMeshes[node->mMeshes[k]];
      // Indices are local to one mesh, so each placement starts with an empty set. Corners that
      // share a vertex collapse to one entry.
      std::set<unsigned> used;
      for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
        // Faces with two indices are line segments. Skipping them keeps points that only lines use
        // out of the count.
        if (mesh.mFaces[f].mNumIndices == 3) used.insert(mesh.mFaces[f].mIndices, mesh.mFaces[f].mIndices + 3);
      }
      vertices += used.size();
    }
    for (unsigned c = 0; c < node->mNumChildren; ++c) nodes.push_back(node->mChildren[c]);
  }
  return vertices;
}

// Chooses the vertex count expected of Korvaine. For the six facets of the STL pyramid,
// three_per_triangle expects 18, although the pyramid has only five distinct corner positions.
enum class VertexRule { joined, three_per_triangle };

// The unnamed namespace keeps this type apart from the different GeometryRow in
// inspect_assimp_geometry_test.cpp. The name becomes part of the test's name, so it must be unique
// and hold only letters, digits and underscores. The write function runs inside the test body,
// once the temporary folder exists.
struct GeometryRow {
  std::string name;
  std::function<fs::path(const test_support::TempFolder&)> write;
  AxisMap axes;  // assimp's axes onto Korvaine's
  VertexRule vertices = VertexRule::joined;
};

class AssimpFormatGeometry : public ::testing::TestWithParam<GeometryRow> {};

// Both programs read the same file here. The vertex count from assimp_geometry is replaced before
// the comparison, while the other figures stay as assimp gave them.
TEST_P(AssimpFormatGeometry, agrees_within_one_percent) {
  test_support::TempFolder folder;
  const fs::path file = GetParam().write(folder);
  std::string error;
  auto theirs = test_support::assimp_geometry(file, GetParam().axes, &error);
  ASSERT_TRUE(theirs) << error;
  // Two empty readings would agree with each other, so a fixture in which assimp finds neither
  // triangles nor segments fails here.
  ASSERT_GT(theirs->triangles + theirs->segments, 0u);
  theirs->vertices = GetParam().vertices == VertexRule::joined ? assimp_joined_vertices(file) : 3 * theirs->triangles;
  // An empty string means agreement. Otherwise the returned text names the differences in the
  // failure message.
  EXPECT_EQ(test_support::geometry_differences(inspect_geometry_figures(file), *theirs), "");
}

// ---- COLLADA ---------------------------------------------------------------------------------

fs::path dae_cubes(const test_support::TempFolder& folder) {
  test_support::DaeWriter writer;
  writer.geometries.push_back(test_support::cube_geometry("cube"));
  // COLLADA composes transforms in the order written, so points are turned first and moved second:
  // (1, 0, 0) turns 30 degrees to about (0.866, 0.5, 0) and lands at (3.866, -0.5, 2).
  writer.nodes.push_back("<node id=\"a\"><translate>3 -1 2</translate><rotate>0 0 1 30</rotate>" +
                         test_support::instance_geometry("cube") + "</node>");
  // The three scale factors differ, so a swapped axis changes the bounding box.
  writer.nodes.push_back("<node id=\"b\"><scale>2 1 0.5</scale>" + test_support::instance_geometry("cube") + "</node>");
  return folder.text_file("cubes.dae", writer.text());
}

// A textured quad in a Y-up file with a centimetre unit: two triangles over five UV corners.
fs::path dae_textured_y_up(const test_support::TempFolder& folder) {
  test_support::DaeWriter writer;
  // Positions and translations below are in centimetres: the quad's width of 100 is one metre, and
  // the node's move of 10 20 30 is 0.1, 0.2 and 0.3 metres.
  writer.asset = "<asset><unit meter=\"0.01\"/><up_axis>Y_UP</up_axis></asset>";
  // The index list holds pairs of position and UV. Position 0 occurs with UV 0 in the first
  // triangle and UV 4 in the second, so the pairs 0/0, 1/1, 2/2, 0/4 and 3/3 make five joined
  // vertices from four positions.
  writer.geometries.push_back(test_support::mesh_geometry(
      "g", {0, 0, 0, 100, 0, 0, 100, 50, 0, 0, 50, 20},
      test_support::float_source("uv", {0, 0, 1, 0, 1, 1, 0, 1, 0.5, 0.5}, 2, {"S", "T"}) + "<triangles count=\"2\">" +
          test_support::vertex_input("g") +
          "<input semantic=\"TEXCOORD\" source=\"#uv\" offset=\"1\" set=\"0\"/><p>0 0 1 1 2 2 0 4 2 2 3 3</p></triangles>"));
  writer.nodes.push_back("<node id=\"n\"><translate>10 20 30</translate>" + test_support::instance_geometry("g") +
                         "</node>");
  return folder.text_file("textured.dae", writer.text());
}

// Polygons of 4 and 5 corners, a triangle fan and lines.
fs::path dae_polygons_and_lines(const test_support::TempFolder& folder) {
  test_support::DaeWriter writer;
  // The quad gives two triangles and the pentagon three, five in all over points 0 to 4. Point 5
  // is used only by the two lines: it raises the bounding box to z = 5 but must not enter the
  // triangles' vertex count.
  writer.geometries.push_back(test_support::mesh_geometry(
      "p", {0, 0, 0, 2, 0, 0, 3, 1, 0, 2, 2, 0, 0, 2, 0, 0, 0, 5},
      "<polylist count=\"2\">" + test_support::vertex_input("p") +
          "<vcount>4 5</vcount><p>0 1 3 4 0 1 2 3 4</p></polylist><lines count=\"2\">" + test_support::vertex_input("p") +
          "<p>0 5 2 5</p></lines>"));
  writer.nodes.push_back("<node id=\"n\">" + test_support::instance_geometry("p") + "</node>");
  return folder.text_file("polygons.dae", writer.text());
}

// ---- OBJ, STL --------------------------------------------------------------------------------

fs::path obj_cube_and_pentagon(const test_support::TempFolder& folder) {
  // OBJ indices start at 1 and run on across objects, so the pentagon uses 9 to 13. Six quads and
  // one pentagon make 12 + 3 = 15 triangles over 13 positions.
  return folder.text_file("shapes.obj",
                          "o cube\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 0 0 1\nv 1 0 1\nv 1 1 1\nv 0 1 1\n"
                          "f 1 4 3 2\nf 5 6 7 8\nf 1 2 6 5\nf 2 3 7 6\nf 3 4 8 7\nf 4 1 5 8\n"
                          "o pentagon\nv 3 0 0\nv 5 0 0\nv 6 1 0\nv 4 2 0\nv 2.5 1 0\nf 9 10 11 12 13\n");
}

fs::path stl_ascii_pyramid(const test_support::TempFolder& folder) {
  std::string text = "solid pyramid\n";
  const double corners[5][3] = {{0, 0, 0}, {4, 0, 0}, {4, 4, 0}, {0, 4, 0}, {2, 2, 3}};
  // Two triangles for the square base and four for the sides, wound so that their right-hand
  // normals point outwards. The order matters because the facet normals are written as zero and
  // carry no direction.
  const int faces[6][3] = {{0, 2, 1}, {0, 3, 2}, {0, 1, 4}, {1, 2, 4}, {2, 3, 4}, {3, 0, 4}};
  for (const auto& f : faces) {
    text += "facet normal 0 0 0\nouter loop\n";
    for (int k : f) {
      text += "vertex " + std::to_string(corners[k][0]) + " " + std::to_string(corners[k][1]) + " " +
              std::to_string(corners[k][2]) + "\n";
    }
    text += "endloop\nendfacet\n";
  }
  return folder.text_file("pyramid.stl", text + "endsolid pyramid\n");
}

// ---- glTF, 3MF -------------------------------------------------------------------------------

// An indexed box under a moved and turned parent node.
fs::path gltf_box_in_parent(const test_support::TempFolder& folder) {
  gltf::testing::GltfWriter w;
  const std::vector<float> corners{0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0, 2, 1, 0, 2, 1, 1, 2, 0, 1, 2};
  // Twelve triangles share the eight corners, so the joined count stays at 8 instead of 36.
  const std::vector<std::uint32_t> indices{0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4,
                                           1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6, 3, 0, 4, 3, 4, 7};
  nlohmann::json primitive;
  // In glTF, 5126 means 32-bit floats and 5125 below means 32-bit unsigned integers. They must
  // match the element types of the two vectors.
  primitive["attributes"]["POSITION"] = w.add_data(corners, 5126, "VEC3", 3);
  primitive["indices"] = w.add_data(indices, 5125, "SCALAR", 1);
  const std::uint32_t mesh = w.push("meshes", {{"primitives", {primitive}}});
  // The child is pushed before its parent because the parent refers to it by the index that push
  // returns.
  const std::uint32_t child = w.push("nodes", {{"mesh", mesh}, {"translation", {0.5, 0, 0}}});
  // The quaternion is x, y, z, w and turns 45 degrees about y. The box corner at its origin moves
  // to (0.5, 0, 0) in the child, turns to about (0.354, 0, -0.354), and ends at (2.354, 3,
  // -1.354).
  const std::uint32_t parent = w.push(
      "nodes", {{"children", {child}}, {"translation", {2, 3, -1}}, {"rotation", {0, 0.38268343, 0, 0.92387953}}});
  w.push("scenes", {{"nodes", {parent}}});
  w.root["scene"] = 0;
  return folder.file("box.glb", w.glb());
}

fs::path threemf_cube_twice(const test_support::TempFolder& folder) {
  const std::string cube = "<object id='1' type='model'>" +
                           test_support::mesh_xml(test_support::cube_vertices(), test_support::cube_triangles()) +
                           "</object>";
  // A 3MF transform lists twelve numbers, the last three being the translation. The first item
  // moves the cube by 5 in x; the second doubles it and then lifts it by 3, taking (1, 1, 1) to
  // (2, 2, 5).
  return test_support::write_package(
      folder,
      test_support::model_xml(cube, "<item objectid='1' transform='1 0 0 0 1 0 0 0 1 5 0 0'/>"
                                    "<item objectid='1' transform='2 0 0 0 2 0 0 0 2 0 0 3'/>"),
      {}, "cubes.3mf");
}

// The STL and 3MF rows pass an empty axis map and ask for three vertices per triangle; the others
// take the Y-up map and the default joined rule.
INSTANTIATE_TEST_SUITE_P(
    Formats, AssimpFormatGeometry,
    ::testing::Values(GeometryRow{"dae_cubes", dae_cubes, test_support::y_up_to_z_up},
                      GeometryRow{"dae_textured_y_up", dae_textured_y_up, test_support::y_up_to_z_up},
                      GeometryRow{"dae_polygons_and_lines", dae_polygons_and_lines, test_support::y_up_to_z_up},
                      GeometryRow{"obj_cube_and_pentagon", obj_cube_and_pentagon, test_support::y_up_to_z_up},
                      GeometryRow{"stl_ascii_pyramid", stl_ascii_pyramid, {}, VertexRule::three_per_triangle},
                      GeometryRow{"gltf_box_in_parent", gltf_box_in_parent, test_support::y_up_to_z_up},
                      GeometryRow{"threemf_cube_twice", threemf_cube_twice, {}, VertexRule::three_per_triangle}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korvaine::inspect
