// Skeleton bindings of a USD stage: for every Mesh with SkelBindingAPI under a SkelRoot whose
// animation source is a SkelAnimation with time-varying translations, rotations or scales, one
// SkinningBinding, checked against fixed limits, in a registry keyed by the mesh path. Meshes
// without an animation source, or with a constant one, keep their authored points and get no
// binding. Blend shapes are not applied.
//
// The registry is built once per import on the loader thread and then shared read-only by the
// traversal and every animation frame.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "formats/usd/skel.h"
#include "formats/usd/stage.h"
#include "libs/base/result.h"

namespace korvaine::document {

inline constexpr std::size_t max_skeleton_joints = 65536;
inline constexpr std::size_t max_joint_influences = 67108864;

struct SkinningBinding {
  usd::Path mesh_path;
  usd::Path skel_root_path;   // its placement places the skeleton
  usd::Path skeleton_path;    // target of skel:skeleton
  usd::Path animation_path;   // the SkelAnimation used
  usd::SkeletonQuery skeleton;
  usd::SkinningQuery skinning;
  // Per skeleton joint, its index in the animation's `joints`, or −1 (keeps its rest transform).
  std::vector<std::int32_t> joint_map;
  std::optional<std::uint32_t> max_joint_index;
  std::size_t influence_count = 0;
};

// Mesh path text → binding. Nested SkelRoots: the innermost root's binding replaces the outer.
using SkinningBindings = std::unordered_map<std::string, SkinningBinding>;

// Every failure ends the import with its text (see the table in the .cpp); the registry may
// be empty.
base::Result<SkinningBindings> resolve_skeleton_bindings(const usd::Stage& stage);

struct SkelAnimationInfo {
  usd::Path path;
  std::vector<std::string> joints;
  std::vector<std::string> blend_shapes;
};

// Nothing when the prim is no SkelAnimation or lists neither joints nor blend shapes.
base::Result<std::optional<SkelAnimationInfo>> inspect_skel_animation(const usd::Stage& stage, const usd::Path& path);

// The indices as unsigned, or "skinned mesh {} has a negative joint index" at the first negative.
base::Result<std::vector<std::uint32_t>> read_joint_indices(std::string_view mesh_path,
                                                            std::span<const std::int32_t> indices);

// The first target of `relationship` on the prim or, when it has none (or an empty list), on
// its nearest ancestor below "/" with a non-empty one; nothing when no prim has one.
std::optional<usd::Path> find_inherited_relationship_target(const usd::Stage& stage, const usd::Path& prim_path,
                                                            std::string_view relationship);

}  // namespace korvaine::document
