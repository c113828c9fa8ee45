// Every truncation and a few corruptions of a small binary and a small ASCII FBX: each one is
// refused with an error text or loads a valid scene; an animated one also gives valid frames.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "apps/korvaine/src/document/fbx/fbx_animation.h"
#include "apps/korvaine/src/document/fbx/fbx_import.h"
#include "tests/formats/fbx/fbx_test_writer.h"
#include "tests/support/hostile_bytes.h"
#include "tests/support/refused_or_valid.h"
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
    test_support::expect_refused_or_valid(load_fbx_file(folder.text_file("hostile.fbx", v.text())));
  });
}

TEST(FbxHostile, binary_variants_are_refused_or_load_a_valid_scene) {
  sweep(small_scene().binary(true));
}

TEST(FbxHostile, binary_variants_with_wide_offsets_are_refused_or_load_a_valid_scene) {
  SceneWriter w = small_scene();
  w.version = 7500;
  sweep(w.binary(false));
}

TEST(FbxHostile, ascii_variants_are_refused_or_load_a_valid_scene) {
  std::string text = small_scene().ascii();
  sweep(std::vector<std::uint8_t>(text.begin(), text.end()));
}

// FBX 6.1 files (rewritten into the 7.x object model) and big-endian ones.
TEST(FbxHostile, legacy_and_big_endian_variants_are_refused_or_load_a_valid_scene) {
  SceneWriter legacy = small_scene();
  legacy.version = 6100;
  const std::string text = legacy.ascii();
  for (const auto& [name, bytes] : {std::pair{"binary 6100", legacy.binary()},
                                    {"ascii 6100", std::vector<std::uint8_t>(text.begin(), text.end())},
                                    {"big-endian 6100", legacy.binary(false, true)},
                                    {"big-endian 7400", small_scene().binary(true, true)}}) {
    SCOPED_TRACE(name);
    sweep(bytes);
  }
}

// A cube on two bones with a blend shape, in two clips: bone B turns in the first, the shape's
// weight rises in the second.
SceneWriter animated_scene() {
  SceneWriter w;
  const std::int64_t a = w.add_model("BoneA", 0, {}, "LimbNode");
  const std::int64_t b =
      w.add_model("BoneB", a, {vector_property("Lcl Translation", 0, 1, 0)}, "LimbNode");
  const std::int64_t model = w.add_model("Cube", 0);
  const std::int64_t geometry = w.add_mesh(model, cube_mesh());
  add_skin(w, geometry, {a, b}, {{0, 1, 2, 3, 4, 5}, {2, 3, 6, 7}},
           {{1, 1, 0.5, 0.5, 1, 1}, {0.5, 0.5, 1, 1}}, "DualQuaternion");
  const std::int64_t blend =
      w.add_object({"Deformer", {ObjectName{"Deformer", "blend"}, std::string("BlendShape")}, {}});
  Node channel{
      "Deformer", {ObjectName{"SubDeformer", "lift"}, std::string("BlendShapeChannel")}, {}};
  channel.add("DeformPercent", {0.0});
  channel.add("FullWeights", {std::vector<double>{50, 100}});
  const std::int64_t ch = w.add_object(channel);
  for (double z : {1.0, 3.0}) {
    Node shape{"Geometry", {ObjectName{"Geometry", "lifted"}, std::string("Shape")}, {}};
    shape.add("Indexes", {std::vector<std::int32_t>{6, 7}});
    shape.add("Vertices", {std::vector<double>{0, 0, z, 0, 0, z}});
    const std::int64_t sh = w.add_object(shape);
    w.connect(sh, ch);
  }
  w.connect(blend, geometry);
  w.connect(ch, blend);
  const std::int64_t turn = add_anim_stack(w, "Turn", 0, 2);
  animate_property(
      w, add_anim_layer(w, turn), b, "Lcl Rotation", {"d|X", "d|Y", "d|Z"}, {0, 0, 0},
      {CurveKeys{{0, 1, 2}, {0, 45, 90}, 0x8}, std::nullopt, CurveKeys{{0, 2}, {0, 30}}});
  const std::int64_t lift = add_anim_stack(w, "Lift", 5, 8);
  const std::int64_t lift_layer = add_anim_layer(w, lift, 80, 1);
  animate_property(w, lift_layer, ch, "DeformPercent", {"d|DeformPercent"}, {0},
                   {CurveKeys{{5, 8}, {0, 100}}});
  animate_property(w, lift_layer, model, "Visibility", {"d|Visibility"}, {1},
                   {CurveKeys{{5, 7, 8}, {1, 0, 1}, 0x2}});
  return w;
}

// Loads every variant; each one that loads with its animation gives, at playback times inside,
// between and outside the clips, a valid frame or an error text.
void sweep_animated(const std::vector<std::uint8_t>& valid) {
  test_support::TempFolder folder;
  std::size_t animated = 0;
  auto check = [&](const std::vector<std::uint8_t>& bytes, bool must_animate) {
    ImportedContent content = load_fbx_file(folder.file("animated.fbx", bytes));
    if (!test_support::expect_refused_or_valid(content)) {
      EXPECT_FALSE(must_animate) << content.error;
      return;
    }
    ASSERT_TRUE(content.scene);
    if (must_animate) {
      ASSERT_TRUE(content.animation);
    }
    if (!content.animation) return;
    ++animated;
    const std::size_t meshes = content.scene->meshes.size();
    for (float time :
         {0.0f, 0.7f, 1.9f, 3.5f, 4.2f, -1.0f, 1e30f, std::numeric_limits<float>::quiet_NaN()}) {
      SCOPED_TRACE(time);
      const AnimatedFrame frame = evaluate_fbx_animation(*content.animation, time);
      if (const auto* error = std::get_if<AnimationError>(&frame)) {
        EXPECT_FALSE(error->text.empty());
      } else if (const auto* scene = std::get_if<Scene3d>(&frame)) {
        test_support::expect_valid_scene(*scene);
      } else if (const auto* moved = std::get_if<AnimatedMeshTransforms>(&frame)) {
        EXPECT_EQ(moved->transforms.size(), meshes);
      } else {
        const auto& updates = std::get<AnimatedVertexUpdates>(frame);
        ASSERT_EQ(updates.meshes.size(), meshes);
        for (std::size_t m = 0; m < meshes; ++m) {
          if (!updates.meshes[m]) continue;
          const std::size_t floats = content.scene->meshes[m].positions.size();
          EXPECT_EQ(updates.meshes[m]->positions.size(), floats);
          EXPECT_EQ(updates.meshes[m]->normals.size(), floats);
        }
      }
    }
  };
  check(valid, true);
  test_support::for_each_hostile_variant(valid, [&](const test_support::HostileVariant& v) {
    SCOPED_TRACE(v.label);
    check(std::vector<std::uint8_t>(v.bytes.begin(), v.bytes.end()), false);
  });
  EXPECT_GT(animated, 1u);  // some corruptions keep the animation, so their frames were checked
}

TEST(FbxHostile, animated_binary_variants_give_valid_frames_or_errors) {
  sweep_animated(animated_scene().binary(true));
}

TEST(FbxHostile, animated_ascii_variants_give_valid_frames_or_errors) {
  const std::string text = animated_scene().ascii();
  sweep_animated(std::vector<std::uint8_t>(text.begin(), text.end()));
}

}  // namespace
}  // namespace korvaine::document
