// Animation stacks, layers, curve nodes and curves as the reader takes them from a file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "formats/fbx/fbx_reader.h"
#include "tests/formats/fbx/fbx_test_writer.h"

namespace korvaine::fbx {
namespace {

using namespace test_support::fbx_writer;

constexpr std::int64_t ticks = 46186158000;

struct CurveData {
  std::vector<std::int64_t> times{0, ticks, 2 * ticks};
  std::vector<float> values{0, 10, 5};
  std::vector<std::int32_t> flags{0x8 | 0x1000000, 0x4};  // cubic with a right weight, then linear
  std::vector<float> data{1.5f, -2.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  std::vector<std::int32_t> counts{1, 2};
};

// A model moving along X in one stack of one layer; the curve's weight word packs 5000 (0.5).
SceneWriter animated_scene(const CurveData& c, std::int64_t* curve_id = nullptr) {
  SceneWriter w;
  std::int64_t model = w.add_model("Mover", 0, {}, "Null");
  Node stack{"AnimationStack", {ObjectName{"AnimStack", "Take"}, std::string()}, {}};
  Node& sp = stack.add("Properties70");
  sp.children.push_back(property("LocalStart", "KTime", {std::int64_t{0}}));
  sp.children.push_back(property("LocalStop", "KTime", {2 * ticks}));
  std::int64_t s = w.add_object(stack);
  Node layer{"AnimationLayer", {ObjectName{"AnimLayer", "Base"}, std::string()}, {}};
  Node& lp = layer.add("Properties70");
  lp.children.push_back(number_property("Weight", 50));
  lp.children.push_back(int_property("BlendMode", 1));
  std::int64_t l = w.add_object(layer);
  Node curve_node{"AnimationCurveNode", {ObjectName{"AnimCurveNode", "T"}, std::string()}, {}};
  Node& cp = curve_node.add("Properties70");
  cp.children.push_back(number_property("d|X", 1));
  cp.children.push_back(number_property("d|Y", 2));
  cp.children.push_back(number_property("d|Z", 3));
  std::int64_t cn = w.add_object(curve_node);
  Node curve{"AnimationCurve", {ObjectName{"AnimCurve", ""}, std::string()}, {}};
  curve.add("Default", {0.0});
  curve.add("KeyVer", {std::int32_t{4009}});
  curve.add("KeyTime", {c.times});
  curve.add("KeyValueFloat", {c.values});
  curve.add("KeyAttrFlags", {c.flags});
  std::vector<float> data = c.data;
  std::uint32_t packed = 5000;
  std::memcpy(&data[2], &packed, 4);
  curve.add("KeyAttrDataFloat", {data});
  curve.add("KeyAttrRefCount", {c.counts});
  std::int64_t cv = w.add_object(curve);
  if (curve_id) *curve_id = cv;
  w.connect(l, s);
  w.connect(cn, l);
  w.connect_property(cn, model, "Lcl Translation");
  w.connect_property(cv, cn, "d|X");
  return w;
}

base::Result<FbxScene> read(const std::vector<std::uint8_t>& bytes) {
  return read_fbx({reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()}, {});
}

TEST(FbxAnimation, reads_stacks_layers_curve_nodes_and_keys) {
  auto scene = read(animated_scene({}).binary(true));
  ASSERT_TRUE(scene.ok()) << scene.error();
  ASSERT_EQ(scene->anim_stacks.size(), 1u);
  const FbxAnimStack& stack = scene->anim_stacks[0];
  EXPECT_DOUBLE_EQ(stack.time_end, 2.0);
  ASSERT_EQ(stack.layers.size(), 1u);
  const FbxAnimLayer& layer = scene->anim_layers[stack.layers[0]];
  EXPECT_EQ(layer.weight, 50);
  EXPECT_EQ(layer.blend_mode, FbxBlendMode::Override);
  ASSERT_EQ(layer.curve_nodes.size(), 1u);
  const FbxAnimCurveNode& node = scene->anim_curve_nodes[layer.curve_nodes[0]];
  EXPECT_EQ(node.target, FbxAnimTarget::Node);
  EXPECT_EQ(scene->nodes[node.target_index].name, "Mover");
  EXPECT_EQ(node.property, "Lcl Translation");
  EXPECT_EQ(node.defaults, (std::array<double, 3>{1, 2, 3}));
  ASSERT_NE(node.curves[0], no_curve);
  EXPECT_EQ(node.curves[1], no_curve);
  const FbxAnimCurve& curve = scene->anim_curves[node.curves[0]];
  ASSERT_EQ(curve.keys.size(), 3u);
  EXPECT_DOUBLE_EQ(curve.keys[1].time, 1.0);
  EXPECT_EQ(curve.keys[1].value, 10);
  EXPECT_EQ(curve.keys[0].interpolation, FbxInterpolation::Cubic);
  EXPECT_EQ(curve.keys[0].right_slope, 1.5);
  EXPECT_EQ(curve.keys[0].next_left_slope, -2.0);
  EXPECT_NEAR(curve.keys[0].right_weight, 5000 / 9999.0, 1e-12);
  EXPECT_NEAR(curve.keys[0].next_left_weight, 1 / 3.0, 1e-12);  // not weighted
  EXPECT_EQ(curve.keys[1].interpolation, FbxInterpolation::Linear);  // second attribute, two keys
  EXPECT_EQ(curve.keys[2].interpolation, FbxInterpolation::Linear);
}

TEST(FbxAnimation, reads_the_same_keys_from_ascii) {
  SceneWriter w = animated_scene({});
  std::string text = w.ascii();
  auto scene = read_fbx({reinterpret_cast<const std::byte*>(text.data()), text.size()}, {});
  ASSERT_TRUE(scene.ok()) << scene.error();
  ASSERT_EQ(scene->anim_curves.size(), 1u);
  const FbxAnimCurve& curve = scene->anim_curves[0];
  ASSERT_EQ(curve.keys.size(), 3u);
  EXPECT_DOUBLE_EQ(curve.keys[2].time, 2.0);
  EXPECT_EQ(curve.keys[2].value, 5);
  EXPECT_EQ(curve.keys[0].right_slope, 1.5);
  EXPECT_EQ(curve.keys[1].interpolation, FbxInterpolation::Linear);
}

struct BadCurveCase {
  std::string name;
  CurveData data;
};

class FbxBadCurves : public ::testing::TestWithParam<BadCurveCase> {};

TEST_P(FbxBadCurves, are_refused_at_load) {
  std::int64_t id = 0;
  auto scene = read(animated_scene(GetParam().data, &id).binary(false));
  ASSERT_FALSE(scene.ok());
  EXPECT_EQ(scene.error(), "animation curve " + std::to_string(id) + " has invalid keys");
}

CurveData with(auto change) {
  CurveData c;
  change(c);
  return c;
}

INSTANTIATE_TEST_SUITE_P(
    All, FbxBadCurves,
    ::testing::Values(
        BadCurveCase{"decreasing_times", with([](CurveData& c) { c.times = {0, 2 * ticks, ticks}; })},
        BadCurveCase{"nan_value", with([](CurveData& c) { c.values[1] = std::numeric_limits<float>::quiet_NaN(); })},
        BadCurveCase{"infinite_slope", with([](CurveData& c) { c.data[0] = std::numeric_limits<float>::infinity(); })},
        BadCurveCase{"unequal_arrays", with([](CurveData& c) { c.values.pop_back(); })}),
    [](const auto& info) { return info.param.name; });

TEST(FbxAnimation, equal_key_times_are_accepted) {
  auto scene = read(animated_scene(with([](CurveData& c) { c.times = {0, ticks, ticks}; })).binary(false));
  ASSERT_TRUE(scene.ok()) << scene.error();
  EXPECT_EQ(scene->anim_curves[0].keys.size(), 3u);
}

}  // namespace
}  // namespace korvaine::fbx
