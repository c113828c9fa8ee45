#include "apps/korvaine/src/view_2d/vector_mesh.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <stdexcept>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace korvaine::view_2d {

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

// Each ItemMesh vertex as a VectorVertex: position, colour and the stroke offset of the same
// index, zero where the offsets list is shorter.
void write_vertices(VectorVertex* out, const ItemMesh& mesh, const std::vector<Vec2>* stroke_offsets) {
  const std::size_t count = mesh.vertices.size();
  const std::size_t with_offset = stroke_offsets ? std::min(stroke_offsets->size(), count) : 0;
  auto write = [&](std::size_t i, Vec2 offset) {
    const MeshVertex& v = mesh.vertices[i];
    VectorVertex& o = out[i];
    o.position[0] = v.position[0];
    o.position[1] = v.position[1];
    std::memcpy(o.color, &v.color, 4);  // R lowest: bytes R, G, B, A on little-endian
    o.stroke_offset[0] = offset[0];
    o.stroke_offset[1] = offset[1];
  };
  for (std::size_t i = 0; i < with_offset; ++i) write(i, (*stroke_offsets)[i]);
  for (std::size_t i = with_offset; i < count; ++i) write(i, Vec2{0, 0});
}

// The same vertices in the stroked form: position and stroke offset (colours go to the runs).
void write_vertices(StrokedVectorVertex* out, const ItemMesh& mesh, const std::vector<Vec2>* stroke_offsets) {
  const std::size_t count = mesh.vertices.size();
  const std::size_t with_offset = stroke_offsets ? std::min(stroke_offsets->size(), count) : 0;
  for (std::size_t i = 0; i < count; ++i) {
    const MeshVertex& v = mesh.vertices[i];
    const Vec2 offset = i < with_offset ? (*stroke_offsets)[i] : Vec2{0, 0};
    out[i] = {{v.position[0], v.position[1]}, {offset[0], offset[1]}};
  }
}

// The same vertices in the compact form: the position alone.
void write_vertices(CompactVectorVertex* out, const ItemMesh& mesh) {
  const std::size_t count = mesh.vertices.size();
  for (std::size_t i = 0; i < count; ++i) out[i] = {{mesh.vertices[i].position[0], mesh.vertices[i].position[1]}};
}

// The colours of a part whose vertices do not all share one.
void write_colours(std::uint32_t* out, const ItemMesh& mesh) {
  for (std::size_t i = 0; i < mesh.vertices.size(); ++i) out[i] = mesh.vertices[i].color;
}

// Whether every vertex of `mesh` has one colour, which goes to `colour`.
bool has_one_colour(const ItemMesh& mesh, std::uint32_t& colour) {
  if (mesh.vertices.empty()) return true;
  colour = mesh.vertices[0].color;
  for (const MeshVertex& v : mesh.vertices) {
    if (v.color != colour) return false;
  }
  return true;
}

// Whether a vertex of `mesh` gets a stroke offset that is not zero from `stroke_offsets`.
bool carries_stroke_offset(const ItemMesh& mesh, const std::vector<Vec2>* stroke_offsets) {
  if (!stroke_offsets) return false;
  const std::size_t count = std::min(stroke_offsets->size(), mesh.vertices.size());
  for (std::size_t i = 0; i < count; ++i) {
    if ((*stroke_offsets)[i][0] != 0 || (*stroke_offsets)[i][1] != 0) return true;
  }
  return false;
}

void write_indices(std::uint32_t* out, const ItemMesh& mesh, std::uint32_t base) {
  const std::size_t count = mesh.indices.size();
  for (std::size_t i = 0; i < count; ++i) out[i] = mesh.indices[i] + base;
}

// The same indices counted from a block's vertex base `base` below the part's own: each fits
// 16 bits, as the part lies within its block.
void write_indices(std::uint16_t* out, const ItemMesh& mesh, std::uint32_t base) {
  const std::size_t count = mesh.indices.size();
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint16_t>(mesh.indices[i] + base);
}

// Where one part of one item goes in the combined lists; `block_base` is the vertex base of the
// index block its indices fall in. A part whose vertices share one colour has it in `colour`;
// the others (`per_vertex`) have their colours at `colour_base` of the per-vertex colours.
struct Placement {
  std::uint32_t vertex_base = 0;
  std::uint32_t index_start = 0;
  std::uint32_t block_base = 0;
  std::uint32_t colour = 0;
  std::uint32_t colour_base = 0;
  bool placed = false;
  bool per_vertex = false;
};

// Cuts the combined index list into blocks as the parts are placed in order: a part whose
// vertices would reach past the open block's 65,536 starts a new block at its first vertex. A
// part of more vertices than a block holds, or one past the largest base vertex a draw takes,
// cannot have short indices.
struct IndexBlocking {
  std::vector<IndexBlock> blocks;  // closed blocks; the open one follows them
  std::uint32_t open_base = 0;
  std::uint64_t open_start = 0;  // index where the open block starts

