// CPU indexed meshes: the draw batches of a prepared scene. Each is one chunk of 56-byte surface
// vertices with u32 triangle indices (every index below the vertex count), drawn with one
// indexed draw over a range of the mesh transform list, plus the progress adaptors of the
// preparation stages and the chunker that splits meshes to fit one GPU buffer each.
//
// Plain values built on the preparing thread (loader, preloader or animation worker) and then
// shared read-only; the triangle index list is shared between copies and never changed.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "apps/korvaine/src/gpu_3d_renderer/gpu_records.h"
#include "libs/base/page_aligned.h"
#include "libs/base/result.h"

namespace korvaine::gpu_3d_renderer {

// A progress sink on the 0..999 scale; an empty function reports nothing.
using ProgressSink = std::function<void(std::uint32_t)>;

inline constexpr std::uint64_t no_source_mesh = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::uint64_t chunk_byte_limit = 64ull << 20;

struct IndexedMeshFlags {
  bool alpha_coverage = false;
  bool sorted_transparent = false;  // drawn back to front with its triangles sorted
  bool refractive = false;          // transmissive: drawn with the refractive pipelines
  bool double_sided = false;
  bool operator==(const IndexedMeshFlags&) const = default;
};

// A mesh's vertex list and triangle index list: page-aligned when large, so that a device
// sharing host memory draws from the lists themselves.
using SurfaceVertexList = std::vector<SurfaceInput, base::PageAlignedAllocator<SurfaceInput>>;
using TriangleIndexList = std::vector<std::uint32_t, base::PageAlignedAllocator<std::uint32_t>>;

struct CpuIndexedMesh {
  SurfaceVertexList vertices;
  // Per vertex: its index in the source mesh (or the id map's entry for it). Where these ids
  // count up by one from the first vertex on (a chunk of unshared vertices, the STL case), the
  // list stays empty and `source_vertex_run` holds the first of them instead.
  std::vector<std::uint32_t> source_vertex_ids;
  std::optional<std::uint32_t> source_vertex_run;
  std::shared_ptr<const TriangleIndexList> triangle_indices;
  std::uint64_t source_mesh_index = no_source_mesh;
  std::uint32_t first_instance = 0;  // range of the mesh transform list
  std::uint32_t instance_count = 1;
  IndexedMeshFlags flags;

  std::uint32_t index_count() const {
    return triangle_indices ? static_cast<std::uint32_t>(triangle_indices->size()) : 0;
  }
  // The source id of vertex k; none past the list (or the vertices, for a run).
  std::optional<std::uint32_t> source_vertex_id(std::size_t k) const {
    if (source_vertex_run) {
      if (k >= vertices.size()) return std::nullopt;
      return static_cast<std::uint32_t>(*source_vertex_run + k);
    }
    if (k >= source_vertex_ids.size()) return std::nullopt;
    return source_vertex_ids[k];
  }
};

// ---- progress adaptors: each forwards only when its target is present ----

// target(min(v, 999) × 350 / 1000)
void remap_progress_350(const ProgressSink& target, std::uint32_t v);
// target(base + v × span / 2000); v is not clamped
void remap_progress_span(const ProgressSink& target, std::uint32_t base, std::uint32_t span,
                         std::uint32_t v);
// The face- and corner-normal stages of the scene build: 150 + min(v, 999) × 550 / 1000.
void geometry_progress(const ProgressSink& target, std::uint32_t v);
// The indexed upload inside the scene build: 150 + min(v, 999) × 700 / 1000.
void upload_progress(const ProgressSink& target, std::uint32_t v);

// One mesh's share of the upload's progress: [base, base + span).
struct ProgressSlice {
  const ProgressSink* sink = nullptr;
  std::uint32_t base = 0;
  std::uint32_t span = 0;
};

struct ChunkRequest {
  std::span<const SurfaceInput> vertices;
  std::span<const std::uint32_t> indices;  // a trailing partial triangle is ignored
  std::uint64_t byte_limit = chunk_byte_limit;
  std::uint32_t first_instance = 0;
  std::uint32_t instance_count = 1;
  std::uint64_t source_mesh_index = no_source_mesh;
  // Empty: the source ids are id_run + the vertex indices.
  std::span<const std::uint32_t> id_map;
  std::uint32_t id_run = 0;
  IndexedMeshFlags flags;                 // the refractive flag of every chunk stays off
  ProgressSlice progress;                 // reports the second half of the slice
  // Told how many triangles the chunks hold, their vertices built, every 65,536 triangles and
  // once at the end (0, 65536, …, then all of them), so that the caller may release what only
  // those triangles used.
  std::function<void(std::uint64_t)> taken;
};

// Splits a mesh into chunks of at most floor(L / 56) vertices and 3 × floor(L / 24) indices,
// L = min(byte_limit, 64 MiB); a vertex used across a chunk boundary is copied into both. An
// index at or past the vertex count, or an id map shorter than the vertex list, is an error
// ("triangle index 812 is outside its 800 vertices"). A mesh without triangles gives no chunk.
base::Result<std::vector<CpuIndexedMesh>> chunk_indexed_mesh(const ChunkRequest& request);

// The same chunks over vertices built on demand, so the whole vertex list is never held:
// `vertex_at(g)` (g below `vertex_count`) gives source vertex g and is called once per chunk
// that uses it, from the pool's threads at once (it must depend on g alone); `request.vertices`
// is unused. Reports base + (350 + 1649·t / T) × span / 2000
// every 8,192 triangles: the slice from where the vertex stage would start.
base::Result<std::vector<CpuIndexedMesh>> chunk_indexed_mesh(
    const ChunkRequest& request, std::uint64_t vertex_count,
    const std::function<SurfaceInput(std::uint32_t)>& vertex_at);

// One loose triangle that is not drawn from the opaque lists.
struct TransparentTriangle {
  std::array<SurfaceInput, 3> corners;
  bool refractive = false;
};

// Appends the triangles as sorted, double-sided meshes of unshared vertices (instances [0, 1),
// no source mesh): first the non-refractive ones, then the refractive ones.
void convert_transparent_soup(std::span<const TransparentTriangle> triangles,
                              std::vector<CpuIndexedMesh>& meshes);

}  // namespace korvaine::gpu_3d_renderer
