#include "apps/korvaine/src/document/usd/usd_mesh.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "apps/korvaine/src/document/face_unification.h"
#include "apps/korvaine/src/document/obj_triangulation/obj_triangulation.h"
#include "apps/korvaine/src/document/usd/usd_subsets.h"
#include "apps/korvaine/src/document/usd/usd_transforms.h"

namespace korvaine::document {
namespace {

constexpr float opaque_threshold = 0.9999999f;

// An integer array attribute: nothing when absent, else its values.
base::Result<std::optional<std::vector<std::int32_t>>> read_int_array(const usd::Prim& prim,
                                                                      std::string_view name) {
  std::optional<usd::Value> value = usd_default_value(prim, name);
  if (!value) return std::optional<std::vector<std::int32_t>>();
  auto ints = value->as_int_array();
  if (!ints.ok()) return base::make_error(std::string(name) + " has an unsupported value type");
  return std::optional<std::vector<std::int32_t>>(
      std::vector<std::int32_t>(ints->begin(), ints->end()));
}

base::Result<std::vector<std::int32_t>> required_int_array(const usd::Prim& prim,
                                                           std::string_view name) {
  auto read = read_int_array(prim, name);
  if (!read.ok()) return std::move(read).take_error();
  if (!*read) return base::make_error("has no " + std::string(name));
  return std::move(**read);
}

// The text used by the shared polygon helpers, reworded for this importer.
std::string usd_text(std::string text) {
  for (std::size_t at = text.find("OBJ"); at != std::string::npos; at = text.find("OBJ", at + 3)) {
    text.replace(at, 3, "USD");
  }
  return text;
}

bool is_see_through(const SurfaceMaterial3d& m) {
  if (m.alpha_coverage && m.uses_texture_alpha) return m.transmissive;
  return m.transmissive || m.uses_texture_alpha || m.opacity < opaque_threshold;
}

double determinant3(const usd::Matrix4d& m) {
  return m[0] * (m[5] * m[10] - m[6] * m[9]) - m[1] * (m[4] * m[10] - m[6] * m[8]) +
         m[2] * (m[4] * m[9] - m[5] * m[8]);
}

struct GroupBuilder {
  Mesh3d mesh;
  std::shared_ptr<const UsdUvPrimvar> primvar;
};

base::Result<void> build_mesh(UsdMeshWalk& walk, const usd::Prim& prim,
                              std::span<const usd::Path> subsets, Scene3d& scene) {
  const UsdTraverseInputs& inputs = walk.inputs;
  const std::string path = prim.path().text();

  // 1–3: points at the time code, skinned when the mesh has a binding.
  std::optional<usd::Attribute> points_attribute = prim.attribute("points");
  std::optional<usd::Value> points_value;
  if (points_attribute) points_value = points_attribute->value_at(inputs.time_code);
  if (!points_value || points_value->is_block()) return base::make_error("has no points");
  auto authored = points_value->as_float3_array();
  if (!authored.ok()) return base::make_error("could not read points: " + authored.error());

  // Skinned points replace the authored ones; plain points stay in the reader's buffer until
  // the limits have admitted them.
  bool skinned = false;
  std::vector<std::array<double, 3>> points;
  if (inputs.skin_bindings) {
    auto binding = lookup_mesh_skinning(*inputs.skin_bindings, path, authored->size());
    if (!binding.ok()) return std::move(binding).take_error();
    if (*binding) {
      auto transforms = sample_usd_skeletons(walk.stage, path, **binding, inputs.time_code);
      if (!transforms.ok()) return std::move(transforms).take_error();
      auto moved = skin_usd_points(*authored, **binding, *transforms);
      if (!moved.ok()) return std::move(moved).take_error();
      for (const auto& p : *moved) {
        for (double c : p) {
          if (!(std::fabs(c) <= std::numeric_limits<float>::max())) {
            return base::make_error("skeleton animation produced invalid points for " + path);
          }
        }
      }
      points = std::move(*moved);
      skinned = true;
      if (inputs.skinned_rest) {
        record_skinned_rest_points(
            *inputs.skinned_rest, path,
            std::vector<std::array<float, 3>>(authored->begin(), authored->end()));
      }
    }
  }
  const std::size_t point_count = authored->size();
  const bool finite =
      skinned
          ? std::all_of(points.begin(), points.end(),
                        [](const std::array<double, 3>& p) {
                          return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
                        })
          : std::all_of(authored->begin(), authored->end(), [](const std::array<float, 3>& p) {
              return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
            });
  if (point_count == 0 || !finite) return base::make_error("has no finite points");

  // 4: the running vertex total, before the topology is read.
  if (walk.vertex_total > std::numeric_limits<std::uint64_t>::max() - point_count) {
    return base::make_error("vertex count overflow");
  }
  walk.vertex_total += point_count;
  if (walk.vertex_total > usd_vertex_limit) {
    return base::make_error("vertex count exceeds the safety limit of " +
                            std::to_string(usd_vertex_limit));
  }
  if (!skinned) {
    points.resize(point_count);
    for (std::size_t i = 0; i < point_count; ++i)
      points[i] = {(*authored)[i][0], (*authored)[i][1], (*authored)[i][2]};
  }

  // 5: topology.
  auto counts = required_int_array(prim, "faceVertexCounts");
  if (!counts.ok()) return std::move(counts).take_error();
  auto corners = required_int_array(prim, "faceVertexIndices");
  if (!corners.ok()) return std::move(corners).take_error();
  auto holes_read = read_int_array(prim, "holeIndices");
  if (!holes_read.ok()) return std::move(holes_read).take_error();
  std::unordered_set<std::uint64_t> holes;
  if (*holes_read) {
    for (std::int32_t h : **holes_read) {
      if (h < 0) return base::make_error("holeIndices contains a negative index");
      holes.insert(static_cast<std::uint64_t>(h));
    }
  }

  // 6–7: material groups and their texture-coordinate primvars, each name read once.
  auto grouping = build_usd_material_groups(walk.stage, prim, subsets, counts->size());
  if (!grouping.ok()) return std::move(grouping).take_error();
  std::unordered_map<std::string, std::shared_ptr<const UsdUvPrimvar>> primvars;
  std::vector<GroupBuilder> groups(grouping->groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const std::string& name = grouping->groups[g].primvar;
    auto found = primvars.find(name);
    if (found == primvars.end()) {
      auto read = read_uv_primvar(prim, name);
      if (!read.ok()) return std::move(read).take_error();
      std::shared_ptr<const UsdUvPrimvar> shared;
      if (*read) shared = std::make_shared<const UsdUvPrimvar>(std::move(**read));
      found = primvars.emplace(name, std::move(shared)).first;
    }
    groups[g].primvar = found->second;
  }

  // 8–9: the world matrix (identity for skinned points) and the winding.
  auto world = evaluate_world_transform(walk.stage, prim, inputs.time_code);
  if (!world.ok()) return std::move(world).take_error();
  const usd::Matrix4d in_use = skinned ? usd::identity_matrix() : *world;
  if (!std::all_of(in_use.begin(), in_use.end(), [](double v) { return std::isfinite(v); })) {
    return base::make_error("contains a non-finite transform");
  }
  std::string orientation = "rightHanded";
  if (std::optional<usd::Value> value = usd_default_value(prim, "orientation")) {
    auto text = value->as_text();
    if (!text.ok()) return base::make_error("could not read orientation: " + text.error());
    orientation = std::string(*text);
  }
  if (orientation != "rightHanded" && orientation != "leftHanded") {
    return base::make_error("could not read orientation: unknown orientation \"" + orientation +
                            "\"");
  }
  bool double_sided = false;
  if (std::optional<usd::Value> value = usd_default_value(prim, "doubleSided")) {
    auto flag = value->as_bool();
    if (!flag.ok()) return base::make_error("could not read doubleSided: " + flag.error());
    double_sided = *flag;
  }
  const bool reversed = (orientation == "leftHanded") != (determinant3(in_use) < 0.0);

  // 10: local and world point lists, up-axis mapped.
  std::vector<double> local(points.size() * 3), placed(points.size() * 3);
  for (std::size_t i = 0; i < points.size(); ++i) {
    const std::array<double, 3> l = map_up_axis(points[i], walk.y_up);
    std::array<double, 3> w = usd::transform_point(in_use, points[i]);
    for (double& c : w) c = static_cast<float>(c);
    w = map_up_axis(w, walk.y_up);
    for (int c = 0; c < 3; ++c) {
      local[i * 3 + c] = l[c];
      placed[i * 3 + c] = w[c];
    }
  }

  // 11–12: the face loop.
  std::uint64_t offset = 0;
  std::vector<std::uint32_t> face_points, face_values;
  for (std::size_t face = 0; face < counts->size(); ++face) {
    const std::int32_t c = (*counts)[face];
    if (c < 0) return base::make_error("faceVertexCounts contains a negative count");
    const std::uint64_t start = offset;
    offset += static_cast<std::uint64_t>(c);
    if (offset > corners->size())
      return base::make_error("faceVertexCounts exceeds faceVertexIndices");
    if (c < 3 || holes.contains(face)) continue;
    const std::uint64_t g = grouping->face_groups[face];
    if (g >= groups.size()) return base::make_error("face has an invalid material group");
    GroupBuilder& group = groups[g];
    group.mesh.face_arities.push_back(static_cast<std::uint32_t>(c));
    face_points.clear();
    face_values.clear();
    for (std::uint64_t k = 0; k < static_cast<std::uint64_t>(c); ++k) {
      const std::int32_t point = (*corners)[start + k];
      if (point < 0) return base::make_error("face contains a negative vertex index");
      if (static_cast<std::uint64_t>(point) >= point_count) {
        return base::make_error("face contains an out-of-range vertex index");
      }
      face_points.push_back(static_cast<std::uint32_t>(point));
      if (group.primvar) {
        auto value = resolve_primvar_element(*group.primvar, face, start + k, point);
        if (!value.ok()) return std::move(value).take_error();
        face_values.push_back(*value);
      }
    }
    if (reversed) {
      std::reverse(face_points.begin(), face_points.end());
      std::reverse(face_values.begin(), face_values.end());
    }
    group.mesh.indices.insert(group.mesh.indices.end(), face_points.begin(), face_points.end());
    group.mesh.texcoord_indices.insert(group.mesh.texcoord_indices.end(), face_values.begin(),
                                       face_values.end());
  }
  if (offset != corners->size())
    return base::make_error("faceVertexIndices contains unused corners");

  // 13: what rigid animation needs of this prim.
  bool transform_animated = false;
  std::optional<std::pair<std::string, double>> pop_in;
  if (inputs.rigid_parts) {
    auto animated = transform_might_be_animated(walk.stage, prim.path());
    if (!animated.ok()) return std::move(animated).take_error();
    transform_animated = *animated;
    pop_in = find_scale_pop_in(walk.stage, prim.path());
  }

  // 14: one scene mesh per group that has faces.
  for (std::size_t g = 0; g < groups.size(); ++g) {
    GroupBuilder& group = groups[g];
    if (group.mesh.indices.empty()) continue;
    const SurfaceMaterial3d& material = grouping->groups[g].surface;
    const bool see_through = is_see_through(material);
    if (see_through && transform_animated && inputs.rigid_parts)
      inputs.rigid_parts->transforms_suffice = false;
    Mesh3d& mesh = group.mesh;
    MeshTransform transform;
    if (inputs.rigid_parts && !see_through) {
      mesh.positions = local;
      transform = usd_mesh_transform(*world, walk.y_up);
    } else {
      mesh.positions = placed;
    }
    if (group.primvar) {
      mesh.texcoords.reserve(group.primvar->values.size() * 2);
      for (const auto& uv : group.primvar->values) {
        mesh.texcoords.push_back(uv[0]);
        mesh.texcoords.push_back(1.0 - static_cast<double>(uv[1]));
      }
    }
    auto triangulated = triangulate_obj_polygon(mesh);
    if (!triangulated.ok()) return base::make_error(usd_text(triangulated.error()));
    if (*triangulated > 0 && inputs.diagnostics) {
      inputs.diagnostics->push_back(untriangulated_faces_text("USD mesh " + path, *triangulated));
    }
    std::vector<std::uint32_t> point_map;
    if (skinned && inputs.skinned_rest) {
      auto unified = unify_face_indices(mesh);
      if (!unified.ok()) return base::make_error(usd_text(unified.error()));
      point_map = std::move(*unified);
    } else if (std::optional<std::string> error = unify_face_indices_or_error(mesh)) {
      return base::make_error(usd_text(*error));
    }
    mesh.face_arities.clear();
    const std::uint64_t triangles = mesh.indices.size() / 3;
    if (walk.triangle_total > std::numeric_limits<std::uint64_t>::max() - triangles) {
      return base::make_error("triangle count overflow");
    }
    walk.triangle_total += triangles;
    if (walk.triangle_total > usd_triangle_limit) {
      return base::make_error("triangle count exceeds the safety limit of " +
                              std::to_string(usd_triangle_limit));
    }
    if (inputs.rigid_parts) {
      RigidPartRecord record;
      if (!see_through) {
        record.part_path = path;
        record.pop_in = pop_in;
      }
      const double inf = std::numeric_limits<double>::infinity();
      record.bounds_min = {inf, inf, inf};
      record.bounds_max = {-inf, -inf, -inf};
      for (std::size_t i = 0; i + 2 < mesh.positions.size(); i += 3) {
        for (int c = 0; c < 3; ++c) {
          record.bounds_min[c] = std::fmin(record.bounds_min[c], mesh.positions[i + c]);
          record.bounds_max[c] = std::fmax(record.bounds_max[c], mesh.positions[i + c]);
        }
      }
      inputs.rigid_parts->records.push_back(std::move(record));
      scene.mesh_transforms.push_back(transform);
    }
    if (skinned && inputs.skinned_rest) {
      auto registered = register_skinned_frame_source(
          *inputs.skinned_rest, path, static_cast<std::uint32_t>(scene.meshes.size()),
          std::move(point_map), mesh.indices);
      if (!registered.ok()) return std::move(registered).take_error();
    }
    mesh.material = clone_surface_material(material);
    mesh.double_sided = double_sided;
    scene.push_mesh(std::move(mesh));
  }
  return {};
}

}  // namespace

base::Result<void> build_usd_mesh(UsdMeshWalk& walk, const usd::Prim& mesh,
                                  std::span<const usd::Path> subsets, Scene3d& scene) {
  auto built = build_mesh(walk, mesh, subsets, scene);
  if (!built.ok()) return base::make_error("USD mesh " + mesh.path().text() + ": " + built.error());
  return {};
}

base::Result<std::optional<UsdUvPrimvar>> read_uv_primvar(const usd::Prim& mesh,
                                                          std::string_view name) {
  const std::string attribute_name = "primvars:" + std::string(name);
  std::optional<usd::Attribute> attribute = mesh.attribute(attribute_name);
  if (!attribute) return std::optional<UsdUvPrimvar>();
  std::optional<usd::Value> value = attribute->value();
  if (!value || value->is_block()) return std::optional<UsdUvPrimvar>();
  auto pairs = value->as_float2_array();
  if (!pairs.ok()) return base::make_error(attribute_name + " has an unsupported value type");
  UsdUvPrimvar primvar;
  primvar.name = attribute_name;
  primvar.values.assign(pairs->begin(), pairs->end());
  for (const auto& uv : primvar.values) {
    if (!std::isfinite(uv[0]) || !std::isfinite(uv[1])) {
      return base::make_error(attribute_name + " contains non-finite coordinates");
    }
  }
  auto indices = read_int_array(mesh, attribute_name + ":indices");
  if (!indices.ok()) return std::move(indices).take_error();
  primvar.indices = std::move(*indices);
  if (std::optional<usd::Value> interpolation = attribute->metadata("interpolation")) {
    auto text = interpolation->as_text();
    if (!text.ok())
      return base::make_error("could not read " + attribute_name +
                              " interpolation: " + text.error());
    primvar.interpolation = std::string(*text);
  }
  return std::optional<UsdUvPrimvar>(std::move(primvar));
}

base::Result<std::uint32_t> resolve_primvar_element(const UsdUvPrimvar& primvar, std::uint64_t face,
                                                    std::uint64_t corner, std::int64_t point) {
  const std::string& interpolation = primvar.interpolation;
  std::uint64_t element = 0;
  if (interpolation == "vertex" || interpolation == "varying") {
    if (point < 0) return base::make_error(primvar.name + " references a negative vertex index");
    element = static_cast<std::uint64_t>(point);
  } else if (interpolation == "uniform") {
    element = face;
  } else if (interpolation == "constant") {
    element = 0;
  } else if (interpolation == "faceVarying") {
    element = corner;
  } else {
    return base::make_error(primvar.name + " uses unsupported " + interpolation + " interpolation");
  }
  std::uint64_t value_index = element;
  if (primvar.indices && !primvar.indices->empty()) {
    if (element >= primvar.indices->size()) {
      return base::make_error(primvar.name + ":indices is shorter than its interpolation requires");
    }
    const std::int32_t entry = (*primvar.indices)[element];
    if (entry < 0) return base::make_error(primvar.name + ":indices contains a negative index");
    value_index = static_cast<std::uint64_t>(entry);
  }
  if (value_index >= primvar.values.size()) {
    return base::make_error(primvar.name + " contains an out-of-range value index");
  }
  if (value_index > std::numeric_limits<std::uint32_t>::max())
    return base::make_error(primvar.name + " index exceeds u32");
  return static_cast<std::uint32_t>(value_index);
}

std::optional<std::pair<std::string, double>> find_scale_pop_in(const usd::Stage& stage,
                                                                const usd::Path& mesh) {
  auto near = [](double v, double target) { return std::fabs(v - target) <= 1e-6; };
  auto steps = [&](const usd::Value& value, double target) {
    const usd::ValueType* type = value.type();
    if (type == nullptr || value.is_array() || type->base_name != "float3") return false;
    for (std::size_t c = 0; c < 3; ++c) {
      if (!near(value.component(0, c), target)) return false;
    }
    return true;
  };
  for (const usd::Path& path : mesh.ancestors()) {
    std::optional<usd::Prim> prim = stage.prim_at(path);
    if (!prim) continue;
    for (const usd::Attribute& attribute : prim->authored_attributes()) {
      if (!attribute.path().text().ends_with(".xformOp:scale")) continue;
      const std::vector<usd::TimeSample> samples = attribute.time_samples();
      if (samples.size() != 2 || !(samples[0].time < samples[1].time)) continue;
      if (steps(samples[0].value, 0.0) && steps(samples[1].value, 1.0)) {
        return std::pair<std::string, double>(path.parent().text(), samples[1].time);
      }
    }
  }
  return std::nullopt;
}

}  // namespace korvaine::document
