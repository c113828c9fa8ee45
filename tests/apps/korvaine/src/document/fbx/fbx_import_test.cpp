#include "apps/korvaine/src/document/fbx/fbx_import.h"

#include <assimp/Importer.hpp>
#include <assimp/scene.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <map>

#include "tests/formats/fbx/fbx_test_writer.h"
#include "tests/formats/images/image_fixtures.h"
#include "tests/support/scene_invariants.h"
#include "tests/support/temp_folder.h"

namespace korvaine::document {
namespace {

namespace fs = std::filesystem;
using namespace test_support::fbx_writer;

class FbxImport : public ::testing::Test {
 protected:
  ImportedContent load(const SceneWriter& w, bool ascii = false, const std::string& name = "model.fbx") {
    fs::path path = ascii ? temp_.text_file(name, w.ascii()) : temp_.file(name, w.binary(true));
    ImportedContent content = load_fbx_file(path);
    if (!content.failed()) {
      EXPECT_TRUE(content.scene);
      if (content.scene) test_support::expect_valid_scene(*content.scene);
    }
    return content;
  }
  test_support::TempFolder temp_;
};

SceneWriter two_material_cube() {
  SceneWriter w;
  std::int64_t model = w.add_model("Cube", 0, {vector_property("Lcl Translation", 0, 0, 5)});
  MeshData mesh = cube_mesh();
  mesh.materials = {0, 0, 1, 1, 1, 1};
  w.add_mesh(model, mesh);
  w.add_material(model, "Red", {color_property("DiffuseColor", 0.8, 0.2, 0.2)});
  w.add_material(model, "Glass", {number_property("TransparencyFactor", 0.25), number_property("ShininessExponent", 20)});
  return w;
}

TEST_F(FbxImport, converts_a_cube_into_one_mesh_per_material_in_both_encodings) {
  ImportedContent binary = load(two_material_cube());
  ImportedContent ascii = load(two_material_cube(), true, "ascii.fbx");
  for (const ImportedContent* content : {&binary, &ascii}) {
    ASSERT_FALSE(content->failed()) << content->error;
    const Scene3d& scene = *content->scene;
    ASSERT_EQ(scene.meshes.size(), 2u);
    EXPECT_EQ(scene.meshes[0].indices.size(), 2u * 2 * 3);
    EXPECT_EQ(scene.meshes[1].indices.size(), 4u * 2 * 3);
    EXPECT_EQ(scene.meshes[0].positions.size(), 8u * 3);  // one vertex per face corner
    EXPECT_EQ(scene.meshes[0].normals.size(), scene.meshes[0].positions.size());
    EXPECT_EQ(scene.meshes[0].texcoords.size(), 8u * 2);
    EXPECT_EQ(scene.meshes[0].material.base_color, (Rgba8{204, 51, 51, 255}));
    EXPECT_FLOAT_EQ(scene.meshes[1].material.opacity, 0.75f);
    EXPECT_TRUE(scene.meshes[0].double_sided);
    EXPECT_FALSE(content->animation);
    // Y-up file translated 5 to the front: the scene's front is -Y.
    EXPECT_EQ(scene.bounds.min, (Vec3d{-1, -6, -1}));
    EXPECT_EQ(scene.bounds.max, (Vec3d{1, -4, 1}));
  }
  const Scene3d& a = *binary.scene;
  const Scene3d& b = *ascii.scene;
  for (std::size_t m = 0; m < 2; ++m) {
    EXPECT_EQ(a.meshes[m].positions, b.meshes[m].positions);
    EXPECT_EQ(a.meshes[m].normals, b.meshes[m].normals);
    EXPECT_EQ(a.meshes[m].texcoords, b.meshes[m].texcoords);
    EXPECT_EQ(a.meshes[m].indices, b.meshes[m].indices);
    EXPECT_EQ(diagnostic_text(a.meshes[m].material), diagnostic_text(b.meshes[m].material));
  }
}

TEST_F(FbxImport, imports_y_up_and_z_up_cubes_alike) {
  SceneWriter y_up;
  y_up.add_mesh(y_up.add_model("Cube", 0, {vector_property("Lcl Translation", 0, 3, 0)}), cube_mesh());
  SceneWriter z_up;
  z_up.up_axis = 2, z_up.front_axis = 1, z_up.front_sign = -1;
  // The same cube authored Z-up: vertices (x, y, z) of the Y-up file are (x, -z, y) here.
  MeshData mesh = cube_mesh();
  for (std::size_t k = 0; k < mesh.vertices.size(); k += 3) {
    double y = mesh.vertices[k + 1], z = mesh.vertices[k + 2];
    mesh.vertices[k + 1] = -z, mesh.vertices[k + 2] = y;
  }
  for (std::size_t k = 0; k < mesh.normals.size(); k += 3) {
    double y = mesh.normals[k + 1], z = mesh.normals[k + 2];
    mesh.normals[k + 1] = -z, mesh.normals[k + 2] = y;
  }
  z_up.add_mesh(z_up.add_model("Cube", 0, {vector_property("Lcl Translation", 0, 0, 3)}), mesh);
  ImportedContent a = load(y_up, false, "y.fbx");
  ImportedContent b = load(z_up, false, "z.fbx");
  ASSERT_FALSE(a.failed()) << a.error;
  ASSERT_FALSE(b.failed()) << b.error;
  EXPECT_EQ(a.scene->meshes[0].positions, b.scene->meshes[0].positions);
  EXPECT_EQ(a.scene->meshes[0].normals, b.scene->meshes[0].normals);
  EXPECT_EQ(a.scene->bounds, b.scene->bounds);
}

TEST_F(FbxImport, gives_three_materials_three_meshes_and_clamps_entries_to_the_last) {
  SceneWriter w;
  std::int64_t model = w.add_model("Cube", 0);
  MeshData mesh = cube_mesh();
  mesh.materials = {2, 0, 1, 7, 0, -1};  // 7 goes to the last material; -1 to the first
  w.add_mesh(model, mesh);
  for (const char* name : {"A", "B", "C"}) w.add_material(model, name, {});
  ImportedContent content = load(w);
  ASSERT_FALSE(content.failed()) << content.error;
  const Scene3d& scene = *content.scene;
  ASSERT_EQ(scene.meshes.size(), 3u);
  EXPECT_EQ(scene.meshes[0].material.authored->name, "A");
  EXPECT_EQ(scene.meshes[0].indices.size(), 3u * 2 * 3);
  EXPECT_EQ(scene.meshes[1].indices.size(), 1u * 2 * 3);
  EXPECT_EQ(scene.meshes[2].material.authored->name, "C");
  EXPECT_EQ(scene.meshes[2].indices.size(), 2u * 2 * 3);
}

TEST_F(FbxImport, skips_hidden_nodes_holes_and_degenerate_triangles) {
  SceneWriter w;
  std::int64_t hidden = w.add_model("Hidden", 0, {number_property("Visibility", 0)});
  w.add_mesh(hidden, cube_mesh());
  std::int64_t lamp = w.add_model("HiddenLamp", 0, {number_property("Visibility", 0)}, "Light");
  w.add_light(lamp, {});
  std::int64_t shown = w.add_model("Shown", 0);
  MeshData mesh;
  mesh.vertices = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
  mesh.polygon = {0, 1, 1, ~2, 0, 2, ~3};  // a quad repeating a corner, then a triangle
  mesh.holes = {0, 1};
  w.add_mesh(shown, mesh);
  ImportedContent content = load(w);
  ASSERT_FALSE(content.failed()) << content.error;
  ASSERT_EQ(content.scene->meshes.size(), 1u);
  EXPECT_TRUE(content.scene->lights.empty());
  // The repeated control point gives a zero-area triangle of distinct corners; both count.
  EXPECT_EQ(content.scene->meshes[0].indices, (std::vector<std::uint32_t>{0, 1, 2, 0, 2, 3}));
  EXPECT_EQ(content.scene->meshes[0].positions.size(), 4u * 3);
  EXPECT_EQ(content.scene->meshes[0].material.is_default, true);  // no material: the default
}

TEST_F(FbxImport, swaps_corners_of_meshes_with_reversed_winding) {
  auto first_triangle = [&](std::vector<Node> props, const char* name) {
    SceneWriter w;
    w.up_axis = 2, w.front_axis = 1, w.front_sign = -1;
    MeshData mesh;
    mesh.vertices = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    mesh.polygon = {0, 1, ~2};
    w.add_mesh(w.add_model("T", 0, std::move(props)), mesh);
    ImportedContent content = load(w, false, name);
    EXPECT_FALSE(content.failed()) << content.error;
    const Mesh3d& m = content.scene->meshes[0];
    std::vector<Vec3d> corners;
    for (std::uint32_t i : m.indices) corners.push_back({m.positions[3 * i], m.positions[3 * i + 1], m.positions[3 * i + 2]});
    return corners;
  };
  auto plain = first_triangle({}, "plain.fbx");
  auto mirrored = first_triangle({vector_property("GeometricScaling", -1, 1, 1)}, "mirrored.fbx");
  ASSERT_EQ(plain.size(), 3u);
  ASSERT_EQ(mirrored.size(), 3u);
  EXPECT_EQ(mirrored[0], (Vec3d{0, 0, 0}));
  EXPECT_EQ(mirrored[1], (Vec3d{0, 1, 0}));   // the third corner comes second
  EXPECT_EQ(mirrored[2], (Vec3d{-1, 0, 0}));
}

TEST_F(FbxImport, turns_two_index_faces_into_segments_with_their_bounds) {
  SceneWriter w;
  w.up_axis = 2, w.front_axis = 1, w.front_sign = -1;
  std::int64_t model = w.add_model("Wire", 0);
  MeshData mesh;
  mesh.vertices = {0, 0, 0, 2, 0, 0, 2, 3, 1};
  mesh.polygon = {0, ~1, 1, ~2};
  w.add_mesh(model, mesh);
  w.add_material(model, "Green", {color_property("DiffuseColor", 0, 1, 0)});
  ImportedContent content = load(w);
  ASSERT_FALSE(content.failed()) << content.error;
  const Scene3d& scene = *content.scene;
  EXPECT_TRUE(scene.meshes.empty());
  ASSERT_EQ(scene.segments.size(), 2u);
  EXPECT_EQ(scene.segments[1].end, (Vec3d{2, 3, 1}));
  EXPECT_EQ(scene.segments[0].color, 0xFF00FF00u);
  EXPECT_EQ(scene.bounds.min, (Vec3d{0, 0, 0}));
  EXPECT_EQ(scene.bounds.max, (Vec3d{2, 3, 1}));
}

TEST_F(FbxImport, refuses_files_without_geometry) {
  SceneWriter w;
  w.add_model("Empty", 0, {}, "Null");
  ImportedContent content = load(w);
  ASSERT_TRUE(content.failed());
  EXPECT_EQ(content.error, "FBX contains no supported triangle or line geometry");
}

struct SpotCase {
  std::string name;
  double inner, outer;
  std::string error;  // empty: accepted
  float inner_rad, outer_rad;
};

class FbxSpotLights : public FbxImport, public ::testing::WithParamInterface<SpotCase> {};

TEST_P(FbxSpotLights, check_their_cone_angles) {
  SceneWriter w;
  w.add_mesh(w.add_model("Cube", 0), cube_mesh());
  w.add_light(w.add_model("Spot", 0, {}, "Light"),
              {int_property("LightType", 2), number_property("InnerAngle", GetParam().inner),
               number_property("OuterAngle", GetParam().outer)});
  ImportedContent content = load(w);
  if (!GetParam().error.empty()) {
    ASSERT_TRUE(content.failed());
    EXPECT_EQ(content.error, GetParam().error);
    return;
  }
  ASSERT_FALSE(content.failed()) << content.error;
  ASSERT_EQ(content.scene->lights.size(), 1u);
  const SceneLight& light = content.scene->lights[0];
  EXPECT_EQ(light.kind.type, LightType3d::Spot);
  EXPECT_FLOAT_EQ(light.kind.inner_cone_angle, GetParam().inner_rad);
  EXPECT_NEAR(light.kind.outer_cone_angle, GetParam().outer_rad, 1e-4);
  EXPECT_FLOAT_EQ(light.intensity, 1.0f);  // Intensity 100
  // Lights point down their local -Y; the Y-up file's -Y is the scene's -Z.
  EXPECT_EQ(light.direction, (Vec3f{0, 0, -1}));
}

INSTANTIATE_TEST_SUITE_P(
    All, FbxSpotLights,
    ::testing::Values(SpotCase{"inner_above_outer", 40, 30, "FBX spot light has invalid cone angles", 0, 0},
                      SpotCase{"outer_zero", 0, 0, "FBX spot light has invalid cone angles", 0, 0},
                      SpotCase{"negative_inner", -1, 30, "FBX spot light has invalid cone angles", 0, 0},
                      SpotCase{"zero_and_thirty", 0, 30, "", 0.0f, 0.2618f}),
    [](const auto& info) { return info.param.name; });

TEST_F(FbxImport, points_a_light_without_direction_along_z_and_refuses_bad_values) {
  SceneWriter w;
  w.add_mesh(w.add_model("Cube", 0), cube_mesh());
  w.add_light(w.add_model("Flat", 0, {vector_property("Lcl Scaling", 0, 0, 0)}, "Light"), {int_property("LightType", 1)});
  ImportedContent content = load(w);
  ASSERT_FALSE(content.failed()) << content.error;
  ASSERT_EQ(content.scene->lights.size(), 1u);
  EXPECT_EQ(content.scene->lights[0].direction, (Vec3f{0, 0, 1}));
  EXPECT_EQ(content.scene->lights[0].kind.type, LightType3d::Directional);

  SceneWriter bad;
  bad.add_mesh(bad.add_model("Cube", 0), cube_mesh());
  bad.add_light(bad.add_model("Dark", 0, {}, "Light"), {number_property("Intensity", -5)});
  ImportedContent refused = load(bad, false, "bad.fbx");
  ASSERT_TRUE(refused.failed());
  EXPECT_EQ(refused.error, "FBX light has invalid color, intensity, or transform");
}

images::Image gradient(std::uint32_t w, std::uint32_t h, bool inverted, std::uint8_t alpha = 255) {
  images::Image image = test_images::solid_rgba8(w, h, 0, 0, 0, alpha);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t v = static_cast<std::uint8_t>((x * 7 + y * 13) % 256);
      if (inverted) v = static_cast<std::uint8_t>(255 - v);
      std::uint8_t* p = image.pixels.data() + (std::size_t{y} * w + x) * 4;
      p[0] = p[1] = p[2] = v;
    }
  }
  return image;
}

