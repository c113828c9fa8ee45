// A drawing file through the 2D view's CPU preparation: the model-file dispatch (SVG or DXF),
// the loader's geometry build at the fit scale, the per-view preparation at a zoom and pan, a
// refinement at the zoomed scale, then a pan and a further zoom; no GPU. The input starts with a
// header of four bytes:
//   0: bit 0 picks the format (0 SVG, 1 DXF)
//   1: the zoom, 2^((b − 128) / 16), at most 64 (so that one run stays fast)
//   2, 3: the pan in x and y, signed, 8 points a step
// and the file's bytes follow. The effect textures are stand-ins, as if the loader had rendered
// them: the preparation places them, but the effects' rasters are not this target's concern. What must hold after every step: every index of every mesh in
// range, every vertex finite, the short-index blocks sound (each part within one block, each
// index reaching a vertex of its own part, the IndexReader agreeing in any order of reads), the
// combined mesh built while the item meshes are made equal to the one built from them
// afterwards, and the memory estimate the same before parking, after it (counting the parked
// parts) and after the parts are restored.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "apps/korvaine/src/document/dispatch/model_dispatch.h"
#include "apps/korvaine/src/document/dwg_dxf/dxf_conversion.h"
#include "apps/korvaine/src/document/svg/svg_import.h"
#include "apps/korvaine/src/view_2d/geometry_build.h"
#include "apps/korvaine/src/view_2d/view_mapping.h"
#include "apps/korvaine/src/view_2d/view_preparation.h"
#include "formats/dxf/dxf_reader.h"
#include "formats/svg/svg_document.h"

