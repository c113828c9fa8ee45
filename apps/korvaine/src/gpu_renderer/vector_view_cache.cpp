/*
 * Decides which pixels of a kept view image can be reused and which triangles must be redrawn, and
 * makes the GPU objects that hold and show that image. cull_chunks cuts a mesh's index list into
 * consecutive chunks with bounds, and ranges_meeting turns those chunks and one pixel box, such as
 * an area from plan_cache_update, into index ranges to draw. Parallel tasks write to slots of
 * their own that are joined in index order, so the result does not depend on scheduling.
 * build_cache_blit has to succeed before ensure_cache_targets, whose bind groups use the layout
 * and sampler it stores.
 */
#include "apps/korvaine/src/gpu_renderer/vector_view_cache.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <tbb/parallel_for.h>

#include "apps/korvaine/shaders/embedded_shaders.h"
#include "apps/korvaine/src/pipeline_cache/pipeline_cache.h"

namespace korvaine::gpu_renderer {

using base::make_error;
using base::Result;

namespace {

constexpr float infinity = std::numeric_limits<float>::infinity();

// Starts inverted (min at +infinity, max at -infinity), so the first point or join replaces it.
// The stroke offset is kept beside the box, not added to it, because a scale ratio moves the
// centre line but leaves the stroke width alone.
struct Bounds {
  float min_x = infinity, min_y = infinity, max_x = -infinity, max_y = -infinity;
  float offset = 0;
  void unbounded() {
    min_x = min_y = -infinity;
    max_x = max_y = infinity;
  }
  void join(const Bounds& b) {
    min_x = std::min(min_x, b.min_x);
    min_y = std::min(min_y, b.min_y);
    max_x = std::max(max_x, b.max_x);
    max_y = std::max(max_y, b.max_y);
    offset = std::max(offset, b.offset);
  }
};

Bounds triangle_bounds(const view_2d::VectorMesh& mesh, view_2d::IndexReader& index, std::size_t first) {
  Bounds b;
  for (std::size_t k = first; k < first + 3; ++k) {
    const std::uint32_t v = index(k);
    // The index comes from mesh data, so it is checked before the vertex is read. One bad vertex
    // gives the whole triangle infinite bounds, which makes it count as visible everywhere.
    if (v >= mesh.vertex_count()) {
      b.unbounded();
      return b;
    }
    const view_2d::StrokedVectorVertex vertex = mesh.stroked_vertex(v);
    const float x = vertex.position[0] - vertex.stroke_offset[0];
    const float y = vertex.position[1] - vertex.stroke_offset[1];
    const float offset = std::max(std::fabs(vertex.stroke_offset[0]), std::fabs(vertex.stroke_offset[1]));
    // Without this test a NaN would vanish: std::min and std::max keep their first argument when
    // the second is NaN, leaving a box that is too small. A NaN in the second stroke component can
    // slip past `offset` that way, but it still shows up in `y`.
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(offset)) {
      b.unbounded();
      return b;
    }
    b.min_x = std::min(b.min_x, x);
    b.min_y = std::min(b.min_y, y);
    b.max_x = std::max(b.max_x, x);
    b.max_y = std::max(b.max_y, y);
    b.offset = std::max(b.offset, offset);
  }
  return b;
}

// Whether `joined` stays within the chunk extent, or within the chunk's own extent when that is
// larger already.
bool fits(const Bounds& chunk, const Bounds& joined) {
  // With a limit of 64, a chunk 40 wide refuses a triangle that would make it 70 wide, while a
  // chunk already 100 wide accepts triangles inside its own 100. An unbounded triangle never fits
  // a finite chunk, but an unbounded chunk takes in whatever follows, up to the triangle limit.
  const float width = std::max(chunk_extent_points, chunk.max_x - chunk.min_x);
  const float height = std::max(chunk_extent_points, chunk.max_y - chunk.min_y);
  return joined.max_x - joined.min_x <= width && joined.max_y - joined.min_y <= height;
}

// The chunks of the whole triangles [first, last) (index positions, multiples of 3).
std::vector<CullChunk> chunks_of(const view_2d::VectorMesh& mesh, std::uint32_t first, std::uint32_t last) {
  std::vector<CullChunk> chunks;
  Bounds chunk;
  std::uint32_t triangles = 0;
  // Each call has its own reader, so parallel spans share none.
  view_2d::IndexReader index(mesh);
  // Only the end is stored; a chunk's start is read back from its predecessor's end, so chunks
  // must be pushed in index order without gaps.
  auto close = [&](std::uint32_t end) {
    chunks.push_back({end, chunk.min_x, chunk.min_y, chunk.max_x, chunk.max_y, chunk.offset});
  };
  for (std::uint32_t i = first; i < last; i += 3) {
    const Bounds triangle = triangle_bounds(mesh, index, i);
    // A count of zero means no chunk is open yet, which holds only for the first triangle.
    if (triangles > 0) {
      Bounds joined = chunk;
      joined.join(triangle);
      if (triangles < max_chunk_triangles && fits(chunk, joined)) {
        chunk = joined;
        ++triangles;
        continue;
      }
      close(i);
    }
    // A refused triangle always opens the next chunk, however large it is, so every triangle lands
    // in exactly one chunk.
    chunk = triangle;
    triangles = 1;
  }
  if (triangles > 0) close(last);
  return chunks;
}

}  // namespace

