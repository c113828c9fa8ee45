// The 2D view's drawing cache: the pixels of one vector callback's range of a combined mesh,
// drawn alone over transparent black at the target's size and sample count and resolved into a
// texture that is kept between frames. A frame that moves the view by whole pixels copies the
// kept pixels over by that shift and draws only the strips that came into view, with only the
// triangles that can reach them; the window pass then takes the cached pixels in one
// full-screen draw, blended over what lies below as the triangles would have been. A frame with
// another mesh, range, scale or target size, or a shift by a fraction of a pixel, draws the
// whole range into the cache anew. The cached pixels differ from drawing the range directly by
// the rounding of blending once more, and where a triangle edge lies within float rounding of a
// sample: a kept pixel was drawn with a transform that differs from the current one by a whole-
// pixel shift in real numbers, not always in floats, so such a sample may be covered in one and
// not in the other (a few pixels in thousands, each by one sample's share).
//
// The planning and culling functions are pure. ViewCacheState belongs to the vector renderer's
// resources and is used by its callbacks' prepare and paint on the GUI thread. Every frame
// whose prepare updated the cache must be submitted, in frame order: the next frame copies from
// the pixels that frame's commands draw.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "apps/korvaine/src/view_2d/vector_mesh.h"
#include "libs/base/result.h"
#include "platform/gpu/device.h"

namespace korvaine::gpu_renderer {

// A stretch of a mesh's index list whose triangles lie close together: the bounds of their
// centre-line points (position − stroke offset) in the mesh's own screen space and the largest
// stroke-offset component among their vertices. A chunk starts where the one before it ends;
// bounds are infinite when a vertex is out of range or not finite, so such a chunk is always
// drawn.
struct CullChunk {
  std::uint32_t end = 0;
  float min_x = 0, min_y = 0, max_x = 0, max_y = 0;
  float offset = 0;
};

// The triangles gathered in index order: a triangle joins the chunk before it while the chunk
// holds fewer than `max_chunk_triangles` and the joined bounds stay within
// `chunk_extent_points` on each axis (or within the chunk's own extent when one triangle alone
// is larger); no chunk crosses a multiple of `chunk_span_triangles`, so spans are gathered in
// parallel. Indices after the last whole triangle form a chunk with infinite bounds.
std::vector<CullChunk> cull_chunks(const view_2d::VectorMesh& mesh);
inline constexpr std::uint32_t max_chunk_triangles = 256;
inline constexpr float chunk_extent_points = 64;
inline constexpr std::uint32_t chunk_span_triangles = 1u << 16;

// Where a callback moves its mesh: point = origin + (position − stroke_offset − old_origin) ·
// scale_ratio + stroke_offset, in points; pixels = points × pixels_per_point.
struct CacheTransform {
  float old_origin[2] = {0, 0};
  float origin[2] = {0, 0};
  float scale_ratio = 1;
  float pixels_per_point = 1;
};

// A rectangle of the target in whole pixels.
struct PixelBox {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PixelBox&) const = default;
};

struct IndexRange {
  std::uint32_t start = 0, end = 0;
  bool operator==(const IndexRange&) const = default;
};

// The stretches of [start, end) whose chunks' triangles may cover a pixel of `box` under
// `transform` (a positive scale ratio), in index order, touching stretches merged. A chunk's
// bounds are moved to pixels and grown by one pixel on every side before they are compared.
std::vector<IndexRange> ranges_meeting(std::span<const CullChunk> chunks, std::uint32_t start, std::uint32_t end,
                                       const CacheTransform& transform, const PixelBox& box);
// Chunks are scanned in parallel blocks of this many.
inline constexpr std::size_t scan_block_chunks = 16384;

// What one frame does to the cache: keep it as it is (no areas, no shift), or copy the kept
// pixels shifted by (shift_x, shift_y) whole pixels and draw `areas`, or draw everything (one
// area covering the target, `full`).
struct CachePlan {
  bool full = true;
  std::int32_t shift_x = 0, shift_y = 0;
  std::vector<PixelBox> areas;
};

