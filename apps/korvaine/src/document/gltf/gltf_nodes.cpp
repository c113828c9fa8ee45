// Node traversal: world transforms, punctual lights and EXT_mesh_gpu_instancing.
#include <algorithm>
#include <cmath>

#include "apps/korvaine/src/document/gltf/gltf_convert.h"
#include "apps/korvaine/src/document/gltf/gltf_placement.h"

namespace korvaine::document {
namespace {

using base::make_error;
constexpr float epsilon = 1.1920929e-7f;

Mat4 rotation_matrix(const std::array<float, 4>& q) {
  float x = q[0], y = q[1], z = q[2], w = q[3];
  return Mat4{1 - 2 * (y * y + z * z), 2 * (x * y + z * w),     2 * (x * z - y * w),     0,
              2 * (x * y - z * w),     1 - 2 * (x * x + z * z), 2 * (y * z + x * w),     0,
              2 * (x * z + y * w),     2 * (y * z - x * w),     1 - 2 * (x * x + y * y), 0,
              0,                       0,                       0,                       1};
}

Mat4 compose_trs(const std::array<float, 3>& t, const std::array<float, 4>& q,
                 const std::array<float, 3>& s) {
  Mat4 m = rotation_matrix(q);
  for (int c = 0; c < 3; ++c) {
    for (int r = 0; r < 3; ++r) m[4 * c + r] *= s[c];
  }
  m[12] = t[0];
  m[13] = t[1];
  m[14] = t[2];
  return m;
}

Mat4 local_matrix(const gltf::Document& document, std::uint32_t index,
                  const std::vector<NodePose>* poses) {
  if (poses) return trs_to_matrix((*poses)[index]);
  const gltf::Node& node = document.nodes[index];
  if (node.matrix) return *node.matrix;
  return compose_trs(node.translation, node.rotation, node.scale);
}


std::array<float, 4> transform_point(const Mat4& m, float x, float y, float z) {
  std::array<float, 4> out{};
  for (int r = 0; r < 4; ++r) out[r] = m[r] * x + m[4 + r] * y + m[8 + r] * z + m[12 + r];
  return out;
}

base::Result<void> add_light(const gltf::Light& light, const Mat4& world, Scene3d& scene) {
  if (scene.lights.size() >= max_scene_lights) {
    return make_error("glTF scene exceeds " + std::to_string(max_scene_lights) +
                      " punctual lights");
  }
  auto p = transform_point(world, 0, 0, 0);
  auto q = transform_point(world, 0, 0, -1);
  std::array<float, 3> d{q[0] - p[0], q[1] - p[1], q[2] - p[2]};
  float length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  Vec3f direction{0, 0, 1};
  if (std::isfinite(length) && length > epsilon) {
    direction = {d[0] / length, -d[2] / length, d[1] / length};
  }
  auto non_negative = [](float v) { return std::isfinite(v) && !(v < 0); };
  bool valid = std::all_of(light.color.begin(), light.color.end(), non_negative) &&
               non_negative(light.intensity) &&
               (!light.range || (std::isfinite(*light.range) && *light.range > 0)) &&
               std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
  if (!valid) return make_error("glTF punctual light contains invalid parameters");
  SceneLight out;
  out.has_range = light.range ? 1 : 0;
  out.range = light.range.value_or(0);
  out.kind.type = static_cast<LightType3d>(light.kind);
  out.kind.inner_cone_angle = light.inner_cone_angle;
  out.kind.outer_cone_angle = light.outer_cone_angle;
  out.color = light.color;
  out.intensity = light.intensity;
  out.position = {p[0], -p[2], p[1]};
  out.direction = direction;
  scene.lights.push_back(out);
  return {};
}

bool is_gpu_instanceable(const gltf::Primitive& primitive, const gltf::Document& document,
                         const Scene3d& scene) {
  SurfaceMaterial3d material = convert_gltf_material(primitive.material, document, scene.textures);
  bool alpha_ok = (material.alpha_coverage && material.uses_texture_alpha) ||
                  (!material.uses_texture_alpha && !(material.opacity < 1 - epsilon));
  bool blend = primitive.material &&
               document.materials[*primitive.material].alpha_mode == gltf::AlphaMode::blend;
  bool triangles = primitive.mode == gltf::PrimitiveMode::triangles ||
                   primitive.mode == gltf::PrimitiveMode::triangle_strip ||
                   primitive.mode == gltf::PrimitiveMode::triangle_fan;
  return !material.transmissive && alpha_ok && !blend && triangles;
}

void reverse_winding(Mesh3d& mesh) {
  for (std::size_t i = 0; i + 2 < mesh.indices.size(); i += 3) {
    std::swap(mesh.indices[i + 1], mesh.indices[i + 2]);
  }
}

}  // namespace

Mat4 mat4_mul(const Mat4& a, const Mat4& b) {
  Mat4 out{};
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 4; ++r) {
      float sum = 0;
      for (int k = 0; k < 4; ++k) sum += a[4 * k + r] * b[4 * c + k];
      out[4 * c + r] = sum;
    }
  }
  return out;
}