TEST_F(FbxImport, decodes_embedded_textures_once_per_key_and_caps_their_size) {
  SceneWriter w;
  std::int64_t model = w.add_model("Cube", 0);
  MeshData mesh = cube_mesh();
  mesh.materials = {0, 0, 1, 1, 2, 2};
  w.add_mesh(model, mesh);
  auto wide = test_images::png_bytes(test_images::solid_rgba8(8192, 2048, 10, 20, 30, 255));
  auto thin = test_images::png_bytes(test_images::solid_rgba8(4097, 1, 10, 20, 30, 255));
  std::int64_t a = w.add_material(model, "A", {number_property("TransparencyFactor", 0.5)});
  w.add_texture(a, "DiffuseColor", "wide.png", wide);
  std::int64_t b = w.add_material(model, "B", {});
  w.add_texture(b, "DiffuseColor", "wide.png", test_images::png_bytes(test_images::solid_rgba8(2, 2, 0, 0, 0, 0)));
  std::int64_t c = w.add_material(model, "C", {});
  w.add_texture(c, "DiffuseColor", "thin.png", thin);
  ImportedContent content = load(w);
  ASSERT_FALSE(content.failed()) << content.error;
  const Scene3d& scene = *content.scene;
  std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> sizes;
  for (const SceneTexture& t : scene.textures) sizes.emplace(t.name, std::pair{t.width, t.height});
  EXPECT_EQ(sizes.size(), scene.textures.size()) << "a key decoded twice";
  EXPECT_EQ(sizes["wide.png"], (std::pair<std::uint32_t, std::uint32_t>{4096, 1024}));
  EXPECT_EQ(sizes["thin.png"], (std::pair<std::uint32_t, std::uint32_t>{4096, 1}));
  // Material A asked for texture alpha (opacity 0.5), but its embedded texture is opaque.
  EXPECT_EQ(scene.meshes[0].material.diffuse_texture, "wide.png");
  EXPECT_FLOAT_EQ(scene.meshes[0].material.opacity, 0.5f);
  EXPECT_FALSE(scene.meshes[0].material.uses_texture_alpha);
}