// The plan for a cache that holds the pixels drawn with the origin at `kept_origin_px` (none:
// nothing kept) and a frame with the origin at `origin_px`, both in pixels, on a target of
// width × height pixels. The kept pixels serve when the two origins differ by whole pixels
// (within 1/1000 of a pixel, far below the rasteriser's sub-pixel grid) and by less than the
// target on both axes; the strips that come into view are then drawn, the column strip over
// the full height and the row strip beside it.
CachePlan plan_cache_update(const std::optional<std::array<double, 2>>& kept_origin_px,
                            const std::array<double, 2>& origin_px, std::uint32_t width, std::uint32_t height);

// What the cached pixels were drawn for; any change draws everything anew.
struct ViewCacheKey {
  std::uint64_t mesh_id = 0;
  std::uint32_t index_start = 0, index_end = 0;
  float old_origin[2] = {0, 0};
  float scale_ratio = 0;
  float pixels_per_point = 0;
  std::uint32_t width_px = 0, height_px = 0;
  bool operator==(const ViewCacheKey&) const = default;
};

// The pipelines that draw one vertex form's runs (see view_2d::VectorMesh): premultiplied
// blending, and the same without blending for opaque runs (unset: opaque runs blend too).
struct FormPipelines {
  gpu::RenderPipeline blended, opaque;
};

// The vertex forms a mesh's vertices come in, as indices into the per-form pipeline arrays.
enum VertexForm : int { wide_vertex_form = 0, compact_vertex_form = 1, vertex_form_count = 2 };
inline VertexForm vertex_form_of(const view_2d::VectorMesh& mesh) {
  return mesh.is_compact() ? compact_vertex_form : wide_vertex_form;
}

// One cache texture with the bind group the window pass samples it through.
struct CachedImage {
  gpu::Texture texture;
  gpu::TextureView view;
  gpu::BindGroup group;
};

// The cache's GPU objects and what its pixels hold. Pipelines come on first use; the textures
// follow the target size and go when no frame has used the cache for a while.
struct ViewCacheState {
  // The vector pipelines for the cache's colour-only passes, per vertex form, each made when a
  // mesh of its form is first drawn into the cache (blended unset: not made yet).
  FormPipelines forms[vertex_form_count];
  gpu::BindGroupLayout blit_layout;
  gpu::PipelineLayout blit_pipeline_layout;
  gpu::RenderPipeline blit;  // into the window pass: premultiplied blending
  gpu::Sampler sampler;
  gpu::Texture samples;  // the multisampled target the strips are drawn in (unset at 1 sample)
  gpu::TextureView samples_view;
  std::shared_ptr<CachedImage> images[2];  // the kept pixels and the next frame's, in turn
  int current = -1;                        // the image holding the kept pixels, -1: none
  // The cull chunks of the mesh the strips were last drawn from, gathered by the first frame that
  // draws a strip of it (a whole frame needs none).
  std::uint64_t chunks_mesh_id = 0;
  std::vector<CullChunk> chunks;
  std::optional<ViewCacheKey> key;
  std::array<double, 2> origin_px = {0, 0};
  std::uint64_t claimed_frame = 0;  // the renderer's frame count when a callback last used it
};

// Builds the blit pipeline and its sampler into `cache` (target format and sample count of the
// window pass, a 32-bit float depth attachment that is never tested).
base::Result<void> build_cache_blit(const gpu::Device& device, gpu::TextureFormat format, std::uint32_t samples,
                                    ViewCacheState& cache);

// Makes the textures match a target of width × height pixels, dropping the kept pixels when they
// are made anew.
base::Result<void> ensure_cache_targets(const gpu::Device& device, gpu::TextureFormat format, std::uint32_t samples,
                                        std::uint32_t width, std::uint32_t height, ViewCacheState& cache);

// Drops the textures, the cull chunks and what they held; the pipelines stay.
void release_cache_targets(ViewCacheState& cache);

}  // namespace korvaine::gpu_renderer
