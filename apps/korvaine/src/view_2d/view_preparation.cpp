/*
 * Draws one frame of a drawing's items into a painter, reusing triangles and effect textures kept
 * in the view state. The geometry build and the combined mesh come first; when each covered item
 * can be drawn from that mesh, a single callback paints it whole. Otherwise a walk goes through
 * the items in order, joining neighbouring simple items into one callback and drawing glow and
 * blur groups from textures stored under the index of their first item. The painter's clip
 * rectangle is narrowed at the start and put back on each way out.
 */
#include "apps/korvaine/src/view_2d/view_preparation.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <span>

#include "apps/korvaine/src/view_2d/clip.h"
#include "apps/korvaine/src/view_2d/effects/blur_effect.h"
#include "apps/korvaine/src/view_2d/effects/inner_glow.h"
#include "apps/korvaine/src/view_2d/geometry_build.h"
#include "apps/korvaine/src/view_2d/paint.h"
#include "apps/korvaine/src/view_2d/tessellate.h"

namespace korvaine::view_2d {

namespace {

namespace zm = geometry2d;

constexpr float smallest_normal = 1.17549435e-38f;

// Compares bit patterns, so a NaN scale equals itself and does not look like a zoom change on each
// frame; 0 and -0 differ.
bool same_bits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }
// An empty clip list counts as no clip.
bool is_clipped(const zm::DrawingItem& item) { return item.clip && !item.clip->empty(); }
bool visible_fill(const zm::DrawingItem& item) { return item.style.fill && item.style.fill_opacity > 0; }
bool visible_stroke(const zm::DrawingItem& item) {
  return item.style.stroke && item.style.stroke_opacity > 0;
}

// True when the combined mesh can stand for the whole item: no effect, and a mesh for each visible
// part. An item with nothing visible is simple too. It is asked before combining, to choose what
// to park, and again afterwards, to choose how to draw.
bool is_simple(const zm::DrawingItem& item, const VectorItemMeshes& m) {
  if (item.blur() || item.inner_glow()) return false;
  if (visible_fill(item) && !m.has_fill()) return false;
  const std::optional<float>& width = item.style.stroke_width;
  // A stroke without a width still needs its mesh; one with a width of zero or less does not.
  if (visible_stroke(item) && (!width || *width > 0)) {
    if (is_clipped(item) ? !m.has_clipped_stroke() : !m.has_screen_stroke()) return false;
  }
  return true;
}

// Everything one frame of the walk needs.
struct Walk {
  // prepare_vector_meshes fills these fields by position, so their order must match its
  // initializer. The references point into the view state, so the combined mesh must not be reset
  // or replaced during the walk.
  VectorPainter& painter;
  const std::vector<zm::DrawingItem>& items;
  VectorViewState& state;
  const CombinedVectorMesh& combined;
  geometry::ViewMapping2d mapping;
  float scale;
  Vec2 origin;
  zm::Point centre;
  // The effect scale of this frame, from effect_scale_for; the effect renderers take it as their
  // resolution argument.
  float q;

  // View centre and pan are handed over separately here, whereas view_axis_map adds them in float
  // first.
  AxisMap2d view_transform() const {
    const geometry::ViewRect& v = mapping.view;
    return AxisMap2d::view({(v.min_x + v.max_x) / 2.0, (v.min_y + v.max_y) / 2.0},
                           {mapping.pan[0], mapping.pan[1]}, scale, centre);
  }

  // Drawing y points up and screen y down, so the lower drawing corner lands at the larger screen
  // y; min and max put the corners back in order.
  ScreenRect screen_rect(const document::Extents2d& rect) const {
    const geometry::ScreenPoint a = geometry::world_to_screen_2d({rect.min_x, rect.min_y}, mapping);
    const geometry::ScreenPoint b = geometry::world_to_screen_2d({rect.max_x, rect.max_y}, mapping);
    return {std::min(a[0], b[0]), std::min(a[1], b[1]), std::max(a[0], b[0]), std::max(a[1], b[1])};
  }

  // A member rather than a local, because meshes_of returns a reference to it for items that have
  // no entry.
  VectorItemMeshes no_meshes;
  const VectorItemMeshes& meshes_of(std::size_t i) const {
    return i < state.prepared.item_meshes.size() ? state.prepared.item_meshes[i] : no_meshes;
  }