  // The block base for a part of `vertex_count` vertices placed at vertex `vertex_base` and
  // index `index_start`; false when the part cannot have short indices.
  bool place(std::uint64_t vertex_base, std::uint64_t vertex_count, std::uint64_t index_start,
             std::uint32_t& block_base) {
    constexpr std::uint64_t most_base = std::numeric_limits<std::int32_t>::max();
    if (vertex_count > index_block_vertices || vertex_base > most_base) return false;
    if (vertex_base + vertex_count - open_base > index_block_vertices) {
      if (index_start > open_start) blocks.push_back({static_cast<std::uint32_t>(index_start), open_base});
      open_base = static_cast<std::uint32_t>(vertex_base);
      open_start = index_start;
    }
    block_base = open_base;
    return true;
  }
  // The blocks of a list of `index_count` indices.
  std::vector<IndexBlock> finish(std::uint64_t index_count) {
    std::vector<IndexBlock> all = blocks;
    if (index_count > open_start || all.empty()) all.push_back({static_cast<std::uint32_t>(index_count), open_base});
    return all;
  }
};

// The parts of an item in append order: fill, clipped stroke, screen stroke.
const ItemMesh* item_part(const VectorItemMeshes& item, int k) {
  const SharedItemMesh& part = k == 0 ? item.fill : k == 1 ? item.clipped_stroke : item.screen_stroke;
  return part.get();
}

// Finds for every placed part of `item` whether its vertices share one colour.
void classify_part_colours(const VectorItemMeshes& item, std::array<Placement, 3>& at) {
  for (int k = 0; k < 3; ++k) {
    if (at[k].placed) at[k].per_vertex = !has_one_colour(*item_part(item, k), at[k].colour);
  }
}

// Appends the colour runs of the placed parts of items [first, last) (whose placements start at
// `placement_base`), in order, after classifying their colours in parallel; a part of one
// colour joins the run before it when that has its colour, the others get their place in the
// per-vertex colours from `per_vertex_count` on, which advances.
void add_colour_runs(const std::vector<VectorItemMeshes>& items, std::size_t first, std::size_t last,
                     std::vector<std::array<Placement, 3>>& placements, std::size_t placement_base,
                     ColourRunList& runs, std::uint64_t& per_vertex_count) {
  tbb::parallel_for(tbb::blocked_range<std::size_t>(first, last), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) classify_part_colours(items[i], placements[i - placement_base]);
  });
  for (std::size_t i = first; i < last; ++i) {
    for (int k = 0; k < 3; ++k) {
      Placement& at = placements[i - placement_base][k];
      if (!at.placed) continue;
      const std::size_t count = item_part(items[i], k)->vertices.size();
      if (count == 0) continue;
      if (!at.per_vertex) {
        append_colour_run(runs, at.vertex_base, at.colour);
        continue;
      }
      at.colour_base = static_cast<std::uint32_t>(per_vertex_count);
      runs.push_back({at.vertex_base, at.colour_base, 1});
      per_vertex_count += count;
    }
  }
}

}  // namespace

std::uint64_t next_vector_mesh_id() { return mesh_id_counter.fetch_add(1); }

void append_colour_run(ColourRunList& runs, std::uint32_t vertex_start, std::uint32_t colour) {
  if (!runs.empty() && !runs.back().per_vertex && runs.back().value == colour) return;
  runs.push_back({vertex_start, colour, 0});
}

void index_colour_runs(VertexColours& colours, std::uint64_t vertex_count) {
  colours.tiles.clear();
  if (vertex_count == 0 || colours.runs.empty()) return;
  constexpr std::uint64_t tile = std::uint64_t{1} << colour_tile_shift;
  const std::uint64_t tile_count = (vertex_count + tile - 1) / tile;
  colours.tiles.resize(tile_count + 1);
  const ColourRunList& runs = colours.runs;
  std::size_t r = 0;
  for (std::uint64_t t = 0; t < tile_count; ++t) {
    const std::uint64_t first = t * tile;
    while (r + 1 < runs.size() && runs[r + 1].vertex_start <= first) ++r;
    colours.tiles[t] = static_cast<std::uint32_t>(r);
  }
  colours.tiles[tile_count] = static_cast<std::uint32_t>(runs.size() - 1);
}

std::optional<IndexRange> append_vector_mesh(VectorVertexList& vertices, VectorIndexList& indices,
                                             const ItemMesh& mesh,
                                             const std::vector<Vec2>* stroke_offsets) {
  const std::uint64_t base = vertices.size();
  const std::uint64_t start = indices.size();
  if (base + mesh.vertices.size() > u32_max || start + mesh.indices.size() > u32_max) {
    return std::nullopt;
  }
  vertices.resize(base + mesh.vertices.size());
  indices.resize(start + mesh.indices.size());
  write_vertices(vertices.data() + base, mesh, stroke_offsets);
  write_indices(indices.data() + start, mesh, static_cast<std::uint32_t>(base));
  return IndexRange{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(indices.size())};
}

