/*
 * Finds the meshes of a stage that a time-varying skeletal animation moves, and gathers for each
 * the skeleton, influences and joint mapping that later sampling needs. resolve_skeleton_bindings
 * pairs meshes with their SkelRoots and hands them to bind_mesh, which follows inherited
 * relationships to a skeleton and an animation. An empty result from bind_mesh leaves the mesh at
 * its authored points, while an error ends the resolution for the whole stage.
 */
#include "apps/korvaine/src/document/usd/usd_skeleton_bindings.h"

#include <algorithm>
#include <cmath>

#include "apps/korvaine/src/document/geometry/importer_helpers.h"

namespace korvaine::document {
namespace {

// Texts of the checks, in the order they run:
//   "skeleton binding targets non-Skeleton {}"
//   "could not resolve skeleton {}: {}"
//   "skeleton {} has {} joints; expected 1..={}"
//   "skeleton {} bind/rest transform counts do not match its joints"
//   "skeleton {} has invalid joint topology: {}"
//   "could not read skinning indices for {}: {}", "could not read skinning weights for {}: {}"
//   "skinned mesh {} has missing or mismatched joint indices and weights"
//   "skinned mesh {} exceeds the safety limit of {} joint influences"
//   "skinned mesh {} has invalid joint weights"
//   "skinned mesh {} has a negative joint index"
//   "could not resolve skinning for {}: {}"
//   "skinned mesh {} has an out-of-range joint index"
//   "rigidly skinned mesh {} influence count does not match its element size"
// The reader's lookups and prim listing cannot fail on a composed stage, so the texts of
// failed lookups do not arise.

// Does any of the animation's translations, rotations or scales vary over time?
bool animation_varies(const usd::Prim& animation) {
  for (const usd::Attribute& attribute : animation.authored_attributes()) {
    const std::string path = attribute.path().text();
    // The match is on the end of the attribute path, so /Rig/Anim.rotations counts, while an
    // animation that varies only in its blend shape weights gets no binding.
    if ((path.ends_with(".translations") || path.ends_with(".rotations") || path.ends_with(".scales")) &&
        attribute.might_vary()) {
      return true;
    }
  }
  return false;
}

// The skeleton and the influences are checked only once a varying animation is found, so a broken
// skeleton under a constant animation does not stop the import.
base::Result<std::optional<SkinningBinding>> bind_mesh(const usd::Stage& stage, const usd::Prim& mesh,
                                                       const usd::Path& root) {
  const std::string p = mesh.path().text();
  auto skeleton_path = find_inherited_relationship_target(stage, mesh.path(), "skel:skeleton");
  if (!skeleton_path) return std::optional<SkinningBinding>();
  auto animation_path = find_inherited_relationship_target(stage, mesh.path(), "skel:animationSource");
  // A source on the mesh or its ancestors wins; the search starts again from the skeleton only
  // when the first finds none.
  if (!animation_path) animation_path = find_inherited_relationship_target(stage, *skeleton_path, "skel:animationSource");
  if (!animation_path) return std::optional<SkinningBinding>();
  auto animation = inspect_skel_animation(stage, *animation_path);
  if (!animation.ok()) return base::make_error("could not read skeleton animation " + animation_path->text() + ": " + animation.error());
  if (!*animation) return std::optional<SkinningBinding>();
  // inspect_skel_animation gave a value only after finding this prim, so the optional dereferenced
  // here is not empty.
  if (!animation_varies(*stage.prim_at(*animation_path))) return std::optional<SkinningBinding>();

  const std::string s = skeleton_path->text();
  auto skeleton_prim = stage.prim_at(*skeleton_path);
  if (!skeleton_prim || !skeleton_prim->is_a("Skeleton")) return base::make_error("skeleton binding targets non-Skeleton " + s);
  auto skeleton = usd::build_skeleton_query(*skeleton_prim);
  if (!skeleton.ok()) return base::make_error("could not resolve skeleton " + s + ": " + skeleton.error());
  const std::size_t n = skeleton->joints.size();
  if (n == 0 || n > max_skeleton_joints) {
    return base::make_error("skeleton " + s + " has " + std::to_string(n) + " joints; expected 1..=" +
                            std::to_string(max_skeleton_joints));
  }
  // sample_usd_skeletons starts from rest_transforms as the pose of the joints, so a shorter array
  // would leave joints without one.
  if (skeleton->bind_transforms.size() != n || skeleton->rest_transforms.size() != n) {
    return base::make_error("skeleton " + s + " bind/rest transform counts do not match its joints");
  }
  if (!skeleton->topology_error.empty()) {
    return base::make_error("skeleton " + s + " has invalid joint topology: " + skeleton->topology_error);
  }

  // An absent attribute or value leaves its array empty instead of failing here; the size test
  // below reports it for both arrays.
  std::vector<std::int32_t> indices;
  if (auto attribute = mesh.attribute("primvars:skel:jointIndices")) {
    if (auto value = attribute->value()) {
      auto ints = value->as_int_array();
      if (!ints.ok()) return base::make_error("could not read skinning indices for " + p + ": " + ints.error());
      indices.assign(ints->begin(), ints->end());
    }
  }
  std::vector<float> weights;
  if (auto attribute = mesh.attribute("primvars:skel:jointWeights")) {
    if (auto value = attribute->value()) {
      const usd::ValueType* type = value->type();
      // The test asks for one floating component per element, not for exactly float; the values
      // are narrowed below.
      if (type == nullptr || !value->is_array() || !type->is_floating() || type->component_count != 1) {
        return base::make_error("could not read skinning weights for " + p + ": value of type " + value->type_name() +
                                " is not float[]");
      }
      weights.resize(value->element_count());
      for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<float>(value->component(i, 0));
    }
  }
  // Two empty arrays have equal sizes, so emptiness needs its own test. After this, weights and
  // indices pair up by position.
  if (weights.empty() || weights.size() != indices.size()) {
    return base::make_error("skinned mesh " + p + " has missing or mismatched joint indices and weights");
  }
  // With 4 influences per point the limit is met at 67108864 / 4 = 16777216 points, and exactly
  // that many still pass.
  if (weights.size() > max_joint_influences) {
    return base::make_error("skinned mesh " + p + " exceeds the safety limit of " + std::to_string(max_joint_influences) +
                            " joint influences");
  }
  // NaN is not below zero by comparison, so isfinite has to catch it along with infinity. Zero
  // weights are accepted.
  if (std::any_of(weights.begin(), weights.end(), [](float w) { return !std::isfinite(w) || w < 0.0f; })) {
    return base::make_error("skinned mesh " + p + " has invalid joint weights");
  }
  auto unsigned_indices = read_joint_indices(p, indices);
  if (!unsigned_indices.ok()) return std::move(unsigned_indices).take_error();
  // Kept in the binding so that lookup_mesh_skinning can repeat the range test without scanning
  // the indices again.
  std::optional<std::uint32_t> max_index;
  if (!unsigned_indices->empty()) max_index = *std::max_element(unsigned_indices->begin(), unsigned_indices->end());

  auto skinning = usd::build_skinning_query(mesh);
  if (!skinning.ok()) return base::make_error("could not resolve skinning for " + p + ": " + skinning.error());
  if (max_index && *max_index >= n) return base::make_error("skinned mesh " + p + " has an out-of-range joint index");
  // Constant interpolation means one influence set for the whole mesh: with element size 2,
  // exactly two weights. A per-vertex total depends on the number of points and is tested in
  // lookup_mesh_skinning.
  if (skinning->interpolation == usd::SkinningInterpolation::constant && weights.size() != skinning->element_size) {
    return base::make_error("rigidly skinned mesh " + p + " influence count does not match its element size");
  }

  SkinningBinding binding;
  binding.mesh_path = mesh.path();
  binding.skel_root_path = root;
  binding.skeleton_path = *skeleton_path;
  binding.animation_path = *animation_path;
  // Has to precede the move of the skeleton on the next line, because it reads the skeleton's
  // joint list.
  binding.joint_map = usd::map_joints((*animation)->joints, skeleton->joints);
  binding.skeleton = std::move(skeleton).value();
  binding.skinning = std::move(skinning).value();
  binding.max_joint_index = max_index;
  binding.influence_count = weights.size();
  return std::optional<SkinningBinding>(std::move(binding));
}

}  // namespace

base::Result<std::vector<std::uint32_t>> read_joint_indices(std::string_view mesh_path,
                                                            std::span<const std::int32_t> indices) {
  std::vector<std::uint32_t> out;
  out.reserve(indices.size());
  for (std::int32_t index : indices) {
    auto converted = geometry::read_joint_index(index, mesh_path);
    if (!converted.ok()) return std::move(converted).take_error();
    out.push_back(*converted);
  }
  return out;
}

std::optional<usd::Path> find_inherited_relationship_target(const usd::Stage& stage, const usd::Path& prim_path,
                                                            std::string_view relationship) {
  // Nearest-wins rests on ancestors() yielding the prim itself first and then its parents upward.
  for (const usd::Path& path : prim_path.ancestors()) {
    auto prim = stage.prim_at(path);
    if (!prim) continue;
    auto rel = prim->relationship(relationship);
    if (!rel) continue;
    const std::vector<usd::Path> targets = rel->targets();
    if (!targets.empty()) return targets.front();
  }
  return std::nullopt;
}

base::Result<std::optional<SkelAnimationInfo>> inspect_skel_animation(const usd::Stage& stage, const usd::Path& path) {
  auto prim = stage.prim_at(path);
  if (!prim || !prim->is_a("SkelAnimation")) return std::optional<SkelAnimationInfo>();
  SkelAnimationInfo info;
  info.path = path;
  // Both lists are read alike: a missing attribute or value leaves the list empty, and a value
  // that is not a text array is an error naming the attribute.
  for (auto [name, list] : {std::pair{"joints", &info.joints}, std::pair{"blendShapes", &info.blend_shapes}}) {
    auto attribute = prim->attribute(name);
    if (!attribute) continue;
    auto value = attribute->value();
    if (!value) continue;
    auto tokens = value->as_text_array();
    if (!tokens.ok()) return base::make_error(attribute->path().text() + ": " + tokens.error());
    list->assign(tokens->begin(), tokens->end());
  }
  if (info.joints.empty() && info.blend_shapes.empty()) return std::optional<SkelAnimationInfo>();
  return std::optional<SkelAnimationInfo>(std::move(info));
}

base::Result<SkinningBindings> resolve_skeleton_bindings(const usd::Stage& stage) {
  const std::vector<usd::Prim> listed = stage.traverse();
  std::vector<usd::Path> roots;
  for (const usd::Prim& prim : listed) {
    if (prim.is_a("SkelRoot")) roots.push_back(prim.path());
  }
  SkinningBindings bindings;
  for (const usd::Path& root : roots) {
    for (const usd::Prim& prim : listed) {
      if (!prim.path().has_prefix(root)) continue;
      if (!prim.is_a("Mesh") || !prim.has_api("SkelBindingAPI")) continue;
      auto binding = bind_mesh(stage, prim, root);
      if (!binding.ok()) return std::move(binding).take_error();
      // With /A and /A/B both SkelRoots, the mesh /A/B/M is bound twice and the later root wins.
      // Innermost-wins therefore needs the listing to put parents before children. The two
      // bindings differ only in skel_root_path.
      if (*binding) bindings.insert_or_assign(prim.path().text(), std::move(**binding));
    }
  }
  return bindings;
}

}  // namespace korvaine::document
