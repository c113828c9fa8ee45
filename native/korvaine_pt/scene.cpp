/*
 * Turns the caller's meshes and texture maps into a Scene of packed arrays, Embree structures and
 * a light table, and manages an active and a preloaded scene. A build checks its input first, then
 * copies and packs it, builds one Embree scene per mesh, a top scene of instances over those, and
 * finally the lights. Updates change the active scene in place and refit or rebuild its
 * structures. Embree reads the positions and indices where they lie, so these arrays must not be
 * reallocated while the structures exist. Changes that affect the picture are signalled through
 * resets_.
 */
#include "native/korvaine_pt/scene.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>
#include <string>
#include <unordered_map>

#include "native/korvaine_pt/surface.h"

namespace korvaine::pt {
namespace {

using base::Error;
using base::make_error;
using base::Result;

// The largest 32-bit value: vertex and index totals up to it keep every mesh offset representable
// in MeshInfo.
constexpr uint64_t kAddressLimit = 4294967295ull;
// A map level larger than this (16 GiB) is refused before anything is copied.
constexpr uint64_t kMapLevelLimitBytes = 1ull << 34;
// Row-major 3x4 identity, given to Embree in place of a degenerate instance's transform.
constexpr float kIdentity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};

Error allocation_error() { return make_error("CPU path-tracing buffer allocation failed"); }

// Messages longer than 255 characters are cut off by snprintf. The format must match the argument
// types, since the template passes them on unchecked.
std::string text(const char* format, auto... values) {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, format, values...);
  return buffer;
}

// Runs before anything is copied, and copy_maps relies on it: afterwards each level has pixels, a
// non-zero size and the layer count of level 0.
Result<void> check_maps(const Texture* maps) {
  for (uint32_t m = 0; m < KORV_PT_MAP_COUNT; ++m) {
    const Texture& base = maps[m];
    uint32_t level_count = 1 + base.mip_count;
    if (base.mip_count > 0 && base.mips == nullptr) {
      return make_error(text("Map %u: %u mip levels are declared but none is given", m, base.mip_count));
    }
    for (uint32_t l = 0; l < level_count; ++l) {
      const Texture& level = l == 0 ? base : base.mips[l - 1];
      if (level.width == 0 || level.height == 0 || level.layers == 0) {
        return make_error(text("Map %u level %u: %u x %u texels in %u layers is empty", m, l, level.width,
                               level.height, level.layers));
      }
      if (l > 0) {
        // Shifting a 32-bit value by 32 or more is undefined, hence the cap at 31. A 256 x 64 base
        // has 2 x 1 texels at level 7, where 64 >> 7 is 0 and is raised to 1.
        uint32_t want_w = std::max(1u, base.width >> std::min(l, 31u));
        uint32_t want_h = std::max(1u, base.height >> std::min(l, 31u));
        if (level.width != want_w || level.height != want_h) {
          return make_error(text("Map %u level %u: %u x %u texels where halving level 0 gives %u x %u", m, l,
                                 level.width, level.height, want_w, want_h));
        }
        if (level.layers != base.layers) {
          return make_error(
              text("Map %u level %u: %u layers where level 0 has %u", m, l, level.layers, base.layers));
        }
      }
      uint64_t bytes = uint64_t(level.width) * level.height;
      // Divides the limit instead of multiplying the size, which could overflow with many layers.
      // With one layer up to 2^32 texels pass, for example 65536 x 65536. The zero-layer check
      // above keeps the divisor non-zero.
      if (bytes > kMapLevelLimitBytes / 4 / level.layers) {
        return make_error(text("Map %u level %u: %u x %u texels in %u layers exceed the limit of %llu bytes", m,
                               l, level.width, level.height, level.layers,
                               static_cast<unsigned long long>(kMapLevelLimitBytes)));
      }
      if (level.pixels == nullptr) {
        return make_error(text("Map %u level %u: no pixels for %u x %u texels in %u layers", m, l, level.width,
                               level.height, level.layers));
      }
    }
  }
  return {};
}

void copy_maps(Scene& scene, const Texture* maps) {
  for (uint32_t m = 0; m < KORV_PT_MAP_COUNT; ++m) {
    MaterialMap& map = scene.maps[m];
    map.layers = maps[m].layers;
    // Bit m of the mask says whether map m holds sRGB colours.
    map.srgb = (KORV_PT_SRGB_MAPS >> m) & 1u;
    map.levels.resize(1 + maps[m].mip_count);
    for (uint32_t l = 0; l < map.levels.size(); ++l) {
      const Texture& level = l == 0 ? maps[m] : maps[m].mips[l - 1];
      MapLevel& out = map.levels[l];
      out.width = level.width;
      out.height = level.height;
      size_t bytes = size_t(level.width) * level.height * level.layers * 4;
      out.texels.assign(level.pixels, level.pixels + bytes);
    }
    // Cleared first, then filled only for a map with a single 1 x 1 level: one decoded colour per
    // layer, so that such a map can be read without decoding a texel.
    map.single_texels.clear();
    const MapLevel& first = map.levels[0];
    if (map.levels.size() == 1 && first.width == 1 && first.height == 1) {
      const float* table = srgb_to_linear_table();
      for (size_t t = 0; t + 4 <= first.texels.size(); t += 4) {
        const uint8_t* p = first.texels.data() + t;
        // Colour goes through the sRGB table or is scaled, so a linear byte of 51 becomes 0.2.
        // Alpha is scaled in both cases.
        auto channel = [&](int k) { return map.srgb ? table[p[k]] : p[k] / 255.0f; };
        map.single_texels.push_back({channel(0), channel(1), channel(2), p[3] / 255.0f});
      }
    }
  }
}

