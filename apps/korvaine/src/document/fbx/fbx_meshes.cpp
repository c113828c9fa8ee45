#include "apps/korvaine/src/document/fbx/fbx_meshes.h"

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>

#include "apps/korvaine/src/document/fbx/fbx_material.h"
#include "apps/korvaine/src/document/scene_bounds.h"
#include "formats/fbx/fbx_geometry.h"
#include "libs/base/huge_pages.h"

namespace korvaine::document {

namespace {

using base::make_error;
using fbx::Vec3;

// Unit length rounded to f32, or (0, 0, 1) when the length is not finite or about zero.
std::array<float, 3> unit_direction(const Vec3& d) {
  double length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  if (!std::isfinite(length) || length <= 0x1p-52) return {0.0f, 0.0f, 1.0f};
  return {static_cast<float>(d[0] / length), static_cast<float>(d[1] / length), static_cast<float>(d[2] / length)};
}

bool finite3(const Vec3& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

std::uint32_t pack_rgba(const Rgba8& c) {
  return std::uint32_t{c[0]} | std::uint32_t{c[1]} << 8 | std::uint32_t{c[2]} << 16 | std::uint32_t{c[3]} << 24;
}

enum class Attribute { Positions, Normals, Uvs };

// The deformed attributes a mesh reads instead of its control points, when it has them.
struct Skinned {
  const fbx::FbxCornerAttribute<3>* position = nullptr;
  const fbx::FbxCornerAttribute<3>* normal = nullptr;
  bool is_local = true;
};

struct Conversion {
  const fbx::FbxScene& fbx;
  Scene3d scene;
  FbxRebuildCache* cache = nullptr;
  std::vector<FbxMeshOrigin>* origins = nullptr;
  std::uint64_t vertex_count = 0;    // V
  std::uint64_t triangle_count = 0;  // T
  FbxParallelFor parallel_for;
  // Set while converting the last node of a mesh that may be consumed: gives an attribute up.
  std::function<void(Attribute)> release;

  base::Result<void> add_light(const fbx::FbxNode& node, const fbx::FbxLight& light);
  base::Result<void> add_mesh(std::uint32_t n, const fbx::FbxNode& node, const fbx::FbxMesh& mesh,
                              const Skinned& skinned);
  void record_rebuild_inputs(std::uint32_t n, const fbx::FbxMesh& mesh);
};

base::Result<void> Conversion::add_light(const fbx::FbxNode& node, const fbx::FbxLight& light) {
  if (!light.cast_light) return {};
  if (cache) cache->rebuild_per_mesh = false;
  SceneLight out;
  switch (light.type) {
    case fbx::FbxLightType::Point: out.kind.type = LightType3d::Point; break;
    case fbx::FbxLightType::Directional: out.kind.type = LightType3d::Directional; break;
    case fbx::FbxLightType::Spot: out.kind.type = LightType3d::Spot; break;
    default: return {};
  }
  if (light.type == fbx::FbxLightType::Spot) {
    double inner = light.inner_angle, outer = light.outer_angle;
    bool valid = std::isfinite(inner) && std::isfinite(outer) && inner >= 0.0 && inner <= outer && outer > 0.0;
    if (!valid) return make_error("FBX spot light has invalid cone angles");
    out.kind.inner_cone_angle = static_cast<float>(inner) * 0.017453292f * 0.5f;
    out.kind.outer_cone_angle = static_cast<float>(outer) * 0.017453292f * 0.5f;
  }
  Vec3 position = fbx::transform_position(node.node_to_world, {0, 0, 0});
  Vec3 direction = fbx::transform_direction(node.node_to_world, light.local_direction);
  std::array<float, 3> color{static_cast<float>(light.color[0]), static_cast<float>(light.color[1]),
                             static_cast<float>(light.color[2])};
  float intensity = static_cast<float>(light.intensity);
  std::array<float, 3> where{static_cast<float>(position[0]), static_cast<float>(position[1]),
                             static_cast<float>(position[2])};
  bool valid = std::isfinite(intensity) && intensity >= 0.0f && finite3(direction);
  for (float c : color) valid = valid && std::isfinite(c) && c >= 0.0f;
  for (float p : where) valid = valid && std::isfinite(p);
  if (!valid) return make_error("FBX light has invalid color, intensity, or transform");
  out.color = color;
  out.intensity = intensity;
  out.position = where;
  out.direction = unit_direction(direction);
  if (scene.lights.size() >= max_scene_lights) {
    return make_error("FBX scene exceeds " + std::to_string(max_scene_lights) + " supported lights");
  }
  scene.lights.push_back(out);
  return {};
}

// Records what the per-mesh rebuild of animation frames needs from this node's mesh: whether
// shape deformers move it and, while none do, its smooth-normal slots.
void Conversion::record_rebuild_inputs(std::uint32_t n, const fbx::FbxMesh& mesh) {
  if (!mesh.blend_deformers.empty() || mesh.cache_deformer_count > 0) cache->no_shape_deformers = false;
  if (cache->no_shape_deformers && !cache->normal_mappings.count(n)) {
    FbxNormalMapping mapping;
    mapping.slot_count = fbx::generate_normal_mapping(mapping.slots, mesh, false);
    cache->normal_mappings.emplace(n, std::move(mapping));
  }
}

// The corners of one material bucket that become vertices (in first-use order) and the
// triangles over them.
struct BucketTopology {
  std::vector<std::uint32_t> corners;  // the source face corner of every output vertex
  std::vector<std::uint32_t> indices;
  std::uint64_t triangles = 0;  // including the degenerate ones skipped
  std::string error;
};

// One node's mesh on its way to one scene mesh per material bucket: topology first, then one
// attribute at a time over every bucket.
struct MeshConversion {
  Conversion& conversion;
  const std::uint32_t n;
  const fbx::FbxNode& node;
  const fbx::FbxMesh& mesh;
  const bool skinned;
  const fbx::FbxCornerAttribute<3>& positions;
  const bool place_positions;
  const bool skinned_normals;
  const fbx::FbxCornerAttribute<3>& normals;
  const bool place_normals;
  const fbx::Matrix4 normal_matrix;
  const std::size_t material_count;
  const std::size_t bucket_count;
  std::vector<std::vector<std::uint32_t>> buckets;  // face numbers
  std::vector<BucketTopology> topologies;
  std::vector<Mesh3d> outs;

  MeshConversion(Conversion& conversion, std::uint32_t n, const fbx::FbxNode& node, const fbx::FbxMesh& mesh,
                 const Skinned& deformed)
      : conversion(conversion),
        n(n),
        node(node),
        mesh(mesh),
        skinned(deformed.position && deformed.position->exists()),
        positions(skinned ? *deformed.position : mesh.vertex_position),
        place_positions(!skinned || deformed.is_local),
        skinned_normals(deformed.normal && deformed.normal->exists()),
        normals(skinned_normals ? *deformed.normal : mesh.vertex_normal),
        place_normals(!skinned_normals || deformed.is_local),
        normal_matrix(fbx::normal_matrix(node.geometry_to_world)),
        material_count(node.materials.size()),
        bucket_count(std::max<std::size_t>(material_count, 1)),
        buckets(bucket_count),
        topologies(bucket_count) {}

  Vec3 position_of(std::uint32_t corner) const {
    Vec3 p = positions.at_corner(corner);
    return place_positions ? fbx::transform_position(node.geometry_to_world, p) : p;
  }

  // Runs body(first, last) over vertex ranges, in parallel when a pool is given and the count
  // is large.
  template <class Body>
  void for_vertices(std::size_t count, const Body& body) const {
    if (!conversion.parallel_for || count < 65536) {
      body(0, count);
      return;
    }
    const std::size_t chunk = 32768;
    conversion.parallel_for((count + chunk - 1) / chunk,
                            [&](std::size_t k) { body(k * chunk, std::min(count, (k + 1) * chunk)); });
  }

  base::Result<void> sort_faces();
  void count_topology(std::size_t b);
  base::Result<void> settle_topology();
  void write_normals();
  base::Result<void> write_positions();
  base::Result<void> write_texcoords();
  void push_meshes();
};

// Every face but holes into the bucket of its material; two-corner faces become line segments
// in the colour of their material.
base::Result<void> MeshConversion::sort_faces() {
  for (std::uint32_t f = 0; f < mesh.faces.size(); ++f) {
    if (mesh.face_hole[f]) continue;
    const fbx::FbxFace& face = mesh.faces[f];
    std::size_t material = 0;
    if (!mesh.face_material.empty()) {
      std::int32_t entry = mesh.face_material[f];
      material = entry < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(entry), bucket_count - 1);
    }
    if (face.num_indices == 2) {
      if (conversion.cache) conversion.cache->rebuild_per_mesh = false;
      if (std::size_t{face.index_begin} + 2 > mesh.num_indices) return make_error("FBX line contains invalid indices");
      Vec3 a = position_of(face.index_begin), b = position_of(face.index_begin + 1);
      if (!finite3(a) || !finite3(b)) return make_error("FBX mesh contains a non-finite transformed vertex");
      Rgba8 color{190, 190, 190, 255};
      if (material < material_count) {
        color = convert_fbx_material(conversion.fbx, conversion.fbx.materials[node.materials[material]]).base_color;
      }
      conversion.scene.segments.push_back({a, b, pack_rgba(color), 0});
    } else if (face.num_indices >= 3) {
      buckets[material].push_back(f);
    }
  }
  return {};
}

// Triangulates bucket `b`'s faces and numbers their corners; on its own, so that buckets may
// run at the same time.
void MeshConversion::count_topology(std::size_t b) {
  BucketTopology& bucket = topologies[b];
  std::size_t corners = 0, bucket_triangles = 0;
  for (std::uint32_t f : buckets[b]) {
    corners += mesh.faces[f].num_indices;
    bucket_triangles += mesh.faces[f].num_indices - 2;
  }
  bucket.corners.reserve(corners);
  bucket.indices.reserve(bucket_triangles * 3);
  base::advise_huge_pages(bucket.indices);
  std::vector<std::uint32_t> triangles;
  std::uint32_t local[64];  // vertex number of each corner of the current face (small faces)
  std::vector<std::uint32_t> local_large;
  for (std::uint32_t f : buckets[b]) {
    const fbx::FbxFace& face = mesh.faces[f];
    std::uint32_t count = fbx::triangulate_face(triangles, mesh, face);
    bucket.triangles += count;
    if (bucket.triangles > fbx_max_triangles) {
      bucket.error = "FBX triangle count exceeds the safety limit of " + std::to_string(fbx_max_triangles);
      return;
    }
    // Corners are never shared between faces, so the corner-to-vertex map is per face.
    std::uint32_t* slot = local;
    if (face.num_indices > 64) {
      local_large.assign(face.num_indices, 0);
      slot = local_large.data();
    }
    std::fill(slot, slot + face.num_indices, std::numeric_limits<std::uint32_t>::max());
    for (std::size_t t = 0; t + 2 < triangles.size(); t += 3) {
      std::uint32_t corner[3] = {triangles[t], triangles[t + 1], triangles[t + 2]};
      if (mesh.reversed_winding) std::swap(corner[1], corner[2]);
      if (corner[0] == corner[1] || corner[1] == corner[2] || corner[0] == corner[2]) continue;
      for (std::uint32_t i : corner) {
        if (i >= mesh.num_indices || i < face.index_begin || i - face.index_begin >= face.num_indices) {
          bucket.error = "FBX face contains an invalid vertex index";
          return;
        }
        std::uint32_t& vertex = slot[i - face.index_begin];
        if (vertex != std::numeric_limits<std::uint32_t>::max()) continue;
        if (bucket.corners.size() >= std::numeric_limits<std::uint32_t>::max()) {
          bucket.error = "FBX mesh vertex count exceeds u32";
          return;
        }
        if (bucket.corners.size() >= fbx_max_vertices) {
          bucket.error = "FBX vertex count exceeds the safety limit of " + std::to_string(fbx_max_vertices);
          return;
        }
        vertex = static_cast<std::uint32_t>(bucket.corners.size());
        bucket.corners.push_back(i);
      }
      for (std::uint32_t i : corner) bucket.indices.push_back(slot[i - face.index_begin]);
    }
  }
}

// The topology of every bucket, then the scene-wide counters and limits in bucket order.
base::Result<void> MeshConversion::settle_topology() {
  if (conversion.parallel_for && bucket_count > 1) {
    conversion.parallel_for(bucket_count, [this](std::size_t b) { count_topology(b); });
  } else {
    for (std::size_t b = 0; b < bucket_count; ++b) count_topology(b);
  }
  std::uint64_t& triangle_count = conversion.triangle_count;
  std::uint64_t& vertex_count = conversion.vertex_count;
  for (const BucketTopology& bucket : topologies) {
    if (!bucket.error.empty()) return make_error(bucket.error);
    if (triangle_count > std::numeric_limits<std::uint64_t>::max() - bucket.triangles) {
      return make_error("FBX triangle count overflow");
    }
    triangle_count += bucket.triangles;
    if (triangle_count > fbx_max_triangles) {
      return make_error("FBX triangle count exceeds the safety limit of " + std::to_string(fbx_max_triangles));
    }
    if (vertex_count > std::numeric_limits<std::uint64_t>::max() - bucket.corners.size()) {
      return make_error("FBX vertex count overflow");
    }
    vertex_count += bucket.corners.size();
    if (vertex_count > fbx_max_vertices) {
      return make_error("FBX vertex count exceeds the safety limit of " + std::to_string(fbx_max_vertices));
    }
  }
  return {};
}

void sized(std::vector<double>& list, std::size_t count) {
  list.reserve(count);
  base::advise_huge_pages(list);
  list.resize(count);
}

void MeshConversion::write_normals() {
  if (!normals.exists()) return;
  for (std::size_t b = 0; b < bucket_count; ++b) {
    const BucketTopology& bucket = topologies[b];
    Mesh3d& out = outs[b];
    sized(out.normals, bucket.corners.size() * 3);
    for_vertices(bucket.corners.size(), [&](std::size_t first, std::size_t last) {
      for (std::size_t v = first; v < last; ++v) {
        Vec3 n = normals.at_corner(bucket.corners[v]);
        if (place_normals) n = fbx::transform_direction(normal_matrix, n);
        std::array<float, 3> u = unit_direction(n);
        out.normals[3 * v] = u[0], out.normals[3 * v + 1] = u[1], out.normals[3 * v + 2] = u[2];
      }
    });
  }
}

base::Result<void> MeshConversion::write_positions() {
  std::atomic<bool> bad{false};
  for (std::size_t b = 0; b < bucket_count; ++b) {
    const BucketTopology& bucket = topologies[b];
    Mesh3d& out = outs[b];
    sized(out.positions, bucket.corners.size() * 3);
    for_vertices(bucket.corners.size(), [&](std::size_t first, std::size_t last) {
      for (std::size_t v = first; v < last; ++v) {
        Vec3 p = position_of(bucket.corners[v]);
        if (!finite3(p)) bad = true;
        out.positions[3 * v] = p[0], out.positions[3 * v + 1] = p[1], out.positions[3 * v + 2] = p[2];
      }
    });
    if (bad) return make_error("FBX mesh contains a non-finite transformed vertex");
  }
  return {};
}

// Texture coordinates with V flipped to the scene's top-left origin.
base::Result<void> MeshConversion::write_texcoords() {
  if (!mesh.vertex_uv.exists()) return {};
  std::atomic<bool> bad{false};
  for (std::size_t b = 0; b < bucket_count; ++b) {
    const BucketTopology& bucket = topologies[b];
    Mesh3d& out = outs[b];
    sized(out.texcoords, bucket.corners.size() * 2);
    for_vertices(bucket.corners.size(), [&](std::size_t first, std::size_t last) {
      for (std::size_t v = first; v < last; ++v) {
        fbx::Vec2 uv = mesh.vertex_uv.at_corner(bucket.corners[v]);
        if (!std::isfinite(uv[0]) || !std::isfinite(uv[1])) bad = true;
        out.texcoords[2 * v] = uv[0], out.texcoords[2 * v + 1] = 1.0 - uv[1];
      }
    });
    if (bad) return make_error("FBX mesh contains non-finite texture coordinates");
  }
  return {};
}

// Every bucket with triangles becomes a scene mesh with its material, noting its source
// corners for the rebuild and its origin when asked.
void MeshConversion::push_meshes() {
  FbxRebuildCache* cache = conversion.cache;
  for (std::size_t b = 0; b < bucket_count; ++b) {
    if (topologies[b].indices.empty()) continue;
    Mesh3d& out = outs[b];
    if (b < material_count) {
      const fbx::FbxMaterial& material = conversion.fbx.materials[node.materials[b]];
      out.material = convert_fbx_material(conversion.fbx, material);
      out.double_sided = material.features.double_sided.is_explicit ? material.features.double_sided.enabled : true;
    } else {
      out.material = default_surface_material();
      out.double_sided = true;
    }
    out.indices = std::move(topologies[b].indices);
    if (cache) {
      if (mesh.vertex_normal.exists()) {
        cache->mesh_sources.push_back({std::move(topologies[b].corners), n,
                                       static_cast<std::uint32_t>(conversion.scene.meshes.size()), node.element_id});
      } else {
        cache->rebuild_per_mesh = false;
      }
    }
    topologies[b].corners = {};
    if (conversion.origins) {
      conversion.origins->push_back(
          {n, b < material_count ? std::optional<std::uint32_t>(node.materials[b]) : std::nullopt});
    }
    conversion.scene.push_mesh(std::move(out));
  }
}

base::Result<void> Conversion::add_mesh(std::uint32_t n, const fbx::FbxNode& node, const fbx::FbxMesh& mesh,
                                        const Skinned& deformed) {
  if (cache) record_rebuild_inputs(n, mesh);
  MeshConversion work(*this, n, node, mesh, deformed);
  if (auto sorted = work.sort_faces(); !sorted) return sorted;
  if (auto settled = work.settle_topology(); !settled) return settled;
  // Each vertex is written in place; a consumed mesh gives each attribute up once it has been
  // read. Normals first: they are the largest input, given up before positions are written.
  work.outs.resize(work.bucket_count);
  work.write_normals();
  if (release) release(Attribute::Normals);
  if (auto written = work.write_positions(); !written) return written;
  if (release) release(Attribute::Positions);
  if (auto written = work.write_texcoords(); !written) return written;
  if (release) release(Attribute::Uvs);
  work.push_meshes();
  return {};
}

}  // namespace

namespace {

base::Result<Scene3d> convert(const fbx::FbxScene& scene, fbx::FbxScene* owned, std::vector<SceneTexture> textures,
                              const FbxConvertOptions& options) {
  Conversion conversion{scene};
  conversion.scene.textures = std::move(textures);
  conversion.parallel_for = options.parallel_for;
  conversion.cache = options.cache;
  conversion.origins = options.origins;
  const fbx::FbxSceneFrame* frame = options.frame;
  const std::vector<fbx::FbxNode>& nodes = frame ? frame->nodes : scene.nodes;
  const std::vector<fbx::FbxLight>& lights = frame ? frame->lights : scene.lights;
  // The last visible node of every mesh: after it, a consumed mesh's arrays are not needed.
  std::vector<std::size_t> last_use(scene.meshes.size(), 0);
  for (std::size_t n = 0; n < nodes.size(); ++n) {
    if (nodes[n].visible && nodes[n].mesh) last_use[*nodes[n].mesh] = n;
  }
  for (std::size_t n = 0; n < nodes.size(); ++n) {
    const fbx::FbxNode& node = nodes[n];
    if (!node.visible) continue;
    if (node.light) {
      if (auto added = conversion.add_light(node, lights[*node.light]); !added) return std::move(added).take_error();
    }
    if (node.mesh) {
      conversion.release = nullptr;
      if (owned && last_use[*node.mesh] == n) {
        fbx::FbxMesh& mesh = owned->meshes[*node.mesh];
        conversion.release = [&mesh](Attribute attribute) {
          switch (attribute) {
            case Attribute::Positions:
              mesh.vertex_position = {};
              mesh.skinned_position = {};
              break;
            case Attribute::Normals:
              mesh.vertex_normal = {};
              mesh.skinned_normal = {};
              break;
            case Attribute::Uvs: mesh.vertex_uv = {}; break;
          }
        };
      }
      const fbx::FbxMesh& mesh = scene.meshes[*node.mesh];
      Skinned skinned{&mesh.skinned_position, &mesh.skinned_normal, mesh.skinned_is_local};
      if (frame) {
        const std::optional<fbx::FbxMeshPose>& pose = frame->meshes[*node.mesh];
        skinned = pose ? Skinned{&pose->position, &pose->normal, pose->is_local} : Skinned{};
      }
      if (auto added = conversion.add_mesh(static_cast<std::uint32_t>(n), node, mesh, skinned); !added) {
        return std::move(added).take_error();
      }
    }
  }
  Scene3d& out = conversion.scene;
  if (out.meshes.empty() && out.segments.empty()) {
    return make_error("FBX contains no supported triangle or line geometry");
  }
  if (!out.segments.empty()) out.bounds = compute_scene_bounds(out.segments, {});
  finish_scene_bounds(out);
  return std::move(out);
}

}  // namespace

base::Result<Scene3d> convert_fbx_meshes(const fbx::FbxScene& scene, std::vector<SceneTexture> textures,
                                         const FbxConvertOptions& options) {
  return convert(scene, nullptr, std::move(textures), options);
}

base::Result<Scene3d> convert_fbx_meshes(fbx::FbxScene&& scene, std::vector<SceneTexture> textures,
                                         const FbxConvertOptions& options) {
  return convert(scene, &scene, std::move(textures), options);
}

}  // namespace korvaine::document