namespace {

// Places one item's parts after `vertex_count` vertices and `index_count` indices, as the serial
// appends would (a part whose counts would not fit u32 is left out and the next ones still
// try), advancing both counts, recording the item's part ends and index ranges and cutting the
// index blocks; returns false when a placed part cannot have short indices.
bool place_item_parts(const VectorItemMeshes& item, std::uint64_t& vertex_count, std::uint64_t& index_count,
                      std::array<Placement, 3>& at, ItemPartEnds& ends, ItemIndexRanges& ranges,
                      IndexBlocking& blocking) {
  std::optional<IndexRange> range[3];
  bool short_indices = true;
  for (int k = 0; k < 3; ++k) {
    const ItemMesh* part = item_part(item, k);
    if (part && vertex_count + part->vertices.size() <= u32_max &&
        index_count + part->indices.size() <= u32_max) {
      at[k] = {.vertex_base = static_cast<std::uint32_t>(vertex_count),
               .index_start = static_cast<std::uint32_t>(index_count),
               .placed = true};
      short_indices = blocking.place(vertex_count, part->vertices.size(), index_count, at[k].block_base) &&
                      short_indices;
      vertex_count += part->vertices.size();
      index_count += part->indices.size();
      range[k] = IndexRange{at[k].index_start, static_cast<std::uint32_t>(index_count)};
    }
    ends.vertices[k] = static_cast<std::uint32_t>(vertex_count);
    ends.indices[k] = static_cast<std::uint32_t>(index_count);
  }
  ranges.clipped_stroke = range[1];
  ranges.screen_stroke = range[2];
  const std::optional<IndexRange>& first = range[0] ? range[0] : range[1] ? range[1] : range[2];
  const std::optional<IndexRange>& last = range[2] ? range[2] : range[1] ? range[1] : range[0];
  if (first && last) ranges.all = IndexRange{first->start, last->end};
  return short_indices;
}

// The combined lists' layout: where every part of every item goes, as the serial appends would
// place it (a part whose counts would not fit u32 is left out and the next ones still try), with
// the ranges and part ends filled in and the lists sized but not yet written.
struct CombinedLayout {
  std::vector<std::array<Placement, 3>> placements;
  CombinedVectorMesh combined;
  std::shared_ptr<VectorMesh> mesh;
  bool compact = true;        // no placed part carries a stroke offset
  bool short_indices = true;  // every placed part fits in an index block
};

// Whether any placed part of items [first, last) carries a stroke offset (only screen strokes
// have offsets).
bool any_stroke_offset(const std::vector<VectorItemMeshes>& items, std::size_t first, std::size_t last,
                       const std::vector<std::array<Placement, 3>>& placements, std::size_t placement_base) {
  for (std::size_t i = first; i < last; ++i) {
    const VectorItemMeshes& item = items[i];
    if (item.stroke_offsets.empty() || !placements[i - placement_base][2].placed) continue;
    if (carries_stroke_offset(*item.screen_stroke, &item.stroke_offsets)) return true;
  }
  return false;
}

CombinedLayout lay_out_vector_mesh(const std::vector<VectorItemMeshes>& item_meshes, float scale,
                                   float origin_x, float origin_y) {
  CombinedLayout layout;
  layout.placements.resize(item_meshes.size());
  CombinedVectorMesh& combined = layout.combined;
  combined.item_ranges.resize(item_meshes.size());
  combined.part_ends.resize(item_meshes.size());
  std::uint64_t vertex_count = 0, index_count = 0;
  IndexBlocking blocking;
  for (std::size_t i = 0; i < item_meshes.size(); ++i) {
    layout.short_indices = place_item_parts(item_meshes[i], vertex_count, index_count, layout.placements[i],
                                            combined.part_ends[i], combined.item_ranges[i], blocking) &&
                           layout.short_indices;
  }
  layout.short_indices = layout.short_indices && index_count > 0;
  layout.compact = !any_stroke_offset(item_meshes, 0, item_meshes.size(), layout.placements, 0);

  layout.mesh = std::make_shared<VectorMesh>();
  std::uint64_t per_vertex_count = 0;
  add_colour_runs(item_meshes, 0, item_meshes.size(), layout.placements, 0, layout.mesh->colours.runs,
                  per_vertex_count);
  layout.mesh->colours.per_vertex.resize(per_vertex_count);
  index_colour_runs(layout.mesh->colours, vertex_count);
  // No huge-page hint here: with memory short, the faults of hinted lists of gigabytes wait for
  // compaction and filled a million-entity drawing's mesh at half the speed of plain pages.
  // Sized uninitialised, the lists take pages only as the parts are written into them.
  if (layout.compact) {
    layout.mesh->compact_vertices.resize(vertex_count);
  } else {
    layout.mesh->vertices.resize(vertex_count);
  }
  if (layout.short_indices) {
    layout.mesh->short_indices.resize(index_count);
    layout.mesh->index_blocks = blocking.finish(index_count);
  } else {
    layout.mesh->indices.resize(index_count);
  }
  if (index_count > 0) combined.whole = IndexRange{0, static_cast<std::uint32_t>(index_count)};
  combined.origin = {origin_x, origin_y};
  combined.scale = scale;
  return layout;
}

// Writes the placed parts of one item into lists whose first entries are the vertex and index
// `base` of the combined mesh: `wide` when it is set, else `compact`; `short_indices` when it is
// set, else `indices`.
struct PartLists {
  StrokedVectorVertex* wide = nullptr;
  CompactVectorVertex* compact = nullptr;
  std::uint32_t* indices = nullptr;
  std::uint16_t* short_indices = nullptr;
  std::uint32_t* per_vertex_colours = nullptr;
  std::uint64_t vertex_base = 0, index_base = 0, colour_base = 0;
};

void copy_item_parts(const PartLists& lists, const std::array<Placement, 3>& placements,
                     const VectorItemMeshes& item) {
  for (int k = 0; k < 3; ++k) {
    const Placement& at = placements[k];
    if (!at.placed) continue;
    const ItemMesh& part = *item_part(item, k);
    const std::uint64_t vertex_at = at.vertex_base - lists.vertex_base;
    if (lists.wide) {
      write_vertices(lists.wide + vertex_at, part, k == 2 ? &item.stroke_offsets : nullptr);
    } else {
      write_vertices(lists.compact + vertex_at, part);
    }
    if (at.per_vertex) write_colours(lists.per_vertex_colours + (at.colour_base - lists.colour_base), part);
    if (lists.short_indices) {
      write_indices(lists.short_indices + (at.index_start - lists.index_base), part, at.vertex_base - at.block_base);
    } else {
      write_indices(lists.indices + (at.index_start - lists.index_base), part, at.vertex_base);
    }
  }
}

CombinedVectorMesh finish_vector_mesh(CombinedLayout& layout) {
  layout.mesh->id = next_vector_mesh_id();
  layout.combined.mesh = std::move(layout.mesh);
  return std::move(layout.combined);
}

}  // namespace

