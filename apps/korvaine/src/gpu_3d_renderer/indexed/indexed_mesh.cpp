#include "apps/korvaine/src/gpu_3d_renderer/indexed/indexed_mesh.h"

#include <algorithm>
#include <string>

#include "libs/base/parallel.h"

namespace korvaine::gpu_3d_renderer {

void remap_progress_350(const ProgressSink& target, std::uint32_t v) {
  if (target) target(std::min(v, 999u) * 350 / 1000);
}

void remap_progress_span(const ProgressSink& target, std::uint32_t base, std::uint32_t span,
                         std::uint32_t v) {
  if (target) target(static_cast<std::uint32_t>(base + std::uint64_t(v) * span / 2000));
}

void geometry_progress(const ProgressSink& target, std::uint32_t v) {
  if (target) target(150 + std::min(v, 999u) * 550 / 1000);
}

void upload_progress(const ProgressSink& target, std::uint32_t v) {
  if (target) target(150 + std::min(v, 999u) * 700 / 1000);
}

namespace {

constexpr std::uint32_t unset = std::numeric_limits<std::uint32_t>::max();

struct OpenChunk {
  CpuIndexedMesh mesh;
  TriangleIndexList indices;
  // While the source ids count up by one from the first, only the first is kept.
  bool ids_run = true;
  std::uint32_t run_first = 0;

