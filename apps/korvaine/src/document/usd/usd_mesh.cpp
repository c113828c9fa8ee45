/*
 * Turns one mesh prim into scene meshes, one for each material group that ends up with faces.
 * `build_mesh` threads a `MeshBuild` through the steps in a fixed order, because later steps read
 * what earlier ones stored: points, topology, material groups, placement, faces, then one push per
 * group. The walk's vertex and triangle totals run on across meshes, so the limits apply to the
 * whole walk. Opaque groups can keep local points plus a transform when rigid parts are recorded;
 * otherwise the world placement is baked into the positions. Errors inside are sentence fragments,
 * which `build_usd_mesh` completes with the prim path.
 */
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
#include "libs/base/f32_rounding.h"

namespace korvaine::document {
namespace {

// Opacity at or above this counts as opaque, so a value that rounding left a hair under 1 does not
// make a mesh see-through.
constexpr float opaque_threshold = 0.9999999f;

// An integer array attribute: nothing when absent, else its values.
base::Result<std::optional<std::vector<std::int32_t>>> read_int_array(const usd::Prim& prim,
                                                                      std::string_view name) {
  std::optional<usd::Value> value = usd_default_value(prim, name);
  if (!value) return std::optional<std::vector<std::int32_t>>();
  auto ints = value->as_int_array();
  if (!ints.ok()) return base::make_error(std::string(name) + " has an unsupported value type");
  // The elements are copied into an owned vector because `value` ends with this function.
  return std::optional<std::vector<std::int32_t>>(
      std::vector<std::int32_t>(ints->begin(), ints->end()));
}

// Turns absence into an error, while an array that is present but empty still passes. The message
// starts with "has no" because the prim path is put in front of it later.
base::Result<std::vector<std::int32_t>> required_int_array(const usd::Prim& prim,
                                                           std::string_view name) {
  auto read = read_int_array(prim, name);
  if (!read.ok()) return std::move(read).take_error();
  if (!*read) return base::make_error("has no " + std::string(name));
  return std::move(**read);
}

// The text used by the shared polygon helpers, reworded for this importer.
std::string usd_text(std::string text) {
  // The search resumes after the three characters just written, and both words have the same
  // length, so each hit is visited once and the loop ends.
  for (std::size_t at = text.find("OBJ"); at != std::string::npos; at = text.find("OBJ", at + 3)) {
    text.replace(at, 3, "USD");
  }
  return text;
}

// When texture alpha acts as coverage, the opacity is ignored and transmission alone decides. A
// non-transmissive material with opacity 0.5 and texture alpha is therefore opaque with
// `alpha_coverage` set, and see-through without it.
bool is_see_through(const SurfaceMaterial3d& m) {
  if (m.alpha_coverage && m.uses_texture_alpha) return m.transmissive;
  return m.transmissive || m.uses_texture_alpha || m.opacity < opaque_threshold;
}

// Determinant of the upper-left 3x3 block; the translation plays no part. The caller needs just
// the sign, which is negative when the matrix mirrors.
double determinant3(const usd::Matrix4d& m) {
  return m[0] * (m[5] * m[10] - m[6] * m[9]) - m[1] * (m[4] * m[10] - m[6] * m[8]) +
         m[2] * (m[4] * m[9] - m[5] * m[8]);
}

// A group's output while it grows: `collect_faces` fills the index lists and face arities, and
// `push_group_mesh` adds positions and texture coordinates later. `primvar` is null when the mesh
// lacks the named primvar, and groups that name the same one share it.
struct GroupBuilder {
  Mesh3d mesh;
  std::shared_ptr<const UsdUvPrimvar> primvar;
};

// What one mesh build carries from step to step.
struct MeshBuild {
  UsdMeshWalk& walk;
  const usd::Prim& prim;
  const UsdTraverseInputs& inputs;
  std::string path;
  // Skinned points replace the authored ones; plain points stay in the reader's value until
  // the limits have admitted them.
  std::optional<usd::Value> points_value;
  // A view into `points_value`, so that value must stay in place for as long as this is read.
  std::span<const std::array<float, 3>> authored;
  bool skinned = false;
  // Filled by `skin_points` or, for a plain mesh, by `widen_authored_points`; empty until then.
  std::vector<std::array<double, 3>> points;
  std::size_t point_count = 0;
  std::vector<std::int32_t> counts;
  std::vector<std::int32_t> corners;
  // Face numbers to leave out. A set makes duplicates harmless, and a number past the last face
  // matches nothing.
  std::unordered_set<std::uint64_t> holes;
  UsdMaterialGroups grouping;
  std::vector<GroupBuilder> groups;
  usd::Matrix4d world{};
  usd::Matrix4d in_use{};  // identity for skinned points
  bool double_sided = false;
  // True when each face's corner order must be flipped; set in `read_placement` and used in
  // `collect_faces`.
  bool reversed = false;
  std::vector<double> local;   // up-axis mapped, before the world matrix
  std::vector<double> placed;  // up-axis mapped, after it
  bool transform_animated = false;
  std::optional<std::pair<std::string, double>> pop_in;
};

// Replaces the authored points by skinned ones when the mesh has a binding.
base::Result<void> skin_points(MeshBuild& build) {
  // Without bindings, here or for this mesh below, `skinned` stays false and the authored points
  // are used.
  if (!build.inputs.skin_bindings) return {};
  auto binding =
      lookup_mesh_skinning(*build.inputs.skin_bindings, build.path, build.authored.size());
  if (!binding.ok()) return std::move(binding).take_error();
  if (!*binding) return {};
  auto transforms =
      sample_usd_skeletons(build.walk.stage, build.path, **binding, build.inputs.time_code);
  if (!transforms.ok()) return std::move(transforms).take_error();
  auto moved = skin_usd_points(build.authored, **binding, *transforms);
  if (!moved.ok()) return std::move(moved).take_error();
  for (const auto& p : *moved) {
    for (double c : p) {
      // The negated comparison also rejects NaN, which a plain "greater than" would let through.
      // The bound is the largest float because `place_points` later rounds coordinates to single
      // precision.
      if (!(std::fabs(c) <= std::numeric_limits<float>::max())) {
        return base::make_error("skeleton animation produced invalid points for " + build.path);
      }
    }
  }
  build.points = std::move(*moved);
  build.skinned = true;
  // The authored points are recorded, not the moved ones, as the rest pose from which other frames
  // can be skinned.
  if (build.inputs.skinned_rest) {
    record_skinned_rest_points(
        *build.inputs.skinned_rest, build.path,
        std::vector<std::array<float, 3>>(build.authored.begin(), build.authored.end()));
  }
  return {};
}

// The points at the time code, skinned when the mesh has a binding; at least one, all finite.
base::Result<void> read_points(MeshBuild& build) {
  std::optional<usd::Attribute> points_attribute = build.prim.attribute("points");
  if (points_attribute) build.points_value = points_attribute->value_at(build.inputs.time_code);
  // A block is an authored "no value", so it is treated like a missing attribute.
  if (!build.points_value || build.points_value->is_block())
    return base::make_error("has no points");
  auto authored = build.points_value->as_float3_array();
  if (!authored.ok()) return base::make_error("could not read points: " + authored.error());
  build.authored = *authored;
  // Skinning reads `authored`, so that view has to be set first.
  if (auto skinned = skin_points(build); !skinned.ok()) return std::move(skinned).take_error();
  build.point_count = build.authored.size();
  const bool finite =
      build.skinned
          ? std::all_of(build.points.begin(), build.points.end(),
                        [](const std::array<double, 3>& p) {
                          return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
                        })
          : std::all_of(build.authored.begin(), build.authored.end(),
                        [](const std::array<float, 3>& p) {
                          return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
                        });
  // The count is tested on its own because `all_of` over an empty list is true, and a mesh without
  // points would otherwise pass.
  if (build.point_count == 0 || !finite) return base::make_error("has no finite points");
  return {};
}

// Adds `added` to a running total of the walk, which may not pass `limit`; `what` names the
// count ("vertex", "triangle").
base::Result<void> admit_count(std::uint64_t& total, std::uint64_t added, std::uint64_t limit,
                               std::string_view what) {
  // Compares against the remaining room instead of adding first, since an unsigned sum would wrap
  // to a small number and slip under the limit.
  if (total > std::numeric_limits<std::uint64_t>::max() - added) {
    return base::make_error(std::string(what) + " count overflow");
  }
  total += added;
  // Reaching the limit exactly is allowed: with a limit of 100 and a total of 90, adding 10 passes
  // and adding 11 fails. The total keeps the added count even on failure.
  if (total > limit) {
    return base::make_error(std::string(what) + " count exceeds the safety limit of " +
                            std::to_string(limit));
  }
  return {};
}

// Copies the admitted authored points (skinned ones are already in place) into f64.
void widen_authored_points(MeshBuild& build) {
  // Runs after the vertex limit has been checked, because it allocates 24 bytes for each point
  // where the authored data has 12.
  if (build.skinned) return;
  build.points.resize(build.point_count);
  for (std::size_t i = 0; i < build.point_count; ++i)
    build.points[i] = {build.authored[i][0], build.authored[i][1], build.authored[i][2]};
}

// Face counts, face corners and holes.
base::Result<void> read_topology(MeshBuild& build) {
  auto counts = required_int_array(build.prim, "faceVertexCounts");
  if (!counts.ok()) return std::move(counts).take_error();
  build.counts = std::move(*counts);
  auto corners = required_int_array(build.prim, "faceVertexIndices");
  if (!corners.ok()) return std::move(corners).take_error();
  build.corners = std::move(*corners);
  auto holes_read = read_int_array(build.prim, "holeIndices");
  if (!holes_read.ok()) return std::move(holes_read).take_error();
  if (*holes_read) {
    for (std::int32_t h : **holes_read) {
      // Checked before the cast, which would turn -1 into a huge unsigned face number that matches
      // no face.
      if (h < 0) return base::make_error("holeIndices contains a negative index");
      build.holes.insert(static_cast<std::uint64_t>(h));
    }
  }
  return {};
}

// The material groups and their texture-coordinate primvars, each primvar name read once.
base::Result<void> read_material_groups(MeshBuild& build, std::span<const usd::Path> subsets) {
  // Grouping needs the number of faces, so the topology must have been read by now.
  auto grouping =
      build_usd_material_groups(build.walk.stage, build.prim, subsets, build.counts.size());
  if (!grouping.ok()) return std::move(grouping).take_error();
  build.grouping = std::move(*grouping);
  std::unordered_map<std::string, std::shared_ptr<const UsdUvPrimvar>> primvars;
  build.groups.resize(build.grouping.groups.size());
  for (std::size_t g = 0; g < build.groups.size(); ++g) {
    const std::string& name = build.grouping.groups[g].primvar;
    auto found = primvars.find(name);
    if (found == primvars.end()) {
      auto read = read_uv_primvar(build.prim, name);
      if (!read.ok()) return std::move(read).take_error();
      // Stays null when the mesh has no such primvar. The null is cached too, so the next group
      // naming it does not read again, and such groups get no texture coordinates.
      std::shared_ptr<const UsdUvPrimvar> shared;
      if (*read) shared = std::make_shared<const UsdUvPrimvar>(std::move(**read));
      found = primvars.emplace(name, std::move(shared)).first;
    }
    build.groups[g].primvar = found->second;
  }
  return {};
}

// An unauthored orientation means right-handed. Any other text than the two known names is an
// error, so the winding is not guessed.
base::Result<std::string> read_orientation(const usd::Prim& prim) {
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
  return orientation;
}

base::Result<bool> read_double_sided(const usd::Prim& prim) {
  bool double_sided = false;
  if (std::optional<usd::Value> value = usd_default_value(prim, "doubleSided")) {
    auto flag = value->as_bool();
    if (!flag.ok()) return base::make_error("could not read doubleSided: " + flag.error());
    double_sided = *flag;
  }
  return double_sided;
}

// The world matrix, the winding and the sidedness.
base::Result<void> read_placement(MeshBuild& build) {
  auto world = evaluate_world_transform(build.walk.stage, build.prim, build.inputs.time_code);
  if (!world.ok()) return std::move(world).take_error();
  build.world = *world;
  // Skinned points are placed with no further matrix. This is why the points are read before the
  // placement: `skinned` must be settled here.
  build.in_use = build.skinned ? usd::identity_matrix() : build.world;
  if (!std::all_of(build.in_use.begin(), build.in_use.end(),
                   [](double v) { return std::isfinite(v); })) {
    return base::make_error("contains a non-finite transform");
  }
  auto orientation = read_orientation(build.prim);
  if (!orientation.ok()) return std::move(orientation).take_error();
  auto double_sided = read_double_sided(build.prim);
  if (!double_sided.ok()) return std::move(double_sided).take_error();
  build.double_sided = *double_sided;
  // Left-handed winding and a mirroring matrix each flip the faces, and together they cancel out.
  // A leftHanded mesh with determinant -1 gives true != true, so its corner order is kept; with
  // determinant 1 it is reversed.
  build.reversed = (*orientation == "leftHanded") != (determinant3(build.in_use) < 0.0);
  return {};
}

// The local and world point lists, up-axis mapped.
void place_points(MeshBuild& build) {
  // Both lists are flat x, y, z triples in point order, so point i starts at i * 3 and the face
  // indices address either list.
  build.local.resize(build.points.size() * 3);
  build.placed.resize(build.points.size() * 3);
  for (std::size_t i = 0; i < build.points.size(); ++i) {
    const std::array<double, 3> l = map_up_axis(build.points[i], build.walk.y_up);
    std::array<double, 3> w = usd::transform_point(build.in_use, build.points[i]);
    // World coordinates are rounded to single precision before the axis mapping, so the mapping
    // works on the rounded values. The local points get no such rounding.
    for (double& c : w) c = base::round_to_f32(c);
    w = map_up_axis(w, build.walk.y_up);
    for (int c = 0; c < 3; ++c) {
      build.local[i * 3 + c] = l[c];
      build.placed[i * 3 + c] = w[c];
    }
  }
}

// Appends every face of three or more corners that is not a hole to its group's polygons,
// each corner resolved to a point and a texture-coordinate value, wound as the mesh needs.
base::Result<void> collect_faces(MeshBuild& build) {
  // Start of the current face in the corner list, kept in 64 bits so that summing many counts
  // cannot overflow. Counts 4 and 3 give starts 0 and 4 and a final offset of 7, which must equal
  // the number of corners.
  std::uint64_t offset = 0;
  std::vector<std::uint32_t> face_points, face_values;
  for (std::size_t face = 0; face < build.counts.size(); ++face) {
    const std::int32_t c = build.counts[face];
    if (c < 0) return base::make_error("faceVertexCounts contains a negative count");
    const std::uint64_t start = offset;
    offset += static_cast<std::uint64_t>(c);
    // Tested before any corner of the face is read, so `start + k` below stays inside the list.
    if (offset > build.corners.size())
      return base::make_error("faceVertexCounts exceeds faceVertexIndices");
    // Skipped faces still own corners, so `offset` has to move past them first; otherwise each
    // later face would read the wrong corners.
    if (c < 3 || build.holes.contains(face)) continue;
    const std::uint64_t g = build.grouping.face_groups[face];
    if (g >= build.groups.size()) return base::make_error("face has an invalid material group");
    GroupBuilder& group = build.groups[g];
    // The arity goes in before the corners are checked. That is harmless because a bad corner ends
    // the whole build.
    group.mesh.face_arities.push_back(static_cast<std::uint32_t>(c));
    face_points.clear();
    face_values.clear();
    for (std::uint64_t k = 0; k < static_cast<std::uint64_t>(c); ++k) {
      const std::int32_t point = build.corners[start + k];
      if (point < 0) return base::make_error("face contains a negative vertex index");
      if (static_cast<std::uint64_t>(point) >= build.point_count) {
        return base::make_error("face contains an out-of-range vertex index");
      }
      face_points.push_back(static_cast<std::uint32_t>(point));
      if (group.primvar) {
        // `start + k` is the corner's position in the whole mesh, not in the face, as face-varying
        // values are numbered across all faces, skipped ones included.
        auto value = resolve_primvar_element(*group.primvar, face, start + k, point);
        if (!value.ok()) return std::move(value).take_error();
        face_values.push_back(*value);
      }
    }
    // Both lists are reversed together so each corner keeps its own texture coordinate: points 0 1
    // 2 3 become 3 2 1 0, and their values follow. Without a primvar the second list is empty and
    // nothing happens to it.
    if (build.reversed) {
      std::reverse(face_points.begin(), face_points.end());
      std::reverse(face_values.begin(), face_values.end());
    }
    // Texture-coordinate indices run parallel to the point indices, or stay empty for a group
    // without a primvar.
    group.mesh.indices.insert(group.mesh.indices.end(), face_points.begin(), face_points.end());
    group.mesh.texcoord_indices.insert(group.mesh.texcoord_indices.end(), face_values.begin(),
                                       face_values.end());
  }
  if (offset != build.corners.size())
    return base::make_error("faceVertexIndices contains unused corners");
  return {};
}

// What rigid animation needs of this prim.
base::Result<void> read_rigid_animation(MeshBuild& build) {
  // The animation queries are skipped when no rigid parts are recorded, as their answers are used
  // for nothing else.
  if (!build.inputs.rigid_parts) return {};
  auto animated = transform_might_be_animated(build.walk.stage, build.prim.path());
  if (!animated.ok()) return std::move(animated).take_error();
  build.transform_animated = *animated;
  build.pop_in = find_scale_pop_in(build.walk.stage, build.prim.path());
  return {};
}

// The primvar's values as texture coordinates, v flipped.
void append_texcoords(Mesh3d& mesh, const UsdUvPrimvar& primvar) {
  // The whole value list is copied in its original order, because the indices collected for the
  // faces already point into it. Filtering or reordering here would break them.
  mesh.texcoords.reserve(primvar.values.size() * 2);
  for (const auto& uv : primvar.values) {
    mesh.texcoords.push_back(uv[0]);
    // Flips the vertical direction, so an authored v of 0.25 becomes 0.75.
    mesh.texcoords.push_back(1.0 - static_cast<double>(uv[1]));
  }
}

// Triangulates the group's polygons and unifies its face indices. For a skinned mesh whose
// frames are recorded, the unified vertices' source points; otherwise nothing.
base::Result<std::vector<std::uint32_t>> triangulate_and_unify(const MeshBuild& build,
                                                               Mesh3d& mesh) {
  auto triangulated = triangulate_obj_polygon(mesh);
  if (!triangulated.ok()) return base::make_error(usd_text(triangulated.error()));
  // Faces that could not be triangulated are reported as a diagnostic, and the mesh is still built
  // from the others.
  if (*triangulated > 0 && build.inputs.diagnostics) {
    build.inputs.diagnostics->push_back(
        untriangulated_faces_text("USD mesh " + build.path, *triangulated));
  }
  std::vector<std::uint32_t> point_map;
  // The map back to source points is kept just when recorded frames will need it to move the
  // unified vertices. In the other branch `point_map` stays empty, and the caller tests the same
  // condition before using it.
  if (build.skinned && build.inputs.skinned_rest) {
    auto unified = unify_face_indices(mesh);
    if (!unified.ok()) return base::make_error(usd_text(unified.error()));
    point_map = std::move(*unified);
  } else if (std::optional<std::string> error = unify_face_indices_or_error(mesh)) {
    return base::make_error(usd_text(*error));
  }
  // The indices are plain triangles from here on, so the polygon sizes no longer describe them.
  mesh.face_arities.clear();
  return point_map;
}

// The rigid-part record of one scene mesh: its bounds, and for an opaque part its prim path
// and pop-in.
RigidPartRecord rigid_part_record(const MeshBuild& build, const Mesh3d& mesh, bool see_through) {
  RigidPartRecord record;
  if (!see_through) {
    record.part_path = build.path;
    record.pop_in = build.pop_in;
  }
  const double inf = std::numeric_limits<double>::infinity();
  // Starting from inverted infinities lets the first position set both ends. A mesh without
  // positions keeps the inverted box.
  record.bounds_min = {inf, inf, inf};
  record.bounds_max = {-inf, -inf, -inf};
  // The bounds follow whatever space the positions are in: local for an opaque part, world for a
  // see-through one.
  for (std::size_t i = 0; i + 2 < mesh.positions.size(); i += 3) {
    for (int c = 0; c < 3; ++c) {
      record.bounds_min[c] = std::fmin(record.bounds_min[c], mesh.positions[i + c]);
      record.bounds_max[c] = std::fmax(record.bounds_max[c], mesh.positions[i + c]);
    }
  }
  return record;
}

// One scene mesh from group `g`, which has faces.
base::Result<void> push_group_mesh(MeshBuild& build, std::size_t g, Scene3d& scene) {
  const UsdTraverseInputs& inputs = build.inputs;
  GroupBuilder& group = build.groups[g];
  const SurfaceMaterial3d& material = build.grouping.groups[g].surface;
  const bool see_through = is_see_through(material);
  // A see-through mesh has its world placement baked into its points, so if its transform is
  // animated, updating transforms alone cannot move it.
  if (see_through && build.transform_animated && inputs.rigid_parts)
    inputs.rigid_parts->transforms_suffice = false;
  Mesh3d& mesh = group.mesh;
  MeshTransform transform;
  // Opaque rigid parts store local points and carry the placement in `transform`. In the other
  // case the points are already placed and `transform` keeps its default. The lists are copied,
  // since further groups of this mesh need them too.
  if (inputs.rigid_parts && !see_through) {
    mesh.positions = build.local;
    transform = usd_mesh_transform(build.world, build.walk.y_up);
  } else {
    mesh.positions = build.placed;
  }
  // Has to come before unification, which works on the mesh's complete set of points, texture
  // coordinates and indices.
  if (group.primvar) append_texcoords(mesh, *group.primvar);
  auto point_map = triangulate_and_unify(build, mesh);
  if (!point_map.ok()) return std::move(point_map).take_error();
  // Counted after triangulation, when three indices make one triangle: a quad split into two
  // triangles adds 6 indices and counts as 2.
  if (auto admitted = admit_count(build.walk.triangle_total, mesh.indices.size() / 3,
                                  usd_triangle_limit, "triangle");
      !admitted.ok())
    return std::move(admitted).take_error();
  // The record and the transform are pushed for see-through meshes as well, which keeps both lists
  // in step with the scene meshes.
  if (inputs.rigid_parts) {
    inputs.rigid_parts->records.push_back(rigid_part_record(build, mesh, see_through));
    scene.mesh_transforms.push_back(transform);
  }
  if (build.skinned && inputs.skinned_rest) {
    // The current size of `scene.meshes` is the index this mesh is about to take, so the
    // registration must happen before `push_mesh`, and also before `mesh` is moved away with its
    // indices.
    auto registered = register_skinned_frame_source(*inputs.skinned_rest, build.path,
                                                    static_cast<std::uint32_t>(scene.meshes.size()),
                                                    std::move(*point_map), mesh.indices);
    if (!registered.ok()) return std::move(registered).take_error();
  }
  // Cloned because `material` refers to the grouping, which keeps its own copy.
  mesh.material = clone_surface_material(material);
  mesh.double_sided = build.double_sided;
  scene.push_mesh(std::move(mesh));
  return {};
}

// The order matters: placement needs to know whether the points were skinned, and face collection
// needs the point count, the groups and the winding. Any failure ends the build of this mesh.
base::Result<void> build_mesh(UsdMeshWalk& walk, const usd::Prim& prim,
                              std::span<const usd::Path> subsets, Scene3d& scene) {
  MeshBuild build{.walk = walk, .prim = prim, .inputs = walk.inputs, .path = prim.path().text()};
  if (auto read = read_points(build); !read.ok()) return std::move(read).take_error();
  // The running vertex total is checked before the topology is read.
  if (auto admitted = admit_count(walk.vertex_total, build.point_count, usd_vertex_limit, "vertex");
      !admitted.ok())
    return std::move(admitted).take_error();
  widen_authored_points(build);
  if (auto read = read_topology(build); !read.ok()) return std::move(read).take_error();
  if (auto read = read_material_groups(build, subsets); !read.ok())
    return std::move(read).take_error();
  if (auto read = read_placement(build); !read.ok()) return std::move(read).take_error();
  place_points(build);
  if (auto collected = collect_faces(build); !collected.ok())
    return std::move(collected).take_error();
  if (auto read = read_rigid_animation(build); !read.ok()) return std::move(read).take_error();
  for (std::size_t g = 0; g < build.groups.size(); ++g) {
    // A group whose faces were all holes or had fewer than three corners produces no scene mesh.
    if (build.groups[g].mesh.indices.empty()) continue;
    if (auto pushed = push_group_mesh(build, g, scene); !pushed.ok())
      return std::move(pushed).take_error();
  }
  return {};
}

}  // namespace

// Completes the inner message with the prim path, as in "USD mesh /World/Box: has no points".
base::Result<void> build_usd_mesh(UsdMeshWalk& walk, const usd::Prim& mesh,
                                  std::span<const usd::Path> subsets, Scene3d& scene) {
  auto built = build_mesh(walk, mesh, subsets, scene);
  if (!built.ok()) return base::make_error("USD mesh " + mesh.path().text() + ": " + built.error());
  return {};
}

// A missing attribute, a missing value and a block all give nothing, so the mesh goes without
// texture coordinates. A wrong type or a non-finite coordinate is an error.
base::Result<std::optional<UsdUvPrimvar>> read_uv_primvar(const usd::Prim& mesh,
                                                          std::string_view name) {
  const std::string attribute_name = "primvars:" + std::string(name);
  std::optional<usd::Attribute> attribute = mesh.attribute(attribute_name);
  if (!attribute) return std::optional<UsdUvPrimvar>();
  // Read without a time code, unlike the points, so the coordinates do not follow the requested
  // time.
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
  // Without this metadata the struct's initial interpolation stays. The text is not validated
  // here; `resolve_primvar_element` rejects unknown names when a face first uses it.
  if (std::optional<usd::Value> interpolation = attribute->metadata("interpolation")) {
    auto text = interpolation->as_text();
    if (!text.ok())
      return base::make_error("could not read " + attribute_name +
                              " interpolation: " + text.error());
    primvar.interpolation = std::string(*text);
  }
  return std::optional<UsdUvPrimvar>(std::move(primvar));
}

// Works in two steps: the interpolation picks an element number, then the index list, if any, maps
// it to a position in `values`. The result is that position, not the coordinate. With faceVarying,
// corner 5 and indices[5] equal to 2, it returns 2.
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
  // An empty index list counts as none, and the element number is then used directly.
  if (primvar.indices && !primvar.indices->empty()) {
    if (element >= primvar.indices->size()) {
      return base::make_error(primvar.name + ":indices is shorter than its interpolation requires");
    }
    const std::int32_t entry = (*primvar.indices)[element];
    if (entry < 0) return base::make_error(primvar.name + ":indices contains a negative index");
    value_index = static_cast<std::uint64_t>(entry);
  }
  // Covers both routes: an index entry that is too large, and an unindexed value list shorter than
  // the interpolation needs.
  if (value_index >= primvar.values.size()) {
    return base::make_error(primvar.name + " contains an out-of-range value index");
  }
  if (value_index > std::numeric_limits<std::uint32_t>::max())
    return base::make_error(primvar.name + " index exceeds u32");
  return static_cast<std::uint32_t>(value_index);
}

