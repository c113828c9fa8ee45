// Animated frames of a glTF scene: clip choice, key search and interpolation into node poses,
// then either new vertices per mesh from the animation sources (fast path, on a few threads)
// or the whole scene rebuilt through the node walk (full path).
#include "apps/korvaine/src/document/gltf/gltf_animation.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <thread>

#include "apps/korvaine/src/document/geometry/numeric.h"
#include "apps/korvaine/src/document/geometry/skinning.h"
#include "apps/korvaine/src/document/gltf/gltf_skin.h"
#include "apps/korvaine/src/document/scene_bounds.h"
#include "libs/base/parallel.h"

namespace korvaine::document {
namespace {

constexpr float epsilon = 1.1920929e-7f;  // 2^-23
constexpr std::size_t max_animation_threads = 8;

using Quat = std::array<float, 4>;

// Vertex loops of one source go through the shared pool helper (a large mesh is often the
// only source, so the per-source threads alone would leave it on one core), which keeps small
// ones on the calling thread. Each iteration writes only its own vertex, so the result does
// not depend on the split. The estimated costs of one vertex: skinned by four influences
// (position and normal), placed by one matrix.
constexpr double skinned_vertex_ns = 20;
constexpr double placed_vertex_ns = 2;

template <class Body>
void for_each_vertex(std::size_t count, double vertex_ns, const Body& body) {
  base::parallel_for_each(count, vertex_ns, body);
}

Quat normalised_quat(const Quat& q) {
  float length = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  if (!std::isfinite(length) || !(length > epsilon)) return {0, 0, 0, 1};
  return {q[0] / length, q[1] / length, q[2] / length, q[3] / length};
}

const float* item(const GltfAnimationChannel& channel, std::size_t index) {
  return channel.outputs.data() + index * channel.item_size;
}

// Value, in-tangent and out-tangent of key k.
const float* key_value(const GltfAnimationChannel& channel, std::size_t k) {
  return channel.interpolation == gltf::Interpolation::cubic_spline ? item(channel, 3 * k + 1)
                                                                      : item(channel, k);
}

template <std::size_t N>
std::array<float, N> sample_components(const GltfAnimationChannel& channel, float u) {
  GltfKeyPair keys = find_gltf_keys(channel.times, u);
  std::array<float, N> out{};
  const float* p = key_value(channel, keys.previous);
  const float* q = key_value(channel, keys.next);
  switch (channel.interpolation) {
    case gltf::Interpolation::step:
      std::copy_n(p, N, out.begin());
      break;
    case gltf::Interpolation::linear:
      for (std::size_t c = 0; c < N; ++c) out[c] = p[c] + keys.factor * (q[c] - p[c]);
      break;
    case gltf::Interpolation::cubic_spline: {
      const float dt = channel.times[keys.next] - channel.times[keys.previous];
      const float* out_tangent = item(channel, 3 * keys.previous + 2);
      const float* in_tangent = item(channel, 3 * keys.next);
      for (std::size_t c = 0; c < N; ++c) {
        out[c] = geometry::cubic_hermite(p[c], out_tangent[c], q[c], in_tangent[c], keys.factor, dt);
      }
      break;
    }
  }
  return out;
}

std::array<float, 3> transform_normal(const std::array<float, 9>& i, const float* n) {
  // transpose(inverse) × n: row r of the transpose is column r of the inverse.
  return gltf_normal_z_up(i[0] * n[0] + i[1] * n[1] + i[2] * n[2],
                          i[3] * n[0] + i[4] * n[1] + i[5] * n[2],
                          i[6] * n[0] + i[7] * n[1] + i[8] * n[2]);
}

// Area-weighted vertex normals of the final (document-axis) positions.
std::vector<float> computed_normals(const std::vector<float>& positions,
                                    const std::vector<std::uint32_t>& triangles) {
  std::vector<float> sums(positions.size(), 0.0f);
  const std::size_t vertices = positions.size() / 3;
  for (std::size_t t = 0; t + 2 < triangles.size(); t += 3) {
    std::uint32_t a = triangles[t], b = triangles[t + 1], c = triangles[t + 2];
    if (a >= vertices || b >= vertices || c >= vertices) continue;
    const float* pa = &positions[3 * a];
    const float* pb = &positions[3 * b];
    const float* pc = &positions[3 * c];
    float e1[3] = {pb[0] - pa[0], pb[1] - pa[1], pb[2] - pa[2]};
    float e2[3] = {pc[0] - pa[0], pc[1] - pa[1], pc[2] - pa[2]};
    float n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                  e1[0] * e2[1] - e1[1] * e2[0]};
    for (std::uint32_t v : {a, b, c}) {
      for (int k = 0; k < 3; ++k) sums[3 * v + k] += n[k];
    }
  }
  for (std::size_t v = 0; v < vertices; ++v) {
    float* n = &sums[3 * v];
    float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    if (std::isfinite(length) && length > epsilon) {
      for (int k = 0; k < 3; ++k) n[k] /= length;
    } else {
      n[0] = 0, n[1] = 0, n[2] = 1;
    }
  }
  return sums;
}

const gltf::Scene* chosen_scene(const gltf::Document& document) {
  if (document.scene) return &document.scenes[*document.scene];
  if (!document.scenes.empty()) return &document.scenes.front();
  return nullptr;
}

// Whether the sources cannot give this frame: an unskinned source's node would now need the
// other winding than at import, or some world matrix is not finite (the node walk reports
// that as the frame's error instead of placing vertices at infinity).
bool needs_rebuild(std::span<const AnimatedPrimitiveSource> sources,
                   const std::vector<Mat4>& world) {
  for (const Mat4& m : world) {
    if (!std::all_of(m.begin(), m.end(), [](float v) { return std::isfinite(v); })) return true;
  }
  return std::any_of(sources.begin(), sources.end(), [&](const AnimatedPrimitiveSource& s) {
    return !s.skin && (determinant3(world[s.node]) < 0) != s.mirrored;
  });
}

AnimatedFrame rebuild_scene(const GltfAnimationSource& source, const gltf::Scene& scene,
                            const std::vector<NodePose>& poses, const std::vector<Mat4>& world) {
  Scene3d out;
  out.textures = source.textures;
  GltfConversion conversion{.document = source.document,
                            .buffers = source.buffers,
                            .world_matrices = world,
                            .poses = &poses,
                            .scene = out};
  for (std::uint32_t root : scene.nodes) {
    auto walked = walk_gltf_nodes(conversion, root, identity_mat4);
    if (!walked) return AnimationError{walked.error()};
  }
  if (!out.segments.empty()) out.bounds = compute_scene_bounds(out.segments, {});
  finish_scene_bounds(out);
  return out;
}

}  // namespace

