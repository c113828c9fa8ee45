#include "apps/korvaine/src/view_2d/geometry_build.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>

#include "apps/korvaine/src/view_2d/clip.h"
#include "apps/korvaine/src/view_2d/flatten.h"
#include "apps/korvaine/src/view_2d/paint.h"
#include "apps/korvaine/src/view_2d/tessellate.h"
#include "libs/geometry2d/glyph_run.h"

namespace korvaine::view_2d {

namespace {

namespace zm = geometry2d;

constexpr float smallest_normal = 1.17549435e-38f;
constexpr float min_stroke_px = 1.4f;

bool is_clipped(const zm::DrawingItem& item) { return item.clip && !item.clip->empty(); }

bool has_visible_fill(const zm::DrawingItem& item) {
  return item.style.fill && item.style.fill_opacity > 0;
}

// A stroke that keeps at least 1.4 px at both scales scales with the geometry.
bool is_linear_stroke(const zm::DrawingItem& item, float scale_a, float scale_b) {
  if (!item.style.stroke_width) return false;
  const float w = *item.style.stroke_width;
  return w > 0 && w * scale_a >= min_stroke_px && w * scale_b >= min_stroke_px;
}

bool same_bits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

using ClipKey = std::pair<const void*, std::size_t>;

ClipKey clip_key(const zm::ClipList& list) { return {list.get(), list ? list->size() : 0}; }

// The item's geometry at the detail scale; its stroke outlines are appended to `outlines`.
VectorItemGeometry build_item_geometry(const zm::DrawingItem& item, const AxisMap2d& detail,
                                       const Clip* clip, StrokeOutlinePool& outlines) {
  VectorItemGeometry out;
  DetailTriangles triangles;
  const bool clipped = is_clipped(item);
  // A clip that cannot be computed hides every clipped part of the item.
  const bool clipped_away = clipped && (!clip || !*clip);
  const float d = static_cast<float>(detail.scale());

  if (has_visible_fill(item) && !item.blur() && !item.inner_glow() && !clipped) {
    out.fill_when_meshed = true;
  } else if (has_visible_fill(item) && !item.blur() && !item.inner_glow()) {
    std::optional<TriangleBuffers> fill = build_fill_path(item.geometry, item.style.fill_rule, detail);
    if (fill && clipped) {
      fill = clipped_away ? std::nullopt : clip_triangle_buffers(*fill, **clip);
    }
    if (fill) triangles.fill = std::move(*fill);
  }

  if (item.style.stroke) {
    const bool visible = item.style.stroke_opacity > 0;
    const std::optional<float>& width = item.style.stroke_width;
    if (!clipped && visible && (!width || *width > 0)) {
      append_stroke_outlines(item, detail, outlines, out.stroke_outlines);
    } else if (clipped && visible && !clipped_away) {
      std::optional<float> u;
      if (!width) u = min_stroke_px;
      if (width && *width > 0) u = std::max(*width * d, min_stroke_px);
      if (u) {
        std::optional<TriangleBuffers> stroke = tessellate_detail_stroke(item.geometry, *u, detail);
        if (stroke) stroke = clip_triangle_buffers(*stroke, **clip);
        if (stroke) triangles.clipped_stroke = std::move(*stroke);
      }
    }
  }
  if (triangles.fill || triangles.clipped_stroke) {
    out.triangles = std::make_shared<const DetailTriangles>(std::move(triangles));
  }
  return out;
}

// Items per block of a geometry rebuild: each block's outlines go to a pool of its own.
constexpr std::size_t outline_block_items = 2048;

// The blocks' pools as one, in block order, with the items' ranges (block b holding the items
// from b · outline_block_items on) moved to where their outlines land; the blocks are emptied.
StrokeOutlinePool join_outline_blocks(std::vector<StrokeOutlinePool>& blocks,
                                      std::vector<VectorItemGeometry>& geometry) {
  std::vector<std::uint64_t> point_base(blocks.size() + 1, 0), run_base(blocks.size() + 1, 0);
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    point_base[b + 1] = point_base[b] + blocks[b].points.size();
    run_base[b + 1] = run_base[b] + blocks[b].runs.size();
  }
  if (run_base.back() > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("too many stroke outlines for one prepared drawing");
  }
  StrokeOutlinePool pool;
  pool.points.resize(point_base.back());
  pool.runs.resize(run_base.back());
  tbb::parallel_for(std::size_t{0}, blocks.size(), [&](std::size_t b) {
    std::copy(blocks[b].points.begin(), blocks[b].points.end(), pool.points.begin() + point_base[b]);
    std::copy(blocks[b].runs.begin(), blocks[b].runs.end(), pool.runs.begin() + run_base[b]);
    blocks[b] = {};
    const std::size_t end = std::min(geometry.size(), (b + 1) * outline_block_items);
    for (std::size_t i = b * outline_block_items; i < end; ++i) {
      OutlineRange& range = geometry[i].stroke_outlines;
      if (range.run_count == 0) {
        range = {};
        continue;
      }
      range.first_point += point_base[b];
      range.first_run += static_cast<std::uint32_t>(run_base[b]);
    }
  });
  return pool;
}

// Every distinct clip list of the drawing, keyed by its identity, tessellated once.
std::map<ClipKey, Clip> compute_clips(const std::vector<zm::DrawingItem>& drawing,
                                      const AxisMap2d& detail) {
  std::map<ClipKey, Clip> clips;
  for (const zm::DrawingItem& item : drawing) {
    if (is_clipped(item)) clips.try_emplace(clip_key(item.clip));
  }
  std::vector<std::pair<const zm::ClipList*, Clip*>> pending;
  for (const zm::DrawingItem& item : drawing) {
    if (!is_clipped(item)) continue;
    auto it = clips.find(clip_key(item.clip));
    if (it->second.has_value() || std::any_of(pending.begin(), pending.end(),
                                              [&](const auto& p) { return p.second == &it->second; })) {
      continue;
    }
    pending.emplace_back(&item.clip, &it->second);
  }
  tbb::parallel_for(std::size_t{0}, pending.size(), [&](std::size_t i) {
    *pending[i].second = build_clip(**pending[i].first, detail);
  });
  return clips;
}

SharedItemMesh screen_mesh(const TriangleBuffers& detail, const zm::Paint& paint, float opacity,
                           float split_length, const AxisMap2d& screen, float ratio) {
  TriangleBuffers moved = alloc_vector_buffers(detail.positions.size(), detail.indices.size());
  for (const Vec2& p : detail.positions) {
    moved.positions.push_back({static_cast<float>(screen.tx) + ratio * p[0],
                               static_cast<float>(screen.ty) + ratio * p[1]});
  }
  moved.indices = detail.indices;
  return std::make_shared<ItemMesh>(colour_buffers(moved, paint, screen, opacity, split_length));
}

// The view a full item-mesh rebuild is made for.
struct MeshView {
  float scale;
  float ratio;  // view scale / detail scale
  Vec2 origin;
  double centre_x, centre_y;
  float detail_scale;
};

VectorItemMeshes build_item_meshes(const zm::DrawingItem& item, const VectorItemGeometry& g,
                                   const StrokeOutlinePool& outlines, const MeshView& view) {
  const AxisMap2d screen =
      AxisMap2d::screen({view.origin[0], view.origin[1]}, view.scale, {view.centre_x, view.centre_y});
  VectorItemMeshes m;
  if (g.fill() && item.style.fill) {
    m.fill = screen_mesh(*g.fill(), *item.style.fill, item.style.fill_opacity, fill_split_length,
                         screen, view.ratio);
  } else if (g.fill_when_meshed && item.style.fill) {
    const AxisMap2d detail = AxisMap2d::detail({view.centre_x, view.centre_y}, view.detail_scale);
    if (auto fill = build_fill_path(item.geometry, item.style.fill_rule, detail)) {
      m.fill = screen_mesh(*fill, *item.style.fill, item.style.fill_opacity, fill_split_length, screen, view.ratio);
    }
  }
  if (g.clipped_stroke() && item.style.stroke) {
    m.clipped_stroke = screen_mesh(*g.clipped_stroke(), *item.style.stroke,
                                   item.style.stroke_opacity, stroke_split_length, screen, view.ratio);
  }
  m.screen_stroke = build_screen_stroke_mesh(item, g, outlines, m.stroke_offsets, view.scale, view.ratio,
                                             view.origin, view.centre_x, view.centre_y, view.detail_scale);
  return m;
}

// The item meshes for `view`, batch by batch into the combined mesh: the items it draws whole
// are parked as soon as it holds them.
void build_meshes_into_combined(const std::vector<zm::DrawingItem>& drawing, PreparedVectorDrawing& prepared,
                                const MeshView& view) {
  build_combined_item_meshes(
      prepared, drawing.size(),
      [&](std::size_t first, std::size_t last) {
        tbb::parallel_for(first, last, [&](std::size_t i) {
          prepared.item_meshes[i] =
              build_item_meshes(drawing[i], prepared.item_geometry[i], prepared.stroke_outlines, view);
        });
      },
      [&](std::size_t i) { return draws_from_combined_mesh(drawing[i], prepared.item_meshes[i]); },
      view.scale, view.origin[0], view.origin[1]);
}

// Rebuilds the item geometry at detail scale d and, when `meshes_for` is given, the item meshes
// for that view in the same pass over the items (each item's meshes are made while its geometry
// is still in cache; when they are combined while building, in batches after all the geometry);
// the results equal a geometry rebuild followed by a mesh rebuild.
void rebuild_geometry(const std::vector<zm::DrawingItem>& drawing, PreparedVectorDrawing& prepared,
                      float d, double centre_x, double centre_y, const MeshView* meshes_for,
                      MeshCombining combining) {
  // Everything prepared before is replaced: dropped first, lists and all, so that a rebuild
  // never holds two drawings' worth (paint callbacks in flight keep the meshes they hold).
  std::vector<VectorItemGeometry>().swap(prepared.item_geometry);
  prepared.stroke_outlines = {};
  std::vector<VectorItemMeshes>().swap(prepared.item_meshes);
  prepared.combined.reset();
  prepared.meshes_parked = false;
  const AxisMap2d detail = AxisMap2d::detail({centre_x, centre_y}, d);
  const std::map<ClipKey, Clip> clips = compute_clips(drawing, detail);
  std::vector<VectorItemGeometry> geometry(drawing.size());
  const bool meshes_now = meshes_for && combining == MeshCombining::later;
  std::vector<VectorItemMeshes> meshes(meshes_now ? drawing.size() : 0);
  // The items are built in blocks, each into an outline pool of its own, which are then joined
  // in item order.
  const std::size_t blocks = (drawing.size() + outline_block_items - 1) / outline_block_items;
  std::vector<StrokeOutlinePool> block_outlines(blocks);
  tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t b) {
    const std::size_t end = std::min(drawing.size(), (b + 1) * outline_block_items);
    for (std::size_t i = b * outline_block_items; i < end; ++i) {
      const zm::DrawingItem& item = drawing[i];
      const Clip* clip = is_clipped(item) ? &clips.at(clip_key(item.clip)) : nullptr;
      geometry[i] = build_item_geometry(item, detail, clip, block_outlines[b]);
      if (meshes_now) meshes[i] = build_item_meshes(item, geometry[i], block_outlines[b], *meshes_for);
    }
  });
  prepared.stroke_outlines = join_outline_blocks(block_outlines, geometry);
  prepared.item_geometry = std::move(geometry);
  prepared.item_meshes = std::move(meshes);
  prepared.detail_scale = d;
  prepared.view.reset();
  prepared.combined.reset();
  if (meshes_for) {
    if (!meshes_now) build_meshes_into_combined(drawing, prepared, *meshes_for);
    prepared.view = VectorView{meshes_for->scale, meshes_for->origin[0], meshes_for->origin[1]};
    // The meshes hold the strokes now; a later one flattens its item again.
    release_outline_points(prepared.stroke_outlines);
  }
}

