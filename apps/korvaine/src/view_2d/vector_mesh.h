// Prepared 2D vector data: the three levels between a drawing's items and the GPU.
//   - VectorItemGeometry per item at a detail scale (flattened stroke outlines, fill and
//     clipped-stroke triangles in detail space), built on the loader or refinement thread;
//   - VectorItemMeshes per item for one view (coloured screen-space meshes);
//   - one CombinedVectorMesh with a fresh id and the index ranges of every item.
// Coordinate spaces: world (f64, y up); detail space (f32, y down), p = d·(x − cx, cy − y) for
// the world centre (cx, cy) and detail scale d; screen (f32 logical pixels, y down), where a
// detail point p lies at o + (s/d)·p for view scale s and screen origin o.
//
// ItemMesh and VectorMesh are immutable once shared: they are held through shared pointers by
// the prepared drawing and by paint callbacks in flight, and changed only by copy-on-write.
// The mesh-id counter is the only process-wide mutable state (one atomic fetch-and-add).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "libs/base/page_aligned.h"

namespace korvaine::view_2d {

using Vec2 = std::array<float, 2>;

// The GPU vertex: 20 bytes, packed. position is the screen position at the view the mesh was
// built for; color is premultiplied sRGB RGBA8; stroke_offset is the part of position that is a
// screen-space offset from a stroke's centre line (zero for everything else).
struct VectorVertex {
  float position[2];
  std::uint8_t color[4];
  float stroke_offset[2];
};
static_assert(sizeof(VectorVertex) == 20, "VectorVertex must be 20 bytes");

// The vertices as the GPU reads them carry no colour: a mesh's colours come from its colour
// runs (VertexColours), looked up by vertex index, since every vertex of a solid-paint part has
// that part's colour. The stroked form holds the position and the stroke offset (16 bytes); the
// compact form, for a mesh none of whose vertices carries a stroke offset, the position alone
// (8 bytes), which draws the pixels of a zero stroke offset.
struct StrokedVectorVertex {
  float position[2];
  float stroke_offset[2];
};
static_assert(sizeof(StrokedVectorVertex) == 16, "StrokedVectorVertex must be 16 bytes");

struct CompactVectorVertex {
  float position[2];
};
static_assert(sizeof(CompactVectorVertex) == 8, "CompactVectorVertex must be 8 bytes");

// An allocator whose value-less construct leaves trivial elements uninitialised, so that a list
// can be sized first and then filled in parallel without a serial zeroing pass. Lists of
// 64 KiB and more start on a 4 KiB page, so that a device sharing host memory can read them in
// place (see gpu::Device::create_buffer_over_host_bytes).
template <class T>
struct UninitialisedAllocator : base::PageAlignedAllocator<T> {
  static_assert(std::is_trivially_default_constructible_v<T>);
  template <class U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <class U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) {
      ::new (static_cast<void*>(p)) U;
    } else {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
  }
};

using VectorVertexList = std::vector<VectorVertex, UninitialisedAllocator<VectorVertex>>;
using StrokedVectorVertexList = std::vector<StrokedVectorVertex, UninitialisedAllocator<StrokedVectorVertex>>;
using CompactVectorVertexList = std::vector<CompactVectorVertex, UninitialisedAllocator<CompactVectorVertex>>;
using VectorIndexList = std::vector<std::uint32_t, UninitialisedAllocator<std::uint32_t>>;

// Vertex of an ItemMesh in the GUI toolkit's mesh layout: position, texture coordinate
// (always zero: the toolkit's default texture), colour RGBA8 premultiplied, as a word with R in
// the lowest byte.
struct MeshVertex {
  Vec2 position{};
  Vec2 uv{};
  std::uint32_t color = 0;
};

// The coloured triangle mesh of one part of one item.
struct ItemMesh {
  std::vector<std::uint32_t> indices;  // three per triangle
  std::vector<MeshVertex> vertices;
};
using SharedItemMesh = std::shared_ptr<const ItemMesh>;

// Uncoloured tessellator output.
struct TriangleBuffers {
  std::vector<Vec2> positions;
  std::vector<std::uint32_t> indices;
};

struct StrokePolyline {
  std::vector<Vec2> points;  // detail space
  bool closed = false;
};

// One outline of a StrokeOutlinePool: its point count and whether it closes.
struct OutlineRun {
  std::uint32_t point_count = 0;
  bool closed = false;
};

