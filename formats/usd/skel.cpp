/*
 * Turns skeleton and skinning attributes into plain query structs, then does the skinning
 * arithmetic on those structs alone. build_skeleton_query collects joints and matrices and derives
 * parent indices. skel_space_transforms uses those indices to accumulate joint-local matrices, and
 * skinning_transforms turns the result into one matrix per joint. Those matrices, with the
 * influences from build_skinning_query, feed skin_points_linear for per-point influences or
 * rigid_skinning_transform for one shared set. The joint order of the skeleton query indexes all
 * of these arrays, so influences authored against another order need map_joints first.
 */
#include "formats/usd/skel.h"

#include <unordered_map>

namespace korvaine::usd {
namespace {

// Reads the attribute's default value, not its time samples. A missing attribute or value gives an
// empty vector and no error, so callers can't tell it from an authored empty array.
base::Result<std::vector<Matrix4d>> read_matrices(const Prim& prim, const char* name) {
  std::vector<Matrix4d> out;
  auto attribute = prim.attribute(name);
  if (!attribute) return out;
  auto value = attribute->value();
  if (!value) return out;
  const ValueType* type = value->type();
  // The component count is tested here because the copy below reads components 0 to 15 of each
  // element without another check.
  if (type == nullptr || !value->is_array() || type->shape != ValueShape::matrix || type->component_count != 16) {
    return base::make_error(attribute->path().text() + ": value of type " + value->type_name() + " is not matrix4d[]");
  }
  out.resize(value->element_count());
  for (std::size_t e = 0; e < out.size(); ++e) {
    for (std::size_t c = 0; c < 16; ++c) out[e][c] = value->component(e, c);
  }
  return out;
}

// The parent path text of a joint path ("A/B/C" → "A/B"), empty for a root.
std::string_view joint_parent(std::string_view joint) {
  const std::size_t slash = joint.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : joint.substr(0, slash);
}

// Walks the slash-separated names and requires an identifier in each. For "A/B" the segments are
// [0,1) and [2,3); start then becomes 4, past the size of 3, and the loop ends. The first test
// rejects empty paths and leading or trailing slashes.
bool valid_joint_path(std::string_view joint) {
  if (joint.empty() || joint.front() == '/' || joint.back() == '/') return false;
  std::size_t start = 0;
  while (start <= joint.size()) {
    const std::size_t end = std::min(joint.find('/', start), joint.size());
    if (!is_identifier(joint.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

// Value type problems and malformed joint paths fail the call, while a bad parent order or a
// duplicate joint is reported in topology_error of an otherwise complete query. A caller must
// therefore look at that field as well as at the result.
base::Result<SkeletonQuery> build_skeleton_query(const Prim& skeleton) {
  if (!skeleton.is_a("Skeleton")) return base::make_error(skeleton.path().text() + " is not a Skeleton");
  SkeletonQuery query;
  query.skeleton = skeleton.path();
  if (auto attribute = skeleton.attribute("joints")) {
    if (auto value = attribute->value()) {
      auto tokens = value->as_text_array();
      if (!tokens.ok()) return base::make_error(attribute->path().text() + ": " + tokens.error());
      query.joints.assign(tokens->begin(), tokens->end());
    }
  }
  auto bind = read_matrices(skeleton, "bindTransforms");
  if (!bind.ok()) return std::move(bind).take_error();
  query.bind_transforms = std::move(bind).value();
  auto rest = read_matrices(skeleton, "restTransforms");
  if (!rest.ok()) return std::move(rest).take_error();
  query.rest_transforms = std::move(rest).value();
  // The keys are views into query.joints, so that vector must not change while the map is in use.
  std::unordered_map<std::string_view, std::int32_t> index;
  for (std::size_t i = 0; i < query.joints.size(); ++i) {
    if (!valid_joint_path(query.joints[i])) {
      return base::make_error("joint " + std::to_string(i) + " has an invalid path \"" + query.joints[i] + "\"");
    }
    // emplace keeps the first entry for a repeated path, so children resolve to the earliest
    // duplicate. The duplicate check further down relies on this.
    index.emplace(query.joints[i], static_cast<std::int32_t>(i));
  }
  // Filled once the index is complete, so that a parent listed after its child is still found and
  // reported.
  query.parents.assign(query.joints.size(), -1);
  for (std::size_t i = 0; i < query.joints.size(); ++i) {
    const std::string_view parent = joint_parent(query.joints[i]);
    if (parent.empty()) continue;
    auto it = index.find(parent);
    // A parent path that isn't itself a listed joint leaves -1, so the joint is treated as a root;
    // the nearest listed ancestor isn't searched for.
    if (it == index.end()) continue;
    query.parents[i] = it->second;
    // For joints {"A/B", "A"}, joint 0 finds its parent at index 1, and 1 >= 0 records the error.
    // The first such error is kept, but the loop goes on so that parents is filled for the
    // remaining joints.
    if (query.topology_error.empty() && it->second >= static_cast<std::int32_t>(i)) {
      query.topology_error = "joint " + std::to_string(i) + " (" + query.joints[i] + ") has its parent " +
                             std::to_string(it->second) + " after it";
    }
  }
  // A later duplicate maps to an earlier index: with {"A", "A"}, joint 1 looks up 0 and is
  // reported. An ordering error found above takes precedence and skips this loop.
  for (std::size_t i = 0; i < query.joints.size() && query.topology_error.empty(); ++i) {
    if (index.at(query.joints[i]) != static_cast<std::int32_t>(i)) {
      query.topology_error = "joint " + std::to_string(i) + " (" + query.joints[i] + ") is listed twice";
    }
  }
  return query;
}

// One forward pass is enough, because a parent placed earlier already holds its finished
// skel-space matrix. The result has one entry per joint: surplus locals are ignored and joints
// without a local stay at identity.
std::vector<Matrix4d> skel_space_transforms(const SkeletonQuery& query, std::span<const Matrix4d> locals) {
  std::vector<Matrix4d> out(query.parents.size(), identity_matrix());
  for (std::size_t i = 0; i < out.size() && i < locals.size(); ++i) {
    const std::int32_t parent = query.parents[i];
    // A valid topology has parents first; a parent after its child is taken as a root.
    out[i] = parent >= 0 && static_cast<std::size_t>(parent) < i ? multiply(locals[i], out[parent]) : locals[i];
  }
  return out;
}

base::Result<std::vector<Matrix4d>> skinning_transforms(const SkeletonQuery& query, std::span<const Matrix4d> locals,
                                                        const Matrix4d& root_placement) {
  std::vector<Matrix4d> skel = skel_space_transforms(query, locals);
  for (std::size_t i = 0; i < skel.size(); ++i) {
    // A joint beyond the authored bind transforms is treated as bound at identity.
    const Matrix4d bind = i < query.bind_transforms.size() ? query.bind_transforms[i] : identity_matrix();
    auto inverse = invert(bind);
    if (!inverse) return base::make_error("bind transform of joint " + std::to_string(i) + " is singular");
    // With row vectors the leftmost factor acts first: out of the bind pose into joint space, on
    // to the posed joint, then the root placement. If a joint is bound at x = 2 and posed at x =
    // 5, a point at x = 3 goes to 1, then to 6.
    skel[i] = multiply(multiply(*inverse, skel[i]), root_placement);
  }
  return skel;
}

// Missing indices or weights leave empty arrays, and the two lengths aren't compared here; the
// skinning functions bound their own reads.
base::Result<SkinningQuery> build_skinning_query(const Prim& prim) {
  if (!prim.has_api("SkelBindingAPI")) return base::make_error(prim.path().text() + " has no SkelBindingAPI");
  SkinningQuery query;
  query.prim = prim.path();
  auto indices = prim.attribute("primvars:skel:jointIndices");
  auto weights = prim.attribute("primvars:skel:jointWeights");
  if (indices) {
    if (auto value = indices->value()) {
      auto ints = value->as_int_array();
      if (!ints.ok()) return base::make_error(indices->path().text() + ": " + ints.error());
      query.joint_indices.assign(ints->begin(), ints->end());
    }
  }
  if (weights) {
    if (auto value = weights->value()) {
      const ValueType* type = value->type();
      if (type == nullptr || !value->is_array() || !type->is_floating() || type->component_count != 1) {
        return base::make_error(weights->path().text() + ": value of type " + value->type_name() + " is not float[]");
      }
      query.joint_weights.resize(value->element_count());
      for (std::size_t i = 0; i < query.joint_weights.size(); ++i) query.joint_weights[i] = static_cast<float>(value->component(i, 0));
    }
  }
  // Indices come first in this list and the loop stops after the first attribute that exists, so
  // the settings on the weights are read just when the prim has no indices attribute.
  for (const auto& attribute : {indices, weights}) {
    if (!attribute) continue;
    if (auto size = attribute->metadata("elementSize")) {
      auto n = size->as_integer();
      // The upper bound keeps the cast to 32 bits below exact.
      if (!n.ok() || *n < 1 || *n > 0xffffffffll) {
        return base::make_error("elementSize " + (n.ok() ? std::to_string(*n) : size->type_name()) + " of " +
                                attribute->path().text() + " is not positive");
      }
      query.element_size = static_cast<std::uint32_t>(*n);
    }
    if (auto interpolation = attribute->metadata("interpolation")) {
      auto text = interpolation->as_text();
      if (text.ok() && *text == "constant") {
        query.interpolation = SkinningInterpolation::constant;
      } else if (!text.ok() || *text != "vertex") {
        return base::make_error("interpolation \"" + std::string(text.ok() ? *text : "") + "\" of " +
                                attribute->path().text() + " is neither vertex nor constant");
      }
    }
    break;  // the indices decide when authored
  }
  if (auto bind = prim.attribute("primvars:skel:geomBindTransform")) {
    if (auto value = bind->value()) {
      auto m = value->as_matrix4d();
      if (!m.ok()) return base::make_error(bind->path().text() + ": " + m.error());
      query.geom_bind_transform = *m;
    }
  }
  return query;
}

// Used to carry data between joint orders: from {"A", "B"} to {"B", "C"} gives {1, -1}. When
// `from` repeats a name, its first index is used.
std::vector<std::int32_t> map_joints(std::span<const std::string> from, std::span<const std::string> to) {
  std::unordered_map<std::string_view, std::int32_t> index;
  for (std::size_t i = 0; i < from.size(); ++i) index.emplace(from[i], static_cast<std::int32_t>(i));
  std::vector<std::int32_t> out(to.size(), -1);
  for (std::size_t i = 0; i < to.size(); ++i) {
    if (auto it = index.find(to[i]); it != index.end()) out[i] = it->second;
  }
  return out;
}

std::vector<std::array<double, 3>> skin_points_linear(std::span<const std::array<float, 3>> points,
                                                      const SkinningQuery& skinning,
                                                      std::span<const Matrix4d> transforms) {
  std::vector<std::array<double, 3>> out(points.size());
  const std::size_t n = skinning.element_size;
  for (std::size_t p = 0; p < points.size(); ++p) {
    const std::array<double, 3> bound = transform_point(skinning.geom_bind_transform, {points[p][0], points[p][1], points[p][2]});
    // Influences are stored point after point. With four per point, point 2 reads entries 8 to 11,
    // so both arrays need at least 12 entries.
    const std::size_t first = p * n;
    if (first + n > skinning.joint_indices.size() || first + n > skinning.joint_weights.size()) {
      out[p] = bound;
      continue;
    }
    std::array<double, 3> sum{0, 0, 0};
    for (std::size_t k = 0; k < n; ++k) {
      const std::int32_t joint = skinning.joint_indices[first + k];
      const double w = skinning.joint_weights[first + k];
      // Skipped influences add nothing and the other weights aren't rescaled. The zero-weight test
      // also saves a transform for padding entries.
      if (joint < 0 || static_cast<std::size_t>(joint) >= transforms.size() || w == 0.0) continue;
      const std::array<double, 3> q = transform_point(transforms[joint], bound);
      for (int c = 0; c < 3; ++c) sum[c] += w * q[c];
    }
    out[p] = sum;
  }
  return out;
}

Matrix4d rigid_skinning_transform(const SkinningQuery& skinning, std::span<const Matrix4d> transforms) {
  // Starts at zero because it accumulates a weighted sum; an identity start would add an extra
  // unweighted influence.
  Matrix4d blend{};
  // Takes the smallest of the three counts, so short arrays cut the blend down instead of being
  // read past their end.
  const std::size_t n = std::min<std::size_t>(skinning.element_size, std::min(skinning.joint_indices.size(), skinning.joint_weights.size()));
  for (std::size_t k = 0; k < n; ++k) {
    const std::int32_t joint = skinning.joint_indices[k];
    if (joint < 0 || static_cast<std::size_t>(joint) >= transforms.size()) continue;
    for (std::size_t c = 0; c < 16; ++c) blend[c] += skinning.joint_weights[k] * transforms[joint][c];
  }
  // The geometry bind matrix is on the left so that it acts on the point before the blended
  // joints, as in skin_points_linear.
  return multiply(skinning.geom_bind_transform, blend);
}

}  // namespace korvaine::usd
