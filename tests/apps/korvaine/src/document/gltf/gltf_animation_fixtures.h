// Animated glTF fixtures written with the test-side writer: a rigid node pair, a skin, morph
// targets, every interpolation, two clips and integer rotations. Each is a valid glTF 2.0 asset
// (the validator test judges them); the animation tests and the benchmark import them.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/formats/gltf/gltf_writer.h"

namespace korvaine::gltf::testing {

using json = nlohmann::json;

// An input accessor (float SCALAR with the min and max glTF requires) of the key times.
inline std::uint32_t add_times(GltfWriter& w, const std::vector<float>& times) {
  std::uint32_t accessor = w.add_data(times, 5126, "SCALAR", 1);
  w.root["accessors"][accessor]["min"] = {times.front()};
  w.root["accessors"][accessor]["max"] = {times.back()};
  return accessor;
}

// Appends a sampler and a channel to `animation` (a JSON object with "samplers" and
// "channels" arrays).
inline void add_channel(GltfWriter&, json& animation, std::uint32_t node, const char* path,
                        std::uint32_t input, std::uint32_t output, const char* interpolation) {
  if (!animation.contains("samplers")) animation["samplers"] = json::array();
  if (!animation.contains("channels")) animation["channels"] = json::array();
  animation["samplers"].push_back({{"input", input}, {"output", output}, {"interpolation", interpolation}});
  animation["channels"].push_back(
      {{"sampler", animation["samplers"].size() - 1}, {"target", {{"node", node}, {"path", path}}}});
}

inline std::vector<float> quat_about_y(float angle_rad) {
  return {0, std::sin(angle_rad / 2), 0, std::cos(angle_rad / 2)};
}

// Two triangles (a unit quad in the XY plane) with normals +Z, in a mesh of its own.
inline std::uint32_t add_quad_mesh(GltfWriter& w, bool with_normals = true) {
  json primitive;
  primitive["attributes"]["POSITION"] =
      w.add_data(std::vector<float>{0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}, 5126, "VEC3", 3);
  if (with_normals) {
    primitive["attributes"]["NORMAL"] =
        w.add_data(std::vector<float>{0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1}, 5126, "VEC3", 3);
  }
  primitive["indices"] = w.add_data(std::vector<std::uint16_t>{0, 1, 2, 0, 2, 3}, 5123, "SCALAR", 1);
  return w.push("meshes", {{"primitives", {primitive}}});
}

// A parent node (rotated by a LINEAR channel) with a child holding the quad (moved by a
// CUBICSPLINE translation and scaled by a STEP channel). One clip of 2 s.
inline GltfWriter rigid_animation_writer() {
  GltfWriter w;
  std::uint32_t mesh = add_quad_mesh(w);
  std::uint32_t child = w.push("nodes", {{"mesh", mesh}, {"translation", {0.5, 0, 0}}});
  std::uint32_t parent = w.push("nodes", {{"children", {child}}});
  w.push("scenes", {{"nodes", {parent}}});
  w.root["scene"] = 0;
  json animation = json::object();
  std::uint32_t t3 = add_times(w, {0, 1, 2});
  std::vector<float> rotations;
  for (float a : {0.0f, 1.5f, 3.0f}) {
    auto q = quat_about_y(a);
    rotations.insert(rotations.end(), q.begin(), q.end());
  }
  add_channel(w, animation, parent, "rotation", t3, w.add_data(rotations, 5126, "VEC4", 4), "LINEAR");
  // CUBICSPLINE: (in-tangent, value, out-tangent) per key.
  std::vector<float> cubic{0, 0, 0, 0.5, 0, 0, 1, 0, 0,   1, 1, 0, 1, 0.5, 0, 1, -1, 0,
                           0, 0, 1, 0.5, 1, 1, 0, 0, 0};
  add_channel(w, animation, child, "translation", t3, w.add_data(cubic, 5126, "VEC3", 3), "CUBICSPLINE");
  std::uint32_t t2 = add_times(w, {0, 1.5f});
  add_channel(w, animation, child, "scale", t2,
              w.add_data(std::vector<float>{1, 1, 1, 2, 0.5, 1}, 5126, "VEC3", 3), "STEP");
  w.push("animations", animation);
  return w;
}

// Two joints (a root and a child bone one unit up) skinning a strip of four vertices: the
// lower two follow joint 0, the upper two joint 1, the middle ones half and half. The child
// joint rotates (LINEAR), the root moves (STEP).
inline GltfWriter skinned_animation_writer() {
  GltfWriter w;
  json primitive;
  primitive["attributes"]["POSITION"] = w.add_data(
      std::vector<float>{0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0, 0, 2, 0, 1, 2, 0}, 5126, "VEC3", 3);
  primitive["attributes"]["NORMAL"] = w.add_data(
      std::vector<float>{0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1}, 5126, "VEC3", 3);
  primitive["attributes"]["JOINTS_0"] = w.add_data(
      std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0},
      5121, "VEC4", 4);
  primitive["attributes"]["WEIGHTS_0"] = w.add_data(
      std::vector<float>{1, 0, 0, 0, 1, 0, 0, 0, 0.5, 0.5, 0, 0, 0.5, 0.5, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0},
      5126, "VEC4", 4);
  primitive["indices"] =
      w.add_data(std::vector<std::uint16_t>{0, 1, 3, 0, 3, 2, 2, 3, 5, 2, 5, 4}, 5123, "SCALAR", 1);
  std::uint32_t mesh = w.push("meshes", {{"primitives", {primitive}}});
  std::uint32_t bone = w.push("nodes", {{"translation", {0, 1, 0}}});
  std::uint32_t root_joint = w.push("nodes", {{"children", {bone}}});
  // Inverse bind matrices: the inverses of the joints' rest world matrices.
  std::uint32_t ibm = w.add_data(
      std::vector<float>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1,
                         1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, -1, 0, 1},
      5126, "MAT4", 16);
  std::uint32_t skin = w.push("skins", {{"joints", {root_joint, bone}}, {"inverseBindMatrices", ibm}});
  std::uint32_t skinned = w.push("nodes", {{"mesh", mesh}, {"skin", skin}});
  w.push("scenes", {{"nodes", {skinned, root_joint}}});
  w.root["scene"] = 0;
  json animation = json::object();
  std::uint32_t t3 = add_times(w, {0, 1, 2});
  std::vector<float> rotations;
  for (float a : {0.0f, 0.8f, -0.8f}) {
    float s = std::sin(a / 2), c = std::cos(a / 2);
    rotations.insert(rotations.end(), {s, 0, 0, c});
  }
  add_channel(w, animation, bone, "rotation", t3, w.add_data(rotations, 5126, "VEC4", 4), "LINEAR");
  add_channel(w, animation, root_joint, "translation", t3,
              w.add_data(std::vector<float>{0, 0, 0, 0.25, 0, 0, 0, 0.5, 0}, 5126, "VEC3", 3), "STEP");
  w.push("animations", animation);
  return w;
}

