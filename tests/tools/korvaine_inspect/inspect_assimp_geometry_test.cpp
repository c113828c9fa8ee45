// korvaine-inspect against assimp on the project's generated fixtures: triangle count, the
// vertices the triangles use, line segments and the bounding box agree within 1 %. One row per
// fixture; a row names the file Korvaine reads and the file assimp reads (the same scene, in an
// encoding assimp reads where it lacks one, such as FBX 6.1 or big-endian files), and how assimp's
// axes map onto Korvaine's. Rows of other formats join the same table.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/formats/fbx/fbx_test_writer.h"
#include "tests/support/temp_folder.h"
#include "tests/tools/korvaine_inspect/inspect_geometry_figures.h"

namespace korvaine::inspect {
namespace {

namespace fs = std::filesystem;
using test_support::AxisMap;
using test_support::GeometryFigures;
using namespace test_support::fbx_writer;

// The two paths must describe the same geometry, since nothing but the figures read from them is
// compared. Where assimp reads the tested encoding itself, both name one file.
struct Files {
  fs::path ours;
  fs::path peer;
};

// The writer is stored as a function and called in the test body, because it needs that test's own
// temporary folder. It returns the paths for both readers at once.
struct GeometryRow {
  std::string name;
  std::function<Files(const test_support::TempFolder&)> write;
  AxisMap axes;  // assimp's axes onto Korvaine's
};

class AssimpGeometry : public ::testing::TestWithParam<GeometryRow> {};

// Each side reads its own path, and the axis map is applied to assimp's side alone. Unlike the
// test for the other formats, this one compares the vertex count from assimp_geometry as it comes.
TEST_P(AssimpGeometry, agrees_within_one_percent) {
  test_support::TempFolder folder;
  const Files files = GetParam().write(folder);
  std::string error;
  const auto theirs = test_support::assimp_geometry(files.peer, GetParam().axes, &error);
  ASSERT_TRUE(theirs) << error;
  // Segments are part of the sum because the loose-edge rows have no triangles. The check keeps
  // two empty readings from passing as equal.
  ASSERT_GT(theirs->triangles + theirs->segments, 0u);
  const GeometryFigures ours = inspect_geometry_figures(files.ours);
  EXPECT_EQ(test_support::geometry_differences(ours, *theirs), "");
}

// ---- FBX rows --------------------------------------------------------------------------------

// A moved, turned and scaled parent with a cube of two materials and a hexagon fan under it, and
// a second cube beside them.
SceneWriter fbx_scene(std::uint32_t version, bool z_up) {
  SceneWriter w;
  w.version = version;
  // The comma operators put all three assignments under the one condition. They change only the
  // declared axes, not the coordinates, so the z_up row needs a different axis map from the
  // others.
  if (z_up) w.up_axis = 2, w.front_axis = 1, w.front_sign = -1;
  // Parent id 0 places a model at the root. The children below pass the id returned here and so
  // inherit this move, turn and scale, which means the parent has to be added first.
  const std::int64_t parent = w.add_model(
      "Parent", 0,
      {vector_property("Lcl Translation", 3, -2, 7), vector_property("Lcl Rotation", 20, 35, -10),
       vector_property("Lcl Scaling", 1.5, 1.5, 1.5)},
      "Null");
  const std::int64_t cube =
      w.add_model("Cube", parent, {vector_property("Lcl Translation", 0, 4, 0)});
  MeshData mesh = cube_mesh();
  // One material index per cube face, alternating between the two. An index counts the materials
  // in the order they are added to the model, so 0 is Red and 1 is Blue; swapping the add_material
  // calls would swap the colours.
  mesh.materials = {0, 1, 0, 1, 0, 1};
  w.add_mesh(cube, mesh);
  w.add_material(cube, "Red", {color_property("DiffuseColor", 0.8, 0.2, 0.2)});
  w.add_material(cube, "Blue", {color_property("DiffuseColor", 0.1, 0.2, 0.9)});
  MeshData hexagon;
  for (int k = 0; k < 6; ++k) {
    // Corners lie 60 degrees apart on a circle of radius 2 in the xz plane; k = 1 gives about (1,
    // 0, 1.732).
    hexagon.vertices.insert(hexagon.vertices.end(),
                            {std::cos(k * M_PI / 3) * 2, 0.0, std::sin(k * M_PI / 3) * 2});
    // FBX marks the end of a polygon by storing its last index as the bitwise complement. The list
    // becomes 0, 1, 2, 3, 4, -6: one polygon of six corners, which makes four triangles.
    hexagon.polygon.push_back(k == 5 ? ~k : k);
  }
  w.add_mesh(w.add_model("Hexagon", parent, {vector_property("Lcl Translation", -3, 0, 1)}),
             hexagon);
  // This cube hangs at the root, so the parent's transform must not reach it. A reader that
  // applied it anyway would give another bounding box.
  w.add_mesh(w.add_model("Side", 0, {vector_property("Lcl Translation", -6, 1, 0)}), cube_mesh());
  return w;
}

// For encodings that both programs read: the file is written once and its path is handed to each.
Files same_file(fs::path path) {
  return {path, path};
}

// Korvaine reads `ours`; assimp reads the plain 7.4 binary of the same scene.
std::function<Files(const test_support::TempFolder&)> fbx_against_7400(
    std::function<std::vector<std::uint8_t>(const SceneWriter&)> ours, std::uint32_t version) {
  // Captured by value, since the lambda runs long after this function has returned and its
  // parameters are gone.
  return [ours, version](const test_support::TempFolder& folder) {
    // The version applies to our file only; the peer stays at 7400. Both come from the same scene
    // call with z_up false, so they differ in encoding and not in geometry. The separate file
    // names keep the second write from replacing the first.
    const fs::path path = folder.file("ours.fbx", ours(fbx_scene(version, false)));
    return Files{path, folder.file("peer.fbx", fbx_scene(7400, false).binary())};
  };
}

// Converting char to an unsigned byte keeps the bit pattern, so text beyond ASCII passes through
// unchanged too.
std::vector<std::uint8_t> bytes_of(const std::string& text) {
  return {text.begin(), text.end()};
}

// A circle of 256 loose edges (two-corner faces) as one modeller writes them: with the edge
// list, per-vertex normals through an index and per-edge smoothing.
std::vector<std::uint8_t> loose_edge_circle(bool ascii) {
  SceneWriter w;
  const std::int64_t model =
      w.add_model("Circle", 0, {vector_property("Lcl Translation", 0, 0, 2)});
  MeshData circle;
  for (int k = 0; k < 256; ++k) {
    // The angle is k / 256 of a full turn at radius 3, so k = 64 lies at about (0, 3, 0).
    circle.vertices.insert(circle.vertices.end(),
                           {std::cos(k * M_PI / 128) * 3, std::sin(k * M_PI / 128) * 3, 0.0});
    // Each edge is a polygon of two corners, the second complemented to end it: k = 0 stores 0,
    // -2. The modulo closes the circle, so k = 255 stores 255, -1, where -1 is the complement of
    // index 0.
    circle.polygon.insert(circle.polygon.end(), {k, ~((k + 1) % 256)});
  }
  const std::int64_t geometry = w.add_mesh(model, circle);
  for (Node& n : w.objects().children) {
    // Finds the geometry by the id that add_mesh returned. This relies on each object node holding
    // its 64-bit id as its first value; std::get throws for any other type.
    if (std::get<std::int64_t>(n.values[0]) != geometry) continue;
    std::vector<std::int32_t> edges, smooth(256, 1), normal_index;
    std::vector<double> normals;
    // An entry in Edges is the position in the polygon list where that edge starts. Two corners
    // per polygon put edge k at 2 * k, from 0 up to 510. The normal index maps each vertex to the
    // normal of the same number.
    for (int k = 0; k < 256; ++k) edges.push_back(2 * k), normal_index.push_back(k);
    for (int k = 0; k < 256; ++k) normals.insert(normals.end(), {0.0, 0.0, 1.0});
    n.add("Edges", {edges});
    Node& normal = n.add("LayerElementNormal", {std::int32_t{0}});
    // ByVertice is the spelling FBX files use. Together with IndexToDirect it means that vertex k
    // takes the normal that NormalsIndex[k] points to.
    normal.add("MappingInformationType", {std::string("ByVertice")});
    normal.add("ReferenceInformationType", {std::string("IndexToDirect")});
    normal.add("Normals", {normals});
    normal.add("NormalsIndex", {normal_index});
    Node& smoothing = n.add("LayerElementSmoothing", {std::int32_t{0}});
    smoothing.add("MappingInformationType", {std::string("ByEdge")});
    smoothing.add("ReferenceInformationType", {std::string("Direct")});
    // Per-edge mapping needs one value for each entry of Edges, hence 256 of both.
    smoothing.add("Smoothing", {smooth});
  }
  if (!ascii) return w.binary(true);
  const std::string text = w.ascii();
  return {text.begin(), text.end()};
}

// The scene with per-face smoothing on its first cube, as a byte array (type code 'c') or an int
// array.
std::vector<std::uint8_t> with_smoothing_layer(bool bytes) {
  SceneWriter w = fbx_scene(7400, false);
  for (Node& n : w.objects().children) {
    // The first cube is added before the other meshes, so its geometry comes first, and the break
    // below leaves the rest alone. The six values fit only a mesh of six faces; the hexagon has a
    // single one.
    if (n.name != "Geometry") continue;
    Node& layer = n.add("LayerElementSmoothing", {std::int32_t{0}});
    layer.add("MappingInformationType", {std::string("ByPolygon")});
    layer.add("ReferenceInformationType", {std::string("Direct")});
    // The values are the same in both branches and only the array's element type differs, so the
    // two files describe one scene.
    if (bytes)
      layer.add("Smoothing", {Bytes{{1, 0, 1, 0, 1, 0}}});
    else
      layer.add("Smoothing", {std::vector<std::int32_t>{1, 0, 1, 0, 1, 0}});
    break;
  }
  return w.binary(true);
}

// Rows that give both programs one file test an encoding assimp reads as well. Rows built by
// fbx_against_7400, and the byte-array row, give assimp a substitute of the same scene.
INSTANTIATE_TEST_SUITE_P(
    Fbx, AssimpGeometry,
    ::testing::Values(
        GeometryRow{"fbx_binary_7400",
                    [](const test_support::TempFolder& f) {
                      return same_file(f.file("a.fbx", fbx_scene(7400, false).binary(true)));
                    },
                    test_support::y_up_to_z_up},
        GeometryRow{"fbx_binary_7500_z_up",
                    [](const test_support::TempFolder& f) {
                      // The file declares z as its up axis, so this row passes an empty axis map.
                      return same_file(f.file("a.fbx", fbx_scene(7500, true).binary()));
                    },
                    {}},
        GeometryRow{"fbx_ascii_7400",
                    [](const test_support::TempFolder& f) {
                      return same_file(f.text_file("a.fbx", fbx_scene(7400, false).ascii()));
                    },
                    test_support::y_up_to_z_up},
        GeometryRow{"fbx_ascii_7400_comma_first_content",
                    [](const test_support::TempFolder& f) {
                      std::string text = fbx_scene(7400, false).ascii();
                      const std::string header = "FBXHeaderExtension:  {\n";
                      // The search text must match the writer's output exactly, both spaces
                      // included. A missing match would not throw: npos plus the length wraps
                      // round to a small offset, and the line would land in the wrong place.
                      text.insert(text.find(header) + header.size(),
                                  "\tCreator: , \"a modeller\"\n");
                      return same_file(f.text_file("a.fbx", text));
                    },
                    test_support::y_up_to_z_up},
        GeometryRow{"fbx_loose_edges_binary",
                    [](const test_support::TempFolder& f) {
                      return same_file(f.file("a.fbx", loose_edge_circle(false)));
                    },
                    test_support::y_up_to_z_up},
        GeometryRow{"fbx_loose_edges_ascii",
                    [](const test_support::TempFolder& f) {
                      return same_file(f.file("a.fbx", loose_edge_circle(true)));
                    },
                    test_support::y_up_to_z_up},
        GeometryRow{"fbx_byte_array",
                    [](const test_support::TempFolder& f) {
                      // The peer carries the same smoothing values as an int array, so the figures
                      // must agree whichever way Korvaine reads the byte array.
                      return Files{f.file("ours.fbx", with_smoothing_layer(true)),
                                   f.file("peer.fbx", with_smoothing_layer(false))};
                    },
                    test_support::y_up_to_z_up},
        GeometryRow{"fbx_binary_6100",
                    fbx_against_7400([](const SceneWriter& w) { return w.binary(); }, 6100),
                    test_support::y_up_to_z_up},
        GeometryRow{
            "fbx_ascii_6100",
            fbx_against_7400([](const SceneWriter& w) { return bytes_of(w.ascii()); }, 6100),
            test_support::y_up_to_z_up},
        GeometryRow{
            "fbx_big_endian_7400",
            fbx_against_7400([](const SceneWriter& w) { return w.binary(true, true); }, 7400),
            test_support::y_up_to_z_up},
        GeometryRow{
            "fbx_big_endian_6100",
            fbx_against_7400([](const SceneWriter& w) { return w.binary(false, true); }, 6100),
            test_support::y_up_to_z_up}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korvaine::inspect