TEST_F(FbxImport, refuses_undecodable_and_oversized_embedded_textures) {
  SceneWriter w;
  std::int64_t model = w.add_model("Cube", 0);
  w.add_mesh(model, cube_mesh());
  std::int64_t m = w.add_material(model, "A", {});
  w.add_texture(m, "DiffuseColor", "broken.png", {1, 2, 3, 4});
  ImportedContent broken = load(w);
  ASSERT_TRUE(broken.failed());
  EXPECT_EQ(broken.error.rfind("could not decode embedded FBX texture broken.png: ", 0), 0u) << broken.error;

  SceneWriter budget;
  std::int64_t cube = budget.add_model("Cube", 0);
  budget.add_mesh(cube, cube_mesh());
  std::int64_t t = budget.add_material(cube, "A", {});
  budget.add_texture(t, "DiffuseColor", "big.png", test_images::png_bytes(test_images::solid_rgba8(64, 64, 1, 2, 3, 255)));
  fs::path path = temp_.file("budget.fbx", budget.binary());
  ImportedContent refused = load_fbx_file_with(path, {.budget_pixels = 1000});
  ASSERT_TRUE(refused.failed());
  EXPECT_EQ(refused.error.rfind("FBX texture big.png require about", 0), 0u) << refused.error;
}