  // The ratio moves points built at the combined mesh's scale to the current one: built at 2 and
  // shown at 3 gives 1.5.
  void one_range_callback(const IndexRange& range) {
    painter.add_vector_callback({combined.mesh, range.start, range.end, combined.origin, origin,
                                 scale / combined.scale});
  }

  // Renders a group's image into its slot when the slot is empty; false when there is still no
  // texture afterwards.
  template <class Render>
  bool fill_slot(std::size_t i, Render render) {
    EffectTextureSlot& slot = state.effect_textures[i];
    // A filled slot is reused without comparing scales, so a texture made at an earlier effect
    // scale is stretched over its rectangle until the slot is emptied.
    if (slot.texture) return true;
    std::optional<effects::EffectImage> image = render();
    if (!image) return false;
    base::Result<shell::TextureHandle> texture = painter.upload_texture(*image);
    if (!texture) {
      std::fprintf(stderr, "Effect texture %s could not be uploaded: %s\n", image->name.c_str(),
                   texture.error().c_str());
      return false;
    }
    // The slot is written only after a successful upload. A failed render or upload leaves it
    // empty, so the next walk tries again.
    slot = {std::move(*texture), image->bounds, image->sharp_up_to};
    return true;
  }

  // Draws an item from its own meshes, fill before stroke so that the stroke lies on top.
  void single_item(std::size_t i) {
    const zm::DrawingItem& item = items[i];
    const VectorItemMeshes& m = meshes_of(i);
    if (m.fill) {
      painter.add_mesh(m.fill);
    } else if (visible_fill(item)) {
      // With no stored fill mesh, the fill is triangulated, clipped and coloured for this frame
      // alone; nothing is written back to the state.
      const AxisMap2d view = view_transform();
      std::optional<TriangleBuffers> fill = build_fill_path(item.geometry, item.style.fill_rule, view);
      if (fill) fill = clip_mesh_by_clip_list(std::move(*fill), item.clip, view);
      if (fill && !fill->indices.empty()) {
        const AxisMap2d screen = AxisMap2d::screen({origin[0], origin[1]}, scale, centre);
        painter.add_mesh(std::make_shared<ItemMesh>(colour_buffers(
            *fill, *item.style.fill, screen, item.style.fill_opacity, fill_split_length)));
      }
    }
    paint_item_stroke_shapes(item, m, view_transform(), painter);
  }

  // Returns the index after what it drew.
  std::size_t glow(std::size_t i) {
    const std::size_t end = effect_group_end(items, i, EffectGroup::inner_glow);
    const std::span<const zm::DrawingItem> group(items.data() + i, end - i);
    if (!fill_slot(i, [&] { return effects::render_inner_glow(group, *items[i].inner_glow(), q); })) {
      // Without a texture the first item falls back to its blur or, lacking one, to its plain
      // shapes. Returning i + 1 lets the next item start its own attempt.
      if (items[i].blur()) return blur(i);
      single_item(i);
      return i + 1;
    }
    const EffectTextureSlot& slot = state.effect_textures[i];
    painter.add_image(slot.texture, screen_rect(slot.rect));
    // The image is followed by strokes alone, so the fills of the group are not drawn again over
    // it.
    for (std::size_t k = i; k < end; ++k) {
      std::optional<IndexRange> range;
      if (k < combined.item_ranges.size()) {
        // Clipped and unclipped strokes have separate ranges, chosen by the same test as in
        // is_simple.
        range = is_clipped(items[k]) ? combined.item_ranges[k].clipped_stroke
                                     : combined.item_ranges[k].screen_stroke;
      }
      if (range) {
        one_range_callback(*range);
      } else {
        paint_item_stroke_shapes(items[k], meshes_of(k), view_transform(), painter);
      }
    }
    return end;
  }

  std::size_t blur(std::size_t i) {
    const std::size_t end = effect_group_end(items, i, EffectGroup::blur);
    const std::span<const zm::DrawingItem> group(items.data() + i, end - i);
    // A group with nothing visible is skipped before any texture is rendered for it.
    if (std::none_of(group.begin(), group.end(),
                     [](const zm::DrawingItem& item) { return visible_fill(item) || visible_stroke(item); })) {
      return end;
    }
    if (!fill_slot(i, [&] { return effects::render_blur_effect(group, *items[i].blur(), q, i); })) {
      single_item(i);
      return i + 1;
    }
    const EffectTextureSlot& slot = state.effect_textures[i];
    const ScreenRect r = screen_rect(slot.rect);
    if (!effects::group_shares_one_clip_list(group)) {
      // Without a common clip list the image is drawn as a plain rectangle; with one, the first
      // item's list cuts the texture for the whole group.
      painter.add_image(slot.texture, r);
    } else {
      ItemMesh mesh = clipped_texture_mesh(*items[i].clip, r);
      if (!mesh.indices.empty()) painter.add_textured_mesh(mesh, slot.texture);
    }
    return end;
  }