// The same-scale conditions under which the combined mesh stays valid.
bool meshes_cover_items(const std::vector<zm::DrawingItem>& drawing,
                        const std::vector<VectorItemMeshes>& meshes) {
  const std::size_t n = std::min(drawing.size(), meshes.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!draws_from_combined_mesh(drawing[i], meshes[i])) return false;
  }
  return true;
}

}  // namespace

bool draws_from_combined_mesh(const zm::DrawingItem& item, const VectorItemMeshes& m) {
  if (item.blur() || item.inner_glow()) return false;
  if (has_visible_fill(item) && !m.has_fill()) return false;
  const auto& width = item.style.stroke_width;
  if (item.style.stroke && item.style.stroke_opacity > 0 && (!width || *width > 0)) {
    if (is_clipped(item) ? !m.has_clipped_stroke() : !m.has_screen_stroke()) return false;
  }
  return true;
}

bool combined_survives_zoom(const std::vector<zm::DrawingItem>& drawing,
                            const std::vector<VectorItemMeshes>& meshes, float old_scale,
                            float scale) {
  if (meshes.size() != drawing.size()) return false;
  for (std::size_t i = 0; i < drawing.size(); ++i) {
    const zm::DrawingItem& item = drawing[i];
    const VectorItemMeshes& m = meshes[i];
    const bool linear = is_linear_stroke(item, old_scale, scale);
    if (m.has_clipped_stroke() && !linear) return false;
    if (m.screen_stroke) {
      if (item.style.stroke_width) {
        if (!linear) return false;
      } else if (m.stroke_offsets.empty() || m.stroke_offsets.size() != m.screen_stroke->vertices.size()) {
        return false;
      }
    } else if (m.has_screen_stroke()) {
      // Parked, with its offsets when it had one per vertex.
      if (item.style.stroke_width ? !linear : !m.parked_offsets) return false;
    }
  }
  return true;
}

