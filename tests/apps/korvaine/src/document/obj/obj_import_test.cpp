#include "apps/korvaine/src/document/obj/obj_import.h"
#include "apps/korvaine/src/document/obj/obj_import_internal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "formats/obj/obj_reader.h"

#include "tests/support/scene_invariants.h"
#include "tests/support/temp_folder.h"

namespace korvaine::document {
namespace {
namespace fs = std::filesystem;

class ObjFiles : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, const std::string& bytes) {
    return temp_.text_file(name, bytes);
  }
  test_support::TempFolder temp_;
  const fs::path& folder_ = temp_.path();
};

obj::MtlMaterial material(const std::string& statements) {
  auto list = obj::read_mtl("newmtl m\n" + statements);
  EXPECT_TRUE(list.ok());
  return list->at(0);
}

TEST(ObjMaterial, mtl_values_map_onto_the_surface_material) {
  struct Case {
    std::string name;
    std::string statements;
    Rgba8 base, specular;
    float roughness, metallic;
    bool transmissive;
  };
  const Case cases[] = {
      {"nothing stated", "", {191, 191, 191, 255}, {1, 1, 1, 255}, 0.65f, 0, false},
      {"red without Ks", "Kd 1 0 0", {255, 0, 0, 255}, {1, 1, 1, 255}, 0.65f, 0, false},
      {"white Ks", "Ks 1 1 1", {191, 191, 191, 255}, {20, 20, 20, 255}, 0.65f, 0, false},
      {"Ns 0", "Ns 0", {191, 191, 191, 255}, {1, 1, 1, 255}, 1.0f, 0, false},
      {"Ns 1000", "Ns 1000", {191, 191, 191, 255}, {1, 1, 1, 255}, 0.044676f, 0, false},
      {"Pr below the floor", "Pr 0.01\nNs 0", {191, 191, 191, 255}, {1, 1, 1, 255}, 0.04f, 0, false},
      {"Pr not a number", "Pr soft", {191, 191, 191, 255}, {1, 1, 1, 255}, 0.65f, 0, false},
      {"half opaque, model 2", "d 0.5\nillum 2", {191, 191, 191, 255}, {1, 1, 1, 255}, 0.65f, 0, false},
      {"half opaque, model 4", "d 0.5\nillum 4", {191, 191, 191, 255}, {1, 1, 1, 255}, 0.65f, 0, true},
      {"metal glass loses metal", "d 0.5\nillum 4\nPm 1", {191, 191, 191, 255}, {1, 1, 1, 255}, 0.65f, 0, true},
      {"metal glass with map keeps it", "d 0.5\nillum 4\nPm 1\nmap_Pm m.png", {191, 191, 191, 255},
       {1, 1, 1, 255}, 0.65f, 1, true},
  };
  for (const Case& c : cases) {
    SurfaceMaterial3d s = obj_surface_material(material(c.statements));
    EXPECT_EQ(s.base_color, c.base) << c.name;
    EXPECT_EQ(s.specular_color, c.specular) << c.name;
    EXPECT_NEAR(s.roughness, c.roughness, 1e-5) << c.name;
    EXPECT_EQ(s.metallic, c.metallic) << c.name;
    EXPECT_EQ(s.transmissive, c.transmissive) << c.name;
    ASSERT_TRUE(s.authored) << c.name;
    EXPECT_EQ(s.authored->name, "m") << c.name;
  }
}

TEST(ObjMaterial, bump_statements_and_sidedness) {
  struct Case {
    std::string statements;
    std::optional<std::string> normal, bump;
    float strength;
    std::uint8_t two_sided;
  };
  const Case cases[] = {
      {"map_Bump -bm 0.3 wall_normal.png", "wall_normal.png", std::nullopt, 0.3f, 2},
      {"bump height.png", std::nullopt, "height.png", 1.0f, 2},
      {"bump -s 2 2 height.png", std::nullopt, std::nullopt, 1.0f, 2},
      {"bump -bm x height.png", std::nullopt, std::nullopt, 1.0f, 2},
      {"bump brick_nor.png\ntwo_sided off", "brick_nor.png", std::nullopt, 1.0f, 0},
      {"backface_culling 0", std::nullopt, std::nullopt, 1.0f, 1},
      {"Double-Sided YES", std::nullopt, std::nullopt, 1.0f, 1},
      {"two_sided maybe", std::nullopt, std::nullopt, 1.0f, 2},
  };
  for (const Case& c : cases) {
    obj::MtlMaterial m = material(c.statements);
    SurfaceMaterial3d s = obj_surface_material(m);
    EXPECT_EQ(s.normal_texture, c.normal) << c.statements;
    EXPECT_EQ(s.bump_texture, c.bump) << c.statements;
    EXPECT_FLOAT_EQ(s.normal_strength, c.strength) << c.statements;
    EXPECT_EQ(obj_two_sided_flag(m), c.two_sided) << c.statements;
    EXPECT_EQ(s.authored->sides,
              c.two_sided == 0 ? MaterialSides3d::Front : MaterialSides3d::Both)
        << c.statements;
  }
}