// The stroke outlines of every item of a prepared drawing in two shared lists, so that an item
// holds a range of them instead of a heap list of outlines, each with a heap list of points.
// Once the drawing's meshes are built the points are given up (release_outline_points): the runs
// keep every outline's point count and closed flag, and a stroke made later flattens the item's
// geometry at the detail scale again, which gives the same points.
struct StrokeOutlinePool {
  std::vector<Vec2, UninitialisedAllocator<Vec2>> points;  // detail space
  std::vector<OutlineRun> runs;
  bool points_released = false;
};

// The outlines of one item in a pool: runs [first_run, first_run + run_count), whose points
// follow one another from first_point.
struct OutlineRange {
  std::uint64_t first_point = 0;
  std::uint32_t first_run = 0;
  std::uint32_t run_count = 0;
  bool operator==(const OutlineRange&) const = default;
};

// Appends one outline to the pool and to `range`, which must end where the pool ends (a range
// without outlines starts there). Throws std::length_error when the pool would hold more runs,
// or the outline more points, than a u32 counts.
void append_outline(StrokeOutlinePool& pool, OutlineRange& range, std::span<const Vec2> points, bool closed);

// Frees the pool's points, keeping its runs.
void release_outline_points(StrokeOutlinePool& pool);

// The points of the outlines of `range`, held or released.
std::uint64_t outline_point_count(const StrokeOutlinePool& pool, const OutlineRange& range);

// Calls f(std::span<const Vec2> points, bool closed) for every outline of `range`, in order; the
// pool must hold its points.
template <class F>
void for_each_outline(const StrokeOutlinePool& pool, const OutlineRange& range, F&& f) {
  std::uint64_t at = range.first_point;
  for (std::uint32_t k = 0; k < range.run_count; ++k) {
    const OutlineRun& run = pool.runs[std::size_t{range.first_run} + k];
    f(std::span<const Vec2>(pool.points.data() + at, run.point_count), run.closed);
    at += run.point_count;
  }
}

// The detail-space triangles of one item, either part absent.
struct DetailTriangles {
  std::optional<TriangleBuffers> fill;
  std::optional<TriangleBuffers> clipped_stroke;
};

// The triangle lists are shared and immutable once built, behind one pointer: most items of a
// large drawing have neither, and then cost that pointer alone.
struct VectorItemGeometry {
  std::shared_ptr<const DetailTriangles> triangles;  // null when the item has neither part
  // The outlines of the visible screen-space stroke of an unclipped item, in the drawing's
  // outline pool: for a stroke of the item's width when it has a width > 0, for a hairline when
  // it has none (which of the two the item's style says); empty otherwise.
  OutlineRange stroke_outlines;
  // The fill of an unclipped item is not kept here: the item's meshes tessellate it from the
  // item's geometry each time they are built, as fill() would have held it (which stays absent
  // and is kept only for clipped fills, whose clipping costs more than the tessellation). The
  // screen mesh made from it holds the same triangles, so keeping both held them twice.
  bool fill_when_meshed = false;

  // The item's fill and clipped stroke in detail space; null when absent.
  const TriangleBuffers* fill() const { return triangles && triangles->fill ? &*triangles->fill : nullptr; }
  const TriangleBuffers* clipped_stroke() const {
    return triangles && triangles->clipped_stroke ? &*triangles->clipped_stroke : nullptr;
  }
};

// Bits of VectorItemMeshes::parked, one per part.
inline constexpr std::uint8_t parked_fill = 1, parked_clipped_stroke = 2, parked_screen_stroke = 4;

// An item's meshes for one view. Once the combined mesh holds them, the parts of an ordinary
// item are parked: their own meshes are released and only a bit says the part exists, its
// vertices and indices being those of the item's ranges in the combined mesh (see
// park_item_meshes), so a prepared drawing holds one copy of its vertices, not two.
struct VectorItemMeshes {
  std::vector<Vec2> stroke_offsets;  // per screen_stroke vertex, solid hairlines only
  SharedItemMesh fill;
  SharedItemMesh clipped_stroke;
  SharedItemMesh screen_stroke;
  std::uint8_t parked = 0;
  bool parked_offsets = false;  // the parked screen stroke carries its stroke offsets

  bool has_fill() const { return fill || (parked & parked_fill); }
  bool has_clipped_stroke() const { return clipped_stroke || (parked & parked_clipped_stroke); }
  bool has_screen_stroke() const { return screen_stroke || (parked & parked_screen_stroke); }
};