// Looks along the mesh's ancestor paths for a scale that jumps from 0 to 1 and returns the first
// match: the parent path of the prim holding the scale, and the time of the second sample. For
// /A/B with scale 0 at time 1 and 1 at time 24, the result is "/A" and 24.
std::optional<std::pair<std::string, double>> find_scale_pop_in(const usd::Stage& stage,
                                                                const usd::Path& mesh) {
  auto near = [](double v, double target) { return std::fabs(v - target) <= 1e-6; };
  auto steps = [&](const usd::Value& value, double target) {
    const usd::ValueType* type = value.type();
    // Just a single float3 qualifies; a scale stored in another type, such as double3, is not
    // recognised.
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
      // The text must end with the plain operation name, so a scale with a further suffix after it
      // is passed over.
      if (!attribute.path().text().ends_with(".xformOp:scale")) continue;
      const std::vector<usd::TimeSample> samples = attribute.time_samples();
      // Exactly two samples in rising time order are accepted; a longer animation is not a pop-in,
      // even if it starts at 0 and ends at 1.
      if (samples.size() != 2 || !(samples[0].time < samples[1].time)) continue;
      if (steps(samples[0].value, 0.0) && steps(samples[1].value, 1.0)) {
        return std::pair<std::string, double>(path.parent().text(), samples[1].time);
      }
    }
  }
  return std::nullopt;
}

}  // namespace korvaine::document
