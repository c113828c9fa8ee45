// The scene GPU data of a prepared 3D document: the CPU-side lists the renderer uploads as they
// are (material records, indexed draw batches, the opaque and alpha-coverage loose-triangle
// vertices with the ground quad, line vertices) and the RendererScene handle the application
// keeps for the document (bounds, statistics, the scene data, the transform set, the atlases).
//
// build_scene_gpu_data runs on the preparing worker (loader, preloader, About loader or
// animation worker). Its results are immutable once published and shared by reference; every
// new version of SceneGpuData or TransformSet carries a fresh upload generation, which is how the
// renderer notices a change. A RendererScene is a cheap value: copying it copies references.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "apps/korvaine/src/document/scene.h"
#include "apps/korvaine/src/gpu_3d_renderer/gpu_records.h"
#include "apps/korvaine/src/gpu_3d_renderer/indexed/indexed_mesh.h"
#include "apps/korvaine/src/gpu_3d_renderer/indexed/indexed_upload.h"
#include "apps/korvaine/src/gpu_3d_renderer/material_atlases.h"
#include "libs/base/result.h"

namespace korvaine::gpu_3d_renderer {

inline constexpr std::uint32_t ground_vertex_count = 6;

// The range of the mesh transform list one scene mesh is drawn with.
struct InstanceRange {
  std::uint32_t first = 0;
  std::uint32_t count = 0;
};

// Builders create the object and its record list with make_shared<T> (never <const T>), so that
// refresh_edited_materials may edit a version it holds alone in place.
struct SceneGpuData {
  std::shared_ptr<const std::vector<MaterialRecord>> materials;
  // Shared record index → its private copy (the default-material surfaces' editable records).
  std::unordered_map<std::uint32_t, std::uint32_t> private_copy_of;
  std::vector<std::uint32_t> editable_records;  // the private copies, ascending
  // Draw batches: the scene's indexed meshes, then the transparent loose triangles, then the
  // opaque loose triangles of default-material surfaces.
  std::vector<CpuIndexedMesh> batches;
  std::vector<std::uint32_t> transparent_batches;  // indices of the sorted-transparent batches
  // Loose triangles in scene coordinates (three vertices each; transform 0). The opaque list
  // ends with the ground quad.
  std::shared_ptr<const std::vector<SurfaceInput>> opaque_vertices;
  std::shared_ptr<const std::vector<SurfaceInput>> coverage_vertices;
  std::shared_ptr<const std::vector<LineInput>> line_vertices;  // two per segment
  std::vector<InstanceRange> mesh_instances;  // per scene mesh
  std::uint32_t ground_first_vertex = 0;
  std::uint32_t ground_vertex_count = 0;  // 6, or 0 without ground
  Vec3 center{};
  float radius = 0;
  float ground_height = 0;
  std::shared_ptr<const MaterialAtlases> atlases;
  std::uint64_t generation = 0;
  // When only the material records and the material words of batch vertices changed since an
  // earlier version: that version's geometry generation. 0: this version's geometry is its own.
  std::uint64_t geometry_generation = 0;
};

// The generation of the scene's geometry: equal for versions that differ in materials only.
inline std::uint64_t geometry_generation_of(const SceneGpuData& scene) {
  return scene.geometry_generation != 0 ? scene.geometry_generation : scene.generation;
}

// The mesh transform list (identity first, then per mesh its instances or its own transform).
struct TransformSet {
  std::vector<MeshTransform> transforms;
  std::uint64_t generation = 0;
};

struct SceneStatistics {
  std::uint64_t vertex_count = 0;
  std::uint64_t triangle_count = 0;
  std::uint64_t segment_count = 0;
  std::uint64_t mesh_count = 0;
  bool operator==(const SceneStatistics&) const = default;
};

// The counts of the scene's meshes, loose triangles (three vertices each) and segments (two).
SceneStatistics statistics_of(const document::Scene3d& scene);

// The handle the application keeps for its 3D document (its "material atlases record").
struct RendererScene {
  document::Bounds3d bounds;
  SceneStatistics statistics;
  std::shared_ptr<const SceneGpuData> gpu_data;
  std::shared_ptr<const TransformSet> transforms;
  std::shared_ptr<const MaterialAtlases> atlases;
  Vec3 center{};
  float radius = 0;
  float ground_height = 0;
  bool has_geometry = false;  // meshes or loose triangles
  bool has_textures = false;  // a base-colour entry or a PBR grid rectangle
};

// What the scene build reads of the atlases: the look-ups, the frame the atlas builder derived
// from the bounds, and the atlases themselves to carry along.
struct SceneAtlasInputs {
  AtlasLookups lookups;
  Vec3 center{};
  float radius = 1.1920929e-7f;
  float ground_height = 0;
  std::shared_ptr<const MaterialAtlases> atlases;
};

// Builds the scene data. Progress (0..999 to `progress` when present): the indexed upload as
// 150..849, 850 once the meshes are done (only with meshes), the loose-triangle stages, 950.
// Errors: an index outside its mesh ("Scene mesh 3: triangle index 812 is outside its 800
// vertices"), a loose triangle naming no entry of the material table ("Loose triangle 4: material
// 2 is outside the 2 triangle materials"), sizes past the 32-bit ranges the GPU lists use.
base::Result<RendererScene> build_scene_gpu_data(const document::Scene3d& scene,
                                                 const SceneAtlasInputs& atlases,
                                                 const ProgressSink& progress);

// The same build for a caller that keeps no mesh geometry after it: each mesh's geometry
// arrays (positions, normals, colours, texture coordinates, tangents, indices and the polygon
// lists) are given back while its chunks are built and are empty afterwards, so a large mesh is
// not held in both forms at once. The meshes stay, with their names, materials and flags, and
// so does the rest of the scene. Same result, statistics included; after an error the meshes
// before the failing one are consumed.
base::Result<RendererScene> build_scene_gpu_data_consuming_meshes(document::Scene3d& scene,
                                                                  const SceneAtlasInputs& atlases,
                                                                  const ProgressSink& progress);

// The atlas stage, then build_scene_gpu_data over the atlases with the same sink (the atlas
// builder reports 100, the scene build 150 and above). The loaders, the preloader, the About
// loader and the animation worker's complete frames start here; the _consuming_meshes form
// consumes the meshes' geometry as build_scene_gpu_data_consuming_meshes does.
base::Result<RendererScene> build_material_atlases(const document::Scene3d& scene,
                                                   const ProgressSink& progress = {});
base::Result<RendererScene> build_material_atlases_consuming_meshes(document::Scene3d& scene,
                                                                    const ProgressSink& progress = {});

// A TransformSet of `transforms` with a fresh generation.
std::shared_ptr<const TransformSet> new_transform_set(std::vector<MeshTransform> transforms);

// ---- corner normals of the grouped loose-triangle smoothing ----

// One corner: its position record and its normal group there (0 the record's own normal).
struct CornerRef {
  std::uint32_t vertex = 0;
  std::uint16_t group = 0;
};

// One distinct position: the normal sum of its first group and, per further group, six floats
// (the group's reference unit normal, then its normal sum).
struct NormalVertexRecord {
  Vec3 normal{};
  std::vector<std::array<float, 6>> corner_normals;
};

// Appends one unit normal per corner: for group k > 0 the sum of entry k − 1 when the record has
// it, else the record's own normal; each over max(length, 1.1920929e-7). Every 8,192 corners
// (from the first) reports 700 + i × 299 / max(n, 1) to `progress` through geometry_progress.
// A vertex index outside `records` fails ("Corner 5: vertex 9 is outside the 4 position
// records").
base::Result<void> gather_corner_normals(std::span<const CornerRef> corners,
                                         std::span<const NormalVertexRecord> records,
                                         std::vector<Vec3>& out, const ProgressSink& progress,
                                         std::uint64_t n);

}  // namespace korvaine::gpu_3d_renderer