struct IndexRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  bool operator==(const IndexRange&) const = default;
};

struct ItemIndexRanges {
  std::optional<IndexRange> clipped_stroke;
  std::optional<IndexRange> screen_stroke;
  std::optional<IndexRange> all;  // first present mesh's start to the last one's end
  bool operator==(const ItemIndexRanges&) const = default;
};

using VectorShortIndexList = std::vector<std::uint16_t, UninitialisedAllocator<std::uint16_t>>;

// A stretch of a mesh's short index list, from the end of the block before it (0 for the first)
// to `index_end`, whose indices count from vertex `vertex_base`: every vertex it reaches lies
// in [vertex_base, vertex_base + 65536).
struct IndexBlock {
  std::uint32_t index_end = 0;
  std::uint32_t vertex_base = 0;
  bool operator==(const IndexBlock&) const = default;
};

// The most vertices one index block reaches.
inline constexpr std::uint32_t index_block_vertices = 65536;

// A stretch of a mesh's vertices, from `vertex_start` to the start of the next run (the last
// to the mesh's end), whose colours come one way: all `value` (RGBA8 premultiplied, R lowest),
// or, with `per_vertex` set, from VertexColours::per_vertex, vertex v's at value + (v −
// vertex_start). Three words, as the vertex shader reads them.
struct ColourRun {
  std::uint32_t vertex_start;
  std::uint32_t value;
  std::uint32_t per_vertex;
  bool operator==(const ColourRun&) const = default;
};

// Colour runs are found through a table of the run holding the first vertex of every tile of
// 2^colour_tile_shift vertices: vertex v's run lies between the entries of its tile and the
// next, and a binary search of that stretch finds it.
inline constexpr std::uint32_t colour_tile_shift = 6;

using ColourRunList = std::vector<ColourRun, UninitialisedAllocator<ColourRun>>;
using ColourWordList = std::vector<std::uint32_t, UninitialisedAllocator<std::uint32_t>>;

// The colours of a mesh's vertices: runs that cover the vertices in order (the first starts
// at vertex 0; none for a mesh without vertices), the tile table (one entry per tile and one
// more, the last run) and the colours of per-vertex runs.
struct VertexColours {
  ColourRunList runs;
  ColourWordList tiles;
  ColourWordList per_vertex;

  // The run holding vertex v (below the vertex count the tiles were made for).
  std::uint32_t run_of(std::uint32_t v) const {
    std::uint32_t lo = tiles[v >> colour_tile_shift], hi = tiles[(v >> colour_tile_shift) + 1];
    while (lo < hi) {
      const std::uint32_t mid = lo + (hi - lo + 1) / 2;
      if (runs[mid].vertex_start <= v) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    return lo;
  }
  // Whether vertex v lies in run r.
  bool run_holds(std::uint32_t r, std::uint32_t v) const {
    return runs[r].vertex_start <= v && (r + 1 == runs.size() || v < runs[r + 1].vertex_start);
  }
  // The colour of vertex v of run r.
  std::uint32_t colour_in_run(std::uint32_t r, std::uint32_t v) const {
    const ColourRun& run = runs[r];
    return run.per_vertex ? per_vertex[run.value + (v - run.vertex_start)] : run.value;
  }
  std::uint32_t colour_of(std::uint32_t v) const { return colour_in_run(run_of(v), v); }
};

// Reads vertex colours; cheapest in ascending order (the run of the last read is tried first).
// Holds a reference to the colours.
class ColourReader {
 public:
  explicit ColourReader(const VertexColours& colours) : colours_(colours) {}
  std::uint32_t operator()(std::uint32_t v) {
    if (!colours_.run_holds(run_, v)) run_ = colours_.run_of(v);
    return colours_.colour_in_run(run_, v);
  }

