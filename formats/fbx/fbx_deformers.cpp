#include <cmath>

#include "formats/fbx/fbx_geometry.h"
#include "formats/fbx/fbx_scene_build_internal.h"

namespace korvaine::fbx::detail {

namespace {

// Weight of every shape of a channel at `percent`: between two neighbouring full weights the
// two shapes blend linearly; below the first the first scales from zero; past the last the
// last extrapolates.
void shape_weights(const FbxBlendChannel& channel, std::vector<double>& out) {
  out.assign(channel.shapes.size(), 0.0);
  double p = channel.deform_percent;
  if (channel.shapes.empty() || p == 0.0) return;
  double previous = 0.0;
  for (std::size_t k = 0; k < channel.shapes.size(); ++k) {
    double full = channel.shapes[k].full_weight;
    bool last = k + 1 == channel.shapes.size();
    if (p <= full || last) {
      double span = full - previous;
      double w = span > 0 ? (p - previous) / span : 1.0;
      out[k] = w;
      if (k > 0) out[k - 1] = 1.0 - w;
      return;
    }
    previous = full;
  }
}

}  // namespace

void apply_deformers_at_pose(const FbxScene& scene, FbxMesh& mesh, const FbxNode& node) {
  std::vector<Vec3> positions(mesh.vertex_position.values.size());
  for (std::size_t v = 0; v < positions.size(); ++v) positions[v] = mesh.vertex_position.values[v];
  // Normals per face corner, so that blend-shape offsets and skinning can move them per vertex.
  std::vector<Vec3> normals(mesh.num_indices);
  for (std::size_t c = 0; c < mesh.num_indices; ++c) {
    normals[c] = mesh.vertex_normal.at_corner(c);
  }
  std::vector<double> weights;
  for (std::uint32_t b : mesh.blend_deformers) {
    for (const FbxBlendChannel& channel : scene.blend_shapes[b].channels) {
      shape_weights(channel, weights);
      for (std::size_t k = 0; k < channel.shapes.size(); ++k) {
        double w = weights[k] / 1.0;
        if (w == 0.0) continue;
        const FbxBlendShape& shape = channel.shapes[k];
        for (std::size_t j = 0; j < shape.vertices.size(); ++j) {
          Vec3& p = positions[shape.vertices[j]];
          for (int a = 0; a < 3; ++a) p[a] += w * shape.position_offsets[j][a];
        }
        if (!shape.normal_offsets.empty()) {
          std::vector<char> moved(positions.size(), 0);
          std::vector<Vec3> offset(positions.size(), Vec3{0, 0, 0});
          for (std::size_t j = 0; j < shape.vertices.size(); ++j) {
            moved[shape.vertices[j]] = 1;
            offset[shape.vertices[j]] = shape.normal_offsets[j];
          }
          for (std::size_t c = 0; c < mesh.num_indices; ++c) {
            std::uint32_t v = mesh.vertex_position.indices[c];
            if (!moved[v]) continue;
            for (int a = 0; a < 3; ++a) normals[c][a] += w * offset[v][a];
          }
        }
      }
    }
  }
  bool skinned = false;
  if (!mesh.skin_deformers.empty()) {
    // Linear blend of the cluster matrices, weights normalised per vertex; vertices no cluster
    // moves stay where the node places them.
    std::vector<std::array<double, 12>> blend(positions.size());
    std::vector<double> total(positions.size(), 0.0);
    for (auto& m : blend) m.fill(0.0);
    for (std::uint32_t s : mesh.skin_deformers) {
      for (const FbxSkinCluster& cluster : scene.skins[s].clusters) {
        Matrix4 m = multiply(scene.nodes[cluster.bone_node].node_to_world, cluster.geometry_to_bone);
        for (std::size_t k = 0; k < cluster.vertices.size(); ++k) {
          double w = cluster.weights[k];
          if (w == 0.0) continue;
          auto& b = blend[cluster.vertices[k]];
          for (int col = 0; col < 4; ++col) {
            for (int row = 0; row < 3; ++row) b[col * 3 + row] += w * m.at(row, col);
          }
          total[cluster.vertices[k]] += w;
        }
      }
    }
    std::vector<Matrix4> vertex_matrix(positions.size());
    for (std::size_t v = 0; v < positions.size(); ++v) {
      Matrix4 m;
      if (total[v] != 0.0 && std::isfinite(total[v])) {
        for (int col = 0; col < 4; ++col) {
          for (int row = 0; row < 3; ++row) m.at(row, col) = blend[v][col * 3 + row] / total[v];
        }
      } else {
        m = node.geometry_to_world;
      }
      vertex_matrix[v] = m;
    }
    for (std::size_t c = 0; c < mesh.num_indices; ++c) {
      normals[c] = transform_direction(normal_matrix(vertex_matrix[mesh.vertex_position.indices[c]]), normals[c]);
    }
    for (std::size_t v = 0; v < positions.size(); ++v) positions[v] = transform_position(vertex_matrix[v], positions[v]);
    skinned = true;
  }
  mesh.skinned_position.values.resize(positions.size());
  for (std::size_t v = 0; v < positions.size(); ++v) mesh.skinned_position.values.set(v, positions[v]);
  mesh.skinned_position.indices = mesh.vertex_position.indices;
  mesh.skinned_normal.values.resize(normals.size());
  for (std::size_t c = 0; c < normals.size(); ++c) mesh.skinned_normal.values.set(c, normals[c]);
  mesh.skinned_normal.identity = mesh.num_indices > 0;
  mesh.skinned_is_local = !skinned;
}

}  // namespace korvaine::fbx::detail