GltfClipTime choose_gltf_clip(std::span<const GltfAnimationClip> clips, float total_duration,
                              float time_s) {
  float u = std::fmod(time_s, total_duration);
  if (u < 0) u += std::fabs(total_duration);
  for (std::size_t i = 0; i < clips.size(); ++i) {
    if (u < clips[i].duration) return {i, u};
    u -= clips[i].duration;
  }
  return {0, 0};
}

GltfKeyPair find_gltf_keys(std::span<const float> times, float u) {
  const std::size_t n = times.size();
  const std::size_t k = static_cast<std::size_t>(std::upper_bound(times.begin(), times.end(), u) - times.begin());
  if (n == 0 || k == 0) return {0, 0, 0};
  if (k == n) return {n - 1, n - 1, 0};
  GltfKeyPair keys{k - 1, k, 0};
  const float gap = times[k] - times[k - 1];
  if (gap > epsilon) keys.factor = std::clamp((u - times[k - 1]) / gap, 0.0f, 1.0f);
  return keys;
}

std::array<float, 3> sample_vec3_channel(const GltfAnimationChannel& channel, float u) {
  return sample_components<3>(channel, u);
}

std::array<float, 4> sample_rotation_channel(const GltfAnimationChannel& channel, float u) {
  if (channel.interpolation != gltf::Interpolation::linear) {
    return normalised_quat(sample_components<4>(channel, u));
  }
  GltfKeyPair keys = find_gltf_keys(channel.times, u);
  const float* a = key_value(channel, keys.previous);
  const float* b = key_value(channel, keys.next);
  Quat p = normalised_quat({a[0], a[1], a[2], a[3]});
  Quat q = normalised_quat({b[0], b[1], b[2], b[3]});
  float dot = p[0] * q[0] + p[1] * q[1] + p[2] * q[2] + p[3] * q[3];
  if (dot < 0) {
    for (float& c : q) c = -c;
    dot = -dot;
  }
  const float s = keys.factor;
  Quat out;
  if (dot > 0.9995f) {
    for (int c = 0; c < 4; ++c) out[c] = p[c] + s * (q[c] - p[c]);
  } else {
    const float theta = std::acos(std::max(dot, -1.0f));
    const float sin_theta = std::sin(theta);
    const float wp = std::sin((1 - s) * theta) / sin_theta;
    const float wq = std::sin(s * theta) / sin_theta;
    for (int c = 0; c < 4; ++c) out[c] = p[c] * wp + q[c] * wq;
  }
  return normalised_quat(out);
}