 private:
  const VertexColours& colours_;
  std::uint32_t run_ = 0;
};

// Appends a run of `colour` starting at `vertex_start` (past the start of the last run), or
// extends the last run when it is not per-vertex and has that colour.
void append_colour_run(ColourRunList& runs, std::uint32_t vertex_start, std::uint32_t colour);
// Makes the tile table of `colours.runs` for a mesh of `vertex_count` vertices.
void index_colour_runs(VertexColours& colours, std::uint64_t vertex_count);

// The combined mesh the GPU draws; never changed after creation. Its vertices lie in one of two
// lists, the other one being empty: `compact_vertices` when no vertex carries a stroke offset
// (8 bytes a vertex), else `vertices` (16 bytes); their colours in `colours`. The compact form
// is the stroked one with every stroke offset zero, and draws the same pixels. Its indices
// likewise lie in one of two lists: `short_indices` (2 bytes an index) when every item part's
// vertices fit in one block, each index counting from the vertex base of its block
// (`index_blocks`, which cover the list in order; a part never straddles two), else `indices`
// (4 bytes, counting from vertex 0). Both forms name the same vertices: index(i) is the vertex
// of index i either way.
struct VectorMesh {
  StrokedVectorVertexList vertices;
  CompactVectorVertexList compact_vertices;
  VertexColours colours;
  VectorIndexList indices;
  VectorShortIndexList short_indices;
  std::vector<IndexBlock> index_blocks;  // with short_indices only
  std::uint64_t id = 0;

  bool has_short_indices() const { return !short_indices.empty(); }
  std::size_t index_count() const { return has_short_indices() ? short_indices.size() : indices.size(); }
  // The index list as the GPU reads it (read indices as vertices through an IndexReader).
  std::span<const std::byte> index_bytes() const {
    if (has_short_indices()) return std::as_bytes(std::span(short_indices.data(), short_indices.size()));
    return std::as_bytes(std::span(indices.data(), indices.size()));
  }

  bool is_compact() const { return !compact_vertices.empty(); }
  std::size_t vertex_count() const { return is_compact() ? compact_vertices.size() : vertices.size(); }
  std::size_t vertex_stride_bytes() const {
    return is_compact() ? sizeof(CompactVectorVertex) : sizeof(StrokedVectorVertex);
  }
  // Vertex v (below vertex_count()): its position and stroke offset (zero in the compact form).
  StrokedVectorVertex stroked_vertex(std::size_t v) const {
    if (!is_compact()) return vertices[v];
    const CompactVectorVertex& c = compact_vertices[v];
    return {{c.position[0], c.position[1]}, {0, 0}};
  }
  // Vertex v (below vertex_count()) in the full form, with its colour.
  VectorVertex vertex(std::size_t v) const {
    const StrokedVectorVertex s = stroked_vertex(v);
    VectorVertex out{{s.position[0], s.position[1]}, {}, {s.stroke_offset[0], s.stroke_offset[1]}};
    const std::uint32_t colour = colours.colour_of(static_cast<std::uint32_t>(v));
    for (int k = 0; k < 4; ++k) out.color[k] = static_cast<std::uint8_t>(colour >> (8 * k));
    return out;
  }
  // The vertex list as the GPU reads it: vertex_count() × vertex_stride_bytes() bytes.
  std::span<const std::byte> vertex_bytes() const {
    if (is_compact()) return std::as_bytes(std::span(compact_vertices.data(), compact_vertices.size()));
    return std::as_bytes(std::span(vertices.data(), vertices.size()));
  }
};

// Reads a mesh's indices as vertices, in either index form; cheapest in ascending order (the
// block of the last read is where the search starts). Holds a reference to the mesh.
class IndexReader {
 public:
  explicit IndexReader(const VectorMesh& mesh) : mesh_(mesh) {}
  std::uint32_t operator()(std::size_t i) {
    if (!mesh_.has_short_indices()) return mesh_.indices[i];
    const std::vector<IndexBlock>& blocks = mesh_.index_blocks;
    while (block_ + 1 < blocks.size() && i >= blocks[block_].index_end) ++block_;
    while (block_ > 0 && i < blocks[block_ - 1].index_end) --block_;
    return blocks[block_].vertex_base + mesh_.short_indices[i];
  }