Mat4 trs_to_matrix(const NodePose& pose) {
  const auto& q = pose.rotation;
  float length = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  std::array<float, 4> rotation{0, 0, 0, 1};
  if (std::isfinite(length) && length > epsilon) {
    rotation = {q[0] / length, q[1] / length, q[2] / length, q[3] / length};
  }
  return compose_trs(pose.translation, rotation, pose.scale);
}

float determinant3(const Mat4& a) {
  return a[0] * (a[5] * a[10] - a[9] * a[6]) - a[4] * (a[1] * a[10] - a[9] * a[2]) +
         a[8] * (a[1] * a[6] - a[5] * a[2]);
}

void compute_gltf_world_matrices(const gltf::Document& document, std::uint32_t index,
                                 const Mat4& parent, const std::vector<NodePose>* poses,
                                 std::vector<Mat4>& out) {
  Mat4 world = mat4_mul(parent, local_matrix(document, index, poses));
  out[index] = world;
  for (std::uint32_t child : document.nodes[index].children) {
    compute_gltf_world_matrices(document, child, world, poses, out);
  }
}

std::vector<Mat4> node_world_matrices(const gltf::Document& document, const gltf::Scene& scene,
                                      const std::vector<NodePose>* poses) {
  std::vector<Mat4> out(document.nodes.size(), identity_mat4);
  for (std::uint32_t root : scene.nodes) compute_gltf_world_matrices(document, root, identity_mat4, poses, out);
  return out;
}

std::vector<float> node_morph_weights(const gltf::Document& document, const gltf::Node& node) {
  if (node.weights) return *node.weights;
  if (node.mesh) return document.meshes[*node.mesh].weights;
  return {};
}

bool uses_gpu_instancing(const gltf::Document& document) {
  return std::any_of(document.nodes.begin(), document.nodes.end(),
                     [](const gltf::Node& n) { return n.gpu_instancing.has_value(); });
}

base::Result<std::optional<std::vector<Mat4>>> read_gltf_instancing(
    const gltf::Node& node, const gltf::Document& document, const gltf::BufferData& buffers) {
  if (!node.gpu_instancing) return std::optional<std::vector<Mat4>>();
  if (!node.mesh || node.skin) return make_error("glTF instancing requires a mesh without a skin");
  const gltf::GpuInstancing& instancing = *node.gpu_instancing;
  if (!instancing.has_attributes) return make_error("glTF instancing has no attributes object");
  if (instancing.attributes.empty()) return make_error("glTF instancing has no attributes");

  std::optional<std::uint64_t> count;
  std::vector<float> translations, rotations, scales;
  // The attributes come in byte order of their names, the order their problems are reported in.
  for (const gltf::InstancingAttribute& attribute : instancing.attributes) {
    if (!attribute.is_index) return make_error("glTF instancing has an invalid accessor index");
    if (!attribute.accessor) return make_error("glTF instancing accessor is out of range");
    const gltf::Accessor& accessor = document.accessors[*attribute.accessor];
    if (accessor.count < 1 || accessor.count > gltf_instance_limit) {
      return make_error("glTF instancing count exceeds the safety limit");
    }
    if (!count) count = accessor.count;
    if (*count != accessor.count) return make_error("glTF instancing attribute counts do not match");
    const std::string& name = attribute.name;
    std::uint32_t index32 = *attribute.accessor;
    if (name == "TRANSLATION" || name == "SCALE") {
      if (accessor.type != gltf::AccessorType::vec3 ||
          accessor.component_type != gltf::ComponentType::f32) {
        return make_error("glTF instancing " + name + " must be a float VEC3");
      }
      auto values = gltf::read_accessor_f32(document, buffers, index32);
      if (!values) return make_error("glTF instancing VEC3 data is incomplete");
      (name == "TRANSLATION" ? translations : scales) = std::move(*values);
    } else if (name == "ROTATION") {
      if (accessor.type != gltf::AccessorType::vec4) {
        return make_error("glTF instancing ROTATION must be a VEC4");
      }
      using gltf::ComponentType;
      bool supported = accessor.component_type == ComponentType::f32 ||
                       (accessor.normalized && (accessor.component_type == ComponentType::i8 ||
                                                accessor.component_type == ComponentType::u8 ||
                                                accessor.component_type == ComponentType::i16 ||
                                                accessor.component_type == ComponentType::u16));
      if (!supported) return make_error("glTF instancing ROTATION has an unsupported component type");
      auto values = gltf::read_accessor_f32(document, buffers, index32);
      if (!values) return make_error("glTF instancing ROTATION data is incomplete");
      rotations = std::move(*values);
    }
  }
  std::vector<Mat4> matrices;
  matrices.reserve(static_cast<std::size_t>(*count));
  for (std::size_t j = 0; j < *count; ++j) {
    NodePose pose;
    if (!translations.empty()) pose.translation = {translations[3 * j], translations[3 * j + 1], translations[3 * j + 2]};
    if (!rotations.empty()) pose.rotation = {rotations[4 * j], rotations[4 * j + 1], rotations[4 * j + 2], rotations[4 * j + 3]};
    if (!scales.empty()) pose.scale = {scales[3 * j], scales[3 * j + 1], scales[3 * j + 2]};
    bool finite = std::all_of(pose.translation.begin(), pose.translation.end(), [](float v) { return std::isfinite(v); }) &&
                  std::all_of(pose.rotation.begin(), pose.rotation.end(), [](float v) { return std::isfinite(v); }) &&
                  std::all_of(pose.scale.begin(), pose.scale.end(), [](float v) { return std::isfinite(v); });
    if (!finite) return make_error("glTF instancing contains a non-finite transform");
    matrices.push_back(trs_to_matrix(pose));
  }
  return std::optional<std::vector<Mat4>>(std::move(matrices));
}