// Returns a pointer to two floats inside v, valid as long as v is. Slots from 17 up share the
// default case.
const float* slot_coordinate(const Vertex& v, uint32_t slot) {
  switch (slot) {
    case 0: return v.uv;
    case 1: return v.rough_uv;
    case 2: return v.metal_uv;
    case 3: return v.normal_uv;
    case 4: return v.emission_uv;
    case 5: return v.coat_uv;
    case 6: return v.coat_rough_uv;
    case 7: return v.transmission_uv;
    case 8: return v.coat_normal_uv;
    case 9: return v.anisotropy_uv;
    case 10: return v.iridescence_uv;
    case 11: return v.film_thickness_uv;
    case 12: return v.specular_color_uv;
    case 13: return v.specular_strength_uv;
    case 14: return v.sheen_color_uv;
    case 15: return v.sheen_roughness_uv;
    case 16: return v.diffuse_transmission_uv;
    default: return v.diffuse_transmission_color_uv;
  }
}

// Each distinct material record once: interning a record gives the index of its first copy.
class MaterialInterner {
 public:
  // Existing records are indexed too, so update_materials can add to a table already in use. The
  // table is held by reference and must change only through intern while the interner lives.
  explicit MaterialInterner(std::vector<Material>& table) : table_(table) {
    for (uint32_t i = 0; i < table_.size(); ++i) index_.emplace(hash(table_[i]), i);
  }
  uint32_t intern(const Material& m) {
    // Neighbouring vertices mostly share their material.
    if (last_ < table_.size() && same(table_[last_], m)) return last_;
    const uint64_t key = hash(m);
    // Different records may share a hash, so each candidate is compared byte for byte before its
    // index is reused.
    auto [first, end] = index_.equal_range(key);
    for (auto it = first; it != end; ++it) {
      if (same(table_[it->second], m)) return last_ = it->second;
    }
    last_ = uint32_t(table_.size());
    table_.push_back(m);
    index_.emplace(key, last_);
    return last_;
  }

 private:
  // Comparison is by bits: 0.0 and -0.0 count as different, and equal NaN patterns count as the
  // same. It depends on Material having no padding.
  static bool same(const Material& a, const Material& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
  static uint64_t hash(const Material& m) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&m);
    // 64-bit FNV-1a over the record's bytes.
    uint64_t h = 14695981039346656037ull;
    for (size_t i = 0; i < sizeof m; ++i) h = (h ^ bytes[i]) * 1099511628211ull;
    return h;
  }
  std::vector<Material>& table_;
  std::unordered_multimap<uint64_t, uint32_t> index_;
  // Index of the last result; the starting value is beyond any table size tested in intern, so the
  // first call skips the shortcut.
  uint32_t last_ = 0xFFFFFFFFu;
};

// The columns of a mesh's coordinates: a slot whose coordinates equal an earlier slot's at
// every vertex (bit for bit) reads that slot's column.
void choose_columns(const Mesh& mesh, MeshLayout& layout) {
  // For each column, the first slot that claimed it; later slots are compared with that slot
  // alone. If slot 2 equals slot 0 and slot 1 differs, the columns are 0, 1, 0 and the count is 2.
  uint32_t representative[KORV_PT_SLOT_COUNT];
  layout.coordinate_count = 0;
  for (uint32_t slot = 0; slot < KORV_PT_SLOT_COUNT; ++slot) {
    bool shared = false;
    for (uint32_t c = 0; c < layout.coordinate_count && !shared; ++c) {
      const uint32_t other = representative[c];
      shared = true;
      for (uint32_t v = 0; v < mesh.vertex_count && shared; ++v) {
        shared = std::memcmp(slot_coordinate(mesh.vertices[v], slot), slot_coordinate(mesh.vertices[v], other),
                             2 * sizeof(float)) == 0;
      }
      if (shared) layout.column[slot] = uint8_t(c);
    }
    if (!shared) {
      representative[layout.coordinate_count] = slot;
      layout.column[slot] = uint8_t(layout.coordinate_count++);
    }
  }
}

// Each triangle's material: that of its first vertex.
void assign_triangle_materials(Scene& scene) {
  for (size_t m = 0; m < scene.meshes.size(); ++m) {
    const MeshInfo& mesh = scene.meshes[m];
    const uint32_t* index = scene.indices.data() + mesh.index_offset;
    uint32_t* out = scene.triangle_materials.data() + scene.layouts[m].triangle_offset;
    for (uint32_t t = 0; t < mesh.index_count / 3; ++t) {
      // Indices are local to the mesh, so its vertex offset is added to reach the scene-wide
      // array. These values go stale when materials are renumbered, so the function runs again
      // after that.
      out[t] = scene.vertex_materials[mesh.vertex_offset + index[size_t(t) * 3]];
    }
  }
}