 private:
  const VectorMesh& mesh_;
  std::size_t block_ = 0;
};

// The vertex and index counts of the combined lists after each part of one item (fill, clipped
// stroke, screen stroke): a part starts where the one before it ends, the first where the
// previous item's last part ends (at zero for the first item); a part left out spans nothing.
struct ItemPartEnds {
  std::array<std::uint32_t, 3> vertices{};
  std::array<std::uint32_t, 3> indices{};
};

struct CombinedVectorMesh {
  std::vector<ItemIndexRanges> item_ranges;
  std::vector<ItemPartEnds> part_ends;
  std::shared_ptr<const VectorMesh> mesh;
  Vec2 origin{};
  std::optional<IndexRange> whole;
  float scale = 0;
};

struct VectorView {
  float scale = 0;
  float origin_x = 0;
  float origin_y = 0;
};

struct PreparedVectorDrawing {
  std::vector<VectorItemGeometry> item_geometry;
  StrokeOutlinePool stroke_outlines;  // the outlines item_geometry's ranges refer to
  std::vector<VectorItemMeshes> item_meshes;
  std::optional<CombinedVectorMesh> combined;
  bool meshes_parked = false;  // some item mesh lives only in `combined`
  std::optional<float> detail_scale;
  std::optional<VectorView> view;
};

inline constexpr std::uint64_t refined_drawing_memory_limit = 67'108'864;  // 64 MiB

// Appends one item mesh to the combined lists: each vertex with its position, colour and the
// stroke offset of the same index (zero where `stroke_offsets` is shorter), indices shifted by
// the vertex count. Returns the appended index range; absent, with nothing appended, when a
// count would not fit u32.
std::optional<IndexRange> append_vector_mesh(VectorVertexList& vertices, VectorIndexList& indices,
                                             const ItemMesh& mesh,
                                             const std::vector<Vec2>* stroke_offsets);

// Combines the item meshes (fill, clipped stroke, screen stroke per item, in item order) into a
// new VectorMesh with the next id: the same vertices and indices as appending every part in order
// with append_vector_mesh, with the parts copied in parallel on the oneTBB pool, in the compact
// form when no vertex carries a stroke offset (a non-zero entry of an item's stroke offsets).
CombinedVectorMesh new_vector_mesh(const std::vector<VectorItemMeshes>& item_meshes, float scale,
                                   float origin_x, float origin_y);

// Releases the meshes of every item that `park` accepts and whose parts all lie in the combined
// mesh (built from these item meshes), marking the parts parked. Returns the bytes released.
std::uint64_t park_item_meshes(PreparedVectorDrawing& prepared, const std::vector<bool>& park);

// new_vector_mesh at the drawing's view followed by park_item_meshes, in one pass: the items are
// copied in order, in batches of a bounded size, and each batch's accepted items are parked as
// soon as their parts are in the combined mesh, their pages handed back to the system every
// 64 MiB released, so the drawing never holds both copies of more than that and one batch (of
// about `batch_bytes` of item meshes). Sets `combined`; returns the bytes released.
inline constexpr std::uint64_t combine_batch_bytes = std::uint64_t{64} << 20;
std::uint64_t combine_and_park_item_meshes(PreparedVectorDrawing& prepared, const std::vector<bool>& park,
                                           float scale, float origin_x, float origin_y,
                                           std::uint64_t batch_bytes = combine_batch_bytes);

// Builds the meshes of `item_count` items batch by batch and combines them as they come, at the
// drawing's view: `build(first, last)` fills prepared.item_meshes[first, last) (the list is sized
// to `item_count` first; entries left empty have no parts); then the batch's parts are copied
// into the combined mesh and the items that `park(i)` accepts are parked at once. So the drawing
// never holds the meshes of more than one batch (about `batch_bytes`) beside their copies in the
// combined mesh. Sets `combined`, with the next id; returns the bytes released. The result equals
// building every item mesh and then calling combine_and_park_item_meshes.
std::uint64_t build_combined_item_meshes(PreparedVectorDrawing& prepared, std::size_t item_count,
                                         const std::function<void(std::size_t, std::size_t)>& build,
                                         const std::function<bool(std::size_t)>& park, float scale,
                                         float origin_x, float origin_y,
                                         std::uint64_t batch_bytes = combine_batch_bytes);

// Gives every parked part its own mesh and stroke offsets again, copied from the combined mesh
// (the same vertices, colours, offsets and indices the item had before it was parked). Called
// before the combined mesh goes; nothing to do when no part is parked.
void restore_item_meshes(PreparedVectorDrawing& prepared);

// Estimated bytes of the prepared levels 1 and 2, saturating at 2^64 − 1 (parked parts count
// nothing: their bytes are the combined mesh's).
std::uint64_t vector_drawing_memory_size(const PreparedVectorDrawing& prepared);

// The same estimate with every parked part counted as the mesh it was (its vertices, indices
// and stroke offsets in the combined mesh): what vector_drawing_memory_size gave before the
// parts were parked.
std::uint64_t vector_drawing_unparked_memory_size(const PreparedVectorDrawing& prepared);

TriangleBuffers alloc_vector_buffers(std::size_t position_capacity, std::size_t index_capacity);

// Takes the next mesh id (the first in a process is 1).
std::uint64_t next_vector_mesh_id();

}  // namespace korvaine::view_2d
