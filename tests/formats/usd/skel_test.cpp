// Skeleton and skinning queries: topology and its validation, skel-space and skinning
// transforms against hand-computed ones, linear-blend and rigid skinning, the joint mapper.
#include "formats/usd/skel.h"

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace korvaine::usd {
namespace {

using test_support::TempFolder;

std::shared_ptr<Stage> open_text(const TempFolder& folder, const std::string& text) {
  auto stage = Stage::open(folder.text_file("s.usda", "#usda 1.0\n" + text));
  EXPECT_TRUE(stage.ok()) << stage.error();
  return stage.ok() ? *stage : nullptr;
}

const char* const arm =
    "def Skeleton \"Skel\" {\n"
    " uniform token[] joints = [\"Root\", \"Root/Elbow\", \"Root/Elbow/Hand\", \"Other\"]\n"
    " uniform matrix4d[] bindTransforms = [((1,0,0,0),(0,1,0,0),(0,0,1,0),(0,0,0,1)), ((1,0,0,0),(0,1,0,0),(0,0,1,0),(1,0,0,1)),"
    " ((1,0,0,0),(0,1,0,0),(0,0,1,0),(2,0,0,1)), ((1,0,0,0),(0,1,0,0),(0,0,1,0),(0,0,0,1))]\n"
    " uniform matrix4d[] restTransforms = [((1,0,0,0),(0,1,0,0),(0,0,1,0),(0,0,0,1)), ((1,0,0,0),(0,1,0,0),(0,0,1,0),(1,0,0,1)),"
    " ((1,0,0,0),(0,1,0,0),(0,0,1,0),(1,0,0,1)), ((1,0,0,0),(0,1,0,0),(0,0,1,0),(0,0,0,1))]\n"
    "}\n"
    "def Mesh \"Skin\" (prepend apiSchemas = [\"SkelBindingAPI\"]) {\n"
    " point3f[] points = [(1, 0, 0), (2, 0, 0), (1.5, 1, 0)]\n"
    " int[] primvars:skel:jointIndices = [1, 0, 2, 0, 1, 2] (interpolation = \"vertex\"\n elementSize = 2)\n"
    " float[] primvars:skel:jointWeights = [1, 0, 1, 0, 0.5, 0.5] (interpolation = \"vertex\"\n elementSize = 2)\n"
    " matrix4d primvars:skel:geomBindTransform = ((1,0,0,0),(0,1,0,0),(0,0,1,0),(0,0,0,1))\n"
    "}\n"
    "def Mesh \"Rigid\" (prepend apiSchemas = [\"SkelBindingAPI\"]) {\n"
    " int[] primvars:skel:jointIndices = [1] (interpolation = \"constant\")\n"
    " float[] primvars:skel:jointWeights = [1] (interpolation = \"constant\")\n"
    "}\n";

TEST(SkelQueries, topology_comes_from_the_joint_paths) {
  TempFolder folder;
  auto stage = open_text(folder, arm);
  ASSERT_TRUE(stage);
  auto query = build_skeleton_query(*stage->prim_at(*Path::parse("/Skel")));
  ASSERT_TRUE(query.ok()) << query.error();
  EXPECT_EQ(query->parents, (std::vector<std::int32_t>{-1, 0, 1, -1}));
  EXPECT_EQ(query->topology_error, "");
  EXPECT_EQ(query->bind_transforms.size(), 4u);
  EXPECT_FALSE(build_skeleton_query(*stage->prim_at(*Path::parse("/Skin"))).ok());
}

TEST(SkelQueries, topology_errors_name_the_joint) {
  struct Case {
    const char* joints;
    const char* error;  // build error, or topology error
    bool builds;
  };
  for (const Case& c : {Case{"[\"A/B\", \"A\"]", "joint 0 (A/B) has its parent 1 after it", true},
                        Case{"[\"A\", \"A\"]", "joint 1 (A) is listed twice", true},
                        Case{"[\"A\", \"/B\"]", "joint 1 has an invalid path \"/B\"", false}}) {
    SCOPED_TRACE(c.joints);
    TempFolder folder;
    auto stage = open_text(folder, std::string("def Skeleton \"S\" { uniform token[] joints = ") + c.joints + " }\n");
    ASSERT_TRUE(stage);
    auto query = build_skeleton_query(*stage->prim_at(*Path::parse("/S")));
    if (c.builds) {
      ASSERT_TRUE(query.ok()) << query.error();
      EXPECT_EQ(query->topology_error, c.error);
    } else {
      ASSERT_FALSE(query.ok());
      EXPECT_EQ(query.error(), c.error);
    }
  }
}

TEST(SkelQueries, skinning_transforms_are_inverse_bind_times_skel_space_times_root) {
  TempFolder folder;
  auto stage = open_text(folder, arm);
  ASSERT_TRUE(stage);
  auto query = build_skeleton_query(*stage->prim_at(*Path::parse("/Skel")));
  ASSERT_TRUE(query.ok());
  // Elbow bent by 90° about Z; the hand follows it.
  const std::vector<Matrix4d> locals = {identity_matrix(), multiply(axis_rotation_matrix(2, 90), translation_matrix(1, 0, 0)),
                                        translation_matrix(1, 0, 0), identity_matrix()};
  const std::vector<Matrix4d> skel = skel_space_transforms(*query, locals);
  const auto hand = transform_point(skel[2], {0, 0, 0});
  EXPECT_NEAR(hand[0], 1.0, 1e-12);
  EXPECT_NEAR(hand[1], 1.0, 1e-12);
  const Matrix4d root = translation_matrix(0, 0, 5);
  auto skinning = skinning_transforms(*query, locals, root);
  ASSERT_TRUE(skinning.ok()) << skinning.error();
  // A point at the hand's bind position (2, 0, 0) lands at the posed hand, placed by the root.
  const auto p = transform_point((*skinning)[2], {2, 0, 0});
  EXPECT_NEAR(p[0], 1.0, 1e-12);
  EXPECT_NEAR(p[1], 1.0, 1e-12);
  EXPECT_NEAR(p[2], 5.0, 1e-12);
  query->bind_transforms[3] = scale_matrix(0, 1, 1);
  EXPECT_EQ(skinning_transforms(*query, locals, root).error(), "bind transform of joint 3 is singular");
}

TEST(SkelQueries, linear_blend_skinning_with_the_bind_pose_keeps_the_points) {
  TempFolder folder;
  auto stage = open_text(folder, arm);
  ASSERT_TRUE(stage);
  auto skeleton = build_skeleton_query(*stage->prim_at(*Path::parse("/Skel")));
  auto skin = build_skinning_query(*stage->prim_at(*Path::parse("/Skin")));
  ASSERT_TRUE(skeleton.ok() && skin.ok()) << skin.error();
  EXPECT_EQ(skin->element_size, 2u);
  EXPECT_EQ(skin->interpolation, SkinningInterpolation::vertex);
  const std::vector<std::array<float, 3>> points = {{1, 0, 0}, {2, 0, 0}, {1.5f, 1, 0}};
  // The rest pose composes to the bind transforms in skel space: no motion.
  std::vector<Matrix4d> locals = skeleton->rest_transforms;
  auto transforms = skinning_transforms(*skeleton, locals, identity_matrix());
  ASSERT_TRUE(transforms.ok());
  const auto still = skin_points_linear(points, *skin, *transforms);
  for (std::size_t i = 0; i < points.size(); ++i) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(still[i][c], points[i][c], 1e-5);
  }
  // Move the hand up by 1: point 1 (all hand) moves by 1, point 2 (half hand) by 0.5.
  locals[2] = translation_matrix(1, 1, 0);
  transforms = skinning_transforms(*skeleton, locals, identity_matrix());
  const auto moved = skin_points_linear(points, *skin, *transforms);
  EXPECT_NEAR(moved[0][1], 0.0, 1e-12);
  EXPECT_NEAR(moved[1][1], 1.0, 1e-12);
  EXPECT_NEAR(moved[2][1], 1.5, 1e-12);
}

TEST(SkelQueries, constant_interpolation_moves_every_point_with_its_joint) {
  TempFolder folder;
  auto stage = open_text(folder, arm);
  ASSERT_TRUE(stage);
  auto skeleton = build_skeleton_query(*stage->prim_at(*Path::parse("/Skel")));
  auto rigid = build_skinning_query(*stage->prim_at(*Path::parse("/Rigid")));
  ASSERT_TRUE(skeleton.ok() && rigid.ok()) << rigid.error();
  EXPECT_EQ(rigid->interpolation, SkinningInterpolation::constant);
  std::vector<Matrix4d> locals = skeleton->rest_transforms;
  locals[1] = translation_matrix(1, 0, 3);  // the elbow moves up by 3
  auto transforms = skinning_transforms(*skeleton, locals, identity_matrix());
  ASSERT_TRUE(transforms.ok());
  const auto p = transform_point(rigid_skinning_transform(*rigid, *transforms), {7, 8, 9});
  EXPECT_NEAR(p[0], 7.0, 1e-12);
  EXPECT_NEAR(p[2], 12.0, 1e-12);
}

TEST(SkelQueries, the_joint_mapper_matches_by_name) {
  const std::vector<std::string> animation = {"B", "A"};
  const std::vector<std::string> skeleton = {"A", "B", "C"};
  EXPECT_EQ(map_joints(animation, skeleton), (std::vector<std::int32_t>{1, 0, -1}));
}

TEST(SkelQueries, skinning_query_texts) {
  struct Case {
    const char* mesh;
    const char* error;
  };
  for (const Case& c : {Case{"def Mesh \"M\" {}", "/M has no SkelBindingAPI"},
                        Case{"def Mesh \"M\" (prepend apiSchemas = [\"SkelBindingAPI\"]) {\n int[] primvars:skel:jointIndices = [0] (elementSize = 0)\n}",
                             "elementSize 0 of /M.primvars:skel:jointIndices is not positive"},
                        Case{"def Mesh \"M\" (prepend apiSchemas = [\"SkelBindingAPI\"]) {\n int[] primvars:skel:jointIndices = [0] (interpolation = \"uniform\")\n}",
                             "interpolation \"uniform\" of /M.primvars:skel:jointIndices is neither vertex nor constant"}}) {
    SCOPED_TRACE(c.error);
    TempFolder folder;
    auto stage = open_text(folder, std::string(c.mesh) + "\n");
    ASSERT_TRUE(stage);
    auto query = build_skinning_query(*stage->prim_at(*Path::parse("/M")));
    ASSERT_FALSE(query.ok());
    EXPECT_EQ(query.error(), c.error);
  }
}

}  // namespace
}  // namespace korvaine::usd
