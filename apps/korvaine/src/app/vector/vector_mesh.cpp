#include "apps/korvaine/src/app/vector/vector_mesh.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

namespace korvaine::app::vector {

namespace {

std::atomic<std::uint64_t> mesh_id_counter{1};

constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();

struct SaturatingSum {
  std::uint64_t total = 0;
  void add(std::uint64_t count, std::uint64_t bytes_each) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    if (bytes_each != 0 && count > max / bytes_each) {
      total = max;
      return;
    }
    const std::uint64_t bytes = count * bytes_each;
    total = bytes > max - total ? max : total + bytes;
  }
};

}  // namespace

std::uint64_t next_vector_mesh_id() { return mesh_id_counter.fetch_add(1); }

std::optional<IndexRange> append_vector_mesh(std::vector<VectorVertex>& vertices,
                                             std::vector<std::uint32_t>& indices,
                                             const ItemMesh& mesh,
                                             const std::vector<Vec2>* stroke_offsets) {
  const std::uint64_t base = vertices.size();
  if (base + mesh.vertices.size() > u32_max || indices.size() + mesh.indices.size() > u32_max) {
    return std::nullopt;
  }
  const auto start = static_cast<std::uint32_t>(indices.size());
  for (std::size_t i = 0; i < mesh.vertices.size(); ++i) {
    const MeshVertex& v = mesh.vertices[i];
    VectorVertex out{};
    out.position[0] = v.position[0];
    out.position[1] = v.position[1];
    std::memcpy(out.color, &v.color, 4);  // R lowest: bytes R, G, B, A on little-endian
    if (stroke_offsets && i < stroke_offsets->size()) {
      out.stroke_offset[0] = (*stroke_offsets)[i][0];
      out.stroke_offset[1] = (*stroke_offsets)[i][1];
    }
    vertices.push_back(out);
  }
  for (std::uint32_t index : mesh.indices) {
    indices.push_back(static_cast<std::uint32_t>(index + base));
  }
  return IndexRange{start, static_cast<std::uint32_t>(indices.size())};
}

CombinedVectorMesh new_vector_mesh(const std::vector<VectorItemMeshes>& item_meshes, float scale,
                                   float origin_x, float origin_y) {
  auto mesh = std::make_shared<VectorMesh>();
  // One reservation for all items: appends then never reallocate.
  std::uint64_t vertex_total = 0, index_total = 0;
  for (const VectorItemMeshes& item : item_meshes) {
    for (const SharedItemMesh* part : {&item.fill, &item.clipped_stroke, &item.screen_stroke}) {
      if (!*part) continue;
      vertex_total += (*part)->vertices.size();
      index_total += (*part)->indices.size();
    }
  }
  mesh->vertices.reserve(std::min<std::uint64_t>(vertex_total, u32_max));
  mesh->indices.reserve(std::min<std::uint64_t>(index_total, u32_max));
  CombinedVectorMesh combined;
  combined.item_ranges.reserve(item_meshes.size());
  for (const VectorItemMeshes& item : item_meshes) {
    ItemIndexRanges ranges;
    std::optional<IndexRange> fill, clipped, screen;
    if (item.fill) fill = append_vector_mesh(mesh->vertices, mesh->indices, *item.fill, nullptr);
    if (item.clipped_stroke) {
      clipped = append_vector_mesh(mesh->vertices, mesh->indices, *item.clipped_stroke, nullptr);
    }
    if (item.screen_stroke) {
      screen = append_vector_mesh(mesh->vertices, mesh->indices, *item.screen_stroke,
                                  &item.stroke_offsets);
    }
    ranges.clipped_stroke = clipped;
    ranges.screen_stroke = screen;
    std::optional<IndexRange> first = fill ? fill : clipped ? clipped : screen;
    std::optional<IndexRange> last = screen ? screen : clipped ? clipped : fill;
    if (first && last) ranges.all = IndexRange{first->start, last->end};
    combined.item_ranges.push_back(ranges);
  }
  mesh->id = next_vector_mesh_id();
  const std::uint64_t index_count = mesh->indices.size();
  if (index_count > 0 && index_count <= u32_max) {
    combined.whole = IndexRange{0, static_cast<std::uint32_t>(index_count)};
  }
  combined.mesh = std::move(mesh);
  combined.origin = {origin_x, origin_y};
  combined.scale = scale;
  return combined;
}

std::uint64_t vector_drawing_memory_size(const PreparedVectorDrawing& prepared) {
  SaturatingSum sum;
  for (const VectorItemGeometry& g : prepared.item_geometry) {
    for (const auto* list : {&g.width_polylines, &g.hairline_polylines}) {
      for (const StrokePolyline& polyline : *list) sum.add(polyline.points.size(), 8);
    }
    for (const auto* buffers : {&g.fill, &g.clipped_stroke}) {
      if (!*buffers) continue;
      sum.add((*buffers)->positions.size(), 8);
      sum.add((*buffers)->indices.size(), 4);
    }
  }
  for (const VectorItemMeshes& m : prepared.item_meshes) {
    sum.add(m.stroke_offsets.size(), 8);
    for (const SharedItemMesh* mesh : {&m.fill, &m.clipped_stroke, &m.screen_stroke}) {
      if (!*mesh) continue;
      sum.add((*mesh)->vertices.size(), 20);
      sum.add((*mesh)->indices.size(), 4);
      sum.add(1, 64);
    }
  }
  return sum.total;
}

TriangleBuffers alloc_vector_buffers(std::size_t position_capacity, std::size_t index_capacity) {
  TriangleBuffers buffers;
  buffers.positions.reserve(position_capacity);
  buffers.indices.reserve(index_capacity);
  return buffers;
}

}  // namespace korvaine::app::vector