namespace {

namespace v2 = korvaine::view_2d;
namespace doc = korvaine::document;
namespace geo = korvaine::geometry;
namespace zm = korvaine::geometry2d;

// Larger inputs are left out: the fuzzer's cases stay small and each run well under a second.
constexpr std::size_t max_file_bytes = 64 << 10;
constexpr float max_zoom = 64;
constexpr geo::ViewRect view_rect{0, 0, 800, 600};

// A broken invariant names itself before the abort, so that a crash says what failed.
[[noreturn]] void fail(const char* what, int line) {
  std::fprintf(stderr, "fuzz_view2d.cpp:%d: does not hold: %s\n", line, what);
  std::abort();
}
#define require(holds) ((holds) ? void() : fail(#holds, __LINE__))

bool finite(float x, float y) { return std::isfinite(x) && std::isfinite(y); }

// The drawing through the dispatch, with one row per format reading the fuzzer's bytes; small
// expansion limits and no fonts, as the readers' own targets use.
doc::LoadedModel load(bool dxf, std::span<const std::uint8_t> bytes) {
  const doc::ModelFormatRow rows[] = {
      {.name = "SVG",
       .extensions = {"svg"},
       .importer =
           [&](const doc::ImportRequest&) {
             korvaine::svg::SvgImportResult result =
                 korvaine::svg::import_display_bytes({.max_elements = 5'000}, "fuzz.svg", bytes);
             auto* document = std::get_if<korvaine::svg::SvgDisplayDocument>(&result);
             if (!document) return doc::ImportedContent::failure("not an SVG");
             const doc::FontFolders no_fonts;
             return doc::svg_to_drawing(std::move(*document), &no_fonts);
           },
       .background = 0xffffffffu,
       .drawing = true},
      {.name = "DXF",
       .extensions = {"dxf"},
       .importer =
           [&](const doc::ImportRequest& request) {
             auto drawing = korvaine::dxf::read_dxf(bytes);
             if (!drawing) return doc::ImportedContent::failure(drawing.error());
             doc::DxfConversionOptions options;
             options.expansion_limit = 20'000;
             options.expansion_byte_limit = 16u << 20;
             options.scene_triangle_limit = 100'000;
             options.scene_segment_limit = 100'000;
             options.font_roots = std::vector<std::filesystem::path>{};
             return doc::convert_dxf_drawing(request.path, *drawing, bytes, request.drawing_only, options);
           },
       .drawing = true},
  };
  return doc::load_model_file(dxf ? "fuzz.dxf" : "fuzz.svg", nullptr, true, rows);
}

void check_item_mesh(const v2::ItemMesh& mesh) {
  require(mesh.indices.size() % 3 == 0);
  for (const v2::MeshVertex& v : mesh.vertices) require(finite(v.position[0], v.position[1]));
  for (std::uint32_t index : mesh.indices) require(index < mesh.vertices.size());
}

void check_triangles(const v2::TriangleBuffers* buffers) {
  if (!buffers) return;
  require(buffers->indices.size() % 3 == 0);
  for (const v2::Vec2& p : buffers->positions) require(finite(p[0], p[1]));
  for (std::uint32_t index : buffers->indices) require(index < buffers->positions.size());
}

// The index blocks cover the short list in order, and every index, read directly or through an
// IndexReader ascending, descending and in strides, names a vertex of the mesh.
void check_vector_mesh(const v2::VectorMesh& mesh, std::vector<std::uint32_t>& vertex_of) {
  require(mesh.vertices.empty() || mesh.compact_vertices.empty());
  require(mesh.indices.empty() || mesh.short_indices.empty());
  const std::size_t vertex_count = mesh.vertex_count(), index_count = mesh.index_count();
  require(index_count % 3 == 0);
  for (std::size_t v = 0; v < vertex_count; ++v) {
    const v2::VectorVertex vertex = mesh.vertex(v);
    require(finite(vertex.position[0], vertex.position[1]));
    require(finite(vertex.stroke_offset[0], vertex.stroke_offset[1]));
  }
  vertex_of.resize(index_count);
  if (mesh.has_short_indices()) {
    require(!mesh.index_blocks.empty());
    std::size_t at = 0;
    for (const v2::IndexBlock& block : mesh.index_blocks) {
      require(block.index_end >= at);
      for (; at < block.index_end; ++at) {
        require(at < index_count);
        vertex_of[at] = block.vertex_base + mesh.short_indices[at];
      }
    }
    require(at == index_count);
  } else {
    require(mesh.index_blocks.empty());
    std::copy(mesh.indices.begin(), mesh.indices.end(), vertex_of.begin());
  }
  for (std::uint32_t v : vertex_of) require(v < vertex_count);
  v2::IndexReader ascending(mesh), descending(mesh), strided(mesh);
  for (std::size_t i = 0; i < index_count; ++i) require(ascending(i) == vertex_of[i]);
  for (std::size_t i = index_count; i-- > 0;) require(descending(i) == vertex_of[i]);
  for (std::size_t i = 0; i < index_count; i += 7919 % index_count + 1) require(strided(i) == vertex_of[i]);
  for (std::size_t i = index_count; i > 0; i /= 2) require(strided(i - 1) == vertex_of[i - 1]);
}

// The combined mesh against its item records: part ends in order and inside the lists, the
// ranges those of the parts, and each part's indices within its own vertices (and, with short
// indices, within one block).
void check_combined(const v2::CombinedVectorMesh& combined, std::size_t item_count) {
  require(combined.mesh != nullptr);
  require(combined.item_ranges.size() == item_count && combined.part_ends.size() == item_count);
  const v2::VectorMesh& mesh = *combined.mesh;
  std::vector<std::uint32_t> vertex_of;
  check_vector_mesh(mesh, vertex_of);
  const std::size_t index_count = mesh.index_count();
  if (index_count == 0) {
    require(!combined.whole);
  } else {
    require(combined.whole && combined.whole->start == 0 && combined.whole->end == index_count);
  }
  std::uint32_t vertex_start = 0, index_start = 0;
  for (std::size_t i = 0; i < item_count; ++i) {
    const v2::ItemPartEnds& ends = combined.part_ends[i];
    std::optional<v2::IndexRange> parts[3];
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t vertex_end = ends.vertices[k], index_end = ends.indices[k];
      require(vertex_end >= vertex_start && vertex_end <= mesh.vertex_count());
      require(index_end >= index_start && index_end <= index_count && (index_end - index_start) % 3 == 0);
      for (std::uint32_t x = index_start; x < index_end; ++x) {
        require(vertex_of[x] >= vertex_start && vertex_of[x] < vertex_end);
      }
      if (mesh.has_short_indices() && index_end > index_start) {
        const auto block_of = [&](std::uint32_t x) {
          return std::upper_bound(mesh.index_blocks.begin(), mesh.index_blocks.end(), x,
                                  [](std::uint32_t at, const v2::IndexBlock& b) { return at < b.index_end; });
        };
        const auto block = block_of(index_start);
        require(block == block_of(index_end - 1));
        require(vertex_start >= block->vertex_base && vertex_end - block->vertex_base <= v2::index_block_vertices);
      }
      // A part placed without triangles spans nothing, as a part left out does.
      parts[k] = v2::IndexRange{index_start, index_end};
      vertex_start = vertex_end;
      index_start = index_end;
    }
    const v2::ItemIndexRanges& ranges = combined.item_ranges[i];
    if (ranges.clipped_stroke) require(*ranges.clipped_stroke == *parts[1]);
    if (ranges.screen_stroke) require(*ranges.screen_stroke == *parts[2]);
    if (ranges.all) {
      require(ranges.all->start <= ranges.all->end && ranges.all->end <= index_count);
      for (const auto& part : parts) {
        if (part->end > part->start) require(part->start >= ranges.all->start && part->end <= ranges.all->end);
      }
    }
  }
}

void check_prepared(const v2::PreparedVectorDrawing& prepared, std::size_t item_count) {
  if (prepared.detail_scale) require(prepared.item_geometry.size() == item_count);
  // The runs count every outline point the pool held, also once the points are given up.
  std::uint64_t pool_points = 0;
  for (const v2::OutlineRun& run : prepared.stroke_outlines.runs) pool_points += run.point_count;
  if (!prepared.stroke_outlines.points_released) require(pool_points == prepared.stroke_outlines.points.size());
  for (const v2::VectorItemGeometry& g : prepared.item_geometry) {
    const v2::OutlineRange& range = g.stroke_outlines;
    if (range.run_count > 0) {
      require(std::uint64_t{range.first_run} + range.run_count <= prepared.stroke_outlines.runs.size());
      std::uint64_t points = 0;
      for (std::uint32_t k = 0; k < range.run_count; ++k) points += prepared.stroke_outlines.runs[range.first_run + k].point_count;
      require(range.first_point + points <= pool_points);
    }
    check_triangles(g.fill());
    check_triangles(g.clipped_stroke());
  }
  // Outline points are not checked for being finite: the drawing may hold points that are not
  // (its bounds leave them out) or that lie beyond f32 at the detail scale, and the tessellators
  // refuse such outlines; what must be finite is what reaches the meshes.
  bool any_parked = false;
  for (const v2::VectorItemMeshes& m : prepared.item_meshes) {
    for (const v2::Vec2& o : m.stroke_offsets) require(finite(o[0], o[1]));
    // A parked part has no mesh of its own.
    if (m.parked & v2::parked_fill) require(!m.fill);
    if (m.parked & v2::parked_clipped_stroke) require(!m.clipped_stroke);
    if (m.parked & v2::parked_screen_stroke) require(!m.screen_stroke);
    any_parked = any_parked || m.parked != 0;
    for (const v2::SharedItemMesh* part : {&m.fill, &m.clipped_stroke, &m.screen_stroke}) {
      if (*part) check_item_mesh(**part);
    }
  }
  if (any_parked) require(prepared.meshes_parked && prepared.combined);
  if (prepared.combined) check_combined(*prepared.combined, prepared.combined->item_ranges.size());
  const std::uint64_t own = v2::vector_drawing_memory_size(prepared);
  const std::uint64_t unparked = v2::vector_drawing_unparked_memory_size(prepared);
  require(own <= unparked);
  if (!any_parked) require(own == unparked);
}

bool same_mesh(const v2::VectorMesh& a, const v2::VectorMesh& b) {
  const auto same_bytes = [](std::span<const std::byte> x, std::span<const std::byte> y) {
    return x.size() == y.size() && (x.empty() || std::memcmp(x.data(), y.data(), x.size()) == 0);
  };
  return a.is_compact() == b.is_compact() && a.has_short_indices() == b.has_short_indices() &&
         same_bytes(a.vertex_bytes(), b.vertex_bytes()) && same_bytes(a.index_bytes(), b.index_bytes()) &&
         a.index_blocks == b.index_blocks;
}

bool same_item_mesh(const v2::ItemMesh& a, const v2::ItemMesh& b) {
  if (a.indices != b.indices || a.vertices.size() != b.vertices.size()) return false;
  for (std::size_t v = 0; v < a.vertices.size(); ++v) {
    const v2::MeshVertex &x = a.vertices[v], &y = b.vertices[v];
    if (std::memcmp(x.position.data(), y.position.data(), sizeof x.position) != 0 || x.color != y.color) return false;
  }
  return true;
}

// The item meshes built whole and then combined agree with those combined while they were
// built; parking them keeps the estimate, and restoring gives back what was parked.
void check_combining_later(const std::vector<zm::DrawingItem>& items, const v2::PreparedVectorDrawing& built,
                           float scale, float origin_x, float origin_y, double centre_x, double centre_y) {
  v2::PreparedVectorDrawing later;
  v2::build_vector_geometry(items, later, true, scale, origin_x, origin_y, centre_x, centre_y,
                            v2::MeshCombining::later);
  check_prepared(later, items.size());
  require(!later.combined && later.item_meshes.size() == items.size());
  const std::uint64_t before = v2::vector_drawing_memory_size(later);
  const std::vector<v2::VectorItemMeshes> kept = later.item_meshes;  // shares the parts
  std::vector<bool> park(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) park[i] = v2::draws_from_combined_mesh(items[i], later.item_meshes[i]);
  v2::combine_and_park_item_meshes(later, park, scale, origin_x, origin_y);
  check_prepared(later, items.size());
  require(v2::vector_drawing_unparked_memory_size(later) == before);
  require(built.combined && later.combined);
  require(same_mesh(*built.combined->mesh, *later.combined->mesh));
  require(built.combined->item_ranges == later.combined->item_ranges);
  require(v2::vector_drawing_unparked_memory_size(built) == before);

  v2::restore_item_meshes(later);
  check_prepared(later, items.size());
  require(v2::vector_drawing_memory_size(later) == before);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const v2::VectorItemMeshes &was = kept[i], &now = later.item_meshes[i];
    require(now.parked == 0);
    for (const auto part : {&v2::VectorItemMeshes::fill, &v2::VectorItemMeshes::clipped_stroke,
                            &v2::VectorItemMeshes::screen_stroke}) {
      require(!(was.*part) == !(now.*part));
      if (was.*part) require(same_item_mesh(*(was.*part), *(now.*part)));
    }
    require(was.stroke_offsets.size() == now.stroke_offsets.size());
  }
}

// A painter that checks what the preparation hands it.
class CheckingPainter final : public v2::VectorPainter {
 public:
  v2::ScreenRect clip_rect() const override { return clip_; }
  void set_clip_rect(const v2::ScreenRect& rect) override { clip_ = rect; }
  void add_vector_callback(v2::VectorPaintCallback callback) override {
    require(callback.mesh != nullptr);
    require(callback.index_start <= callback.index_end && callback.index_end <= callback.mesh->index_count());
    require(callback.index_start % 3 == 0 && callback.index_end % 3 == 0);
  }
  void add_image(const korvaine::shell::TextureHandle& texture, const v2::ScreenRect&) override {
    require(texture != nullptr);
  }
  void add_textured_mesh(const v2::ItemMesh& mesh, const korvaine::shell::TextureHandle& texture) override {
    require(texture != nullptr);
    check_item_mesh(mesh);
  }
  korvaine::base::Result<korvaine::shell::TextureHandle> upload_texture(
      const korvaine::view_2d::effects::EffectImage& image) override {
    ++uploads_;
    return korvaine::shell::TextureHandle(std::make_shared<korvaine::shell::UploadedTexture>(
        nullptr, reinterpret_cast<ImTextureID>(uploads_), image.name, image.width, image.height));
  }
  void add_mesh(const v2::SharedItemMesh& mesh) override {
    require(mesh != nullptr);
    check_item_mesh(*mesh);
  }
  void add_line_segment(v2::Vec2, v2::Vec2, std::uint32_t, float) override {}
  void add_quadratic_bezier(v2::Vec2, v2::Vec2, v2::Vec2, std::uint32_t, float) override {}
  void add_cubic_bezier(v2::Vec2, v2::Vec2, v2::Vec2, v2::Vec2, std::uint32_t, float) override {}
  void add_polyline(const std::vector<v2::Vec2>&, bool, std::uint32_t, float) override {}

