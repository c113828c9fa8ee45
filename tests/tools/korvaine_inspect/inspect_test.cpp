#include "tools/korvaine_inspect/inspect.h"

#include <gtest/gtest.h>

#include <sstream>

namespace korvaine::inspect {
namespace {

namespace fs = std::filesystem;
using document::ImportedContent;

TEST(Inspect, arguments) {
  auto parsed = parse_arguments({"--json", "a.stl", "--", "--b.obj"});
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(parsed->json);
  EXPECT_EQ(parsed->files, (std::vector<fs::path>{"a.stl", "--b.obj"}));
  EXPECT_FALSE(parse_arguments({}).ok());
  EXPECT_FALSE(parse_arguments({"--json"}).ok());
  auto unknown = parse_arguments({"--items2", "a.stl"});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().rfind("Unknown option \"--items2\"", 0), 0u);
}

document::ModelImporters fake_importers() {
  document::ModelImporters importers = document::production_model_importers();
  importers.load_stl = [](const fs::path&) {
    ImportedContent content;
    content.scene.emplace();
    document::Scene3d& scene = *content.scene;
    document::Mesh3d mesh;
    mesh.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0};
    mesh.indices = {0, 1, 2, 1, 3, 2};
    mesh.material = document::default_surface_material();
    document::Mesh3d twin = mesh;  // shares the authored material: one material
    scene.meshes = {mesh, twin};
    scene.triangles.resize(1);
    scene.segments.resize(3);
    scene.lights.resize(2);
    scene.bounds = {{0, 0, 0}, {1, 1, 0}};
    return content;
  };
  return importers;
}

TEST(Inspect, prints_errors_with_status_1_and_summaries) {
  std::ostringstream out, err;
  EXPECT_EQ(run({false, {"notes.txt"}}, out, err, fake_importers()), 1);
  EXPECT_EQ(err.str(),
            "notes.txt: only 3MF, COLLADA/DAE, DWG, DXF, FBX, glTF/GLB, IGES/IGS, OBJ, STEP/STP, "
            "STL, SVG/SVGZ, and USD/USDZ files are supported\n");
  EXPECT_EQ(out.str(), "");

  std::ostringstream text, none;
  EXPECT_EQ(run({false, {"part.stl"}}, text, none, fake_importers()), 0);
  EXPECT_EQ(text.str(),
            "part.stl: 3D\n  view extents: 0 0 1 1\n  layers: (none)\n  background: 0xFF1D1A18\n"
            "  meshes: 2\n  vertices: 8\n  triangles: 5\n  line segments: 3\n"
            "  drawing items: 0\n  materials: 1\n  textures: 0\n  lights: 2\n");

  std::ostringstream json, json_err;
  EXPECT_EQ(run({true, {"part.stl", "x.gltf2"}}, json, json_err, fake_importers()), 1);
  std::istringstream lines(json.str());
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_EQ(first,
            "{\"path\":\"part.stl\",\"kind\":\"3D\",\"view_extents\":[0.0,0.0,1.0,1.0],"
            "\"layers\":[],\"background\":\"0xFF1D1A18\",\"counts\":{\"meshes\":2,\"vertices\":8,"
            "\"triangles\":5,\"line_segments\":3,\"drawing_items\":0,\"materials\":1,"
            "\"textures\":0,\"lights\":2}}");
  EXPECT_EQ(second.rfind("{\"path\":\"x.gltf2\",\"error\":\"x.gltf2: only 3MF", 0), 0u);
  EXPECT_EQ(json_err.str(), "");
}

}  // namespace
}  // namespace korvaine::inspect
