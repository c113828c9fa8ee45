// One FBX scene written as binary and as ASCII gives the same --meshes --materials report.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/formats/fbx/fbx_test_writer.h"
#include "tests/support/temp_folder.h"
#include "tools/korvaine_inspect/inspect.h"

namespace korvaine::inspect {
namespace {

using namespace test_support::fbx_writer;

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
  mesh.materials = {0, 1, 0, 1, 0, 1};
  w.add_mesh(model, mesh);
  w.add_material(model, "Red", {color_property("DiffuseColor", 0.8, 0.2, 0.2), number_property("ShininessExponent", 20)});
  w.add_material(model, "Glass", {number_property("TransparencyFactor", 0.4)});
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

}  // namespace
}  // namespace korvaine::inspect
