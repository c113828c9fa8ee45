/*
 * Turns drawing geometry into triangles: elements are flattened to points, the points go into a
 * path builder, and the path tessellator writes vertices and triangles back through a sink.
 * Strokes with a solid paint are written straight as coloured mesh vertices, while fills and other
 * strokes end up as plain buffers that are coloured later. Both routes work in lists kept per
 * thread and copy the result out, so what a scratch holds lasts only until the same thread's next
 * tessellation of that kind. Painting prefers a mesh prepared earlier and otherwise hands the
 * painter simple shapes.
 */
#include "apps/korvaine/src/view_2d/tessellate.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "apps/korvaine/src/view_2d/paint.h"
#include "libs/geometry2d/glyph_run.h"
#include "libs/path_tessellator/path_tessellator.h"

namespace korvaine::view_2d {

namespace {

namespace zm = geometry2d;

// The largest index a sink hands out; one more would be the u32 "none" value.
constexpr std::uint64_t max_vertex_index = 4'294'967'294ull;
// The width of a stroke whose item gives none, and the least width a positive one shrinks to on
// screen.
constexpr float hairline_width = 1.4f;

tess::FillOptions fill_options(FillRule rule) {
  tess::FillOptions options;
  options.tolerance = 0.15f;
  options.fill_rule = rule == FillRule::EvenOdd ? tess::FillRule::even_odd : tess::FillRule::non_zero;
  // All elements of an item share one path and an outline may cross itself, so edges cannot be
  // assumed to meet only at their end points.
  options.handle_intersections = true;
  options.sweep_orientation = tess::SweepOrientation::horizontal;
  return options;
}

tess::StrokeOptions stroke_options(float width) {
  tess::StrokeOptions options;
  options.line_width = width;
  options.miter_limit = 4.0f;
  options.tolerance = 0.15f;
  // Butt caps stop an open outline exactly at its first and last point; a closed one has no ends
  // and gets joins all round.
  options.start_cap = tess::LineCap::butt;
  options.end_cap = tess::LineCap::butt;
  options.line_join = tess::LineJoin::miter;
  return options;
}

// Tests before it appends, so a refused vertex leaves the list as it was. With 4,294,967,294
// positions stored the next one still gets that number as its index; with one more stored, the
// answer is no_vertex.
std::uint32_t append_position(TriangleBuffers& out, float x, float y) {
  if (out.positions.size() > max_vertex_index) return tess::no_vertex;
  out.positions.push_back({x, y});
  return static_cast<std::uint32_t>(out.positions.size() - 1);
}

void append_triangle(std::vector<std::uint32_t>& indices, std::uint32_t a, std::uint32_t b,
                     std::uint32_t c) {
  indices.push_back(a);
  indices.push_back(b);
  indices.push_back(c);
}

// Keeps the tessellator's coordinates as they come, so the positions stay in the space the path
// was built in. The buffers are held by reference and must outlive the sink.
class BuffersFillSink : public tess::FillSink {
 public:
  explicit BuffersFillSink(TriangleBuffers& out) : out_(out) {}
  std::uint32_t add_vertex(tess::Point p) override {
    return append_position(out_, p.x, p.y);
  }
  void add_triangle(std::uint32_t a, std::uint32_t b, std::uint32_t c) override {
    append_triangle(out_.indices, a, b, c);
  }

 private:
  TriangleBuffers& out_;
};

class BuffersStrokeSink : public tess::StrokeSink {
 public:
  BuffersStrokeSink(TriangleBuffers& out, std::vector<Vec2>* offsets) : out_(out), offsets_(offsets) {}
  std::uint32_t add_vertex(const tess::StrokeVertex& v) override {
    // Moves the vertex from the outline to the edge of the stroke: path position (10, 5), normal
    // (0, 1) and half width 0.7 give the vertex (10, 5.7) and the offset (0, 0.7).
    const float ox = v.normal.x * v.half_width, oy = v.normal.y * v.half_width;
    const std::uint32_t index = append_position(out_, v.path_position.x + ox, v.path_position.y + oy);
    // A refused vertex must not leave an offset behind, or every later offset would belong to the
    // wrong position.
    if (index != tess::no_vertex && offsets_) offsets_->push_back({ox, oy});
    return index;
  }
  void add_triangle(std::uint32_t a, std::uint32_t b, std::uint32_t c) override {
    append_triangle(out_.indices, a, b, c);
  }