// Splits the caller's vertices into the scene's per-vertex arrays, material table and
// coordinates. The positions are written in place (Embree reads them): the array already
// has its final size. Meshes and indices are in place.
void pack_vertices(Scene& scene, const Mesh* meshes, size_t mesh_count) {
  // The count comes from positions, so that array must be sized beforehand. It is not resized
  // here, which keeps the pointer Embree holds valid during an update.
  const size_t total = scene.positions.size();
  scene.attributes.resize(total);
  scene.tangents.resize(total);
  scene.vertex_materials.resize(total);
  scene.materials.clear();
  scene.layouts.assign(mesh_count, MeshLayout{});
  // A first pass over the meshes settles the offsets, because the space a mesh needs for
  // coordinates depends on how many distinct columns it has.
  size_t triangles = 0, coordinates = 0;
  for (size_t m = 0; m < mesh_count; ++m) {
    MeshLayout& layout = scene.layouts[m];
    choose_columns(meshes[m], layout);
    layout.triangle_offset = triangles;
    layout.coordinate_offset = coordinates;
    triangles += meshes[m].index_count / 3;
    coordinates += size_t(meshes[m].vertex_count) * layout.coordinate_count;
  }
  scene.triangle_materials.resize(triangles);
  scene.coordinates.resize(coordinates);
  MaterialInterner interner(scene.materials);
  for (size_t m = 0; m < mesh_count; ++m) {
    const Mesh& mesh = meshes[m];
    const MeshLayout& layout = scene.layouts[m];
    const size_t first = scene.meshes[m].vertex_offset;
    for (uint32_t v = 0; v < mesh.vertex_count; ++v) {
      const Vertex& in = mesh.vertices[v];
      scene.positions[first + v] = {in.position[0], in.position[1], in.position[2], 1.0f};
      VertexAttributes& attributes = scene.attributes[first + v];
      std::memcpy(attributes.normal, in.normal, sizeof attributes.normal);
      std::memcpy(attributes.color, in.color, sizeof attributes.color);
      std::memcpy(attributes.emission, in.emission, sizeof attributes.emission);
      scene.tangents[first + v] = {in.tangent[0], in.tangent[1], in.tangent[2], in.tangent[3]};
      scene.vertex_materials[first + v] = interner.intern(material_of(in));
    }
    for (uint32_t slot = 0; slot < KORV_PT_SLOT_COUNT; ++slot) {
      bool first_of_column = true;
      for (uint32_t earlier = 0; earlier < slot && first_of_column; ++earlier) {
        first_of_column = layout.column[earlier] != layout.column[slot];
      }
      // A shared column is written once, by the first slot that maps to it.
      if (!first_of_column) continue;
      // Columns are interleaved by vertex. With 2 columns, column 1 of vertex 3 lies 3 * 2 + 1 = 7
      // elements after the mesh's coordinate offset.
      Vec2* out = scene.coordinates.data() + layout.coordinate_offset + layout.column[slot];
      for (uint32_t v = 0; v < mesh.vertex_count; ++v) {
        const float* uv = slot_coordinate(mesh.vertices[v], slot);
        out[size_t(v) * layout.coordinate_count] = {uv[0], uv[1]};
      }
    }
  }
  assign_triangle_materials(scene);
}

// Drops the materials no vertex uses and renumbers the others, keeping their order.
void compact_materials(Scene& scene) {
  // 0xFFFFFFFF marks an unused record; the next line sets the used ones to 0 until their new index
  // is known.
  std::vector<uint32_t> renumbered(scene.materials.size(), 0xFFFFFFFFu);
  for (uint32_t index : scene.vertex_materials) renumbered[index] = 0;
  uint32_t kept = 0;
  for (size_t i = 0; i < scene.materials.size(); ++i) {
    if (renumbered[i] == 0xFFFFFFFFu) continue;
    // kept is at most i, so moving records down does not overwrite one still to be visited. If
    // record 1 of three is unused, records 0 and 2 become 0 and 1.
    scene.materials[kept] = scene.materials[i];
    renumbered[i] = kept++;
  }
  scene.materials.resize(kept);
  for (uint32_t& index : scene.vertex_materials) index = renumbered[index];
  assign_triangle_materials(scene);
}

// Appends the instance records of every mesh's transforms in mesh order.
void append_instances(std::vector<InstanceInfo>& out, const Mesh* meshes, size_t mesh_count) {
  for (size_t m = 0; m < mesh_count; ++m) {
    for (uint32_t i = 0; i < meshes[m].instance_count; ++i) {
      // Each transform is 12 floats. The resulting order, mesh by mesh, is the one
      // update_transforms expects for its flat array.
      out.push_back(make_instance(static_cast<uint32_t>(m), meshes[m].transforms + size_t(i) * 12));
    }
  }
}

Result<void> device_status(EmbreeDevice& device) {
  // Embree clears the stored error when it is read, so one call after a series of Embree calls
  // reports a failure among them and leaves none for the next check.
  RTCError error = rtcGetDeviceError(device.handle());
  if (error == RTC_ERROR_NONE) return {};
  if (error == RTC_ERROR_OUT_OF_MEMORY) return allocation_error();
  return make_error(std::string("Cannot build the CPU acceleration structures: ") + embree_error_text(error));
}

