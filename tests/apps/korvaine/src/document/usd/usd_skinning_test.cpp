// Skeleton sampling and skinning: joint vectors and rotations as authored or defaulted, rest
// transforms for undriven joints, root placement, frame sources, normals, Y-up, and the public
// rigged samples.
#include "apps/korvaine/src/document/usd/usd_skinning.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "tests/apps/korvaine/src/document/usd/skinned_stage.h"
#include "tests/support/temp_folder.h"

namespace korvaine::document {
namespace {

using test_support::SkinnedStageParts;
using test_support::TempFolder;

// Skins a three-point triangle with sampled skeleton transforms and compares the result with
// positions worked out by hand. open_skinned opens a stage and resolves its bindings;
// sample_usd_skeletons then turns one binding and a time code into transforms, which
// skin_usd_points applies to the rest points. Frame sources take a second path: rest points are
// recorded in a collector first, vertex maps and triangles are registered against them, and
// skin_frame_source then produces positions and normals for each scene mesh. The stage is kept
// beside the bindings because sampling needs both.
struct Skinned {
  std::shared_ptr<usd::Stage> stage;
  SkinningBindings bindings;
};

// Uses EXPECT because GoogleTest's ASSERT macros need a function returning void. On failure the
// stage may be null or the bindings empty, so callers assert on the contents before using them.
Skinned open_skinned(const TempFolder& folder, const SkinnedStageParts& parts) {
  Skinned out;
  auto stage = usd::Stage::open(folder.text_file("s.usda", test_support::skinned_stage(parts)));
  EXPECT_TRUE(stage.ok()) << stage.error();
  // EXPECT_TRUE records the failure but carries on, so this return is what keeps a failed result
  // from being dereferenced.
  if (!stage.ok()) return out;
  out.stage = *stage;
  auto bindings = resolve_skeleton_bindings(*out.stage);
  EXPECT_TRUE(bindings.ok()) << bindings.error();
  if (bindings.ok()) out.bindings = std::move(bindings).value();
  return out;
}

// Rest points handed to the skinner, in the order of the mesh's influences: by default point 0
// follows joint A and points 1 and 2 follow joint B.
const std::vector<std::array<float, 3>> triangle = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};

// The triangle's points skinned at a time code.
std::vector<std::array<double, 3>> skinned_points(const Skinned& s, double time) {
  // The binding must exist; the pose test asserts that there is exactly one before it calls this.
  const SkinningBinding& binding = s.bindings.at("/Root/M");
  auto transforms = sample_usd_skeletons(*s.stage, "/Root/M", binding, time);
  EXPECT_TRUE(transforms.ok()) << transforms.error();
  // An empty vector stands for failure, and the caller's size check then stops the test before it
  // indexes the points.
  if (!transforms.ok()) return {};
  auto points = skin_usd_points(triangle, binding, *transforms);
  EXPECT_TRUE(points.ok()) << points.error();
  return points.ok() ? *points : std::vector<std::array<double, 3>>{};
}

// One pose: a change to the default stage, a time in time codes rather than seconds, and the
// expected positions indexed by point, then axis.
struct PoseCase {
  const char* name;
  std::function<void(SkinnedStageParts&)> change;
  double time;
  std::array<std::array<double, 3>, 3> expected;
};

class UsdSkinningPoses : public testing::TestWithParam<PoseCase> {};

// Each case runs the whole chain, from the written stage text to the skinned points.
TEST_P(UsdSkinningPoses, move_the_points_as_computed_by_hand) {
  const PoseCase& c = GetParam();
  SkinnedStageParts parts;
  c.change(parts);
  TempFolder folder;
  const Skinned s = open_skinned(folder, parts);
  ASSERT_TRUE(s.stage);
  // Also catches a change that makes the animation constant, since that leaves the mesh without a
  // binding.
  ASSERT_EQ(s.bindings.size(), 1u);
  const auto points = skinned_points(s, c.time);
  ASSERT_EQ(points.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    // The tolerance leaves room for rounding: 0.70710677, for example, is only close to the square
    // root of one half.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(points[i][k], c.expected[i][k], 1e-5) << "point " << i << " axis " << k;
  }
}

// For cases that keep the default stage and differ only in time.
void nothing(SkinnedStageParts&) {}

// In the default animation joint B goes from y = 1 at time 0 to y = 2 at time 10. Time 5 lies
// between the samples and is interpolated linearly, so B has risen by 0.5 and point 1 goes from
// (1, 0, 0) to (1, 0.5, 0).
INSTANTIATE_TEST_SUITE_P(
    Cases, UsdSkinningPoses,
    testing::Values(
        // The animation equals the bind pose at 0: the authored points.
        PoseCase{"bind_pose_keeps_the_points", nothing, 0, {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}},
        // Joint B rises by 1 at time 10; points 1 and 2 follow it.
        PoseCase{"animated_joint_moves_its_points", nothing, 10, {{{0, 0, 0}, {1, 1, 0}, {0, 2, 0}}}},
        PoseCase{"half_way", nothing, 5, {{{0, 0, 0}, {1, 0.5, 0}, {0, 1.5, 0}}}},
        // A translations array one element short: every joint at (0, 0, 0), so B sits at the
        // origin and its points drop by 1.
        PoseCase{"short_translations_default_every_joint",
                 [](SkinnedStageParts& p) { p.translations = "float3[] translations.timeSamples = { 0: [(0,0,0)], 10: [(5,5,5)] }"; }, 0,
                 {{{0, 0, 0}, {1, -1, 0}, {0, 0, 0}}}},
        // Rotations as quath turn B by 90° about Z about its own origin (0, 1, 0): (1, 0, 0) is
        // (1, −1) from it, turned to (1, 1), so it lands at (1, 2, 0).
        PoseCase{"quath_rotations",
                 [](SkinnedStageParts& p) { p.rotations = "quath[] rotations = [(1,0,0,0), (0.70710677,0,0,0.70710677)]"; }, 0,
                 {{{0, 0, 0}, {1, 2, 0}, {0, 1, 0}}}},
        PoseCase{"unrelated_rotation_type_is_identity",
                 [](SkinnedStageParts& p) { p.rotations = "float3[] rotations = [(0,0,90), (0,0,90)]"; }, 0,
                 {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}},
        // Mended: a rotations array of another length gives identity rotations everywhere.
        PoseCase{"short_rotations_are_identity",
                 [](SkinnedStageParts& p) { p.rotations = "quatf[] rotations = [(0.70710677,0,0,0.70710677)]"; }, 0,
                 {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}},
        // B is not animated: it keeps its rest transform while A's animation moves A by 3 in x.
        PoseCase{"undriven_joint_keeps_its_rest_transform",
                 [](SkinnedStageParts& p) {
                   // With A as the only animated joint, the arrays below need exactly one element
                   // each; another length would give default values instead of these.
                   p.animation_joints = R"(["A"])";
                   // The pose is read at time 0 only. The second sample makes the animation vary,
                   // without which there would be no binding. B is A's child, so its points move
                   // by 3 as well: point 1 goes from x = 1 to x = 4.
                   p.translations = "float3[] translations.timeSamples = { 0: [(3,0,0)], 10: [(4,0,0)] }";
                   p.rotations = "quatf[] rotations = [(1,0,0,0)]";
                   p.scales = "half3[] scales = [(1,1,1)]";
                 },
                 0, {{{3, 0, 0}, {4, 0, 0}, {3, 1, 0}}}},
        // The SkelRoot's placement places the skeleton.
        PoseCase{"root_placement",
                 [](SkinnedStageParts& p) {
                   // The op takes effect only because xformOpOrder lists it. Every expected point
                   // gains 5 in z.
                   p.root_ops = "double3 xformOp:translate = (0, 0, 5)\nuniform token[] xformOpOrder = [\"xformOp:translate\"]";
                 },
                 0, {{{0, 0, 5}, {1, 0, 5}, {0, 1, 5}}}},
        // The Skeleton's own ops and an Xform between the SkelRoot and the Skeleton do not place it.
        PoseCase{"skeleton_ops_do_not_place",
                 [](SkinnedStageParts& p) {
                   // Appended, so the skeleton keeps its relationships. If this op did place the
                   // skeleton, every expected z would be 9.
                   p.skeleton_rels += "\n  double3 xformOp:translate = (0, 0, 9)\n  uniform token[] xformOpOrder = [\"xformOp:translate\"]";
                 },
                 0, {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}},
        // Constant interpolation, element size 1: every point moves with joint B.
        PoseCase{"rigid_binding_moves_with_its_joint",
                 [](SkinnedStageParts& p) {
                   // Constant interpolation shares one set of influences across all points, so
                   // indices and weights shrink to one entry each; three entries would not match
                   // the element size. Point 0, which otherwise follows A, now rises with B to (0,
                   // 1, 0).
                   p.interpolation = "constant";
                   p.indices = "[1]";
                   p.weights = "[1]";
                 },
                 10, {{{0, 1, 0}, {1, 1, 0}, {0, 2, 0}}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UsdSkinning, lookup_checks_the_influences_against_the_points) {
  TempFolder folder;
  const Skinned s = open_skinned(folder, {});
  ASSERT_EQ(s.bindings.size(), 1u);
  // A mesh without a binding is not an error: the lookup succeeds and holds a null pointer.
  EXPECT_EQ(*lookup_mesh_skinning(s.bindings, "/Other", 3), nullptr);
  // The pointer refers to the map's own entry, not a copy, so it must not outlive the map.
  EXPECT_EQ(*lookup_mesh_skinning(s.bindings, "/Root/M", 3), &s.bindings.at("/Root/M"));
  // The mesh has three influences at one per point, which cannot cover four points.
  EXPECT_EQ(lookup_mesh_skinning(s.bindings, "/Root/M", 4).error(), "skinned mesh /Root/M joint influences do not match its point count");
  SkinningBindings huge = s.bindings;
  // Almost 2^32 influences per point times 2^40 points is about 2^72, more than 64 bits can hold.
  // The shift itself needs a 64-bit std::size_t.
  huge.at("/Root/M").skinning.element_size = 0xffffffffu;
  EXPECT_EQ(lookup_mesh_skinning(huge, "/Root/M", std::size_t(1) << 40).error(), "skinning influence count overflow");
}

TEST(UsdSkinning, frame_sources_register_checked_maps_and_skin_with_normals) {
  TempFolder folder;
  const Skinned s = open_skinned(folder, {});
  ASSERT_EQ(s.bindings.size(), 1u);
  const SkinningBinding& binding = s.bindings.at("/Root/M");
  SkinnedRestCollector collector;
  const std::uint32_t tri[] = {0, 1, 2};
  // Registration needs the mesh's rest points to be recorded already; nothing has been recorded
  // yet.
  EXPECT_EQ(register_skinned_frame_source(collector, "/Root/M", 0, {0, 1, 2}, tri).error(),
            "missing skeletal frame source for /Root/M");
  record_skinned_rest_points(collector, "/Root/M", triangle);
  // The map gives a rest point for each scene vertex. With three points recorded, 3 is one past
  // the last valid entry.
  EXPECT_EQ(register_skinned_frame_source(collector, "/Root/M", 0, {0, 1, 3}, tri).error(),
            "skinned mesh /Root/M frame mapping contains an out-of-range point");
  // Triangle indices refer to entries of the map, not to rest points, so three mapped vertices
  // allow 0 to 2.
  const std::uint32_t past[] = {0, 1, 3};
  EXPECT_EQ(register_skinned_frame_source(collector, "/Root/M", 0, {0, 1, 2}, past).error(),
            "skinned mesh /Root/M frame topology contains an out-of-range vertex");
  // The same collector still works after the refused calls, and they leave nothing behind: only
  // one update comes out below.
  ASSERT_TRUE(register_skinned_frame_source(collector, "/Root/M", 1, {0, 1, 2}, tri).ok());

  Scene3d scene;
  scene.meshes.resize(2);
  scene.meshes[0].positions = {-1, -2, -3, 4, 5, 6};
  scene.mesh_transforms.resize(1);
  // Shifts the x range of mesh 0 from -1..4 to 9..14, which the bounds below expect; y and z stay
  // as they are.
  scene.mesh_transforms[0].model[12] = 10;  // column-major: translation x
  scene.meshes[1].positions = {100, 100, 100};  // fed by the source: not in the static bounds
  // The collector is moved from here, so the source is read from the set afterwards.
  const auto set = build_skinned_frame_set(scene, std::move(collector));
  ASSERT_EQ(set->sources.size(), 1u);
  EXPECT_EQ(set->scene_mesh_count, 2u);
  EXPECT_EQ(set->static_min, (std::array<double, 3>{9, -2, -3}));
  EXPECT_EQ(set->static_max, (std::array<double, 3>{14, 5, 6}));

  auto transforms = sample_usd_skeletons(*s.stage, "/Root/M", binding, 10);
  ASSERT_TRUE(transforms.ok());
  // With y_up set, (x, y, z) becomes (x, -z, y), a quarter turn about X that applies to points and
  // normals alike.
  for (bool y_up : {false, true}) {
    SCOPED_TRACE(y_up);
    auto updates = skin_frame_source(set->sources[0], binding, *transforms, y_up);
    ASSERT_TRUE(updates.ok()) << updates.error();
    ASSERT_EQ(updates->size(), 1u);
    const SkinnedMeshUpdate& u = updates->front();
    EXPECT_EQ(u.scene_mesh_index, 1u);
    // Point 2 at (0, 2, 0): Z-up stays, Y-up becomes (0, 0, 2); the normal (0, 0, 1) becomes (0, −1, 0).
    const std::vector<float> expected_point = y_up ? std::vector<float>{0, 0, 2} : std::vector<float>{0, 2, 0};
    // At time 10 the triangle is (0, 0, 0), (1, 1, 0), (0, 2, 0). The cross product of its edges
    // (1, 1, 0) and (0, 2, 0) is (0, 0, 2), which normalizes to (0, 0, 1).
    const std::vector<float> expected_normal = y_up ? std::vector<float>{0, -1, 0} : std::vector<float>{0, 0, 1};
    for (int k = 0; k < 3; ++k) {
      // Positions and normals are flat xyz lists, so vertex 2 starts at element 6.
      EXPECT_NEAR(u.positions[6 + k], expected_point[k], 1e-6);
      EXPECT_NEAR(u.normals[6 + k], expected_normal[k], 1e-6);
    }
  }
}

TEST(UsdSkinning, a_point_with_only_degenerate_triangles_gets_the_up_normal) {
  TempFolder folder;
  const Skinned s = open_skinned(folder, {});
  const SkinningBinding& binding = s.bindings.at("/Root/M");
  SkinnedRestCollector collector;
  // The three points lie on one line, so the triangle has no area and its cross product is zero,
  // which cannot be normalized.
  record_skinned_rest_points(collector, "/Root/M", {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}});
  const std::uint32_t tri[] = {0, 1, 2};
  ASSERT_TRUE(register_skinned_frame_source(collector, "/Root/M", 0, {0, 1, 2}, tri).ok());
  // Time 0 equals the bind pose, so the points stay on their line after skinning.
  auto transforms = sample_usd_skeletons(*s.stage, "/Root/M", binding, 0);
  // Taken straight from the collector: skinning a source needs no built frame set or scene.
  auto updates = skin_frame_source(collector.sources.at("/Root/M"), binding, *transforms, false);
  ASSERT_TRUE(updates.ok());
  EXPECT_EQ(std::vector<float>(updates->front().normals.begin(), updates->front().normals.begin() + 3),
            (std::vector<float>{0, 0, 1}));
}

TEST(UsdSkinning, the_public_rigged_samples_give_finite_points_at_zero_and_one_second) {
  for (const char* sample : {"RiggedSimple.usdz", "RiggedFigure.usdz"}) {
    SCOPED_TRACE(sample);
    auto stage = usd::Stage::open(std::filesystem::path(KORVAINE_USD_FIXTURES) / sample);
    ASSERT_TRUE(stage.ok()) << stage.error();
    auto bindings = resolve_skeleton_bindings(**stage);
    ASSERT_TRUE(bindings.ok()) << bindings.error();
    // Without this, a sample with no bindings would pass by skipping the loop.
    ASSERT_FALSE(bindings->empty());
    for (const auto& [path, binding] : *bindings) {
      auto mesh = (*stage)->prim_at(binding.mesh_path);
      ASSERT_TRUE(mesh);
      auto points = mesh->attribute("points")->value()->as_float3_array();
      ASSERT_TRUE(points.ok());
      // Confirms that the influences fit the point count before the points are skinned.
      ASSERT_TRUE(lookup_mesh_skinning(*bindings, path, points->size()).ok());
      for (double seconds : {0.0, 1.0}) {
        // Sampling takes time codes, so seconds are scaled by the stage's rate and offset by its
        // start. With a start of 1 and 24 codes per second, one second would be time code 25.
        const double time = (*stage)->start_time_code() + seconds * (*stage)->time_codes_per_second();
        auto transforms = sample_usd_skeletons(**stage, path, binding, time);
        ASSERT_TRUE(transforms.ok()) << transforms.error();
        auto skinned = skin_usd_points(*points, binding, *transforms);
        ASSERT_TRUE(skinned.ok()) << skinned.error();
        EXPECT_EQ(skinned->size(), points->size());
      }
    }
  }
}

}  // namespace
}  // namespace korvaine::document
