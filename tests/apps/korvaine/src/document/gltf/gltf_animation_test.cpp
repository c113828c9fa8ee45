#include "apps/korvaine/src/document/gltf/gltf_animation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/apps/korvaine/src/document/gltf/gltf_animation_fixtures.h"
#include "tests/support/scene_invariants.h"

namespace korvaine::document {
namespace {

using gltf::testing::add_channel;
using gltf::testing::add_times;
using gltf::testing::GltfWriter;
using json = nlohmann::json;

ImportedContent import_writer(const GltfWriter& w) {
  auto bytes = w.glb();
  return load_gltf_from_slice(bytes);
}

std::shared_ptr<const GltfAnimationSource> animation_of(const ImportedContent& content) {
  if (!content.animation) return nullptr;
  return std::get<std::shared_ptr<const GltfAnimationSource>>(content.animation->source);
}

GltfAnimationChannel channel(gltf::AnimationPath path, std::vector<float> times, std::vector<float> outputs,
                             gltf::Interpolation interpolation, std::uint32_t item_size) {
  GltfAnimationChannel c;
  c.path = path;
  c.times = std::move(times);
  c.outputs = std::move(outputs);
  c.interpolation = interpolation;
  c.item_size = item_size;
  return c;
}

// The imported scene with a frame's vertex updates applied (the renderer's view of the frame).
Scene3d apply_updates(Scene3d scene, const AnimatedVertexUpdates& updates) {
  for (std::size_t m = 0; m < updates.meshes.size() && m < scene.meshes.size(); ++m) {
    if (!updates.meshes[m]) continue;
    scene.meshes[m].positions.assign(updates.meshes[m]->positions.begin(), updates.meshes[m]->positions.end());
    scene.meshes[m].normals.assign(updates.meshes[m]->normals.begin(), updates.meshes[m]->normals.end());
  }
  scene.bounds = updates.bounds;
  return scene;
}

TEST(GltfAnimationClock, clips_follow_one_another_and_repeat) {
  std::vector<GltfAnimationClip> clips(2);
  clips[0].duration = 2;
  clips[1].duration = 3;
  struct Case {
    float t;
    std::size_t clip;
    float local;
  };
  const Case cases[] = {{6.5f, 0, 1.5f}, {8.0f, 1, 1.0f}, {-1.0f, 1, 2.0f},
                        {std::numeric_limits<float>::quiet_NaN(), 0, 0.0f},
                        {std::numeric_limits<float>::infinity(), 0, 0.0f}};
  for (const Case& c : cases) {
    GltfClipTime at = choose_gltf_clip(clips, 5, c.t);
    EXPECT_EQ(at.clip, c.clip) << c.t;
    EXPECT_FLOAT_EQ(at.local_s, c.local) << c.t;
  }
}

TEST(GltfAnimationSampling, keys_and_interpolations) {
  using gltf::AnimationPath;
  using gltf::Interpolation;
  auto linear = channel(AnimationPath::translation, {1, 2, 3}, {0, 0, 0, 10, 20, 30, 20, 0, 0},
                        Interpolation::linear, 3);
  auto step = linear;
  step.interpolation = Interpolation::step;
  // Two keys 1e-8 s apart (the same f32 gap at 1 s is not representable, so near 0).
  auto close = channel(AnimationPath::translation, {0, 1e-8f}, {1, 1, 1, 5, 5, 5}, Interpolation::linear, 3);
  // CUBICSPLINE keys at 0 and 2: (in, value, out) per key.
  auto cubic = channel(AnimationPath::translation, {0, 2},
                       {9, 9, 9, 0.1f, 0.2f, 0.3f, 7, 7, 7, 8, 8, 8, 1, 2, 3, 6, 6, 6},
                       Interpolation::cubic_spline, 3);
  struct Case {
    const char* name;
    const GltfAnimationChannel* channel;
    float u;
    std::array<float, 3> expected;
  };
  const Case cases[] = {
      {"before the first key", &linear, 0.5f, {0, 0, 0}},
      {"after the last key", &linear, 7.0f, {20, 0, 0}},
      {"between keys", &linear, 1.5f, {5, 10, 15}},
      {"STEP on a key", &step, 2.0f, {10, 20, 30}},
      {"STEP between keys", &step, 2.9f, {10, 20, 30}},
      {"keys 1e-8 s apart", &close, 5e-9f, {1, 1, 1}},
      {"CUBICSPLINE at s = 0", &cubic, 0.0f, {0.1f, 0.2f, 0.3f}},
      {"CUBICSPLINE at the end", &cubic, 2.0f, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    auto value = sample_vec3_channel(*c.channel, c.u);
    for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(value[k], c.expected[k]) << c.name;
  }
  GltfKeyPair keys = find_gltf_keys(close.times, 5e-9f);
  EXPECT_EQ(keys.previous, 0u);
  EXPECT_EQ(keys.next, 1u);
  EXPECT_EQ(keys.factor, 0.0f);
  // Exactly the previous value at s = 0, not merely close to it.
  EXPECT_EQ(sample_vec3_channel(cubic, 0.0f)[0], 0.1f);
  // The Hermite blend halfway: h00 = h01 = 0.5, h10 = 0.125·dt, h11 = −0.125·dt.
  EXPECT_FLOAT_EQ(sample_vec3_channel(cubic, 1.0f)[0], 0.5f * 0.1f + 0.25f * 7 + 0.5f * 1 - 0.25f * 8);
}

TEST(GltfAnimationSampling, rotations_take_the_short_arc_and_near_keys_blend_linearly) {
  using gltf::AnimationPath;
  using gltf::Interpolation;
  // 170° about Y, then 190° written as the negated quaternion (the same rotation, the other
  // hemisphere): the long way would pass 0°.
  auto about_y = [](float deg) {
    float a = deg * float(M_PI) / 180;
    return std::array<float, 4>{0, std::sin(a / 2), 0, std::cos(a / 2)};
  };
  auto a = about_y(170), b = about_y(190);
  for (float& c : b) c = -c;
  ASSERT_LT(a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3], 0);
  auto opposite = channel(AnimationPath::rotation, {0, 1}, {a[0], a[1], a[2], a[3], b[0], b[1], b[2], b[3]},
                          Interpolation::linear, 4);
  auto mid = sample_rotation_channel(opposite, 0.5f);
  // The short way between 170° and 190° passes 180°: (0, ±1, 0, 0).
  EXPECT_NEAR(std::fabs(mid[1]), 1.0f, 1e-5f);
  EXPECT_NEAR(mid[3], 0.0f, 1e-5f);
  // Nearly equal keys (dot above 0.9995): linear blend, renormalised (scaled keys too).
  auto c = about_y(10), d = about_y(11);
  auto near = channel(AnimationPath::rotation, {0, 1}, {2 * c[0], 2 * c[1], 2 * c[2], 2 * c[3], d[0], d[1], d[2], d[3]},
                      Interpolation::linear, 4);
  auto blended = sample_rotation_channel(near, 0.25f);
  float expected[4];
  float length = 0;
  for (int k = 0; k < 4; ++k) {
    expected[k] = c[k] + 0.25f * (d[k] - c[k]);
    length += expected[k] * expected[k];
  }
  length = std::sqrt(length);
  for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(blended[k], expected[k] / length) << k;
  // A zero quaternion key falls back to the identity.
  auto zero = channel(AnimationPath::rotation, {0}, {0, 0, 0, 0}, Interpolation::step, 4);
  auto identity = sample_rotation_channel(zero, 0);
  EXPECT_EQ(identity, (std::array<float, 4>{0, 0, 0, 1}));
}

TEST(GltfAnimationWorkers, threads_and_chunks) {
  struct Case {
    std::size_t sources;
    unsigned processors;
    std::size_t threads, chunk;
  };
  const Case cases[] = {{1, 4, 1, 1}, {20, 12, 7, 3}, {0, 4, 1, 1}, {5, 0, 1, 5}, {64, 32, 8, 8}};
  for (const Case& c : cases) {
    GltfWorkerSplit split = gltf_worker_split(c.sources, c.processors);
    EXPECT_EQ(split.threads, c.threads) << c.sources << " sources, " << c.processors << " processors";
    EXPECT_EQ(split.chunk, c.chunk) << c.sources << " sources, " << c.processors << " processors";
  }
}

// A triangle in node 0 animated by one translation channel of the given times and values.
GltfWriter translated_triangle(const std::vector<float>& times, const std::vector<float>& values,
                               const char* interpolation = "LINEAR") {
  GltfWriter w;
  std::uint32_t node = w.add_triangle_scene({0, 0, 0, 1, 0, 0, 0, 1, 0});
  json animation = json::object();
  add_channel(w, animation, node, "translation", w.add_data(times, 5126, "SCALAR", 1),
              w.add_data(values, 5126, "VEC3", 3), interpolation);
  w.push("animations", animation);
  return w;
}

TEST(GltfAnimationClips, channel_checks) {
  struct Case {
    const char* name;
    GltfWriter writer;
    const char* error;  // empty: imports with an animation
  };
  auto morph_writer = [](std::size_t weight_count) {
    GltfWriter w = gltf::testing::morphed_animation_writer();
    w.root.erase("animations");
    json animation = json::object();
    std::vector<float> weights(weight_count, 0.5f);
    add_channel(w, animation, 0, "weights", w.add_data(std::vector<float>{0, 1}, 5126, "SCALAR", 1),
                w.add_data(weights, 5126, "SCALAR", 1), "LINEAR");
    w.push("animations", animation);
    return w;
  };
  std::vector<float> twelve(12 * 3, 0.0f), eleven(11 * 3, 0.0f);
  Case cases[] = {
      {"repeated input time", translated_triangle({0, 1, 1}, std::vector<float>(9, 0)),
       "glTF animation channel has invalid input times"},
      {"NaN input time", translated_triangle({0, NAN}, std::vector<float>(6, 0)),
       "glTF animation channel has invalid input times"},
      {"7 weights for 2 targets", morph_writer(7), "glTF morph animation values do not match the target count"},
      {"4 weights for 2 targets", morph_writer(4), ""},
      {"3 weights items for 2 keys", morph_writer(6), "glTF animation channel has invalid output values"},
      {"4-key CUBICSPLINE with 12 items", translated_triangle({0, 1, 2, 3}, twelve, "CUBICSPLINE"), ""},
      {"4-key CUBICSPLINE with 11 items", translated_triangle({0, 1, 2, 3}, eleven, "CUBICSPLINE"),
       "glTF animation channel has invalid output values"},
      {"infinite output", translated_triangle({0, 1}, {0, 0, 0, INFINITY, 0, 0}),
       "glTF animation channel has invalid output values"},
  };
  for (const Case& c : cases) {
    ImportedContent content = import_writer(c.writer);
    if (*c.error) {
      EXPECT_TRUE(content.failed()) << c.name;
      EXPECT_EQ(content.error, c.error) << c.name;
    } else {
      ASSERT_FALSE(content.failed()) << c.name << ": " << content.error;
      EXPECT_TRUE(content.animation) << c.name;
    }
  }
}

TEST(GltfAnimationClips, unreadable_input_and_output_accessors) {
  // An input accessor running past its view; then an output accessor running past its buffer.
  GltfWriter input = translated_triangle({0, 1}, std::vector<float>(6, 0));
  std::uint32_t input_accessor = input.root["animations"][0]["samplers"][0]["input"];
  input.root["accessors"][input_accessor]["count"] = 50;
  ImportedContent a = import_writer(input);
  ASSERT_TRUE(a.failed());
  // The layer refuses an accessor outside its view when it validates the document.
  EXPECT_NE(a.error.find("could not validate glTF 2.0 file"), std::string::npos) << a.error;
  // Without a buffer view a many-key input is all zeros: refused before it is expanded.
  GltfWriter zeros = translated_triangle({0, 1}, std::vector<float>(6, 0));
  std::uint32_t zero_accessor = zeros.root["animations"][0]["samplers"][0]["input"];
  zeros.root["accessors"][zero_accessor].erase("bufferView");
  zeros.root["accessors"][zero_accessor]["count"] = 1u << 30;
  EXPECT_EQ(import_writer(zeros).error, "glTF animation channel has invalid input times");
  // Integer input times are read by value; a VEC3 input is no list of times.
  GltfWriter vec3 = translated_triangle({0, 1}, std::vector<float>(6, 0));
  vec3.root["animations"][0]["samplers"][0]["input"] = vec3.add_data(std::vector<float>{0, 0, 0, 1, 1, 1}, 5126, "VEC3", 3);
  EXPECT_EQ(import_writer(vec3).error, "glTF animation channel has invalid input times");
}

TEST(GltfAnimationClips, dropped_clips_and_sources) {
  // A clip whose channels all end at 0 is dropped: the file imports without animation.
  ImportedContent still = import_writer(translated_triangle({0}, {1, 2, 3}));
  ASSERT_FALSE(still.failed()) << still.error;
  EXPECT_FALSE(still.animation);
  // A morph channel on a node without a mesh is skipped; with nothing else the clip goes too.
  GltfWriter skipped;
  skipped.add_triangle_scene({0, 0, 0, 1, 0, 0, 0, 1, 0});
  std::uint32_t empty_node = skipped.push("nodes", json::object());
  json animation = json::object();
  add_channel(skipped, animation, empty_node, "weights", skipped.add_data(std::vector<float>{0, 1}, 5126, "SCALAR", 1),
              skipped.add_data(std::vector<float>{0, 1, 2}, 5126, "SCALAR", 1), "LINEAR");
  skipped.push("animations", animation);
  ImportedContent no_clip = import_writer(skipped);
  ASSERT_FALSE(no_clip.failed()) << no_clip.error;
  EXPECT_FALSE(no_clip.animation);
  // A scene with a line segment keeps its clip but has no animated sources.
  GltfWriter lines = gltf::testing::unit_square_writer(1, {0, 1});
  lines.root["scene"] = 0;
  json clip = json::object();
  add_channel(lines, clip, 0, "translation", lines.add_data(std::vector<float>{0, 1}, 5126, "SCALAR", 1),
              lines.add_data(std::vector<float>{0, 0, 0, 1, 0, 0}, 5126, "VEC3", 3), "LINEAR");
  lines.push("animations", clip);
  ImportedContent with_lines = import_writer(lines);
  ASSERT_FALSE(with_lines.failed()) << with_lines.error;
  auto source = animation_of(with_lines);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->clips.size(), 1u);
  EXPECT_FALSE(source->primitives);
  EXPECT_FLOAT_EQ(source->total_duration, 1.0f);
}

TEST(GltfAnimationClips, the_scalar_budget_is_summed_over_all_animations) {
  // Rotation channels of 1,048,576 keys (4,194,304 scalars each) share one input and one
  // output; sixteen of them are exactly the budget, over two animations.
  constexpr std::uint32_t keys = 1u << 20;
  std::vector<float> times(keys);
  for (std::uint32_t k = 0; k < keys; ++k) times[k] = static_cast<float>(k);
  auto writer = [&](bool one_more) {
    GltfWriter w;
    std::uint32_t node = w.add_triangle_scene({0, 0, 0, 1, 0, 0, 0, 1, 0});
    std::uint32_t input = w.add_data(times, 5126, "SCALAR", 1);
    // Without a buffer view the rotations are zeros (which sample as the identity).
    std::uint32_t output = w.push("accessors", {{"componentType", 5126}, {"count", keys}, {"type", "VEC4"}});
    for (int a = 0; a < 2; ++a) {
      json animation = json::object();
      for (int c = 0; c < 8; ++c) add_channel(w, animation, node, "rotation", input, output, "LINEAR");
      w.push("animations", animation);
    }
    if (one_more) {
      json extra = json::object();
      add_channel(w, extra, node, "weights", w.add_data(std::vector<float>{0}, 5126, "SCALAR", 1),
                  w.add_data(std::vector<float>{0}, 5126, "SCALAR", 1), "LINEAR");
      // The triangle gets one morph target so that the one-weight channel counts.
      w.root["meshes"][0]["primitives"][0]["targets"] = {{{"POSITION", w.add_data(std::vector<float>(9, 0), 5126, "VEC3", 3)}}};
      w.push("animations", extra);
    }
    return w;
  };
  ImportedContent at_limit = import_writer(writer(false));
  ASSERT_FALSE(at_limit.failed()) << at_limit.error;
  ASSERT_TRUE(animation_of(at_limit));
  EXPECT_EQ(animation_of(at_limit)->clips.size(), 2u);
  ImportedContent over = import_writer(writer(true));
  EXPECT_EQ(over.error, "glTF animation data exceeds the safety limit of 67108864 scalar values");
}

TEST(GltfAnimationFrames, a_skinned_vertex_without_weights_keeps_its_bind_position) {
  GltfWriter w = gltf::testing::skinned_animation_writer();
  // Vertex 5 (1, 2, 0) loses all four weights.
  std::uint32_t weights = w.root["meshes"][0]["primitives"][0]["attributes"]["WEIGHTS_0"];
  std::vector<float> values{1, 0, 0, 0, 1, 0, 0, 0, 0.5, 0.5, 0, 0, 0.5, 0.5, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  w.root["meshes"][0]["primitives"][0]["attributes"]["WEIGHTS_0"] = w.add_data(values, 5126, "VEC4", 4);
  (void)weights;
  ImportedContent content = import_writer(w);
  ASSERT_FALSE(content.failed()) << content.error;
  auto source = animation_of(content);
  ASSERT_TRUE(source && source->primitives);
  for (float t : {0.5f, 1.5f}) {
    AnimatedFrame frame = evaluate_gltf_animation(*source, t);
    ASSERT_TRUE(std::holds_alternative<AnimatedVertexUpdates>(frame));
    const auto& mesh = *std::get<AnimatedVertexUpdates>(frame).meshes.at(0);
    // (1, 2, 0) in glTF axes is (1, 0, 2) in the document's.
    EXPECT_FLOAT_EQ(mesh.positions[15], 1.0f);
    EXPECT_FLOAT_EQ(mesh.positions[16], 0.0f);
    EXPECT_FLOAT_EQ(mesh.positions[17], 2.0f);
    // Its normal (0, 0, 1) becomes (0, −1, 0).
    EXPECT_FLOAT_EQ(mesh.normals[16], -1.0f);
  }
}

TEST(GltfAnimationFrames, a_short_weight_list_leaves_the_other_targets_alone) {
  GltfWriter w = gltf::testing::morphed_animation_writer();
  // The node's own weights list one target only; the channels animate nothing else.
  w.root["nodes"][0]["weights"] = {1.0};
  w.root["meshes"][0]["weights"] = {1.0, 1.0};
  w.root["animations"] = json::array();
  json animation = json::object();
  add_channel(w, animation, 0, "translation", add_times(w, {0, 1}),
              w.add_data(std::vector<float>{0, 0, 0, 0, 0, 0}, 5126, "VEC3", 3), "LINEAR");
  w.push("animations", animation);
  ImportedContent content = import_writer(w);
  ASSERT_FALSE(content.failed()) << content.error;
  auto source = animation_of(content);
  ASSERT_TRUE(source && source->primitives);
  AnimatedFrame frame = evaluate_gltf_animation(*source, 0.5f);
  ASSERT_TRUE(std::holds_alternative<AnimatedVertexUpdates>(frame));
  const auto& mesh = *std::get<AnimatedVertexUpdates>(frame).meshes.at(0);
  // Corner 2 is lifted by target 0 (glTF z = 1 → document y = −1); corner 3 stays where it is.
  EXPECT_FLOAT_EQ(mesh.positions[7], -1.0f);
  EXPECT_FLOAT_EQ(mesh.positions[9], 0.0f);
  EXPECT_FLOAT_EQ(mesh.positions[11], 1.0f);
}

TEST(GltfAnimationFrames, a_scene_with_lines_is_rebuilt_and_walk_errors_are_frame_errors) {
  GltfWriter w = gltf::testing::unit_square_writer(1, {0, 1});
  w.root["scene"] = 0;
  // The parent scales by 1e30; the animated child scale goes from 1e-30 to 1e30, where the
  // product overflows.
  std::uint32_t child = 0;
  std::uint32_t parent = w.push("nodes", {{"children", {child}}, {"scale", {1e30, 1e30, 1e30}}});
  w.root["scenes"][0]["nodes"] = {parent};
  json animation = json::object();
  add_channel(w, animation, child, "scale", add_times(w, {0, 1, 2}),
              w.add_data(std::vector<float>{1e-30f, 1e-30f, 1e-30f, 1e30f, 1e30f, 1e30f, 1e30f, 1e30f, 1e30f},
                         5126, "VEC3", 3),
              "STEP");
  w.push("animations", animation);
  ImportedContent content = import_writer(w);
  ASSERT_FALSE(content.failed()) << content.error;
  auto source = animation_of(content);
  ASSERT_TRUE(source);
  EXPECT_FALSE(source->primitives);
  AnimatedFrame early = evaluate_gltf_animation(*source, 0.5f);
  ASSERT_TRUE(std::holds_alternative<Scene3d>(early));
  const Scene3d& scene = std::get<Scene3d>(early);
  ASSERT_EQ(scene.segments.size(), 1u);
  EXPECT_NEAR(scene.segments[0].end[0], 1.0, 1e-5);
  EXPECT_NEAR(scene.bounds.max[0], 1.0, 1e-5);
  test_support::expect_valid_scene(scene);
  AnimatedFrame overflow = evaluate_gltf_animation(*source, 1.5f);
  ASSERT_TRUE(std::holds_alternative<AnimationError>(overflow));
  EXPECT_EQ(std::get<AnimationError>(overflow).text, "glTF node contains a non-finite transform");
}

struct PathCase {
  const char* name;
  GltfWriter writer;
};

std::vector<PathCase> path_cases() {
  return {{"rigid", gltf::testing::rigid_animation_writer()},
          {"skinned", gltf::testing::skinned_animation_writer()},
          {"morphed", gltf::testing::morphed_animation_writer()},
          {"integer rotation", gltf::testing::integer_rotation_writer()}};
}

TEST(GltfAnimationFrames, the_fast_path_equals_the_full_path) {
  for (const PathCase& c : path_cases()) {
    ImportedContent content = import_writer(c.writer);
    ASSERT_FALSE(content.failed()) << c.name << ": " << content.error;
    auto source = animation_of(content);
    ASSERT_TRUE(source && source->primitives) << c.name;
    bool moved = false;  // some frame differs from the imported rest pose
    for (int i = 0; i < 10; ++i) {
      const float t = 0.37f * float(i) - 0.5f;
      AnimatedFrame fast = evaluate_gltf_animation(*source, t, {.processors = 3});
      AnimatedFrame full = evaluate_gltf_animation(*source, t, {.rebuild_scene = true});
      ASSERT_TRUE(std::holds_alternative<AnimatedVertexUpdates>(fast)) << c.name << " t=" << t;
      ASSERT_TRUE(std::holds_alternative<Scene3d>(full)) << c.name << " t=" << t;
      const auto& updates = std::get<AnimatedVertexUpdates>(fast);
      const Scene3d& scene = std::get<Scene3d>(full);
      ASSERT_EQ(updates.meshes.size(), scene.meshes.size()) << c.name;
      for (std::size_t m = 0; m < scene.meshes.size(); ++m) {
        const AnimatedMeshVertices& mesh = *updates.meshes[m];
        ASSERT_EQ(mesh.positions.size(), scene.meshes[m].positions.size()) << c.name;
        ASSERT_EQ(mesh.normals.size(), scene.meshes[m].normals.size()) << c.name;
        for (std::size_t k = 0; k < mesh.positions.size(); ++k) {
          moved = moved || std::fabs(mesh.positions[k] - content.scene->meshes[m].positions[k]) > 1e-3;
          EXPECT_NEAR(mesh.positions[k], scene.meshes[m].positions[k], 1e-5) << c.name << " t=" << t << " #" << k;
        }
        for (std::size_t k = 0; k < mesh.normals.size(); ++k) {
          EXPECT_NEAR(mesh.normals[k], scene.meshes[m].normals[k], 1e-5) << c.name << " t=" << t << " #" << k;
        }
      }
      for (int axis = 0; axis < 3; ++axis) {
        EXPECT_NEAR(updates.bounds.min[axis], scene.bounds.min[axis], 1e-5) << c.name;
        EXPECT_NEAR(updates.bounds.max[axis], scene.bounds.max[axis], 1e-5) << c.name;
      }
      test_support::expect_valid_scene(apply_updates(*content.scene, updates));
      test_support::expect_valid_scene(scene);
    }
    EXPECT_TRUE(moved) << c.name;
  }
}

TEST(GltfAnimationFrames, the_frames_move_what_the_clips_animate) {
  // The rigid fixture at 1 s: parent rotated 1.5 rad about Y, child at (1, 0.5, 0) (the
  // CUBICSPLINE value of key 1), scale (1, 1, 1) (STEP key 0 until 1.5 s).
  ImportedContent content = import_writer(gltf::testing::rigid_animation_writer());
  ASSERT_FALSE(content.failed()) << content.error;
  auto source = animation_of(content);
  ASSERT_TRUE(source && source->primitives);
  AnimatedFrame frame = evaluate_gltf_animation(*source, 1.0f);
  ASSERT_TRUE(std::holds_alternative<AnimatedVertexUpdates>(frame));
  const auto& mesh = *std::get<AnimatedVertexUpdates>(frame).meshes.at(0);
  // Vertex 0 at the child's origin: R_y(1.5) · (1, 0.5, 0) = (cos 1.5, 0.5, −sin 1.5) in glTF,
  // (cos 1.5, sin 1.5, 0.5) in document axes.
  EXPECT_NEAR(mesh.positions[0], std::cos(1.5f), 1e-5);
  EXPECT_NEAR(mesh.positions[1], std::sin(1.5f), 1e-5);
  EXPECT_NEAR(mesh.positions[2], 0.5f, 1e-5);
  // The normal +Z rotates to (sin 1.5, 0, cos 1.5) in glTF: (sin 1.5, −cos 1.5, 0).
  EXPECT_NEAR(mesh.normals[0], std::sin(1.5f), 1e-5);
  EXPECT_NEAR(mesh.normals[1], -std::cos(1.5f), 1e-5);
  // The two clips of the morph fixture: LINEAR for 1 s, then CUBICSPLINE for 2 s.
  ImportedContent morphed = import_writer(gltf::testing::morphed_animation_writer());
  ASSERT_FALSE(morphed.failed()) << morphed.error;
  auto morph = animation_of(morphed);
  ASSERT_TRUE(morph);
  ASSERT_EQ(morph->clips.size(), 2u);
  EXPECT_FLOAT_EQ(morph->total_duration, 3.0f);
  // t = 0.5: weights (0.5, 0.25); corner 2 lifted by 0.5 (document y −0.5).
  auto at_half = std::get<AnimatedVertexUpdates>(evaluate_gltf_animation(*morph, 0.5f));
  EXPECT_NEAR(at_half.meshes[0]->positions[7], -0.5f, 1e-6);
  EXPECT_NEAR(at_half.meshes[0]->positions[9], -0.125f, 1e-6);
  // t = 3 wraps to 0: the first clip's first key, weights (0, 0).
  auto wrapped = std::get<AnimatedVertexUpdates>(evaluate_gltf_animation(*morph, 3.0f));
  EXPECT_NEAR(wrapped.meshes[0]->positions[7], 0.0f, 1e-6);
}

TEST(GltfAnimationFrames, mended_sources_keep_normals_right) {
  // NORMAL with fewer entries than POSITION: the source has none, so normals are computed,
  // one per vertex.
  GltfWriter short_normals = translated_triangle({0, 1}, {0, 0, 0, 1, 0, 0});
  short_normals.root["meshes"][0]["primitives"][0]["attributes"]["NORMAL"] =
      short_normals.add_data(std::vector<float>{0, 0, 1, 0, 0, 1}, 5126, "VEC3", 3);
  ImportedContent a = import_writer(short_normals);
  ASSERT_FALSE(a.failed()) << a.error;
  auto sa = animation_of(a);
  ASSERT_TRUE(sa && sa->primitives);
  auto fa = std::get<AnimatedVertexUpdates>(evaluate_gltf_animation(*sa, 0.5f));
  ASSERT_EQ(fa.meshes[0]->normals.size(), fa.meshes[0]->positions.size());
  // The triangle faces glTF +Z: document −Y.
  EXPECT_NEAR(fa.meshes[0]->normals[1], -1.0f, 1e-6);

  // A node scaled to zero: its normal matrix is singular, the placed surface has no area, so
  // every normal is (0, 0, 1) in document axes.
  GltfWriter zero = translated_triangle({0, 1}, {0, 0, 0, 1, 0, 0});
  zero.root["meshes"][0]["primitives"][0]["attributes"]["NORMAL"] =
      zero.add_data(std::vector<float>{1, 0, 0, 1, 0, 0, 1, 0, 0}, 5126, "VEC3", 3);
  zero.root["nodes"][0]["scale"] = {0, 0, 0};
  ImportedContent b = import_writer(zero);
  ASSERT_FALSE(b.failed()) << b.error;
  auto sb = animation_of(b);
  ASSERT_TRUE(sb && sb->primitives);
  auto fb = std::get<AnimatedVertexUpdates>(evaluate_gltf_animation(*sb, 0.5f));
  for (std::size_t v = 0; v < 3; ++v) {
    EXPECT_EQ(fb.meshes[0]->normals[3 * v], 0.0f);
    EXPECT_EQ(fb.meshes[0]->normals[3 * v + 1], 0.0f);
    EXPECT_EQ(fb.meshes[0]->normals[3 * v + 2], 1.0f);
  }

  // A scale animated through −1: the frame needs the other winding, so it is rebuilt and its
  // triangles are in the order the full path gives.
  GltfWriter mirror;
  std::uint32_t mesh = gltf::testing::add_quad_mesh(mirror);
  std::uint32_t node = mirror.push("nodes", {{"mesh", mesh}});
  mirror.push("scenes", {{"nodes", {node}}});
  mirror.root["scene"] = 0;
  json animation = json::object();
  add_channel(mirror, animation, node, "scale", add_times(mirror, {0, 1}),
              mirror.add_data(std::vector<float>{1, 1, 1, -1, 1, 1}, 5126, "VEC3", 3), "LINEAR");
  mirror.push("animations", animation);
  ImportedContent c = import_writer(mirror);
  ASSERT_FALSE(c.failed()) << c.error;
  auto sc = animation_of(c);
  ASSERT_TRUE(sc && sc->primitives);
  ASSERT_TRUE(std::holds_alternative<AnimatedVertexUpdates>(evaluate_gltf_animation(*sc, 0.25f)));
  AnimatedFrame flipped = evaluate_gltf_animation(*sc, 0.9f);
  AnimatedFrame full = evaluate_gltf_animation(*sc, 0.9f, {.rebuild_scene = true});
  ASSERT_TRUE(std::holds_alternative<Scene3d>(flipped));
  EXPECT_EQ(std::get<Scene3d>(flipped).meshes[0].indices, std::get<Scene3d>(full).meshes[0].indices);
  EXPECT_NE(std::get<Scene3d>(flipped).meshes[0].indices, c.scene->meshes[0].indices);
}

TEST(GltfAnimationFrames, a_static_fixture_with_a_clip_keeps_its_meshes) {
  // Static fixtures (each primitive mode with triangles, a two-node hierarchy, a skin, morph
  // targets) given a one-channel clip on their first node import with the same meshes.
  std::vector<PathCase> fixtures;
  fixtures.push_back({"triangles", gltf::testing::unit_square_writer(4, {0, 1, 2, 0, 2, 3})});
  fixtures.push_back({"strip", gltf::testing::unit_square_writer(5, {0, 1, 2, 3})});
  fixtures.push_back({"fan", gltf::testing::unit_square_writer(6, {})});
  for (PathCase& f : path_cases()) {
    f.writer.root.erase("animations");
    fixtures.push_back(std::move(f));
  }
  for (PathCase& f : fixtures) {
    f.writer.root["scene"] = 0;
    ImportedContent plain = import_writer(f.writer);
    ASSERT_FALSE(plain.failed()) << f.name << ": " << plain.error;
    json animation = json::object();
    std::uint32_t first = f.writer.root["scenes"][0]["nodes"][0];
    add_channel(f.writer, animation, first, "translation", add_times(f.writer, {0, 1}),
                f.writer.add_data(std::vector<float>{0, 0, 0, 0, 0, 0}, 5126, "VEC3", 3), "LINEAR");
    f.writer.push("animations", animation);
    ImportedContent animated = import_writer(f.writer);
    ASSERT_FALSE(animated.failed()) << f.name << ": " << animated.error;
    ASSERT_TRUE(animated.animation) << f.name;
    ASSERT_EQ(animated.scene->meshes.size(), plain.scene->meshes.size()) << f.name;
    for (std::size_t m = 0; m < plain.scene->meshes.size(); ++m) {
      EXPECT_EQ(animated.scene->meshes[m].positions, plain.scene->meshes[m].positions) << f.name;
      EXPECT_EQ(animated.scene->meshes[m].indices, plain.scene->meshes[m].indices) << f.name;
      EXPECT_EQ(animated.scene->meshes[m].normals, plain.scene->meshes[m].normals) << f.name;
    }
    EXPECT_EQ(animated.scene->textures.size(), plain.scene->textures.size()) << f.name;
    test_support::expect_valid_scene(*animated.scene);
  }
}

TEST(GltfAnimationFrames, the_document_source_reaches_the_evaluator) {
  ImportedContent content = import_writer(gltf::testing::rigid_animation_writer());
  ASSERT_FALSE(content.failed()) << content.error;
  ASSERT_TRUE(content.animation);
  EXPECT_EQ(content.animation->kind(), AnimationKind::Gltf);
  AnimatedFrame frame = evaluate_gltf_animation(*content.animation, 0.5f);
  EXPECT_TRUE(std::holds_alternative<AnimatedVertexUpdates>(frame));
  AnimationSource empty;
  empty.source.emplace<2>();
  AnimatedFrame missing = evaluate_gltf_animation(empty, 0.5f);
  ASSERT_TRUE(std::holds_alternative<AnimationError>(missing));
  EXPECT_EQ(std::get<AnimationError>(missing).text, "glTF animation source is missing");
}

}  // namespace
}  // namespace korvaine::document