void release_structures(Scene& scene) {
  for (RTCGeometry g : scene.instance_geometries) rtcReleaseGeometry(g);
  for (RTCGeometry g : scene.mesh_geometries) rtcReleaseGeometry(g);
  for (RTCScene s : scene.mesh_scenes) rtcReleaseScene(s);
  if (scene.top != nullptr) rtcReleaseScene(scene.top);
  scene.instance_geometries.clear();
  scene.mesh_geometries.clear();
  scene.mesh_scenes.clear();
  // Lists are emptied and the pointer is nulled, so a second call finds nothing to release.
  scene.top = nullptr;
}

// One triangle geometry per mesh reading the scene's arrays in place.
void build_mesh_structures(EmbreeDevice& device, Scene& scene) {
  // The old mesh scenes are replaced by new handles, so build_top has to run afterwards to point
  // the instances at them.
  for (RTCGeometry g : scene.mesh_geometries) rtcReleaseGeometry(g);
  for (RTCScene s : scene.mesh_scenes) rtcReleaseScene(s);
  scene.mesh_geometries.clear();
  scene.mesh_scenes.clear();
  for (const MeshInfo& mesh : scene.meshes) {
    RTCScene mesh_scene = rtcNewScene(device.handle());
    RTCGeometry geometry = rtcNewGeometry(device.handle(), RTC_GEOMETRY_TYPE_TRIANGLE);
    // A shared buffer is not copied: Embree keeps the address. The stride of a whole Vec4 makes it
    // read x, y and z and step over w.
    rtcSetSharedGeometryBuffer(geometry, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, scene.positions.data(),
                               size_t(mesh.vertex_offset) * sizeof(Vec4), sizeof(Vec4), mesh.vertex_count);
    rtcSetSharedGeometryBuffer(geometry, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, scene.indices.data(),
                               size_t(mesh.index_offset) * 4, 12, mesh.index_count / 3);
    // With this quality a later commit after a vertex change refits the existing hierarchy, which
    // refit_mesh_structures makes use of.
    rtcSetGeometryBuildQuality(geometry, RTC_BUILD_QUALITY_REFIT);
    rtcCommitGeometry(geometry);
    rtcAttachGeometryByID(mesh_scene, geometry, 0);
    // The scene commit builds the hierarchy and needs the geometry committed and attached first.
    rtcCommitScene(mesh_scene);
    scene.mesh_scenes.push_back(mesh_scene);
    scene.mesh_geometries.push_back(geometry);
  }
}

void refit_mesh_structures(Scene& scene) {
  for (size_t m = 0; m < scene.mesh_geometries.size(); ++m) {
    // Embree does not notice writes to a shared buffer by itself; marking it as changed makes the
    // commits below take in the new positions.
    rtcUpdateGeometryBuffer(scene.mesh_geometries[m], RTC_BUFFER_TYPE_VERTEX, 0);
    rtcCommitGeometry(scene.mesh_geometries[m]);
    rtcCommitScene(scene.mesh_scenes[m]);
  }
}

// Degenerate instances keep their geometry ID but are disabled and masked out, so no ray
// ever reports them.
void set_instance(RTCGeometry geometry, const Scene& scene, const InstanceInfo& instance) {
  rtcSetGeometryInstancedScene(geometry, scene.mesh_scenes[instance.mesh]);
  bool degenerate = is_degenerate(instance);
  // A degenerate transform may be non-finite or have no inverse, so the identity stands in for it.
  rtcSetGeometryTransform(geometry, 0, RTC_FORMAT_FLOAT3X4_ROW_MAJOR,
                          degenerate ? kIdentity : instance.transform);
  rtcSetGeometryMask(geometry, degenerate ? 0u : 0xFFu);
  if (degenerate) {
    rtcDisableGeometry(geometry);
  } else {
    // An update can turn a degenerate instance into a usable one, so enabling has to be explicit
    // here as well.
    rtcEnableGeometry(geometry);
  }
  rtcCommitGeometry(geometry);
}

void build_top(EmbreeDevice& device, Scene& scene) {
  for (RTCGeometry g : scene.instance_geometries) rtcReleaseGeometry(g);
  if (scene.top != nullptr) rtcReleaseScene(scene.top);
  scene.instance_geometries.clear();
  scene.top = rtcNewScene(device.handle());
  scene.instance_geometries.reserve(scene.instances.size());
  for (size_t i = 0; i < scene.instances.size(); ++i) {
    RTCGeometry geometry = rtcNewGeometry(device.handle(), RTC_GEOMETRY_TYPE_INSTANCE);
    set_instance(geometry, scene, scene.instances[i]);
    // The geometry ID equals the position in scene.instances, so a hit's instance ID leads
    // straight to its record.
    rtcAttachGeometryByID(scene.top, geometry, static_cast<unsigned>(i));
    scene.instance_geometries.push_back(geometry);
  }
  rtcCommitScene(scene.top);
}

void refit_top(Scene& scene) {
  for (size_t i = 0; i < scene.instances.size(); ++i) {
    // Needs one geometry per instance, as build_top leaves them; the updates keep the instance
    // count unchanged.
    set_instance(scene.instance_geometries[i], scene, scene.instances[i]);
  }
  rtcCommitScene(scene.top);
}