// The quad with two morph targets (one lifts corner 2, one moves corner 3 and bends its
// normal), animated by two clips: LINEAR weights for 1 s, then CUBICSPLINE weights for 2 s.
inline GltfWriter morphed_animation_writer() {
  GltfWriter w;
  json primitive;
  primitive["attributes"]["POSITION"] =
      w.add_data(std::vector<float>{0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}, 5126, "VEC3", 3);
  primitive["attributes"]["NORMAL"] =
      w.add_data(std::vector<float>{0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1}, 5126, "VEC3", 3);
  primitive["indices"] = w.add_data(std::vector<std::uint16_t>{0, 1, 2, 0, 2, 3}, 5123, "SCALAR", 1);
  json lift, shift;
  lift["POSITION"] = w.add_data(std::vector<float>{0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}, 5126, "VEC3", 3);
  shift["POSITION"] = w.add_data(std::vector<float>{0, 0, 0, 0, 0, 0, 0, 0, 0, -0.5, 0.5, 0}, 5126, "VEC3", 3);
  shift["NORMAL"] = w.add_data(std::vector<float>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0.5, 0, 0}, 5126, "VEC3", 3);
  primitive["targets"] = {lift, shift};
  std::uint32_t mesh = w.push("meshes", {{"primitives", {primitive}}, {"weights", {0.0, 0.0}}});
  std::uint32_t node = w.push("nodes", {{"mesh", mesh}});
  w.push("scenes", {{"nodes", {node}}});
  w.root["scene"] = 0;
  json linear = json::object();
  add_channel(w, linear, node, "weights", add_times(w, {0, 1}),
              w.add_data(std::vector<float>{0, 0, 1, 0.5}, 5126, "SCALAR", 1), "LINEAR");
  w.push("animations", linear);
  json cubic = json::object();
  // Two keys of (in-tangents, values, out-tangents), two weights each.
  add_channel(w, cubic, node, "weights", add_times(w, {0, 2}),
              w.add_data(std::vector<float>{0, 0, 0, 1, 1, 0, -1, 0, 1, 0, 0, 0}, 5126, "SCALAR", 1),
              "CUBICSPLINE");
  w.push("animations", cubic);
  return w;
}

// The rigid quad rotated by normalized signed-short quaternions.
inline GltfWriter integer_rotation_writer() {
  GltfWriter w;
  std::uint32_t mesh = add_quad_mesh(w);
  std::uint32_t node = w.push("nodes", {{"mesh", mesh}});
  w.push("scenes", {{"nodes", {node}}});
  w.root["scene"] = 0;
  std::vector<std::int16_t> rotations;
  for (float a : {0.0f, 1.0f, 2.0f}) {
    auto q = quat_about_y(a);
    for (float c : q) rotations.push_back(static_cast<std::int16_t>(std::lround(c * 32767)));
  }
  json animation = json::object();
  add_channel(w, animation, node, "rotation", add_times(w, {0, 1, 2}),
              w.add_data(rotations, 5122, "VEC4", 4, true), "LINEAR");
  w.push("animations", animation);
  return w;
}

struct AnimationFixture {
  std::string name;
  GltfWriter writer;
};

inline std::vector<AnimationFixture> gltf_animation_fixtures() {
  return {{"rigid", rigid_animation_writer()},
          {"skinned", skinned_animation_writer()},
          {"morphed", morphed_animation_writer()},
          {"integer_rotation", integer_rotation_writer()}};
}

}  // namespace korvaine::gltf::testing