CombinedVectorMesh new_vector_mesh(const std::vector<VectorItemMeshes>& item_meshes, float scale,
                                   float origin_x, float origin_y) {
  CombinedLayout layout = lay_out_vector_mesh(item_meshes, scale, origin_x, origin_y);
  VectorMesh& mesh = *layout.mesh;
  const PartLists lists{.wide = layout.compact ? nullptr : mesh.vertices.data(),
                        .compact = mesh.compact_vertices.data(),
                        .indices = mesh.indices.data(),
                        .short_indices = layout.short_indices ? mesh.short_indices.data() : nullptr,
                        .per_vertex_colours = mesh.colours.per_vertex.data()};
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, item_meshes.size()),
                    [&](const tbb::blocked_range<std::size_t>& items) {
                      for (std::size_t i = items.begin(); i != items.end(); ++i) {
                        copy_item_parts(lists, layout.placements[i], item_meshes[i]);
                      }
                    });
  return finish_vector_mesh(layout);
}

namespace {

// Part k of item i in the combined lists: [vertex start, vertex end) and [index start, index end).
struct PartSpan {
  std::uint32_t vertex_start, vertex_end, index_start, index_end;
};

PartSpan part_span(const std::vector<ItemPartEnds>& ends, std::size_t i, int k) {
  PartSpan span{0, ends[i].vertices[k], 0, ends[i].indices[k]};
  if (k > 0) {
    span.vertex_start = ends[i].vertices[k - 1];
    span.index_start = ends[i].indices[k - 1];
  } else if (i > 0) {
    span.vertex_start = ends[i - 1].vertices[2];
    span.index_start = ends[i - 1].indices[2];
  }
  return span;
}

SharedItemMesh& item_part_slot(VectorItemMeshes& item, int k) {
  return k == 0 ? item.fill : k == 1 ? item.clipped_stroke : item.screen_stroke;
}

constexpr std::uint64_t item_mesh_overhead = 64;  // the shared block and the mesh's two lists

// Parks item i's parts when they all lie in the combined mesh as they are and its stroke
// offsets can be carried there; returns the bytes released (zero, with nothing changed, when
// the item stays as it is).
std::uint64_t park_item(VectorItemMeshes& m, const std::vector<ItemPartEnds>& ends, std::size_t i) {
  if (m.parked != 0) return 0;
  // The combined mesh carries one stroke offset per screen-stroke vertex or none: any other
  // count could not be given back as it was.
  const bool offsets = !m.stroke_offsets.empty();
  if (offsets && (!m.screen_stroke || m.stroke_offsets.size() != m.screen_stroke->vertices.size())) {
    return 0;
  }
  for (int k = 0; k < 3; ++k) {
    const SharedItemMesh& part = item_part_slot(m, k);
    if (!part) continue;
    const PartSpan span = part_span(ends, i, k);
    if (span.vertex_end - span.vertex_start != part->vertices.size() ||
        span.index_end - span.index_start != part->indices.size()) {
      return 0;
    }
  }
  std::uint64_t bytes = 0;
  for (int k = 0; k < 3; ++k) {
    SharedItemMesh& part = item_part_slot(m, k);
    if (!part) continue;
    bytes += part->vertices.capacity() * sizeof(MeshVertex) +
             part->indices.capacity() * sizeof(std::uint32_t) + item_mesh_overhead;
    m.parked |= static_cast<std::uint8_t>(1u << k);
    part.reset();
  }
  bytes += m.stroke_offsets.capacity() * sizeof(Vec2);
  m.parked_offsets = offsets;
  // Swapped out, not assigned {}: that assignment empties the list and keeps its buffer.
  std::vector<Vec2>().swap(m.stroke_offsets);
  return bytes;
}

// The item meshes were made on the pool's threads, in glibc's per-thread arenas, which keep
// freed pages resident and would not be asked for lists of their size again soon: hand the
// pages of what was released back, so the drawing's resident size drops by it.
constexpr std::uint64_t trim_after_bytes = std::uint64_t{32} << 20;
// While the combined mesh is built the pages go back after every this many bytes released, a
// batch's worth: what is released but not handed back adds to the peak beside the growing
// combined mesh, and a hand-back per batch cost no measurable time against one per 256 MiB
// (a 200,000-shape drawing's 900 MB combine).
constexpr std::uint64_t trim_while_combining_bytes = std::uint64_t{64} << 20;
void give_back_released(std::uint64_t released) {
#ifdef __GLIBC__
  if (released >= trim_after_bytes) malloc_trim(0);
#else
  (void)released;
#endif
}

std::uint64_t item_mesh_bytes(const VectorItemMeshes& m) {
  std::uint64_t bytes = m.stroke_offsets.size() * sizeof(Vec2);
  for (int k = 0; k < 3; ++k) {
    if (const ItemMesh* part = item_part(m, k)) {
      bytes += part->vertices.size() * sizeof(MeshVertex) + part->indices.size() * sizeof(std::uint32_t);
    }
  }
  return bytes;
}

}  // namespace

