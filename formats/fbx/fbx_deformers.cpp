/*
 * Moves a mesh's control points and corner normals, first by its blend shapes and then by its
 * skin. deform copies the undeformed data and adds the weighted shape offsets; for a skinned mesh
 * it then builds an FbxSkinBlend, which packs the cluster influences by vertex and blends one
 * matrix per control point. The shapes must come first, because their offsets are in geometry
 * space while the skin matrices lead out to world space. The result either goes back to the caller
 * as a pose or is stored in the mesh next to the undeformed data.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <span>

#include "formats/fbx/fbx_animation.h"
#include "formats/fbx/fbx_geometry.h"
#include "formats/fbx/fbx_scene_build_internal.h"

namespace korvaine::fbx {

namespace {

// Weight of every shape of a channel at `percent`: between two neighbouring full weights the
// two shapes blend linearly; below the first the first scales from zero; past the last the
// last extrapolates.
void shape_weights(const FbxBlendChannel& channel, double p, std::vector<double>& out) {
  // Clears what an earlier channel left, since the caller reuses one vector for all channels.
  out.assign(channel.shapes.size(), 0.0);
  if (channel.shapes.empty() || p == 0.0) return;
  double previous = 0.0;
  for (std::size_t k = 0; k < channel.shapes.size(); ++k) {
    double full = channel.shapes[k].full_weight;
    bool last = k + 1 == channel.shapes.size();
    // With full weights 50 and 100, a percent of 75 gives 0.5 and 0.5, and 25 gives 0.5 and 0. At
    // 150 the last shape gets 2 and the one before it -1, so the two still add up to 1. The shapes
    // must be sorted by full weight.
    if (p <= full || last) {
      double span = full - previous;
      // Two equal full weights leave no span to divide by, so the shape then counts in full.
      double w = span > 0 ? (p - previous) / span : 1.0;
      out[k] = w;
      if (k > 0) out[k - 1] = 1.0 - w;
      return;
    }
    previous = full;
  }
}

using Quat = std::array<double, 4>;  // x, y, z, w

// The rotation of a 3×3 matrix whose columns are orthonormal.
Quat rotation_quaternion(const Matrix4& r) {
  // Each branch takes its square root for a component that is large enough to divide by; s is four
  // times that component. A half turn about x has the diagonal 1, -1, -1 and a trace of -1, so the
  // second branch gives s = 4 and the quaternion 1, 0, 0, 0. The first branch would have divided
  // by zero there.
  double trace = r.at(0, 0) + r.at(1, 1) + r.at(2, 2);
  Quat q;
  if (trace > 0) {
    double s = std::sqrt(trace + 1.0) * 2;
    q = {(r.at(2, 1) - r.at(1, 2)) / s, (r.at(0, 2) - r.at(2, 0)) / s, (r.at(1, 0) - r.at(0, 1)) / s, 0.25 * s};
  } else if (r.at(0, 0) > r.at(1, 1) && r.at(0, 0) > r.at(2, 2)) {
    double s = std::sqrt(1.0 + r.at(0, 0) - r.at(1, 1) - r.at(2, 2)) * 2;
    q = {0.25 * s, (r.at(0, 1) + r.at(1, 0)) / s, (r.at(0, 2) + r.at(2, 0)) / s, (r.at(2, 1) - r.at(1, 2)) / s};
  } else if (r.at(1, 1) > r.at(2, 2)) {
    double s = std::sqrt(1.0 + r.at(1, 1) - r.at(0, 0) - r.at(2, 2)) * 2;
    q = {(r.at(0, 1) + r.at(1, 0)) / s, 0.25 * s, (r.at(1, 2) + r.at(2, 1)) / s, (r.at(0, 2) - r.at(2, 0)) / s};
  } else {
    double s = std::sqrt(1.0 + r.at(2, 2) - r.at(0, 0) - r.at(1, 1)) * 2;
    q = {(r.at(0, 2) + r.at(2, 0)) / s, (r.at(1, 2) + r.at(2, 1)) / s, 0.25 * s, (r.at(1, 0) - r.at(0, 1)) / s};
  }
  return q;
}

// The Hamilton product: as rotations, b applies first and then a. The order of the factors
// matters.
Quat quat_mul(const Quat& a, const Quat& b) {
  return {a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1], a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0],
          a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3], a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2]};
}

using RigidParts = FbxSkinBlend::RigidParts;

// A cluster matrix split for dual-quaternion blending: M = [R · S | t] with R a rotation (the
// orthonormalised columns, kept right-handed) and S = Rᵀ · M₃ₓ₃ the remaining scale and shear.
RigidParts split_rigid(const Matrix4& m) {
  Vec3 c[3];
  for (int k = 0; k < 3; ++k) c[k] = {m.at(0, k), m.at(1, k), m.at(2, k)};
  auto dot = [](const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
  auto unit = [&](Vec3 v, const Vec3& fallback) {
    double l = std::sqrt(dot(v, v));
    // Written as a negated comparison so that a NaN length also takes the fallback.
    if (!(l > 1e-300) || !std::isfinite(l)) return fallback;
    return Vec3{v[0] / l, v[1] / l, v[2] / l};
  };
  // Gram-Schmidt over the columns; the third is the cross product, so R is a rotation.
  Vec3 x = unit(c[0], {1, 0, 0});
  double d = dot(c[1], x);
  // If the second column is zero or parallel to x, an axis well away from x stands in. For x = (1,
  // 0, 0) that is the z axis.
  Vec3 y = unit({c[1][0] - d * x[0], c[1][1] - d * x[1], c[1][2] - d * x[2]},
                std::abs(x[0]) < 0.9 ? Vec3{0, 1, 0} : Vec3{0, 0, 1});
  // The projection is removed a second time because the fallback axis need not be perpendicular to
  // x, and because rounding can leave a remainder when the columns are nearly parallel.
  d = dot(y, x);
  y = unit({y[0] - d * x[0], y[1] - d * x[1], y[2] - d * x[2]}, {0, 0, 1});
  // A mirrored matrix keeps its reflection in the stretch part. For diag(1, 1, -1) the cross
  // product gives z = (0, 0, 1), R is the identity and stretch holds the -1.
  Vec3 z{x[1] * y[2] - x[2] * y[1], x[2] * y[0] - x[0] * y[2], x[0] * y[1] - x[1] * y[0]};
  Matrix4 r;
  for (int row = 0; row < 3; ++row) r.at(row, 0) = x[row], r.at(row, 1) = y[row], r.at(row, 2) = z[row];
  RigidParts out;
  out.real = rotation_quaternion(r);
  Quat t{m.at(0, 3), m.at(1, 3), m.at(2, 3), 0};
  // The dual part is half the translation times the rotation. A shift of 2 along x without
  // rotation gives 1, 0, 0, 0, and matrix() doubles it back to 2.
  out.dual = quat_mul(t, out.real);
  for (double& v : out.dual) v *= 0.5;
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) {
      // The transpose of a rotation is its inverse, so R times this product gives back the upper
      // 3×3 part of m.
      out.stretch.at(row, col) = r.at(0, row) * m.at(0, col) + r.at(1, row) * m.at(1, col) + r.at(2, row) * m.at(2, col);
    }
  }
  return out;
}

}  // namespace

// Packs the influences in two passes: the first counts them per vertex, a running sum turns the
// counts into offsets, and the second fills the slots. Both passes must visit the clusters in the
// same order and skip the same entries, or slots would be left empty or overrun.
FbxSkinBlend::FbxSkinBlend(const FbxScene& scene, std::span<const std::uint32_t> skins, std::span<const FbxNode> nodes,
                           std::size_t vertex_count, const Matrix4& fallback)
    : fallback_(fallback), offsets_(vertex_count + 1, 0) {
  for (std::size_t k = 0; k < skins.size(); ++k) {
    const FbxSkinDeformer& skin = scene.skins[skins[k]];
    // The first skin decides the skinning type for all of them. Blend weights are kept only when
    // there is one per vertex; otherwise shares_ stays empty and matrix() blends linearly.
    if (k == 0) {
      type_ = skin.skinning;
      if (type_ == FbxSkinningType::Blended && skin.blend_weights.size() == vertex_count) shares_ = skin.blend_weights;
    }
    for (const FbxSkinCluster& cluster : skin.clusters) {
      // Pushed for every cluster, even one without usable weights, so that positions here match
      // the running index of the second pass.
      cluster_matrix_.push_back(multiply(nodes[cluster.bone_node].node_to_world, cluster.geometry_to_bone));
      for (std::size_t j = 0; j < cluster.vertices.size(); ++j) {
        // Counting one slot further on lets the running sum yield start offsets: vertices with 2,
        // 0 and 3 influences give 0, 2, 0, 3 and then 0, 2, 2, 5.
        if (cluster.weights[j] != 0.0 && cluster.vertices[j] < vertex_count) ++offsets_[cluster.vertices[j] + 1];
      }
    }
  }
  for (std::size_t v = 0; v < vertex_count; ++v) offsets_[v + 1] += offsets_[v];
  influences_.resize(offsets_[vertex_count]);
  {
    // A copy of the start offsets serves as write positions, because offsets_ itself must keep
    // marking the runs.
    std::vector<std::size_t> fill(offsets_.begin(), offsets_.end() - 1);
    std::uint32_t index = 0;
    for (std::uint32_t s : skins) {
      for (const FbxSkinCluster& cluster : scene.skins[s].clusters) {
        for (std::size_t j = 0; j < cluster.vertices.size(); ++j) {
          const std::uint32_t v = cluster.vertices[j];
          if (cluster.weights[j] != 0.0 && v < vertex_count) influences_[fill[v]++] = {index, cluster.weights[j]};
        }
        ++index;
      }
    }
  }
  if (type_ == FbxSkinningType::DualQuaternion || type_ == FbxSkinningType::Blended) {
    cluster_parts_.reserve(cluster_matrix_.size());
    // Split once per cluster here, not once per influence in matrix(). Other skinning types leave
    // the list empty, and matrix() returns before it would read it.
    for (const Matrix4& m : cluster_matrix_) cluster_parts_.push_back(split_rigid(m));
  }
}

// Changes no member, so several threads may call it at once for different vertices.
Matrix4 FbxSkinBlend::matrix(std::size_t v) const {
  const std::span<const Influence> list(influences_.data() + offsets_[v], offsets_[v + 1] - offsets_[v]);
  double total = 0;
  for (const Influence& i : list) total += i.weight;
  // Covers a vertex that no cluster moves as well as weights that cancel out or are not finite;
  // dividing by such a total would be meaningless.
  if (list.empty() || total == 0.0 || !std::isfinite(total)) return fallback_;
  Matrix4 linear;
  for (int col = 0; col < 4; ++col) {
    for (int row = 0; row < 3; ++row) {
      double sum = 0;
      for (const Influence& i : list) sum += i.weight * cluster_matrix_[i.cluster].at(row, col);
      // Dividing by the total means that weights need not add up to 1: 0.5 and 0.3 act as 0.625
      // and 0.375.
      linear.at(row, col) = sum / total;
    }
  }
  const bool quaternions = type_ == FbxSkinningType::DualQuaternion || type_ == FbxSkinningType::Blended;
  // How far to go from the linear result towards the dual-quaternion one: 0 for linear, 1 for dual
  // quaternion, and a value per vertex for blended skinning.
  const double share = !quaternions                               ? 0.0
                       : type_ == FbxSkinningType::DualQuaternion ? 1.0
                       : !shares_.empty()                         ? shares_[v]
                                                                  : 0.0;
  if (share == 0.0) return linear;
  // Dual quaternions blended with their signs aligned to the first, then normalised; the
  // stretch parts blend linearly and apply first.
  Quat real{0, 0, 0, 0}, dual{0, 0, 0, 0};
  Matrix4 stretch;
  // The diagonal is cleared because the loop below adds into these cells.
  for (int row = 0; row < 3; ++row) stretch.at(row, row) = 0.0;
  // A quaternion and its negative are the same rotation, but added together they cancel. Flipping
  // those that point away from the first influence avoids this.
  const Quat& pivot = cluster_parts_[list.front().cluster].real;
  for (const Influence& i : list) {
    const RigidParts& p = cluster_parts_[i.cluster];
    double sign = p.real[0] * pivot[0] + p.real[1] * pivot[1] + p.real[2] * pivot[2] + p.real[3] * pivot[3] < 0 ? -1.0 : 1.0;
    // The sign belongs to the real and dual parts together. The stretch sum below uses the plain
    // weight, since a matrix has no such double meaning.
    double w = sign * i.weight / total;
    for (int k = 0; k < 4; ++k) real[k] += w * p.real[k], dual[k] += w * p.dual[k];
    for (int row = 0; row < 3; ++row) {
      for (int col = 0; col < 3; ++col) stretch.at(row, col) += i.weight / total * p.stretch.at(row, col);
    }
  }
  double length = std::sqrt(real[0] * real[0] + real[1] * real[1] + real[2] * real[2] + real[3] * real[3]);
  // If the rotations still cancel out, there is no direction to normalise and the linear result
  // stands in.
  if (!(length > 1e-300) || !std::isfinite(length)) return linear;
  // Both parts are divided by the length of the real part, which keeps the translation they encode
  // consistent.
  for (int k = 0; k < 4; ++k) real[k] /= length, dual[k] /= length;
  const double x = real[0], y = real[1], z = real[2], w = real[3];
  Matrix4 rotation;
  rotation.at(0, 0) = 1 - 2 * (y * y + z * z), rotation.at(0, 1) = 2 * (x * y - z * w), rotation.at(0, 2) = 2 * (x * z + y * w);
  rotation.at(1, 0) = 2 * (x * y + z * w), rotation.at(1, 1) = 1 - 2 * (x * x + z * z), rotation.at(1, 2) = 2 * (y * z - x * w);
  rotation.at(2, 0) = 2 * (x * z - y * w), rotation.at(2, 1) = 2 * (y * z + x * w), rotation.at(2, 2) = 1 - 2 * (x * x + y * y);
  // Multiplying by the conjugate takes the rotation out of the dual part again; twice its x, y and
  // z is the translation.
  const Quat t = quat_mul(dual, {-x, -y, -z, w});
  Matrix4 dq = multiply(rotation, stretch);
  dq.at(0, 3) = 2 * t[0], dq.at(1, 3) = 2 * t[1], dq.at(2, 3) = 2 * t[2];
  Matrix4 mixed;
  for (int col = 0; col < 4; ++col) {
    // A share of 0.25 moves each entry a quarter of the way from linear to dual quaternion.
    for (int row = 0; row < 3; ++row) mixed.at(row, col) = linear.at(row, col) + share * (dq.at(row, col) - linear.at(row, col));
  }
  return mixed;
}

std::vector<Matrix4> fbx_skin_vertex_matrices(const FbxScene& scene, std::span<const std::uint32_t> skins,
                                              std::span<const FbxNode> nodes, std::size_t vertex_count,
                                              const Matrix4& fallback) {
  const FbxSkinBlend blend(scene, skins, nodes, vertex_count, fallback);
  std::vector<Matrix4> out;
  out.reserve(vertex_count);
  for (std::size_t v = 0; v < vertex_count; ++v) out.push_back(blend.matrix(v));
  return out;
}

namespace {

// Runs body(first, last) over index ranges, through `parallel_for` when one is given and the
// count is large.
template <class Body>
void over_ranges(const detail::ParallelFor& parallel_for, std::size_t count, const Body& body) {
  constexpr std::size_t chunk = 32768;
  // Below 65536 items everything runs as one range on the calling thread. With 70000 items there
  // are three chunks, the last covering 65536 to 70000. The body must allow separate ranges to run
  // at the same time.
  if (!parallel_for || count < 2 * chunk) {
    body(std::size_t{0}, count);
    return;
  }
  parallel_for((count + chunk - 1) / chunk, [&](std::size_t k) { body(k * chunk, std::min(count, (k + 1) * chunk)); });
}

FbxMeshPose deform(const FbxScene& scene, const FbxMesh& mesh, std::span<const FbxNode> nodes, const FbxNode& node,
                   std::span<const double> blend_percent, const detail::ParallelFor& parallel_for) {
  // Written in place in the pose: positions per control point, normals per face corner, so
  // that blend-shape offsets and skinning can move them per vertex.
  FbxMeshPose pose;
  FbxValues<3>& positions = pose.position.values;
  // Works on a copy, so the mesh keeps its undeformed positions.
  positions = mesh.vertex_position.values;
  const std::size_t vertex_count = positions.size();
  FbxValues<3>& normals = pose.normal.values;
  // Identity means that value c already belongs to corner c, so the first num_indices normals can
  // be taken as one block. Otherwise each corner looks its normal up and gets its own copy.
  if (mesh.vertex_normal.identity) {
    const std::vector<double>& flat = mesh.vertex_normal.values.flat();
    normals = FbxValues<3>(std::vector<double>(flat.begin(), flat.begin() + static_cast<std::ptrdiff_t>(3 * mesh.num_indices)));
  } else {
    normals.resize(mesh.num_indices);
    for (std::size_t c = 0; c < mesh.num_indices; ++c) normals.set(c, mesh.vertex_normal.at_corner(c));
  }
  // Channel numbers of each blend deformer in FbxScene::blend_channels.
  std::vector<double> weights;
  for (std::uint32_t b : mesh.blend_deformers) {
    const std::vector<FbxBlendChannel>& channels = scene.blend_shapes[b].channels;
    // The scene's channel list must hold the channels of one deformer next to each other and in
    // the deformer's own order, because the index below is simply the first one plus ch.
    std::size_t first_channel = 0;
    while (first_channel < scene.blend_channels.size() && scene.blend_channels[first_channel].deformer != b) ++first_channel;
    for (std::size_t ch = 0; ch < channels.size(); ++ch) {
      const FbxBlendChannel& channel = channels[ch];
      const std::size_t at = first_channel + ch;
      // The percentages are indexed across the whole scene. A list that is too short, or empty,
      // leaves the channel's own percentage in force.
      const double percent = at < blend_percent.size() ? blend_percent[at] : channel.deform_percent;
      shape_weights(channel, percent, weights);
      for (std::size_t k = 0; k < channel.shapes.size(); ++k) {
        double w = weights[k];
        if (w == 0.0) continue;
        const FbxBlendShape& shape = channel.shapes[k];
        for (std::size_t j = 0; j < shape.vertices.size(); ++j) {
          Vec3 p = positions[shape.vertices[j]];
          // Offsets add to what earlier shapes and channels have already moved, so the effects of
          // all active shapes accumulate.
          for (int a = 0; a < 3; ++a) p[a] += w * shape.position_offsets[j][a];
          positions.set(shape.vertices[j], p);
        }
        if (!shape.normal_offsets.empty()) {
          // The shape lists its offsets by control point while normals are stored by corner. These
          // two tables turn the list into a direct lookup, and are rebuilt for each shape with
          // normal offsets.
          std::vector<char> moved(vertex_count, 0);
          std::vector<Vec3> offset(vertex_count, Vec3{0, 0, 0});
          for (std::size_t j = 0; j < shape.vertices.size(); ++j) {
            moved[shape.vertices[j]] = 1;
            offset[shape.vertices[j]] = shape.normal_offsets[j];
          }
          for (std::size_t c = 0; c < mesh.num_indices; ++c) {
            std::uint32_t v = mesh.vertex_position.indices[c];
            if (!moved[v]) continue;
            Vec3 n = normals[c];
            // All corners of a control point receive the same offset, so differing normals across
            // a hard edge stay different.
            for (int a = 0; a < 3; ++a) n[a] += w * offset[v][a];
            normals.set(c, n);
          }
        }
      }
    }
  }
  if (!mesh.skin_deformers.empty()) {
    // Control points without weights use the node's own geometry_to_world, which puts them in the
    // same space as the skinned ones.
    const FbxSkinBlend blend(scene, mesh.skin_deformers, nodes, vertex_count, node.geometry_to_world);
    // The corners of every control point, packed: first[v] .. first[v + 1] in `corners`.
    const std::vector<std::uint32_t>& index = mesh.vertex_position.indices;
    // For corner indices 0, 1, 1 the counts are 1, 2, 0 and the sums 1, 3, 3. Filling then steps
    // each end back to its start, which leaves 0, 1, 3.
    std::vector<std::uint32_t> first(vertex_count + 1, 0);
    for (std::size_t c = 0; c < mesh.num_indices; ++c) ++first[index[c]];
    for (std::size_t v = 1; v <= vertex_count; ++v) first[v] += first[v - 1];  // the end of each run
    std::vector<std::uint32_t> corners(mesh.num_indices);
    // Running backwards keeps the corners of each control point in ascending order.
    for (std::size_t c = mesh.num_indices; c-- > 0;) corners[--first[index[c]]] = static_cast<std::uint32_t>(c);
    // Each control point's matrix moves its position, and its normal matrix its corners' normals.
    over_ranges(parallel_for, vertex_count, [&](std::size_t begin, std::size_t end) {
      for (std::size_t v = begin; v < end; ++v) {
        // Each corner belongs to exactly one control point, so ranges running at the same time
        // write different positions and different normals and need no lock.
        const Matrix4 m = blend.matrix(v);
        positions.set(v, transform_position(m, positions[v]));
        // A control point that no face uses is still moved, but has no normals and can skip the
        // normal matrix.
        if (first[v] == first[v + 1]) continue;
        // Normals need a matrix of their own: under uneven scaling, the position matrix would tilt
        // them off the surface.
        const Matrix4 n = normal_matrix(m);
        for (std::uint32_t k = first[v]; k < first[v + 1]; ++k) normals.set(corners[k], transform_direction(n, normals[corners[k]]));
      }
    });
    // Skinned results have gone through world matrices, whereas a pose with blend shapes alone
    // stays in geometry space.
    pose.is_local = false;
  }
  // Positions are still shared between corners through the mesh's indices, while normals now have
  // one value per corner and need no index list.
  pose.position.indices = mesh.vertex_position.indices;
  pose.normal.identity = mesh.num_indices > 0;
  return pose;
}

}  // namespace

FbxMeshPose deform_fbx_mesh(const FbxScene& scene, const FbxMesh& mesh, std::span<const FbxNode> nodes,
                            const FbxNode& node, std::span<const double> blend_percent) {
  // The empty parallel_for makes the skinning loop run on the calling thread.
  return deform(scene, mesh, nodes, node, blend_percent, {});
}

namespace detail {

void apply_deformers_at_pose(const FbxScene& scene, FbxMesh& mesh, const FbxNode& node,
                             const ParallelFor& parallel_for) {
  // The empty percentage list selects each channel's own deform_percent, and the scene's own nodes
  // supply the bone matrices.
  FbxMeshPose pose = deform(scene, mesh, scene.nodes, node, {}, parallel_for);
  // Stored beside vertex_position and vertex_normal, which deform reads, so a second call starts
  // from undeformed data again.
  mesh.skinned_position = std::move(pose.position);
  mesh.skinned_normal = std::move(pose.normal);
  mesh.skinned_is_local = pose.is_local;
}

}  // namespace detail
}  // namespace korvaine::fbx
