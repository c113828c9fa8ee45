/*
 * Shapes become triangles here by several routes: fills under a winding rule, strokes in detail
 * space, and screen strokes built from flattened outlines kept in a shared pool. Most checks
 * measure the area of the result, which reveals gaps, overlaps and wrong widths without fixing the
 * triangulation. Screen strokes go through one helper that builds each mesh twice, from held and
 * from released outline points, and requires identical results. The last test follows a stroke to
 * a painter, where a ready mesh takes precedence over shapes drawn directly.
 */
#include "apps/korvaine/src/view_2d/tessellate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "apps/korvaine/src/view_2d/clip.h"
#include "apps/korvaine/src/view_2d/paint.h"
#include "tests/apps/korvaine/src/view_2d/vector_test_util.h"

namespace korvaine::view_2d {
namespace {

using namespace testing;

const AxisMap2d unit_detail = AxisMap2d::detail({0, 0}, 1);

TEST(BuildFillPath, lines_and_degenerate_curves_never_fill) {
  EXPECT_FALSE(build_fill_path(std::vector<zm::NativeGeometry>{zm::Line{{0, 0}, {10, 10}}}, FillRule::NonZero, unit_detail));
  EXPECT_FALSE(build_fill_path(std::vector<zm::NativeGeometry>{}, FillRule::NonZero, unit_detail));
  // A line beside a fillable shape adds nothing and does not make the fill fail: the area stays
  // that of the 10 by 10 square.
  const auto fill = build_fill_path(std::vector<zm::NativeGeometry>{zm::Line{{0, 0}, {10, 10}}, square(0, 0, 10)}, FillRule::NonZero,
                                    unit_detail);
  ASSERT_TRUE(fill);
  EXPECT_NEAR(area_of(*fill), 100, 1e-6);
}

TEST(BuildFillPath, even_odd_leaves_an_overlap_empty_and_nonzero_fills_it) {
  // The squares of 400 each overlap in a 10 by 10 corner. Nonzero counts that corner once, 400 +
  // 400 - 100 = 700; even-odd leaves it out of both, 800 - 200 = 600.
  const std::vector<zm::NativeGeometry> two = {square(0, 0, 20), square(10, 10, 20)};
  struct Case {
    FillRule rule;
    double area;
  } cases[] = {{FillRule::NonZero, 700}, {FillRule::EvenOdd, 600}};
  for (const Case& c : cases) {
    const auto fill = build_fill_path(two, c.rule, AxisMap2d::view({0, 0}, {0, 0}, 1, {0, 0}));
    ASSERT_TRUE(fill);
    EXPECT_NEAR(area_of(*fill), c.area, 1e-6) << static_cast<int>(c.rule);
  }
}

TEST(TessellateDetailStroke, repeated_closing_point_makes_no_spike) {
  // The outline is flagged closed and also ends on its first point, so the closing segment has
  // length zero and no direction to build a join from.
  const zm::NativeGeometry closed_with_repeat =
      zm::Polyline{{{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}, {}, true};
  const auto stroke = tessellate_detail_stroke(std::vector<zm::NativeGeometry>{closed_with_repeat}, 2, unit_detail);
  ASSERT_TRUE(stroke);
  // A width of 2 reaches 1 to each side of the outline: an outer square of 12 less an inner one of
  // 8 leaves 80.
  EXPECT_NEAR(area_of(*stroke), 12 * 12 - 8 * 8, 1e-4);
  for (const Vec2& p : stroke->positions) {
    // Detail space has y pointing the other way, so the square's centre is (5, -5). The larger of
    // the two axis distances from it is at most 6 inside the outer square, and a spike at the
    // repeated corner would exceed that.
    EXPECT_LE(std::max(std::fabs(p[0] - 5), std::fabs(p[1] + 5)), 6 + 1e-4);  // within the outer square
  }
}

// The prepared geometry of a large drawing is mostly small items: every tessellation result is
// held at its exact size, whatever the tessellator wrote on the way.
// tessellate_polyline_stroke of the given outlines, put in a pool of their own.
std::optional<TriangleBuffers> stroke_of_polylines(const std::vector<StrokePolyline>& polylines, float width,
                                                   float ratio, Vec2 origin, std::vector<Vec2>* offsets) {
  // The pool can end with this call because the returned buffers own their positions and indices.
  // The range grows with each append and means nothing without this pool.
  StrokeOutlinePool pool;
  OutlineRange range;
  for (const StrokePolyline& p : polylines) append_outline(pool, range, p.points, p.closed);
  return tessellate_polyline_stroke(pool, range, width, ratio, origin, offsets);
}

TEST(TriangleBuffers, results_carry_no_spare_capacity) {
  const std::vector<zm::NativeGeometry> shapes = {square(0, 0, 10), circle(30, 4, 12)};
  std::vector<Vec2> offsets;
  const auto fill = build_fill_path(shapes, FillRule::NonZero, unit_detail);
  ASSERT_TRUE(fill);
  const Clip clip = build_clip({zm::SvgClipPath{{circle(2, 3, 6)}, false}}, unit_detail);
  ASSERT_TRUE(clip);
  const struct {
    const char* name;
    std::optional<TriangleBuffers> buffers;
  } cases[] = {
      {"fill", fill},
      {"detail stroke", tessellate_detail_stroke(shapes, 2, unit_detail)},
      {"polyline stroke",
       stroke_of_polylines({*flatten_to_polyline(shapes[1], unit_detail)}, 1.4f, 2, {5, 5}, &offsets)},
      {"clipped fill", clip_triangle_buffers(*fill, *clip)},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.buffers) << c.name;
    EXPECT_FALSE(c.buffers->indices.empty()) << c.name;
    EXPECT_EQ(c.buffers->positions.capacity(), c.buffers->positions.size()) << c.name;
    EXPECT_EQ(c.buffers->indices.capacity(), c.buffers->indices.size()) << c.name;
  }
  // Entry 2 is the polyline stroke, the one case that fills offsets, so a case inserted before it
  // would shift this index.
  EXPECT_EQ(offsets.size(), cases[2].buffers->positions.size());
}

TEST(TessellatePolylineStroke, an_empty_polyline_fails_the_stroke) {
  // The first outline is valid on its own; one empty outline makes the whole stroke fail instead
  // of being skipped.
  EXPECT_FALSE(stroke_of_polylines({{{{0, 0}, {1, 0}}, false}, {{}, false}}, 2, 1, {0, 0}, nullptr));
}

// A missing width means a hairline, drawn 1.4 px wide at any scale. It differs from a width of 0,
// which draws nothing.
zm::DrawingItem stroked_line(std::optional<float> width, zm::Paint paint) {
  zm::PaintStyle style;
  style.stroke = paint;
  style.stroke_width = width;
  return zm::new_drawing_item("line", {zm::Line{{0, 0}, {10, 0}}}, style);
}

// An item's stroke outlines at detail scale d, in a pool of their own.
struct ItemOutlines {
  // The outline ranges in geometry refer to this pool, so the two must stay together.
  StrokeOutlinePool pool;
  VectorItemGeometry geometry;
  // Must be the scale the outlines were flattened at: when the points are released, the builder
  // flattens the item again at this scale, and another value would give different vertices.
  float d = 1;
};
ItemOutlines polylines_of(const zm::DrawingItem& item, float d) {
  ItemOutlines o;
  o.d = d;
  for (const auto& e : item.geometry) {
    // Every element of the item has to flatten to a polyline, since the result is dereferenced
    // directly.
    const StrokePolyline p = *flatten_to_polyline(e, AxisMap2d::detail({0, 0}, d));
    append_outline(o.pool, o.geometry.stroke_outlines, p.points, p.closed);
  }
  return o;
}

// The item's screen stroke from its pooled outlines; made again from a pool whose points are
// released (the item's geometry flattened anew), it must be the same mesh with the same offsets.
SharedItemMesh screen_stroke_of(const zm::DrawingItem& item, const ItemOutlines& o, std::vector<Vec2>& offsets,
                                float scale, float ratio, Vec2 origin) {
  SharedItemMesh held = build_screen_stroke_mesh(item, o.geometry, o.pool, offsets, scale, ratio, origin, 0, 0, o.d);
  // Release works on a copy, so the caller's pool keeps its points and can be used again.
  StrokeOutlinePool released = o.pool;
  release_outline_points(released);
  std::vector<Vec2> again_offsets;
  const SharedItemMesh again =
      build_screen_stroke_mesh(item, o.geometry, released, again_offsets, scale, ratio, origin, 0, 0, o.d);
  // Two null results agree as well, which lets this helper serve items that draw nothing.
  EXPECT_EQ(held == nullptr, again == nullptr);
  if (held && again) {
    EXPECT_EQ(held->indices, again->indices);
    EXPECT_EQ(held->vertices.size(), again->vertices.size());
    // The size test comes first because memcmp would otherwise read past the shorter list.
    // Comparing bytes demands bit-identical floats, not merely close ones.
    EXPECT_TRUE(held->vertices.size() == again->vertices.size() &&
                std::memcmp(held->vertices.data(), again->vertices.data(), held->vertices.size() * sizeof(MeshVertex)) == 0);
  }
  EXPECT_EQ(offsets, again_offsets);
  return held;
}

TEST(ScreenStroke, widths_below_1_4_px_are_raised_to_it) {
  struct Case {
    std::optional<float> width;
    float scale;
    // Width times scale, but at least 1.4: 0.5 at scale 2 is 1 px and is raised, 0.5 at scale 4 is
    // 2 px and stays. The stroke's ends add no area, so area divided by length on screen is the
    // width.
    double expected_px;
  } cases[] = {{0.5f, 2, 1.4}, {0.5f, 4, 2.0}, {std::nullopt, 10, 1.4}, {3.0f, 1, 3.0}};
  for (const Case& c : cases) {
    const zm::DrawingItem item = stroked_line(c.width, solid(red));
    std::vector<Vec2> offsets;
    const SharedItemMesh mesh = screen_stroke_of(item, polylines_of(item, c.scale), offsets, c.scale, 1, {0, 0});
    ASSERT_TRUE(mesh);
    // The line is 10 world units: 10·s px long on screen.
    EXPECT_NEAR(area_of(*mesh) / (10 * c.scale), c.expected_px, 1e-5) << c.scale;
  }
}

TEST(ScreenStroke, solid_hairlines_get_one_offset_per_vertex_and_gradients_none) {
  const zm::DrawingItem item = stroked_line(std::nullopt, solid(red));
  std::vector<Vec2> offsets = {{9, 9}};  // stale content is replaced
  const SharedItemMesh mesh =
      screen_stroke_of(item, polylines_of(item, 1), offsets, 1, 1, {0, 0});
  ASSERT_TRUE(mesh);
  ASSERT_EQ(offsets.size(), mesh->vertices.size());
  // Each vertex lies half the hairline width, 1.4 / 2, away from the centre line.
  for (const Vec2& o : offsets) EXPECT_NEAR(std::hypot(o[0], o[1]), 0.7, 1e-6);

  auto gradient = std::make_shared<zm::GradientPaint>();
  gradient->stops = {{0, 1, {255, 0, 0}}, {1, 1, {0, 0, 255}}};
  gradient->geometry = {0, 0, 10, 0, 0};
  const zm::DrawingItem graded = stroked_line(std::nullopt, gradient);
  // The vector still holds the solid hairline's offsets, so finding it empty afterwards proves
  // that a gradient stroke clears it.
  const SharedItemMesh graded_mesh =
      screen_stroke_of(graded, polylines_of(graded, 1), offsets, 1, 1, {0, 0});
  ASSERT_TRUE(graded_mesh);
  EXPECT_TRUE(offsets.empty());
}

// Solid strokes are written straight into the mesh layout: the same mesh and offsets as
// colouring the tessellated polyline stroke.
TEST(ScreenStroke, solid_strokes_equal_the_coloured_polyline_stroke) {
  struct Case {
    const char* name;
    std::optional<float> width;
    zm::NativeGeometry geometry;
    float opacity;
  } cases[] = {
      {"hairline circle", std::nullopt, circle(3, 4, 20), 1},
      {"wide polyline", 0.75f, square(0, 0, 10), 0.5f},
      {"wide arc", 2.0f, zm::Arc{{0, 0}, 5, 10, 200}, 0.3f},
  };
  const float scale = 2.5f, ratio = 1.25f;
  const Vec2 origin{40, 30};
  for (const Case& c : cases) {
    // Alpha 0xc0 is in the top byte, so the colour is translucent and opacity has to be applied
    // through un- and re-premultiplying, with the same rounding on both routes.
    zm::DrawingItem item = stroked_line(c.width, solid(0xc0406080u));
    // A second, open outline makes the stroke join several pieces in one mesh, so index shifts are
    // compared too.
    item.geometry = {c.geometry, zm::Line{{-3, -3}, {7, 1}}};
    item.style.stroke_opacity = c.opacity;
    // Outlines are flattened at detail scale 2.5 / 1.25 = 2, and the ratio of 1.25 carries them on
    // to screen scale 2.5.
    const ItemOutlines g = polylines_of(item, scale / ratio);
    std::vector<Vec2> offsets;
    const SharedItemMesh mesh = screen_stroke_of(item, g, offsets, scale, ratio, origin);
    ASSERT_TRUE(mesh) << c.name;

    // The widths come out as 1.4 for the hairline, 0.75 · 2.5 = 1.875 and 2 · 2.5 = 5 px.
    const float width = c.width ? std::max(*c.width * scale, 1.4f) : 1.4f;
    // Stays empty for a stroke with a width of its own, so the comparison below also requires that
    // such strokes return no offsets.
    std::vector<Vec2> expected_offsets;
    const auto buffers = tessellate_polyline_stroke(g.pool, g.geometry.stroke_outlines, width, ratio, origin,
                                                    c.width ? nullptr : &expected_offsets);
    ASSERT_TRUE(buffers) << c.name;
    const ItemMesh expected = colour_buffers(*buffers, item.style.stroke.value(),
                                             AxisMap2d::screen({origin[0], origin[1]}, scale, {0, 0}),
                                             c.opacity, stroke_split_length);
    // Stops the test on a mismatch, since the byte comparison below reads the expected number of
    // vertices from both meshes.
    ASSERT_EQ(mesh->vertices.size(), expected.vertices.size()) << c.name;
    EXPECT_EQ(std::memcmp(mesh->vertices.data(), expected.vertices.data(),
                          expected.vertices.size() * sizeof(MeshVertex)),
              0)
        << c.name;
    EXPECT_EQ(mesh->indices, expected.indices) << c.name;
    EXPECT_EQ(offsets, expected_offsets) << c.name;
    EXPECT_EQ(offsets.capacity(), offsets.size()) << c.name;
  }
}

TEST(ScreenStroke, no_stroke_paint_or_no_width_draws_nothing) {
  // An explicit width of 0 is not raised to the 1.4 px minimum.
  zm::DrawingItem item = stroked_line(0.0f, solid(red));
  std::vector<Vec2> offsets;
  EXPECT_FALSE(screen_stroke_of(item, polylines_of(item, 1), offsets, 1, 1, {0, 0}));
  item.style.stroke.reset();
  EXPECT_FALSE(screen_stroke_of(item, polylines_of(item, 1), offsets, 1, 1, {0, 0}));
}

// Keeps what each call passed so that a test can tell which kind of shape was chosen. Widths
// collect from every shape except meshes, in call order, while colours come from line segments
// alone; the two lists therefore do not line up by index.
class RecordingPainter : public StrokePainter {
 public:
  void add_mesh(const SharedItemMesh& mesh) override { meshes.push_back(mesh); }
  void add_line_segment(Vec2 a, Vec2 b, std::uint32_t color, float width) override {
    segments.push_back({a, b});
    colors.push_back(color);
    widths.push_back(width);
  }
  void add_quadratic_bezier(Vec2, Vec2, Vec2, std::uint32_t, float width) override {
    ++quadratics;
    widths.push_back(width);
  }
  void add_cubic_bezier(Vec2, Vec2, Vec2, Vec2, std::uint32_t, float width) override {
    ++cubics;
    widths.push_back(width);
  }
  void add_polyline(const std::vector<Vec2>& points, bool, std::uint32_t, float width) override {
    // Only the point count is kept, enough to tell that a polyline was drawn.
    polylines.push_back(points.size());
    widths.push_back(width);
  }
  std::vector<SharedItemMesh> meshes;
  std::vector<std::array<Vec2, 2>> segments;
  std::vector<std::uint32_t> colors;
  std::vector<float> widths;
  std::vector<std::size_t> polylines;
  int quadratics = 0, cubics = 0;
};

TEST(PaintItemStrokeShapes, meshes_first_then_the_painters_own_shapes) {
  const AxisMap2d view = AxisMap2d::view({0, 0}, {0, 0}, 2, {0, 0});
  // A screen-stroke mesh is used as it is.
  zm::DrawingItem item = stroked_line(1.0f, solid(red));
  VectorItemMeshes meshes;
  // An empty mesh is enough, because the painter is handed the mesh without its contents
  // mattering.
  meshes.screen_stroke = std::make_shared<ItemMesh>();
  RecordingPainter with_mesh;
  paint_item_stroke_shapes(item, meshes, view, with_mesh);
  EXPECT_EQ(with_mesh.meshes.size(), 1u);

  // Without meshes, a solid path draws lines and curves with its own shapes at max(w·s, 1.4).
  zm::PaintStyle style;
  style.stroke = solid(red);
  // At view scale 2 this is 1 px, so every shape drawn below must be raised to 1.4.
  style.stroke_width = 0.5f;
  style.stroke_opacity = 0.5f;
  const zm::DrawingItem path_item = zm::new_drawing_item(
      "path",
      {zm::Path{{zm::LineTo{{10, 0}}, zm::QuadraticTo{{10, 10}, {0, 10}}, zm::CubicTo{{0, 5}, {1, 5}, {0, 0}}},
                {0, 0}, false},
       circle(0, 0, 5)},
      style);
  RecordingPainter own;
  paint_item_stroke_shapes(path_item, {}, view, own);
  ASSERT_EQ(own.segments.size(), 1u);
  // The line's end (10, 0) is scaled by the view to (20, 0) before the painter sees it.
  EXPECT_EQ(own.segments[0][1], (Vec2{20, 0}));
  // Opaque red at opacity 0.5 is premultiplied: alpha 128 in the top byte and red 128 in the
  // lowest.
  EXPECT_EQ(own.colors[0], 0x80000080u);
  EXPECT_EQ(own.quadratics, 1);
  EXPECT_EQ(own.cubics, 1);
  // The circle arrives as a flattened polyline, not as curves.
  ASSERT_EQ(own.polylines.size(), 1u);
  for (float w : own.widths) EXPECT_FLOAT_EQ(w, 1.4f);

  // A clipped item without a clipped-stroke mesh draws nothing; so does opacity 0.
  zm::DrawingItem clipped = item;
  clipped.clip = std::make_shared<const std::vector<zm::SvgClipPath>>(
      std::vector<zm::SvgClipPath>{{{square(0, 0, 1)}, false}});
  // Shared by both calls, so a shape from either would show in the final check.
  RecordingPainter none;
  // Without the clipped mesh there is no fallback to the painter's own shapes, which would ignore
  // the clip.
  paint_item_stroke_shapes(clipped, {}, view, none);
  item.style.stroke_opacity = 0;
  // These meshes do hold a screen stroke, yet zero opacity stops it from being passed on.
  paint_item_stroke_shapes(item, meshes, view, none);
  EXPECT_TRUE(none.meshes.empty() && none.segments.empty() && none.polylines.empty());
}

}  // namespace
}  // namespace korvaine::view_2d
