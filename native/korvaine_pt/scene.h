// Scenes of the path tracer and the cache that holds them.
//
// A Scene is the library's own copy of the caller's meshes and maps (vertices, indices,
// per-mesh ranges, instances, the ten RGBA8 map arrays, the light table) with its Embree
// structures: one scene per mesh with one triangle geometry reading the shared position and
// index arrays in place, and one instance scene whose geometry IDs are the instance indices.
// Structures are refitted on updates and rebuilt from scratch on every 64th update.
//
// The caller's 440-byte vertices are kept split by what a hit reads: positions, the
// interpolated attributes, tangents and texture coordinates in arrays of their own, and the
// material values (read from a triangle's first vertex only) once per distinct material in a
// small table that every triangle and vertex indexes. A hit then touches a few small records
// instead of three large ones.
//
// SceneCache keeps the active and the preloaded scene, their keys and the statistics. It is
// used by one caller at a time (the library handle); the caller finishes any frame in flight
// before calling anything that changes the active scene. Committed scenes are read by many
// render threads at once.
#pragma once

#include <embree3/rtcore.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "libs/base/result.h"
#include "native/korvaine_pt/api.h"
#include "native/korvaine_pt/device.h"
#include "native/korvaine_pt/lights.h"
#include "native/korvaine_pt/records_internal.h"
#include "native/korvaine_pt/vec.h"

namespace korvaine::pt {

// One mip level of a map: all layers, width * height * 4 bytes each.
struct MapLevel {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> texels;
};

struct MaterialMap {
  uint32_t layers = 0;
  bool srgb = false;
  std::vector<MapLevel> levels;  // level 0 first
  // A map of one 1 x 1 level: its decoded texel per layer, read in place of the level.
  std::vector<std::array<float, 4>> single_texels;
};

// Where a mesh's triangles and texture coordinates are in the scene's per-triangle and
// coordinate arrays: its first triangle, and `coordinate_count` coordinates per vertex from
// `coordinate_offset`, slot s being column `column[s]` (slots equal at every vertex of the
// mesh share one column).
struct MeshLayout {
  size_t triangle_offset = 0;
  size_t coordinate_offset = 0;
  uint32_t coordinate_count = 0;
  uint8_t column[KORV_PT_SLOT_COUNT] = {};
};

// What a hit reads of a material's layers over and under its base (specular, thin film,
// transmission and volume, coat, sheen, diffuse transmission, subsurface) when every map they
// come from is a single texel: then they are the same at every hit of the material.
struct MaterialLayers {
  Vec3 specular, absorption, sheen, diffuse_color, subsurface;
  float iridescence = 0, film_ior = 1, film_thickness = 0, transmission = 0, ior = 1.5f, thickness = 0,
        dispersion = 0, coat = 0, coat_roughness = 0, sheen_roughness = 0, diffuse_transmission = 0,
        subsurface_distance = 0;
};

struct Scene {
  Scene() = default;
  ~Scene();
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  // Per vertex, all meshes back to back: position (x, y, z, 1), attributes, tangent, and the
  // index of its material.
  std::vector<Vec4> positions;
  std::vector<VertexAttributes> attributes;
  std::vector<Vec4> tangents;
  std::vector<uint32_t> vertex_materials;
  std::vector<Vec2> coordinates;
  std::vector<MeshLayout> layouts;           // per mesh
  std::vector<Material> materials;           // distinct records
  // Per material, when the maps of its layers are single texels (else empty); remade by
  // resolve_constant_layers whenever the materials or maps change.
  std::vector<MaterialLayers> material_layers;
  std::vector<uint32_t> triangle_materials;  // per triangle: its first vertex's material
  std::vector<uint32_t> indices;
  std::vector<MeshInfo> meshes;
  std::vector<InstanceInfo> instances;
  std::array<MaterialMap, KORV_PT_MAP_COUNT> maps;
  std::vector<std::vector<EmissiveCandidate>> candidates;  // per mesh
  LightTable lights;

  RTCScene top = nullptr;
  std::vector<RTCScene> mesh_scenes;
  std::vector<RTCGeometry> mesh_geometries;
  std::vector<RTCGeometry> instance_geometries;

  uint64_t key = 0;
  uint32_t update_count = 0;  // geometry and transform updates together
  bool positions_changed = false;
  bool instances_changed = false;

  // Bookkeeping the tests read: structure builds from scratch, refits and candidate rescans.
  uint32_t full_builds = 0;
  uint32_t refits = 0;
  uint32_t light_rescans = 0;