std::vector<CullChunk> cull_chunks(const view_2d::VectorMesh& mesh) {
  const auto count = static_cast<std::uint32_t>(mesh.index_count());
  const std::uint32_t whole = count - count % 3;
  const std::uint32_t span = 3 * chunk_span_triangles;
  // Rounds up without adding to `whole`, which could overflow. With a span of 196608 indices,
  // 399999 indices give 2 full spans and a remainder of 6783, so 3 spans.
  const std::uint32_t spans = whole / span + (whole % span != 0);
  std::vector<std::vector<CullChunk>> parts(spans);
  tbb::parallel_for(std::uint32_t{0}, spans, [&](std::uint32_t k) {
    const std::uint32_t first = k * span;
    // Comparing what is left, not `first + span`, with the limit keeps the sum from wrapping near
    // the top of 32 bits.
    parts[k] = chunks_of(mesh, first, whole - first > span ? first + span : whole);
  });
  std::vector<CullChunk> chunks;
  // Starts at 1 to leave room for the chunk of leftover indices below.
  std::size_t total = 1;
  for (const auto& part : parts) total += part.size();
  chunks.reserve(total);
  for (const auto& part : parts) chunks.insert(chunks.end(), part.begin(), part.end());
  // With 200 indices, `whole` is 198 and this chunk covers the last two, so the chunks cover the
  // full index list.
  if (whole < count) {
    chunks.push_back({count, -infinity, -infinity, infinity, infinity, 0});
  }
  return chunks;
}

