/*
 * Draws ranges of vector meshes in two steps per callback, over state that install_vector_renderer
 * builds once and puts in the render state's resource map. prepare runs first: it uploads a mesh
 * on first use, takes a uniform slot in the current ring, and either records passes into the
 * drawing cache or asks for a pass split when the range is large. paint then uses only what
 * prepare left in the callback, so a prepare that gave up early leads to nothing being drawn.
 * Direct drawing and the cache passes share draw_in_runs, which cuts a range at opacity changes
 * and index blocks. Buffers, slots and cached images are held by shared pointers, so a callback
 * keeps its own alive when the resources replace or drop theirs.
 */
#include "apps/korvaine/src/gpu_renderer/vector_renderer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>

#include "apps/korvaine/shaders/embedded_shaders.h"
#include "apps/korvaine/src/pipeline_cache/pipeline_cache.h"

namespace korvaine::gpu_renderer {

using base::make_error;
using base::Result;

namespace {

// Makes the uniform buffer and its bind group as one shared object, so a callback that holds it
// keeps both alive after prepare has swapped in a larger one. With a stride of 256 and 64 slots
// per ring the buffer takes 256 * 64 * 3 = 49152 bytes.
Result<std::shared_ptr<TransformSlots>> make_slots(const gpu::Device& device,
                                                   const gpu::BindGroupLayout& layout,
                                                   std::uint32_t stride, std::uint32_t slots_per_ring) {
  auto slots = std::make_shared<TransformSlots>();
  slots->slots_per_ring = slots_per_ring;
  auto buffer = device.create_buffer(
      {.label = "korvaine vector transform",
       .size_bytes = std::uint64_t{stride} * slots_per_ring * transform_rings,
       .usage = gpu::BufferUsage::uniform | gpu::BufferUsage::copy_dst});
  if (!buffer) return std::move(buffer).take_error();
  slots->buffer = std::move(*buffer);
  // The binding covers a single Transform; the dynamic offset given at draw time moves that window
  // to the callback's slot, so one bind group serves the whole buffer. It is made after the buffer
  // has moved into its final place, because the entry points there.
  auto group = device.create_bind_group(
      {.label = "korvaine vector bind group",
       .layout = &layout,
       .entries = {{.binding = 0, .buffer = &slots->buffer, .size = sizeof(Transform)}}});
  if (!group) return std::move(group).take_error();
  slots->group = std::move(*group);
  return slots;
}

// A mesh list as a GPU buffer: the list's own memory where the device reads host memory in
// place (the mesh never changes and the buffer keeps it alive), else a copy.
Result<gpu::Buffer> mesh_buffer(const gpu::Device& device, const char* label, std::uint32_t usage,
                                std::span<const std::byte> bytes,
                                const std::shared_ptr<const view_2d::VectorMesh>& mesh) {
  // A device that refuses host memory is no failure: the error is dropped and the copy is tried,
  // so the caller sees only the copy's error.
  auto shared = device.create_buffer_over_host_bytes({.label = label, .usage = usage}, bytes, mesh);
  if (shared) return shared;
  return device.create_buffer_with_contents({.label = label, .usage = usage}, bytes);
}

// The mesh's colour runs, tiles and per-vertex colours as storage buffers and their bind group
// (an empty list as one word, since a binding needs bytes); false when one cannot be made.
bool upload_colours(const gpu::Device& device, const gpu::BindGroupLayout& layout,
                    const std::shared_ptr<const view_2d::VectorMesh>& mesh, VectorMeshBuffers& buffers) {
  const view_2d::VertexColours& colours = mesh->colours;
  const std::span<const std::byte> lists[3] = {
      std::as_bytes(std::span(colours.runs.data(), colours.runs.size())),
      std::as_bytes(std::span(colours.tiles.data(), colours.tiles.size())),
      std::as_bytes(std::span(colours.per_vertex.data(), colours.per_vertex.size()))};
  // The order has to match `lists` above and bindings 0, 1 and 2 of the colour layout made in
  // install_vector_renderer.
  gpu::Buffer* targets[3] = {&buffers.colour_runs, &buffers.colour_tiles, &buffers.per_vertex_colours};
  gpu::BindGroupDescriptor group{.label = "korvaine vector colours", .layout = &layout};
  const std::uint32_t empty = 0;
  for (std::uint32_t k = 0; k < 3; ++k) {
    auto buffer = lists[k].empty()
                      ? device.create_buffer_with_contents({.label = "korvaine vector colours",
                                                            .usage = gpu::BufferUsage::storage},
                                                           std::as_bytes(std::span(&empty, 1)))
                      : mesh_buffer(device, "korvaine vector colours", gpu::BufferUsage::storage, lists[k], mesh);
    // Buffers already made stay in `buffers`; the caller discards the whole object on false, so
    // nothing half filled reaches the mesh map.
    if (!buffer) return false;
    *targets[k] = std::move(*buffer);
    group.entries.push_back({.binding = k, .buffer = targets[k]});
  }
  auto made = device.create_bind_group(group);
  if (!made) return false;
  buffers.colours = std::move(*made);
  return true;
}

// Tests the triangle at indices first, first + 1 and first + 2; the caller makes sure that all
// three exist. The readers are passed in so that one pair serves the whole scan of a mesh.
bool opaque_triangle(const view_2d::VectorMesh& mesh, view_2d::IndexReader& index, view_2d::ColourReader& colour,
                     std::size_t first) {
  const std::size_t vertex_count = mesh.vertex_count();
  for (std::size_t k = first; k < first + 3; ++k) {
    const std::uint32_t v = index(k);
    // This has to come before the colour is read, since an index beyond the vertices has no colour
    // to look up.
    if (v >= vertex_count) return false;
    // Alpha is the top byte of the packed colour: 0xFF102030 >> 24 is 255 and passes, 0xFE102030
    // gives 254 and makes the triangle blended.
    if (colour(v) >> 24 != 255) return false;
  }
  return true;
}

// The vertex buffer layout of one vertex form: the compact form is the stroked one without the
// stroke offset at location 1.
gpu::VertexBufferLayout vertex_layout(VertexForm form) {
  if (form == compact_vertex_form) {
    return {.array_stride = sizeof(view_2d::CompactVectorVertex), .attributes = {{gpu::VertexFormat::float32x2, 0, 0}}};
  }
  // Two float pairs per vertex: the position at byte 0 and the stroke offset at byte 8, directly
  // after the first pair's eight bytes.
  return {.array_stride = sizeof(view_2d::StrokedVectorVertex),
          .attributes = {{gpu::VertexFormat::float32x2, 0, 0}, {gpu::VertexFormat::float32x2, 8, 1}}};
}

// The vector pipeline's descriptor for one vertex form; `depth`: with the window pass's
// never-tested depth attachment (the cache's own passes have none).
gpu::RenderPipelineDescriptor vector_pipeline_descriptor(const VectorResources& r, VertexForm form,
                                                         const char* label, bool blended, bool depth) {
  // The descriptor points into `r`, so it must be used before `r` is moved or destroyed;
  // build_form_pipelines passes it straight on to pipeline creation.
  gpu::RenderPipelineDescriptor d{
      .label = label,
      .layout = &r.pipeline_layout,
      .vertex = &r.vertex_modules[form],
      .buffers = {vertex_layout(form)},
      .fragment = &r.fragment_module,
      .targets = {{.format = r.target_format}},
      .multisample = {.count = r.sample_count}};
  if (blended) d.targets[0].blend = gpu::BlendState::premultiplied();
  // A pipeline has to declare the same depth attachment as the pass it is used in. Comparing with
  // always and writing nothing leaves drawing order alone to decide what is on top.
  if (depth) {
    d.depth_stencil = gpu::DepthStencilState{.format = gpu::TextureFormat::d32f,
                                             .depth_write_enabled = false,
                                             .depth_compare = gpu::CompareFunction::always};
  }
  return d;
}

// The labels of the pipelines of one vertex form: window pass blended and opaque, then the
// drawing cache's blended and opaque.
struct FormLabels {
  const char* labels[4];
};
// Indexed by VertexForm, so the wide row has to stay first and the compact row second as long as
// the enum has that order.
constexpr FormLabels form_labels[vertex_form_count] = {
    {{"korvaine vector pipeline", "korvaine vector opaque pipeline", "korvaine vector cache pipeline",
      "korvaine vector cache opaque pipeline"}},
    {{"korvaine vector compact pipeline", "korvaine vector compact opaque pipeline",
      "korvaine vector cache compact pipeline", "korvaine vector cache compact opaque pipeline"}}};

// The pipelines of `form` for the window pass (`cache` false) or the drawing cache's passes,
// through the persistent pipeline cache; the opaque one only with opaque runs on.
Result<FormPipelines> build_form_pipelines(const VectorResources& r, const gpu::Device& device, VertexForm form,
                                           bool cache) {
  // Skipping two labels moves from the window pair to the cache pair, so labels[0] is the blended
  // and labels[1] the opaque name in either case.
  const char* const* labels = form_labels[form].labels + (cache ? 2 : 0);
  FormPipelines made;
  auto blended =
      pipeline_cache::create_render_pipeline_cached(device, vector_pipeline_descriptor(r, form, labels[0], true, !cache));
  if (!blended) return std::move(blended).take_error();
  made.blended = std::move(*blended);
  // Without opaque runs made.opaque stays empty; the callers turn that into a null pointer in
  // RunPipelines, and draw_in_runs then blends everything.
  if (r.opaque_runs) {
    auto opaque = pipeline_cache::create_render_pipeline_cached(
        device, vector_pipeline_descriptor(r, form, labels[1], false, !cache));
    if (!opaque) return std::move(opaque).take_error();
    made.opaque = std::move(*opaque);
  }
  return made;
}

// [start, end) cut in order into pieces of at most `piece` indices, the last one shorter.
std::vector<IndexRange> index_pieces(std::uint32_t start, std::uint32_t end, std::uint32_t piece) {
  // `piece` must not be zero, or the loop would never advance; split_piece_indices_for returns at
  // least 3. For [0, 1200000) and a piece of 524286 the result is [0, 524286), [524286, 1048572)
  // and [1048572, 1200000).
  std::vector<IndexRange> pieces;
  for (std::uint32_t from = start; from < end;) {
    // Comparing the remaining length, not from + piece, keeps the sum from wrapping when `piece`
    // is near the largest 32-bit value.
    const std::uint32_t to = end - from > piece ? from + piece : end;
    pieces.push_back({from, to});
    from = to;
  }
  return pieces;
}

// The pipelines one pass draws a mesh's runs with, and the one bound last.
struct RunPipelines {
  // The pointers are borrowed: the pipelines and the bind group have to outlive the pass that is
  // being recorded.
  const gpu::RenderPipeline* blended = nullptr;
  const gpu::RenderPipeline* opaque = nullptr;  // null: opaque runs blend too
  const gpu::BindGroup* group = nullptr;
  std::uint32_t offset = 0;
  // Null means that the pass has no pipeline or bind groups from us yet. Set it back to null
  // whenever a new pass begins, since bindings don't carry over from one pass to the next.
  const gpu::RenderPipeline* bound = nullptr;
};

// Draws [from, to) of a short index list (`blocks` set) one draw per index block it meets, each
// with the block's vertex base; of a wide one in one draw.
void draw_indexed_in_blocks(gpu::RenderPass& pass, const std::vector<view_2d::IndexBlock>& blocks, std::uint32_t from,
                            std::uint32_t to) {
  if (blocks.empty()) {
    pass.draw_indexed(to - from, 1, from, 0, 0);
    return;
  }
  // Finds the first block that ends after `from`, which needs the blocks in index order. With
  // blocks ending at 60000 and 120000, the range [50000, 70000) becomes [50000, 60000) with the
  // first block's vertex base and [60000, 70000) with the second's.
  auto block = std::upper_bound(blocks.begin(), blocks.end(), from,
                                [](std::uint32_t index, const view_2d::IndexBlock& b) { return index < b.index_end; });
  for (std::uint32_t at = from; at < to && block != blocks.end(); ++block) {
    const std::uint32_t end = std::min(block->index_end, to);
    if (end > at) pass.draw_indexed(end - at, 1, at, static_cast<std::int32_t>(block->vertex_base), 0);
    at = end;
  }
}

// Draws [from, to) of the index list, one draw per run it meets (and per index block, for short
// indices). Both pipelines share the layout, so the bind group stays bound across a change of
// pipeline.
void draw_in_runs(gpu::RenderPass& pass, const VectorMeshBuffers& buffers, std::uint32_t from, std::uint32_t to,
                  RunPipelines& p) {
  const std::vector<IndexRun>& runs = buffers.runs;
  // The runs are sorted and don't overlap, so a binary search finds the first one that reaches
  // past `from`. Run boundaries lie on multiples of three counted from index 0, so `from` has to
  // lie on a triangle boundary too for triangles to stay whole.
  auto run = std::upper_bound(runs.begin(), runs.end(), from,
                              [](std::uint32_t index, const IndexRun& r) { return index < r.end; });
  for (; run != runs.end() && run->start < to; ++run) {
    const std::uint32_t a = std::max(run->start, from), b = std::min(run->end, to);
    // An empty range can still find a run around it; it must not bind anything or issue a draw.
    if (a >= b) continue;
    const gpu::RenderPipeline* pipeline = run->opaque && p.opaque ? p.opaque : p.blended;
    if (pipeline != p.bound) {
      pass.set_pipeline(*pipeline);
      // The first pipeline of a pass brings the two bind groups with it: group 0 with the
      // callback's slot offset, group 1 with the mesh's colours.
      if (!p.bound) {
        const std::uint32_t offsets[1] = {p.offset};
        pass.set_bind_group(0, *p.group, offsets);
        pass.set_bind_group(1, buffers.colours);
      }
      p.bound = pipeline;
    }
    draw_indexed_in_blocks(pass, buffers.index_blocks, a, b);
  }
}

// The cache's state with the pipelines of `form`, each made on first use; null when they cannot
// be made, which turns the cache off for good.
ViewCacheState* view_cache_of(VectorResources& r, const gpu::Device& device, VertexForm form) {
  // Raising the threshold to the largest value makes update_view_cache turn ranges away before it
  // gets here, so the failure is logged once and not retried each frame. A callback prepared
  // earlier in the frame may still hold a cached image; paint checks for the missing state and
  // draws directly.
  auto turn_off = [&](const std::string& why) -> ViewCacheState* {
    std::fprintf(stderr, "The 2D drawing cache is off: %s\n", why.c_str());
    r.view_cache_min_indices = std::numeric_limits<std::uint32_t>::max();
    r.view_cache.reset();
    return nullptr;
  };
  // The state is stored only after its blit pipeline exists, so paint can rely on the blit
  // whenever view_cache is set.
  if (!r.view_cache) {
    auto cache = std::make_shared<ViewCacheState>();
    auto blit = build_cache_blit(device, r.target_format, r.sample_count, *cache);
    if (!blit) return turn_off(blit.error());
    r.view_cache = std::move(cache);
  }
  // A set blended pipeline marks the form as made; the opaque one can't serve as the mark, as it
  // is absent when opaque runs are off.
  if (!r.view_cache->forms[form].blended) {
    Result<FormPipelines> made = build_form_pipelines(r, device, form, true);
    if (!made) return turn_off(made.error());
    r.view_cache->forms[form] = std::move(*made);
  }
  return r.view_cache.get();
}

// Brings the drawing cache to the callback's view: copies the kept pixels by the pan and draws
// what came into view, or draws the whole range. Returns the image that holds the range's pixels
// afterwards, or null when the cache does not serve this callback (it is then drawn directly).
std::shared_ptr<const CachedImage> update_view_cache(VectorResources& r, const gpu::Device& device,
                                                     const shell::ScreenDescriptor& screen,
                                                     gpu::CommandEncoder& encoder, const VectorMeshBuffers& buffers,
                                                     const view_2d::VectorPaintCallback& c,
                                                     const TransformSlots& slots, std::uint32_t slot_offset) {
  const std::uint32_t end = std::min(c.index_end, buffers.index_count);
  // The order of the tests matters: the subtraction is unsigned and would wrap to a huge count if
  // the start lay beyond the end.
  if (c.index_start >= end || end - c.index_start < r.view_cache_min_indices) return nullptr;
  // Writing the test as !(ratio > 0) also catches NaN, which compares false with everything.
  if (!(c.scale_ratio > 0) || !std::isfinite(c.scale_ratio) || screen.width_px == 0 || screen.height_px == 0) {
    return nullptr;
  }
  ViewCacheState* cache = view_cache_of(r, device, buffers.form);
  // The cache keeps one view at a time. A second large callback in the same frame would overwrite
  // pixels that the first has yet to paint, so it is drawn directly.
  if (!cache || cache->claimed_frame == r.frame_count) return nullptr;
  const std::uint32_t w = screen.width_px, h = screen.height_px;
  // The frame is claimed only after the targets exist, so a failure here leaves the cache free for
  // a later callback of the same frame.
  if (!ensure_cache_targets(device, r.target_format, r.sample_count, w, h, *cache)) return nullptr;
  cache->claimed_frame = r.frame_count;
  const float ppp = screen.pixels_per_point > 0 ? screen.pixels_per_point : 1.0f;
  // Holds what must be equal for kept pixels to be reusable: mesh, range, built-for origin, zoom,
  // pixel density and size. The current origin is left out on purpose, since a change in it is a
  // pan, which the plan answers with a shift.
  const ViewCacheKey key{c.mesh->id, c.index_start, end, {c.old_origin[0], c.old_origin[1]}, c.scale_ratio, ppp, w, h};
  const std::array<double, 2> origin_px = {double(c.origin[0]) * ppp, double(c.origin[1]) * ppp};
  std::optional<std::array<double, 2>> kept;
  if (cache->current >= 0 && cache->key == key) kept = cache->origin_px;
  const CachePlan plan = plan_cache_update(kept, origin_px, w, h);
  int target = cache->current;
  // Without a shift or a full redraw the current image is kept as the target and no copy is made.
  if (plan.full || plan.shift_x != 0 || plan.shift_y != 0) {
    // The other image: the kept one may still be read by the frame before.
    target = cache->current < 0 ? 0 : 1 - cache->current;
  }
  const CachedImage& image = *cache->images[target];
  if (!plan.full && target != cache->current) {
    // Content moves by the shift, and what would leave the image is cut off. For 800 x 600 with
    // shifts of 5 and -3, a block of 795 x 597 goes from (0, 3) to (5, 0). The shift must stay
    // below the image size, or the extents would wrap.
    const std::uint32_t sx = std::uint32_t(std::abs(plan.shift_x)), sy = std::uint32_t(std::abs(plan.shift_y));
    encoder.copy_texture_to_texture(
        {.texture = &cache->images[cache->current]->texture,
         .origin = {plan.shift_x < 0 ? sx : 0, plan.shift_y < 0 ? sy : 0, 0}},
        {.texture = &image.texture, .origin = {plan.shift_x > 0 ? sx : 0, plan.shift_y > 0 ? sy : 0, 0}},
        {w - sx, h - sy, 1});
  }
  // Chunks are needed only to pick the ranges for the exposed strips, so they are built at the
  // first partial update of a mesh and kept until another mesh comes.
  if (!plan.full && cache->chunks_mesh_id != c.mesh->id) {
    cache->chunks = cull_chunks(*c.mesh);
    cache->chunks_mesh_id = c.mesh->id;
  }
  const CacheTransform transform{{c.old_origin[0], c.old_origin[1]}, {c.origin[0], c.origin[1]}, c.scale_ratio, ppp};
  const bool multisampled = r.sample_count > 1;
  // A full redraw of a range above the piece size draws it piece by piece, one pass each with
  // the frame submitted and waited for between them; the passes after the first load the
  // samples the one before stored.
  const bool pieces = plan.full && screen.splitter && end - c.index_start > r.split_piece_indices;
  for (const PixelBox& area : plan.areas) {
    // The list may be empty when nothing of the mesh meets the strip. It still makes one pass,
    // whose clear removes whatever the target image held there from an earlier view.
    const std::vector<IndexRange> ranges =
        plan.full ? std::vector<IndexRange>{{c.index_start, end}}
                  : ranges_meeting(cache->chunks, c.index_start, end, transform, area);
    std::vector<std::vector<IndexRange>> passes;
    if (pieces) {
      for (const IndexRange& piece : index_pieces(c.index_start, end, r.split_piece_indices)) {
        passes.push_back({piece});
      }
    } else {
      passes.push_back(ranges);
    }
    for (std::size_t p = 0; p < passes.size(); ++p) {
      // The pass before has ended by now, which it must, since commands can't be submitted while a
      // render pass is open.
      if (p > 0) screen.splitter->flush();
      const bool last = p + 1 == passes.size();
      // Only the first pass clears, and the render area has to confine that clear to this strip or
      // the pixels just copied would be lost. Multisampled contents are stored as long as another
      // piece will load them; after the last piece the resolved image holds the result and the
      // samples can go.
      gpu::RenderPass pass = encoder.begin_render_pass(
          {.label = "korvaine vector cache pass",
           .color_attachments = {{.view = multisampled ? &cache->samples_view : &image.view,
                                  .resolve_target = multisampled ? &image.view : nullptr,
                                  .load_op = p == 0 ? gpu::LoadOp::clear : gpu::LoadOp::load,
                                  .store_op = multisampled && last ? gpu::StoreOp::discard : gpu::StoreOp::store,
                                  .clear_value = {0, 0, 0, 0}}},
           .render_area = gpu::PixelArea{area.x, area.y, area.width, area.height}});
      // The viewport spans the whole image even for a narrow strip, so the transform puts geometry
      // where a full redraw would; the scissor does the cutting.
      pass.set_viewport(0, 0, float(w), float(h), 0, 1);
      pass.set_scissor_rect(area.x, area.y, area.width, area.height);
      pass.set_vertex_buffer(0, buffers.vertices);
      pass.set_index_buffer(buffers.indices, buffers.index_format);
      const FormPipelines& form = cache->forms[buffers.form];
      // Made anew for each pass, so the first draw binds its pipeline and groups again.
      RunPipelines pipelines{&form.blended, form.opaque ? &form.opaque : nullptr, &slots.group, slot_offset};
      for (const IndexRange& range : passes[p]) {
        draw_in_runs(pass, buffers, range.start, range.end, pipelines);
        r.view_cache_indices += range.end - range.start;
      }
      pass.end();
    }
    r.view_cache_area_px += std::uint64_t{area.width} * area.height;
  }
  // These three are the starting point of the next frame's plan and have to change together: which
  // image is valid, what it shows and at which origin.
  cache->current = target;
  cache->key = key;
  cache->origin_px = origin_px;
  return cache->images[target];
}

void report_missing_resources() {
  static std::atomic<bool> reported{false};
  // exchange returns the old value, so exactly one caller sees false and prints, even with several
  // threads.
  if (!reported.exchange(true)) std::fputs("Korvaine vector resources must be installed\n", stderr);
}

}  // namespace

// Scans triangle by triangle and commits a stretch only once its full length is known. With a
// minimum of 6 and 13 indices forming opaque, opaque, blended and opaque triangles plus one spare
// index, the result is an opaque run [0, 6) and a blended run [6, 13): the last opaque triangle is
// too short a stretch to stand alone.
std::vector<IndexRun> opaque_index_runs(const view_2d::VectorMesh& mesh, std::uint32_t min_opaque_indices) {
  std::vector<IndexRun> runs;
  const auto count = static_cast<std::uint32_t>(mesh.index_count());
  if (count == 0) return runs;
  view_2d::IndexReader index(mesh);
  view_2d::ColourReader colour(mesh.colours);
  auto append = [&](std::uint32_t start, std::uint32_t end, bool opaque) {
    if (start == end) return;
    if (!runs.empty() && runs.back().opaque == opaque) {
      runs.back().end = end;
    } else {
      runs.push_back({start, end, opaque});
    }
  };
  const std::uint32_t whole = count - count % 3;
  std::uint32_t blended_from = 0;  // start of the stretch not yet given to a run
  for (std::uint32_t i = 0; i < whole;) {
    if (!opaque_triangle(mesh, index, colour, i)) {
      i += 3;
      continue;
    }
    std::uint32_t end = i + 3;
    while (end < whole && opaque_triangle(mesh, index, colour, end)) end += 3;
    // The minimum is raised to one triangle, so a caller may pass 0 without changing the outcome.
    if (end - i >= std::max<std::uint32_t>(min_opaque_indices, 3)) {
      append(blended_from, i, false);
      append(i, end, true);
      blended_from = end;
    }
    i = end;
  }
  // Closes the list up to `count`, not `whole`, so the runs also cover spare indices. When an
  // opaque run ends exactly at `count` the stretch is empty and append drops it.
  append(blended_from, count, false);
  return runs;
}

bool uses_linear_fragment(gpu::TextureFormat target_format) {
  // An sRGB target encodes values as they are written, so it has to be given linear light.
  return gpu::is_srgb_format(target_format) || target_format == gpu::TextureFormat::rgba16f;
}

std::uint32_t split_piece_indices_for(gpu::DeviceType type, std::uint32_t piece_indices) {
  if (type != gpu::DeviceType::cpu) return std::numeric_limits<std::uint32_t>::max();
  // 524288 becomes 524286, so that no triangle is cut between two pieces; a request of 0, 1 or 2
  // becomes 3, which keeps index_pieces moving forward.
  return std::max<std::uint32_t>(piece_indices / 3 * 3, 3);
}

Result<void> install_vector_renderer(const shell::RenderState& state, std::uint32_t sample_count,
                                     const VectorRendererOptions& options) {
  const gpu::Device& device = state.device;
  // Everything is built in this local value, so an error return at any step leaves resources
  // installed earlier untouched.
  VectorResources r;
  r.device = device;
  r.queue = state.queue;
  r.target_format = state.target_format;
  r.sample_count = std::max<std::uint32_t>(sample_count, 1);
  r.view_cache_min_indices = options.view_cache_min_indices;
  // Without an adapter the type counts as `other`, which means no splitting.
  r.split_piece_indices = split_piece_indices_for(
      state.adapter ? state.adapter.info().device_type : gpu::DeviceType::other, options.split_piece_indices);
  r.opaque_runs = options.opaque_runs;
  char white_scale[64];
  std::snprintf(white_scale, sizeof white_scale, "const float SDR_WHITE_SCALE = %.6f;\n",
                double{state.sdr_white_scale});
  const std::optional<std::string_view> source = shaders::shader_source("vector.glsl");
  if (!source) return make_error("The vector shader vector.glsl is not embedded in this build");
  const std::string vector_shader(*source);
  // Both vertex forms come from the same source and differ only in the preamble. The tile shift is
  // passed from the C++ constant, so the shader finds a vertex's colour tile with the same shift
  // as the mesh code.
  for (VertexForm form : {wide_vertex_form, compact_vertex_form}) {
    auto vertex = device.create_shader_module(
        {.label = "korvaine vector shader", .stage = gpu::ShaderStageKind::vertex,
         .source = vector_shader,
         .preamble = std::string(white_scale) + "#define VECTOR_VERTEX_STAGE 1\n#define COLOUR_TILE_SHIFT " +
                     std::to_string(view_2d::colour_tile_shift) + "u\n" +
                     (form == compact_vertex_form ? "#define VECTOR_COMPACT_VERTEX 1\n" : "")});
    if (!vertex) return std::move(vertex).take_error();
    r.vertex_modules[form] = std::move(*vertex);
  }
  const char* fragment_entry =
      uses_linear_fragment(state.target_format) ? "fragment_linear" : "fragment_gamma";
  auto fragment = device.create_shader_module(
      {.label = "korvaine vector shader", .stage = gpu::ShaderStageKind::fragment,
       .source = vector_shader,
       .preamble = std::string(white_scale) + "#define VECTOR_FRAGMENT " + fragment_entry + "\n"});
  if (!fragment) return std::move(fragment).take_error();
  r.fragment_module = std::move(*fragment);
  auto layout = device.create_bind_group_layout(
      {.label = "korvaine vector bind group layout",
       .entries = {{.binding = 0, .visibility = gpu::ShaderStage::vertex,
                    .type = gpu::BindingType::uniform_buffer, .has_dynamic_offset = true}}});
  if (!layout) return std::move(layout).take_error();
  r.layout = std::move(*layout);
  const gpu::BindGroupLayoutEntry colour_entry{.visibility = gpu::ShaderStage::vertex,
                                               .type = gpu::BindingType::read_only_storage_buffer};
  gpu::BindGroupLayoutDescriptor colour_layout{.label = "korvaine vector colour layout"};
  for (std::uint32_t binding = 0; binding < 3; ++binding) {
    colour_layout.entries.push_back(colour_entry);
    colour_layout.entries.back().binding = binding;
  }
  auto colours = device.create_bind_group_layout(colour_layout);
  if (!colours) return std::move(colours).take_error();
  r.colour_layout = std::move(*colours);
  // The order fixes the group numbers: the Transform slot is group 0 and the colours are group 1,
  // as draw_in_runs binds them.
  auto pipeline_layout = device.create_pipeline_layout(
      {.label = "korvaine vector pipeline layout", .bind_group_layouts = {&r.layout, &r.colour_layout}});
  if (!pipeline_layout) return std::move(pipeline_layout).take_error();
  r.pipeline_layout = std::move(*pipeline_layout);
  // build_form_pipelines reads the modules, pipeline layout, target format, sample count and
  // opaque_runs from `r`, so these must be set by now. The cache's pipelines wait until
  // view_cache_of needs them.
  for (VertexForm form : {wide_vertex_form, compact_vertex_form}) {
    auto made = build_form_pipelines(r, device, form, false);
    if (!made) return std::move(made).take_error();
    r.forms[form] = std::move(*made);
  }
  const std::uint32_t alignment = std::max<std::uint32_t>(device.limits().min_uniform_buffer_offset_alignment, 1);
  // Rounds up to the next multiple of the alignment, as dynamic offsets must be such multiples:
  // with 256, (40 + 255) / 256 * 256 = 256. An alignment reported as 0 was raised to 1 above to
  // avoid dividing by zero.
  r.slot_stride = (std::uint32_t{sizeof(Transform)} + alignment - 1) / alignment * alignment;
  auto slots = make_slots(device, r.layout, r.slot_stride, 64);
  if (!slots) return std::move(slots).take_error();
  r.slots = std::move(*slots);
  const std::uint8_t white[4] = {255, 255, 255, 255};
  auto texture = shell::upload_texture(
      state, {.name = "korvaine vector white", .width = 1, .height = 1, .rgba = white});
  if (!texture) return std::move(texture).take_error();
  r.white = std::move(*texture);
  // Taken only now, so shader and pipeline creation doesn't hold up threads that read the
  // resources.
  std::unique_lock lock(state.resources->lock);
  state.resources->map.insert(std::move(r));
  return {};
}

void VectorCallback::prepare(const gpu::Device& device, const shell::ScreenDescriptor& screen,
                             gpu::CommandEncoder& encoder, shell::ResourceMap& resources) {
  // Results of an earlier prepare must go first: paint takes null buffers or slots as nothing to
  // draw, which is how each early return below takes effect.
  buffers_.reset();
  slots_.reset();
  cached_.reset();
  piece_indices_ = 0;
  auto* r = resources.get<VectorResources>();
  if (!r) {
    report_missing_resources();
    return;
  }
  // The first callback of a frame moves on to the next ring, so slots that the GPU may still read
  // for the frames before are not overwritten. Later callbacks of that frame only advance the
  // cursor.
  if (!r->frame_index || *r->frame_index != screen.frame_index) {
    r->frame_index = screen.frame_index;
    r->ring = (r->ring + 1) % transform_rings;
    r->slot_cursor = 0;
    // Ages below are counted in these frames: a mesh last drawn in frame 10 stays through frame 12
    // and is dropped when frame 13 begins.
    ++r->frame_count;
    // Buffers of a mesh no frame has drawn for two frames go; frames still in flight keep
    // theirs alive through their callbacks and the GPU layer's submission records.
    std::erase_if(r->meshes, [&](const auto& entry) { return r->frame_count - entry.second.last_frame > 2; });
    // The cache's textures likewise, once no frame has drawn through it for two frames.
    if (r->view_cache && r->frame_count - r->view_cache->claimed_frame > 2) release_cache_targets(*r->view_cache);
  }
  const view_2d::VectorMesh* mesh = callback_.mesh.get();
  if (!mesh || mesh->vertex_count() == 0 || mesh->index_count() == 0) return;
  const VertexForm form = vertex_form_of(*mesh);

  // Creates an empty entry for a new id. The reference stays valid while other ids are added, as
  // unordered_map doesn't move its elements.
  auto& entry = r->meshes[mesh->id];
  if (!entry.buffers) {
    auto buffers = std::make_shared<VectorMeshBuffers>();
    buffers->form = form;
    auto vertices = mesh_buffer(device, "korvaine vector vertices", gpu::BufferUsage::vertex, mesh->vertex_bytes(),
                                callback_.mesh);
    auto indices = mesh_buffer(device, "korvaine vector indices", gpu::BufferUsage::index, mesh->index_bytes(),
                               callback_.mesh);
    // Erasing the entry makes the next prepare try the upload again; this frame the mesh is not
    // drawn.
    if (!vertices || !indices || !upload_colours(device, r->colour_layout, callback_.mesh, *buffers)) {
      r->meshes.erase(mesh->id);
      return;
    }
    buffers->vertices = std::move(*vertices);
    buffers->indices = std::move(*indices);
    buffers->index_count = static_cast<std::uint32_t>(mesh->index_count());
    // 16-bit indices reach only 65536 vertices, so each block brings a vertex base that
    // draw_indexed_in_blocks adds.
    if (mesh->has_short_indices()) {
      buffers->index_format = gpu::IndexFormat::uint16;
      buffers->index_blocks = mesh->index_blocks;
    }
    if (r->opaque_runs) {
      buffers->runs = opaque_index_runs(*mesh, min_opaque_run_indices);
    } else {
      // One blended run over the whole list lets draw_in_runs work the same way with opaque runs
      // off.
      buffers->runs = {{0, buffers->index_count, false}};
    }
    entry.buffers = std::move(buffers);
    ++r->upload_count;
  }
  entry.last_frame = r->frame_count;

  if (r->slot_cursor >= r->slots->slots_per_ring) {
    // More callbacks this frame than slots: a larger buffer for the rest of the frame and
    // after; callbacks already prepared keep the old one.
    auto grown = make_slots(device, r->layout, r->slot_stride, r->slots->slots_per_ring * 2);
    // buffers_ and slots_ are still null here, so on failure the callback draws nothing.
    if (!grown) return;
    r->slots = std::move(*grown);
  }
  // The cursor carries on after growth: in ring 2 with 128 slots per ring and cursor 64 the slot
  // is 2 * 128 + 64 = 320, at byte 81920 with a stride of 256.
  const std::uint32_t slot = r->ring * r->slots->slots_per_ring + r->slot_cursor++;
  const float ppp = screen.pixels_per_point > 0 ? screen.pixels_per_point : 1.0f;
  // The screen size is in points, the pixel size divided by the density: 1600 x 1200 pixels at 2
  // pixels per point give 800 x 600.
  const Transform transform{{callback_.old_origin[0], callback_.old_origin[1]},
                            {callback_.origin[0], callback_.origin[1]},
                            callback_.scale_ratio,
                            0,
                            {static_cast<float>(screen.width_px) / ppp,
                             static_cast<float>(screen.height_px) / ppp},
                            {0, 0}};
  slot_offset_ = slot * r->slot_stride;
  // Must come before update_view_cache, whose passes read this slot and may be submitted between
  // pieces before prepare returns.
  r->queue.write_buffer(r->slots->buffer, slot_offset_,
                        {reinterpret_cast<const std::byte*>(&transform), sizeof transform});
  slots_ = r->slots;
  buffers_ = entry.buffers;
  cached_ = update_view_cache(*r, device, screen, encoder, *buffers_, callback_, *slots_, slot_offset_);
  const std::uint32_t end = std::min(callback_.index_end, buffers_->index_count);
  // Only a range drawn directly needs the window pass split; a cached one costs paint a single
  // draw. The request has to be made here, as paint splits only if it finds one.
  if (!cached_ && screen.splitter && callback_.index_start < end &&
      end - callback_.index_start > r->split_piece_indices) {
    screen.splitter->request();
    piece_indices_ = r->split_piece_indices;
  }
}

void VectorCallback::paint(const shell::PaintInfo& info, gpu::RenderPass& pass,
                           const shell::ResourceMap& resources) {
  const auto* r = resources.get<VectorResources>();
  if (!r) {
    report_missing_resources();
    return;
  }
  if (!buffers_ || !slots_) return;
  const shell::PixelRect& clip = info.clip;
  if (clip.width == 0 || clip.height == 0) return;
  // Negative values have to be turned away before the casts below, since converting a negative
  // float to an unsigned integer is undefined.
  if (clip.x < 0 || clip.y < 0 || clip.width < 0 || clip.height < 0) return;
  const std::uint32_t end = std::min(callback_.index_end, buffers_->index_count);
  if (callback_.index_start >= end) return;
  // The rectangle is rounded outwards so that partly covered edge pixels are kept: x = 10.4 with
  // width 20.3 ends at 30.7, giving x0 = 10 and a scissor width of 31 - 10 = 21.
  const auto x0 = static_cast<std::uint32_t>(std::floor(clip.x));
  const auto y0 = static_cast<std::uint32_t>(std::floor(clip.y));
  const std::uint32_t scissor_w = static_cast<std::uint32_t>(std::ceil(clip.x + clip.width)) - x0;
  const std::uint32_t scissor_h = static_cast<std::uint32_t>(std::ceil(clip.y + clip.height)) - y0;
  auto set_target = [&] {
    pass.set_viewport(0, 0, static_cast<float>(info.screen.width_px), static_cast<float>(info.screen.height_px), 0,
                      1);
    pass.set_scissor_rect(x0, y0, scissor_w, scissor_h);
  };
  set_target();
  // The second test matters when a later callback of the same frame turned the cache off: the blit
  // pipeline is gone then, and the range is drawn directly from the buffers and slot that prepare
  // also set.
  if (cached_ && r->view_cache) {
    pass.set_pipeline(r->view_cache->blit);
    pass.set_bind_group(0, cached_->group);
    pass.draw(3);
    return;
  }
  auto bind_mesh = [&] {
    pass.set_vertex_buffer(0, buffers_->vertices);
    pass.set_index_buffer(buffers_->indices, buffers_->index_format);
  };
  bind_mesh();
  const FormPipelines& form = r->forms[buffers_->form];
  RunPipelines pipelines{&form.blended, form.opaque ? &form.opaque : nullptr, &slots_->group, slot_offset_};
  shell::PassSplitter* splitter = info.screen.splitter;
  // Falls back to one pass when prepare asked for no pieces or the splitter holds no request; the
  // pixels are the same either way.
  if (piece_indices_ == 0 || !splitter || !splitter->requested()) {
    draw_in_runs(pass, *buffers_, callback_.index_start, end, pipelines);
    return;
  }
  // Pieces in index order keep the blending order; the split pass loads the samples the pieces
  // before left, so the pixels are those of one pass.
  const std::vector<IndexRange> pieces = index_pieces(callback_.index_start, end, piece_indices_);
  for (std::size_t p = 0; p < pieces.size(); ++p) {
    if (p > 0) {
      // The pass continues as a new one without any state, so viewport, scissor and buffers are
      // set again, and clearing `bound` makes draw_in_runs bind the pipeline and both groups
      // again.
      splitter->split(pass);
      set_target();
      bind_mesh();
      pipelines.bound = nullptr;
    }
    draw_in_runs(pass, *buffers_, pieces[p].start, pieces[p].end, pipelines);
  }
}

}  // namespace korvaine::gpu_renderer
