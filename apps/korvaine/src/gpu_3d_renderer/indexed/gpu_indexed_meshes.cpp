#include "apps/korvaine/src/gpu_3d_renderer/indexed/gpu_indexed_meshes.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

namespace korvaine::gpu_3d_renderer {

namespace {

template <class T>
std::span<const std::byte> bytes_of(std::span<const T> values) {
  return std::as_bytes(values);
}

Vec3 centroid(std::span<const SurfaceInput> vertices, std::uint32_t a, std::uint32_t b,
              std::uint32_t c) {
  Vec3 out;
  for (int k = 0; k < 3; ++k) {
    out[k] = (vertices[a].position[k] + vertices[b].position[k] + vertices[c].position[k]) / 3.0f;
  }
  return out;
}

void compute_centroids(GpuIndexedMesh& mesh, std::span<const SurfaceInput> vertices) {
  const TriangleIndexList& idx = *mesh.cpu_indices;
  mesh.centroids.resize(idx.size() / 3);
  for (std::size_t t = 0; t < mesh.centroids.size(); ++t) {
    mesh.centroids[t] = centroid(vertices, idx[3 * t], idx[3 * t + 1], idx[3 * t + 2]);
  }
}

// A buffer over `bytes` themselves where the device reads host memory in place, `owner` keeps
// them and they are a page-aligned list, else one holding a copy (small lists are not worth
// pinning their owner for).
base::Result<gpu::Buffer> buffer_of(const gpu::Device& device, const gpu::BufferDescriptor& descriptor,
                                    std::span<const std::byte> bytes,
                                    const std::shared_ptr<const void>& owner, bool& over_host) {
  over_host = false;
  if (owner && bytes.size() >= SurfaceVertexList::allocator_type::page_aligned_from) {
    auto shared = device.create_buffer_over_host_bytes(descriptor, bytes, owner);
    if (shared) {
      over_host = true;
      return shared;
    }
  }
  return device.create_buffer_with_contents(descriptor, bytes);
}

// `owner` keeps `cpu`'s lists unchanged (the pieces of a re-split have none).
base::Result<void> create_one(const gpu::Device& device, const CpuIndexedMesh& cpu,
                              std::uint64_t limit, bool markers,
                              const std::shared_ptr<const void>& owner,
                              std::vector<GpuIndexedMesh>& out) {
  const std::uint64_t vertex_count = cpu.vertices.size();
  const std::uint64_t index_count = cpu.index_count();
  if (vertex_count * sizeof(SurfaceInput) > limit || index_count * 8 > limit) {
    if (limit < 3 * sizeof(SurfaceInput)) {
      return base::make_error("The GPU buffer limit of " + std::to_string(limit) +
                              " bytes cannot hold one triangle of 3 vertices");
    }
    auto pieces = chunk_indexed_mesh({.vertices = cpu.vertices,
                                      .indices = *cpu.triangle_indices,
                                      .byte_limit = limit,
                                      .first_instance = cpu.first_instance,
                                      .instance_count = cpu.instance_count,
                                      .source_mesh_index = cpu.source_mesh_index,
                                      .id_map = cpu.source_vertex_ids,
                                      .id_run = cpu.source_vertex_run.value_or(0),
                                      .flags = cpu.flags});
    if (!pieces) return std::move(pieces).take_error();
    for (CpuIndexedMesh& piece : *pieces) {
      piece.flags.refractive = cpu.flags.refractive;
      auto created = create_one(device, piece, limit, markers, nullptr, out);
      if (!created) return created;
    }
    return {};
  }
  GpuIndexedMesh mesh;
  mesh.vertex_count = static_cast<std::uint32_t>(vertex_count);
  mesh.index_count = static_cast<std::uint32_t>(index_count);
  mesh.cpu_indices = cpu.triangle_indices ? cpu.triangle_indices
                                          : std::make_shared<const TriangleIndexList>();
  mesh.first_instance = cpu.first_instance;
  mesh.instance_count = cpu.instance_count;
  mesh.flags = cpu.flags;
  if (vertex_count > 0 && index_count > 0) {
    auto vertices = buffer_of(
        device,
        {.label = "korvaine indexed vertices",
         .size_bytes = vertex_count * sizeof(SurfaceInput),
         .usage = gpu::BufferUsage::vertex | gpu::BufferUsage::copy_dst | gpu::BufferUsage::copy_src},
        bytes_of(std::span<const SurfaceInput>(cpu.vertices)), owner, mesh.vertices_over_host);
    if (!vertices) return std::move(vertices).take_error();
    // copy_src lets a capture or a test read what the GPU holds. The indices of a sorted mesh
    // are rewritten every frame, so its buffer is always a copy.
    const std::uint32_t index_usage =
        gpu::BufferUsage::index | gpu::BufferUsage::copy_src |
        (cpu.flags.sorted_transparent ? gpu::BufferUsage::copy_dst : 0u);
    bool indices_over_host = false;
    auto indices = buffer_of(
        device, {.label = "korvaine triangle indices", .size_bytes = index_count * 4, .usage = index_usage},
        bytes_of(std::span<const std::uint32_t>(*cpu.triangle_indices)),
        cpu.flags.sorted_transparent ? nullptr : owner, indices_over_host);
    if (!indices) return std::move(indices).take_error();
    mesh.indices_over_host = indices_over_host;
    mesh.vertex_buffer = std::move(*vertices);
    mesh.index_buffer = std::move(*indices);
  }
  if (cpu.flags.sorted_transparent) {
    compute_centroids(mesh, cpu.vertices);
    mesh.sort_entries.reserve(index_count / 3);
    mesh.sorted_indices.reserve(index_count);
  }
  if (markers) {
    mesh.label = "mesh chunk " + std::to_string(out.size()) + ": " +
                 std::to_string(index_count / 3) + " triangles, " +
                 std::to_string(cpu.instance_count) + " instances";
  }
  out.push_back(std::move(mesh));
  return {};
}

bool same_indices(const GpuIndexedMesh& gpu, const CpuIndexedMesh& cpu) {
  if (gpu.cpu_indices == cpu.triangle_indices) return true;
  if (!cpu.triangle_indices) return gpu.cpu_indices->empty();
  return *gpu.cpu_indices == *cpu.triangle_indices;
}

}  // namespace

base::Result<std::vector<GpuIndexedMesh>> create_gpu_indexed_meshes(
    const gpu::Device& device, std::span<const CpuIndexedMesh> meshes,
    const GpuMeshOptions& options) {
  const bool markers = options.markers.value_or(gpu::markers_enabled());
  const std::uint64_t limit =
      options.max_buffer_size ? options.max_buffer_size : device.limits().max_buffer_size;
  std::vector<GpuIndexedMesh> out;
  out.reserve(meshes.size());
  for (const CpuIndexedMesh& mesh : meshes) {
    auto created = create_one(device, mesh, limit, markers, options.lists_owner, out);
    if (!created) return std::move(created).take_error();
  }
  return out;
}

bool update_gpu_indexed_meshes(const gpu::Queue& queue, std::span<GpuIndexedMesh> gpu,
                               std::span<const CpuIndexedMesh> cpu) {
  if (gpu.size() != cpu.size()) return false;
  for (std::size_t i = 0; i < gpu.size(); ++i) {
    const GpuIndexedMesh& g = gpu[i];
    const CpuIndexedMesh& c = cpu[i];
    // A buffer over an earlier version's list must not be written: new buffers are made.
    if (g.vertices_over_host || g.vertex_count != c.vertices.size() || !same_indices(g, c) ||
        g.first_instance != c.first_instance || g.instance_count != c.instance_count ||
        g.flags != c.flags) {
      return false;
    }
  }
  for (std::size_t i = 0; i < gpu.size(); ++i) {
    GpuIndexedMesh& g = gpu[i];
    if (g.vertex_buffer) {
      queue.write_buffer(g.vertex_buffer, 0, bytes_of(std::span<const SurfaceInput>(cpu[i].vertices)));
    }
    if (g.flags.sorted_transparent) compute_centroids(g, cpu[i].vertices);
  }
  return true;
}

std::vector<std::uint32_t> unique_edge_indices(std::span<const std::uint32_t> triangles) {
  std::vector<std::uint64_t> keys;
  keys.reserve(triangles.size());
  for (std::size_t t = 0; t + 3 <= triangles.size(); t += 3) {
    for (int e = 0; e < 3; ++e) {
      const std::uint32_t a = triangles[t + e], b = triangles[t + (e + 1) % 3];
      if (a == b) continue;
      keys.push_back(std::uint64_t(std::min(a, b)) << 32 | std::max(a, b));
    }
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<std::uint32_t> out;
  out.reserve(2 * keys.size());
  for (const std::uint64_t key : keys) {
    out.push_back(static_cast<std::uint32_t>(key >> 32));
    out.push_back(static_cast<std::uint32_t>(key));
  }
  return out;
}

base::Result<void> build_lazy_edge_indices(const gpu::Device& device,
                                           std::span<GpuIndexedMesh> meshes) {
  for (GpuIndexedMesh& mesh : meshes) {
    if (mesh.edge_buffer || mesh.index_count < 3) continue;
    const std::vector<std::uint32_t> edges = unique_edge_indices(*mesh.cpu_indices);
    if (edges.empty()) continue;
    auto buffer = device.create_buffer_with_contents(
        {.label = "korvaine lazy edge indices",
         .size_bytes = edges.size() * 4,
         .usage = gpu::BufferUsage::index | gpu::BufferUsage::copy_src},
        bytes_of(std::span<const std::uint32_t>(edges)));
    if (!buffer) return std::move(buffer).take_error();
    mesh.edge_buffer = std::move(*buffer);
    mesh.edge_index_count = static_cast<std::uint32_t>(edges.size());
  }
  return {};
}

std::uint32_t sortable_key_bits(float key) {
  const auto bits = std::bit_cast<std::uint32_t>(key);
  return (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
}

void sort_entries_descending(std::vector<SortEntry>& entries, std::vector<SortEntry>& scratch) {
  const std::size_t n = entries.size();
  if (n <= 20) {
    for (std::size_t i = 1; i < n; ++i) {
      const SortEntry e = entries[i];
      const std::uint32_t k = sortable_key_bits(e.key);
      std::size_t j = i;
      for (; j > 0 && sortable_key_bits(entries[j - 1].key) < k; --j) entries[j] = entries[j - 1];
      entries[j] = e;
    }
    return;
  }
  // Three stable passes of 11 bits over the inverted key: ascending inverted = descending key.
  scratch.resize(n);
  std::vector<SortEntry>* from = &entries;
  std::vector<SortEntry>* to = &scratch;
  for (int pass = 0; pass < 3; ++pass) {
    const int shift = 11 * pass;
    std::array<std::uint32_t, 2048> counts{};
    for (const SortEntry& e : *from) ++counts[(~sortable_key_bits(e.key) >> shift) & 2047];
    std::uint32_t sum = 0;
    for (std::uint32_t& c : counts) sum += std::exchange(c, sum);
    for (const SortEntry& e : *from) (*to)[counts[(~sortable_key_bits(e.key) >> shift) & 2047]++] = e;
    std::swap(from, to);
  }
  if (from != &entries) entries.swap(scratch);
}

namespace {

MeshTransform first_transform(const GpuIndexedMesh& mesh, std::span<const MeshTransform> transforms) {
  return mesh.first_instance < transforms.size() ? transforms[mesh.first_instance] : MeshTransform{};
}

}  // namespace

void sort_transparent_meshes(const gpu::Queue& queue, std::span<GpuIndexedMesh> meshes,
                             std::span<const MeshTransform> transforms, const Vec3& d,
                             std::vector<std::uint32_t>& order) {
  order.clear();
  std::vector<SortEntry> scratch;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> keyed;  // (first key bits, mesh)
  for (std::size_t m = 0; m < meshes.size(); ++m) {
    GpuIndexedMesh& mesh = meshes[m];
    if (!mesh.flags.sorted_transparent) continue;
    // (M × (c, 1)) · d = c · (Mᵀ d) + translation · d, with M column-major.
    const auto& M = first_transform(mesh, transforms).model;
    const Vec4 w{M[0] * d[0] + M[1] * d[1] + M[2] * d[2], M[4] * d[0] + M[5] * d[1] + M[6] * d[2],
                 M[8] * d[0] + M[9] * d[1] + M[10] * d[2],
                 M[12] * d[0] + M[13] * d[1] + M[14] * d[2]};
    const TriangleIndexList& idx = *mesh.cpu_indices;
    const std::size_t triangles = std::min(mesh.centroids.size(), idx.size() / 3);
    mesh.sort_entries.resize(triangles);
    for (std::size_t t = 0; t < triangles; ++t) {
      const Vec3& c = mesh.centroids[t];
      mesh.sort_entries[t] = {c[0] * w[0] + c[1] * w[1] + c[2] * w[2] + w[3],
                              {idx[3 * t], idx[3 * t + 1], idx[3 * t + 2]}};
    }
    sort_entries_descending(mesh.sort_entries, scratch);
    mesh.sorted_indices.resize(3 * triangles);
    for (std::size_t t = 0; t < triangles; ++t) {
      const auto& tri = mesh.sort_entries[t].indices;
      std::copy(tri.begin(), tri.end(), mesh.sorted_indices.begin() + 3 * t);
    }
    if (mesh.index_buffer && triangles > 0) {
      queue.write_buffer(mesh.index_buffer, 0,
                         bytes_of(std::span<const std::uint32_t>(mesh.sorted_indices)));
    }
    // A mesh without triangles has key −∞ (bits 0x007FFFFF after mapping): it goes last.
    const std::uint32_t first =
        triangles ? sortable_key_bits(mesh.sort_entries.front().key)
                  : sortable_key_bits(-std::numeric_limits<float>::infinity());
    keyed.emplace_back(first, static_cast<std::uint32_t>(m));
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [key, m] : keyed) order.push_back(m);
}

bool transform_hidden(const MeshTransform& transform) {
  for (int i = 0; i < 12; ++i) {
    if (!(std::abs(transform.model[i]) <= 1e-8f)) return false;
  }
  return true;
}

std::vector<IndexedDraw> plan_indexed_draws(std::span<const GpuIndexedMesh> meshes,
                                            IndexedDrawKind kind,
                                            std::span<const MeshTransform> transforms,
                                            SidednessFilter sidedness) {
  std::vector<IndexedDraw> out;
  for (std::size_t m = 0; m < meshes.size(); ++m) {
    const GpuIndexedMesh& mesh = meshes[m];
    if (sidedness != SidednessFilter::all &&
        (sidedness == SidednessFilter::double_sided) != mesh.flags.double_sided) {
      continue;
    }
    if (kind == IndexedDrawKind::edges) {
      if (mesh.edge_index_count == 0) continue;
    } else {
      if (mesh.flags.sorted_transparent) continue;
      if (mesh.flags.alpha_coverage != (kind == IndexedDrawKind::alpha_coverage)) continue;
      if (mesh.index_count == 0) continue;  // an empty mesh has no buffers
    }
    const std::uint64_t end = std::uint64_t(mesh.first_instance) + mesh.instance_count;
    if (end <= transforms.size()) {
      const auto range = transforms.subspan(mesh.first_instance, mesh.instance_count);
      if (std::all_of(range.begin(), range.end(), transform_hidden)) continue;
    }
    out.push_back({static_cast<std::uint32_t>(m), mesh.first_instance, mesh.instance_count});
  }
  return out;
}

std::vector<IndexedDraw> plan_sorted_draws(std::span<const GpuIndexedMesh> meshes,
                                           std::span<const std::uint32_t> order,
                                           std::span<const MeshTransform> transforms) {
  std::vector<IndexedDraw> out;
  for (const std::uint32_t m : order) {
    if (m >= meshes.size()) continue;
    const GpuIndexedMesh& mesh = meshes[m];
    if (mesh.index_count == 0) continue;
    if (mesh.first_instance < transforms.size() && transform_hidden(transforms[mesh.first_instance])) {
      continue;
    }
    out.push_back({m, mesh.first_instance, 1});
  }
  return out;
}

namespace {

void draw_one(gpu::RenderPass& pass, const GpuIndexedMesh& mesh, const IndexedDraw& draw,
              bool edges) {
  if (!mesh.label.empty()) pass.push_debug_group(mesh.label);
  pass.set_vertex_buffer(0, mesh.vertex_buffer);
  pass.set_index_buffer(edges ? mesh.edge_buffer : mesh.index_buffer, gpu::IndexFormat::uint32);
  pass.draw_indexed(edges ? mesh.edge_index_count : mesh.index_count, draw.instance_count, 0, 0,
                    draw.first_instance);
  if (!mesh.label.empty()) pass.pop_debug_group();
}

}  // namespace

void draw_indexed_meshes(gpu::RenderPass& pass, std::span<const GpuIndexedMesh> meshes,
                         IndexedDrawKind kind, std::span<const MeshTransform> transforms,
                         SidednessFilter sidedness) {
  for (const IndexedDraw& draw : plan_indexed_draws(meshes, kind, transforms, sidedness)) {
    draw_one(pass, meshes[draw.mesh], draw, kind == IndexedDrawKind::edges);
  }
}

void draw_sorted_indexed_meshes(gpu::RenderPass& pass, std::span<const GpuIndexedMesh> meshes,
                                std::span<const std::uint32_t> order,
                                std::span<const MeshTransform> transforms,
                                const SortedPipelinePair* pipelines) {
  for (const IndexedDraw& draw : plan_sorted_draws(meshes, order, transforms)) {
    const GpuIndexedMesh& mesh = meshes[draw.mesh];
    if (pipelines) {
      const gpu::RenderPipeline* p = mesh.flags.double_sided ? pipelines->cull_none : pipelines->cull_back;
      if (p) pass.set_pipeline(*p);
    }
    draw_one(pass, mesh, draw, false);
  }
}

}  // namespace korvaine::gpu_3d_renderer