// Counts one structural update and refits, or rebuilds when the count reaches a multiple of 64.
Result<void> update_structures(EmbreeDevice& device, Scene& scene, bool meshes_changed) {
  ++scene.update_count;
  // A count reaching 64 or 128 rebuilds and 65 refits. In both branches the meshes come before the
  // top scene, whose instances refer to them.
  if (scene.update_count % 64 == 0) {
    if (meshes_changed) build_mesh_structures(device, scene);
    build_top(device, scene);
    ++scene.full_builds;
  } else {
    if (meshes_changed) refit_mesh_structures(scene);
    refit_top(scene);
    ++scene.refits;
  }
  return device_status(device);
}

Result<void> check_mesh_arrays(const Mesh* meshes, size_t mesh_count) {
  for (size_t m = 0; m < mesh_count; ++m) {
    const Mesh& mesh = meshes[m];
    // A null array is accepted when its count is 0.
    if ((mesh.vertex_count > 0 && mesh.vertices == nullptr) || (mesh.index_count > 0 && mesh.indices == nullptr) ||
        (mesh.instance_count > 0 && mesh.transforms == nullptr)) {
      return make_error(text("Mesh %zu: its vertex, index or transform array is missing", m));
    }
  }
  return {};
}

Result<void> check_indices(const Mesh* meshes, size_t mesh_count) {
  for (size_t m = 0; m < mesh_count; ++m) {
    const Mesh& mesh = meshes[m];
    for (uint32_t i = 0; i < mesh.index_count; ++i) {
      // Packing and Embree use the indices without further checks, so each must name a vertex of
      // its own mesh.
      if (mesh.indices[i] >= mesh.vertex_count) {
        return make_error(
            text("Mesh %zu: index %u is outside its %u vertices", m, mesh.indices[i], mesh.vertex_count));
      }
    }
  }
  return {};
}

// Lets std::bad_alloc escape; build_scene turns it into an error.
Result<std::shared_ptr<Scene>> build_scene_unguarded(EmbreeDevice& device, const Mesh* meshes, size_t mesh_count,
                                                     const Texture* maps) {
  if (meshes == nullptr || mesh_count == 0 || maps == nullptr) return make_error("Missing path-tracing scene");
  if (auto checked = check_mesh_arrays(meshes, mesh_count); !checked) return std::move(checked).take_error();
  uint64_t vertex_total = 0, index_total = 0, instance_total = 0;
  for (size_t m = 0; m < mesh_count; ++m) {
    const Mesh& mesh = meshes[m];
    if (mesh.vertex_count == 0 || mesh.index_count == 0 || mesh.instance_count == 0) {
      return make_error("Empty CPU mesh");
    }
    // The totals are 64-bit, so adding a 32-bit count cannot wrap before the comparison.
    if (vertex_total + mesh.vertex_count > kAddressLimit || index_total + mesh.index_count > kAddressLimit) {
      return make_error("CPU scene offsets exceed 32-bit addressing");
    }
    vertex_total += mesh.vertex_count;
    index_total += mesh.index_count;
    instance_total += mesh.instance_count;
  }
  if (auto checked = check_indices(meshes, mesh_count); !checked) return std::move(checked).take_error();
  if (auto checked = check_maps(maps); !checked) return std::move(checked).take_error();

  auto scene = std::make_shared<Scene>();
  // Given its final size once, before Embree is handed its address.
  scene->positions.resize(vertex_total);
  // Four spare zeros after the last index: Embree may read a little past an index buffer.
  scene->indices.resize(index_total + 4, 0);
  scene->meshes.reserve(mesh_count);
  scene->instances.reserve(instance_total);
  uint32_t vertex_offset = 0, index_offset = 0;
  for (size_t m = 0; m < mesh_count; ++m) {
    const Mesh& mesh = meshes[m];
    scene->meshes.push_back({vertex_offset, index_offset, mesh.vertex_count, mesh.index_count});
    std::memcpy(scene->indices.data() + index_offset, mesh.indices, size_t(mesh.index_count) * 4);
    vertex_offset += mesh.vertex_count;
    index_offset += mesh.index_count;
  }
  // Needs the mesh records and indices in place, since it reads vertex offsets and derives each
  // triangle's material.
  pack_vertices(*scene, meshes, mesh_count);
  append_instances(scene->instances, meshes, mesh_count);
  copy_maps(*scene, maps);
  resolve_constant_layers(*scene);

  build_mesh_structures(device, *scene);
  build_top(device, *scene);
  ++scene->full_builds;
  // On an error the scene goes out of scope here, and its destructor releases whatever Embree
  // objects were made.
  if (auto status = device_status(device); !status) return std::move(status).take_error();
  if (auto lights = build_lights(*scene, true); !lights) return std::move(lights).take_error();
  return scene;
}