namespace {

void rebuild_meshes(const std::vector<zm::DrawingItem>& drawing, PreparedVectorDrawing& prepared,
                    const MeshView& view, MeshCombining combining) {
  // The old meshes are replaced whole: dropped, list and all, before the new ones are built.
  std::vector<VectorItemMeshes>().swap(prepared.item_meshes);
  prepared.combined.reset();
  prepared.meshes_parked = false;
  if (combining == MeshCombining::while_building) {
    build_meshes_into_combined(drawing, prepared, view);
    prepared.view = VectorView{view.scale, view.origin[0], view.origin[1]};
    release_outline_points(prepared.stroke_outlines);
    return;
  }
  std::vector<VectorItemMeshes> meshes(drawing.size());
  tbb::parallel_for(std::size_t{0}, drawing.size(), [&](std::size_t i) {
    meshes[i] = build_item_meshes(drawing[i], prepared.item_geometry[i], prepared.stroke_outlines, view);
  });
  prepared.item_meshes = std::move(meshes);
  prepared.view = VectorView{view.scale, view.origin[0], view.origin[1]};
  prepared.combined.reset();
  release_outline_points(prepared.stroke_outlines);
}

}  // namespace

float quantise_detail_scale(float scale) {
  const float t = std::isnan(scale) ? smallest_normal : std::max(scale, smallest_normal);
  const float exponent = std::ceil(std::log(t) / 0.22314355f);
  const float q = std::pow(1.25f, exponent);
  return std::isfinite(q) ? std::max(q, t) : t;
}