std::vector<float> sample_cubic_morph_weights(const GltfAnimationChannel& channel,
                                              const GltfKeyPair& keys) {
  const std::size_t n = channel.item_size;
  auto span_of = [&](std::size_t index) { return std::span<const float>(item(channel, index), n); };
  geometry::CubicKey previous{span_of(3 * keys.previous), span_of(3 * keys.previous + 1),
                              span_of(3 * keys.previous + 2)};
  geometry::CubicKey next{span_of(3 * keys.next), span_of(3 * keys.next + 1), span_of(3 * keys.next + 2)};
  const float dt = channel.times[keys.next] - channel.times[keys.previous];
  return geometry::interpolate_cubic_weights(previous, next, keys.factor, dt, 0, n);
}

std::vector<float> sample_weights_channel(const GltfAnimationChannel& channel, float u) {
  GltfKeyPair keys = find_gltf_keys(channel.times, u);
  const std::size_t n = channel.item_size;
  if (channel.interpolation == gltf::Interpolation::cubic_spline) {
    return sample_cubic_morph_weights(channel, keys);
  }
  const float* p = key_value(channel, keys.previous);
  const float* q = key_value(channel, keys.next);
  std::vector<float> out(p, p + n);
  if (channel.interpolation == gltf::Interpolation::linear) {
    for (std::size_t i = 0; i < n; ++i) out[i] = p[i] + keys.factor * (q[i] - p[i]);
  }
  return out;
}

std::vector<NodePose> pose_gltf_clip(const gltf::Document& document, const GltfAnimationClip& clip,
                                     float local_s) {
  std::vector<NodePose> poses = gltf_rest_pose(document);
  for (const GltfAnimationChannel& channel : clip.channels) {
    NodePose& pose = poses[channel.node];
    switch (channel.path) {
      case gltf::AnimationPath::translation:
        pose.translation = sample_vec3_channel(channel, local_s);
        break;
      case gltf::AnimationPath::scale:
        pose.scale = sample_vec3_channel(channel, local_s);
        break;
      case gltf::AnimationPath::rotation:
        pose.rotation = sample_rotation_channel(channel, local_s);
        break;
      case gltf::AnimationPath::weights:
        pose.weights = sample_weights_channel(channel, local_s);
        break;
    }
  }
  return poses;
}

std::vector<Mat4> gltf_joint_matrices(std::span<const std::uint32_t> joint_nodes,
                                      std::span<const Mat4> inverse_bind,
                                      const std::vector<Mat4>& world_matrices) {
  std::vector<Mat4> out;
  const std::size_t count = std::min(joint_nodes.size(), inverse_bind.size());
  out.reserve(count);
  for (std::size_t j = 0; j < count; ++j) {
    out.push_back(mat4_mul(world_matrices[joint_nodes[j]], inverse_bind[j]));
  }
  return out;
}