bool same_layout(const Scene& scene, const Mesh* meshes, size_t mesh_count) {
  if (meshes == nullptr || mesh_count != scene.meshes.size()) return false;
  uint64_t instance_total = 0;
  for (size_t m = 0; m < mesh_count; ++m) {
    const MeshInfo& info = scene.meshes[m];
    if (meshes[m].vertex_count != info.vertex_count || meshes[m].index_count != info.index_count) return false;
    // Refitting keeps the triangles and moves only their vertices, so the indices must be
    // identical and not just equal in number.
    if (meshes[m].indices == nullptr ||
        std::memcmp(meshes[m].indices, scene.indices.data() + info.index_offset, size_t(info.index_count) * 4) != 0) {
      return false;
    }
    instance_total += meshes[m].instance_count;
  }
  // Only the total is compared. Instances may move between meshes, from counts 1 and 2 to 2 and 1,
  // because the records are rebuilt and set_instance assigns the mesh scene again.
  return instance_total == scene.instances.size();
}

// Copies the material fields of an update into one stored vertex's material and attributes;
// the outline-shell bit belongs to the scene packer and stays as stored.
void apply_material(Material& stored, VertexAttributes& attributes, const Vertex& material) {
  auto copy = [](auto& to, const auto& from) { std::memcpy(&to, &from, sizeof to); };
  copy(attributes.color, material.color);
  copy(attributes.emission, material.emission);
  stored.roughness = material.roughness;
  stored.metallic = material.metallic;
  stored.transmission = material.transmission;
  stored.ior = material.ior;
  stored.texture_blend = material.texture_blend;
  // All bits but the outline one come from the update. Texture rectangles, pages, samplers and
  // pitches are not touched by this function.
  stored.flags = (material.flags & ~KORV_PT_FLAG_OUTLINE_SHELL) | (stored.flags & KORV_PT_FLAG_OUTLINE_SHELL);
  copy(stored.specular, material.specular);
  stored.bump_strength = material.bump_strength;
  stored.clearcoat = material.clearcoat;
  stored.coat_roughness = material.coat_roughness;
  stored.thickness = material.thickness;
  copy(stored.anisotropy, material.anisotropy);
  copy(stored.iridescence, material.iridescence);
  copy(stored.attenuation, material.attenuation);
  stored.dispersion = material.dispersion;
  copy(stored.sheen, material.sheen);
  copy(stored.diffuse_transmission, material.diffuse_transmission);
  copy(stored.subsurface, material.subsurface);
}

}  // namespace

// The body runs before the member arrays are destroyed, so Embree lets go of positions and indices
// while they still exist.
Scene::~Scene() { release_structures(*this); }

// Counts used elements, not reserved capacity. Embree's own memory is left out;
// SceneCache::allocated_bytes adds that from the device.
uint64_t Scene::host_bytes() const {
  uint64_t bytes = positions.size() * sizeof(Vec4) + attributes.size() * sizeof(VertexAttributes) +
                   tangents.size() * sizeof(Vec4) + vertex_materials.size() * 4 + coordinates.size() * sizeof(Vec2) +
                   layouts.size() * sizeof(MeshLayout) + materials.size() * sizeof(Material) +
                   material_layers.size() * sizeof(MaterialLayers) + triangle_materials.size() * 4 + indices.size() * 4 +
                   meshes.size() * sizeof(MeshInfo) +
                   instances.size() * sizeof(InstanceInfo) + lights.entries.size() * sizeof(LightTriangle);
  for (const MaterialMap& map : maps) {
    for (const MapLevel& level : map.levels) bytes += level.texels.size();
  }
  for (const auto& list : candidates) bytes += list.size() * sizeof(EmissiveCandidate);
  return bytes;
}

Material material_of(const Vertex& v) {
  auto copy = [](auto& to, const auto& from) { std::memcpy(&to, &from, sizeof to); };
  // Starts from zeroed fields. A field added to Material has to be copied below too, or vertices
  // differing only in it would be merged into one record.
  Material m;
  m.roughness = v.roughness;
  m.metallic = v.metallic;
  m.transmission = v.transmission;
  m.ior = v.ior;
  m.texture_blend = v.texture_blend;
  copy(m.texture_rect, v.texture_rect);
  m.texture_page = v.texture_page;
  m.flags = v.flags;
  copy(m.bump_rect, v.bump_rect);
  copy(m.specular, v.specular);
  m.bump_strength = v.bump_strength;
  m.clearcoat = v.clearcoat;
  m.coat_roughness = v.coat_roughness;
  m.thickness = v.thickness;
  copy(m.anisotropy, v.anisotropy);
  copy(m.iridescence, v.iridescence);
  copy(m.attenuation, v.attenuation);
  m.dispersion = v.dispersion;
  copy(m.sheen, v.sheen);
  copy(m.diffuse_transmission, v.diffuse_transmission);
  copy(m.samplers, v.samplers);
  copy(m.texture_pitch, v.texture_pitch);
  copy(m.subsurface, v.subsurface);
  return m;
}

