/*
 * Poses skeletons at a time code and turns the result into deformed points, for the import as well
 * as for single animation frames. sample_usd_skeletons yields the joint matrices that
 * skin_usd_points applies to rest points. For playback, rest points are recorded per mesh path
 * first, then each scene mesh made from that path is registered with its vertex-to-point map, and
 * build_skinned_frame_set finally packs the collector together with the bounds of the meshes that
 * do not move. skin_frame_source then deforms one recorded source and fans the points out to its
 * scene meshes.
 */
#include "apps/korvaine/src/document/usd/usd_skinning.h"

#include <cmath>
#include <limits>

#include "apps/korvaine/src/document/usd/usd_transforms.h"
#include "formats/usd/skel.h"

namespace korvaine::document {
namespace {

// A three-component floating array of exactly `count` elements, else nothing.
std::optional<usd::Value> vector_array(const usd::Prim& prim, std::string_view name, std::size_t count,
                                       std::uint8_t components, usd::ValueShape shape, double time_code) {
  auto attribute = prim.attribute(name);
  if (!attribute) return std::nullopt;
  auto value = attribute->value_at(time_code);
  if (!value || !value->is_array() || value->element_count() != count) return std::nullopt;
  const usd::ValueType* type = value->type();
  // The shape is compared besides the component count, so that a plain four-component vector is
  // not taken for a quaternion.
  if (type == nullptr || !type->is_floating() || type->component_count != components || type->shape != shape) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

// The fallback is all or nothing: with 3 joints and only 2 authored translations, all three joints
// get the fallback.
std::vector<std::array<float, 3>> read_joint_vectors(const usd::Prim& animation, std::string_view attribute,
                                                     std::size_t joint_count, std::array<float, 3> fallback,
                                                     double time_code) {
  std::vector<std::array<float, 3>> out(joint_count, fallback);
  auto value = vector_array(animation, attribute, joint_count, 3, usd::ValueShape::vector, time_code);
  if (!value) return out;
  for (std::size_t i = 0; i < joint_count; ++i) {
    for (std::size_t c = 0; c < 3; ++c) out[i][c] = static_cast<float>(value->component(i, c));
  }
  return out;
}

std::vector<usd::Matrix4d> read_joint_local_transforms(const usd::Prim& animation, double time_code) {
  std::size_t joint_count = 0;
  // The joint list is read without a time code, and an unreadable one counts as zero joints. The
  // result is then empty, and sample_usd_skeletons keeps the rest pose.
  if (auto joints = animation.attribute("joints")) {
    if (auto value = joints->value(); value && value->as_text_array().ok()) joint_count = value->element_count();
  }
  const auto translations = read_joint_vectors(animation, "translations", joint_count, {0, 0, 0}, time_code);
  const auto scales = read_joint_vectors(animation, "scales", joint_count, {1, 1, 1}, time_code);
  // The real part comes first, so {1, 0, 0, 0} is the identity rotation.
  std::vector<std::array<float, 4>> rotations(joint_count, {1, 0, 0, 0});
  if (auto value = vector_array(animation, "rotations", joint_count, 4, usd::ValueShape::quaternion, time_code)) {
    for (std::size_t i = 0; i < joint_count; ++i) {
      for (std::size_t c = 0; c < 4; ++c) rotations[i][c] = static_cast<float>(value->component(i, c));
    }
  }
  std::vector<usd::Matrix4d> locals(joint_count);
  for (std::size_t i = 0; i < joint_count; ++i) {
    const auto& s = scales[i];
    const auto& r = rotations[i];
    const auto& t = translations[i];
    // USD matrices act on row vectors, so the left factor applies first: scale, rotate, translate.
    // With scale 2, no rotation and translation (5, 0, 0), the point (1, 0, 0) goes to (7, 0, 0);
    // translating first would give (12, 0, 0).
    locals[i] = usd::multiply(usd::multiply(usd::scale_matrix(s[0], s[1], s[2]), usd::quaternion_matrix(r[0], r[1], r[2], r[3])),
                              usd::translation_matrix(t[0], t[1], t[2]));
  }
  return locals;
}

base::Result<std::vector<usd::Matrix4d>> sample_usd_skeletons(const usd::Stage& stage, std::string_view mesh_path,
                                                              const SkinningBinding& binding, double time_code) {
  auto animation = stage.prim_at(binding.animation_path);
  if (!animation) {
    return base::make_error("could not sample skeleton animation for " + std::string(mesh_path) + ": no prim at " +
                            binding.animation_path.text());
  }
  const std::vector<usd::Matrix4d> animated = read_joint_local_transforms(*animation, time_code);
  // Rest transforms are the base and animated joints overwrite them. A joint_map of {1, -1, 0}
  // gives joint 0 animated[1], leaves joint 1 at rest and gives joint 2 animated[0].
  std::vector<usd::Matrix4d> locals = binding.skeleton.rest_transforms;
  for (std::size_t j = 0; j < locals.size() && j < binding.joint_map.size(); ++j) {
    const std::int32_t source = binding.joint_map[j];
    // An entry past the locals (a file changed since the map was built) keeps the rest pose.
    if (source >= 0 && static_cast<std::size_t>(source) < animated.size()) locals[j] = animated[source];
  }
  // Evaluated at the same time code as the joints, so an animated transform above the skeleton
  // moves the mesh too.
  auto placement = place_by_xform_ancestors(stage, binding.skel_root_path, time_code,
                                            {"could not evaluate transform ", "could not evaluate transform reset "});
  if (!placement.ok()) return std::move(placement).take_error();
  auto transforms = usd::skinning_transforms(binding.skeleton, locals, *placement);
  if (!transforms.ok()) {
    return base::make_error("could not sample skeleton animation for " + std::string(mesh_path) + ": " + transforms.error());
  }
  return transforms;
}

// A mesh without a binding is a success holding a null pointer, so callers must test both. The
// pointer refers into `bindings` and must not outlive it.
base::Result<const SkinningBinding*> lookup_mesh_skinning(const SkinningBindings& bindings, std::string_view mesh_path,
                                                          std::size_t point_count) {
  auto it = bindings.find(std::string(mesh_path));
  if (it == bindings.end()) return static_cast<const SkinningBinding*>(nullptr);
  const SkinningBinding& binding = it->second;
  std::size_t expected = binding.skinning.element_size;
  if (binding.skinning.interpolation == usd::SkinningInterpolation::vertex) {
    // Dividing the maximum tests the product without forming it; the zero test keeps the division
    // defined.
    if (point_count != 0 && expected > std::numeric_limits<std::size_t>::max() / point_count) {
      return base::make_error("skinning influence count overflow");
    }
    // With element size 4 and 100 points, the binding must hold 400 influences.
    expected *= point_count;
  }
  if (expected != binding.influence_count) {
    return base::make_error("skinned mesh " + std::string(mesh_path) + " joint influences do not match its point count");
  }
  if (binding.max_joint_index && *binding.max_joint_index >= binding.skeleton.joints.size()) {
    return base::make_error("skinned mesh " + std::string(mesh_path) + " has an out-of-range joint index");
  }
  return &binding;
}

base::Result<std::vector<std::array<double, 3>>> skin_usd_points(std::span<const std::array<float, 3>> points,
                                                                 const SkinningBinding& binding,
                                                                 std::span<const usd::Matrix4d> transforms) {
  std::vector<std::array<double, 3>> skinned;
  if (binding.skinning.interpolation == usd::SkinningInterpolation::constant) {
    // One influence set covers the mesh, so its blended matrix is computed once and reused for
    // each point.
    const usd::Matrix4d rigid = usd::rigid_skinning_transform(binding.skinning, transforms);
    skinned.reserve(points.size());
    for (const auto& p : points) skinned.push_back(usd::transform_point(rigid, {p[0], p[1], p[2]}));
  } else {
    skinned = usd::skin_points_linear(points, binding.skinning, transforms);
  }
  for (const auto& p : skinned) {
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) {
      return base::make_error("skeleton animation produced invalid points for " + binding.mesh_path.text());
    }
  }
  return skinned;
}

// Recording a path again replaces its source, including triangles and targets registered since, so
// it has to come before register_skinned_frame_source.
void record_skinned_rest_points(SkinnedRestCollector& collector, std::string_view mesh_path,
                                std::vector<std::array<float, 3>> rest_points) {
  SkinnedFrameSource source;
  source.mesh_path = std::string(mesh_path);
  source.rest_points = std::move(rest_points);
  collector.sources.insert_or_assign(source.mesh_path, std::move(source));
}

base::Result<void> register_skinned_frame_source(SkinnedRestCollector& collector, std::string_view mesh_path,
                                                 std::uint32_t scene_mesh_index, std::vector<std::uint32_t> point_map,
                                                 std::span<const std::uint32_t> triangle_vertex_indices) {
  auto it = collector.sources.find(std::string(mesh_path));
  if (it == collector.sources.end()) return base::make_error("missing skeletal frame source for " + std::string(mesh_path));
  SkinnedFrameSource& source = it->second;
  // Both index checks run before the source is changed, so a failed call leaves it as it was.
  for (std::uint32_t point : point_map) {
    if (point >= source.rest_points.size()) {
      return base::make_error("skinned mesh " + std::string(mesh_path) + " frame mapping contains an out-of-range point");
    }
  }
  for (std::uint32_t vertex : triangle_vertex_indices) {
    if (vertex >= point_map.size()) {
      return base::make_error("skinned mesh " + std::string(mesh_path) + " frame topology contains an out-of-range vertex");
    }
  }
  // Triangles are stored by rest point, not by scene vertex: with point_map {5, 2, 2, 7}, the
  // triangle 0, 1, 3 becomes 5, 2, 7.
  for (std::size_t t = 0; t + 2 < triangle_vertex_indices.size(); t += 3) {
    source.triangles.push_back({point_map[triangle_vertex_indices[t]], point_map[triangle_vertex_indices[t + 1]],
                                point_map[triangle_vertex_indices[t + 2]]});
  }
  // The map is moved only now because the loop above still reads it.
  source.targets.push_back({scene_mesh_index, std::move(point_map)});
  collector.fed_meshes.insert(scene_mesh_index);
  return {};
}

std::shared_ptr<const SkinnedFrameSet> build_skinned_frame_set(const Scene3d& scene, SkinnedRestCollector collector) {
  auto set = std::make_shared<SkinnedFrameSet>();
  for (auto& [path, source] : collector.sources) set->sources.push_back(std::move(source));
  set->scene_mesh_count = scene.meshes.size();
  const double inf = std::numeric_limits<double>::infinity();
  // Inverted infinities make the first vertex set both bounds. With no static vertex they stay
  // inverted, so min above max means an empty box.
  set->static_min = {inf, inf, inf};
  set->static_max = {-inf, -inf, -inf};
  for (std::size_t m = 0; m < scene.meshes.size(); ++m) {
    // Meshes fed by a skeleton change from frame to frame and are left out of the static bounds.
    if (collector.fed_meshes.contains(static_cast<std::uint32_t>(m))) continue;
    const std::vector<double>& positions = scene.meshes[m].positions;
    const MeshTransform* transform = m < scene.mesh_transforms.size() ? &scene.mesh_transforms[m] : nullptr;
    for (std::size_t i = 0; i + 2 < positions.size(); i += 3) {
      std::array<double, 3> p = {positions[i], positions[i + 1], positions[i + 2]};
      if (transform != nullptr) {
        // Column-major f32 model matrix.
        const auto& a = transform->model;
        // The rows below overwrite p one by one while each still needs all the original
        // coordinates.
        const std::array<double, 3> q = p;
        for (int r = 0; r < 3; ++r) p[r] = a[r] * q[0] + a[4 + r] * q[1] + a[8 + r] * q[2] + a[12 + r];
      }
      for (int c = 0; c < 3; ++c) {
        // fmin and fmax return the other operand when one is NaN, so a NaN coordinate does not
        // spoil the bounds.
        set->static_min[c] = std::fmin(set->static_min[c], p[c]);
        set->static_max[c] = std::fmax(set->static_max[c], p[c]);
      }
    }
  }
  return set;
}

base::Result<std::vector<SkinnedMeshUpdate>> skin_frame_source(const SkinnedFrameSource& source,
                                                               const SkinningBinding& binding,
                                                               std::span<const usd::Matrix4d> skinning_transforms,
                                                               bool y_up) {
  auto skinned = skin_usd_points(source.rest_points, binding, skinning_transforms);
  if (!skinned.ok()) {
    return base::make_error("skeleton animation produced invalid points for " + source.mesh_path);
  }
  std::vector<std::array<float, 3>> points(skinned->size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    const auto& p = (*skinned)[i];
    // A quarter turn about X that carries Y-up into Z-up: (1, 2, 3) becomes (1, -3, 2). Being a
    // rotation it keeps the winding, and it precedes the normals so that they share the
    // orientation.
    points[i] = y_up ? std::array<float, 3>{static_cast<float>(p[0]), static_cast<float>(-p[2]), static_cast<float>(p[1])}
                     : std::array<float, 3>{static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2])};
  }
  // Sums are kept per rest point over the triangles of all targets, so shading stays smooth where
  // two scene meshes share a point.
  std::vector<std::array<double, 3>> sums(points.size(), {0, 0, 0});
  for (const auto& t : source.triangles) {
    if (t[0] >= points.size() || t[1] >= points.size() || t[2] >= points.size()) continue;
    const auto& a = points[t[0]];
    const auto& b = points[t[1]];
    const auto& c = points[t[2]];
    const double u[3] = {double(b[0]) - a[0], double(b[1]) - a[1], double(b[2]) - a[2]};
    const double v[3] = {double(c[0]) - a[0], double(c[1]) - a[1], double(c[2]) - a[2]};
    // The cross product is left unnormalized so that larger triangles weigh more: edges (2, 0, 0)
    // and (0, 2, 0) add (0, 0, 4), twice the area of 2.
    const double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    for (std::uint32_t corner : t) {
      for (int k = 0; k < 3; ++k) sums[corner][k] += n[k];
    }
  }
  std::vector<std::array<float, 3>> normals(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    const auto& s = sums[i];
    const double length_squared = s[0] * s[0] + s[1] * s[1] + s[2] * s[2];
    // Catches points without triangles and faces that cancel out, where dividing by the length
    // would fail or be unstable. The limit applies to the square, so it means a length of about
    // 0.000345.
    if (length_squared <= 1.1920929e-7) {
      normals[i] = {0, 0, 1};
      continue;
    }
    const double length = std::sqrt(length_squared);
    normals[i] = {static_cast<float>(s[0] / length), static_cast<float>(s[1] / length), static_cast<float>(s[2] / length)};
  }
  std::vector<SkinnedMeshUpdate> updates;
  updates.reserve(source.targets.size());
  for (const SkinnedFrameTarget& target : source.targets) {
    SkinnedMeshUpdate update;
    update.scene_mesh_index = target.scene_mesh_index;
    update.positions.reserve(target.point_map.size() * 3);
    update.normals.reserve(target.point_map.size() * 3);
    // Output follows point_map order, three floats per scene vertex. A map of {4, 4, 1} yields
    // nine positions and nine normals, the first two vertices being equal.
    for (std::uint32_t k : target.point_map) {
      const std::uint32_t point = k < points.size() ? k : 0;
      for (int c = 0; c < 3; ++c) update.positions.push_back(points.empty() ? 0.0f : points[point][c]);
      for (int c = 0; c < 3; ++c) update.normals.push_back(normals.empty() ? 0.0f : normals[point][c]);
    }
    updates.push_back(std::move(update));
  }
  return updates;
}

}  // namespace korvaine::document
