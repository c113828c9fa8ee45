// The GPU vector renderer: one small pipeline that draws ranges of combined vector meshes
// inside the GUI's render pass through paint callbacks, re-projecting each mesh from the view it
// was built for to the current pan and zoom in the vertex shader, so panning and zooming cost
// one 40-byte uniform write per callback and no upload.
//
// VectorResources lives in the render state's callback resources (one value for the process):
// the pipeline, a ring of Transform uniform slots per frame in flight reached by a dynamic
// offset (one slot per callback, so two views painted in one frame do not overwrite each other
// before the GPU runs), the vertex and index buffers of every mesh id used by recent frames, and
// the drawing cache of large meshes (vector_view_cache.h), through which a pan draws only the
// strips that came into view.
// install_vector_renderer runs on the graphics start-up thread and holds the resources' write
// lock only to insert; prepare and paint run on the GUI thread under the GUI renderer's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "apps/korvaine/src/gpu_renderer/vector_view_cache.h"
#include "apps/korvaine/src/view_2d/vector_painter.h"
#include "libs/base/result.h"
#include "platform/gpu/device.h"
#include "platform/shell/paint_callback.h"
#include "platform/shell/render_state.h"

namespace korvaine::gpu_renderer {

// The 40-byte uniform of one draw.
struct Transform {
  float old_origin[2];
  float origin[2];
  float scale_ratio;
  float padding;
  float screen_size[2];
  float padding2[2];
};
static_assert(sizeof(Transform) == 40);

// A stretch [start, end) of a mesh's index list drawn with one pipeline: opaque runs without
// blending, the others with premultiplied blending.
struct IndexRun {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  bool opaque = false;
  bool operator==(const IndexRun&) const = default;
};

// The mesh's whole triangles cut into runs that cover its index list in order, neighbours
// differing in opacity: a stretch of at least `min_opaque_indices` indices whose triangles'
// vertices all have alpha 255 is an opaque run, everything else (shorter opaque stretches too)
// lies in blended runs. An opaque triangle blended as premultiplied colour gives exactly its own
// colour, so drawing the runs in order gives the pixels of blending everything, while the
// device skips the blend for the opaque runs. Indices past the last whole triangle lie in a
// blended run; an index beyond the vertices counts as not opaque.
std::vector<IndexRun> opaque_index_runs(const view_2d::VectorMesh& mesh, std::uint32_t min_opaque_indices);

// The shortest opaque run the renderer splits off: shorter ones cost a draw more than they save.
inline constexpr std::uint32_t min_opaque_run_indices = 3 * 1024;

// One mesh's buffers; shared with the callbacks of the frames that draw it.
struct VectorMeshBuffers {
  gpu::Buffer vertices;
  gpu::Buffer indices;
  // The mesh's colours (see view_2d::VertexColours), bound as group 1.
  gpu::Buffer colour_runs, colour_tiles, per_vertex_colours;
  gpu::BindGroup colours;
  VertexForm form = wide_vertex_form;
  gpu::IndexFormat index_format = gpu::IndexFormat::uint32;
  std::vector<view_2d::IndexBlock> index_blocks;  // the mesh's, for short indices
  std::uint32_t index_count = 0;
  std::vector<IndexRun> runs;  // the whole index list, from opaque_index_runs
};

// One uniform buffer of `rings` × `slots_per_ring` slots and its bind group.
struct TransformSlots {
  gpu::Buffer buffer;
  gpu::BindGroup group;
  std::uint32_t slots_per_ring = 0;
};

struct VectorResources {
  // The vertex stage per vertex form (the compact one reads no stroke offset) and the fragment
  // stage they share.
  gpu::ShaderModule vertex_modules[vertex_form_count], fragment_module;
  gpu::TextureFormat target_format = gpu::TextureFormat::undefined;
  std::uint32_t sample_count = 1;
  bool opaque_runs = true;
  gpu::BindGroupLayout layout;         // group 0: the Transform slot
  gpu::BindGroupLayout colour_layout;  // group 1: a mesh's colours
  gpu::PipelineLayout pipeline_layout;
  // The window pass's pipelines per vertex form.
  FormPipelines forms[vertex_form_count];
  std::shared_ptr<TransformSlots> slots;
  std::uint32_t slot_stride = 0;  // 40 bytes rounded up to the dynamic-offset alignment
  std::uint32_t ring = 0;         // the ring of the current frame
  std::uint32_t slot_cursor = 0;  // next free slot of that ring
  std::optional<std::uint64_t> frame_index;
  std::uint64_t frame_count = 0;  // frames seen by prepare
  struct MeshEntry {
    std::shared_ptr<const VectorMeshBuffers> buffers;
    std::uint64_t last_frame = 0;
  };
  std::unordered_map<std::uint64_t, MeshEntry> meshes;  // by mesh id
  std::uint64_t upload_count = 0;                       // meshes uploaded so far
  // Callbacks drawing at least this many indices go through the drawing cache; the cache's
  // state, made on first use (none when that failed: the cache is then off).
  std::uint32_t view_cache_min_indices = 0;
  // A range drawn directly with more indices than this is drawn in pieces of at most this many,
  // the frame's pass split between them when its owner can (see shell::PassSplitter).
  std::uint32_t split_piece_indices = 0;
  std::shared_ptr<ViewCacheState> view_cache;
  std::uint64_t view_cache_area_px = 0;     // pixels drawn into the cache so far
  std::uint64_t view_cache_indices = 0;     // indices drawn into the cache so far
  // A 1 × 1 white premultiplied texture: coloured meshes drawn with it take the GUI renderer's
  // premultiplied path, as vector meshes hold premultiplied colour.
  shell::TextureHandle white;
  gpu::Device device;
  gpu::Queue queue;
};

// Rings of uniform slots: one per frame in flight and one being written.
inline constexpr std::uint32_t transform_rings = 3;

// The vector shader's two stages: `SDR_WHITE_SCALE` printed with six decimals enters after
// #version; the fragment stage is `fragment_linear` for sRGB and 16-bit float targets (linear
// light scaled by the white scale) and `fragment_gamma` otherwise (the colour unchanged).
bool uses_linear_fragment(gpu::TextureFormat target_format);

// The smallest callback range that the drawing cache serves by default: below it a whole frame
// costs the device little, and the cache would only add its copy and full-screen draw.
inline constexpr std::uint32_t default_view_cache_min_indices = 1u << 20;

// The largest piece of a split draw by default, chosen by measurement on the CPU device: with
// pieces of 2^19 indices the memory a driver sets aside for the triangles it queues ahead of its
// rasteriser threads stays at the level of rasterising in the submitting thread, for large SVG
// and DXF drawings alike, while each split (one submission and wait) costs little next to drawing
// the piece; with pieces of 2^20 that memory varied by about 30 MiB from run to run on a
// 200,000-shape drawing, larger pieces let it grow further, smaller ones add time and save little.
inline constexpr std::uint32_t default_split_piece_indices = 1u << 19;

// The piece size a renderer on a device of `type` uses for a requested `piece_indices`: on the
// CPU device, whose driver queues a draw's triangles ahead of its rasteriser threads, the request
// rounded down to whole triangles (at least one); a hardware device gains nothing from splitting
// but the waits between pieces, so it draws every range in one pass (the largest value).
std::uint32_t split_piece_indices_for(gpu::DeviceType type, std::uint32_t piece_indices);

struct VectorRendererOptions {
  // Off: every draw blends (the reference the opaque runs are tested against).
  bool opaque_runs = true;
  // See VectorResources; the largest value turns the cache off (a renderer of single frames).
  std::uint32_t view_cache_min_indices = default_view_cache_min_indices;
  // See VectorResources and split_piece_indices_for.
  std::uint32_t split_piece_indices = default_split_piece_indices;
};

// Builds every object but the mesh buffers and the drawing cache's (the pipelines of both vertex
// forms through the persistent pipeline cache when the device has one) and inserts a new
// VectorResources into the render state's callback resources, replacing an earlier one.
// `sample_count` is at least 1.
base::Result<void> install_vector_renderer(const shell::RenderState& state, std::uint32_t sample_count,
                                           const VectorRendererOptions& options = {});

// The GUI paint callback of one VectorPaintCallback. Prepare uploads the mesh when its id has no
// buffers yet (cutting it into opaque and blended runs) and writes the callback's Transform slot;
// for a range the drawing cache serves (the first such callback of a frame) it also records the
// cache's copy and passes, with the cache's pipelines of the mesh's vertex form made on first
// use. Paint draws the range with the pipelines of the mesh's vertex form, one draw per run it
// meets, or the cached pixels in one draw, with the whole target as viewport and the clip
// rectangle as scissor, or nothing for an empty or negative clip, an empty range or a mesh
// without vertices. A range drawn directly that holds more than split_piece_indices is drawn
// piece by piece in index order with the pass split after each piece but the last, when the
// frame offers a splitter (prepare requests the split); otherwise in one pass. Without VectorResources it logs "Korvaine vector resources
// must be installed" once and draws nothing.
class VectorCallback : public shell::PaintCallback {
 public:
  explicit VectorCallback(view_2d::VectorPaintCallback callback) : callback_(std::move(callback)) {}
  void prepare(const gpu::Device& device, const shell::ScreenDescriptor& screen,
               gpu::CommandEncoder& encoder, shell::ResourceMap& resources) override;
  void paint(const shell::PaintInfo& info, gpu::RenderPass& pass,
             const shell::ResourceMap& resources) override;

 private:
  view_2d::VectorPaintCallback callback_;
  std::shared_ptr<const VectorMeshBuffers> buffers_;
  std::shared_ptr<TransformSlots> slots_;
  std::uint32_t slot_offset_ = 0;
  std::uint32_t piece_indices_ = 0;  // non-zero: paint splits the pass after pieces of this size
  std::shared_ptr<const CachedImage> cached_;  // set: paint draws these pixels
};

}  // namespace korvaine::gpu_renderer
