// Indexed meshes on the GPU: each CPU indexed mesh becomes a vertex buffer of 56-byte surface
// vertices and a u32 triangle index buffer (split again when the device's buffer limit is
// smaller than the chunk), updated in place while the topology stays, with edge index buffers
// built when a wire display mode first needs them, transparent meshes sorted back to front by
// triangle, and the draws (one indexed draw per mesh over its instance range).
//
// The mesh list belongs to one renderer upload: created on the preload or GUI thread (buffer
// creation takes the queue lock), then used from the GUI thread that records the frame.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "apps/korvaine/src/gpu_3d_renderer/gpu_records.h"
#include "apps/korvaine/src/gpu_3d_renderer/indexed/indexed_mesh.h"
#include "libs/base/result.h"
#include "platform/gpu/device.h"

namespace korvaine::gpu_3d_renderer {

// One triangle of a sorted mesh: its depth key along the view direction and its indices.
struct SortEntry {
  float key = 0;
  std::array<std::uint32_t, 3> indices{};
};
static_assert(sizeof(SortEntry) == 16);

struct GpuIndexedMesh {
  std::string label;  // the debug group; empty with markers off
  gpu::Buffer vertex_buffer;  // none for an empty mesh
  bool vertices_over_host = false;  // the buffer is the CPU mesh's own vertex list
  gpu::Buffer index_buffer;
  bool indices_over_host = false;  // the buffer is the CPU mesh's own index list
  std::uint32_t vertex_count = 0;
  std::uint32_t index_count = 0;
  std::shared_ptr<const TriangleIndexList> cpu_indices;
  // Sorted-transparent meshes only: per-triangle centroids and the sort scratch.
  std::vector<Vec3> centroids;
  std::vector<SortEntry> sort_entries;
  std::vector<std::uint32_t> sorted_indices;
  std::uint32_t first_instance = 0;
  std::uint32_t instance_count = 1;
  IndexedMeshFlags flags;
  gpu::Buffer edge_buffer;  // built by build_lazy_edge_indices
  std::uint32_t edge_index_count = 0;
};

struct GpuMeshOptions {
  // Buffer size limit for the re-split; 0 uses the device's max_buffer_size.
  std::uint64_t max_buffer_size = 0;
  // Debug labels; none reads gpu::markers_enabled().
  std::optional<bool> markers;
  // Keeps the meshes' lists alive and unchanged while it lives. With it, where the device reads
  // host memory in place, a vertex buffer is the mesh's own list instead of a copy, and so is
  // the index buffer of a mesh that is not sorted (not for the pieces of a re-split); the
  // buffer holds the owner.
  std::shared_ptr<const void> lists_owner;
};

// The GPU meshes of `meshes` in order; a mesh whose vertices (56 bytes each) or indices (8 bytes
// counted each) exceed the limit is split into several. Fails when a buffer cannot be created
// or the limit cannot hold one triangle.
base::Result<std::vector<GpuIndexedMesh>> create_gpu_indexed_meshes(
    const gpu::Device& device, std::span<const CpuIndexedMesh> meshes,
    const GpuMeshOptions& options = {});

// Writes the new vertices of `cpu` into the buffers of `gpu` and recomputes the centroids of
// sorted meshes; false, writing nothing, when the lists differ in count, vertex count, triangle
// indices, instance range or flags, or a vertex buffer is an earlier list itself (the caller
// creates them again).
bool update_gpu_indexed_meshes(const gpu::Queue& queue, std::span<GpuIndexedMesh> gpu,
                               std::span<const CpuIndexedMesh> cpu);

// The unique edges of every triangle, ascending by (min, max) end, for each mesh that has
// triangles and no edge buffer yet ("korvaine lazy edge indices").
base::Result<void> build_lazy_edge_indices(const gpu::Device& device,
                                           std::span<GpuIndexedMesh> meshes);

// The edge index list of a triangle list: each unique (min, max) pair of distinct ends once.
std::vector<std::uint32_t> unique_edge_indices(std::span<const std::uint32_t> triangles);

// Depth keys compare as a total order on their bits (−0 below +0, NaN at the ends by sign).
std::uint32_t sortable_key_bits(float key);

// Sorts the entries by key, largest first (equal keys in no particular order).
void sort_entries_descending(std::vector<SortEntry>& entries, std::vector<SortEntry>& scratch);

// Re-sorts the triangles of every sorted-transparent mesh back to front along `view_direction`
// (from the camera into the scene) with the model matrix of its first instance, writes them to
// its index buffer, and fills `order` with those meshes, farthest first key first; meshes
// without triangles last.
void sort_transparent_meshes(const gpu::Queue& queue, std::span<GpuIndexedMesh> meshes,
                             std::span<const MeshTransform> transforms, const Vec3& view_direction,
                             std::vector<std::uint32_t>& order);

enum class IndexedDrawKind : std::uint8_t { opaque = 0, alpha_coverage = 1, edges = 2 };
enum class SidednessFilter : std::uint8_t { single_sided = 0, double_sided = 1, all = 2 };

// True when the first 12 floats of the model matrix are all within 1e-8 of zero.
bool transform_hidden(const MeshTransform& transform);

// One draw of the plan: the mesh and its instance range.
struct IndexedDraw {
  std::uint32_t mesh = 0;
  std::uint32_t first_instance = 0;
  std::uint32_t instance_count = 0;
};

// Which meshes draw_indexed_meshes draws: the sidedness filter, the kind (sorted meshes never;
// kind 0 and 1 by the alpha-coverage flag; kind 2 every mesh with an edge buffer) and not every
// transform of its (in-range) instance range hidden.
std::vector<IndexedDraw> plan_indexed_draws(std::span<const GpuIndexedMesh> meshes,
                                            IndexedDrawKind kind,
                                            std::span<const MeshTransform> transforms,
                                            SidednessFilter sidedness);
// Which of the listed meshes draw_sorted_indexed_meshes draws, in list order: indices inside
// the list whose first instance is not hidden (an instance outside the transforms is drawn),
// one instance each.
std::vector<IndexedDraw> plan_sorted_draws(std::span<const GpuIndexedMesh> meshes,
                                           std::span<const std::uint32_t> order,
                                           std::span<const MeshTransform> transforms);

void draw_indexed_meshes(gpu::RenderPass& pass, std::span<const GpuIndexedMesh> meshes,
                         IndexedDrawKind kind, std::span<const MeshTransform> transforms,
                         SidednessFilter sidedness);

// The culling pipelines of sorted draws: cull-none for double-sided meshes, cull-back else.
struct SortedPipelinePair {
  const gpu::RenderPipeline* cull_none = nullptr;
  const gpu::RenderPipeline* cull_back = nullptr;
};

void draw_sorted_indexed_meshes(gpu::RenderPass& pass, std::span<const GpuIndexedMesh> meshes,
                                std::span<const std::uint32_t> order,
                                std::span<const MeshTransform> transforms,
                                const SortedPipelinePair* pipelines = nullptr);

}  // namespace korvaine::gpu_3d_renderer