namespace {

// The base data of a source, copied only where a morph target with a weight changes it.
struct MorphedBase {
  std::vector<float> morphed_positions;
  std::optional<std::vector<float>> morphed_normals;
  const std::vector<float>* positions = nullptr;
  const std::vector<float>* normals = nullptr;
};

void morph_source_base(const AnimatedPrimitiveSource& source, const std::vector<float>& weights,
                       MorphedBase& base) {
  base.positions = &source.positions;
  base.normals = source.normals ? &*source.normals : nullptr;
  for (std::size_t d = 0; d < source.targets.size() && d < weights.size(); ++d) {
    const float w = weights[d];
    if (w == 0) continue;
    const AnimatedPrimitiveSource::Target& target = source.targets[d];
    auto add = [w](std::vector<float>& values, const std::vector<float>& displacement) {
      const std::size_t n = std::min(values.size(), displacement.size());
      for (std::size_t i = 0; i < n; ++i) values[i] += w * displacement[i];
    };
    if (target.positions) {
      if (base.positions != &base.morphed_positions) base.morphed_positions = *base.positions;
      base.positions = &base.morphed_positions;
      add(base.morphed_positions, *target.positions);
    }
    if (base.normals && target.normals) {
      if (!base.morphed_normals) base.morphed_normals = *base.normals;
      base.normals = &*base.morphed_normals;
      add(*base.morphed_normals, *target.normals);
    }
  }
}

// Skinned: the weighted joint matrices; a vertex without usable influences stays put.
void skin_source_vertices(const AnimatedPrimitiveSource::Skin& skin,
                          const std::vector<float>& positions, const std::vector<float>* normals,
                          const std::vector<Mat4>& world_matrices, AnimatedMeshVertices& out) {
  const std::vector<Mat4> joints =
      gltf_joint_matrices(skin.joint_nodes, skin.inverse_bind, world_matrices);
  for_each_vertex(positions.size() / 3, skinned_vertex_ns, [&](std::size_t v) {
    const float* p = &positions[3 * v];
    const float* n = normals ? &(*normals)[3 * v] : nullptr;
    // A vertex past the skin's influence lists has none, so it stays put.
    std::array<geometry::JointInfluence<float>, 4> influences{};
    std::span<const geometry::JointInfluence<float>> used;
    if (v < skin.joints.size()) {
      influences = gltf_detail::gltf_vertex_influences(skin.joints[v], skin.weights[v]);
      used = influences;
    }
    const std::array<float, 3> skinned =
        geometry::skin_linear_blend({p[0], p[1], p[2]}, used, joints);
    out.positions[3 * v] = skinned[0];
    out.positions[3 * v + 1] = -skinned[2];
    out.positions[3 * v + 2] = skinned[1];
    if (n) {
      const std::array<float, 3> d = geometry::skin_linear_blend(
          {n[0], n[1], n[2]}, used, joints, {.value = geometry::SkinnedValue::direction});
      std::array<float, 3> z_up = gltf_normal_z_up(d[0], d[1], d[2]);
      std::copy(z_up.begin(), z_up.end(), out.normals.begin() + static_cast<std::ptrdiff_t>(3 * v));
    }
  });
}

// Rigid: the node's world matrix, normals by its inverse transpose. False when the placement is
// singular and so has no normal matrix.
bool place_source_vertices(const Mat4& world, const std::vector<float>& positions,
                           const std::vector<float>* normals, AnimatedMeshVertices& out) {
  const std::size_t vertices = positions.size() / 3;
  for_each_vertex(vertices, placed_vertex_ns, [&](std::size_t v) {
    std::array<double, 3> placed = place_gltf_point(world, &positions[3 * v]);
    for (int c = 0; c < 3; ++c) out.positions[3 * v + c] = static_cast<float>(placed[c]);
  });
  if (!normals) return true;
  auto inverse = gltf_normal_inverse3(world);
  if (!inverse) return false;
  for_each_vertex(vertices, placed_vertex_ns, [&](std::size_t v) {
    std::array<float, 3> n = transform_normal(*inverse, &(*normals)[3 * v]);
    std::copy(n.begin(), n.end(), out.normals.begin() + static_cast<std::ptrdiff_t>(3 * v));
  });
  return true;
}

}  // namespace

AnimatedMeshVertices animate_primitive_source(const AnimatedPrimitiveSource& source,
                                              const std::vector<NodePose>& poses,
                                              const std::vector<Mat4>& world_matrices) {
  MorphedBase base;
  morph_source_base(source, poses[source.node].weights, base);
  const std::vector<float>& positions = *base.positions;
  const std::vector<float>* normals = base.normals;
  const std::size_t vertices = positions.size() / 3;
  AnimatedMeshVertices out;
  out.positions.resize(vertices * 3);
  bool compute_normals = !normals;
  if (normals) out.normals.resize(vertices * 3);
  if (source.skin) {
    skin_source_vertices(*source.skin, positions, normals, world_matrices, out);
  } else if (!place_source_vertices(world_matrices[source.node], positions, normals, out)) {
    // A singular placement has no normal matrix: normals from the placed surface, in
    // document axes like every other normal of the frame.
    compute_normals = true;
  }
  // Normals of the final positions where the source has none to transform.
  if (compute_normals) out.normals = computed_normals(out.positions, source.triangles);
  return out;
}