  // The id of the chunk's vertex number `before` (the vertices before it have theirs).
  void add_source_id(std::uint32_t id, std::size_t before) {
    if (ids_run) {
      if (before == 0) run_first = id;
      if (before == 0 || id == run_first + before) return;
      ids_run = false;
      mesh.source_vertex_ids.reserve(mesh.vertices.capacity());  // as the chunk reserved
      for (std::size_t k = 0; k < before; ++k) {
        mesh.source_vertex_ids.push_back(static_cast<std::uint32_t>(run_first + k));
      }
    }
    mesh.source_vertex_ids.push_back(id);
  }
};

// About what building one surface vertex costs: what the pool's share of the work is judged by.
constexpr double vertex_ns = 100;
// The vertices of this many triangles at most wait to be built.
constexpr std::uint64_t vertex_batch_triangles = 65536;

// The chunker over `vertex_at(g)`; `report(t, T)` gives the progress value at triangle t. The
// triangles are walked in order to place the vertices; the vertices placed are then built in
// batches on the pool (each depends on its source index alone, so any split gives the same).
template <typename VertexAt, typename Report>
base::Result<std::vector<CpuIndexedMesh>> chunk_vertices(const ChunkRequest& request,
                                                         std::uint64_t vertex_count,
                                                         const VertexAt& vertex_at,
                                                         const Report& report) {
  if (!request.id_map.empty() && request.id_map.size() < vertex_count) {
    return base::make_error("the id map holds " + std::to_string(request.id_map.size()) +
                            " entries for " + std::to_string(vertex_count) + " vertices");
  }
  const std::uint64_t limit = std::min(request.byte_limit, chunk_byte_limit);
  const std::uint64_t vertex_limit = limit / sizeof(SurfaceInput);
  const std::uint64_t index_limit = 3 * (limit / 24);
  const std::uint64_t triangle_count = request.indices.size() / 3;

  // Per source vertex: the local index of its copy in the open chunk, or unset. Closing a
  // chunk unsets the entries of the vertices it copied (`copied`, by local index), so one map
  // serves every chunk.
  std::vector<std::uint32_t> local_of(vertex_count, unset);
  std::vector<std::uint32_t> copied;
  std::vector<CpuIndexedMesh> out;
  OpenChunk open;
  copied.reserve(std::min({vertex_count, vertex_limit, 3 * triangle_count}));
  // A chunk from triangle `first` on copies at most one vertex per index it takes, so it
  // reserves no more than the indices left (a short last chunk stays short).
  const auto reserve = [&](std::uint64_t first) {
    const std::uint64_t indices_left = 3 * (triangle_count - first);
    const std::uint64_t vertices = std::min({vertex_count, vertex_limit, indices_left});
    open.mesh.vertices.reserve(vertices);
    open.indices.reserve(std::min(indices_left, index_limit));
  };
  reserve(0);

  // Builds the open chunk's vertices placed since the last batch.
  const auto build_placed = [&] {
    SurfaceVertexList& list = open.mesh.vertices;
    const std::size_t from = list.size();
    if (copied.size() == from) return;
    list.resize(copied.size());
    base::parallel_for_ranges(copied.size() - from, vertex_ns, [&](std::size_t begin, std::size_t end) {
      for (std::size_t k = from + begin; k < from + end; ++k) list[k] = vertex_at(copied[k]);
    });
  };

  const auto close = [&] {
    build_placed();
    CpuIndexedMesh& m = open.mesh;
    // The reservation assumed a full chunk; a short last chunk gives the rest back.
    if (m.vertices.size() < m.vertices.capacity() / 2) {
      m.vertices.shrink_to_fit();
      m.source_vertex_ids.shrink_to_fit();
    }
    if (open.ids_run && !m.vertices.empty()) m.source_vertex_run = open.run_first;
    if (open.indices.size() < open.indices.capacity() / 2) open.indices.shrink_to_fit();
    m.triangle_indices = std::make_shared<const TriangleIndexList>(std::move(open.indices));
    m.first_instance = request.first_instance;
    m.instance_count = request.instance_count;
    m.source_mesh_index = request.source_mesh_index;
    m.flags = request.flags;
    m.flags.refractive = false;
    out.push_back(std::move(m));
    open = OpenChunk{};
    for (const std::uint32_t g : copied) local_of[g] = unset;
    copied.clear();
  };

  const ProgressSlice& slice = request.progress;
  for (std::uint64_t t = 0; t < triangle_count; ++t) {
    if (t % 8192 == 0 && slice.sink && *slice.sink) {
      (*slice.sink)(report(t, std::max<std::uint64_t>(triangle_count, 1)));
    }
    if (t % vertex_batch_triangles == 0) {
      build_placed();
      if (request.taken) request.taken(t);
    }
    if (!open.indices.empty() && (copied.size() + 3 > vertex_limit ||
                                  open.indices.size() + 3 > index_limit)) {
      close();
      reserve(t);
    }
    for (int corner = 0; corner < 3; ++corner) {
      const std::uint32_t g = request.indices[3 * t + corner];
      if (g >= vertex_count) {
        return base::make_error("triangle index " + std::to_string(g) + " is outside its " +
                                std::to_string(vertex_count) + " vertices");
      }
      if (local_of[g] == unset) {
        local_of[g] = static_cast<std::uint32_t>(copied.size());
        open.add_source_id(request.id_map.empty() ? request.id_run + g : request.id_map[g],
                           copied.size());
        copied.push_back(g);
      }
      open.indices.push_back(local_of[g]);
    }
  }
  if (!open.indices.empty()) close();
  if (request.taken) request.taken(triangle_count);
  return out;
}

}  // namespace

base::Result<std::vector<CpuIndexedMesh>> chunk_indexed_mesh(const ChunkRequest& request) {
  const ProgressSlice& slice = request.progress;
  return chunk_vertices(
      request, request.vertices.size(),
      [&](std::uint32_t g) -> const SurfaceInput& { return request.vertices[g]; },
      [&](std::uint64_t t, std::uint64_t n) {
        const std::uint64_t part = 999 * t / n;
        return static_cast<std::uint32_t>(slice.base + slice.span / 2 + slice.span * part / 2000);
      });
}

base::Result<std::vector<CpuIndexedMesh>> chunk_indexed_mesh(
    const ChunkRequest& request, std::uint64_t vertex_count,
    const std::function<SurfaceInput(std::uint32_t)>& vertex_at) {
  const ProgressSlice& slice = request.progress;
  return chunk_vertices(request, vertex_count, vertex_at, [&](std::uint64_t t, std::uint64_t n) {
    const std::uint64_t v = 350 + 1649 * t / n;
    return static_cast<std::uint32_t>(slice.base + v * slice.span / 2000);
  });
}

void convert_transparent_soup(std::span<const TransparentTriangle> triangles,
                              std::vector<CpuIndexedMesh>& meshes) {
  for (const bool refractive : {false, true}) {
    std::vector<SurfaceInput> vertices;
    for (const TransparentTriangle& t : triangles) {
      if (t.refractive != refractive) continue;
      vertices.insert(vertices.end(), t.corners.begin(), t.corners.end());
    }
    if (vertices.empty()) continue;
    std::vector<std::uint32_t> indices(vertices.size());
    for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<std::uint32_t>(i);
    auto chunks = chunk_indexed_mesh({.vertices = vertices,
                                      .indices = indices,
                                      .flags = {.sorted_transparent = true, .double_sided = true}});
    // Indices are generated in range, so chunking cannot fail here.
    for (CpuIndexedMesh& chunk : *chunks) {
      chunk.flags.refractive = refractive;
      meshes.push_back(std::move(chunk));
    }
  }
}

}  // namespace korvaine::gpu_3d_renderer