namespace {

// Appends [from, to) to `ranges`, merging it into the last range when they touch.
void append_range(std::vector<IndexRange>& ranges, std::uint32_t from, std::uint32_t to) {
  // Ranges must arrive in ascending order: [0, 300) followed by [300, 900) becomes [0, 900), which
  // saves a draw.
  if (!ranges.empty() && ranges.back().end == from) {
    ranges.back().end = to;
  } else {
    ranges.push_back({from, to});
  }
}

// ranges_meeting over chunks [first, last).
void scan_chunks(std::span<const CullChunk> chunks, std::size_t first, std::size_t last, std::uint32_t start,
                 std::uint32_t end, const CacheTransform& t, const PixelBox& box, std::vector<IndexRange>& ranges) {
  const double ppp = t.pixels_per_point, ratio = t.scale_ratio;
  const double x0 = box.x, y0 = box.y;
  // Widened to double before adding, so x + width cannot wrap as a 32-bit sum would.
  const double x1 = double(box.x) + box.width, y1 = double(box.y) + box.height;
  std::uint32_t chunk_start = first == 0 ? 0 : chunks[first - 1].end;
  // The step expression also runs on `continue`, and reads chunks[k].end before k advances, so a
  // culled chunk still moves `chunk_start` forward.
  for (std::size_t k = first; k < last && chunk_start < end; chunk_start = chunks[k].end, ++k) {
    const CullChunk& chunk = chunks[k];
    // Pixels of the chunk's bounds: (origin + (p − old_origin) · ratio ± offset) · ppp, one
    // pixel more on every side for the rounding between here and the rasteriser.
    const double left = (t.origin[0] + (chunk.min_x - t.old_origin[0]) * ratio - chunk.offset) * ppp - 1;
    // The offset is added after scaling. With origin 100, old origin 0, max_x 20, ratio 2, offset
    // 3 and 2 pixels per point, this is (100 + 40 + 3) · 2 + 1 = 287.
    const double right = (t.origin[0] + (chunk.max_x - t.old_origin[0]) * ratio + chunk.offset) * ppp + 1;
    const double top = (t.origin[1] + (chunk.min_y - t.old_origin[1]) * ratio - chunk.offset) * ppp - 1;
    const double bottom = (t.origin[1] + (chunk.max_y - t.old_origin[1]) * ratio + chunk.offset) * ppp + 1;
    // Touching edges count as meeting. Infinite bounds pass only because the ratio is positive; a
    // ratio of 0 would turn them into NaN, which fails every comparison and skips the chunk.
    if (!(right >= x0 && left <= x1 && bottom >= y0 && top <= y1)) continue;
    // The first and last chunks may reach past the requested range, so they are clipped: a chunk
    // [0, 768) with start 30 and end 700 gives [30, 700). An empty request yields nothing.
    const std::uint32_t from = std::max(chunk_start, start), to = std::min(chunk.end, end);
    if (from < to) append_range(ranges, from, to);
  }
}

}  // namespace

std::vector<IndexRange> ranges_meeting(std::span<const CullChunk> chunks, std::uint32_t start, std::uint32_t end,
                                       const CacheTransform& t, const PixelBox& box) {
  // A chunk's first index is where the one before ends: find the first chunk ending after start.
  const auto first = static_cast<std::size_t>(
      std::upper_bound(chunks.begin(), chunks.end(), start,
                       [](std::uint32_t index, const CullChunk& c) { return index < c.end; }) -
      chunks.begin());
  const std::size_t count = chunks.size() - first;
  // Rounds up, so 40000 chunks make 3 blocks. The count runs to the end of the list, but blocks
  // lying wholly past `end` stop at their first loop test.
  const std::size_t blocks = (count + scan_block_chunks - 1) / scan_block_chunks;
  std::vector<IndexRange> ranges;
  if (blocks <= 1) {
    scan_chunks(chunks, first, chunks.size(), start, end, t, box, ranges);
    return ranges;
  }
  // Blocks of chunks scanned in parallel, then joined in order.
  std::vector<std::vector<IndexRange>> parts(blocks);
  // A block finds its first chunk's start from the chunk before it, so it needs no result from
  // another block.
  tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t b) {
    const std::size_t from = first + b * scan_block_chunks;
    scan_chunks(chunks, from, std::min(from + scan_block_chunks, chunks.size()), start, end, t, box, parts[b]);
  });
  for (const auto& part : parts) {
    // Appending again merges ranges that were split only by a block border, giving the same list
    // as a single scan.
    for (const IndexRange& range : part) append_range(ranges, range.start, range.end);
  }
  return ranges;
}