  // The shared clip's screen triangles cut to the texture's rectangle, with texture
  // coordinates across it and a white colour.
  ItemMesh clipped_texture_mesh(const std::vector<zm::SvgClipPath>& clips, const ScreenRect& r) const {
    ItemMesh out;
    const AxisMap2d view = view_transform();
    // The list must not be empty, as its first path supplies the triangles. Further paths only cut
    // these down, so the result is the intersection of them all.
    std::optional<TriangleBuffers> shape = build_fill_path(
        clips[0].geometry, clips[0].even_odd ? zm::FillRule::EvenOdd : zm::FillRule::NonZero, view);
    if (!shape) return out;
    if (clips.size() > 1) {
      const zm::ClipList rest = std::make_shared<const std::vector<zm::SvgClipPath>>(clips.begin() + 1, clips.end());
      shape = clip_mesh_by_clip_list(std::move(*shape), rest, view);
      if (!shape) return out;
    }
    const float width = r.max_x - r.min_x, height = r.max_y - r.min_y;
    const std::uint32_t white = 0xffffffffu;
    // The bound leaves out an incomplete triple at the end of the indices.
    for (std::size_t t = 0; t + 2 < shape->indices.size(); t += 3) {
      std::vector<Vec2> polygon;
      for (int k = 0; k < 3; ++k) {
        const std::uint32_t index = shape->indices[t + k];
        if (index >= shape->positions.size()) break;
        polygon.push_back(shape->positions[index]);
      }
      if (polygon.size() < 3) continue;
      polygon = cut_polygon(std::move(polygon), r);
      if (polygon.size() < 3) continue;
      const auto base = static_cast<std::uint32_t>(out.vertices.size());
      for (const Vec2& p : polygon) {
        // Coordinates run from 0 to 1 across the rectangle: with x from 100 to 300, a point at 150
        // gets 0.25. A rectangle without width or height gives 0 instead of a division by zero.
        const Vec2 uv{width > 0 ? (p[0] - r.min_x) / width : 0, height > 0 ? (p[1] - r.min_y) / height : 0};
        out.vertices.push_back({p, uv, white});
      }
      // A fan from the first corner works because a triangle cut by half-planes stays convex; five
      // corners give three triangles.
      for (std::uint32_t k = 1; k + 1 < polygon.size(); ++k) out.indices.insert(out.indices.end(), {base, base + k, base + k + 1});
    }
    return out;
  }

  // Four successive half-planes: x ≥ left, x ≤ right, y ≥ top, y ≤ bottom.
  static std::vector<Vec2> cut_polygon(std::vector<Vec2> polygon, const ScreenRect& r) {
    const struct {
      int axis;
      float limit;
      bool keep_above;
    } planes[] = {{0, r.min_x, true}, {0, r.max_x, false}, {1, r.min_y, true}, {1, r.max_y, false}};
    for (const auto& plane : planes) {
      std::vector<Vec2> out;
      auto inside = [&](const Vec2& p) {
        return plane.keep_above ? p[plane.axis] >= plane.limit : p[plane.axis] <= plane.limit;
      };
      for (std::size_t k = 0; k < polygon.size(); ++k) {
        const Vec2& a = polygon[k];
        const Vec2& b = polygon[(k + 1) % polygon.size()];
        const bool in_a = inside(a), in_b = inside(b);
        if (in_a) out.push_back(a);
        if (in_a != in_b) {
          // The ends lie on different sides, so the divisor is not zero. From -2 to 6 with limit
          // 0, t is 0.25. A corner exactly on the limit counts as inside and may come out twice.
          const float t = (plane.limit - a[plane.axis]) / (b[plane.axis] - a[plane.axis]);
          out.push_back({a[0] + t * (b[0] - a[0]), a[1] + t * (b[1] - a[1])});
        }
      }
      polygon = std::move(out);
      if (polygon.empty()) break;
    }
    return polygon;
  }
};

// The combined mesh of the item meshes: the items drawn from it give up their own copies as it
// takes them in; the items drawn from their own meshes (effects, missing parts) keep theirs.
void combine_item_meshes(const std::vector<zm::DrawingItem>& items, PreparedVectorDrawing& prepared) {
  const std::size_t n = std::min(items.size(), prepared.item_meshes.size());
  // Entries beyond the item count stay false, so those meshes are not parked.
  std::vector<bool> park(prepared.item_meshes.size(), false);
  for (std::size_t i = 0; i < n; ++i) park[i] = is_simple(items[i], prepared.item_meshes[i]);
  combine_and_park_item_meshes(prepared, park, prepared.view->scale, prepared.view->origin_x,
                               prepared.view->origin_y);
}

void report_missing_view() {
  // The flag limits the message to once per run, since the condition could otherwise print on each
  // frame.
  static bool reported = false;
  if (!reported) std::fputs("prepared vector meshes must have a view\n", stderr);
  reported = true;
}

}  // namespace

