// One FBX scene written as binary and as ASCII gives the same --meshes --materials report;
// --animate names the path a frame took.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/formats/fbx/fbx_test_writer.h"
#include "tests/support/temp_folder.h"
#include "tools/korvaine_inspect/inspect.h"

namespace korvaine::inspect {
namespace {

using namespace test_support::fbx_writer;

// Runs the tool's parser and run function on one file and returns the text after the first line.
// That line holds the file name, which differs between the two encodings; a text without a line
// break comes back whole.
std::string report(const std::filesystem::path& path) {
  auto options = parse_arguments({"--meshes", "--materials", path.string()});
  EXPECT_TRUE(options.ok());
  std::ostringstream out, err;
  EXPECT_EQ(run(*options, out, err), 0) << err.str();
  // The file's own name heads the report; the rest must agree.
  std::string text = out.str();
  std::size_t line = text.find('\n');
  return line == std::string::npos ? text : text.substr(line + 1);
}

TEST(InspectFbx, binary_and_ascii_encodings_report_alike) {
  SceneWriter w;
  std::int64_t model = w.add_model("Cube", 0, {vector_property("Lcl Rotation", 0, 45, 0)});
  MeshData mesh = cube_mesh();
  // One material index per cube face, alternating, so each material gets three of the six faces.
  // Each becomes its own mesh: 3 faces of 4 corners give the 12 vertices checked below, and two
  // triangles a face give the 6 triangles.
  mesh.materials = {0, 1, 0, 1, 0, 1};
  w.add_mesh(model, mesh);
  w.add_material(model, "Red", {color_property("DiffuseColor", 0.8, 0.2, 0.2), number_property("ShininessExponent", 20)});
  w.add_material(model, "Glass", {number_property("TransparencyFactor", 0.4)});
  // The outer angle is the full cone, so 60 degrees is reported as the half angle of 30 degrees,
  // 0.5235988 rad. The scene goes from Y up to Z up, (x, y, z) to (x, -z, y), which takes the
  // position (1, 2, 3) to (1, -3, 2).
  w.add_light(w.add_model("Sun", 0, {vector_property("Lcl Translation", 1, 2, 3)}, "Light"),
              {int_property("LightType", 2), number_property("OuterAngle", 60), color_property("Color", 1, 0.9, 0.8)});
  test_support::TempFolder folder;
  std::string binary = report(folder.file("binary.fbx", w.binary(true)));
  std::string ascii = report(folder.text_file("ascii.fbx", w.ascii()));
  EXPECT_EQ(binary, ascii);
  EXPECT_NE(binary.find("  mesh 1: vertices 12, triangles 6"), std::string::npos) << binary;
  EXPECT_NE(binary.find("  bounds: min ("), std::string::npos) << binary;
  EXPECT_NE(binary.find("  light 0: range none, kind Spot { inner_cone_angle: 0.0, outer_cone_angle: 0.5235988 }, "
                        "color (1, 0.9, 0.8), intensity 1, position (1, -3, 2), direction (0, 0, -1)"),
            std::string::npos)
      << binary;
}

// A cube sliding along X over two clips of 2 s; with a light the frames rebuild the scene.
std::string animate(bool lit, const char* time) {
  SceneWriter w;
  // Z is the up axis here and the front faces -Y, unlike the scene of the test above, which keeps
  // the writer's defaults.
  w.up_axis = 2, w.front_axis = 1, w.front_sign = -1;
  std::int64_t model = w.add_model("Cube", 0);
  w.add_mesh(model, cube_mesh());
  for (const char* name : {"First", "Second"}) {
    std::int64_t stack = add_anim_stack(w, name, 0, 2);
    // Only X has keys: it runs from 0 to 4 in the first clip and from 0 to -4 in the second, so
    // the sign of the offset shows which clip was sampled.
    animate_property(w, add_anim_layer(w, stack), model, "Lcl Translation", {"d|X", "d|Y", "d|Z"}, {0, 0, 0},
                     {CurveKeys{{0, 2}, {0, name[0] == 'F' ? 4.0f : -4.0f}}, std::nullopt, std::nullopt});
  }
  if (lit) w.add_light(w.add_model("Lamp", 0, {}, "Light"), {color_property("Color", 1, 1, 1)});
  test_support::TempFolder temp;
  const auto path = temp.file(lit ? "lit.fbx" : "plain.fbx", w.binary());
  auto options = parse_arguments({"--animate", time, path.string()});
  EXPECT_TRUE(options.ok());
  std::ostringstream out, err;
  EXPECT_EQ(run(*options, out, err), 0) << err.str();
  return out.str();
}

TEST(InspectFbx, animate_names_the_fast_and_the_full_path) {
  const std::string fast = animate(false, "3");  // the second clip at 1 s
  EXPECT_NE(fast.find("plain.fbx:\n  frame: vertex updates\n  mesh 0: 24 vertices\n"), std::string::npos) << fast;
  // One second into the second clip X is halfway from 0 to -4, at -2, and the cube reaches 1 to
  // each side: -3 to -1. The first clip at the same local time would give 1 to 3.
  EXPECT_NE(fast.find("  bounds: -3.000000 -1.000000 -1.000000 to -1.000000 1.000000 1.000000\n"), std::string::npos) << fast;
  const std::string full = animate(true, "1");
  EXPECT_NE(full.find("lit.fbx:\n  frame: scene\n  mesh 0: 24 vertices\n"), std::string::npos) << full;
}

}  // namespace
}  // namespace korvaine::inspect