TEST_F(ObjFiles, shared_corner_cube_gets_averaged_normals_and_z_up_axes) {
  std::string text;
  for (int i = 0; i < 8; ++i) {
    text += "v " + std::to_string(i & 1) + " " + std::to_string((i >> 1) & 1) + " " +
            std::to_string((i >> 2) & 1) + "\n";
  }
  // Six outward quads over the shared corners (1-based).
  text += "f 1 3 4 2\nf 5 6 8 7\nf 1 2 6 5\nf 3 7 8 4\nf 1 5 7 3\nf 2 4 8 6\n";
  auto progress = LoadProgress::create();
  ImportedContent content = load_obj_file(write("cube.obj", text), progress);
  ASSERT_FALSE(content.failed()) << content.error;
  EXPECT_EQ(progress->value(), 3450u);  // the texture stage ends at 3450
  test_support::expect_valid_scene(*content.scene);
  ASSERT_EQ(content.scene->meshes.size(), 1u);
  const Mesh3d& mesh = content.scene->meshes[0];
  EXPECT_EQ(mesh.positions.size(), 24u);
  EXPECT_EQ(mesh.indices.size(), 36u);
  ASSERT_EQ(mesh.normals.size(), 24u);
  EXPECT_TRUE(mesh.double_sided);  // default material
  EXPECT_TRUE(mesh.material.is_default);
  for (std::size_t v = 0; v < 8; ++v) {
    // Each corner's normal is the normalised sum of its triangles' normals: outward, unit.
    const double* p = &mesh.positions[3 * v];
    const double* n = &mesh.normals[3 * v];
    EXPECT_NEAR(std::hypot(n[0], n[1], n[2]), 1.0, 1e-12);
    const double centre[3] = {0.5, -0.5, 0.5};  // in scene axes
    double outward = 0;
    for (int k = 0; k < 3; ++k) {
      outward += n[k] * (p[k] - centre[k]) * 2 / std::sqrt(3.0);
      EXPECT_GT(n[k] * (p[k] - centre[k]), 0) << v;
    }
    EXPECT_GT(outward, 0.9) << v;
  }
  // y of the file became −z of the scene: the cube spans z in [0, 1] and y in [−1, 0].
  EXPECT_EQ(content.scene->bounds.min[1], -1.0);
  EXPECT_EQ(content.scene->bounds.max[2], 1.0);
}

TEST_F(ObjFiles, materials_lines_and_texture_coordinates) {
  write("parts.mtl", "newmtl red\nKd 1 0 0\ntwo_sided off\n");
  auto path = write("parts.obj",
                    "mtllib parts.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0.25\nvt 1 0\nvt 0 1\n"
                    "usemtl red\nf 1/1 2/2 3/3\ng wire\nl 1 2\nusemtl missing\nl 2 3\n");
  ImportedContent content = load_obj_file(path, nullptr);
  ASSERT_FALSE(content.failed()) << content.error;
  const Scene3d& scene = *content.scene;
  test_support::expect_valid_scene(scene);
  ASSERT_EQ(scene.meshes.size(), 1u);
  const Mesh3d& mesh = scene.meshes[0];
  EXPECT_FALSE(mesh.double_sided);
  EXPECT_EQ(mesh.material.base_color, (Rgba8{255, 0, 0, 255}));
  ASSERT_EQ(mesh.texcoords.size(), 6u);
  EXPECT_EQ(mesh.texcoords[1], 0.75);  // v flipped
  ASSERT_EQ(scene.segments.size(), 2u);
  EXPECT_EQ(scene.segments[0].color, 0xFF0000FFu);
  EXPECT_EQ(scene.segments[1].color, 0xFFBEBEBEu);  // default material for an unknown name
  EXPECT_EQ(scene.segments[1].end, (std::array<double, 3>{0, 0, 1}));
}

TEST_F(ObjFiles, errors) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"v 0 0 0\np 1\n", "OBJ contains no supported drawable geometry"},
      {"v 0 0 0\nv 1 0 0\nf 1 2 9\n", "OBJ mesh default: position index is out of bounds"},
      {"v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\ng quad\nf 1 2 3 9\n",
       "OBJ mesh quad: OBJ face index out of range"},
      {"v 0 0 0\nv 1 0 0\nvn 0 0 1\nf 1//1 2//1 3//1\n",
       "OBJ mesh default: position index is out of bounds"},
      {"v 0 x 0\n", "could not parse OBJ file: line 1: invalid number \"x\" in v statement"},
  };
  for (const Case& c : cases) {
    ImportedContent content = load_obj_file(write("bad.obj", c.text), LoadProgress::create());
    ASSERT_TRUE(content.failed()) << c.text;
    EXPECT_EQ(content.error, c.error);
  }
  ImportedContent missing = load_obj_file(folder_ / "none.obj", nullptr);
  EXPECT_EQ(missing.error.rfind("could not inspect OBJ file: ", 0), 0u);
}

TEST_F(ObjFiles, a_face_that_cannot_be_triangulated_is_left_out_and_reported) {
  const std::string text =
      "o body\nv 0 2 0\nv 3 2 0\nv 3 1 0\nv 2 0 0\nv 2 4 0\nf 1 2 3\nf 1 2 3 4 5\n";
  ImportedContent content = load_obj_file(write("crossed.obj", text), nullptr);
  ASSERT_FALSE(content.failed()) << content.error;
  ASSERT_TRUE(content.scene);
  test_support::expect_valid_scene(*content.scene);
  EXPECT_EQ(content.diagnostics,
            (std::vector<std::string>{
                "OBJ mesh body: 1 face could not be triangulated and was left out"}));
}

}  // namespace
}  // namespace korvaine::document