// Returns the index after the run of neighbours that share the effect id of items[i], which must
// have that effect. Ids 7, 7, 9 from index 0 give 2; a later 7 would start a new group.
std::size_t effect_group_end(const std::vector<geometry2d::DrawingItem>& items, std::size_t i, EffectGroup kind) {
  std::size_t end = i + 1;
  if (kind == EffectGroup::inner_glow) {
    const std::uint64_t id = items[i].inner_glow()->id;
    while (end < items.size() && items[end].inner_glow() && items[end].inner_glow()->id == id) ++end;
  } else {
    const std::uint64_t id = items[i].blur()->id;
    // An item that also glows ends a blur group, because the walk sends it to its glow first.
    while (end < items.size() && items[end].blur() && !items[end].inner_glow() && items[end].blur()->id == id) {
      ++end;
    }
  }
  return end;
}

// An effect counts only with a positive deviation on at least one axis.
bool has_filter_effect(const std::vector<geometry2d::DrawingItem>& items) {
  return std::any_of(items.begin(), items.end(), [](const geometry2d::DrawingItem& item) {
    const auto* blur = item.blur();
    const auto* glow = item.inner_glow();
    return (blur && std::max(blur->std_dev_x, blur->std_dev_y) > 0) ||
           (glow && std::max(glow->std_dev_x, glow->std_dev_y) > 0);
  });
}

float effect_scale_for(float view_scale) {
  // Zero, negative, subnormal and NaN scales are replaced, so the logarithm gets a positive
  // number.
  const float t = std::isnan(view_scale) || view_scale < smallest_normal ? smallest_normal : view_scale;
  // The divisor is the natural logarithm of 1.125, so the scale is rounded down to a power of
  // 1.125: 2 gives exponent 5 and about 1.80. Nearby zooms thus share one effect scale.
  const double power = std::pow(1.125, std::floor(std::log(double{t}) / 0.11778303));
  if (!std::isfinite(power)) return t;
  // Rounding in the logarithm could put the step just above the scale; the minimum prevents that.
  return std::min(static_cast<float>(power), t);
}

