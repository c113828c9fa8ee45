// Animation evaluation: curve values, layers, node matrices and visibility at a time, and skins
// and blend shapes at a frame.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "formats/fbx/fbx_animation.h"
#include "formats/fbx/fbx_geometry.h"
#include "formats/fbx/fbx_reader.h"
#include "tests/formats/fbx/fbx_test_writer.h"

namespace korvaine::fbx {
namespace {

using namespace test_support::fbx_writer;

// The slopes describe the segment that starts at this key: right_slope as the curve leaves it,
// next_left_slope as it arrives at the following key. The tangent weights are not set here, so
// they keep the FbxKeyframe defaults. The cases that compare with hermite() hold only while those
// defaults are 1/3.
FbxKeyframe key(double time, double value, FbxInterpolation interpolation, double right_slope = 0,
                double next_left_slope = 0, std::uint32_t flags = 0) {
  FbxKeyframe k;
  k.time = time, k.value = value, k.interpolation = interpolation, k.flags = flags;
  k.right_slope = right_slope, k.next_left_slope = next_left_slope;
  return k;
}

// Cubic Hermite through (0, y0) and (dt, y1) with slopes s0 and s1: what a Bezier segment with
// tangent weights of 1/3 must give.
double hermite(double y0, double s0, double y1, double s1, double dt, double u) {
  // u is the fraction of the segment, while the slopes are per unit of time, hence the factor dt
  // on them. For cubic_user_slopes, hermite(1, 3, 4, -2, 2, 0.25) sums 0.84375 + 0.84375 + 0.625 +
  // 0.1875 = 2.5.
  return (2 * u * u * u - 3 * u * u + 1) * y0 + (u * u * u - 2 * u * u + u) * dt * s0 + (-2 * u * u * u + 3 * u * u) * y1 +
         (u * u * u - u * u) * dt * s1;
}

struct CurveCase {
  std::string name;
  std::vector<FbxKeyframe> keys;
  double time;
  double expected;
};

class FbxCurveValues : public ::testing::TestWithParam<CurveCase> {};

TEST_P(FbxCurveValues, follow_the_key_interpolation) {
  FbxAnimCurve curve;
  // No key in the table has the value -7, so a result of -7 can come only from the default.
  curve.default_value = -7;
  curve.keys = GetParam().keys;
  EXPECT_NEAR(evaluate_fbx_curve(curve, GetParam().time), GetParam().expected, 1e-9);
}

const FbxInterpolation constant = FbxInterpolation::Constant, linear = FbxInterpolation::Linear,
                       cubic = FbxInterpolation::Cubic;

// Outside the keys the curve holds the nearest end value. Between linear keys at 1 and 2, time
// 1.25 gives 4 + 0.25 * (8 - 4) = 5. Where two keys share time 1, the later one in the list wins,
// so the result is 5 and not 2. With flag 0x100 a constant segment takes the value of its end key,
// 9, instead of its start key, 3.
INSTANTIATE_TEST_SUITE_P(
    All, FbxCurveValues,
    ::testing::Values(
        CurveCase{"no_keys_give_the_default", {}, 1.0, -7},
        CurveCase{"before_the_first_key", {key(1, 4, linear), key(2, 8, linear)}, 0.0, 4},
        CurveCase{"after_the_last_key", {key(1, 4, linear), key(2, 8, linear)}, 5.0, 8},
        CurveCase{"on_a_key", {key(1, 4, linear), key(2, 8, linear)}, 2.0, 8},
        CurveCase{"linear_between", {key(1, 4, linear), key(2, 8, linear)}, 1.25, 5},
        CurveCase{"constant_holds", {key(0, 3, constant), key(2, 9, linear)}, 1.9, 3},
        CurveCase{"constant_next_takes_the_next_value", {key(0, 3, constant, 0, 0, 0x100), key(2, 9, linear)}, 0.5, 9},
        CurveCase{"equal_times_step", {key(0, 1, linear), key(1, 2, linear), key(1, 5, linear), key(2, 5, linear)}, 1.0, 5},
        CurveCase{"cubic_flat_tangents_midpoint", {key(0, 0, cubic), key(2, 10, cubic)}, 1.0, 5},
        CurveCase{"cubic_user_slopes", {key(0, 1, cubic, 3, -2), key(2, 4, cubic)}, 0.5, hermite(1, 3, 4, -2, 2, 0.25)},
        CurveCase{"cubic_break_slopes", {key(0, 1, cubic, -4, 6), key(2, 4, cubic)}, 1.5, hermite(1, -4, 4, 6, 2, 0.75)}),
    [](const auto& info) { return info.param.name; });

// With tangent weights other than 1/3 the time axis is no longer linear in the parameter:
// check against a dense sampling of the same Bezier segment.
TEST(FbxCurveValues, weighted_tangents_follow_the_bezier_segment) {
  FbxAnimCurve curve;
  // Both slopes, and the weights set below, sit on a, because a starts the segment; b adds just
  // its time and value.
  FbxKeyframe a = key(0, 0, cubic, 2, -1), b = key(3, 5, cubic);
  a.right_weight = 0.7, a.next_left_weight = 0.1;
  curve.keys = {a, b};
  // An inner control point lies weight * dt along the time axis from its key, and its value
  // follows the slope over that distance. That gives x = 0, 2.1, 2.7, 3 and y = 0, 4.2, 5.3, 5.
  // The x values increase, so each time belongs to exactly one u.
  const double dt = 3, x[4] = {0, 0.7 * dt, 3 - 0.1 * dt, 3}, y[4] = {0, 0.7 * dt * 2, 5 - 0.1 * dt * -1, 5};
  auto bez = [](const double* p, double u) {
    double v = 1 - u;
    return v * v * v * p[0] + 3 * v * v * u * p[1] + 3 * v * u * u * p[2] + u * u * u * p[3];
  };
  for (double t : {0.3, 1.1, 2.0, 2.9}) {
    // Searches for the u whose x is nearest to t, then reads y there. The nearest sample is at
    // most 2.5e-6 off in u, and y changes by at most 3 * 4.2 = 12.6 per unit of u, so the sampling
    // error is about 3e-5, well inside the 1e-3 tolerance.
    double best_u = 0, best = 1e9;
    for (int i = 0; i <= 200000; ++i) {
      double u = i / 200000.0, d = std::abs(bez(x, u) - t);
      if (d < best) best = d, best_u = u;
    }
    EXPECT_NEAR(evaluate_fbx_curve(curve, t), bez(y, best_u), 1e-3) << "t = " << t;
  }
}

// A Z-up file (no axis turn) with one Null node that the layers animate along X.
struct LayerCase {
  std::string name;
  // In percent: 50 means half.
  double second_weight;
  // As the rows use it, 0 adds the layer to the one below, 1 overrides it and 2 is override with
  // passthrough.
  int second_mode;
  double expected_x;  // base layer at 4, second layer at 10
};

class FbxLayers : public ::testing::TestWithParam<LayerCase> {};

TEST_P(FbxLayers, combine_by_weight_and_mode) {
  SceneWriter w;
  w.up_axis = 2, w.front_axis = 1, w.front_sign = -1;
  std::int64_t model = w.add_model("Mover", 0, {vector_property("Lcl Translation", 1, 2, 3)}, "Null");
  std::int64_t stack = add_anim_stack(w, "Take", 0, 1);
  std::int64_t base = add_anim_layer(w, stack);
  // Both X keys have the same value, so the result does not depend on the time chosen. Y and Z
  // have no curve and take their values, 2 and 3, from the defaults list.
  animate_property(w, base, model, "Lcl Translation", {"d|X", "d|Y", "d|Z"}, {0, 2, 3},
                   {CurveKeys{{0, 1}, {4, 4}}, std::nullopt, std::nullopt});
  std::int64_t second = add_anim_layer(w, stack, GetParam().second_weight, GetParam().second_mode);
  animate_property(w, second, model, "Lcl Translation", {"d|X", "d|Y", "d|Z"}, {0, 0, 0},
                   {CurveKeys{{0, 1}, {10, 10}}, std::nullopt, std::nullopt});
  auto bytes = w.binary();
  auto scene = read_fbx({reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()}, {});
  ASSERT_TRUE(scene.ok()) << scene.error();
  FbxSceneFrame frame = evaluate_fbx_scene(*scene, 0, 0.5);
  // Sending the origin through the node's matrix leaves just its translation, which is the
  // animated property.
  Vec3 origin = transform_position(frame.nodes.back().node_to_world, {0, 0, 0});
  EXPECT_NEAR(origin[0], GetParam().expected_x, 1e-12);
  // Y has no curve in either layer, yet the second layer still contributes its default of 0.
  // Adding 0 leaves 2, while overriding pulls 2 towards 0: at 25 percent the result is 1.5, at 100
  // percent 0.
  EXPECT_NEAR(origin[1], GetParam().second_mode == 0 ? 2 : 2 + GetParam().second_weight / 100 * (0 - 2), 1e-12);
}

// The additive rows scale the second layer's 10 by its weight and add it to 4: half gives 9. The
// override rows move from 4 towards 10 by the weight: half gives 7, a quarter 5.5.
INSTANTIATE_TEST_SUITE_P(All, FbxLayers,
                         ::testing::Values(LayerCase{"additive_half", 50, 0, 4 + 5},
                                           LayerCase{"additive_full", 100, 0, 14},
                                           LayerCase{"override_half", 50, 1, 4 + 0.5 * (10 - 4)},
                                           LayerCase{"override_full", 100, 1, 10},
                                           LayerCase{"override_passthrough_quarter", 25, 2, 4 + 0.25 * 6}),
                         [](const auto& info) { return info.param.name; });

// A rotation animated by constant curves places the node as the same rotation stored in the
// file does, in every rotation order.
class FbxAnimatedRotation : public ::testing::TestWithParam<int> {};

TEST_P(FbxAnimatedRotation, matches_the_static_rotation) {
  // Builds the same node twice, with the angles either stored in the property or supplied by
  // curves. The animated file leaves out Lcl Rotation, so a reader that ignored the curves could
  // not match the static one.
  auto file = [&](bool animated) {
    SceneWriter w;
    std::vector<Node> props{int_property("RotationOrder", GetParam())};
    if (!animated) props.push_back(vector_property("Lcl Rotation", 30, 45, 60));
    std::int64_t model = w.add_model("Turned", 0, props, "Null");
    if (animated) {
      std::int64_t stack = add_anim_stack(w, "Take", 0, 2);
      std::int64_t layer = add_anim_layer(w, stack);
      // The curves rise from 0 to twice the static angles over two seconds, so time 1 lands on
      // (30, 45, 60).
      animate_property(w, layer, model, "Lcl Rotation", {"d|X", "d|Y", "d|Z"}, {0, 0, 0},
                       {CurveKeys{{0, 2}, {0, 60}}, CurveKeys{{0, 2}, {0, 90}}, CurveKeys{{0, 2}, {0, 120}}});
    }
    auto bytes = w.binary();
    auto scene = read_fbx({reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()}, {});
    // ASSERT_TRUE cannot be used here: it returns from the function without a value, and this
    // lambda returns a scene.
    EXPECT_TRUE(scene.ok()) << scene.error();
    return std::move(*scene);
  };
  FbxScene still = file(false), moving = file(true);
  FbxSceneFrame frame = evaluate_fbx_scene(moving, 0, 1.0);  // halfway: (30, 45, 60)
  for (int k = 0; k < 16; ++k) {
    EXPECT_NEAR(frame.nodes.back().node_to_world.m[k], still.nodes.back().node_to_world.m[k], 1e-12) << k;
  }
  // Outside the stack's curves' range the curves hold their ends.
  FbxSceneFrame end = evaluate_fbx_scene(moving, 0, 9.0);
  FbxSceneFrame start = evaluate_fbx_scene(moving, 7, 1.0);  // no such stack: the file's values
  // Time 9 is past the last key at 2, so the angles are (60, 90, 120) and the matrix must differ
  // from the halfway one.
  EXPECT_NE(end.nodes.back().node_to_world, frame.nodes.back().node_to_world);
  EXPECT_EQ(start.nodes.back().node_to_world, moving.nodes.back().node_to_world);
}

INSTANTIATE_TEST_SUITE_P(EveryOrder, FbxAnimatedRotation, ::testing::Range(0, 6));

TEST(FbxAnimatedProperties, visibility_lights_and_blend_percent_follow_their_curves) {
  SceneWriter w;
  std::int64_t model = w.add_model("Lamp", 0);
  std::int64_t light = w.add_light(model, {color_property("Color", 1, 1, 1), number_property("Intensity", 100)});
  std::int64_t stack = add_anim_stack(w, "Take", 0, 2);
  std::int64_t layer = add_anim_layer(w, stack);
  animate_property(w, layer, model, "Visibility", {"d|Visibility"}, {1}, {CurveKeys{{0, 1}, {1, 0}, 0x2}});
  // Intensity at 1.5 is 100 + 0.75 * 200 = 250 in the file's units. The scene expresses it as 2.5,
  // a hundredth of that.
  animate_property(w, layer, light, "Intensity", {"d|Intensity"}, {100}, {CurveKeys{{0, 2}, {100, 300}}});
  // Just green has a curve: at 1.5 it has fallen from 1 to 0.25. Red stays at its default of 1,
  // which is why it can be compared exactly below.
  animate_property(w, layer, light, "Color", {"d|X", "d|Y", "d|Z"}, {1, 1, 1},
                   {std::nullopt, CurveKeys{{0, 2}, {1, 0}}, std::nullopt});
  auto bytes = w.ascii();
  auto scene = read_fbx({reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()}, {});
  ASSERT_TRUE(scene.ok()) << scene.error();
  // The two times lie on either side of the visibility key at 1, which switches the node off.
  FbxSceneFrame early = evaluate_fbx_scene(*scene, 0, 0.5), late = evaluate_fbx_scene(*scene, 0, 1.5);
  EXPECT_TRUE(early.nodes.back().visible);
  EXPECT_FALSE(late.nodes.back().visible);
  ASSERT_EQ(late.lights.size(), 1u);
  EXPECT_NEAR(late.lights[0].intensity, 2.5, 1e-6);
  EXPECT_NEAR(late.lights[0].color[1], 0.25, 1e-6);
  EXPECT_EQ(late.lights[0].color[0], 1.0);
}

// A bar along X with rings of four points at x = 0, 1 and 2, radius 1: bone A holds the first
// ring, bone B (turned 90° about X at the frame) the last, the middle ring half each.
struct TwistedBar {
  FbxScene scene;
  FbxMesh mesh;
  // The posed nodes are kept beside the scene because the skinning function takes them as a
  // separate argument; scene.nodes stays empty.
  std::vector<FbxNode> nodes;
};

TwistedBar twisted_bar(FbxSkinningType type) {
  TwistedBar bar;
  bar.nodes.resize(3);
  bar.nodes[1].parent = 0, bar.nodes[2].parent = 0;
  Matrix4& turned = bar.nodes[2].node_to_world;
  // Maps (x, y, z) to (x, -z, y), a quarter turn about X. Bone A's matrix is left at its default.
  turned.at(1, 1) = 0, turned.at(1, 2) = -1, turned.at(2, 1) = 1, turned.at(2, 2) = 0;
  std::vector<double> points;
  for (int ring = 0; ring < 3; ++ring) {
    for (int k = 0; k < 4; ++k) {
      double a = k * std::numbers::pi / 2;
      // Point k of a ring has index 4 * ring + k, which the tests use to pick points: 5 is (1, 0,
      // 1) and 9 is (2, 0, 1).
      points.insert(points.end(), {double(ring), std::cos(a), std::sin(a)});
    }
  }
  bar.mesh.vertex_position.values = FbxValues<3>(points);
  FbxSkinDeformer skin;
  skin.skinning = type;
  FbxSkinCluster a, b;
  a.bone_node = 1, b.bone_node = 2;
  for (std::uint32_t v = 0; v < 12; ++v) {
    int ring = static_cast<int>(v / 4);
    // The middle ring goes into both clusters at 0.5, so the weights of each point add up to 1.
    if (ring < 2) a.vertices.push_back(v), a.weights.push_back(ring == 0 ? 1.0 : 0.5);
    if (ring > 0) b.vertices.push_back(v), b.weights.push_back(ring == 2 ? 1.0 : 0.5);
  }
  skin.clusters = {a, b};
  // Blended skinning reads one weight per point to mix the linear and quaternion results, so the
  // list needs 12 entries.
  if (type == FbxSkinningType::Blended) skin.blend_weights.assign(12, 1.0);
  bar.scene.skins.push_back(skin);
  return bar;
}

// Returns the distance of point 5 from the X axis after skinning. Bone A leaves its (y, z) at (0,
// 1) and bone B takes it to (-1, 0). Averaging the matrices gives (-0.5, 0.5), a radius of √0.5,
// while blending the rotations turns it by 45° and keeps the radius at 1.
double middle_ring_radius(FbxSkinningType type) {
  TwistedBar bar = twisted_bar(type);
  const std::uint32_t skins[] = {0};
  std::vector<Matrix4> m = fbx_skin_vertex_matrices(bar.scene, skins, bar.nodes, 12, Matrix4{});
  Vec3 p = transform_position(m[5], bar.mesh.vertex_position.values[5]);
  // Both bones turn about X at most, so the blend must not move the point along the bar.
  EXPECT_NEAR(p[0], 1.0, 1e-12);
  return std::hypot(p[1], p[2]);
}

TEST(FbxSkinning, dual_quaternions_keep_a_twisted_bars_radius_where_linear_shrinks_it) {
  EXPECT_NEAR(middle_ring_radius(FbxSkinningType::Linear), std::sqrt(0.5), 1e-12);
  EXPECT_NEAR(middle_ring_radius(FbxSkinningType::Rigid), std::sqrt(0.5), 1e-12);
  EXPECT_NEAR(middle_ring_radius(FbxSkinningType::DualQuaternion), 1.0, 1e-12);
  EXPECT_NEAR(middle_ring_radius(FbxSkinningType::Blended), 1.0, 1e-12);  // blend weight 1: all quaternion
  // The ends follow their bones exactly in every mode, and an unweighted point gets the fallback.
  TwistedBar bar = twisted_bar(FbxSkinningType::DualQuaternion);
  Matrix4 fallback;
  // A shift of 7 occurs in neither bone, so the fallback can't be mistaken for a skinned result.
  fallback.at(0, 3) = 7;
  const std::uint32_t skins[] = {0};
  // Asks for 13 matrices although the clusters cover points 0 to 11, which leaves point 12 without
  // a weight.
  std::vector<Matrix4> m = fbx_skin_vertex_matrices(bar.scene, skins, bar.nodes, 13, fallback);
  Vec3 end = transform_position(m[9], bar.mesh.vertex_position.values[9]);  // (2, 0, 1) turned about X
  EXPECT_NEAR(end[1], -1.0, 1e-12);
  EXPECT_NEAR(end[2], 0.0, 1e-12);
  EXPECT_EQ(m[12], fallback);
}

TEST(FbxBlendShapes, in_between_shapes_blend_by_percent) {
  FbxScene scene;
  FbxMesh mesh;
  mesh.vertex_position.values = FbxValues<3>({0, 0, 0});
  mesh.vertex_position.indices = {0};
  // The mesh has a single corner and no faces, so the count is set by hand to match the index
  // list.
  mesh.num_indices = 1;
  mesh.vertex_normal.values = FbxValues<3>({0, 0, 1});
  mesh.vertex_normal.identity = true;
  FbxBlendChannel channel;
  FbxBlendShape half, full;
  // full_weight is the percent at which a shape applies completely: this one at 50, the next at
  // 100.
  half.vertices = {0}, half.position_offsets = {{1, 0, 0}}, half.full_weight = 50;
  full.vertices = {0}, full.position_offsets = {{0, 2, 0}}, full.full_weight = 100;
  channel.shapes = {half, full};
  scene.blend_shapes.push_back({0, {channel}});
  scene.blend_channels.push_back({0, 0});
  mesh.blend_deformers = {0};
  FbxNode node;
  struct Expect {
    double percent;
    Vec3 position;
  };
  // Below 50 the first shape fades in: 25 gives half of (1, 0, 0). Between 50 and 100 it fades out
  // as the second fades in: 75 gives 0.5 * (1, 0, 0) + 0.5 * (0, 2, 0) = (0.5, 1, 0). At 100
  // nothing of the first remains, so the offsets replace each other and do not pile up.
  for (const Expect& e : {Expect{0, {0, 0, 0}}, Expect{25, {0.5, 0, 0}}, Expect{50, {1, 0, 0}},
                          Expect{75, {0.5, 1, 0}}, Expect{100, {0, 2, 0}}}) {
    // One percent per blend channel, and the scene has one channel.
    const double percent[] = {e.percent};
    FbxMeshPose pose = deform_fbx_mesh(scene, mesh, std::span<const FbxNode>(&node, 1), node, percent);
    EXPECT_TRUE(pose.is_local);
    Vec3 p = pose.position.at_corner(0);
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(p[a], e.position[a], 1e-12) << e.percent << "% axis " << a;
  }
}

}  // namespace
}  // namespace korvaine::fbx
