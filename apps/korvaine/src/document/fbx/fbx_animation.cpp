/*
 * Produces what an animated FBX scene looks like at one moment of a timeline that plays its clips
 * one after another. The time is mapped to a clip and a local time, and the scene is evaluated
 * there. If the import left a cache, only the vertices of the known meshes are recomputed; when
 * that cannot be done, or there is no cache, the whole scene is converted again and given the
 * import's materials. In the fast path an empty optional means "use the full path", while an
 * AnimationError is the frame's final answer.
 */
#include "apps/korvaine/src/document/fbx/fbx_animation.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "formats/fbx/fbx_animation.h"
#include "formats/fbx/fbx_geometry.h"

namespace korvaine::document {

namespace {

using fbx::Vec3;

bool finite3(const Vec3& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

// Directions too short to normalise (2^-52 or less), or with a NaN or infinite length, become +Z,
// so the result holds no NaN.
std::array<float, 3> unit_or_up(const Vec3& d) {
  const double length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  if (!std::isfinite(length) || length <= 0x1p-52) return {0.0f, 0.0f, 1.0f};
  return {static_cast<float>(d[0] / length), static_cast<float>(d[1] / length), static_cast<float>(d[2] / length)};
}

// Area-weighted normal of a face over the world positions of its corners.
Vec3 face_normal(const std::vector<Vec3>& world, const fbx::FbxMesh& mesh, const fbx::FbxFace& face) {
  auto at = [&](std::uint32_t k) -> const Vec3& {
    return world[mesh.vertex_position.indices[face.index_begin + k]];
  };
  auto cross = [](const Vec3& a, const Vec3& b) {
    return Vec3{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
  };
  auto minus = [](const Vec3& a, const Vec3& b) { return Vec3{a[0] - b[0], a[1] - b[1], a[2] - b[2]}; };
  // The cross product of two edges is twice the area long: legs of 3 and 4 give a length of 12.
  if (face.num_indices == 3) return cross(minus(at(1), at(0)), minus(at(2), at(0)));
  // The cross product of the diagonals is also twice the area, 2 for a unit square, and needs no
  // choice of a corner when the quad is not flat.
  if (face.num_indices == 4) return cross(minus(at(2), at(0)), minus(at(3), at(1)));
  Vec3 n{0, 0, 0};
  // Newell's method: a sum over all edges, with the modulo closing the loop from the last corner
  // to the first. It also copes with concave and slightly bent polygons, and has the same
  // twice-the-area scale, so the faces can be summed together.
  for (std::uint32_t k = 0; k < face.num_indices; ++k) {
    const Vec3& a = at(k);
    const Vec3& b = at((k + 1) % face.num_indices);
    n[0] += (a[1] - b[1]) * (a[2] + b[2]);
    n[1] += (a[2] - b[2]) * (a[0] + b[0]);
    n[2] += (a[0] - b[0]) * (a[1] + b[1]);
  }
  return n;
}

// World positions of a node's control points and its smooth normals per slot, once per frame.
struct NodeShape {
  // Indexed by control point, not by face corner; corners reach it through the mesh's position
  // indices.
  std::vector<Vec3> world;
  std::vector<std::array<float, 3>> normals;  // per normal slot
};

// The mapping must belong to this mesh: its slots are indexed by corner and each must be below
// slot_count. Corners that share a slot share one smooth normal.
NodeShape shape_of_node(const FbxAnimationData& state, const fbx::FbxSceneFrame& frame, const fbx::FbxNode& node,
                        const fbx::FbxMesh& mesh, const FbxNormalMapping& mapping) {
  NodeShape shape;
  const std::size_t count = mesh.vertex_position.values.size();
  shape.world.resize(count);
  // A skinned mesh gets a matrix of its own for each control point; any other mesh moves as a
  // whole with its node.
  if (!mesh.skin_deformers.empty()) {
    const fbx::FbxSkinBlend blend(state.scene, mesh.skin_deformers, frame.nodes, count, node.geometry_to_world);
    for (std::size_t v = 0; v < count; ++v) {
      shape.world[v] = fbx::transform_position(blend.matrix(v), mesh.vertex_position.values[v]);
    }
  } else {
    for (std::size_t v = 0; v < count; ++v) {
      shape.world[v] = fbx::transform_position(node.geometry_to_world, mesh.vertex_position.values[v]);
    }
  }
  std::vector<Vec3> sums(mapping.slot_count, Vec3{0, 0, 0});
  for (const fbx::FbxFace& face : mesh.faces) {
    // Points and lines have no area and so no normal to add.
    if (face.num_indices < 3) continue;
    const Vec3 n = face_normal(shape.world, mesh, face);
    for (std::uint32_t k = 0; k < face.num_indices; ++k) {
      Vec3& sum = sums[mapping.slots[face.index_begin + k]];
      // The face normals are added without normalising, so a large face weighs more than a small
      // one. Normals that cancel out, or a slot no face touches, end as +Z below.
      for (int a = 0; a < 3; ++a) sum[a] += n[a];
    }
  }
  shape.normals.resize(sums.size());
  for (std::size_t s = 0; s < sums.size(); ++s) shape.normals[s] = unit_or_up(sums[s]);
  return shape;
}

// The fast path; none when a cached node no longer matches, so the frame takes the full path.
std::optional<AnimatedFrame> rebuild_vertices(const FbxAnimationData& state, const fbx::FbxSceneFrame& frame,
                                              bool app_skinning) {
  // The caller must have checked that there is a cache.
  const FbxRebuildCache& cache = *state.cache;
  AnimatedVertexUpdates updates;
  // Results are stored by mesh index, so a mesh without a source keeps an empty entry.
  updates.meshes.resize(state.mesh_count);
  std::array<double, 3> lo{}, hi{};
  lo.fill(std::numeric_limits<double>::infinity());
  hi.fill(-std::numeric_limits<double>::infinity());
  // Several mesh sources can name the same node; its shape is computed for the first and reused
  // for the rest.
  std::map<std::uint32_t, NodeShape> shapes;
  for (const FbxMeshSource& source : cache.mesh_sources) {
    if (source.node >= frame.nodes.size() || source.mesh_index >= state.mesh_count) return std::nullopt;
    const fbx::FbxNode& node = frame.nodes[source.node];
    // The index alone does not prove it is the same node, so the id is compared too. A hidden node
    // also takes the full path, since this update carries only vertices and bounds.
    if (node.element_id != source.node_id || !node.visible || !node.mesh) return std::nullopt;
    const fbx::FbxMesh& mesh = state.scene.meshes[*node.mesh];
    if (!mesh.vertex_normal.exists()) return std::nullopt;
    // The source indices are corner numbers of the FBX mesh. They are checked here because the
    // loops below use them unchecked.
    for (std::uint32_t i : source.source_indices) {
      if (i >= mesh.num_indices) return std::nullopt;
    }
    AnimatedMeshVertices out;
    const std::size_t count = source.source_indices.size();
    out.positions.resize(3 * count);
    out.normals.resize(3 * count);
    if (app_skinning) {
      auto mapping = cache.normal_mappings.find(source.node);
      if (mapping == cache.normal_mappings.end()) return std::nullopt;
      auto found = shapes.find(source.node);
      if (found == shapes.end()) {
        found = shapes.emplace(source.node, shape_of_node(state, frame, node, mesh, mapping->second)).first;
      }
      const NodeShape& shape = found->second;
      for (std::size_t k = 0; k < count; ++k) {
        const std::uint32_t i = source.source_indices[k];
        const Vec3& p = shape.world[mesh.vertex_position.indices[i]];
        // A bad vertex fails the frame at once; the full path is not tried.
        if (!finite3(p)) return AnimationError{"FBX animation produced a non-finite vertex"};
        const std::array<float, 3>& n = shape.normals[mapping->second.slots[i]];
        for (int a = 0; a < 3; ++a) {
          out.positions[3 * k + a] = static_cast<float>(p[a]);
          out.normals[3 * k + a] = n[a];
        }
      }
    } else {
      // A pose, when the frame has one for this mesh, replaces the positions and normals stored in
      // the file.
      const std::optional<fbx::FbxMeshPose>& pose = frame.meshes[*node.mesh];
      const fbx::FbxCornerAttribute<3>& positions = pose ? pose->position : mesh.vertex_position;
      const fbx::FbxCornerAttribute<3>& normals = pose ? pose->normal : mesh.vertex_normal;
      // Stored values and local poses still need the node's transform. Any other pose is used as
      // it is, since placing it would apply the transform a second time.
      const bool place = !pose || pose->is_local;
      const fbx::Matrix4 normal_matrix = fbx::normal_matrix(node.geometry_to_world);
      for (std::size_t k = 0; k < count; ++k) {
        const std::uint32_t i = source.source_indices[k];
        Vec3 p = positions.at_corner(i);
        if (place) p = fbx::transform_position(node.geometry_to_world, p);
        if (!finite3(p)) return AnimationError{"FBX mesh contains a non-finite transformed vertex"};
        Vec3 d = normals.at_corner(i);
        if (place) d = fbx::transform_direction(normal_matrix, d);
        const std::array<float, 3> n = unit_or_up(d);
        for (int a = 0; a < 3; ++a) {
          out.positions[3 * k + a] = static_cast<float>(p[a]);
          out.normals[3 * k + a] = n[a];
        }
      }
    }
    for (std::size_t k = 0; k < count; ++k) {
      for (int a = 0; a < 3; ++a) {
        // The bounds are taken from the stored floats, so they cover exactly what is handed over.
        // A double too large for a float, such as 1e39, has become infinite here and is caught by
        // the check below.
        const double v = out.positions[3 * k + a];
        lo[a] = std::min(lo[a], v);  // std::min keeps the bound on NaN
        hi[a] = std::max(hi[a], v);
      }
    }
    updates.meshes[source.mesh_index] = std::move(out);
  }
  // Without a single vertex the bounds keep their infinite start values, so an empty update fails
  // here as well.
  for (int a = 0; a < 3; ++a) {
    if (!std::isfinite(lo[a]) || !std::isfinite(hi[a])) return AnimationError{"FBX animation produced invalid bounds"};
  }
  updates.bounds.min = {lo[0], lo[1], lo[2]};
  updates.bounds.max = {hi[0], hi[1], hi[2]};
  return updates;
}

AnimatedFrame rebuild_scene(const FbxAnimationData& state, const fbx::FbxSceneFrame& frame) {
  // Filled by the conversion, one entry per mesh in the same order, telling which FBX material
  // each mesh came from.
  std::vector<FbxMeshOrigin> origins;
  FbxConvertOptions options;
  options.origins = &origins;
  options.frame = &frame;
  base::Result<Scene3d> converted = convert_fbx_meshes(state.scene, state.textures, options);
  if (!converted) return AnimationError{converted.error()};
  // The import's final materials: their textures and the companion-opacity and alpha decisions
  // were settled once and stay.
  for (std::size_t m = 0; m < converted->meshes.size() && m < origins.size(); ++m) {
    const FbxMeshOrigin& origin = origins[m];
    // A mesh without a material takes the import's default. If the index is out of range or the
    // chosen entry is empty, the material from the conversion stays.
    const std::optional<SurfaceMaterial3d>* material = &state.default_material;
    if (origin.material) {
      if (*origin.material >= state.materials.size()) continue;
      material = &state.materials[*origin.material];
    }
    if (*material) converted->meshes[m].material = **material;
  }
  return std::move(*converted);
}

}  // namespace

// Stacks without a usable length are skipped, so a clip's position can differ from its stack's;
// each clip therefore keeps the stack index for the evaluation.
std::vector<FbxClip> fbx_clips(const fbx::FbxScene& scene) {
  std::vector<FbxClip> clips;
  for (std::size_t i = 0; i < scene.anim_stacks.size(); ++i) {
    const fbx::FbxAnimStack& stack = scene.anim_stacks[i];
    const double d = stack.time_end - stack.time_begin;
    // Rejects NaN, infinite, negative and near-zero lengths, 2^-23 seconds or less.
    if (!std::isfinite(d) || !(d > 0x1p-23)) continue;
    // Capped before the cast so that a huge length stays a finite float.
    clips.push_back({static_cast<std::uint32_t>(i), stack.time_begin,
                     static_cast<float>(std::min<double>(d, std::numeric_limits<float>::max()))});
  }
  return clips;
}

FbxClipTime fbx_clip_time(const std::vector<FbxClip>& clips, float total_duration_s, float time_s) {
  // A zero total would make fmod return NaN.
  if (clips.empty() || !std::isfinite(time_s) || !std::isfinite(total_duration_s) || total_duration_s == 0.0f) {
    return {};
  }
  float u = std::fmod(time_s, total_duration_s);
  // fmod keeps the sign of the time, so a negative remainder is moved up by one whole round.
  if (u < 0) u += std::abs(total_duration_s);
  for (std::size_t k = 0; k < clips.size(); ++k) {
    // The end of a clip belongs to the next one: with the same clips, time 2 is the start of the
    // second.
    if (u < clips[k].duration_s) return {k, u};
    u -= clips[k].duration_s;
  }
  return {clips.size() - 1, u};
}

AnimatedFrame evaluate_fbx_animation(const FbxAnimationData& state, float time_s) {
  try {
    if (state.clips.empty()) return AnimationError{"FBX scene has no animation"};
    const FbxClipTime at = fbx_clip_time(state.clips, state.total_duration_s, time_s);
    const FbxClip& clip = state.clips[at.clip];
    // Local time counts from 0, while the stack has its own start, which need not be 0.
    const double time = clip.start_s + static_cast<double>(at.local_s);
    // Without blend shapes or vertex caches the skin is applied here, once per node.
    const bool app_skinning = state.cache && state.cache->no_shape_deformers;
    fbx::FbxSceneFrame frame = fbx::evaluate_fbx_scene(state.scene, clip.stack, time, {.deformers = !app_skinning});
    if (state.cache) {
      // A filled optional may hold an error as well as vertices; both are returned as they are.
      if (std::optional<AnimatedFrame> fast = rebuild_vertices(state, frame, app_skinning)) return std::move(*fast);
      // The first evaluation left the deformers out, so the full conversion needs a new one with
      // them applied.
      if (app_skinning) frame = fbx::evaluate_fbx_scene(state.scene, clip.stack, time, {.deformers = true});
    }
    return rebuild_scene(state, frame);
  } catch (const std::bad_alloc&) {
    // Only running out of memory is turned into an error value; other exceptions pass to the
    // caller.
    return AnimationError{"FBX animation ran out of memory"};
  }
}

AnimatedFrame evaluate_fbx_animation(const AnimationSource& source, float time_s) {
  // Covers both a source of another kind and an FBX source whose pointer is null.
  const auto* data = std::get_if<std::shared_ptr<const FbxAnimationData>>(&source.source);
  if (!data || !*data) return AnimationError{"animation source is not an FBX animation"};
  return evaluate_fbx_animation(**data, time_s);
}

}  // namespace korvaine::document