InstanceInfo make_instance(uint32_t mesh, const float* t) {
  InstanceInfo info;
  info.mesh = mesh;
  std::memcpy(info.transform, t, sizeof info.transform);
  bool finite = true;
  for (int i = 0; i < 12; ++i) finite = finite && std::isfinite(t[i]);
  // Linear part a (rows 0..2, columns 0..2); the cofactors over the determinant are the
  // inverse-transpose.
  float a00 = t[0], a01 = t[1], a02 = t[2];
  float a10 = t[4], a11 = t[5], a12 = t[6];
  float a20 = t[8], a21 = t[9], a22 = t[10];
  // Cofactors of the linear part. For a uniform scale of 2 the diagonal ones are 4 and the
  // determinant is 8, so the diagonal of the normal matrix becomes 0.5.
  float c00 = a11 * a22 - a12 * a21, c01 = a12 * a20 - a10 * a22, c02 = a10 * a21 - a11 * a20;
  float c10 = a02 * a21 - a01 * a22, c11 = a00 * a22 - a02 * a20, c12 = a01 * a20 - a00 * a21;
  float c20 = a01 * a12 - a02 * a11, c21 = a02 * a10 - a00 * a12, c22 = a00 * a11 - a01 * a10;
  float det = a00 * c00 + a01 * c01 + a02 * c02;
  // The negated comparison also catches a NaN determinant. A uniform scale of 1e-7 has a
  // determinant of about 1e-21 and counts as degenerate; normal then stays zero.
  if (!finite || !(std::fabs(det) > 1e-20f)) {
    info.padding[0] = 1;
    return info;
  }
  float inv = 1.0f / det;
  float rows[12] = {c00 * inv, c01 * inv, c02 * inv, 0, c10 * inv, c11 * inv, c12 * inv, 0,
                    c20 * inv, c21 * inv, c22 * inv, 0};
  std::memcpy(info.normal, rows, sizeof rows);
  return info;
}

Result<std::shared_ptr<Scene>> build_scene(EmbreeDevice& device, const Mesh* meshes, size_t mesh_count,
                                           const Texture* maps) {
  try {
    // An exception in the middle destroys the partly built scene on its way out, so callers see
    // either a complete scene or an error.
    return build_scene_unguarded(device, meshes, mesh_count, maps);
  } catch (const std::bad_alloc&) {
    return allocation_error();
  }
}

uint64_t preload_estimate_bytes(const Mesh* meshes, size_t mesh_count, const Texture* maps) {
  uint64_t bytes = 0;
  for (size_t m = 0; m < mesh_count && meshes != nullptr; ++m) {
    // 1000 vertices, 3000 indices and one instance come to 880000 + 96000 + 256 = 976256 bytes.
    // Counts are widened first so that the products do not wrap at 32 bits.
    bytes += uint64_t(meshes[m].vertex_count) * 880 + uint64_t(meshes[m].index_count) * 32 +
             uint64_t(meshes[m].instance_count) * 256;
  }
  for (uint32_t m = 0; m < KORV_PT_MAP_COUNT && maps != nullptr; ++m) {
    // Only level 0 is counted, at 6 bytes per texel against the 4 that are copied; the sizes of
    // mip levels are not looked at.
    bytes += uint64_t(maps[m].width) * maps[m].height * maps[m].layers * 6;
  }
  return bytes;
}

uint64_t memory_available_bytes() {
  std::ifstream meminfo("/proc/meminfo");
  std::string name;
  uint64_t value = 0;
  std::string unit;
  // Reads a name, a number and a unit at a time and stops at the first entry that does not fit.
  // The value is in KiB; a missing file or entry gives 0.
  while (meminfo >> name >> value >> unit) {
    if (name == "MemAvailable:") return value * 1024;
  }
  return 0;
}

SceneCache::SceneCache(EmbreeDevice& device) : device_(device) {}

uint64_t SceneCache::allocated_bytes() const {
  uint64_t bytes = 0;
  if (active_) bytes += active_->host_bytes();
  if (preloaded_) bytes += preloaded_->host_bytes();
  // The device's count is signed, so a negative value is taken as 0 before the unsigned sum.
  return bytes + static_cast<uint64_t>(std::max<int64_t>(device_.allocated_bytes(), 0));
}

Result<void> SceneCache::upload(const Mesh* meshes, size_t mesh_count, const Texture* maps) {
  // The new scene is complete before the old ones are dropped, so a failed upload leaves both in
  // use, at the price of holding old and new together for a while.
  auto scene = build_scene(device_, meshes, mesh_count, maps);
  if (!scene) return std::move(scene).take_error();
  ++scenes_built_;
  active_ = std::move(*scene);
  preloaded_.reset();
  resets_.both();
  return {};
}

Result<bool> SceneCache::preload(uint64_t key, const Mesh* meshes, size_t mesh_count, const Texture* maps,
                                 bool check_budget) {
  if (check_budget) {
    uint64_t allocated = allocated_bytes();
    uint64_t working_set = allocated + memory_available_();
    // Refuses when the total would exceed three quarters of the working set. The division is split
    // so that multiplying by 3 cannot overflow: for 10 it gives 2 * 3 + 2 * 3 / 4 = 7.
    if (preload_estimate_bytes(meshes, mesh_count, maps) + allocated > working_set / 4 * 3 + working_set % 4 * 3 / 4) {
      // A refusal is not an error, and an earlier preloaded scene stays.
      return false;
    }
  }
  if (preloaded_) {
    // Dropped before the build to free its memory first; if the build then fails, no preloaded
    // scene is left.
    preloaded_.reset();
    ++preload_replacements_;
  }
  auto scene = build_scene(device_, meshes, mesh_count, maps);
  if (!scene) return std::move(scene).take_error();
  ++scenes_built_;
  (*scene)->key = key;
  preloaded_ = std::move(*scene);
  return true;
}