std::uint64_t park_item_meshes(PreparedVectorDrawing& prepared, const std::vector<bool>& park) {
  if (!prepared.combined || prepared.combined->part_ends.size() != prepared.item_meshes.size() ||
      park.size() != prepared.item_meshes.size()) {
    return 0;
  }
  const std::vector<ItemPartEnds>& ends = prepared.combined->part_ends;
  std::atomic<std::uint64_t> released{0};
  std::atomic<bool> any{false};
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, prepared.item_meshes.size()),
                    [&](const tbb::blocked_range<std::size_t>& items) {
                      std::uint64_t bytes = 0;
                      bool parked_some = false;
                      for (std::size_t i = items.begin(); i != items.end(); ++i) {
                        if (!park[i]) continue;
                        bytes += park_item(prepared.item_meshes[i], ends, i);
                        parked_some = parked_some || prepared.item_meshes[i].parked != 0;
                      }
                      released += bytes;
                      if (parked_some) any = true;
                    });
  if (any) prepared.meshes_parked = true;
  return released;
}

namespace {

// One batch's parts as they go into the combined lists: its vertices and its indices (already
// shifted to the combined vertex list, or to their index blocks), to be copied there once every
// batch is built. A chunk whose parts carry no stroke offset holds its vertices in the compact
// form, the others in the wide one; a chunk whose parts all fit in index blocks holds short
// indices, the others wide ones. The combined mesh takes a form when all its chunks have it.
struct CombinedChunk {
  StrokedVectorVertexList vertices;
  CompactVectorVertexList compact_vertices;
  ColourWordList per_vertex_colours;
  VectorIndexList indices;
  VectorShortIndexList short_indices;
  bool compact = true;
  bool short_form = true;
  std::size_t vertex_count() const { return compact ? compact_vertices.size() : vertices.size(); }
  std::size_t index_count() const { return short_form ? short_indices.size() : indices.size(); }
};

// Widens the short indices of a chunk that starts at index `index_at` of the combined list into
// `out` (the combined wide list), each by the base of the block it falls in.
void widen_short_indices(const CombinedChunk& chunk, std::size_t index_at, const std::vector<IndexBlock>& blocks,
                         std::uint32_t* out) {
  auto block = std::upper_bound(blocks.begin(), blocks.end(), index_at,
                                [](std::size_t at, const IndexBlock& b) { return at < b.index_end; });
  for (std::size_t i = 0; i < chunk.short_indices.size(); ++i) {
    while (block + 1 < blocks.end() && index_at + i >= block->index_end) ++block;
    out[index_at + i] = block->vertex_base + chunk.short_indices[i];
  }
}

// Copies the chunks into lists of their total size, in order, each chunk released as soon as
// it is copied: the fresh lists take pages only as they are written, so the copy holds one
// chunk more than the chunks themselves. A compact chunk in a wide mesh is widened on the way,
// and so are the short indices of a chunk in a mesh with wide ones (`blocks`: the blocks the
// short indices count from).
void concatenate_chunks(std::vector<CombinedChunk>& chunks, VectorMesh& mesh, std::uint64_t vertex_count,
                        std::uint64_t index_count, std::vector<IndexBlock> blocks) {
  const bool compact = std::all_of(chunks.begin(), chunks.end(), [](const CombinedChunk& c) { return c.compact; });
  const bool short_form = index_count > 0 && std::all_of(chunks.begin(), chunks.end(),
                                                         [](const CombinedChunk& c) { return c.short_form; });
  if (compact) {
    mesh.compact_vertices.resize(vertex_count);
  } else {
    mesh.vertices.resize(vertex_count);
  }
  if (short_form) {
    mesh.short_indices.resize(index_count);
  } else {
    mesh.indices.resize(index_count);
  }
  std::uint64_t per_vertex_count = 0;
  for (const CombinedChunk& chunk : chunks) per_vertex_count += chunk.per_vertex_colours.size();
  mesh.colours.per_vertex.resize(per_vertex_count);
  std::size_t vertex_at = 0, index_at = 0, colour_at = 0;
  constexpr std::size_t block = std::size_t{1} << 20;
  for (CombinedChunk& chunk : chunks) {
    std::copy(chunk.per_vertex_colours.begin(), chunk.per_vertex_colours.end(),
              mesh.colours.per_vertex.begin() + colour_at);
    colour_at += chunk.per_vertex_colours.size();
    const std::size_t vertices = chunk.vertex_count(), indices = chunk.index_count();
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, vertices, block), [&](const tbb::blocked_range<std::size_t>& r) {
      if (compact) {
        std::memcpy(mesh.compact_vertices.data() + vertex_at + r.begin(), chunk.compact_vertices.data() + r.begin(),
                    r.size() * sizeof(CompactVectorVertex));
      } else if (!chunk.compact) {
        std::memcpy(mesh.vertices.data() + vertex_at + r.begin(), chunk.vertices.data() + r.begin(),
                    r.size() * sizeof(StrokedVectorVertex));
      } else {
        for (std::size_t v = r.begin(); v != r.end(); ++v) {
          const CompactVectorVertex& c = chunk.compact_vertices[v];
          mesh.vertices[vertex_at + v] = {{c.position[0], c.position[1]}, {0, 0}};
        }
      }
    });
    if (short_form || !chunk.short_form) {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, indices, block), [&](const tbb::blocked_range<std::size_t>& r) {
        if (short_form) {
          std::memcpy(mesh.short_indices.data() + index_at + r.begin(), chunk.short_indices.data() + r.begin(),
                      r.size() * sizeof(std::uint16_t));
        } else {
          std::memcpy(mesh.indices.data() + index_at + r.begin(), chunk.indices.data() + r.begin(),
                      r.size() * sizeof(std::uint32_t));
        }
      });
    } else {
      widen_short_indices(chunk, index_at, blocks, mesh.indices.data());
    }
    vertex_at += vertices;
    index_at += indices;
    chunk = {};
  }
  chunks.clear();
  if (short_form) mesh.index_blocks = std::move(blocks);
}

}  // namespace