CachePlan plan_cache_update(const std::optional<std::array<double, 2>>& kept_origin_px,
                            const std::array<double, 2>& origin_px, std::uint32_t width, std::uint32_t height) {
  CachePlan full{.full = true, .areas = {{0, 0, width, height}}};
  if (!kept_origin_px) return full;
  const double dx = origin_px[0] - (*kept_origin_px)[0], dy = origin_px[1] - (*kept_origin_px)[1];
  const double rx = std::round(dx), ry = std::round(dy);
  // Written as a negated test so that NaN also leads to a full redraw. A move of 12.0004 pixels
  // counts as 12, while 12.3 is refused.
  if (!(std::fabs(dx - rx) <= 1e-3 && std::fabs(dy - ry) <= 1e-3)) return full;
  // A shift of the full width or height leaves no kept pixel on the target. Passing this also
  // keeps `width - sx` and `height - sy` above zero.
  if (!(std::fabs(rx) < double(width) && std::fabs(ry) < double(height))) return full;
  CachePlan plan{.full = false, .shift_x = std::int32_t(rx), .shift_y = std::int32_t(ry)};
  const std::uint32_t sx = std::uint32_t(std::abs(plan.shift_x)), sy = std::uint32_t(std::abs(plan.shift_y));
  // Columns that came into view, over the full height; then the rows beside them.
  std::uint32_t kept_x = 0, kept_width = width;
  // A positive shift moves the picture right and uncovers columns on the left. On 800 × 600, a
  // shift of (12, -5) gives the areas {0, 0, 12, 600} and {12, 595, 788, 5}. The corner belongs to
  // the column strip alone, so no pixel is blended twice. With no shift, `areas` stays empty.
  if (sx > 0) {
    const std::uint32_t x = plan.shift_x > 0 ? 0 : width - sx;
    plan.areas.push_back({x, 0, sx, height});
    kept_x = plan.shift_x > 0 ? sx : 0;
    kept_width = width - sx;
  }
  if (sy > 0) plan.areas.push_back({kept_x, plan.shift_y > 0 ? 0 : height - sy, kept_width, sy});
  return plan;
}

Result<void> build_cache_blit(const gpu::Device& device, gpu::TextureFormat format, std::uint32_t samples,
                              ViewCacheState& cache) {
  const std::optional<std::string_view> source = shaders::shader_source("vector_cache_blit.glsl");
  if (!source) return make_error("The shader vector_cache_blit.glsl is not embedded in this build");
  // Both stages are compiled from this one text; only the vertex module has VERTEX defined.
  const std::string text(*source);
  auto vertex = device.create_shader_module({.label = "korvaine vector cache blit shader",
                                             .stage = gpu::ShaderStageKind::vertex,
                                             .source = text,
                                             .preamble = "#define VERTEX 1\n"});
  if (!vertex) return std::move(vertex).take_error();
  auto fragment = device.create_shader_module({.label = "korvaine vector cache blit shader",
                                               .stage = gpu::ShaderStageKind::fragment,
                                               .source = text});
  if (!fragment) return std::move(fragment).take_error();
  auto layout = device.create_bind_group_layout(
      {.label = "korvaine vector cache bind group layout",
       .entries = {{.binding = 0, .visibility = gpu::ShaderStage::fragment, .type = gpu::BindingType::sampled_texture,
                    .sample_type = gpu::TextureSampleType::unfilterable_float},
                   {.binding = 1, .visibility = gpu::ShaderStage::fragment,
                    .type = gpu::BindingType::non_filtering_sampler}}});
  if (!layout) return std::move(layout).take_error();
  // Stored before its address is taken, because the pipeline layout here and the bind groups in
  // ensure_cache_targets both refer to this member.
  cache.blit_layout = std::move(*layout);
  auto pipeline_layout = device.create_pipeline_layout(
      {.label = "korvaine vector cache pipeline layout", .bind_group_layouts = {&cache.blit_layout}});
  if (!pipeline_layout) return std::move(pipeline_layout).take_error();
  cache.blit_pipeline_layout = std::move(*pipeline_layout);
  // The depth state is there because a pipeline has to match the attachments of its pass;
  // comparing with `always` and writing nothing leaves the depth values untouched. A sample count
  // of 0 is taken as 1.
  auto pipeline = pipeline_cache::create_render_pipeline_cached(
      device, {.label = "korvaine vector cache blit pipeline",
               .layout = &cache.blit_pipeline_layout,
               .vertex = &*vertex,
               .fragment = &*fragment,
               .targets = {{.format = format, .blend = gpu::BlendState::premultiplied()}},
               .depth_stencil = gpu::DepthStencilState{.format = gpu::TextureFormat::d32f,
                                                       .depth_write_enabled = false,
                                                       .depth_compare = gpu::CompareFunction::always},
               .multisample = {.count = std::max<std::uint32_t>(samples, 1)}});
  if (!pipeline) return std::move(pipeline).take_error();
  cache.blit = std::move(*pipeline);
  auto sampler = device.create_sampler({.label = "korvaine vector cache sampler"});
  if (!sampler) return std::move(sampler).take_error();
  cache.sampler = std::move(*sampler);
  return {};
}

