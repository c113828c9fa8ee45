// Node-to-world matrices as FBX defines them, checked on points worked out by hand.
#include <gtest/gtest.h>

#include <cmath>

#include "formats/fbx/fbx_geometry.h"
#include "formats/fbx/fbx_reader.h"
#include "tests/formats/fbx/fbx_test_writer.h"

namespace korvaine::fbx {
namespace {

using namespace test_support::fbx_writer;

struct TransformCase {
  std::string name;
  std::vector<Node> parent_props;  // empty: the node hangs from the root
  std::vector<Node> props;
  Vec3 point;
  Vec3 expected;
};

class FbxTransforms : public ::testing::TestWithParam<TransformCase> {};

TEST_P(FbxTransforms, place_points_as_worked_out) {
  const TransformCase& c = GetParam();
  SceneWriter w;
  w.up_axis = 2, w.front_axis = 1, w.front_sign = -1;  // Z-up: the file's axes are the scene's
  std::int64_t parent = c.parent_props.empty() ? 0 : w.add_model("Parent", 0, c.parent_props, "Null");
  w.add_model("Node", parent, c.props, "Null");
  auto bytes = w.binary();
  auto scene = read_fbx({reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()}, {});
  ASSERT_TRUE(scene.ok()) << scene.error();
  const FbxNode& node = scene->nodes.back();
  ASSERT_EQ(node.name, "Node");
  Vec3 got = transform_position(node.node_to_world, c.point);
  for (int a = 0; a < 3; ++a) EXPECT_NEAR(got[a], c.expected[a], 1e-12) << "axis " << a;
}

Node inherit(int type) { return int_property("InheritType", type); }

INSTANTIATE_TEST_SUITE_P(
    All, FbxTransforms,
    ::testing::Values(
        TransformCase{"translation_and_rotation", {}, {vector_property("Lcl Translation", 1, 2, 3), vector_property("Lcl Rotation", 0, 0, 90)}, {1, 0, 0}, {1, 3, 3}},
        TransformCase{"pre_rotation_before_rotation", {}, {vector_property("PreRotation", 90, 0, 0), vector_property("Lcl Rotation", 0, 0, 90)}, {1, 0, 0}, {0, 0, 1}},
        TransformCase{"post_rotation_inverted", {}, {vector_property("PostRotation", 0, 0, 90)}, {1, 0, 0}, {0, -1, 0}},
        TransformCase{"rotation_pivot_stays", {}, {vector_property("RotationPivot", 1, 0, 0), vector_property("Lcl Rotation", 0, 0, 90)}, {2, 0, 0}, {1, 1, 0}},
        TransformCase{"rotation_offset_moves", {}, {vector_property("RotationOffset", 0, 0, 4)}, {0, 0, 0}, {0, 0, 4}},
        TransformCase{"scaling_pivot_stays", {}, {vector_property("ScalingPivot", 1, 0, 0), vector_property("Lcl Scaling", 2, 2, 2)}, {0, 0, 0}, {-1, 0, 0}},
        TransformCase{"order_xyz", {}, {vector_property("Lcl Rotation", 90, 90, 0)}, {0, 1, 0}, {1, 0, 0}},
        TransformCase{"order_zyx", {}, {vector_property("Lcl Rotation", 90, 90, 0), int_property("RotationOrder", 5)}, {0, 1, 0}, {0, 0, 1}},
        TransformCase{"inherit_rsrs", {vector_property("Lcl Scaling", 2, 1, 1)}, {inherit(1), vector_property("Lcl Translation", 1, 0, 0), vector_property("Lcl Rotation", 0, 0, 90)}, {1, 1, 0}, {0, 1, 0}},
        TransformCase{"inherit_rrss", {vector_property("Lcl Scaling", 2, 1, 1)}, {inherit(0), vector_property("Lcl Translation", 1, 0, 0), vector_property("Lcl Rotation", 0, 0, 90)}, {1, 1, 0}, {1, 2, 0}},
        TransformCase{"inherit_rrs", {vector_property("Lcl Scaling", 2, 1, 1)}, {inherit(2), vector_property("Lcl Translation", 1, 0, 0), vector_property("Lcl Rotation", 0, 0, 90)}, {1, 1, 0}, {1, 1, 0}}),
    [](const auto& info) { return info.param.name; });

TEST(FbxGeometricTransform, is_baked_into_the_nodes_mesh) {
  SceneWriter w;
  w.up_axis = 2, w.front_axis = 1, w.front_sign = -1;
  std::int64_t a = w.add_model("Shifted", 0, {vector_property("GeometricTranslation", 0, 0, 1)});
  std::int64_t b = w.add_model("Mirrored", 0, {vector_property("GeometricScaling", -1, 1, 1)});
  std::int64_t geometry = w.add_mesh(a, cube_mesh());
  w.connect(geometry, b);  // the same geometry on a second node
  auto bytes = w.binary();
  auto scene = read_fbx({reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()}, {});
  ASSERT_TRUE(scene.ok()) << scene.error();
  ASSERT_EQ(scene->meshes.size(), 2u);
  const FbxNode& shifted = scene->nodes[1];
  const FbxNode& mirrored = scene->nodes[2];
  EXPECT_EQ(shifted.geometry_to_world, shifted.node_to_world);
  EXPECT_EQ(scene->meshes[*shifted.mesh].vertex_position.values[6], (Vec3{1, 1, 2}));
  EXPECT_FALSE(scene->meshes[*shifted.mesh].reversed_winding);
  EXPECT_EQ(scene->meshes[*mirrored.mesh].vertex_position.values[6], (Vec3{-1, 1, 1}));
  EXPECT_TRUE(scene->meshes[*mirrored.mesh].reversed_winding);
  // Normals follow the mirror.
  const FbxMesh& m = scene->meshes[*mirrored.mesh];
  EXPECT_EQ(m.vertex_normal.at_corner(16), (Vec3{-1, 0, 0}));
}

TEST(FbxAxes, y_up_and_z_up_files_place_a_point_alike) {
  auto world_of = [](SceneWriter& w) {
    auto bytes = w.binary();
    auto scene = read_fbx({reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()}, {});
    EXPECT_TRUE(scene.ok());
    return transform_position(scene->nodes[1].node_to_world, {0, 0, 0});
  };
  SceneWriter y_up;  // up +Y, front +Z: the point 2 up and 1 to the front
  y_up.add_model("P", 0, {vector_property("Lcl Translation", 0, 2, 1)}, "Null");
  SceneWriter z_up;
  z_up.up_axis = 2, z_up.front_axis = 1, z_up.front_sign = -1;
  z_up.add_model("P", 0, {vector_property("Lcl Translation", 0, -1, 2)}, "Null");
  EXPECT_EQ(world_of(y_up), world_of(z_up));
  EXPECT_EQ(world_of(z_up), (Vec3{0, -1, 2}));
}

}  // namespace
}  // namespace korvaine::fbx