void prepare_vector_meshes(VectorPainter& painter, const document::LoadedModel& model,
                           VectorViewState& state, const VectorViewRequest& request) {
  const std::vector<zm::DrawingItem>& items = model.items;
  PreparedVectorDrawing& prepared = state.prepared;
  const geometry::ViewMapping2d mapping{request.view, model.view_extents, request.zoom,
                                        {request.pan_x, request.pan_y}};
  const float s = geometry::world_to_view_scale(request.view, model.view_extents, request.zoom);
  const zm::Point centre = geometry::drawing_centre_2d(model.view_extents);
  const geometry::ScreenPoint origin = geometry::world_to_screen_2d(centre, mapping);

  // Step 2: the clip rectangle of everything drawn below.
  const ScreenRect saved_clip = painter.clip_rect();
  ScreenRect clip{request.view.min_x, request.view.min_y, request.view.max_x, request.view.max_y};
  if (const std::optional<document::Extents2d> page = model.page_rectangle()) {
    const geometry::ScreenPoint a = geometry::world_to_screen_2d({page->min_x, page->min_y}, mapping);
    const geometry::ScreenPoint b = geometry::world_to_screen_2d({page->max_x, page->max_y}, mapping);
    clip = intersect(clip, {std::min(a[0], b[0]), std::min(a[1], b[1]), std::max(a[0], b[0]),
                            std::max(a[1], b[1])});
  }
  // Intersecting with the caller's clip keeps the drawing inside it even where the view or page
  // reaches further.
  painter.set_clip_rect(intersect(clip, saved_clip));

  // A pan over a combined mesh already found to hold every item: the geometry build would find
  // nothing to do and every item simple again, at the cost of two passes over all items.
  const bool known_whole = prepared.combined && same_bits(prepared.combined->scale, s) &&
                           state.whole_drawing_mesh_id == prepared.combined->mesh->id &&
                           prepared.detail_scale && prepared.item_geometry.size() == items.size() &&
                           prepared.item_meshes.size() == items.size();
  // Forgotten here and set again only after the full check below succeeds.
  if (!known_whole) state.whole_drawing_mesh_id.reset();

  // Step 3: a combined mesh at another scale stays only when the renderer can move it.
  if (prepared.combined && !same_bits(prepared.combined->scale, s) &&
      !combined_survives_zoom(items, prepared.item_meshes, prepared.combined->scale, s)) {
    // Parked items have given up their own triangles to the combined mesh, so they must be
    // restored before it is dropped.
    restore_item_meshes(prepared);
    prepared.combined.reset();
  }
  if (!known_whole) {
    build_vector_geometry(items, prepared, false, s, origin[0], origin[1], centre.x, centre.y,
                          MeshCombining::while_building);
  }
  if (!prepared.combined) {
    if (!prepared.view) {
      report_missing_view();
      painter.set_clip_rect(saved_clip);
      return;
    }
    combine_item_meshes(items, prepared);
  }
  const CombinedVectorMesh& combined = *prepared.combined;
  const Vec2 o{origin[0], origin[1]};

  // Step 6: the fast path.
  const std::size_t covered = std::min(items.size(), prepared.item_meshes.size());
  bool all_simple = known_whole;
  if (!known_whole) {
    all_simple = true;
    for (std::size_t i = 0; i < covered && all_simple; ++i) all_simple = is_simple(items[i], prepared.item_meshes[i]);
    // The id is remembered only when the check reached the last item, not just the last one with a
    // mesh entry.
    if (all_simple && covered == items.size()) state.whole_drawing_mesh_id = combined.mesh->id;
  }
  if (all_simple) {
    // A combined mesh without a range has nothing to draw.
    if (combined.whole) {
      painter.add_vector_callback({combined.mesh, combined.whole->start, combined.whole->end,
                                   combined.origin, o, s / combined.scale});
    }
    painter.set_clip_rect(saved_clip);
    return;
  }

  // Slots are matched to items by index, so a changed item count discards them all rather than
  // leave textures under the wrong items.
  if (state.effect_textures.size() != items.size()) {
    state.effect_textures.clear();
    state.effect_textures.resize(items.size());
  }
  Walk walk{painter, items, state, combined, mapping, s, o, centre, effect_scale_for(s)};
  // Each branch moves i past what it drew. Glow is tested before blur, so an item with both goes
  // to the glow.
  for (std::size_t i = 0; i < items.size();) {
    const zm::DrawingItem& item = items[i];
    if (item.inner_glow()) {
      i = walk.glow(i);
    } else if (item.blur()) {
      i = walk.blur(i);
    } else if (i < covered && is_simple(item, prepared.item_meshes[i])) {
      // Simple neighbours share one callback, and the run stops at the first other item to keep
      // the paint order: simple, simple, blur, simple gives a callback, the blur, then another
      // callback.
      std::size_t end = i + 1;
      while (end < covered && is_simple(items[end], prepared.item_meshes[end])) ++end;
      add_vector_paint_callback(combined, painter, i, end, s, o[0], o[1]);
      i = end;
    } else {
      walk.single_item(i);
      ++i;
    }
  }

  // Step 12: ask for textures at this view's effect scale.
  if (!state.effect_scale) {
    // A blur on an invisible item does not count, matching the early return in Walk::blur.
    const bool shows_effect = std::any_of(items.begin(), items.end(), [](const zm::DrawingItem& item) {
      return item.inner_glow() || (item.blur() && (visible_fill(item) || visible_stroke(item)));
    });
    // Set only while empty, so later zooms do not change it here.
    if (shows_effect) state.effect_scale = walk.q;
  }
  painter.set_clip_rect(saved_clip);
}

}  // namespace korvaine::view_2d