Result<void> ensure_cache_targets(const gpu::Device& device, gpu::TextureFormat format, std::uint32_t samples,
                                  std::uint32_t width, std::uint32_t height, ViewCacheState& cache) {
  // The second image is set last, so finding both means an earlier call ran to the end; after a
  // failure midway the next call starts over.
  if (cache.images[0] && cache.images[1]) {
    const gpu::Extent3d size = cache.images[0]->texture.size();
    if (size.width == width && size.height == height) return {};
  }
  // Clears `current` and `key` along with the old textures, so even if a creation below fails,
  // nothing claims to hold kept pixels.
  release_cache_targets(cache);
  if (samples > 1) {
    auto texture = device.create_texture({.label = "korvaine vector cache samples",
                                          .size = {width, height, 1},
                                          .sample_count = samples,
                                          .format = format,
                                          .usage = gpu::TextureUsage::render_attachment});
    if (!texture) return std::move(texture).take_error();
    auto view = texture->create_view();
    if (!view) return std::move(view).take_error();
    cache.samples = std::move(*texture);
    cache.samples_view = std::move(*view);
  }
  for (auto& image : cache.images) {
    // Built on the heap first, so the view already has its final address when the bind group is
    // given a pointer to it.
    auto made = std::make_shared<CachedImage>();
    // An image is drawn or resolved into, sampled by the blit, and is source or destination when
    // kept pixels are copied with a shift, hence the four usages.
    auto texture = device.create_texture({.label = "korvaine vector cache",
                                          .size = {width, height, 1},
                                          .format = format,
                                          .usage = gpu::TextureUsage::render_attachment |
                                                   gpu::TextureUsage::texture_binding |
                                                   gpu::TextureUsage::copy_src | gpu::TextureUsage::copy_dst});
    if (!texture) return std::move(texture).take_error();
    made->texture = std::move(*texture);
    auto view = made->texture.create_view();
    if (!view) return std::move(view).take_error();
    made->view = std::move(*view);
    auto group = device.create_bind_group({.label = "korvaine vector cache bind group",
                                           .layout = &cache.blit_layout,
                                           .entries = {{.binding = 0, .texture_view = &made->view},
                                                       {.binding = 1, .sampler = &cache.sampler}}});
    if (!group) return std::move(group).take_error();
    made->group = std::move(*group);
    image = std::move(made);
  }
  return {};
}

void release_cache_targets(ViewCacheState& cache) {
  cache.samples_view = {};
  cache.samples = {};
  // Drops only this reference; an image that another shared_ptr still holds lives until that one
  // lets go.
  for (auto& image : cache.images) image.reset();
  // Chunks and their mesh id are cleared together, so the id never vouches for an empty list.
  cache.chunks = {};
  cache.chunks_mesh_id = 0;
  cache.current = -1;
  cache.key.reset();
}

}  // namespace korvaine::gpu_renderer