 private:
  TriangleBuffers& out_;
  std::vector<Vec2>* offsets_;
};

// A screen stroke with a solid paint, written straight in the ItemMesh layout with its colour
// (what colouring TriangleBuffers with a solid paint would give), plus the offsets when asked.
class SolidMeshStrokeSink : public tess::StrokeSink {
 public:
  SolidMeshStrokeSink(ItemMesh& out, std::uint32_t color, std::vector<Vec2>* offsets)
      : out_(out), color_(color), offsets_(offsets) {}
  std::uint32_t add_vertex(const tess::StrokeVertex& v) override {
    // The same limit as in append_position. Returning here, before either list grows, keeps
    // vertices and offsets index-aligned.
    if (out_.vertices.size() > max_vertex_index) return tess::no_vertex;
    const float ox = v.normal.x * v.half_width, oy = v.normal.y * v.half_width;
    out_.vertices.push_back(
        MeshVertex{{v.path_position.x + ox, v.path_position.y + oy}, {0, 0}, color_});
    if (offsets_) offsets_->push_back({ox, oy});
    return static_cast<std::uint32_t>(out_.vertices.size() - 1);
  }
  void add_triangle(std::uint32_t a, std::uint32_t b, std::uint32_t c) override {
    append_triangle(out_.indices, a, b, c);
  }