std::uint64_t build_combined_item_meshes(PreparedVectorDrawing& prepared, std::size_t item_count,
                                         const std::function<void(std::size_t, std::size_t)>& build,
                                         const std::function<bool(std::size_t)>& park, float scale,
                                         float origin_x, float origin_y, std::uint64_t batch_bytes) {
  std::vector<VectorItemMeshes>& items = prepared.item_meshes;
  if (items.size() != item_count) items.resize(item_count);
  CombinedVectorMesh combined;
  combined.item_ranges.resize(item_count);
  combined.part_ends.resize(item_count);
  std::vector<std::array<Placement, 3>> placements;
  std::vector<CombinedChunk> chunks;
  std::uint64_t vertex_count = 0, index_count = 0, per_vertex_count = 0;
  ColourRunList colour_runs;
  IndexBlocking blocking;
  std::uint64_t released = 0, untrimmed = 0;
  bool any = false;
  // Batches are counted in items, sized so that their meshes come to about `batch_bytes`: the
  // next batch takes as many items as the last one's bytes per item say fit, at most four times
  // as many as the last.
  std::size_t batch_items = 256;
  for (std::size_t first = 0; first < item_count;) {
    const std::size_t last = first + std::min(batch_items, item_count - first);
    build(first, last);

    // The batch's layout, continuing the running counts.
    placements.assign(last - first, {});
    const std::uint64_t chunk_vertex_base = vertex_count, chunk_index_base = index_count;
    std::uint64_t bytes = 0;
    CombinedChunk& chunk = chunks.emplace_back();
    for (std::size_t i = first; i < last; ++i) {
      bytes += item_mesh_bytes(items[i]);
      chunk.short_form = place_item_parts(items[i], vertex_count, index_count, placements[i - first],
                                          combined.part_ends[i], combined.item_ranges[i], blocking) &&
                         chunk.short_form;
    }

    // The batch's parts into a chunk of its own; the accepted items then give up theirs.
    chunk.compact = !any_stroke_offset(items, first, last, placements, first);
    const std::uint64_t chunk_colour_base = per_vertex_count;
    add_colour_runs(items, first, last, placements, first, colour_runs, per_vertex_count);
    chunk.per_vertex_colours.resize(per_vertex_count - chunk_colour_base);
    if (chunk.compact) {
      chunk.compact_vertices.resize(vertex_count - chunk_vertex_base);
    } else {
      chunk.vertices.resize(vertex_count - chunk_vertex_base);
    }
    if (chunk.short_form) {
      chunk.short_indices.resize(index_count - chunk_index_base);
    } else {
      chunk.indices.resize(index_count - chunk_index_base);
    }
    const PartLists lists{.wide = chunk.compact ? nullptr : chunk.vertices.data(),
                          .compact = chunk.compact_vertices.data(),
                          .indices = chunk.indices.data(),
                          .short_indices = chunk.short_form ? chunk.short_indices.data() : nullptr,
                          .per_vertex_colours = chunk.per_vertex_colours.data(),
                          .vertex_base = chunk_vertex_base,
                          .index_base = chunk_index_base,
                          .colour_base = chunk_colour_base};
    std::atomic<std::uint64_t> batch_released{0};
    std::atomic<bool> batch_any{false};
    tbb::parallel_for(tbb::blocked_range<std::size_t>(first, last), [&](const tbb::blocked_range<std::size_t>& range) {
      std::uint64_t freed = 0;
      bool parked_some = false;
      for (std::size_t i = range.begin(); i != range.end(); ++i) {
        copy_item_parts(lists, placements[i - first], items[i]);
        if (!park(i)) continue;
        freed += park_item(items[i], combined.part_ends, i);
        parked_some = parked_some || items[i].parked != 0;
      }
      batch_released += freed;
      if (parked_some) batch_any = true;
    });
    released += batch_released;
    untrimmed += batch_released;
    any = any || batch_any;
    if (untrimmed >= trim_while_combining_bytes) {
      give_back_released(untrimmed);
      untrimmed = 0;
    }
    const std::size_t done = last - first;
    const std::uint64_t fitting = bytes == 0 ? std::uint64_t{4} * done : done * batch_bytes / bytes;
    batch_items = static_cast<std::size_t>(std::clamp<std::uint64_t>(fitting, 1, std::uint64_t{4} * done));
    first = last;
  }
  // The pages that the batches' boundaries left half in use are free now too.
  if (untrimmed > 0 && released >= trim_after_bytes) give_back_released(released);

  auto mesh = std::make_shared<VectorMesh>();
  concatenate_chunks(chunks, *mesh, vertex_count, index_count, blocking.finish(index_count));
  mesh->colours.runs = std::move(colour_runs);
  index_colour_runs(mesh->colours, vertex_count);
  if (index_count > 0) combined.whole = IndexRange{0, static_cast<std::uint32_t>(index_count)};
  combined.origin = {origin_x, origin_y};
  combined.scale = scale;
  mesh->id = next_vector_mesh_id();
  combined.mesh = std::move(mesh);
  prepared.combined = std::move(combined);
  if (any) prepared.meshes_parked = true;
  return released;
}