 private:
  v2::ScreenRect clip_{-1e9f, -1e9f, 1e9f, 1e9f};
  std::uintptr_t uploads_ = 0;
};

void frame(const doc::LoadedModel& model, v2::VectorViewState& state, float zoom, float pan_x, float pan_y) {
  CheckingPainter painter;
  v2::prepare_vector_meshes(painter, model, state, {.view = view_rect, .zoom = zoom, .pan_x = pan_x, .pan_y = pan_y});
  check_prepared(state.prepared, model.items.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4 || size - 4 > max_file_bytes) return 0;
  const bool dxf = data[0] & 1;
  const float zoom = std::min(std::exp2((static_cast<float>(data[1]) - 128) / 16), max_zoom);
  const float pan_x = static_cast<float>(static_cast<std::int8_t>(data[2])) * 8;
  const float pan_y = static_cast<float>(static_cast<std::int8_t>(data[3])) * 8;
  const doc::LoadedModel model = load(dxf, std::span<const std::uint8_t>(data + 4, size - 4));
  if (model.failed()) return 0;
  const std::vector<zm::DrawingItem>& items = model.items;

  // The loader: geometry and meshes at the fit scale, combined while they are built.
  const float fit = geo::world_to_view_scale(view_rect, model.view_extents, 1);
  const zm::Point centre = geo::drawing_centre_2d(model.view_extents);
  const float origin_x = (view_rect.min_x + view_rect.max_x) / 2, origin_y = (view_rect.min_y + view_rect.max_y) / 2;
  v2::VectorViewState state;
  // The effect textures as the loader delivers them: rendering them is the effects' own work
  // (a CPU raster of up to 500,000 pixels, seconds here), so every slot holds a stand-in.
  state.effect_textures.resize(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    state.effect_textures[i] = {std::make_shared<korvaine::shell::UploadedTexture>(
                                    nullptr, reinterpret_cast<ImTextureID>(i + 1), "effect", 1, 1),
                                model.view_extents, 1};
  }
  v2::build_vector_geometry(items, state.prepared, true, fit, origin_x, origin_y, centre.x, centre.y,
                            v2::MeshCombining::while_building);
  check_prepared(state.prepared, items.size());
  check_combining_later(items, state.prepared, fit, origin_x, origin_y, centre.x, centre.y);

  // The first frames, then the refinement at the zoomed scale replacing the drawing when it is
  // within its memory limit, as the refinement worker does; then a pan and a further zoom.
  frame(model, state, 1, 0, 0);
  frame(model, state, zoom, pan_x, pan_y);
  const geo::ViewMapping2d mapping{view_rect, model.view_extents, zoom, {pan_x, pan_y}};
  const geo::ScreenPoint origin = geo::world_to_screen_2d(centre, mapping);
  v2::PreparedVectorDrawing refined;
  v2::build_vector_geometry(items, refined, true, fit * zoom, origin[0], origin[1], centre.x, centre.y,
                            v2::MeshCombining::while_building);
  check_prepared(refined, items.size());
  if (v2::vector_drawing_unparked_memory_size(refined) <= v2::refined_drawing_memory_limit) {
    state.prepared = std::move(refined);
    state.whole_drawing_mesh_id.reset();
  }
  frame(model, state, zoom, pan_x, pan_y);
  frame(model, state, zoom, pan_x + 37, pan_y - 23);
  frame(model, state, std::min(zoom * 1.5f, max_zoom), pan_x, pan_y);
  frame(model, state, zoom / 3, pan_x, pan_y);
  return 0;
}
