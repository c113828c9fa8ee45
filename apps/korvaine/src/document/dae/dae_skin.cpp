/*
 * Reads a COLLADA skin into per-vertex joint influences and ready-made joint matrices, then uses
 * them to move single vertices. read_dae_skin runs once per skin instance and does the checks that
 * need no geometry; skin_dae_vertex then runs for a position and checks the vertex and joint
 * indices before blending. The joint matrices already include the bind shape and the joint's world
 * transform, so a blended position needs no node matrix afterwards.
 */
#include <cmath>
#include <limits>

#include "apps/korvaine/src/document/dae/dae_internal.h"

namespace korvaine::document::dae {

namespace {

// Both limits are tested before the reserve calls that depend on them, so an oversized count gives
// an error instead of a huge allocation. A count equal to the limit is accepted.
constexpr std::uint64_t skin_vertex_limit = 16'000'000;
constexpr std::size_t influence_limit = 256;

const collada::Input* first_input(const std::vector<collada::Input>& inputs, std::string_view semantic) {
  for (const collada::Input& input : inputs) {
    if (input.semantic == semantic) return &input;
  }
  return nullptr;
}

}  // namespace

// A skin without this matrix gets the identity, which leaves positions as they are.
DaeMatrix dae_bind_shape_matrix(const collada::Skin& skin) {
  return skin.bind_shape_matrix ? dae_matrix_from_rows(*skin.bind_shape_matrix) : dae_identity;
}

Result<DaeSkin> read_dae_skin(const collada::Skin& skin, const DaeMatrixMap& joint_world) {
  const collada::VertexWeights& weights = skin.vertex_weights;
  if (weights.vcount.size() > skin_vertex_limit) {
    return base::make_error("COLLADA skin vertex count exceeds the safety limit of " +
                            std::to_string(skin_vertex_limit));
  }
  std::vector<std::string> joint_names;
  if (const collada::Input* joint = first_input(skin.joints, "JOINT")) {
    auto source = find_dae_source(skin.sources, joint->source);
    if (!source) return std::move(source).take_error();
    auto names = read_dae_name_source(**source, "joint");
    if (!names) return std::move(names).take_error();
    joint_names = std::move(*names);
  }
  const collada::Input* inverse = first_input(skin.joints, "INV_BIND_MATRIX");
  if (!inverse) return base::make_error("COLLADA skin has no inverse-bind-matrix input");
  auto inverse_source = find_dae_source(skin.sources, inverse->source);
  if (!inverse_source) return std::move(inverse_source).take_error();
  auto inverse_matrices = read_dae_matrix_source(**inverse_source);
  if (!inverse_matrices) return std::move(inverse_matrices).take_error();
  // Matrix j belongs to name j, so the lists must be equally long. Without a JOINT input the name
  // list is empty, and the matrix list then has to be empty too.
  if (inverse_matrices->size() != joint_names.size()) {
    return base::make_error("COLLADA skin joint and inverse-bind-matrix counts do not match");
  }
  DaeSkin out;
  out.bind_shape = dae_bind_shape_matrix(skin);
  out.joint_matrices.reserve(joint_names.size());
  for (std::size_t j = 0; j < joint_names.size(); ++j) {
    const auto world = joint_world.find(joint_names[j]);
    if (world == joint_world.end()) {
      return base::make_error("COLLADA skin joint " + joint_names[j] + " was not found in the scene");
    }
    // Read from right to left: the bind shape places the mesh, the inverse bind matrix takes it
    // into the joint's space, and the joint's world matrix carries it to the current pose.
    out.joint_matrices.push_back(
        multiply_dae_matrices(multiply_dae_matrices(world->second, (*inverse_matrices)[j]), out.bind_shape));
  }
  const collada::Input* weight_input = first_input(weights.inputs, "WEIGHT");
  if (!weight_input) return base::make_error("COLLADA skin has no weight input");
  auto weight_source = find_dae_source(skin.sources, weight_input->source);
  if (!weight_source) return std::move(weight_source).take_error();
  static constexpr DaeComponent time_column[] = {{"TIME", 0}};
  auto weight_values = read_dae_float_source(**weight_source, "weight", time_column);
  if (!weight_values) return std::move(weight_values).take_error();

  // v interleaves the inputs, and one entry is as wide as the largest offset plus one. With JOINT
  // at 0 and WEIGHT at 1 the stride is 2. An offset at the maximum is refused first, because
  // adding one would wrap to 0.
  std::uint64_t stride = 0;
  for (const collada::Input& input : weights.inputs) {
    if (input.offset == std::numeric_limits<std::uint64_t>::max()) return base::make_error("COLLADA skin index overflow");
    stride = std::max(stride, input.offset + 1);
  }
  const collada::Input* joint_input = first_input(weights.inputs, "JOINT");
  const std::uint64_t joint_offset = joint_input ? joint_input->offset : 0;
  const std::uint64_t weight_offset = weight_input->offset;
  const std::vector<std::int64_t>& v = weights.v;
  // Runs on across vertices and is not reset. With vcount {2, 1} and stride 2, the second vertex
  // starts at entry 2 and reads v[4] and v[5].
  std::uint64_t entry = 0;
  out.influences.reserve(weights.vcount.size());
  for (const std::uint32_t count : weights.vcount) {
    if (count > influence_limit) {
      return base::make_error("COLLADA vertex exceeds the safety limit of " + std::to_string(influence_limit) +
                              " joint influences");
    }
    // A vertex with a count of 0 still gets an empty list, which keeps influences indexed by
    // position.
    std::vector<DaeInfluence>& list = out.influences.emplace_back();
    list.reserve(count);
    for (std::uint32_t k = 0; k < count; ++k, ++entry) {
      if (stride != 0 && entry > std::numeric_limits<std::uint64_t>::max() / stride) {
        return base::make_error("COLLADA skin index overflow");
      }
      const std::uint64_t base = entry * stride;
      // Testing against the larger offset covers both sums below, so neither index can wrap round
      // and pass the size checks.
      if (base > std::numeric_limits<std::uint64_t>::max() - std::max(joint_offset, weight_offset)) {
        return base::make_error("COLLADA skin index overflow");
      }
      if (base + joint_offset >= v.size()) return base::make_error("COLLADA skin joint index is missing");
      if (base + weight_offset >= v.size()) return base::make_error("COLLADA skin weight index is missing");
      const std::int64_t joint = v[base + joint_offset];
      const std::int64_t weight_index = v[base + weight_offset];
      if (joint < -1) return base::make_error("COLLADA skin contains an invalid negative joint index");
      if (weight_index < 0) return base::make_error("COLLADA skin contains a negative weight index");
      if (static_cast<std::uint64_t>(weight_index) >= weight_values->size()) {
        return base::make_error("COLLADA skin weight index is out of bounds");
      }
      const float weight = (*weight_values)[static_cast<std::size_t>(weight_index)];
      // NaN compares false with 0, so the sign test alone would let it through.
      if (!std::isfinite(weight) || weight < 0.0f) return base::make_error("COLLADA skin contains an invalid weight");
      // Joint indices past i32 can name no joint; keep them out of range rather than wrap.
      const std::int32_t stored = joint > std::numeric_limits<std::int32_t>::max()
                                      ? std::numeric_limits<std::int32_t>::max()
                                      : static_cast<std::int32_t>(joint);
      // The joint is not compared with the matrix list here; skin_dae_vertex does that, and only
      // for positive weights, so an unused influence may name a joint that does not exist. Weights
      // are stored as read, without normalising.
      list.push_back({stored, static_cast<double>(weight)});
    }
  }
  return out;
}

// Returns the blended position before unit scale and axis change, which place_dae_position adds. A
// geometry with more positions than the skin has influence lists fails at the first index past the
// end; surplus lists are simply not used.
Result<std::array<double, 3>> skin_dae_vertex(const DaeSkin& skin, std::uint32_t position_index,
                                              const std::array<double, 3>& position) {
  if (position_index >= skin.influences.size()) {
    return base::make_error("COLLADA skin weights do not match the geometry vertices");
  }
  // Joint -1 is the bind-shape position itself; any other joint must name a matrix.
  const std::vector<DaeInfluence>& list = skin.influences[position_index];
  for (const DaeInfluence& influence : list) {
    if (influence.weight > 0.0 && influence.joint != -1 &&
        static_cast<std::size_t>(influence.joint) >= skin.joint_matrices.size()) {
      return base::make_error("COLLADA skin references an out-of-range joint");
    }
  }
  return geometry::skin_linear_blend(position, list, skin.joint_matrices,
                                     {.bind_shape = &skin.bind_shape});
}

}  // namespace korvaine::document::dae
