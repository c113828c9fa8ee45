// Animation sources of a glTF scene: per triangle primitive its untransformed positions,
// triangles, normals, morph displacements and skin data, and the rest pose of every node.
#include <algorithm>
#include <cmath>

#include "apps/korvaine/src/document/gltf/gltf_animation.h"

namespace korvaine::document {
namespace {

using base::make_error;

// Strips and fans pass too, because triangulate_gltf_indices turns all three modes into plain
// triangle lists; point and line modes are skipped by the collector.
bool is_triangle_mode(gltf::PrimitiveMode mode) {
  return mode == gltf::PrimitiveMode::triangles || mode == gltf::PrimitiveMode::triangle_strip ||
         mode == gltf::PrimitiveMode::triangle_fan;
}

// The accessor's f32 values: copied whole from the buffer when they are stored packed, else
// through the converting reader.
base::Result<std::vector<float>> read_floats(const gltf::Document& document, const gltf::BufferData& buffers,
                                             std::uint32_t accessor) {
  if (auto packed = gltf::packed_accessor_f32(document, buffers, accessor)) {
    return std::vector<float>(packed->begin(), packed->end());
  }
  return gltf::read_accessor_f32(document, buffers, accessor);
}

// Keeps two cases apart: a missing accessor is a success holding an empty optional, while a failed
// read is an error. Callers therefore test the result first and the optional inside it second.
base::Result<std::optional<std::vector<float>>> read_optional(const gltf::Document& document,
                                                              const gltf::BufferData& buffers,
                                                              std::optional<std::uint32_t> accessor) {
  if (!accessor) return std::optional<std::vector<float>>();
  auto values = read_floats(document, buffers, *accessor);
  if (!values) return std::move(values).take_error();
  return std::optional<std::vector<float>>(std::move(*values));
}

// Rotation of a pure rotation matrix (column-major upper 3×3) as a unit quaternion x, y, z, w.
std::array<float, 4> matrix_quaternion(const float (&m)[3][3]) {
  // m[c][r]: column c, row r.
  auto at = [&](int r, int c) { return m[c][r]; };
  // For a rotation the trace equals 4w² − 1, so a positive trace means |w| is above one half and
  // is large enough to divide by.
  float trace = at(0, 0) + at(1, 1) + at(2, 2);
  std::array<float, 4> q{0, 0, 0, 1};
  if (trace > 0) {
    // Here s is 4w. A quarter turn about z has trace 1, so s = 2√2 ≈ 2.83, z = (1 + 1) / s ≈ 0.707
    // and w = s / 4 ≈ 0.707.
    float s = std::sqrt(trace + 1) * 2;
    q = {(at(2, 1) - at(1, 2)) / s, (at(0, 2) - at(2, 0)) / s, (at(1, 0) - at(0, 1)) / s, s / 4};
  } else if (at(0, 0) > at(1, 1) && at(0, 0) > at(2, 2)) {
    // With w small, the largest diagonal entry picks the component to divide by, and s is four
    // times that component. A half turn about x has the diagonal (1, −1, −1): s = 4 and the result
    // is (1, 0, 0, 0), where dividing by w would divide by zero.
    float s = std::sqrt(1 + at(0, 0) - at(1, 1) - at(2, 2)) * 2;
    q = {s / 4, (at(0, 1) + at(1, 0)) / s, (at(0, 2) + at(2, 0)) / s, (at(2, 1) - at(1, 2)) / s};
  } else if (at(1, 1) > at(2, 2)) {
    float s = std::sqrt(1 + at(1, 1) - at(0, 0) - at(2, 2)) * 2;
    q = {(at(0, 1) + at(1, 0)) / s, s / 4, (at(1, 2) + at(2, 1)) / s, (at(0, 2) - at(2, 0)) / s};
  } else {
    float s = std::sqrt(1 + at(2, 2) - at(0, 0) - at(1, 1)) * 2;
    q = {(at(0, 2) + at(2, 0)) / s, (at(1, 2) + at(2, 1)) / s, s / 4, (at(1, 0) - at(0, 1)) / s};
  }
  return q;
}

// Translation, rotation and scale of an affine matrix; a mirroring matrix gets a negative x
// scale. A zero-scale axis leaves the rotation's column as the unit axis.
void decompose(const Mat4& m, NodePose& pose) {
  pose.translation = {m[12], m[13], m[14]};
  float columns[3][3];
  // Each of the first three columns is a rotated axis times its scale, so its length gives the
  // scale and the divided column gives the rotation.
  for (int c = 0; c < 3; ++c) {
    float length = std::sqrt(m[4 * c] * m[4 * c] + m[4 * c + 1] * m[4 * c + 1] +
                             m[4 * c + 2] * m[4 * c + 2]);
    pose.scale[c] = length;
    for (int r = 0; r < 3; ++r) {
      columns[c][r] = length > 0 && std::isfinite(length) ? m[4 * c + r] / length : (r == c ? 1.0f : 0.0f);
    }
  }
  // Column lengths carry no sign, so a mirroring would remain in the columns, and no quaternion
  // can express it. Negating both the x scale and the x column leaves their product unchanged. For
  // the diagonal (1, −2, 1) this gives scale (−1, 2, 1) and a half turn about z.
  if (determinant3(m) < 0) {
    pose.scale[0] = -pose.scale[0];
    for (float& v : columns[0]) v = -v;
  }
  pose.rotation = matrix_quaternion(columns);
}

}  // namespace

// The joint nodes are copied in the skin's own order, which the inverse-bind matrices share, so
// one joint index from a vertex selects both its node and its matrix.
base::Result<AnimatedPrimitiveSource::Skin> read_gltf_animation_skin(
    const gltf::Document& document, const gltf::Skin& skin, const gltf::Primitive& primitive,
    const gltf::BufferData& buffers) {
  auto attributes = read_gltf_skin_attributes(document, skin, primitive, buffers);
  if (!attributes) return std::move(attributes).take_error();
  AnimatedPrimitiveSource::Skin out;
  out.joints = std::move(attributes->joints);
  out.weights = std::move(attributes->weights);
  out.inverse_bind = std::move(attributes->inverse_bind);
  out.joint_nodes = skin.joints;
  return out;
}

// Depth first: a node's own primitives are appended before those of its children. The first error
// ends the walk, and sources already appended stay in `out`. `world_matrices` is indexed by node
// index, and the recursion ends because the node graph is a forest.
base::Result<void> collect_gltf_animation_primitives(const gltf::Document& document,
                                                     std::uint32_t node_index,
                                                     const gltf::BufferData& buffers,
                                                     const std::vector<Mat4>& world_matrices,
                                                     std::vector<AnimatedPrimitiveSource>& out) {
  const gltf::Node& node = document.nodes[node_index];
  if (node.mesh) {
    for (const gltf::Primitive& primitive : document.meshes[*node.mesh].primitives) {
      // Tested before POSITION is looked up, so a line or point primitive without positions is
      // passed over and does not fail the import.
      if (!is_triangle_mode(primitive.mode)) continue;
      auto position_accessor = primitive.find_attribute("POSITION");
      if (!position_accessor) return make_error("glTF primitive has no POSITION attribute");
      AnimatedPrimitiveSource source;
      source.node = node_index;
      auto positions = read_floats(document, buffers, *position_accessor);
      if (!positions) return std::move(positions).take_error();
      source.positions = std::move(*positions);
      // Three floats make one vertex; this count supplies the indices 0 … count − 1 when the
      // primitive has no index accessor.
      auto indices = read_gltf_indices(document, buffers, primitive, source.positions.size() / 3);
      if (!indices) return std::move(indices).take_error();
      source.triangles = triangulate_gltf_indices(primitive.mode, indices->values);
      // Strips may repeat an index to join pieces: 0 1 2 2 3 gives three windows, of which only
      // (0, 1, 2) survives. A primitive left with no triangles is dropped before its normals,
      // targets and skin are read.
      drop_degenerate_triangles(source.triangles);
      if (source.triangles.empty()) continue;
      auto normals = read_optional(document, buffers, primitive.find_attribute("NORMAL"));
      if (!normals) return std::move(normals).take_error();
      // Normals of another length than the positions are not used by the conversion either.
      if (*normals && (*normals)->size() == source.positions.size()) source.normals = std::move(*normals);
      // A target with neither positions nor normals is still appended, so that target k keeps
      // lining up with morph weight k.
      for (const gltf::MorphTarget& target : primitive.targets) {
        AnimatedPrimitiveSource::Target displacements;
        auto p = read_optional(document, buffers, target.position);
        if (!p) return std::move(p).take_error();
        auto n = read_optional(document, buffers, target.normal);
        if (!n) return std::move(n).take_error();
        displacements.positions = std::move(*p);
        displacements.normals = std::move(*n);
        source.targets.push_back(std::move(displacements));
      }
      // Joints place a skinned primitive, so the node's own world matrix decides the mirroring
      // only for unskinned ones. A world scale of (−1, 1, 1) has determinant −1 and sets the flag.
      if (node.skin) {
        auto skin = read_gltf_animation_skin(document, document.skins[*node.skin], primitive, buffers);
        if (!skin) return std::move(skin).take_error();
        source.skin = std::move(*skin);
      } else {
        source.mirrored = determinant3(world_matrices[node_index]) < 0;
      }
      out.push_back(std::move(source));
    }
  }
  for (std::uint32_t child : node.children) {
    auto done = collect_gltf_animation_primitives(document, child, buffers, world_matrices, out);
    if (!done) return done;
  }
  return {};
}

base::Result<std::vector<AnimatedPrimitiveSource>> collect_scene_animation_primitives(
    const gltf::Document& document, const gltf::Scene& scene, const gltf::BufferData& buffers) {
  // Null poses select the nodes' own transforms, so the mirroring flags describe the scene at
  // rest.
  std::vector<Mat4> world = node_world_matrices(document, scene, nullptr);
  std::vector<AnimatedPrimitiveSource> out;
  for (std::uint32_t root : scene.nodes) {
    auto done = collect_gltf_animation_primitives(document, root, buffers, world, out);
    if (!done) return std::move(done).take_error();
  }
  return out;
}

// The result is indexed by node index and covers the whole document, including nodes that the
// chosen scene does not reach.
std::vector<NodePose> gltf_rest_pose(const gltf::Document& document) {
  std::vector<NodePose> poses(document.nodes.size());
  for (std::size_t i = 0; i < document.nodes.size(); ++i) {
    const gltf::Node& node = document.nodes[i];
    NodePose& pose = poses[i];
    // A matrix is split into translation, rotation and scale so that both kinds of node end up in
    // the same pose form.
    if (node.matrix) {
      decompose(*node.matrix, pose);
    } else {
      pose.translation = node.translation;
      pose.rotation = node.rotation;
      pose.scale = node.scale;
    }
    pose.weights = node_morph_weights(document, node);
  }
  return poses;
}

}  // namespace korvaine::document
