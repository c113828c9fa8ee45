/*
 * Tests the build of a vector drawing in its stages: items become geometry at a quantised detail
 * scale, the geometry becomes screen meshes for a view, and the meshes can be combined into one. A
 * PreparedVectorDrawing carries the result of one build_vector_geometry call into the next, so
 * tests that call it repeatedly check what is kept, moved or rebuilt. Others compare two routes to
 * the same result, such as serial against parallel or glyph runs against plain paths. Expected
 * outlines and fills have to be made at the stored detail scale, not at the view scale.
 */
#include "apps/korvaine/src/view_2d/geometry_build.h"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cmath>
#include <cstring>

#include "apps/korvaine/src/view_2d/flatten.h"
#include "apps/korvaine/src/view_2d/paint.h"
#include "apps/korvaine/src/view_2d/tessellate.h"
#include "libs/geometry2d/glyph_run.h"
#include "tests/apps/korvaine/src/view_2d/vector_test_util.h"

namespace korvaine::view_2d {
namespace {

using namespace testing;

// The result is the smallest power of 1.25 at or above the scale: 3 lies between 1.25^4 = 2.44 and
// 1.25^5 = 3.05, so it gives the latter. Zero, negative and NaN scales get 1.25^−391, about
// 1.28e-38. One power lower would fall below the smallest normal float, about 1.18e-38.
TEST(QuantiseDetailScale, powers_of_1_25_not_below_the_scale) {
  struct Case {
    float scale;
    float expected;
  } cases[] = {
      {1.0f, 1.0f},
      {1.1f, 1.25f},
      {0.5f, std::pow(1.25f, -3.0f)},
      {3.0f, 3.0517578125f},
      {0.0f, std::pow(1.25f, -391.0f)},
      {-2.0f, std::pow(1.25f, -391.0f)},
      {NAN, std::pow(1.25f, -391.0f)},
  };
  for (const Case& c : cases) EXPECT_EQ(quantise_detail_scale(c.scale), c.expected) << c.scale;
  EXPECT_NEAR(quantise_detail_scale(0.5f), 0.512f, 1e-6);
  EXPECT_NEAR(quantise_detail_scale(0.0f), 1.2829e-38f, 1e-41);
}

// An empty stroke_width makes the stroke a hairline and does not remove it. A test that wants no
// stroke has to reset style.stroke.
zm::DrawingItem filled_square(double x, double side, std::optional<float> stroke_width) {
  zm::PaintStyle style;
  style.fill = solid(red);
  style.stroke = solid(zm::rgba_word(0, 0, 0, 255));
  style.stroke_width = stroke_width;
  return zm::new_drawing_item("square", {square(x, 0, side)}, style);
}

TEST(BuildVectorGeometry, refine_alone_makes_geometry_finer) {
  const std::vector<zm::DrawingItem> drawing = {filled_square(0, 10, 1.0f)};
  PreparedVectorDrawing prepared;
  // After the drawing and its state come refine, the view scale, the screen origin in x and y, and
  // the drawing point on which detail space is centred. Scale 1 is itself a power of 1.25, so it
  // becomes the detail scale unchanged.
  build_vector_geometry(drawing, prepared, true, 1, 100, 100, 5, 5);
  ASSERT_TRUE(prepared.detail_scale);
  EXPECT_EQ(*prepared.detail_scale, 1.0f);
  build_vector_geometry(drawing, prepared, false, 3, 100, 100, 5, 5);
  EXPECT_EQ(*prepared.detail_scale, 1.0f);
  ASSERT_TRUE(prepared.item_meshes[0].fill);
  // The coarse geometry is magnified: the 10-unit square covers 30 × 30 px.
  EXPECT_NEAR(area_of(*prepared.item_meshes[0].fill), 900, 1e-2);
  build_vector_geometry(drawing, prepared, true, 3, 100, 100, 5, 5);
  EXPECT_EQ(*prepared.detail_scale, 3.0517578125f);
  EXPECT_NEAR(area_of(*prepared.item_meshes[0].fill), 900, 1e-2);
  // Zooming out never makes it coarser.
  build_vector_geometry(drawing, prepared, true, 1, 100, 100, 5, 5);
  EXPECT_EQ(*prepared.detail_scale, 3.0517578125f);
}

TEST(BuildVectorGeometry, a_count_change_rebuilds_without_refine) {
  std::vector<zm::DrawingItem> drawing = {filled_square(0, 10, 1.0f)};
  PreparedVectorDrawing prepared;
  build_vector_geometry(drawing, prepared, true, 1, 0, 0, 0, 0);
  // This combined mesh covers one item. Once a second item is added its ranges no longer match the
  // drawing, so the rebuild has to drop it.
  prepared.combined = new_vector_mesh(prepared.item_meshes, 1, 0, 0);
  drawing.push_back(filled_square(20, 5, 1.0f));
  // Refine is false, yet one stored geometry cannot serve two items, so the build starts over with
  // a new detail scale. For scale 2 that is 1.25^4, because 1.25^3 = 1.95 is too small.
  build_vector_geometry(drawing, prepared, false, 2, 0, 0, 0, 0);
  EXPECT_EQ(prepared.item_geometry.size(), 2u);
  EXPECT_EQ(prepared.item_meshes.size(), 2u);
  EXPECT_EQ(*prepared.detail_scale, 2.44140625f);  // 1.25^4
  EXPECT_FALSE(prepared.combined);
  ASSERT_TRUE(prepared.item_meshes[1].fill);
  EXPECT_NEAR(area_of(*prepared.item_meshes[1].fill), 100, 1e-2);  // 5 units at scale 2
}

TEST(BuildVectorGeometry, thin_strokes_rebuild_on_zoom_while_linear_strokes_only_move) {
  // Width 1 at scale 1.2 is 1.2 px, raised to 1.4: any zoom rebuilds it. At 2 and 3 px the
  // stroke scales with the geometry and its mesh is only moved.
  struct Case {
    float from, to;
    bool rebuilt;
  } cases[] = {{1.2f, 2.0f, true}, {2.0f, 3.0f, false}};
  for (const Case& c : cases) {
    const std::vector<zm::DrawingItem> drawing = {filled_square(0, 10, 1.0f)};
    PreparedVectorDrawing prepared;
    build_vector_geometry(drawing, prepared, true, c.from, 50, 50, 0, 0);
    const SharedItemMesh before = prepared.item_meshes[0].screen_stroke;
    ASSERT_TRUE(before);
    const SharedItemMesh held = before;  // a paint callback still holds it
    build_vector_geometry(drawing, prepared, false, c.to, 60, 50, 0, 0);
    const SharedItemMesh after = prepared.item_meshes[0].screen_stroke;
    ASSERT_TRUE(after);
    EXPECT_NE(after, before);  // moved copy-on-write or rebuilt: the held mesh stays as it was
    // Area divided by the length of the outline gives the stroke width. Merely moving the 1.4 px
    // mesh of the first case from scale 1.2 to 2 would leave 1.4 · 2 / 1.2 = 2.33 px, well outside
    // the 2% allowed around the right 2 px.
    const double perimeter_px = 40.0 * c.to;
    const double width_px = std::max(1.0 * c.to, 1.4);
    // A moved 1.4-px stroke would be 1.4·to/from px wide; a rebuilt one is exact.
    EXPECT_NEAR(area_of(*after) / perimeter_px, width_px, 0.02 * width_px) << c.from;
    EXPECT_NEAR(area_of(*held), area_of(*before), 1e-9);
    EXPECT_EQ(prepared.view->scale, c.to);
    if (!c.rebuilt) {
      // A moved mesh keeps its vertices in order, each scaled about the old origin and placed at
      // the new one: from scale 2 to 3, an x of 70 becomes 60 + 1.5 · (70 − 50) = 90.
      ASSERT_EQ(after->vertices.size(), before->vertices.size());
      const float ratio = c.to / c.from;
      for (std::size_t i = 0; i < after->vertices.size(); ++i) {
        EXPECT_FLOAT_EQ(after->vertices[i].position[0], 60 + ratio * (before->vertices[i].position[0] - 50));
      }
    }
  }
}

TEST(BuildVectorGeometry, reproject_copies_shared_meshes_and_moves_unique_ones) {
  auto mesh = std::make_shared<ItemMesh>();
  mesh->vertices = {{{10, 20}, {0, 0}, red}};
  SharedItemMesh shared = mesh;
  SharedItemMesh other = shared;
  // The arguments are the old origin, the new origin and the scale ratio: (10, 20) becomes (0 + 2
  // · 0, 0 + 2 · 10) = (0, 20). Three pointers own the mesh here, so the change has to go into a
  // copy.
  reproject_item_mesh(shared, 10, 10, 0, 0, 2);
  EXPECT_EQ(shared->vertices[0].position, (Vec2{0, 20}));
  EXPECT_EQ(other->vertices[0].position, (Vec2{10, 20}));
  // With both other owners gone, shared is the last one and the mesh can change in place, which
  // the unchanged address shows. The call above already gave shared its own copy, so other and
  // mesh still hold the old one.
  other.reset();
  mesh.reset();
  const ItemMesh* address = shared.get();
  reproject_item_mesh(shared, 0, 0, 1, 1, 1);
  EXPECT_EQ(shared.get(), address);
  EXPECT_EQ(shared->vertices[0].position, (Vec2{1, 21}));
}

TEST(BuildVectorGeometry, an_untessellable_clip_hides_only_its_item) {
  zm::DrawingItem clipped = filled_square(0, 10, 0.5f);
  // A line encloses no area, so this clip yields nothing to cut the item with. The item must then
  // vanish rather than be drawn unclipped.
  clipped.clip = std::make_shared<const std::vector<zm::SvgClipPath>>(
      std::vector<zm::SvgClipPath>{{{zm::Line{{0, 0}, {10, 10}}}, false}});
  zm::DrawingItem inside_clip = filled_square(0, 10, 0.5f);
  inside_clip.clip = std::make_shared<const std::vector<zm::SvgClipPath>>(
      std::vector<zm::SvgClipPath>{{{square(0, 0, 5)}, false}});
  const std::vector<zm::DrawingItem> drawing = {clipped, filled_square(20, 10, std::nullopt), inside_clip};
  PreparedVectorDrawing prepared;
  build_vector_geometry(drawing, prepared, true, 1, 0, 0, 0, 0);
  EXPECT_FALSE(prepared.item_geometry[0].fill());
  EXPECT_FALSE(prepared.item_geometry[0].clipped_stroke());
  EXPECT_EQ(prepared.item_geometry[0].stroke_outlines.run_count, 0u);
  EXPECT_TRUE(prepared.item_meshes[1].fill);
  EXPECT_TRUE(prepared.item_meshes[1].screen_stroke);
  EXPECT_EQ(prepared.item_geometry[1].stroke_outlines.run_count, 1u);
  ASSERT_TRUE(prepared.item_meshes[2].fill);
  // At scale 1 the 5 × 5 clip leaves 25 of the fill's 100 square units.
  EXPECT_NEAR(area_of(*prepared.item_meshes[2].fill), 25, 1e-3);
  // The stroke of a clipped item is cut to the clip and comes out as clipped_stroke. An unclipped
  // item keeps its outlines instead and gets a screen_stroke mesh made from them.
  EXPECT_TRUE(prepared.item_meshes[2].clipped_stroke);
  // The clipped item keeps both parts in detail space, in one shared block; the unclipped item
  // and the clipped-away one keep no block at all.
  ASSERT_TRUE(prepared.item_geometry[2].fill() && prepared.item_geometry[2].clipped_stroke());
  EXPECT_EQ(prepared.item_geometry[2].fill()->positions.size(), prepared.item_meshes[2].fill->vertices.size());
  EXPECT_FALSE(prepared.item_geometry[0].triangles);
  EXPECT_FALSE(prepared.item_geometry[1].triangles);
}

TEST(BuildVectorGeometry, parallel_rebuild_equals_a_serial_one) {
  std::vector<zm::DrawingItem> drawing;
  auto shared_clip = std::make_shared<const std::vector<zm::SvgClipPath>>(
      std::vector<zm::SvgClipPath>{{{circle(50, 5, 40)}, false}});
  for (int i = 0; i < 200; ++i) {
    // Every third item has a hairline and the others a 0.3-unit stroke, while every fourth shares
    // one clip. The parallel build thus handles unlike items side by side, some of them reading
    // the same clip.
    drawing.push_back(filled_square(i * 0.7, 3 + i % 5, i % 3 ? std::optional<float>(0.3f) : std::nullopt));
    if (i % 4 == 0) drawing.back().clip = shared_clip;
  }
  auto build = [&](int threads) {
    // The limit holds while this object lives, so it has to stay in scope until the build and the
    // combining are done.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    PreparedVectorDrawing prepared;
    build_vector_geometry(drawing, prepared, true, 4, 300, 200, 50, 5);
    return new_vector_mesh(prepared.item_meshes, 4, 300, 200);
  };
  const CombinedVectorMesh serial = build(1);
  const CombinedVectorMesh parallel = build(8);
  EXPECT_EQ(serial.item_ranges, parallel.item_ranges);
  EXPECT_EQ(serial.mesh->is_compact(), parallel.mesh->is_compact());
  EXPECT_GT(serial.mesh->vertex_count(), 0u);
  // The comparison is of exact bytes, without a tolerance: neither the order of the items nor the
  // arithmetic may depend on the number of threads.
  EXPECT_TRUE(same_vertex_bytes(wide_vertices(*serial.mesh), wide_vertices(*parallel.mesh)));
  EXPECT_EQ(wide_indices(*serial.mesh), wide_indices(*parallel.mesh));
}

// Every item's stroke outlines sit in the drawing's one pool: the outlines of its range are the
// flattened outlines of its geometry, in order, for a visible unclipped stroke of a width > 0 or
// a hairline, and no others; items of every block of the build (thousands of items) land where
// their range says, and the pool holds nothing besides.
TEST(BuildVectorGeometry, each_item_s_stroke_outlines_are_its_range_of_the_shared_pool) {
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 8);
  auto clip = std::make_shared<const std::vector<zm::SvgClipPath>>(
      std::vector<zm::SvgClipPath>{{{circle(50, 5, 40)}, false}});
  // The last enumerator counts the others, 7, so i % kinds deals them out in turn. The first three
  // must leave outlines in the pool. The other four must leave none: zero width, a clipped stroke,
  // opacity 0 and no stroke paint.
  enum Kind { hairline, wide, two_elements, zero_width, clipped, invisible, no_stroke, kinds };
  std::vector<zm::DrawingItem> drawing;
  for (int i = 0; i < 5000; ++i) {
    const Kind kind = static_cast<Kind>(i % kinds);
    zm::DrawingItem item = filled_square(i * 0.02, 1 + i % 9, kind == hairline ? std::nullopt : std::optional<float>(0.4f));
    item.style.fill.reset();
    // Every third item becomes an arc whose sweep stays below 360 degrees, so the pool holds open
    // outlines next to the closed squares and the flag is tested both ways.
    if (i % 3 == 0) item.geometry = {zm::Arc{{i * 0.02, 1}, 0.5 + i % 4, 10.0 * i, 90.0 + i % 270}};
    if (kind == two_elements) item.geometry.push_back(zm::Line{{0, 0}, {i * 0.01, 3}});
    if (kind == zero_width) item.style.stroke_width = 0.0f;
    if (kind == clipped) item.clip = clip;
    if (kind == invisible) item.style.stroke_opacity = 0;
    if (kind == no_stroke) item.style.stroke.reset();
    drawing.push_back(std::move(item));
  }
  PreparedVectorDrawing prepared;
  build_vector_geometry(drawing, prepared, true, 3, 300, 200, 50, 5);
  // The build flattens at the quantised scale, 3.05 for a view scale of 3. The expected outlines
  // have to use the same one, because the number of points on an arc depends on it.
  const AxisMap2d detail = AxisMap2d::detail({50, 5}, *prepared.detail_scale);
  ASSERT_EQ(prepared.item_geometry.size(), drawing.size());
  std::size_t points = 0, runs = 0;
  for (std::size_t i = 0; i < drawing.size(); ++i) {
    const Kind kind = static_cast<Kind>(i % kinds);
    std::vector<StrokePolyline> expected;
    if (kind == hairline || kind == wide || kind == two_elements) {
      // Each element gives one outline, so a two_elements item expects two runs in the order of
      // its geometry. The squares, arcs and lines here all flatten to at least two points, so the
      // optional holds a value.
      for (const auto& e : drawing[i].geometry) expected.push_back(*flatten_to_polyline(e, detail));
    }
    // Built meshes leave the pool without points: its runs keep each outline's count and flag.
    const OutlineRange& range = prepared.item_geometry[i].stroke_outlines;
    ASSERT_EQ(range.run_count, expected.size()) << "item " << i;
    for (std::size_t k = 0; k < expected.size(); ++k) {
      const OutlineRun& run = prepared.stroke_outlines.runs[range.first_run + k];
      EXPECT_EQ(run.point_count, expected[k].points.size()) << "item " << i << " outline " << k;
      EXPECT_EQ(run.closed, expected[k].closed) << "item " << i << " outline " << k;
      points += run.point_count;
    }
    EXPECT_EQ(outline_point_count(prepared.stroke_outlines, range), [&] {
      std::size_t n = 0;
      for (const StrokePolyline& p : expected) n += p.points.size();
      return n;
    }()) << "item " << i;
    runs += expected.size();
  }
  EXPECT_TRUE(prepared.stroke_outlines.points_released);
  EXPECT_TRUE(prepared.stroke_outlines.points.empty());
  EXPECT_EQ(prepared.stroke_outlines.runs.size(), runs);
  EXPECT_GT(points, 0u);
  // The screen strokes are made from the pooled outlines, for the items that have them.
  for (std::size_t i = 0; i < drawing.size(); ++i) {
    const Kind kind = static_cast<Kind>(i % kinds);
    EXPECT_EQ(prepared.item_meshes[i].screen_stroke != nullptr, kind == hairline || kind == wide || kind == two_elements)
        << "item " << i;
  }
}

// Combining while building leaves what building and then combining leaves: the same combined
// mesh, the same parts parked (the items it draws whole; a blurred item keeps its meshes), and
// parked parts that come back as the meshes built the other way; both after a geometry rebuild
// and after a rebuild of the meshes alone (a zoom that thin clipped strokes do not survive).
TEST(BuildVectorGeometry, combining_while_building_equals_combining_later) {
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 8);
  std::vector<zm::DrawingItem> drawing;
  auto shared_clip = std::make_shared<const std::vector<zm::SvgClipPath>>(
      std::vector<zm::SvgClipPath>{{{circle(50, 5, 40)}, false}});
  for (int i = 0; i < 3000; ++i) {
    drawing.push_back(filled_square(i * 0.03, 3 + i % 5, i % 3 ? std::optional<float>(0.3f) : std::nullopt));
    if (i % 4 == 0) drawing.back().clip = shared_clip;
    if (i % 7 == 0) drawing.back().style.fill.reset();
  }
  auto effects = std::make_shared<zm::SvgEffects>();
  effects->blur = zm::SvgGaussianBlur{zm::Affine::identity(), 1, 1.0, 2.0, 2.0};
  // Item 10 is unclipped (10 % 4 = 2), keeps its fill (10 % 7 = 3) and has a 0.3-unit stroke (10 %
  // 3 = 1). The blur is thus what sets it apart from the items that are parked.
  drawing[10].effects = effects;
  struct Step {
    bool refine;
    float scale;
    Vec2 origin;
  };
  const struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"geometry rebuild", {{true, 4, {300, 200}}}},
      {"meshes rebuilt at a zoom", {{true, 4, {300, 200}}, {false, 3, {280, 190}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreparedVectorDrawing later, combined;
    for (const Step& step : c.steps) {
      restore_item_meshes(later);
      later.combined.reset();
      build_vector_geometry(drawing, later, step.refine, step.scale, step.origin[0], step.origin[1], 50, 5);
      // In the second step this build starts from the parked meshes and the combined mesh of the
      // first and has to replace both. The other drawing reaches the same step with its meshes
      // still separate.
      build_vector_geometry(drawing, combined, step.refine, step.scale, step.origin[0], step.origin[1], 50, 5,
                            MeshCombining::while_building);
    }
    ASSERT_FALSE(later.combined);
    ASSERT_TRUE(combined.combined && combined.view);
    std::vector<bool> park(drawing.size());
    for (std::size_t i = 0; i < drawing.size(); ++i) park[i] = draws_from_combined_mesh(drawing[i], later.item_meshes[i]);
    EXPECT_FALSE(park[10]);
    // Taken before parking, because parking removes the separate meshes from their items. The
    // shared pointers in this copy keep the built meshes alive for the comparison after the
    // restore.
    const std::vector<VectorItemMeshes> built = later.item_meshes;
    // The meshes hold screen positions, so they are combined at the scale and origin stored by the
    // build that made them.
    combine_and_park_item_meshes(later, park, later.view->scale, later.view->origin_x, later.view->origin_y);
    const CombinedVectorMesh& want = *later.combined;
    const CombinedVectorMesh& got = *combined.combined;
    EXPECT_EQ(got.scale, c.steps.back().scale);
    EXPECT_EQ(got.origin, c.steps.back().origin);
    EXPECT_EQ(got.item_ranges, want.item_ranges);
    EXPECT_EQ(got.whole, want.whole);
    EXPECT_EQ(got.mesh->is_compact(), want.mesh->is_compact());
    EXPECT_GT(got.mesh->vertex_count(), 0u);
    EXPECT_TRUE(same_vertex_bytes(wide_vertices(*got.mesh), wide_vertices(*want.mesh)));
    EXPECT_EQ(wide_indices(*got.mesh), wide_indices(*want.mesh));
    EXPECT_TRUE(combined.meshes_parked);
    for (std::size_t i = 0; i < drawing.size(); ++i) {
      EXPECT_EQ(combined.item_meshes[i].parked, later.item_meshes[i].parked) << i;
    }
    EXPECT_TRUE(combined.item_meshes[10].screen_stroke);  // kept: the blur draws it from its own meshes
    EXPECT_EQ(vector_drawing_unparked_memory_size(combined), vector_drawing_unparked_memory_size(later));
    // Restoring turns the parked parts back into separate meshes. They are compared for equality
    // with the built ones, so a loss of precision on the way through the combined mesh would fail
    // below.
    restore_item_meshes(combined);
    for (std::size_t i = 0; i < drawing.size(); ++i) {
      const VectorItemMeshes& m = combined.item_meshes[i];
      EXPECT_EQ(m.stroke_offsets, built[i].stroke_offsets) << i;
      // Pointers to members let the three parts share one set of checks: present in both or in
      // neither, then equal indices, positions and colours.
      for (const auto part : {&VectorItemMeshes::fill, &VectorItemMeshes::clipped_stroke,
                              &VectorItemMeshes::screen_stroke}) {
        ASSERT_EQ(m.*part != nullptr, built[i].*part != nullptr) << i;
        if (m.*part) {
          EXPECT_EQ((m.*part)->indices, (built[i].*part)->indices) << i;
          ASSERT_EQ((m.*part)->vertices.size(), (built[i].*part)->vertices.size()) << i;
          for (std::size_t v = 0; v < (m.*part)->vertices.size(); ++v) {
            EXPECT_EQ((m.*part)->vertices[v].position, (built[i].*part)->vertices[v].position) << i;
            EXPECT_EQ((m.*part)->vertices[v].color, (built[i].*part)->vertices[v].color) << i;
          }
        }
      }
    }
  }
}

// A glyph of two contours in font units: a 10 × 10 box with a quadratic right side and a cubic
// top (its control hull reaches 12 × 12), and a 4 × 4 square hole.
std::shared_ptr<const zm::GlyphOutline> holed_glyph() {
  auto outline = std::make_shared<zm::GlyphOutline>();
  // A contour is a list of segments, a start point and a closed flag. The cubic ends at (0, 10),
  // and the flag supplies the left side back to (0, 0).
  outline->contours.push_back({{zm::LineTo{{10, 0}}, zm::QuadraticTo{{12, 5}, {10, 10}},
                                zm::CubicTo{{7, 12}, {3, 12}, {0, 10}}},
                               {0, 0},
                               true});
  // The hole runs the opposite way round from the box, so it would stay empty under a nonzero fill
  // rule as well as under the even-odd rule of text_item.
  outline->contours.push_back({{zm::LineTo{{3, 7}}, zm::LineTo{{7, 7}}, zm::LineTo{{7, 3}}}, {3, 3}, true});
  return outline;
}

zm::DrawingItem text_item(zm::GeometryList geometry) {
  zm::PaintStyle style;
  style.fill = solid(red);
  style.fill_rule = zm::FillRule::EvenOdd;
  return zm::new_drawing_item("", std::move(geometry), style);
}

void expect_same_mesh(const ItemMesh& got, const ItemMesh& want, const char* name) {
  EXPECT_EQ(got.indices, want.indices) << name;
  // A failed ASSERT leaves this helper but not the calling test. It is needed before the loop,
  // which would otherwise read past the end of a shorter mesh. The check for more than 0 vertices
  // keeps two empty meshes from passing as equal.
  ASSERT_EQ(got.vertices.size(), want.vertices.size()) << name;
  EXPECT_GT(got.vertices.size(), 0u) << name;
  for (std::size_t i = 0; i < got.vertices.size(); ++i) {
    EXPECT_EQ(got.vertices[i].position, want.vertices[i].position) << name << " " << i;
    EXPECT_EQ(got.vertices[i].color, want.vertices[i].color) << name << " " << i;
  }
}

// An unclipped item keeps no fill triangles of its own: its fill mesh, at the view of the build
// and after a zoom that rebuilds the meshes without refining, is the fill at the detail scale of
// the geometry, magnified to the view.
TEST(BuildVectorGeometry, unclipped_fills_are_tessellated_at_the_detail_scale_when_meshes_are_built) {
  zm::DrawingItem disc = zm::new_drawing_item("disc", {circle(0, 0, 8)}, {});
  disc.style.fill = solid(red);
  // The two squares overlap by 3 × 3 units, which the even-odd rule leaves empty. A build that
  // lost the fill rule on the way to the mesh would therefore give other triangles.
  zm::DrawingItem pair = zm::new_drawing_item("pair", {square(10, 0, 6), square(13, 3, 6)}, {});
  pair.style.fill = solid(zm::rgba_word(0, 0, 200, 200));
  pair.style.fill_rule = zm::FillRule::EvenOdd;
  // A clipped hairline: a zoom rebuilds every item mesh instead of moving them.
  zm::DrawingItem clipped = filled_square(30, 5, std::nullopt);
  clipped.clip = std::make_shared<const std::vector<zm::SvgClipPath>>(
      std::vector<zm::SvgClipPath>{{{square(28, -2, 6)}, false}});
  const std::vector<zm::DrawingItem> drawing = {disc, pair, clipped};
  PreparedVectorDrawing prepared;
  build_vector_geometry(drawing, prepared, true, 3, 300, 200, 10, 2);
  const float d = *prepared.detail_scale;
  EXPECT_TRUE(prepared.item_geometry[0].fill_when_meshed && prepared.item_geometry[1].fill_when_meshed);
  EXPECT_FALSE(prepared.item_geometry[0].fill() || prepared.item_geometry[1].fill());
  EXPECT_FALSE(prepared.item_geometry[2].fill_when_meshed);
  EXPECT_TRUE(prepared.item_geometry[2].fill());  // a clipped fill is kept clipped
  const AxisMap2d detail = AxisMap2d::detail({10, 2}, d);
  // The expected fills are tessellated directly, once, and serve for both views. If a later view
  // refined the geometry, the indices or the number of vertices would no longer match.
  const std::optional<TriangleBuffers> wanted[] = {build_fill_path(disc.geometry, disc.style.fill_rule, detail),
                                                   build_fill_path(pair.geometry, pair.style.fill_rule, detail)};
  struct View {
    float scale, x, y;
  } views[] = {{3, 300, 200}, {1.7f, 280, 190}};
  for (const View& v : views) {
    // The first view is the one already built above, so only the second needs another call, with
    // refine false to keep the detail scale.
    if (v.scale != 3) build_vector_geometry(drawing, prepared, false, v.scale, v.x, v.y, 10, 2);
    EXPECT_EQ(*prepared.detail_scale, d);
    for (int i : {0, 1}) {
      ASSERT_TRUE(wanted[i] && prepared.item_meshes[i].fill) << v.scale << " " << i;
      const ItemMesh& mesh = *prepared.item_meshes[i].fill;
      EXPECT_EQ(mesh.indices, wanted[i]->indices) << v.scale << " " << i;
      ASSERT_EQ(mesh.vertices.size(), wanted[i]->positions.size()) << v.scale << " " << i;
      // This takes detail space to the view: 3 / 3.0517578125 = 0.98304 for the first and 0.557056
      // for the second. Below, y is added and not subtracted, since the detail map has already
      // flipped it.
      const float r = v.scale / d;
      for (std::size_t k = 0; k < mesh.vertices.size(); ++k) {
        const Vec2 p = wanted[i]->positions[k];
        EXPECT_EQ(mesh.vertices[k].position, (Vec2{v.x + r * p[0], v.y + r * p[1]})) << v.scale << " " << i << " " << k;
        EXPECT_EQ(mesh.vertices[k].color, scale_color_alpha(*solid_paint_colour(*drawing[i].style.fill), 1));
      }
    }
  }
}

TEST(BuildVectorGeometry, text_fills_are_tessellated_from_the_glyph_runs_when_meshes_are_built) {
  const auto glyph = holed_glyph();
  const double c = std::cos(0.5), s = std::sin(0.5);
  const auto clip = std::make_shared<const std::vector<zm::SvgClipPath>>(
      std::vector<zm::SvgClipPath>{{{square(0, 0, 30)}, false}});
  struct Case {
    const char* name;
    bool underlined;
    bool clipped;  // a clipped text keeps its clipped fill triangles
  } cases[] = {{"plain", false, false}, {"underlined", true, false}, {"clipped", false, true}};
  for (const Case& k : cases) {
    zm::GlyphRun run;
    // The same glyph is placed unchanged, turned by 0.5 radians, and squeezed to 0.25 by 0.5. A
    // transform that was skipped, or reduced to a uniform scale, would move vertices away from
    // those of the plain paths.
    for (const zm::Affine& t : {zm::Affine::translate(0, 0), zm::Affine{c, s, -s, c, 15, 0}, zm::Affine{0.25, 0, 0, 0.5, 3, 1}}) {
      run.glyphs.push_back({glyph, t});
    }
    zm::GeometryList geometry{run};
    if (k.underlined) geometry.push_back(zm::Polyline{{{0, -2}, {30, -2}, {30, -1}, {0, -1}}, {}, true});
    // The same contours as plain paths.
    zm::GeometryList paths;
    // This expands the run into the shapes it draws, so the second item holds no glyph run and
    // gives an independent mesh to compare with. The underline passes through as a shape of its
    // own.
    zm::for_each_drawn_geometry(geometry, [&](const zm::NativeGeometry& g) { paths.push_back(g); });
    std::vector<zm::DrawingItem> drawing = {text_item(geometry), text_item(paths)};
    if (k.clipped) drawing[0].clip = drawing[1].clip = clip;
    // A clipped hairline, so that a zoom rebuilds every item mesh instead of moving them.
    drawing.push_back(filled_square(40, 5, std::nullopt));
    drawing.back().clip = clip;
    PreparedVectorDrawing prepared;
    build_vector_geometry(drawing, prepared, true, 4, 300, 200, 50, 5);
    for (int i : {0, 1}) {
      // The two ways of holding a fill exclude each other: unclipped text leaves it to the mesh
      // stage and stores no triangles, while clipped text stores the cut ones.
      EXPECT_EQ(prepared.item_geometry[i].fill_when_meshed, !k.clipped) << k.name;
      EXPECT_EQ(prepared.item_geometry[i].fill() != nullptr, k.clipped) << k.name;
    }
    // The zoom to 2.5 does not refine, so plain text has to be tessellated again from its runs at
    // the detail scale kept from scale 4, 1.25^7 = 4.77. A fresh build at 2.5 would have chosen
    // 1.25^5 = 3.05.
    for (float zoom : {4.0f, 2.5f}) {
      if (zoom != 4.0f) build_vector_geometry(drawing, prepared, false, zoom, 280, 190, 50, 5);
      ASSERT_TRUE(prepared.item_meshes[0].fill && prepared.item_meshes[1].fill) << k.name;
      expect_same_mesh(*prepared.item_meshes[0].fill, *prepared.item_meshes[1].fill, k.name);
    }
  }
}

}  // namespace
}  // namespace korvaine::view_2d