 private:
  ItemMesh& out_;
  std::uint32_t color_;
  std::vector<Vec2>* offsets_;
};

// The most points or vertices a per-thread scratch list keeps between items (three times as
// many indices): the pool's threads live as long as the process, so what their scratch keeps
// stays resident beside the drawing; items larger than this grow a scratch of their own.
constexpr std::size_t scratch_kept_points = 4096;

// Per-thread lists the fills and the uncoloured strokes are tessellated into; each result is
// then copied out at its exact size, so the prepared geometry carries no spare capacity (a
// reserve per item dwarfs the few vertices of most items of a large drawing).
struct BuffersScratch {
  TriangleBuffers buffers;
  std::vector<Vec2> offsets;
  // Goes by capacity because clear() empties a list but keeps its memory. One list over its limit
  // is enough; for the indices that is 3 · 4096 = 12,288.
  bool is_large() const {
    return buffers.positions.capacity() > scratch_kept_points ||
           buffers.indices.capacity() > 3 * scratch_kept_points || offsets.capacity() > scratch_kept_points;
  }
};

// This thread's scratch, emptied; a scratch grown large by one item is dropped for a new one.
BuffersScratch& buffers_scratch() {
  thread_local std::unique_ptr<BuffersScratch> scratch;
  // Checked on the next use, not after the last one, so a large scratch stays until this thread
  // asks again. Every caller on the thread gets the same object: a second call empties what the
  // first was given.
  if (!scratch || scratch->is_large()) scratch = std::make_unique<BuffersScratch>();
  scratch->buffers.positions.clear();
  scratch->buffers.indices.clear();
  scratch->offsets.clear();
  return *scratch;
}

// Copies where a move would hand the scratch's buffers away and make the thread's next item grow
// its lists from nothing.
TriangleBuffers exact_copy(const TriangleBuffers& buffers) {
  TriangleBuffers out;
  out.positions.assign(buffers.positions.begin(), buffers.positions.end());
  out.indices.assign(buffers.indices.begin(), buffers.indices.end());
  return out;
}

// Per-thread lists the solid screen strokes are tessellated into; each result is then copied
// out at its exact size, so the prepared meshes carry no spare capacity.
struct StrokeScratch {
  tess::Path path;
  ItemMesh mesh;
  std::vector<Vec2> offsets;
  bool is_large() const {
    return path.points.capacity() > scratch_kept_points || mesh.vertices.capacity() > scratch_kept_points ||
           mesh.indices.capacity() > 3 * scratch_kept_points || offsets.capacity() > scratch_kept_points;
  }
};

// The sub-paths of a screen stroke: origin + ratio·p per point. False when a polyline has no
// points, which fails the whole stroke.
bool build_polyline_path(tess::PathBuilder& builder, const StrokeOutlinePool& pool, const OutlineRange& range,
                         float ratio, Vec2 origin) {
  bool built = true;
  for_each_outline(pool, range, [&](std::span<const Vec2> points, bool closed) {
    if (!built) return;
    // points[0] is read below, so an empty outline has to be caught first. The walk itself is not
    // stopped; the test of `built` skips the outlines that remain.
    if (points.empty()) {
      built = false;
      return;
    }
    auto map = [&](Vec2 p) {
      // With a view scale of 3 and a detail scale of 2 the ratio is 1.5, so for the origin (100,
      // 50) the point (4, 2) lands at (106, 53).
      return tess::Point{origin[0] + ratio * p[0], origin[1] + ratio * p[1]};
    };
    builder.begin(map(points[0]));
    for (std::size_t i = 1; i < points.size(); ++i) builder.line_to(map(points[i]));
    builder.end(closed);
  });
  return built;
}

// Null when an outline is empty, the tessellator fails or no triangle comes out. `offsets` is
// written only on success, unlike in stroke_with, so a null result leaves the caller's list
// untouched.
SharedItemMesh solid_screen_stroke(const StrokeOutlinePool& pool, const OutlineRange& range, float width,
                                   float ratio, Vec2 origin, std::uint32_t color,
                                   std::vector<Vec2>* offsets) {
  thread_local std::unique_ptr<StrokeScratch> scratch;
  if (!scratch || scratch->is_large()) scratch = std::make_unique<StrokeScratch>();
  tess::PathBuilder builder(std::move(scratch->path));
  const bool built = build_polyline_path(builder, pool, range, ratio, origin);
  // Taken back before `built` is tested: the path was moved into the builder, and returning first
  // would lose its memory for the next item.
  scratch->path = builder.build();
  if (!built) return nullptr;
  // The sink derives each index from the size of the list, so vertices left from the previous item
  // would shift the indices and end up in this mesh.
  scratch->mesh.vertices.clear();
  scratch->mesh.indices.clear();
  scratch->offsets.clear();
  SolidMeshStrokeSink sink(scratch->mesh, color, offsets ? &scratch->offsets : nullptr);
  if (!tess::stroke_path(scratch->path, stroke_options(width), sink).ok()) return nullptr;
  if (scratch->mesh.indices.empty()) return nullptr;
  auto mesh = std::make_shared<ItemMesh>();
  mesh->vertices.assign(scratch->mesh.vertices.begin(), scratch->mesh.vertices.end());
  mesh->indices.assign(scratch->mesh.indices.begin(), scratch->mesh.indices.end());
  if (offsets) offsets->assign(scratch->offsets.begin(), scratch->offsets.end());
  return mesh;
}

// All elements become sub-paths of one path, so the fill rule works across them: under even-odd, a
// circle inside a square is a hole, not a second filled shape.
std::optional<TriangleBuffers> fill_with(std::span<const NativeGeometry> geometry, FillRule rule,
                                         const AxisMap2d& t) {
  tess::PathBuilder builder;
  bool any = false;
  zm::for_each_drawn_geometry(geometry, [&](const NativeGeometry& element) {
    const std::vector<Vec2> points = flatten_curve_items(element, t);
    if (points.size() <= 2) return;
    builder.begin({points[0][0], points[0][1]});
    for (std::size_t i = 1; i < points.size(); ++i) builder.line_to({points[i][0], points[i][1]});
    // Closed even when the element is open, so that its last point joins the first and bounds an
    // area.
    builder.end(true);
    any = true;
  });
  if (!any) return std::nullopt;
  BuffersScratch& scratch = buffers_scratch();
  BuffersFillSink sink(scratch.buffers);
  if (!tess::fill_path(builder.build(), fill_options(rule), sink).ok()) return std::nullopt;
  return exact_copy(scratch.buffers);
}

// Adds to the end of `offsets` and does not empty it, so the list must come in empty for its
// entries to line up with the returned positions.
std::optional<TriangleBuffers> stroke_with(const tess::Path& path, float width,
                                           std::vector<Vec2>* offsets) {
  BuffersScratch& scratch = buffers_scratch();
  BuffersStrokeSink sink(scratch.buffers, offsets ? &scratch.offsets : nullptr);
  const bool stroked = tess::stroke_path(path, stroke_options(width), sink).ok();
  // The offsets of the vertices written so far are the caller's even when the stroke fails.
  if (offsets) offsets->insert(offsets->end(), scratch.offsets.begin(), scratch.offsets.end());
  if (!stroked) return std::nullopt;
  return exact_copy(scratch.buffers);
}

}  // namespace

std::optional<TriangleBuffers> build_fill_path(std::span<const NativeGeometry> geometry,
                                               FillRule rule, const AxisMap2d& t) {
  return fill_with(geometry, rule, t);
}

std::optional<TriangleBuffers> tessellate_detail_stroke(std::span<const NativeGeometry> geometry,
                                                        float width, const AxisMap2d& t) {
  tess::PathBuilder builder;
  bool any = false;
  zm::for_each_drawn_geometry(geometry, [&](const NativeGeometry& element) {
    const std::optional<StrokePolyline> polyline = flatten_to_polyline(element, t);
    if (!polyline) return;
    const auto& p = polyline->points;
    // Reads the first point untested, relying on flatten_to_polyline to give no polyline at all
    // where it has no points.
    builder.begin({p[0][0], p[0][1]});
    for (std::size_t i = 1; i < p.size(); ++i) builder.line_to({p[i][0], p[i][1]});
    builder.end(polyline->closed);
    any = true;
  });
  if (!any) return std::nullopt;
  return stroke_with(builder.build(), width, nullptr);
}

// A stroke that succeeds without producing triangles still gives a result here, with empty
// indices; build_screen_stroke_mesh tests for that itself.
std::optional<TriangleBuffers> tessellate_polyline_stroke(const StrokeOutlinePool& pool, const OutlineRange& range,
                                                          float width, float ratio, Vec2 origin,
                                                          std::vector<Vec2>* offsets) {
  tess::PathBuilder builder;
  if (!build_polyline_path(builder, pool, range, ratio, origin)) return std::nullopt;
  return stroke_with(builder.build(), width, offsets);
}

// append_outline notes where `range` starts only while its run count is 0 and afterwards just
// counts up. An item's outlines must therefore go in one after another, with nothing else added to
// the pool in between.
void append_stroke_outlines(const DrawingItem& item, const AxisMap2d& detail, StrokeOutlinePool& pool,
                            OutlineRange& range) {
  zm::for_each_drawn_geometry(item.geometry, [&](const NativeGeometry& element) {
    if (auto polyline = flatten_to_polyline(element, detail)) {
      append_outline(pool, range, polyline->points, polyline->closed);
    }
  });
}

SharedItemMesh build_screen_stroke_mesh(const DrawingItem& item, const VectorItemGeometry& geometry,
                                        const StrokeOutlinePool& outlines, std::vector<Vec2>& offsets,
                                        float scale, float ratio, Vec2 origin, double centre_x,
                                        double centre_y, float detail_scale) {
  // Emptied before the first return, so an item without a stroke does not keep the offsets of an
  // earlier view.
  offsets.clear();
  if (!item.style.stroke) return nullptr;
  const zm::Paint& paint = *item.style.stroke;
  float width = 0;
  std::vector<Vec2>* collect = nullptr;
  const std::optional<std::uint32_t> solid = solid_paint_colour(paint);
  if (item.style.stroke_width) {
    const float w = *item.style.stroke_width;
    // At scale 2 a width of 3 becomes 6, and 0.5 becomes 1.0 and is raised to 1.4. A width of zero
    // or less passes through as it is and is not turned into a hairline.
    width = w > 0 ? std::max(w * scale, hairline_width) : w;
  } else {
    width = hairline_width;
    // Only solid hairlines collect offsets; their width stays the same at every scale.
    if (solid) collect = &offsets;
  }
  const StrokeOutlinePool* pool = &outlines;
  // A copy, so resetting it below does not touch the range stored with the prepared geometry.
  OutlineRange range = geometry.stroke_outlines;
  if (outlines.points_released && range.run_count > 0) {
    // The outlines as they were made, from the item's geometry at the detail scale.
    thread_local StrokeOutlinePool flattened;
    // clear() alone would keep the memory of one large item for as long as the thread lives.
    if (flattened.points.capacity() > scratch_kept_points) flattened = {};
    flattened.points.clear();
    flattened.runs.clear();
    // Without the reset, append_outline would keep the start in the shared pool and add the new
    // outlines to the old count.
    range = {};
    append_stroke_outlines(item, AxisMap2d::detail({centre_x, centre_y}, detail_scale), flattened, range);
    pool = &flattened;
  }
  if (solid) {
    return solid_screen_stroke(*pool, range, width, ratio, origin,
                               scale_color_alpha(*solid, item.style.stroke_opacity), collect);
  }
  // The paint is not solid here, so `collect` is null and `offsets` stays empty.
  std::optional<TriangleBuffers> buffers = tessellate_polyline_stroke(*pool, range, width, ratio, origin, collect);
  if (!buffers || buffers->indices.empty()) {
    offsets.clear();
    return nullptr;
  }
  // The positions are already on screen, so the colouring gets the map with the same origin, scale
  // and centre to relate them to the drawing.
  const AxisMap2d screen = AxisMap2d::screen({origin[0], origin[1]}, scale, {centre_x, centre_y});
  return std::make_shared<ItemMesh>(
      colour_buffers(*buffers, paint, screen, item.style.stroke_opacity, stroke_split_length));
}

void paint_item_stroke_shapes(const DrawingItem& item, const VectorItemMeshes& meshes,
                              const AxisMap2d& view, StrokePainter& painter) {
  const zm::PaintStyle& style = item.style;
  if (!style.stroke) return;
  // An absent width means a hairline, but a width of zero or less draws nothing. Written as a
  // negated comparison, the test also catches NaN, as does the one for opacity.
  if (style.stroke_width && !(*style.stroke_width > 0)) return;
  if (!(style.stroke_opacity > 0)) return;
  // The same width rule as in build_screen_stroke_mesh, so an item looks equally thick as a mesh
  // and as painter shapes.
  const float s = static_cast<float>(view.scale());
  const float width =
      style.stroke_width ? std::max(*style.stroke_width * s, hairline_width) : hairline_width;
  const bool clipped = item.clip && !item.clip->empty();
  // A clipped item without its mesh draws nothing: the shapes further down know no clip and would
  // spill over it. A clip that is present but empty counts as none.
  if (clipped) {
    if (meshes.clipped_stroke) painter.add_mesh(meshes.clipped_stroke);
    return;
  }
  if (meshes.screen_stroke) {
    painter.add_mesh(meshes.screen_stroke);
    return;
  }
  if (const auto* gradient = std::get_if<std::shared_ptr<const zm::GradientPaint>>(&*style.stroke)) {
    if (!*gradient) return;
    zm::for_each_drawn_geometry(item.geometry, [&](const NativeGeometry& element) {
      const std::vector<Vec2> points = flatten_curve_items(element, view);
      for (std::size_t i = 1; i < points.size(); ++i) {
        // Each segment gets one flat colour, taken at its middle: between (0, 0) and (10, 4) that
        // is (5, 2), mapped back to world coordinates, where the gradient is evaluated.
        const Vec2 mid{(points[i - 1][0] + points[i][0]) * 0.5f,
                       (points[i - 1][1] + points[i][1]) * 0.5f};
        const WorldPoint w = view.unmap(mid);
        const std::uint32_t color =
            scale_color_alpha(gradient_color_at(**gradient, w.x, w.y), style.stroke_opacity);
        painter.add_line_segment(points[i - 1], points[i], color, width);
      }
    });
    return;
  }
  // Gradients have returned by now; the unchecked read relies on every other paint having a solid
  // colour.
  const std::uint32_t color = scale_color_alpha(*solid_paint_colour(*style.stroke), style.stroke_opacity);
  zm::for_each_drawn_geometry(item.geometry, [&](const NativeGeometry& element) {
    const auto* path = std::get_if<zm::Path>(&element);
    if (!path) {
      painter.add_polyline(flatten_curve_items(element, view), is_closed_outline(element), color,
                           width);
      return;
    }
    // The pen position. Segments store only where they end, so each branch must move it on or the
    // next segment would start in the wrong place.
    WorldPoint current = path->start;
    for (const zm::BezierSegment& segment : path->segments) {
      if (const auto* line = std::get_if<zm::LineTo>(&segment)) {
        painter.add_line_segment(view.map_rounded(current), view.map_rounded(line->end), color, width);
        current = line->end;
      } else if (const auto* quad = std::get_if<zm::QuadraticTo>(&segment)) {
        painter.add_quadratic_bezier(view.map_rounded(current), view.map_rounded(quad->control), view.map_rounded(quad->end),
                                     color, width);
        current = quad->end;
      } else if (const auto* cubic = std::get_if<zm::CubicTo>(&segment)) {
        painter.add_cubic_bezier(view.map_rounded(current), view.map_rounded(cubic->control1),
                                 view.map_rounded(cubic->control2), view.map_rounded(cubic->end), color, width);
        current = cubic->end;
      } else if (const auto* arc = std::get_if<zm::ArcTo>(&segment)) {
        // The arc alone, flattened by the path rules: its start point, then its own points.
        zm::Path alone{{segment}, current, false};
        // The one-segment path starts at the pen position, because an arc's shape depends on where
        // it begins.
        painter.add_polyline(flatten_curve_items(NativeGeometry{alone}, view), false, color, width);
        current = arc->end;
      }
    }
    // Segments are painted one by one, so the edge from the last end back to the start has to be
    // added separately.
    if (path->closed) painter.add_line_segment(view.map_rounded(current), view.map_rounded(path->start), color, width);
  });
}

}  // namespace korvaine::view_2d