  // Bytes of the host copies this scene holds.
  uint64_t host_bytes() const;
  size_t vertex_count() const { return positions.size(); }
  // The material of vertex v (counted over all meshes).
  const Material& vertex_material(size_t v) const { return materials[vertex_materials[v]]; }
  // Texture coordinate `slot` of vertex v of mesh m (v counted within the mesh).
  Vec2 coordinate(uint32_t m, uint32_t v, uint32_t slot) const {
    const MeshLayout& layout = layouts[m];
    return coordinates[layout.coordinate_offset + size_t(v) * layout.coordinate_count + layout.column[std::min(slot, KORV_PT_SLOT_COUNT - 1)]];
  }
};

// The material values of a vertex.
Material material_of(const Vertex& v);

// The instance record for a 3x4 row-major transform: inverse-transpose rows, or the
// degenerate flag (|det| <= 1e-20, or any value not finite).
InstanceInfo make_instance(uint32_t mesh, const float* transform);

// Copies and checks the caller's scene and builds its structures and light table. Texts:
// "Missing path-tracing scene", "Empty CPU mesh", "CPU scene offsets exceed 32-bit
// addressing", "Mesh <m>: index <i> is outside its <n> vertices", "Map <m> level <l>: ...",
// "CPU path-tracing buffer allocation failed".
base::Result<std::shared_ptr<Scene>> build_scene(EmbreeDevice& device, const Mesh* meshes,
                                                 size_t mesh_count, const Texture* maps);

// Bytes a preload of this scene is expected to take (host copies and structures).
uint64_t preload_estimate_bytes(const Mesh* meshes, size_t mesh_count, const Texture* maps);

// MemAvailable of /proc/meminfo in bytes (0 when it cannot be read).
uint64_t memory_available_bytes();

// What a scene change asks of the frame state: restart the running average, and also drop
// the denoiser's history. The frame code clears both after every rendered frame.
struct FrameResets {
  bool history = true;
  bool accumulation = true;
  void both() { history = accumulation = true; }
};

class SceneCache {
 public:
  explicit SceneCache(EmbreeDevice& device);

  // Builds a scene, makes it active, drops the preloaded one and asks for both resets.
  base::Result<void> upload(const Mesh* meshes, size_t mesh_count, const Texture* maps);
  // Builds a scene and keeps it as the preloaded one under key. With check_budget, returns
  // false (nothing changed) when the estimate plus what is allocated exceeds three quarters
  // of the working set (allocated plus available memory).
  base::Result<bool> preload(uint64_t key, const Mesh* meshes, size_t mesh_count,
                             const Texture* maps, bool check_budget);
  bool status(uint64_t key) const;
  // 1 active now (swapping in the preloaded scene when it has the key), 2 no resident scene
  // has the key.
  int activate(uint64_t key);
  void mark(uint64_t key);
  SceneCacheStats stats() const;

  // 1 updated in place; 2 the layout differs (or no active scene). Unchanged on 2.
  base::Result<int> update_geometry(const Mesh* meshes, size_t mesh_count);
  // 1 updated; 2 no active scene or an update does not match its mesh.
  base::Result<int> update_materials(const MaterialUpdate* updates, size_t count);
  // Fails with "Mismatched CPU instance transforms".
  base::Result<void> update_transforms(const float* transforms, size_t instance_count);
  // Drops both scenes and asks for both resets.
  void release();

  // Counts a scene built outside upload and preload (the start-up probe).
  void count_scene_built() { ++scenes_built_; }

  const std::shared_ptr<Scene>& active() const { return active_; }
  const std::shared_ptr<Scene>& preloaded() const { return preloaded_; }
  FrameResets& resets() { return resets_; }

  // Bytes held now: the host copies of resident scenes plus Embree's allocations.
  uint64_t allocated_bytes() const;
  // The available-memory source of the preload budget (tests replace it).
  void set_memory_available(std::function<uint64_t()> source) { memory_available_ = std::move(source); }

 private:
  EmbreeDevice& device_;
  std::shared_ptr<Scene> active_;
  std::shared_ptr<Scene> preloaded_;
  FrameResets resets_;
  uint64_t scenes_built_ = 0;
  uint64_t activations_ = 0;
  uint64_t preload_replacements_ = 0;
  std::function<uint64_t()> memory_available_ = memory_available_bytes;
};

}  // namespace korvaine::pt
