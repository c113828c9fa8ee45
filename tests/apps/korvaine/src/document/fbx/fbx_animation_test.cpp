// FBX animation frames through the importer: clips and their times, the fast and the full path,
// and the cases that send a frame down the full path.
#include "apps/korvaine/src/document/fbx/fbx_animation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "apps/korvaine/src/document/fbx/fbx_import.h"
#include "tests/formats/fbx/fbx_test_writer.h"
#include "tests/support/scene_invariants.h"
#include "tests/support/temp_folder.h"

namespace korvaine::document {
namespace {

namespace fs = std::filesystem;
using namespace test_support::fbx_writer;

// Time runs over the clips laid end to end and wraps at the total of 5 s: 6.5 becomes 1.5 in the
// first clip, and -1 becomes 4, which is 2 s into the second. A boundary belongs to the clip that
// starts there, so 2.0 gives clip 1 at 0. NaN and infinity fall back to the start.
TEST(FbxClipTime, wraps_over_the_clips) {
  // The second clip begins at 10 s in the file, but that gap takes no playing time, and local
  // times count from the clip's own start.
  const std::vector<FbxClip> clips{{0, 0.0, 2.0f}, {1, 10.0, 3.0f}};
  struct Case {
    float time;
    std::size_t clip;
    float local;
  };
  for (const Case& c : {Case{6.5f, 0, 1.5f}, Case{-1.0f, 1, 2.0f}, Case{0.0f, 0, 0.0f}, Case{2.0f, 1, 0.0f},
                        Case{4.999f, 1, 2.999f}, Case{std::numeric_limits<float>::quiet_NaN(), 0, 0.0f},
                        Case{std::numeric_limits<float>::infinity(), 0, 0.0f}}) {
    FbxClipTime at = fbx_clip_time(clips, 5.0f, c.time);
    EXPECT_EQ(at.clip, c.clip) << c.time;
    EXPECT_NEAR(at.local_s, c.local, 1e-5) << c.time;
  }
}

class FbxAnimationImport : public ::testing::Test {
 protected:
  // Writes the scene to a file and imports it, so each test runs through the real reader in either
  // format. The returned reference points into data owned through content_, so a further load on
  // the same fixture replaces what it refers to.
  const FbxAnimationData& load(const SceneWriter& w, bool ascii = false) {
    fs::path path = ascii ? temp_.text_file("model.fbx", w.ascii()) : temp_.file("model.fbx", w.binary(true));
    content_ = load_fbx_file(path);
    EXPECT_FALSE(content_.failed()) << content_.error;
    EXPECT_TRUE(content_.animation);
    // Static, because the function returns a reference that has to outlive the call even when the
    // import gave no animation.
    static const FbxAnimationData empty;
    if (!content_.animation) return empty;
    return *std::get<std::shared_ptr<const FbxAnimationData>>(content_.animation->source);
  }
  test_support::TempFolder temp_;
  ImportedContent content_;
};

// A cube sliding along X over a 2 s clip, then rising along Z over a 3 s clip.
SceneWriter sliding_cube(std::int64_t* model_out = nullptr) {
  // Each stack animates one axis and leaves the others at their default of 0. Both curves move 2
  // units per second: 4 units in 2 s along X, then 6 units in 3 s along Z. The second stack starts
  // at 10 s, so the tests also see a file time that differs from the playing time.
  SceneWriter w;
  w.up_axis = 2, w.front_axis = 1, w.front_sign = -1;  // Z-up: file axes are scene axes
  std::int64_t model = w.add_model("Cube", 0);
  w.add_mesh(model, cube_mesh());
  std::int64_t walk = add_anim_stack(w, "Walk", 0, 2);
  animate_property(w, add_anim_layer(w, walk), model, "Lcl Translation", {"d|X", "d|Y", "d|Z"}, {0, 0, 0},
                   {CurveKeys{{0, 2}, {0, 4}}, std::nullopt, std::nullopt});
  std::int64_t jump = add_anim_stack(w, "Jump", 10, 13);
  animate_property(w, add_anim_layer(w, jump), model, "Lcl Translation", {"d|X", "d|Y", "d|Z"}, {0, 0, 0},
                   {std::nullopt, std::nullopt, CurveKeys{{10, 13}, {0, 6}}});
  if (model_out) *model_out = model;
  return w;
}

// Requires the fast path's kind of frame. Any other kind is recorded as a failure, with the error
// text if there is one, and an empty value is returned so that the caller can go on. The frame is
// taken by value so that its contents can be moved out.
AnimatedVertexUpdates vertex_updates(AnimatedFrame frame) {
  if (const auto* error = std::get_if<AnimationError>(&frame)) ADD_FAILURE() << error->text;
  EXPECT_TRUE(std::holds_alternative<AnimatedVertexUpdates>(frame)) << "frame kind " << frame.index();
  auto* updates = std::get_if<AnimatedVertexUpdates>(&frame);
  return updates ? std::move(*updates) : AnimatedVertexUpdates{};
}

// The counterpart for the full path, which also checks the scene's invariants before handing it
// over.
Scene3d whole_scene(AnimatedFrame frame) {
  if (const auto* error = std::get_if<AnimationError>(&frame)) ADD_FAILURE() << error->text;
  EXPECT_TRUE(std::holds_alternative<Scene3d>(frame)) << "frame kind " << frame.index();
  auto* scene = std::get_if<Scene3d>(&frame);
  if (scene) test_support::expect_valid_scene(*scene);
  return scene ? std::move(*scene) : Scene3d{};
}

TEST_F(FbxAnimationImport, a_keyframed_cube_moves_through_both_clips_on_the_fast_path) {
  for (bool ascii : {false, true}) {
    const FbxAnimationData& state = load(sliding_cube(), ascii);
    ASSERT_EQ(state.clips.size(), 2u);
    EXPECT_FLOAT_EQ(state.total_duration_s, 5.0f);
    ASSERT_TRUE(state.cache);
    EXPECT_TRUE(state.cache->no_shape_deformers);
    struct Case {
      float time;
      double x, z;
    };
    // 6.5 s plays the walk at 1.5 s; -1 s the jump at 2 s.
    for (const Case& c : {Case{1.0f, 2, 0}, Case{6.5f, 3, 0}, Case{-1.0f, 0, 4}, Case{3.5f, 0, 3}}) {
      // The cube reaches 1 unit to each side of its centre, so at 1 s, moved by 2, it spans 1 to 3
      // along X.
      const AnimatedVertexUpdates updates = vertex_updates(evaluate_fbx_animation(state, c.time));
      ASSERT_EQ(updates.meshes.size(), 1u);
      ASSERT_TRUE(updates.meshes[0]);
      EXPECT_NEAR(updates.bounds.min[0], c.x - 1, 1e-5) << c.time;
      EXPECT_NEAR(updates.bounds.max[0], c.x + 1, 1e-5) << c.time;
      EXPECT_NEAR(updates.bounds.min[2], c.z - 1, 1e-5) << c.time;
      // Every vertex of the scene mesh moved with the cube, in the scene mesh's order.
      const std::vector<double>& rest = content_.scene->meshes[0].positions;
      const std::vector<float>& moved = updates.meshes[0]->positions;
      ASSERT_EQ(moved.size(), rest.size());
      for (std::size_t k = 0; k < rest.size(); k += 3) {
        EXPECT_NEAR(moved[k], rest[k] + c.x, 1e-5);
        EXPECT_NEAR(moved[k + 2], rest[k + 2] + c.z, 1e-5);
      }
      // Flat faces keep their file normals on a rigid move.
      const std::vector<float>& normals = updates.meshes[0]->normals;
      for (std::size_t k = 0; k < normals.size(); ++k) {
        EXPECT_NEAR(normals[k], content_.scene->meshes[0].normals[k], 1e-6);
      }
    }
  }
}

TEST_F(FbxAnimationImport, stacks_without_length_give_no_animation) {
  SceneWriter w;
  std::int64_t model = w.add_model("Cube", 0);
  w.add_mesh(model, cube_mesh());
  // Start and stop are both 1 s, so the stack has no length and makes no clip; without a clip the
  // import carries no animation at all.
  add_anim_stack(w, "Empty", 1, 1);
  ImportedContent content = load_fbx_file(temp_.file("still.fbx", w.binary()));
  ASSERT_FALSE(content.failed()) << content.error;
  EXPECT_FALSE(content.animation);
}

// The third clip plays from 5 s to 7 s. At 5.5 s the node is still visible and vertex updates
// suffice. At 6.5 s, past the key at 1 s that sets visibility to 0, one mesh is missing, so the
// frame comes as a whole scene instead.
TEST_F(FbxAnimationImport, a_node_hidden_at_the_time_takes_the_full_path_without_its_meshes) {
  SceneWriter w = sliding_cube();
  std::int64_t other = w.add_model("Blinker", 0, {vector_property("Lcl Translation", 0, 10, 0)});
  w.add_mesh(other, cube_mesh());
  std::int64_t stack = add_anim_stack(w, "Blink", 0, 2);
  animate_property(w, add_anim_layer(w, stack), other, "Visibility", {"d|Visibility"}, {1},
                   {CurveKeys{{0, 1}, {1, 0}, 0x2}});
  const FbxAnimationData& state = load(w);
  ASSERT_TRUE(state.cache);
  ASSERT_EQ(state.clips.size(), 3u);
  // The blink clip follows the walk (2 s) and the jump (3 s).
  const AnimatedVertexUpdates shown = vertex_updates(evaluate_fbx_animation(state, 5.5f));
  EXPECT_EQ(shown.meshes.size(), 2u);
  const Scene3d hidden = whole_scene(evaluate_fbx_animation(state, 6.5f));
  EXPECT_EQ(hidden.meshes.size(), 1u);
  // The blinker reached from y = 9 to 11; without it only the sliding cube is left, which ends at
  // y = 1.
  EXPECT_NEAR(hidden.bounds.max[1], 1.0, 1e-9);  // the blinker at y = 10 is gone
}

// Without a cache each frame has to be a whole scene, so that the light comes along with the mesh.
// At 1 s the cube is centred on x = 2 and its lowest x is 1.
TEST_F(FbxAnimationImport, a_scene_with_a_light_has_no_cache_and_rebuilds_the_scene) {
  std::int64_t model = 0;
  SceneWriter w = sliding_cube(&model);
  std::int64_t lamp = w.add_model("Lamp", 0, {vector_property("Lcl Translation", 0, 0, 5)}, "Null");
  w.add_light(lamp, {color_property("Color", 1, 1, 1), number_property("Intensity", 100)});
  const FbxAnimationData& state = load(w);
  EXPECT_FALSE(state.cache);
  const Scene3d scene = whole_scene(evaluate_fbx_animation(state, 1.0f));
  ASSERT_EQ(scene.meshes.size(), 1u);
  ASSERT_EQ(scene.lights.size(), 1u);
  double min_x = 1e9;
  for (std::size_t k = 0; k < scene.meshes[0].positions.size(); k += 3) min_x = std::min(min_x, scene.meshes[0].positions[k]);
  EXPECT_NEAR(min_x, 1.0, 1e-9);
  // The full path keeps the import's materials.
  EXPECT_EQ(scene.meshes[0].material.base_color, content_.scene->meshes[0].material.base_color);
}

// A bar of three rings along X; bone B, turning about X over the clip, holds the last ring
// and half of the middle one; bone A holds the rest still.
SceneWriter twisting_bar(const std::string& skinning, bool one_bone) {
  // Vertices are numbered ring by ring, four to a ring, so vertex 4 × ring + k sits at angle k ×
  // 90°. The skin clusters below depend on this numbering.
  SceneWriter w;
  w.up_axis = 2, w.front_axis = 1, w.front_sign = -1;
  std::int64_t a = w.add_model("BoneA", 0, {}, "LimbNode");
  std::int64_t b = w.add_model("BoneB", 0, {}, "LimbNode");
  std::int64_t body = w.add_model("Bar", 0);
  MeshData mesh;
  for (int ring = 0; ring < 3; ++ring) {
    for (int k = 0; k < 4; ++k) {
      double angle = k * M_PI / 2;
      mesh.vertices.insert(mesh.vertices.end(), {ring * 1.0, std::cos(angle), std::sin(angle)});
    }
  }
  // Quads with their flat outward normals, so no normals are generated.
  for (int ring = 0; ring < 2; ++ring) {
    for (int k = 0; k < 4; ++k) {
      // The modulo closes the ring: for ring 0 and k = 3 the corners are 3, 0, 4 and 7. The last
      // corner of a polygon is stored as its bitwise complement, here -8, which is how FBX marks
      // the end of a face.
      int p0 = ring * 4 + k, p1 = ring * 4 + (k + 1) % 4, p2 = p1 + 4, p3 = p0 + 4;
      mesh.polygon.insert(mesh.polygon.end(), {p0, p1, p2, ~p3});
      // The normal points halfway between two neighbouring corners, at 45° for the first side, and
      // is repeated for all four corners of the quad.
      double outward = k * M_PI / 2 + M_PI / 4;
      for (int c = 0; c < 4; ++c) mesh.normals.insert(mesh.normals.end(), {0.0, std::cos(outward), std::sin(outward)});
    }
  }
  std::int64_t geometry = w.add_mesh(body, mesh);
  if (one_bone) {
    add_skin(w, geometry, {b}, {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}}, {std::vector<double>(12, 1.0)}, skinning);
  } else {
    // Vertices 4 to 7, the middle ring, appear in both clusters with weight 0.5 each, so the
    // weights of every vertex add up to 1.
    add_skin(w, geometry, {a, b}, {{0, 1, 2, 3, 4, 5, 6, 7}, {4, 5, 6, 7, 8, 9, 10, 11}},
             {{1, 1, 1, 1, 0.5, 0.5, 0.5, 0.5}, {0.5, 0.5, 0.5, 0.5, 1, 1, 1, 1}}, skinning);
  }
  std::int64_t stack = add_anim_stack(w, "Twist", 0, 3);
  animate_property(w, add_anim_layer(w, stack), b, "Lcl Rotation", {"d|X", "d|Y", "d|Z"}, {0, 0, 0},
                   {CurveKeys{{0, 3}, {0, 90}, 0x8}, std::nullopt, std::nullopt});
  return w;
}

// The fast path against the full path of the same frame (the state without its cache).
void expect_paths_agree(const FbxAnimationData& state, bool compare_normals) {
  // Only the copy loses its cache, which forces it down the full path while the original keeps the
  // fast one.
  FbxAnimationData full = state;
  full.cache.reset();
  for (int k = 0; k < 10; ++k) {
    // Samples from 0.05 s to 2.75 s, all inside the 3 s clip, so no frame wraps to the start.
    const float t = 0.3f * static_cast<float>(k) + 0.05f;
    const AnimatedVertexUpdates fast = vertex_updates(evaluate_fbx_animation(state, t));
    const Scene3d scene = whole_scene(evaluate_fbx_animation(full, t));
    ASSERT_EQ(fast.meshes.size(), scene.meshes.size());
    for (std::size_t m = 0; m < scene.meshes.size(); ++m) {
      ASSERT_TRUE(fast.meshes[m]);
      const std::vector<float>& p = fast.meshes[m]->positions;
      ASSERT_EQ(p.size(), scene.meshes[m].positions.size());
      // Comparing index by index also requires both paths to produce the vertices in the same
      // order.
      for (std::size_t i = 0; i < p.size(); ++i) EXPECT_NEAR(p[i], scene.meshes[m].positions[i], 1e-5) << t;
      if (!compare_normals) continue;
      const std::vector<float>& n = fast.meshes[m]->normals;
      for (std::size_t i = 0; i < n.size(); ++i) EXPECT_NEAR(n[i], scene.meshes[m].normals[i], 1e-5) << t;
    }
  }
}

// Runs both skinning types, so that blended vertices are covered for each. Normals are compared
// only for the bar with a single bone, where every vertex turns rigidly with it.
TEST_F(FbxAnimationImport, a_skinned_mesh_is_skinned_by_the_importer_and_agrees_with_the_full_path) {
  for (const char* type : {"Linear", "DualQuaternion"}) {
    const FbxAnimationData& state = load(twisting_bar(type, false));
    ASSERT_TRUE(state.cache) << type;
    EXPECT_TRUE(state.cache->no_shape_deformers);
    expect_paths_agree(state, false);
  }
  // One rigid bone: the flat faces' normals turn with it on both paths.
  expect_paths_agree(load(twisting_bar("Linear", true)), true);
}

// A cube whose lower four control points follow a bone bound far from where it stands: bound
// at (0, 0, 2) with scale 2, now at (0, 0, 10) turned 90° about Z and keyed back to 0° at 2 s.
// The mesh node stands at (5, 0, 0) with a geometric translation (0, 1, 0) and scale 2, and was
// bound there. The file's Transform is TransformLink⁻¹ · (the mesh's bind matrix), so a bound
// point p lands at Bone · Transform · G · p, which works out to Rz(θ) (p + (2.5, 0.5, -1)) +
// (0, 0, 10); an unbound one at (5, 1, 0) + 2p.
SceneWriter bound_away_from_its_bone() {
  SceneWriter w;
  w.up_axis = 2, w.front_axis = 1, w.front_sign = -1;  // Z-up: file axes are scene axes
  const std::int64_t bone = w.add_model(
      "Bone", 0, {vector_property("Lcl Translation", 0, 0, 10), vector_property("Lcl Rotation", 0, 0, 90)}, "LimbNode");
  const std::int64_t body = w.add_model("Body", 0, {vector_property("Lcl Translation", 5, 0, 0),
                                                    vector_property("GeometricTranslation", 0, 1, 0),
                                                    vector_property("GeometricScaling", 2, 2, 2)});
  const std::int64_t geometry = w.add_mesh(body, cube_mesh());
  // The first matrix is the mesh's bind matrix and the second the bone's, with the translation in
  // elements 12 to 14. For a bound point, the geometric transform and the node give (2x + 5, 2y +
  // 1, 2z). Undoing the bone's bind matrix, minus 2 along z and then halved, gives (x + 2.5, y +
  // 0.5, z - 1), the offset used in the expected points.
  add_skin(w, geometry, {bone}, {{0, 1, 2, 3}}, {{1, 1, 1, 1}}, "Linear",
           {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 5, 0, 0, 1}, {{2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 2, 1}});
  const std::int64_t stack = add_anim_stack(w, "Relax", 0, 2);
  animate_property(w, add_anim_layer(w, stack), bone, "Lcl Rotation", {"d|X", "d|Y", "d|Z"}, {0, 0, 90},
                   {std::nullopt, std::nullopt, CurveKeys{{0, 2}, {90, 0}}});
  return w;
}

// Gives the expected place of the 8 control points for a bone angle in degrees; the first four
// follow the bone, matching the cluster's indices. A bound point (1, 1, 1) at 90° becomes (3.5,
// 1.5, 0) before the turn and ends at (-1.5, 3.5, 10).
std::vector<fbx::Vec3> bound_cube_points(double degrees) {
  const double c = std::cos(degrees * M_PI / 180), s = std::sin(degrees * M_PI / 180);
  const MeshData cube = cube_mesh();
  std::vector<fbx::Vec3> out;
  for (std::size_t v = 0; v < 8; ++v) {
    const double x = cube.vertices[3 * v], y = cube.vertices[3 * v + 1], z = cube.vertices[3 * v + 2];
    if (v < 4) {
      const double bx = x + 2.5, by = y + 0.5, bz = z - 1;
      out.push_back({c * bx - s * by, s * bx + c * by, bz + 10});
    } else {
      out.push_back({5 + 2 * x, 1 + 2 * y, 2 * z});
    }
  }
  return out;
}

// Every vertex sits on one of the expected points and every expected point is used.
template <class T>
void expect_on_points(const std::vector<T>& positions, const std::vector<fbx::Vec3>& points) {
  // Imported vertices may repeat a control point once per face and come in another order, so
  // positions are matched by distance and not by index. An empty list is refused first, as the
  // loop would have nothing to check.
  ASSERT_FALSE(positions.empty());
  std::vector<bool> used(points.size(), false);
  for (std::size_t v = 0; v + 2 < positions.size(); v += 3) {
    bool found = false;
    // The search stops at the first match, so the expected points must lie further apart than the
    // tolerance; of two coinciding points the second would count as unused.
    for (std::size_t k = 0; k < points.size() && !found; ++k) {
      const fbx::Vec3& p = points[k];
      if (std::abs(positions[v] - p[0]) < 1e-5 && std::abs(positions[v + 1] - p[1]) < 1e-5 &&
          std::abs(positions[v + 2] - p[2]) < 1e-5) {
        found = used[k] = true;
      }
    }
    EXPECT_TRUE(found) << "vertex " << v / 3 << " at " << positions[v] << ", " << positions[v + 1] << ", "
                       << positions[v + 2];
  }
  for (std::size_t k = 0; k < points.size(); ++k) EXPECT_TRUE(used[k]) << "point " << k << " unused";
}

TEST_F(FbxAnimationImport, a_mesh_bound_away_from_its_bone_lands_where_worked_out) {
  for (bool ascii : {false, true}) {
    SCOPED_TRACE(ascii ? "ascii" : "binary");
    const FbxAnimationData& state = load(bound_away_from_its_bone(), ascii);
    ASSERT_TRUE(content_.scene);
    ASSERT_EQ(content_.scene->meshes.size(), 1u);
    // The still scene shows the bone at its node rotation of 90°, which is also the first key of
    // the clip.
    expect_on_points(content_.scene->meshes[0].positions, bound_cube_points(90));
    // Halfway through the clip the bone has turned back to 45°, on the fast and the full path.
    ASSERT_TRUE(state.cache);
    const AnimatedVertexUpdates fast = vertex_updates(evaluate_fbx_animation(state, 1.0f));
    ASSERT_EQ(fast.meshes.size(), 1u);
    ASSERT_TRUE(fast.meshes[0]);
    expect_on_points(fast.meshes[0]->positions, bound_cube_points(45));
    FbxAnimationData full = state;
    full.cache.reset();
    const Scene3d scene = whole_scene(evaluate_fbx_animation(full, 1.0f));
    ASSERT_EQ(scene.meshes.size(), 1u);
    expect_on_points(scene.meshes[0].positions, bound_cube_points(45));
  }
}

TEST_F(FbxAnimationImport, blend_shapes_are_applied_at_every_frame) {
  SceneWriter w;
  w.up_axis = 2, w.front_axis = 1, w.front_sign = -1;
  std::int64_t model = w.add_model("Face", 0);
  std::int64_t geometry = w.add_mesh(model, cube_mesh());
  std::int64_t blend = w.add_object({"Deformer", {ObjectName{"Deformer", "blend"}, std::string("BlendShape")}, {}});
  Node channel{"Deformer", {ObjectName{"SubDeformer", "lift"}, std::string("BlendShapeChannel")}, {}};
  channel.add("DeformPercent", {0.0});
  channel.add("FullWeights", {std::vector<double>{100}});
  std::int64_t ch = w.add_object(channel);
  Node shape{"Geometry", {ObjectName{"Geometry", "lifted"}, std::string("Shape")}, {}};
  // The shape lists only the control points it moves, with offsets and not positions: point 6
  // rises by 3 at full weight.
  shape.add("Indexes", {std::vector<std::int32_t>{6}});
  shape.add("Vertices", {std::vector<double>{0, 0, 3}});
  std::int64_t sh = w.add_object(shape);
  // Connections go from child to parent: the deformer to the mesh, the channel to the deformer,
  // the shape to the channel.
  w.connect(blend, geometry);
  w.connect(ch, blend);
  w.connect(sh, ch);
  std::int64_t stack = add_anim_stack(w, "Lift", 0, 2);
  animate_property(w, add_anim_layer(w, stack), ch, "DeformPercent", {"d|DeformPercent"}, {0},
                   {CurveKeys{{0, 2}, {0, 100}}});
  const FbxAnimationData& state = load(w);
  ASSERT_TRUE(state.cache);
  // The cache is still there, but its flag records that vertices also change by shape and not just
  // by their nodes' movement.
  EXPECT_FALSE(state.cache->no_shape_deformers);
  // At 1 s the channel stands at 50 percent, so the offset of 3 counts half.
  const AnimatedVertexUpdates half = vertex_updates(evaluate_fbx_animation(state, 1.0f));
  EXPECT_NEAR(half.bounds.max[2], 2.5, 1e-5);  // vertex 6 at z = 1 + 1.5
  const AnimatedVertexUpdates start = vertex_updates(evaluate_fbx_animation(state, 0.0f));
  EXPECT_NEAR(start.bounds.max[2], 1.0, 1e-5);
}

// The mesh has no normals of its own, so they have to be generated. The diagonals are (2, 0, 0)
// and (0, 0, 0), whose cross product is zero and cannot be normalised. The result must then be
// exactly (0, 0, 1), with no NaN.
TEST_F(FbxAnimationImport, a_quad_with_parallel_diagonals_gets_the_up_normal) {
  SceneWriter w;
  w.up_axis = 2, w.front_axis = 1, w.front_sign = -1;
  std::int64_t model = w.add_model("Sliver", 0);
  MeshData mesh;
  mesh.vertices = {0, 0, 0, 1, 0, 0, 2, 0, 0, 1, 0, 0};  // every corner on one line
  mesh.polygon = {0, 1, 2, ~3};
  w.add_mesh(model, mesh);
  std::int64_t stack = add_anim_stack(w, "Slide", 0, 1);
  animate_property(w, add_anim_layer(w, stack), model, "Lcl Translation", {"d|X", "d|Y", "d|Z"}, {0, 0, 0},
                   {CurveKeys{{0, 1}, {0, 1}}, std::nullopt, std::nullopt});
  ImportedContent content = load_fbx_file(temp_.file("sliver.fbx", w.binary()));
  ASSERT_FALSE(content.failed()) << content.error;
  ASSERT_TRUE(content.animation);
  const auto& state = *std::get<std::shared_ptr<const FbxAnimationData>>(content.animation->source);
  ASSERT_TRUE(state.cache);
  const AnimatedVertexUpdates updates = vertex_updates(evaluate_fbx_animation(state, 0.5f));
  ASSERT_TRUE(updates.meshes[0]);
  const std::vector<float>& n = updates.meshes[0]->normals;
  for (std::size_t k = 0; k < n.size(); k += 3) {
    EXPECT_EQ(n[k], 0.0f);
    EXPECT_EQ(n[k + 1], 0.0f);
    EXPECT_EQ(n[k + 2], 1.0f);
  }
}

TEST(FbxAnimationSource, of_another_kind_is_an_error) {
  // The variant holds a glTF source with a null pointer, so the kind alone has to lead to an
  // error, returned as a frame value.
  AnimationSource source{std::shared_ptr<const GltfAnimationSource>()};
  AnimatedFrame frame = evaluate_fbx_animation(source, 0.0f);
  ASSERT_TRUE(std::holds_alternative<AnimationError>(frame));
}

}  // namespace
}  // namespace korvaine::document
