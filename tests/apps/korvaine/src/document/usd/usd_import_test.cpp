// The USD importer over hand-written stages: the file checks, the prim walk (visibility,
// activity, classes, instances, lights, the light limit, the up axis) and the mesh builder
// (face loops, holes, winding, primvars, the running limits).
#include "apps/korvaine/src/document/usd/usd_import.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "apps/korvaine/src/document/usd/usd_mesh.h"
#include "formats/usd/usda_reader.h"
#include "tests/apps/korvaine/src/document/usd/usd_stage_text.h"
#include "tests/formats/usd/crate_writer.h"
#include "tests/support/scene_invariants.h"
#include "tests/support/temp_folder.h"

namespace korvaine::document {
namespace {

using test_support::mesh_prim;
using test_support::usda;
using test_support::xform;

// Hand-written stage text is saved to a temporary folder, imported with load_usd_file and compared
// with an exact error or with the resulting scene. load_text does this for most tests and checks
// the scene invariants on success, so a test adds only what is special to it. run_mesh_cases
// builds on it for tables of single meshes and expects the prim to be /M. Tests that need exact
// file sizes or huge arrays make their files themselves and call load_usd_file directly. The
// folder belongs to the caller and has to stay alive until the load returns.
ImportedContent load_text(const test_support::TempFolder& folder, const std::string& text,
                          const std::string& name = "scene.usda") {
  ImportedContent content = load_usd_file(folder.text_file(name, text));
  if (!content.failed()) {
    EXPECT_TRUE(content.scene.has_value());
    if (content.scene) test_support::expect_valid_scene(*content.scene);
  }
  return content;
}

// Names count from L0 in each call, so two batches need different parents to keep sibling names
// unique. The walk cases put the second batch under its own Xform for that reason.
std::string lights(int count, const std::string& extra = "") {
  std::string text;
  for (int i = 0; i < count; ++i)
    text += "def SphereLight \"L" + std::to_string(i) + "\" {\n" + extra + "}\n";
  return text;
}

// The first point, (0,1,0), is the probe. Turning Y up into Z up moves it to (0,0,1), while a
// stage taken as Z-up leaves it alone. The axis name is matched in either case, and an unknown or
// absent name counts as Z-up here.
TEST(UsdImport, up_axis_maps_y_up_stages_to_z_up) {
  struct Case {
    const char* metadata;
    std::array<double, 3> expected;
  };
  const Case cases[] = {
      {"upAxis = \"Y\"", {0, 0, 1}},
      {"upAxis = \"y\"", {0, 0, 1}},
      {"upAxis = \"Z\"", {0, 1, 0}},
      {"upAxis = \"up\"", {0, 1, 0}},
      {"", {0, 1, 0}},
  };
  for (const Case& c : cases) {
    test_support::TempFolder folder;
    ImportedContent content = load_text(
        folder,
        usda(c.metadata, mesh_prim("M", "", "[(0,1,0), (1,1,0), (0,1,1)]", "[3]", "[0, 1, 2]")));
    ASSERT_FALSE(content.failed()) << content.error;
    // Positions are a flat x, y, z list, so the first three numbers are the probe point.
    const auto& p = content.scene->meshes.at(0).positions;
    EXPECT_EQ((std::array<double, 3>{p[0], p[1], p[2]}), c.expected) << c.metadata;
  }
}

TEST(UsdImport, file_size_is_checked_before_the_stage_opens) {
  test_support::TempFolder folder;
  // 1 << 30 bytes is 1024 MiB, the number quoted in the error text below.
  const std::uint64_t limit = 1ull << 30;
  // Only one byte is written, and resize_file then extends the file with zeros, which spares the
  // test from writing a gigabyte. The temporary stream has closed before the resize, so no late
  // write can interfere with the size.
  auto sparse = [&](const char* name, std::uint64_t size) {
    const auto path = folder.path() / name;
    std::ofstream(path, std::ios::binary).put('#');
    std::filesystem::resize_file(path, size);
    return path;
  };
  // One byte past the limit has to fail on size alone. The file of exactly the limit gets through
  // that check and fails in the parser instead, and the different error prefix shows which stage
  // refused it.
  ImportedContent over = load_usd_file(sparse("over.usda", limit + 1));
  EXPECT_EQ(over.error, "USD file is too large (maximum size is 1024 MiB)");
  ImportedContent exact = load_usd_file(sparse("exact.usda", limit));
  ASSERT_TRUE(exact.failed());
  EXPECT_TRUE(exact.error.starts_with("could not parse USD file: ")) << exact.error;
  // A path that does not exist fails while the file is being inspected, with a third prefix, so it
  // is not mistaken for a parse failure.
  EXPECT_TRUE(load_usd_file(folder.path() / "missing.usda")
                  .error.starts_with("could not inspect USD file: "));
}

// Each body is a whole stage whose outcome is either one exact error or a pair of mesh and light
// counts.
TEST(UsdImport, walk_cases) {
  struct Case {
    const char* name;
    std::string body;
    std::size_t meshes;  // when no error
    std::string error;
    std::size_t lights = 0;
  };
  // A stage that holds only lights is refused, as the first case shows, so the light cases need
  // this mesh to reach the light limit at all.
  const std::string quad = mesh_prim("Q");
  // The limit is pinned from both sides: 256 lights load and 257 fail. Three more lights under an
  // invisible parent leave the count at 256. In the mixed case only Q and D survive, since the
  // others are inactive, inside a class or invisible, while "inherited" under a visible root stays
  // visible. In the last case the class gives no mesh of its own and each of its two instances
  // gives one.
  const Case cases[] = {
      {"lights_alone", lights(2), 0, "USD contains no supported polygon mesh geometry"},
      {"256_lights", quad + lights(256), 1, "", 256},
      {"257_lights", quad + lights(257), 0, "USD scene exceeds 256 supported lights"},
      {"invisible_lights_do_not_count",
       quad + lights(256) + xform("Off", lights(3), " token visibility = \"invisible\"\n"), 1, "",
       256},
      {"inactive_class_and_invisible_contribute_nothing",
       quad + xform("Inactive", mesh_prim("A"), "", "active = false") +
           "class Xform \"Class\" {\n" + mesh_prim("B") + "}\n" +
           xform("Hidden", mesh_prim("C") + lights(1), " token visibility = \"invisible\"\n") +
           xform("Inherited", mesh_prim("D"), " token visibility = \"inherited\"\n"),
       2, ""},
      {"instanced_mesh_once_per_instance",
       "class \"Proto\" {\n" + mesh_prim("M") + "}\n" +
           xform("I1", "", test_support::translate_op(5, 0, 0),
                 "instanceable = true\n inherits = </Proto>") +
           xform("I2", "", test_support::translate_op(-5, 0, 0),
                 "instanceable = true\n inherits = </Proto>"),
       2, ""},
  };
  for (const Case& c : cases) {
    test_support::TempFolder folder;
    ImportedContent content = load_text(folder, usda("", c.body));
    // A failing case has no scene to look at, so the counts are compared only for cases without an
    // error.
    if (!c.error.empty()) {
      EXPECT_EQ(content.error, c.error) << c.name;
      continue;
    }
    ASSERT_FALSE(content.failed()) << c.name << ": " << content.error;
    EXPECT_EQ(content.scene->meshes.size(), c.meshes) << c.name;
    EXPECT_EQ(content.scene->lights.size(), c.lights) << c.name;
  }
}

// World points are rounded to f32 one coordinate at a time: a translation no f32 holds leaves
// every coordinate between two f32 values, and each must come out as the nearer one.
TEST(UsdImport, world_points_are_rounded_to_f32) {
  test_support::TempFolder folder;
  // The first point (1,0,0) moves to (1.1, 0.2, 0.3), and the other two put the 1 in y and in z.
  // Each axis is thus rounded both near its bare offset and near one plus that offset.
  const std::string body =
      xform("T", mesh_prim("M", "", "[(1,0,0), (0,1,0), (0,0,1)]", "[3]", "[0, 1, 2]"),
            test_support::translate_op(0.1, 0.2, 0.3));
  ImportedContent content = load_text(folder, usda("", body));
  ASSERT_FALSE(content.failed()) << content.error;
  const std::vector<double>& p = content.scene->meshes.at(0).positions;
  // The f suffix makes the compiler pick the nearest f32 value, which is the rounding the importer
  // has to match.
  const float expected[] = {1.1f, 0.2f, 0.3f, 0.1f, 1.2f, 0.3f, 0.1f, 0.2f, 1.3f};
  ASSERT_EQ(p.size(), std::size(expected));
  // Positions are stored as double, so the expected float is widened before an exact comparison.
  // An unrounded 1.1 would fail here, because it differs from 1.1f widened to double.
  for (std::size_t i = 0; i < p.size(); ++i)
    EXPECT_EQ(p[i], double{expected[i]}) << "coordinate " << i;
}

// Both instances inherit the same class and differ only in their translation, so a transform
// shared between them by mistake would show in the bounds.
TEST(UsdImport, instances_are_placed_by_their_own_transforms) {
  test_support::TempFolder folder;
  const std::string body = "class \"Proto\" {\n" + mesh_prim("M") + "}\n" +
                           xform("I1", "", test_support::translate_op(5, 0, 0),
                                 "instanceable = true\n inherits = </Proto>") +
                           xform("I2", "", test_support::translate_op(-5, 0, 0),
                                 "instanceable = true\n inherits = </Proto>");
  ImportedContent content = load_text(folder, usda("", body));
  ASSERT_FALSE(content.failed()) << content.error;
  ASSERT_EQ(content.scene->meshes.size(), 2u);
  // The mesh spans 0 to 1 in x. Moved by -5 it starts at -5, and moved by 5 it ends at 6, so each
  // bound comes from a different instance.
  EXPECT_EQ(content.scene->bounds.min[0], -5.0);
  EXPECT_EQ(content.scene->bounds.max[0], 6.0);
}

// One mesh's outcome: its error detail or its triangle and vertex counts.
struct MeshCase {
  const char* name;
  std::string mesh;
  std::string error;  // the detail after "USD mesh /M: "
  // Read only when no error is expected.
  std::size_t triangles = 0;
};

// The prefix is fixed, so a mesh in the table has to be a root prim named M for its error to
// match. The table holds the detail alone.
void run_mesh_cases(std::span<const MeshCase> cases, const std::string& metadata = "") {
  for (const MeshCase& c : cases) {
    test_support::TempFolder folder;
    ImportedContent content = load_text(folder, usda(metadata, c.mesh));
    if (!c.error.empty()) {
      EXPECT_EQ(content.error, "USD mesh /M: " + c.error) << c.name;
      continue;
    }
    ASSERT_FALSE(content.failed()) << c.name << ": " << content.error;
    std::size_t triangles = 0;
    // Indices are summed over all meshes of the scene, because one prim can be split into several
    // meshes by its material groups.
    for (const Mesh3d& mesh : content.scene->meshes) triangles += mesh.indices.size() / 3;
    EXPECT_EQ(triangles, c.triangles) << c.name;
  }
}

TEST(UsdImport, face_loop_cases) {
  // Five points make index 5 the first one out of range, which is the value corner_past_points
  // uses.
  const std::string five = "[(0,0,0), (1,0,0), (1,1,0), (0,1,0), (2,0,0)]";
  // Counts 3, 2 and 4 need exactly nine indices, so eight and ten fail with different messages.
  // The two-corner face uses up its corners but makes no triangle, which leaves 1 + 0 + 2 = 3. In
  // the hole case face 0 is dropped but its three corners are still consumed; otherwise the quad
  // would start at the wrong index. That leaves the quad's two triangles, and hole 9, past the
  // last face, is accepted. A single NaN point is enough to refuse the mesh, with the same text as
  // an empty array.
  const MeshCase cases[] = {
      {"nine_indices", mesh_prim("M", "", five, "[3, 2, 4]", "[0, 1, 2, 0, 1, 0, 1, 2, 3]"), "", 3},
      {"eight_indices", mesh_prim("M", "", five, "[3, 2, 4]", "[0, 1, 2, 0, 1, 0, 1, 2]"),
       "faceVertexCounts exceeds faceVertexIndices"},
      {"ten_indices", mesh_prim("M", "", five, "[3, 2, 4]", "[0, 1, 2, 0, 1, 0, 1, 2, 3, 4]"),
       "faceVertexIndices contains unused corners"},
      {"negative_count", mesh_prim("M", "", five, "[3, -1]", "[0, 1, 2]"),
       "faceVertexCounts contains a negative count"},
      {"negative_corner", mesh_prim("M", "", five, "[3]", "[0, -1, 2]"),
       "face contains a negative vertex index"},
      {"corner_past_points", mesh_prim("M", "", five, "[3]", "[0, 1, 5]"),
       "face contains an out-of-range vertex index"},
      {"hole_keeps_its_corners",
       mesh_prim("M", " int[] holeIndices = [0, 9]", five, "[3, 4]", "[0, 1, 2, 0, 1, 2, 3]"), "",
       2},
      {"negative_hole", mesh_prim("M", " int[] holeIndices = [-1]"),
       "holeIndices contains a negative index"},
      {"no_points",
       "def Mesh \"M\" {\n int[] faceVertexCounts = [3]\n int[] faceVertexIndices = [0, 1, 2]\n}\n",
       "has no points"},
      {"empty_points", mesh_prim("M", "", "[]"), "has no finite points"},
      {"nan_point", mesh_prim("M", "", "[(0,0,0), (1,0,0), (nan,1,0), (0,1,0)]"),
       "has no finite points"},
      {"no_counts",
       "def Mesh \"M\" {\n point3f[] points = [(0,0,0)]\n int[] faceVertexIndices = [0]\n}\n",
       "has no faceVertexCounts"},
      {"float_counts",
       "def Mesh \"M\" {\n point3f[] points = [(0,0,0)]\n float[] faceVertexCounts = [1]\n"
       " int[] faceVertexIndices = [0]\n}\n",
       "faceVertexCounts has an unsupported value type"},
      {"unknown_orientation", mesh_prim("M", " uniform token orientation = \"sideways\""),
       "could not read orientation: unknown orientation \"sideways\""},
  };
  run_mesh_cases(cases);
}

// A left-handed orientation and a mirroring scale each turn the winding over, so together they
// cancel. The four cases cover each combination of the two.
TEST(UsdImport, winding_flips_for_exactly_one_of_left_handed_and_mirrored) {
  struct Case {
    const char* orientation;
    const char* scale;
    // True when the stored index order is expected to run against the authored one.
    bool reversed;
  };
  const Case cases[] = {{"rightHanded", "(1, 1, 1)", false},
                        {"leftHanded", "(1, 1, 1)", true},
                        {"rightHanded", "(-1, 1, 1)", true},
                        {"leftHanded", "(-1, 1, 1)", false}};
  for (const Case& c : cases) {
    test_support::TempFolder folder;
    const std::string text = usda(
        "",
        xform("X",
              mesh_prim("M", std::string(" uniform token orientation = \"") + c.orientation + "\"",
                        "[(0,0,0), (1,0,0), (0,1,0)]", "[3]", "[0, 1, 2]"),
              std::string(" float3 xformOp:scale = ") + c.scale +
                  "\n uniform token[] xformOpOrder = [\"xformOp:scale\"]\n"));
    ImportedContent content = load_text(folder, text);
    ASSERT_FALSE(content.failed()) << content.error;
    const Mesh3d& mesh = content.scene->meshes.at(0);
    // The triangle's normal as stored: +Z when the authored winding is kept on an unmirrored
    // mesh; a mirror alone turns it over, a left-handed mirror keeps the visible side.
    const auto& p = mesh.positions;
    const auto& i = mesh.indices;
    // The parameter c hides the test case of the same name inside this lambda and picks the axis:
    // 0 for x, 1 for y.
    auto at = [&](std::uint32_t v, int c) { return p[v * 3 + c]; };
    const double ux = at(i[1], 0) - at(i[0], 0), uy = at(i[1], 1) - at(i[0], 1);
    const double vx = at(i[2], 0) - at(i[0], 0), vy = at(i[2], 1) - at(i[0], 1);
    // This is the z part of the cross product of two edges, and its sign tells which way the
    // triangle faces. As authored the edges are (1,0) and (0,1), which gives 1; with x mirrored
    // the first edge becomes (-1,0) and the result is -1.
    const double nz = ux * vy - uy * vx;
    // Character 0 of the scale text is the bracket, so character 1 is a minus sign exactly when x
    // is mirrored. A new case has to keep that layout.
    const bool mirrored = c.scale[1] == '-';
    // Reversed winding flips the stored normal against the authored one (which the mirror
    // has flipped already).
    const bool stored_up = nz > 0;
    // The normal points up when nothing turned it over or when both the mirror and the reversal
    // did. For a right-handed mirrored mesh the mirror gives -1 and the reversal brings it back to
    // 1, so true == true expects up.
    EXPECT_EQ(stored_up, mirrored == c.reversed) << c.orientation << " " << c.scale;
  }
}

// These cases check which primvars:st data is accepted and how a refusal is worded. Where the
// coordinates end up is checked by the next test.
TEST(UsdImport, primvar_cases) {
  // The mesh is a single triangle, so faceVarying and vertex data both need three entries and
  // uniform data needs one.
  auto with_st = [](const std::string& st) {
    return mesh_prim("M", st, "[(0,0,0), (1,0,0), (0,1,0)]", "[3]", "[0, 1, 2]");
  };
  // short_indices gives two indices for three corners. value_index_past_values has one value, so
  // the corners at vertices 1 and 2 read past it. The type and finiteness cases use constant
  // interpolation, where one value is enough, so their length cannot be the cause of the failure.
  const MeshCase cases[] = {
      {"face_varying",
       with_st(
           " texCoord2f[] primvars:st = [(0,0), (1,0), (0,1)] (interpolation = \"faceVarying\")"),
       "", 1},
      {"vertex",
       with_st(" texCoord2f[] primvars:st = [(0,0), (1,0), (0,1)] (interpolation = \"vertex\")"),
       "", 1},
      {"uniform", with_st(" texCoord2f[] primvars:st = [(0.5,0.5)] (interpolation = \"uniform\")"),
       "", 1},
      {"short_indices",
       with_st(" texCoord2f[] primvars:st = [(0,0)] (interpolation = \"faceVarying\")\n int[] "
               "primvars:st:indices = [0, 0]"),
       "primvars:st:indices is shorter than its interpolation requires"},
      {"negative_index",
       with_st(" texCoord2f[] primvars:st = [(0,0)] (interpolation = \"faceVarying\")\n int[] "
               "primvars:st:indices = [0, -1, 0]"),
       "primvars:st:indices contains a negative index"},
      {"value_index_past_values",
       with_st(" texCoord2f[] primvars:st = [(0,0)] (interpolation = \"vertex\")"),
       "primvars:st contains an out-of-range value index"},
      {"unknown_interpolation",
       with_st(" texCoord2f[] primvars:st = [(0,0)] (interpolation = \"sometimes\")"),
       "primvars:st uses unsupported sometimes interpolation"},
      {"wrong_type", with_st(" float3[] primvars:st = [(0,0,0)] (interpolation = \"constant\")"),
       "primvars:st has an unsupported value type"},
      {"non_finite",
       with_st(" texCoord2f[] primvars:st = [(inf,0)] (interpolation = \"constant\")"),
       "primvars:st contains non-finite coordinates"},
  };
  run_mesh_cases(cases);
}

// The importer stores v as 1 - v, which is why an authored 0.25 is expected as 0.75 and 0.125 as
// 0.875.
TEST(UsdImport, texture_coordinates_are_flipped_and_constant_by_default) {
  struct Case {
    const char* st;
    std::array<double, 2> first;  // of the first vertex
  };
  // In the indexed case the first index is 1, which selects the value (1, 1), and the flip turns
  // that into (1, 0). Taking value 0 there would give (0.5, 0.875) instead.
  const Case cases[] = {
      {" texCoord2f[] primvars:st = [(0.25, 0.25), (1, 0), (0, 1)] (interpolation = "
       "\"faceVarying\")",
       {0.25, 0.75}},
      // Without interpolation metadata every corner takes value 0, or the first index's value.
      {" texCoord2f[] primvars:st = [(0.5, 0.125), (1, 1)]", {0.5, 0.875}},
      {" texCoord2f[] primvars:st = [(0.5, 0.125), (1, 1)]\n int[] primvars:st:indices = [1, 0, 0]",
       {1.0, 0.0}},
  };
  for (const Case& c : cases) {
    test_support::TempFolder folder;
    ImportedContent content = load_text(
        folder, usda("", mesh_prim("M", c.st, "[(0,0,0), (1,0,0), (0,1,0)]", "[3]", "[0, 1, 2]")));
    ASSERT_FALSE(content.failed()) << content.error;
    const Mesh3d& mesh = content.scene->meshes.at(0);
    // Two numbers have to exist before the first pair is read below.
    ASSERT_GE(mesh.texcoords.size(), 2u);
    EXPECT_EQ((std::array<double, 2>{mesh.texcoords[0], mesh.texcoords[1]}), c.first) << c.st;
    // Without interpolation metadata the value has to be constant over the mesh, so the loop
    // compares u of all vertices with the first. Coordinates are interleaved as u, v, hence the
    // step of two.
    if (std::string(c.st).find("faceVarying") == std::string::npos) {
      for (std::size_t v = 0; v < mesh.texcoords.size(); v += 2)
        EXPECT_EQ(mesh.texcoords[v], c.first[0]) << c.st;
    }
  }
}

// A crate stage of meshes that share one points array of `points` points through internal
// references, so the file holds the array once.
std::vector<std::uint8_t> shared_points_crate(std::size_t points, int meshes) {
  // Both face arrays are empty, so the points are the only large thing in the mesh and no face
  // error can come before the vertex limit.
  std::string text =
      "#usda 1.0\ndef Mesh \"A\" {\n point3f[] points = [(0,0,0)]\n int[] faceVertexCounts = []\n"
      " int[] faceVertexIndices = []\n}\n";
  // A is the first mesh, so counting starts at 1: two meshes give A and B1.
  for (int m = 1; m < meshes; ++m)
    text += "def \"B" + std::to_string(m) + "\" (references = </A>) {}\n";
  auto layer = usd::read_usda(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  EXPECT_TRUE(layer.ok());
  // Only the first root prim, A, is edited. The B prims carry no points of their own and see the
  // new array through their reference.
  for (usd::AttributeSpec& attribute : layer->prims.at(layer->root_prims.at(0)).attributes) {
    if (attribute.name != "points") continue;
    // 12 bytes hold the three floats of one point. Filling the array here avoids writing and
    // parsing millions of points as text.
    std::vector<unsigned char> zeros(points * 12, 0);
    attribute.default_value =
        usd::Value::numeric_array(*usd::find_value_type("point3f"), std::move(zeros));
  }
  return usd::crate_test::write_usdc(*layer, {.compress = true});
}

// Each mesh has 9,000,000 points, which is below the limit by itself, but the second brings the
// total to 18,000,000. The error therefore has to name /B1; a limit applied per mesh would let
// this stage through.
TEST(UsdImport, vertex_limit_is_a_running_total) {
  test_support::TempFolder folder;
  ImportedContent content =
      load_usd_file(folder.file("big.usdc", shared_points_crate(9'000'000, 2)));
  EXPECT_EQ(content.error, "USD mesh /B1: vertex count exceeds the safety limit of 16000000");
}

}  // namespace
}  // namespace korvaine::document

namespace korvaine::document {
namespace {

// A bad face costs only itself: the import succeeds and the loss is reported as a diagnostic.
TEST(UsdImport, a_face_that_cannot_be_triangulated_is_left_out_and_reported) {
  test_support::TempFolder folder;
  // The first face is a plain triangle. In the five-corner face the edge from (2,0,0) to (2,4,0)
  // crosses the edge from (0,2,0) to (3,2,0) at (2,2,0), so its outline intersects itself.
  const std::string mesh = test_support::mesh_prim("M", "", "[(0,2,0), (3,2,0), (3,1,0), (2,0,0), (2,4,0)]", "[3, 5]",
                                                   "[0, 1, 2, 0, 1, 2, 3, 4]");
  ImportedContent content = load_text(folder, test_support::usda("", mesh));
  ASSERT_FALSE(content.failed()) << content.error;
  // Three indices are the one triangle of the first face, so nothing of the crossed face was kept.
  EXPECT_EQ(content.scene->meshes.at(0).indices.size(), 3u);
  // Comparing the whole list also rules out a second message about the same mesh.
  EXPECT_EQ(content.diagnostics,
            (std::vector<std::string>{"USD mesh /M: 1 face could not be triangulated and was left out"}));
}

}  // namespace
}  // namespace korvaine::document

namespace korvaine::document {
namespace {

// This calls the transform function directly, without an import, so a wrong entry is not hidden
// behind the baked positions.
TEST(UsdImport, mesh_transform_maps_the_world_matrix_and_its_normals) {
  struct Case {
    const char* name;
    usd::Matrix4d world;
    bool y_up;
    // The translation sits in elements 12 to 14, as the Y-up case shows.
    std::array<float, 16> model;
    // Normals need the inverse transpose of the linear part: scales of 2 and 4 become 0.5 and
    // 0.25, and a translation has no effect.
    std::array<float, 16> normal;
  };
  // In the Y-up case (x, y, z) becomes (x, -z, y), so (1, 2, 3) turns into (1, -3, 2). The linear
  // part stays the identity, which means the matrix applies to points that are already in scene
  // axes. A zero scale has no inverse, and the expected normal matrix is then zero except for its
  // last element.
  const Case cases[] = {
      {"scale", usd::scale_matrix(2, 1, 4), false,
       {2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 4, 0, 0, 0, 0, 1}, {0.5f, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0.25f, 0, 0, 0, 0, 1}},
      // A Y-up translation along Y is a scene translation along Z.
      {"y_up_translation", usd::translation_matrix(1, 2, 3), true,
       {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, -3, 2, 1}, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
      {"singular", usd::scale_matrix(0, 1, 1), false,
       {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    const MeshTransform t = usd_mesh_transform(c.world, c.y_up);
    // Exact comparison works because the expected entries are whole numbers or powers of two,
    // which floats hold without rounding.
    EXPECT_EQ(t.model, c.model) << c.name;
    EXPECT_EQ(t.normal, c.normal) << c.name;
  }
}

}  // namespace
}  // namespace korvaine::document
