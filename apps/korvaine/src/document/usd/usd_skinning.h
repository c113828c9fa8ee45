// Posing and skinning of USD skeletal meshes at a time code. Given a SkinningBinding:
// joint-local transforms from the SkelAnimation (scale, then rotate, then translate per joint;
// the rest transform for skeleton joints the animation does not drive), the skeleton placed by
// its SkelRoot (and the Xform and SkelRoot prims above it), skinning transforms
// K_i = inverse(bind_i) · skel-space_i · placement, and the mesh points deformed by them
// (linear-blend for vertex interpolation, the rigid blend for constant; weights as authored,
// see formats/usd/skel.h for the formulas).
//
// At import the mesh builder records each skinned prim's rest points in a SkinnedRestCollector
// and registers the scene meshes built from them; `build_skinned_frame_set` freezes that into
// a shared SkinnedFrameSet. Per frame, `sample_usd_skeletons` runs on the evaluating thread
// (it reads the stage); `skin_frame_source` is pure and runs on any worker thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "apps/korvaine/src/document/scene.h"
#include "apps/korvaine/src/document/usd/usd_skeleton_bindings.h"
#include "formats/usd/stage.h"
#include "formats/usd/xform.h"
#include "libs/base/result.h"

namespace korvaine::document {

struct SkinnedFrameTarget {
  std::uint32_t scene_mesh_index = 0;
  std::vector<std::uint32_t> point_map;  // per vertex of the scene mesh, its rest point
};

struct SkinnedFrameSource {
  std::string mesh_path;
  std::vector<std::array<float, 3>> rest_points;  // the authored points
  std::vector<std::array<std::uint32_t, 3>> triangles;  // rest-point indices
  std::vector<SkinnedFrameTarget> targets;
};

struct SkinnedRestCollector {
  std::unordered_map<std::string, SkinnedFrameSource> sources;
  std::unordered_set<std::uint32_t> fed_meshes;
};

struct SkinnedFrameSet {
  std::vector<SkinnedFrameSource> sources;
  std::size_t scene_mesh_count = 0;
  // Over the points of every scene mesh no source feeds (moved by its MeshTransform when it
  // has one); +∞ / −∞ when there are none.
  std::array<double, 3> static_min{};
  std::array<double, 3> static_max{};
};

struct SkinnedMeshUpdate {
  std::uint32_t scene_mesh_index = 0;
  std::vector<float> positions;  // x, y, z per vertex
  std::vector<float> normals;    // x, y, z per vertex, unit length
};

// Exactly `joint_count` vectors from a half3, float3 or double3 array attribute at the time
// code; `fallback` copies when it has no value, another type or another length.
std::vector<std::array<float, 3>> read_joint_vectors(const usd::Prim& animation, std::string_view attribute,
                                                     std::size_t joint_count, std::array<float, 3> fallback,
                                                     double time_code);

// One joint-local transform per joint of the animation's `joints`: S · R · T from scales,
// rotations (quath, quatf or quatd, real part first; identity rotations for every joint when
// the array is missing, of another type or of another length than the joint count) and
// translations.
std::vector<usd::Matrix4d> read_joint_local_transforms(const usd::Prim& animation, double time_code);

// The skinning transforms of the binding's skeleton at the time code. Fails with "could not
// evaluate transform {}: {}" or "could not evaluate transform reset {}: {}" (a placing prim's
// path, then the reader's error) or "could not sample skeleton animation for {}: {}".
base::Result<std::vector<usd::Matrix4d>> sample_usd_skeletons(const usd::Stage& stage, std::string_view mesh_path,
                                                              const SkinningBinding& binding, double time_code);

// The binding of a mesh, null when it is not skinned. Fails with "skinning influence count
// overflow", "skinned mesh {} joint influences do not match its point count" or "skinned mesh
// {} has an out-of-range joint index".
base::Result<const SkinningBinding*> lookup_mesh_skinning(const SkinningBindings& bindings, std::string_view mesh_path,
                                                          std::size_t point_count);

// The prim's points skinned (in f64); fails with "skeleton animation produced invalid points
// for {}" when a coordinate is not finite.
base::Result<std::vector<std::array<double, 3>>> skin_usd_points(std::span<const std::array<float, 3>> points,
                                                                 const SkinningBinding& binding,
                                                                 std::span<const usd::Matrix4d> skinning_transforms);

// Creates the frame source of a skinned prim with its rest points (replacing an earlier one).
void record_skinned_rest_points(SkinnedRestCollector& collector, std::string_view mesh_path,
                                std::vector<std::array<float, 3>> rest_points);

// Fails with "missing skeletal frame source for {}", "skinned mesh {} frame mapping contains
// an out-of-range point" or "skinned mesh {} frame topology contains an out-of-range vertex".
base::Result<void> register_skinned_frame_source(SkinnedRestCollector& collector, std::string_view mesh_path,
                                                 std::uint32_t scene_mesh_index, std::vector<std::uint32_t> point_map,
                                                 std::span<const std::uint32_t> triangle_vertex_indices);

std::shared_ptr<const SkinnedFrameSet> build_skinned_frame_set(const Scene3d& scene, SkinnedRestCollector collector);

// One update per target of the source: skinned points (Y-up stages turned Z-up) and area-
// weighted normals over the source triangles.
base::Result<std::vector<SkinnedMeshUpdate>> skin_frame_source(const SkinnedFrameSource& source,
                                                               const SkinningBinding& binding,
                                                               std::span<const usd::Matrix4d> skinning_transforms,
                                                               bool y_up);

}  // namespace korvaine::document