struct CompanionCase {
  std::string name;
  bool correlated;
};

class FbxCompanionOpacity : public FbxImport, public ::testing::WithParamInterface<CompanionCase> {};

TEST_P(FbxCompanionOpacity, is_attached_only_above_the_correlation_threshold) {
  test_images::write_bytes(temp_.path() / "sky.png", test_images::png_bytes(gradient(64, 64, false)));
  // Correlated: the same pattern inverted scores -1; use a shifted copy for +1 and noise for ~0.
  images::Image alpha = GetParam().correlated ? gradient(64, 64, false) : test_images::solid_rgba8(64, 64, 0, 0, 0, 255);
  if (!GetParam().correlated) {
    for (std::size_t k = 0; k < alpha.pixels.size(); k += 4) {
      alpha.pixels[k] = alpha.pixels[k + 1] = alpha.pixels[k + 2] = static_cast<std::uint8_t>((k * 2654435761u) >> 24);
    }
  }
  test_images::write_bytes(temp_.path() / "sky_alpha.png", test_images::png_bytes(alpha));
  SceneWriter w;
  std::int64_t model = w.add_model("Sky", 0);
  w.add_mesh(model, cube_mesh());
  std::int64_t clouds = w.add_material(model, "Clouds_01", {});
  w.add_texture(clouds, "EmissiveColor", "sky.png");
  ImportedContent content = load(w);
  ASSERT_FALSE(content.failed()) << content.error;
  const SurfaceMaterial3d& m = content.scene->meshes[0].material;
  EXPECT_EQ(m.diffuse_texture, "sky.png");
  std::string companion = "opacity:" + (temp_.path() / "sky_alpha.png").string();
  bool present = false;
  for (const SceneTexture& t : content.scene->textures) present = present || t.name == companion;
  if (GetParam().correlated) {
    EXPECT_EQ(m.opacity_texture, companion);
    EXPECT_TRUE(present);
  } else {
    EXPECT_EQ(m.opacity_texture, "sky.png");
    EXPECT_FALSE(present);
  }
}