bool SceneCache::status(uint64_t key) const {
  // Key 0 stands for no key and matches no scene.
  if (key == 0) return false;
  return (active_ && active_->key == key) || (preloaded_ && preloaded_->key == key);
}

// Returns 1 when the keyed scene is active afterwards and 2 when neither scene has the key.
// Activating the scene already in use counts as an activation but resets nothing.
int SceneCache::activate(uint64_t key) {
  if (key != 0 && active_ && active_->key == key) {
    ++activations_;
    return 1;
  }
  if (key != 0 && preloaded_ && preloaded_->key == key) {
    // The former active scene takes the preloaded place, so going back to it needs no build.
    std::swap(active_, preloaded_);
    ++activations_;
    resets_.both();
    return 1;
  }
  return 2;
}

void SceneCache::mark(uint64_t key) {
  if (active_) active_->key = key;
}

SceneCacheStats SceneCache::stats() const {
  return {scenes_built_, activations_, preload_replacements_, uint64_t(active_ ? 1 : 0) + (preloaded_ ? 1 : 0)};
}

Result<int> SceneCache::update_geometry(const Mesh* meshes, size_t mesh_count) {
  try {
    // 2 tells the caller that the update does not fit the active scene, which stays unchanged.
    // same_layout also covers a null mesh array, so the next check can read it.
    if (!active_ || !same_layout(*active_, meshes, mesh_count)) return 2;
    if (auto checked = check_mesh_arrays(meshes, mesh_count); !checked) return std::move(checked).take_error();
    Scene& scene = *active_;
    std::vector<InstanceInfo> instances;
    instances.reserve(scene.instances.size());
    // Built aside before the scene is altered, so running out of memory here leaves it as it was.
    append_instances(instances, meshes, mesh_count);
    pack_vertices(scene, meshes, mesh_count);
    resolve_constant_layers(scene);
    scene.instances = std::move(instances);
    scene.positions_changed = true;
    scene.instances_changed = true;
    if (auto built = update_structures(device_, scene, true); !built) return std::move(built).take_error();
    // New vertices may bring other emission, colours or materials, so the candidates are scanned
    // again.
    if (auto lights = build_lights(scene, true); !lights) return std::move(lights).take_error();
    resets_.accumulation = true;
    return 1;
  } catch (const std::bad_alloc&) {
    return allocation_error();
  }
}

Result<int> SceneCache::update_materials(const MaterialUpdate* updates, size_t count) {
  if (!active_ || (count > 0 && updates == nullptr)) return 2;
  Scene& scene = *active_;
  // All updates are checked before the first is applied, so a result of 2 means nothing was
  // changed.
  for (size_t u = 0; u < count; ++u) {
    if (updates[u].mesh_index >= scene.meshes.size() ||
        updates[u].vertex_count != scene.meshes[updates[u].mesh_index].vertex_count) {
      return 2;
    }
  }
  try {
    MaterialInterner interner(scene.materials);
    for (size_t u = 0; u < count; ++u) {
      const MeshInfo& mesh = scene.meshes[updates[u].mesh_index];
      for (uint32_t v = 0; v < mesh.vertex_count; ++v) {
        const size_t i = size_t(mesh.vertex_offset) + v;
        // Works on a copy: other vertices may share the stored record, and intern can reallocate
        // the table. When a mesh is listed twice, the later update is applied on top of the
        // earlier.
        Material material = scene.materials[scene.vertex_materials[i]];
        apply_material(material, scene.attributes[i], updates[u].material);
        scene.vertex_materials[i] = interner.intern(material);
      }
    }
    // Edited vertices may leave records nobody uses. This renumbers the table, so the constant
    // layers and lights are worked out after it.
    compact_materials(scene);
    resolve_constant_layers(scene);
    if (auto lights = build_lights(scene, true); !lights) return std::move(lights).take_error();
  } catch (const std::bad_alloc&) {
    return allocation_error();
  }
  resets_.both();
  return 1;
}

Result<void> SceneCache::update_transforms(const float* transforms, size_t instance_count) {
  // The array must cover every instance of the scene; partial updates are not accepted.
  if (!active_ || instance_count != active_->instances.size() || (instance_count > 0 && transforms == nullptr)) {
    return make_error("Mismatched CPU instance transforms");
  }
  try {
    Scene& scene = *active_;
    for (size_t i = 0; i < instance_count; ++i) {
      scene.instances[i] = make_instance(scene.instances[i].mesh, transforms + i * 12);
    }
    scene.instances_changed = true;
    // Only the top scene changes; the meshes keep their structures.
    if (auto built = update_structures(device_, scene, false); !built) return std::move(built).take_error();
    // World areas change with the transforms but the candidates' weights do not, so no rescan is
    // asked for.
    if (auto lights = build_lights(scene, false); !lights) return std::move(lights).take_error();
  } catch (const std::bad_alloc&) {
    return allocation_error();
  }
  resets_.accumulation = true;
  return {};
}

void SceneCache::release() {
  // Drops the cache's own references.
  active_.reset();
  preloaded_.reset();
  resets_.both();
}

}  // namespace korvaine::pt