GltfWorkerSplit gltf_worker_split(std::size_t source_count, unsigned processors) {
  GltfWorkerSplit split;
  split.threads = std::min({std::size_t{processors == 0 ? 1u : processors},
                            std::max<std::size_t>(source_count, 1), max_animation_threads});
  split.chunk = std::max<std::size_t>((source_count + split.threads - 1) / split.threads, 1);
  // Chunks of consecutive sources: the last thread may have fewer, and none stays empty.
  split.threads = std::max<std::size_t>((source_count + split.chunk - 1) / split.chunk, 1);
  return split;
}

base::Result<std::vector<AnimatedMeshVertices>> gltf_animation_worker(
    std::span<const AnimatedPrimitiveSource> sources, std::size_t chunk,
    const std::vector<NodePose>& poses, const std::vector<Mat4>& world_matrices) {
  chunk = std::max<std::size_t>(chunk, 1);
  const std::size_t chunk_count = (sources.size() + chunk - 1) / chunk;
  std::vector<std::vector<AnimatedMeshVertices>> results(chunk_count);
  // One flag per chunk, each written by its own thread only.
  std::vector<char> failed(chunk_count, 0);
  auto run_chunk = [&](std::size_t c) {
    try {
      const std::size_t begin = c * chunk, end = std::min(sources.size(), begin + chunk);
      results[c].reserve(end - begin);
      for (std::size_t i = begin; i < end; ++i) {
        results[c].push_back(animate_primitive_source(sources[i], poses, world_matrices));
      }
    } catch (...) {
      failed[c] = 1;
    }
  };
  // Chunk 0 runs on the calling thread; every other chunk on a thread of its own. All threads
  // are joined before anything is returned, whatever failed.
  std::vector<std::thread> threads;
  bool start_failed = false;
  try {
    threads.reserve(chunk_count);
    for (std::size_t c = 1; c < chunk_count; ++c) threads.emplace_back(run_chunk, c);
  } catch (...) {
    start_failed = true;
  }
  if (chunk_count > 0) run_chunk(0);
  for (std::thread& thread : threads) thread.join();
  if (start_failed || std::find(failed.begin(), failed.end(), 1) != failed.end()) {
    return base::make_error("glTF animation worker panicked");
  }
  std::vector<AnimatedMeshVertices> out;
  out.reserve(sources.size());
  for (auto& part : results) {
    for (auto& mesh : part) out.push_back(std::move(mesh));
  }
  return out;
}

AnimatedFrame evaluate_gltf_animation(const GltfAnimationSource& source, float time_s,
                                      const GltfEvaluationOptions& options) {
  const gltf::Document& document = source.document;
  // The clip at this time and the poses it gives.
  std::vector<NodePose> poses;
  if (source.clips.empty()) {
    poses = gltf_rest_pose(document);
  } else {
    GltfClipTime at = choose_gltf_clip(source.clips, source.total_duration, time_s);
    poses = pose_gltf_clip(document, source.clips[at.clip], at.local_s);
  }
  // The scene and its animated world matrices.
  const gltf::Scene* scene = chosen_scene(document);
  if (!scene) return AnimationError{"glTF contains no scene"};
  std::vector<Mat4> world = node_world_matrices(document, *scene, &poses);
  // Fast path: new vertices for every mesh.
  if (source.primitives && !options.rebuild_scene && !needs_rebuild(*source.primitives, world)) {
    const unsigned processors = options.processors.value_or(std::thread::hardware_concurrency());
    GltfWorkerSplit split = gltf_worker_split(source.primitives->size(), processors);
    auto meshes = gltf_animation_worker(*source.primitives, split.chunk, poses, world);
    if (!meshes) return AnimationError{meshes.error()};
    AnimatedVertexUpdates updates;
    updates.meshes.reserve(meshes->size());
    for (AnimatedMeshVertices& mesh : *meshes) {
      for (std::size_t i = 0; i + 2 < mesh.positions.size(); i += 3) {
        extend_bounds(updates.bounds, mesh.positions[i], mesh.positions[i + 1], mesh.positions[i + 2]);
      }
      updates.meshes.emplace_back(std::move(mesh));
    }
    return updates;
  }
  // Full path: the scene rebuilt from the poses, every import limit applying again.
  return rebuild_scene(source, *scene, poses, world);
}

AnimatedFrame evaluate_gltf_animation(const AnimationSource& source, float time_s) {
  const auto* shared = std::get_if<std::shared_ptr<const GltfAnimationSource>>(&source.source);
  if (!shared || !*shared) return AnimationError{"glTF animation source is missing"};
  return evaluate_gltf_animation(**shared, time_s);
}

}  // namespace korvaine::document