base::Result<void> walk_gltf_nodes(GltfConversion& conversion, std::uint32_t index,
                                   const Mat4& parent) {
  const gltf::Document& document = conversion.document;
  const std::vector<NodePose>* poses = conversion.poses;
  Scene3d& scene = conversion.scene;
  GltfImportTotals& totals = conversion.totals;
  const gltf::Node& node = document.nodes[index];
  Mat4 world = mat4_mul(parent, local_matrix(document, index, poses));
  if (!std::all_of(world.begin(), world.end(), [](float v) { return std::isfinite(v); })) {
    return make_error("glTF node contains a non-finite transform");
  }
  if (node.light) {
    if (auto added = add_light(document.lights[*node.light], world, scene); !added) return added;
  }
  if (node.mesh) {
    auto instances = read_gltf_instancing(node, document, conversion.buffers);
    if (!instances) return std::move(instances).take_error();
    if (*instances) {
      std::uint64_t n = (*instances)->size();
      if (__builtin_add_overflow(totals.instances, n, &totals.instances)) {
        return make_error("glTF instance count overflow");
      }
      if (totals.instances > gltf_instance_limit) {
        return make_error("glTF scene exceeds " + std::to_string(gltf_instance_limit) +
                          " instances");
      }
    }
    std::vector<float> weights = poses ? (*poses)[index].weights : node_morph_weights(document, node);
    for (const gltf::Primitive& primitive : document.meshes[*node.mesh].primitives) {
      auto convert = [&](const Mat4& transform) {
        return convert_gltf_primitive(conversion, primitive, weights, node.skin, transform);
      };
      if (!*instances) {
        if (auto done = convert(world); !done) return done;
        continue;
      }
      const std::vector<Mat4>& list = **instances;
      if (is_gpu_instanceable(primitive, document, scene)) {
        for (bool mirrored : {false, true}) {
          std::vector<MeshTransform> members;
          for (const Mat4& instance : list) {
            if (auto t = gltf_instance_transform(world, instance, mirrored)) {
              members.push_back(*t);
            }
          }
          if (members.empty()) continue;
          std::size_t before = scene.meshes.size();
          if (auto done = convert(identity_mat4); !done) return done;
          if (scene.meshes.size() > before) {
            if (mirrored) reverse_winding(scene.meshes.back());
            scene.instance_transforms.back() = std::move(members);
          }
        }
      } else {
        for (const Mat4& instance : list) {
          if (auto done = convert(mat4_mul(world, instance)); !done) return done;
        }
      }
    }
  }
  for (std::uint32_t child : node.children) {
    auto done = walk_gltf_nodes(conversion, child, world);
    if (!done) return done;
  }
  return {};
}

}  // namespace korvaine::document