std::uint64_t combine_and_park_item_meshes(PreparedVectorDrawing& prepared, const std::vector<bool>& park,
                                           float scale, float origin_x, float origin_y,
                                           std::uint64_t batch_bytes) {
  return build_combined_item_meshes(
      prepared, prepared.item_meshes.size(), [](std::size_t, std::size_t) {},
      [&](std::size_t i) { return i < park.size() && park[i]; }, scale, origin_x, origin_y, batch_bytes);
}

std::uint64_t vector_drawing_unparked_memory_size(const PreparedVectorDrawing& prepared) {
  SaturatingSum sum;
  sum.add(vector_drawing_memory_size(prepared), 1);
  if (!prepared.meshes_parked || !prepared.combined ||
      prepared.combined->part_ends.size() != prepared.item_meshes.size()) {
    return sum.total;
  }
  const std::vector<ItemPartEnds>& ends = prepared.combined->part_ends;
  for (std::size_t i = 0; i < prepared.item_meshes.size(); ++i) {
    const VectorItemMeshes& m = prepared.item_meshes[i];
    for (int k = 0; k < 3; ++k) {
      if (!(m.parked & (1u << k))) continue;
      const PartSpan span = part_span(ends, i, k);
      sum.add(span.vertex_end - span.vertex_start, 20);
      sum.add(span.index_end - span.index_start, 4);
      sum.add(1, 64);
      if (k == 2 && m.parked_offsets) sum.add(span.vertex_end - span.vertex_start, 8);
    }
  }
  return sum.total;
}