INSTANTIATE_TEST_SUITE_P(All, FbxCompanionOpacity,
                         ::testing::Values(CompanionCase{"correlated", true}, CompanionCase{"uncorrelated", false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(FbxImport, parses_a_file_of_exactly_one_gibibyte_and_refuses_one_byte_more) {
  fs::path exact = temp_.path() / "exact.fbx";
  { std::ofstream(exact, std::ios::binary) << ""; }
  ASSERT_EQ(::truncate(exact.c_str(), std::int64_t{1} << 30), 0);
  ImportedContent parsed = load_fbx_file(exact);
  ASSERT_TRUE(parsed.failed());
  EXPECT_EQ(parsed.error.rfind("could not parse FBX file: ", 0), 0u) << parsed.error;
  ASSERT_EQ(::truncate(exact.c_str(), (std::int64_t{1} << 30) + 1), 0);
  ImportedContent refused = load_fbx_file(exact);
  ASSERT_TRUE(refused.failed());
  EXPECT_EQ(refused.error, "FBX file is too large (maximum size is 1024 MiB)");
}

TEST_F(FbxImport, reports_missing_files_and_paths_that_are_not_unicode) {
  ImportedContent missing = load_fbx_file(temp_.path() / "missing.fbx");
  ASSERT_TRUE(missing.failed());
  EXPECT_EQ(missing.error, "could not inspect FBX file: No such file or directory");
  fs::path odd = temp_.file("bad\xff.fbx", two_material_cube().binary());
  ImportedContent refused = load_fbx_file(odd);
  ASSERT_TRUE(refused.failed());
  EXPECT_EQ(refused.error, "FBX paths must contain valid Unicode");
}

TEST_F(FbxImport, skips_a_texture_named_as_a_fifo) {
  fs::path fifo = temp_.path() / "pipe.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  SceneWriter w;
  std::int64_t model = w.add_model("Cube", 0);
  w.add_mesh(model, cube_mesh());
  std::int64_t m = w.add_material(model, "A", {});
  w.add_texture(m, "DiffuseColor", "pipe.png");
  ImportedContent content = load(w);
  ASSERT_FALSE(content.failed()) << content.error;
  EXPECT_TRUE(content.scene->textures.empty());
  EXPECT_EQ(content.scene->meshes[0].material.diffuse_texture, "pipe.png");
}

TEST_F(FbxImport, agrees_with_assimp_on_triangles_per_material) {
  SceneWriter w;
  std::int64_t model = w.add_model("Cube", 0);
  MeshData mesh = cube_mesh();
  mesh.materials = {0, 1, 1, 2, 2, 2};
  w.add_mesh(model, mesh);
  for (const char* name : {"A", "B", "C"}) w.add_material(model, name, {});
  std::int64_t second = w.add_model("Pentagon", 0);
  MeshData pentagon;
  pentagon.vertices = {0, 0, 0, 2, 0, 0, 3, 1, 0, 1, 2, 0, -1, 1, 0};
  pentagon.polygon = {0, 1, 2, 3, ~4};
  pentagon.materials = {0};
  pentagon.all_same_material = true;
  w.add_mesh(second, pentagon);
  w.add_material(second, "D", {});
  fs::path path = temp_.file("peer.fbx", w.binary(true));
  ImportedContent content = load_fbx_file(path);
  ASSERT_FALSE(content.failed()) << content.error;
  std::map<std::string, std::size_t> ours, theirs;
  for (const Mesh3d& m : content.scene->meshes) ours[*m.material.authored->name] += m.indices.size() / 3;
  Assimp::Importer importer;
  const aiScene* peer = importer.ReadFile(path.string(), 0);
  ASSERT_TRUE(peer) << importer.GetErrorString();
  for (unsigned k = 0; k < peer->mNumMeshes; ++k) {
    const aiMesh* m = peer->mMeshes[k];
    std::size_t triangles = 0;
    for (unsigned f = 0; f < m->mNumFaces; ++f) triangles += m->mFaces[f].mNumIndices >= 3 ? m->mFaces[f].mNumIndices - 2 : 0;
    theirs[peer->mMaterials[m->mMaterialIndex]->GetName().C_Str()] += triangles;
  }
  EXPECT_EQ(ours, (std::map<std::string, std::size_t>{{"A", 2}, {"B", 4}, {"C", 6}, {"D", 3}}));
  EXPECT_EQ(ours, theirs);
}

}  // namespace
}  // namespace korvaine::document
