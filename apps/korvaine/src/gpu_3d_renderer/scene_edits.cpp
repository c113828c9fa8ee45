/*
 * Derives changed scenes from a built one by copying shared handles and replacing only the part
 * that differs. refresh_edited_materials changes the caller's own handle, while the other three
 * functions return a new handle and leave the given one as it was. Material and vertex edits go
 * through SceneGpuData and stamp a new generation after the last change; hiding solids and rigid
 * animation replace only the transform set. animated_mesh_transforms builds its set without
 * reading the old one, so zeroed records of hidden solids are lost unless the hiding is applied
 * after it.
 */
#include "apps/korvaine/src/gpu_3d_renderer/scene_edits.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "apps/korvaine/src/document/surface_material.h"
#include "apps/korvaine/src/gpu_3d_renderer/generations.h"
#include "apps/korvaine/src/gpu_3d_renderer/indexed/surface_vertices.h"
#include "apps/korvaine/src/gpu_3d_renderer/material_template.h"

namespace korvaine::gpu_3d_renderer {

namespace {

// Bitwise comparison: 0.0 against -0.0 counts as a change, which costs at most one needless
// refresh.
bool same_bytes(const MaterialRecord& a, const MaterialRecord& b) {
  return std::memcmp(&a, &b, sizeof(MaterialRecord)) == 0;
}

// Covers just the words the refresh writes into vertices. The material index is left out because
// an edited batch keeps its index and the record behind it is rewritten.
bool same_words(const SurfaceInput& a, const SurfaceInput& b) {
  return a.color == b.color && a.specular == b.specular && a.surface == b.surface;
}

// The object behind `shared`, edited in place when `shared` is its only holder, else a copy
// that replaces it.
template <class T>
T& make_unique_shared(std::shared_ptr<const T>& shared) {
  // Copying SceneGpuData also copies its shared pointers, so the lists behind them then have two
  // holders. A following call on data.materials therefore copies the records too, and the old
  // scene keeps its own.
  if (shared.use_count() != 1) shared = std::make_shared<T>(*shared);
  // Every holder creates these objects non-const (make_shared<T>), so the cast is sound.
  return const_cast<T&>(*shared);
}

void rebuild_transparent_list(SceneGpuData& data) {
  data.transparent_batches.clear();
  for (std::size_t b = 0; b < data.batches.size(); ++b) {
    if (data.batches[b].flags.sorted_transparent) {
      data.transparent_batches.push_back(static_cast<std::uint32_t>(b));
    }
  }
}

}  // namespace

void refresh_edited_materials(RendererScene& scene, const document::DefaultMaterial3d& settings) {
  if (!scene.gpu_data || scene.gpu_data->editable_records.empty()) return;
  const SceneGpuData& current = *scene.gpu_data;
  const document::SurfaceMaterial3d surface = document::surface_material_from_default(settings);
  // The edited settings carry no atlas placement, so the base fields come from the first editable
  // record. One record is built from them and written to all editable indices.
  const MaterialRecord& existing = (*current.materials)[current.editable_records.front()];
  const BaseFields base{existing.base_rect, existing.base_offset_scale, existing.base_rotation,
                        existing.base_selector};
  // The template goes into a throwaway table, so words.material_index is valid only in scratch and
  // must not be written to the scene's vertices.
  MaterialTable scratch = new_material_table();
  const SurfaceInput words =
      build_material_template(surface, {}, scratch, base, material_anisotropy_group(surface));
  const MaterialRecord& record = scratch.records[words.material_index];

  const auto editable = [&](std::uint32_t index) {
    // Needs editable_records in ascending order, which store_materials establishes when the scene
    // is built.
    return std::binary_search(current.editable_records.begin(), current.editable_records.end(),
                              index);
  };
  // The first vertex stands for the whole batch, so a batch must not mix editable and other
  // materials.
  const auto uses_editable = [&](const CpuIndexedMesh& batch) {
    return !batch.vertices.empty() && editable(batch.vertices.front().material_index);
  };
  bool unchanged = std::all_of(current.editable_records.begin(), current.editable_records.end(),
                               [&](std::uint32_t i) { return same_bytes((*current.materials)[i], record); });
  // Matching records are not enough to stop here: colour, specular and surface words are stored
  // per vertex and can still differ.
  for (const CpuIndexedMesh& batch : current.batches) {
    if (unchanged && uses_editable(batch) && !same_words(batch.vertices.front(), words)) {
      unchanged = false;
    }
  }
  if (unchanged) return;

  SceneGpuData& data = make_unique_shared(scene.gpu_data);
  std::vector<MaterialRecord>& records = make_unique_shared(data.materials);
  for (const std::uint32_t i : data.editable_records) records[i] = record;
  // Must sort materials the same way as sort_loose_triangles. Opacity 0.5 without texture alpha
  // gives transparent; the same opacity with alpha coverage and texture alpha does not; a
  // transmissive surface is transparent in either case.
  const bool coverage = surface.alpha_coverage && surface.uses_texture_alpha;
  const bool transparent =
      surface.transmissive ||
      (!coverage && (surface.uses_texture_alpha || surface.opacity < 0.9999999f));
  for (CpuIndexedMesh& batch : data.batches) {
    if (!uses_editable(batch)) continue;
    for (SurfaceInput& v : batch.vertices) {
      v.color = words.color;
      v.specular = words.specular;
      v.surface = words.surface;
    }
    batch.flags.refractive = surface.transmissive;
    batch.flags.sorted_transparent = transparent;
  }
  rebuild_transparent_list(data);
  // Computed from the edited data, so it has to follow the vertex, flag and list changes.
  data.geometry_generation = geometry_generation_of(data);
  data.generation = next_upload_generation();
}

RendererScene transforms_with_hidden_solids(const RendererScene& scene,
                                            const std::unordered_set<std::uint32_t>& hidden) {
  // Pass the scene with its full transforms: a zeroed record cannot be restored from the result,
  // so showing a solid again means starting from the earlier handle.
  RendererScene out = scene;
  std::vector<MeshTransform> list = scene.transforms ? scene.transforms->transforms
                                                     : std::vector<MeshTransform>{};
  // The conditional yields a temporary copy of the ranges, which the reference keeps alive to the
  // end of the function.
  const auto& ranges = scene.gpu_data ? scene.gpu_data->mesh_instances : std::vector<InstanceRange>{};
  MeshTransform zero;
  zero.model.fill(0);
  zero.normal.fill(0);
  for (const std::uint32_t s : hidden) {
    if (s >= ranges.size()) continue;
    // The sum is formed in size_t so that it cannot wrap at 32 bits, and is cut to the list. With
    // first 5, count 4 and 7 records, records 5 and 6 are zeroed.
    const std::size_t end = std::min<std::size_t>(std::size_t(ranges[s].first) + ranges[s].count, list.size());
    for (std::size_t r = ranges[s].first; r < end; ++r) list[r] = zero;
  }
  out.transforms = new_transform_set(std::move(list));
  return out;
}

RendererScene animated_mesh_transforms(std::span<const MeshTransform> transforms,
                                       const RendererScene& scene) {
  std::vector<MeshTransform> list;
  list.reserve(transforms.size() + 1);
  // Record 0 is the default transform, so the given record i lands at i + 1. mesh_instances is not
  // touched, so this fits scenes whose meshes have one record each.
  list.emplace_back();
  list.insert(list.end(), transforms.begin(), transforms.end());
  RendererScene out = scene;
  out.transforms = new_transform_set(std::move(list));
  return out;
}

base::Result<RendererScene> animated_scene_frame(const AnimatedVertexFrame& frame,
                                                 const RendererScene& scene) {
  if (!scene.gpu_data) return scene;
  // Works on a private copy, so a failure halfway through the batches leaves the given scene
  // unchanged.
  auto data = std::make_shared<SceneGpuData>(*scene.gpu_data);
  for (CpuIndexedMesh& batch : data->batches) {
    const std::uint64_t mesh = batch.source_mesh_index;
    // A frame may be shorter than the scene's mesh list; the meshes past its end keep their
    // vertices.
    if (mesh >= frame.size() || !frame[mesh]) continue;
    const AnimatedMeshVertices& moved = *frame[mesh];
    for (std::size_t k = 0; k < batch.vertices.size(); ++k) {
      const std::optional<std::uint32_t> source = batch.source_vertex_id(k);
      if (!source) break;  // the vertices past the source ids stay
      const std::uint64_t i = *source;
      for (const auto& [list, what] : {std::pair{&moved.positions, "positions"},
                                       std::pair{&moved.normals, "normals"}}) {
        // Vertex i needs floats 3i to 3i + 2. With 30 floats, vertex 9 passes (30 > 30 is false)
        // and vertex 10 fails (33 > 30). Both lists are checked before the vertex is written, and
        // the 64-bit index keeps the product from wrapping.
        if (3 * i + 3 > list->size()) {
          return base::make_error("Animation frame: vertex " + std::to_string(i) + " of mesh " +
                                  std::to_string(mesh) + " is outside its " +
                                  std::to_string(list->size() / 3) + " new " + what);
        }
      }
      SurfaceInput& v = batch.vertices[k];
      v.position = {moved.positions[3 * i], moved.positions[3 * i + 1], moved.positions[3 * i + 2]};
      v.packed_normal = pack_octahedral_normal(normalized_or_zero(
          {moved.normals[3 * i], moved.normals[3 * i + 1], moved.normals[3 * i + 2]}));
    }
  }
  data->generation = next_upload_generation();
  data->geometry_generation = 0;
  RendererScene out = scene;
  out.gpu_data = std::move(data);
  return out;
}

}  // namespace korvaine::gpu_3d_renderer
