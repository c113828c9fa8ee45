// Every truncation and a few corruptions of a small binary and a small ASCII FBX: each one is
// refused with an error text or loads a valid scene.
#include <gtest/gtest.h>

#include "apps/korvaine/src/document/fbx/fbx_import.h"
#include "tests/formats/fbx/fbx_test_writer.h"
#include "tests/support/hostile_bytes.h"
#include "tests/support/scene_invariants.h"
#include "tests/support/temp_folder.h"

namespace korvaine::document {
namespace {

using namespace test_support::fbx_writer;

SceneWriter small_scene() {
  SceneWriter w;
  std::int64_t model = w.add_model("Tri", 0, {vector_property("Lcl Rotation", 0, 0, 30)});
  MeshData mesh;
  mesh.vertices = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0};
  mesh.polygon = {0, 1, 2, ~3, 1, ~3};
  mesh.normals = {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1};
  mesh.uvs = {0, 0, 1, 0, 0, 1, 1, 1};
  mesh.uv_index = {0, 1, 3, 2, 1, 3};
  mesh.materials = {0, 0};
  w.add_mesh(model, mesh);
  w.add_material(model, "M", {color_property("DiffuseColor", 0.5, 0.5, 0.5)});
  w.add_light(w.add_model("Lamp", 0, {}, "Light"), {int_property("LightType", 0)});
  return w;
}

void sweep(const std::vector<std::uint8_t>& valid) {
  test_support::TempFolder folder;
  {
    ImportedContent content = load_fbx_file(folder.file("valid.fbx", valid));
    ASSERT_FALSE(content.failed()) << content.error;
    test_support::expect_valid_scene(*content.scene);
  }
  test_support::for_each_hostile_variant(valid, [&](const test_support::HostileVariant& v) {
    SCOPED_TRACE(v.label);
    ImportedContent content = load_fbx_file(folder.text_file("hostile.fbx", v.text()));
    if (content.failed()) {
      EXPECT_FALSE(content.error.empty());
      return;
    }
    ASSERT_TRUE(content.scene);
    test_support::expect_valid_scene(*content.scene);
  });
}

TEST(FbxHostile, binary_variants_are_refused_or_load_a_valid_scene) { sweep(small_scene().binary(true)); }

TEST(FbxHostile, binary_variants_with_wide_offsets_are_refused_or_load_a_valid_scene) {
  SceneWriter w = small_scene();
  w.version = 7500;
  sweep(w.binary(false));
}

TEST(FbxHostile, ascii_variants_are_refused_or_load_a_valid_scene) {
  std::string text = small_scene().ascii();
  sweep(std::vector<std::uint8_t>(text.begin(), text.end()));
}

}  // namespace
}  // namespace korvaine::document