void restore_item_meshes(PreparedVectorDrawing& prepared) {
  if (!prepared.meshes_parked) return;
  prepared.meshes_parked = false;
  if (!prepared.combined || prepared.combined->part_ends.size() != prepared.item_meshes.size()) {
    // Nothing to copy the parts from: they are gone, and the next preparation rebuilds them.
    for (VectorItemMeshes& m : prepared.item_meshes) {
      m.parked = 0;
      m.parked_offsets = false;
    }
    prepared.view.reset();
    return;
  }
  const std::vector<ItemPartEnds>& ends = prepared.combined->part_ends;
  const VectorMesh& mesh = *prepared.combined->mesh;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, prepared.item_meshes.size()),
                    [&](const tbb::blocked_range<std::size_t>& items) {
                      IndexReader index(mesh);
                      ColourReader colour(mesh.colours);
                      for (std::size_t i = items.begin(); i != items.end(); ++i) {
                        VectorItemMeshes& m = prepared.item_meshes[i];
                        if (m.parked == 0) continue;
                        for (int k = 0; k < 3; ++k) {
                          if (!(m.parked & (1u << k))) continue;
                          const PartSpan span = part_span(ends, i, k);
                          auto part = std::make_shared<ItemMesh>();
                          part->vertices.resize(span.vertex_end - span.vertex_start);
                          for (std::uint32_t v = span.vertex_start; v < span.vertex_end; ++v) {
                            const StrokedVectorVertex from = mesh.stroked_vertex(v);
                            MeshVertex& to = part->vertices[v - span.vertex_start];
                            to.position = {from.position[0], from.position[1]};
                            to.color = colour(v);
                          }
                          part->indices.resize(span.index_end - span.index_start);
                          for (std::uint32_t x = span.index_start; x < span.index_end; ++x) {
                            part->indices[x - span.index_start] = index(x) - span.vertex_start;
                          }
                          if (k == 2 && m.parked_offsets) {
                            m.stroke_offsets.resize(span.vertex_end - span.vertex_start);
                            for (std::uint32_t v = span.vertex_start; v < span.vertex_end; ++v) {
                              const StrokedVectorVertex from = mesh.stroked_vertex(v);
                              m.stroke_offsets[v - span.vertex_start] = {from.stroke_offset[0],
                                                                         from.stroke_offset[1]};
                            }
                          }
                          item_part_slot(m, k) = std::move(part);
                        }
                        m.parked = 0;
                        m.parked_offsets = false;
                      }
                    });
}

std::uint64_t vector_drawing_memory_size(const PreparedVectorDrawing& prepared) {
  SaturatingSum sum;
  for (const VectorItemGeometry& g : prepared.item_geometry) {
    sum.add(outline_point_count(prepared.stroke_outlines, g.stroke_outlines), 8);
    for (const TriangleBuffers* buffers : {g.fill(), g.clipped_stroke()}) {
      if (!buffers) continue;
      sum.add(buffers->positions.size(), 8);
      sum.add(buffers->indices.size(), 4);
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

void append_outline(StrokeOutlinePool& pool, OutlineRange& range, std::span<const Vec2> points, bool closed) {
  constexpr std::size_t most = std::numeric_limits<std::uint32_t>::max();
  if (pool.runs.size() >= most || points.size() > most) {
    throw std::length_error("too many stroke outlines or outline points for one prepared drawing");
  }
  if (range.run_count == 0) {
    range.first_point = pool.points.size();
    range.first_run = static_cast<std::uint32_t>(pool.runs.size());
  }
  pool.points.insert(pool.points.end(), points.begin(), points.end());
  pool.runs.push_back({static_cast<std::uint32_t>(points.size()), closed});
  ++range.run_count;
}

void release_outline_points(StrokeOutlinePool& pool) {
  decltype(pool.points)().swap(pool.points);
  pool.points_released = true;
}

std::uint64_t outline_point_count(const StrokeOutlinePool& pool, const OutlineRange& range) {
  std::uint64_t count = 0;
  for (std::uint32_t k = 0; k < range.run_count; ++k) count += pool.runs[std::size_t{range.first_run} + k].point_count;
  return count;
}

TriangleBuffers alloc_vector_buffers(std::size_t position_capacity, std::size_t index_capacity) {
  TriangleBuffers buffers;
  buffers.positions.reserve(position_capacity);
  buffers.indices.reserve(index_capacity);
  return buffers;
}

}  // namespace korvaine::view_2d