void reproject_item_mesh(SharedItemMesh& mesh, float old_origin_x, float old_origin_y,
                         float new_origin_x, float new_origin_y, float ratio) {
  if (!mesh) return;
  std::shared_ptr<ItemMesh> own;
  if (mesh.use_count() == 1) {
    // Every ItemMesh is created non-const; the sole holder may change it in place.
    own = std::const_pointer_cast<ItemMesh>(mesh);
  } else {
    own = std::make_shared<ItemMesh>(*mesh);
  }
  for (MeshVertex& v : own->vertices) {
    v.position = {new_origin_x + ratio * (v.position[0] - old_origin_x),
                  new_origin_y + ratio * (v.position[1] - old_origin_y)};
  }
  mesh = std::move(own);
}

float fit_scale(float viewport_width, float viewport_height, double extent_x, double extent_y) {
  const double sx = std::max(double{viewport_width} - 48, 1.0) / std::max(extent_x, 0x1p-52);
  const double sy = std::max(double{viewport_height} - 48, 1.0) / std::max(extent_y, 0x1p-52);
  return static_cast<float>(std::min(sx, sy));
}

void build_vector_geometry(const std::vector<zm::DrawingItem>& drawing,
                           PreparedVectorDrawing& prepared, bool refine, float scale,
                           float origin_x, float origin_y, double centre_x, double centre_y,
                           MeshCombining combining) {
  // Step 1: item geometry.
  const float d = quantise_detail_scale(scale);
  const bool rebuild = !prepared.detail_scale || (refine && *prepared.detail_scale < d) ||
                       prepared.item_geometry.size() != drawing.size();
  if (rebuild) {
    // A rebuilt geometry has no view yet, so step 3 would rebuild every item mesh: do both in
    // one pass.
    const MeshView view{scale, scale / d, {origin_x, origin_y}, centre_x, centre_y, d};
    rebuild_geometry(drawing, prepared, d, centre_x, centre_y, &view, combining);
    return;
  }

  // Step 2: can the combined mesh stay? The renderer moves it to the new origin itself.
  if (prepared.combined) {
    const float old_scale = prepared.combined->scale;
    if (same_bits(old_scale, scale)) {
      if (prepared.item_meshes.empty()) return;
      if (meshes_cover_items(drawing, prepared.item_meshes)) return;
    } else if (combined_survives_zoom(drawing, prepared.item_meshes, old_scale, scale) &&
               meshes_cover_items(drawing, prepared.item_meshes)) {
      return;
    }
  }

  // Step 3: item meshes, with their own vertices again where the combined mesh held them.
  restore_item_meshes(prepared);
  const float ratio = scale / *prepared.detail_scale;
  const bool counts_match = prepared.item_meshes.size() == drawing.size();
  if (prepared.view && counts_match && same_bits(prepared.view->scale, scale) &&
      same_bits(prepared.view->origin_x, origin_x) && same_bits(prepared.view->origin_y, origin_y)) {
    return;
  }
  if (counts_match && prepared.view && std::isfinite(prepared.view->scale) && prepared.view->scale > 0) {
    const VectorView old = *prepared.view;
    bool fast = true;
    for (std::size_t i = 0; i < drawing.size() && fast; ++i) {
      if (prepared.item_meshes[i].clipped_stroke && !is_linear_stroke(drawing[i], scale, old.scale)) {
        fast = false;
      }
    }
    if (fast) {
      const float move_ratio = scale / old.scale;
      for (std::size_t i = 0; i < drawing.size(); ++i) {
        VectorItemMeshes& m = prepared.item_meshes[i];
        reproject_item_mesh(m.fill, old.origin_x, old.origin_y, origin_x, origin_y, move_ratio);
        reproject_item_mesh(m.clipped_stroke, old.origin_x, old.origin_y, origin_x, origin_y, move_ratio);
        if (is_linear_stroke(drawing[i], old.scale, scale)) {
          reproject_item_mesh(m.screen_stroke, old.origin_x, old.origin_y, origin_x, origin_y, move_ratio);
        } else {
          m.screen_stroke = build_screen_stroke_mesh(drawing[i], prepared.item_geometry[i],
                                                     prepared.stroke_outlines, m.stroke_offsets, scale, ratio,
                                                     {origin_x, origin_y}, centre_x, centre_y,
                                                     *prepared.detail_scale);
        }
      }
      prepared.view = VectorView{scale, origin_x, origin_y};
      return;
    }
  }
  rebuild_meshes(drawing, prepared,
                 MeshView{scale, ratio, {origin_x, origin_y}, centre_x, centre_y, *prepared.detail_scale},
                 combining);
}

}  // namespace korvaine::view_2d
