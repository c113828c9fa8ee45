/*
 * Runs the preparation of a vector view against a painter that records calls instead of drawing,
 * then checks what was recorded and what stayed in the view state. Small builders make the filled,
 * stroked, blurred, glowing and clipped items, and a model joins them with the extents to fit.
 * Ordinary items are expected to share one combined mesh, drawn through callbacks that name index
 * ranges, while effects appear as textures between those callbacks. Many tests prepare the same
 * state more than once, because reuse of meshes and textures between frames depends on what the
 * earlier call left there.
 */
#include "apps/korvaine/src/view_2d/view_preparation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "tests/apps/korvaine/src/view_2d/vector_test_util.h"

namespace korvaine::view_2d {
namespace {

using namespace testing;

// Records what the preparation draws, in order.
class RecordingPainter : public VectorPainter {
 public:
  struct Entry {
    std::string kind;  // callback, image, textured, mesh, stroke
    VectorPaintCallback callback;
    std::string texture;
    // For callbacks this is the clip in force when the call was made, which lets a test check
    // clipping after the preparation has put the old clip back.
    ScreenRect rect;  // image rectangle, or the clip at the time of the entry
    ItemMesh mesh;
  };
  std::vector<Entry> entries;
  std::vector<std::string> uploads;
  // Far larger than the views used here, so any narrowing shows up in the recorded entries, and a
  // clip that was not restored is easy to tell apart.
  ScreenRect clip{-1e9f, -1e9f, 1e9f, 1e9f};

  std::string kinds() const {
    std::string out;
    for (const Entry& e : entries) out += (out.empty() ? "" : " ") + e.kind;
    return out;
  }
  ScreenRect clip_rect() const override { return clip; }
  void set_clip_rect(const ScreenRect& rect) override { clip = rect; }
  void add_vector_callback(VectorPaintCallback callback) override {
    entries.push_back({"callback", std::move(callback), {}, clip, {}});
  }
  void add_image(const shell::TextureHandle& texture, const ScreenRect& rect) override {
    entries.push_back({"image", {}, texture->name(), rect, {}});
  }
  void add_textured_mesh(const ItemMesh& mesh, const shell::TextureHandle& texture) override {
    entries.push_back({"textured", {}, texture->name(), clip, mesh});
  }
  base::Result<shell::TextureHandle> upload_texture(const effects::EffectImage& image) override {
    uploads.push_back(image.name);
    // The id is the number of uploads so far, counted after the push above, so the first texture
    // gets 1 and no two textures of one painter share an id.
    return shell::TextureHandle(std::make_shared<shell::UploadedTexture>(
        nullptr, reinterpret_cast<ImTextureID>(uploads.size()), image.name, image.width, image.height));
  }
  void add_mesh(const SharedItemMesh& mesh) override { entries.push_back({"mesh", {}, {}, clip, *mesh}); }
  void add_line_segment(Vec2, Vec2, std::uint32_t, float) override { stroke(); }
  void add_quadratic_bezier(Vec2, Vec2, Vec2, std::uint32_t, float) override { stroke(); }
  void add_cubic_bezier(Vec2, Vec2, Vec2, Vec2, std::uint32_t, float) override { stroke(); }
  void add_polyline(const std::vector<Vec2>&, bool, std::uint32_t, float) override { stroke(); }

 private:
  // Consecutive stroke calls collapse into one entry, so an outline drawn as many segments still
  // reads as a single "stroke" and the expected order does not depend on the segment count.
  void stroke() {
    if (entries.empty() || entries.back().kind != "stroke") entries.push_back({"stroke", {}, {}, clip, {}});
  }
};

document::LoadedModel model_of(std::vector<zm::DrawingItem> items, document::Extents2d extents) {
  document::LoadedModel model;
  model.items = std::move(items);
  model.view_extents = extents;
  return model;
}

zm::DrawingItem filled(zm::NativeGeometry geometry, std::uint32_t colour = red) {
  zm::PaintStyle style;
  style.fill = solid(colour);
  return zm::new_drawing_item("item", {std::move(geometry)}, style);
}

zm::DrawingItem stroked(zm::NativeGeometry geometry, std::optional<float> width) {
  zm::PaintStyle style;
  style.stroke = solid(zm::rgba_word(255, 255, 255, 255));
  style.stroke_width = width;
  return zm::new_drawing_item("item", {std::move(geometry)}, style);
}

// Items next to each other with the same id form one blur group and are drawn from one texture.
// The item's effects are replaced, not extended, so wrapping an item that already glows would lose
// the glow.
zm::DrawingItem blurred(zm::DrawingItem item, std::uint64_t id, double sigma = 2) {
  zm::SvgEffects effects;
  effects.blur = zm::SvgGaussianBlur{{}, id, 1.0, sigma, sigma};
  item.effects = std::make_shared<const zm::SvgEffects>(effects);
  return item;
}

zm::DrawingItem glowing(zm::DrawingItem item, std::uint64_t id) {
  zm::SvgEffects effects;
  effects.inner_glow = zm::SvgInnerGlow{{}, id, 2, 2, {255, 255, 0}};
  item.effects = std::make_shared<const zm::SvgEffects>(effects);
  return item;
}

// The list is held by shared pointer, so several items can be given the very same clip.
zm::ClipList clip_of(zm::NativeGeometry geometry) {
  return std::make_shared<const std::vector<zm::SvgClipPath>>(std::vector<zm::SvgClipPath>{{{std::move(geometry)}, false}});
}

const VectorViewRequest view_1000x700{{0, 0, 1000, 700}, 1, 0, 0};

// Zero, NaN and negative scales give the same result as a tiny positive one: 1.125 to the power
// −742, about 1.1087e-38. That is the largest such power not above the smallest normal float,
// since one step up is already about 1.247e-38. For 0.5 the power is −6, because −5 gives about
// 0.555.
TEST(EffectScale, largest_power_of_1_125_not_above_the_view_scale) {
  struct Case {
    float scale;
    float expected;
  } cases[] = {
      {1.0f, 1.0f},
      {1.2f, 1.125f},
      {1.125f, 1.125f},
      {0.5f, static_cast<float>(std::pow(1.125, -6))},
      {0.0f, static_cast<float>(std::pow(1.125, -742))},
      {NAN, static_cast<float>(std::pow(1.125, -742))},
      {-3.0f, static_cast<float>(std::pow(1.125, -742))},
  };
  for (const Case& c : cases) EXPECT_EQ(effect_scale_for(c.scale), c.expected) << c.scale;
  EXPECT_NEAR(effect_scale_for(0.5f), 0.4933f, 1e-4);
  EXPECT_NEAR(effect_scale_for(0.0f), 1.1087e-38f, 1e-41f);
}

TEST(PrepareVectorMeshes, fits_the_drawing_and_draws_it_with_one_callback) {
  const auto model = model_of({filled(square(0, 0, 200)), stroked(circle(100, 50, 40), std::nullopt)},
                              {0, 0, 200, 100});
  VectorViewState state;
  RecordingPainter painter;
  prepare_vector_meshes(painter, model, state, view_1000x700);
  ASSERT_TRUE(state.prepared.view);
  EXPECT_FLOAT_EQ(state.prepared.view->scale, 4.76f);  // min(952 / 200, 652 / 100)
  EXPECT_FLOAT_EQ(state.prepared.view->origin_x, 500.0f);
  ASSERT_EQ(painter.kinds(), "callback");
  const auto& c = painter.entries[0].callback;
  // One range from zero to the last index means that both items went out in the same callback.
  EXPECT_EQ(c.index_start, 0u);
  EXPECT_EQ(c.index_end, c.mesh->index_count());
  EXPECT_EQ(c.scale_ratio, 1.0f);
  EXPECT_EQ(painter.entries[0].rect, (ScreenRect{0, 0, 1000, 700}));
  EXPECT_FALSE(state.effect_scale);
  // The painter's own clip is restored.
  EXPECT_EQ(painter.clip, (ScreenRect{-1e9f, -1e9f, 1e9f, 1e9f}));
}

// The width of these bounds is 2e308, above the largest double of about 1.8e308, so a centre
// worked out through the width would be infinite.
TEST(PrepareVectorMeshes, huge_bounds_have_a_finite_centre) {
  const document::Extents2d huge{-1e308, 0, 1e308, 1};
  EXPECT_EQ(geometry::drawing_centre_2d(huge).x, 0.0);
  const auto model = model_of({filled(square(0, 0, 1))}, huge);
  VectorViewState state;
  RecordingPainter painter;
  prepare_vector_meshes(painter, model, state, view_1000x700);
  ASSERT_TRUE(state.prepared.view);
  EXPECT_TRUE(std::isfinite(state.prepared.view->origin_x));
}

TEST(PrepareVectorMeshes, panning_keeps_the_mesh_and_the_callback_count) {
  const auto model = model_of({filled(square(0, 0, 100)), stroked(circle(50, 50, 20), 1.0f)}, {0, 0, 100, 100});
  VectorViewState state;
  RecordingPainter first, panned;
  prepare_vector_meshes(first, model, state, view_1000x700);
  prepare_vector_meshes(panned, model, state, {{0, 0, 1000, 700}, 1, 40, -25});
  ASSERT_EQ(first.entries.size(), 1u);
  ASSERT_EQ(panned.entries.size(), 1u);
  EXPECT_EQ(first.entries[0].callback.mesh->id, panned.entries[0].callback.mesh->id);
  // The mesh stays as it was built for the centre (500, 350). The callback carries that old origin
  // and the new one, (500 + 40, 350 − 25), so the pan needs no new vertices.
  EXPECT_EQ(panned.entries[0].callback.origin, (Vec2{540, 325}));
  EXPECT_EQ(panned.entries[0].callback.old_origin, (Vec2{500, 350}));
  EXPECT_EQ(state.whole_drawing_mesh_id, first.entries[0].callback.mesh->id);
  // A combined mesh dropped by someone else is built again, and the pan checks start over.
  state.prepared.combined.reset();
  RecordingPainter rebuilt;
  // The request repeats the panned view exactly, so the missing combined mesh is the only reason
  // for a new id.
  prepare_vector_meshes(rebuilt, model, state, {{0, 0, 1000, 700}, 1, 40, -25});
  ASSERT_EQ(rebuilt.entries.size(), 1u);
  EXPECT_NE(rebuilt.entries[0].callback.mesh->id, first.entries[0].callback.mesh->id);
  EXPECT_EQ(state.whole_drawing_mesh_id, rebuilt.entries[0].callback.mesh->id);
}

// A mesh that is kept is drawn enlarged by the callback's scale ratio, 2 here; one built again for
// the new zoom has a ratio of 1. With scale 1 at the start, the widths in the table are also
// widths in points in the first frame.
TEST(PrepareVectorMeshes, zooming_keeps_the_combined_mesh_only_for_strokes_that_scale) {
  struct Case {
    const char* name;
    std::optional<float> width;
    bool kept;
  } cases[] = {{"hairline", std::nullopt, true}, {"2 units", 2.0f, true}, {"1 unit", 1.0f, false}};
  // 952 × 652 units in a 1000 × 700 view: scale 1 at zoom 1.
  for (const Case& c : cases) {
    const auto model = model_of({stroked(zm::Line{{0, 0}, {952, 652}}, c.width)}, {0, 0, 952, 652});
    VectorViewState state;
    RecordingPainter at_1, at_2;
    prepare_vector_meshes(at_1, model, state, view_1000x700);
    prepare_vector_meshes(at_2, model, state, {{0, 0, 1000, 700}, 2, 0, 0});
    ASSERT_EQ(at_1.entries.size(), 1u) << c.name;
    ASSERT_EQ(at_2.entries.size(), 1u) << c.name;
    EXPECT_EQ(at_1.entries[0].callback.mesh->id == at_2.entries[0].callback.mesh->id, c.kept) << c.name;
    EXPECT_EQ(at_2.entries[0].callback.scale_ratio, c.kept ? 2.0f : 1.0f) << c.name;
  }
}

// Once drawn, the ordinary items keep their meshes only in the combined mesh; a zoom that
// drops it brings them back first and draws exactly what kept meshes would.
TEST(PrepareVectorMeshes, items_in_the_combined_mesh_give_up_their_own_meshes) {
  zm::DrawingItem thin = stroked(circle(300, 300, 100), 1.0f);  // does not survive the zoom
  thin.style.fill = solid(zm::rgba_word(0, 90, 200, 255));
  zm::DrawingItem glow = filled(square(500, 100, 50));
  glow.style.stroke = solid(zm::rgba_word(0, 0, 0, 255));
  glow.style.stroke_width = 3.0f;
  const auto model = model_of({filled(square(0, 0, 400)), thin, stroked(zm::Line{{0, 0}, {952, 652}}, std::nullopt),
                               glowing(glow, 7)},
                              {0, 0, 952, 652});
  // Both states see the same first frame. One is then left with its meshes parked and the other
  // gets them back by hand, so the zoom compares the two routes to the same result.
  VectorViewState parked, kept;
  RecordingPainter first, first_kept;
  prepare_vector_meshes(first, model, parked, view_1000x700);
  prepare_vector_meshes(first_kept, model, kept, view_1000x700);
  const std::vector<VectorItemMeshes>& meshes = parked.prepared.item_meshes;
  ASSERT_EQ(meshes.size(), 4u);
  EXPECT_TRUE(parked.prepared.meshes_parked);
  // A parked mesh leaves its pointer empty, but the item still reports that it has a fill. Code
  // that asks whether an item has a part must therefore use the has_ methods and not the pointer.
  EXPECT_FALSE(meshes[0].fill);
  EXPECT_TRUE(meshes[0].has_fill());
  EXPECT_FALSE(meshes[1].screen_stroke);
  EXPECT_TRUE(meshes[1].has_screen_stroke());
  EXPECT_TRUE(meshes[2].parked_offsets);
  EXPECT_TRUE(meshes[3].screen_stroke);  // an item with an effect keeps its own meshes
  EXPECT_EQ(first.kinds(), first_kept.kinds());

  // Must come before the zoom: it puts the separate meshes back in this state, while the other
  // state has to restore them inside the preparation.
  restore_item_meshes(kept.prepared);
  ASSERT_TRUE(kept.prepared.item_meshes[0].fill);
  RecordingPainter zoomed, zoomed_kept;
  const VectorViewRequest zoom{{0, 0, 1000, 700}, 2.5f, 30, -20};
  prepare_vector_meshes(zoomed, model, parked, zoom);
  prepare_vector_meshes(zoomed_kept, model, kept, zoom);
  ASSERT_EQ(zoomed.kinds(), zoomed_kept.kinds());
  // Only callback entries carry a mesh pointer, so the kind is checked before the pointers below
  // are followed.
  ASSERT_EQ(zoomed.entries[0].kind, "callback");
  const VectorMesh& a = *zoomed.entries[0].callback.mesh;
  const VectorMesh& b = *zoomed_kept.entries[0].callback.mesh;
  // A new id shows that the zoom dropped the first combined mesh. Had it been kept, the comparison
  // below would never reach the restored meshes.
  EXPECT_NE(a.id, first.entries[0].callback.mesh->id);
  EXPECT_EQ(a.is_compact(), b.is_compact());
  // Two empty meshes would also compare equal, so the mesh must hold something for the byte
  // comparison to mean anything.
  EXPECT_GT(a.vertex_count(), 0u);
  EXPECT_TRUE(same_vertex_bytes(wide_vertices(a), wide_vertices(b)));
  EXPECT_TRUE(a.indices == b.indices);
  EXPECT_TRUE(parked.prepared.meshes_parked);
}

// Drawing order has to survive the batching: a blurred item between ordinary ones splits them into
// two runs, so the texture covers what comes before it and is covered by what comes after.
TEST(PrepareVectorMeshes, runs_of_ordinary_items_around_a_blur_group) {
  std::vector<zm::DrawingItem> items;
  for (int i = 0; i < 3; ++i) items.push_back(filled(square(i * 10, 0, 8)));
  items.push_back(blurred(filled(square(40, 0, 8)), 9));
  for (int i = 0; i < 2; ++i) items.push_back(filled(square(60 + i * 10, 0, 8)));
  const auto model = model_of(items, {0, 0, 80, 10});
  VectorViewState state;
  RecordingPainter painter;
  prepare_vector_meshes(painter, model, state, view_1000x700);
  ASSERT_EQ(painter.kinds(), "callback image callback");
  // The ranges are indexed by item. Items 0 to 2 form the first run and items 4 and 5 the second,
  // both taken from the same combined mesh.
  const auto& ranges = state.prepared.combined->item_ranges;
  EXPECT_EQ(painter.entries[0].callback.index_start, ranges[0].all->start);
  EXPECT_EQ(painter.entries[0].callback.index_end, ranges[2].all->end);
  EXPECT_EQ(painter.entries[2].callback.index_start, ranges[4].all->start);
  EXPECT_EQ(painter.entries[2].callback.index_end, ranges[5].all->end);
  // The name ends in the item's index, 3, and not in the blur id 9; the texture is stored under
  // that index too.
  EXPECT_EQ(painter.entries[1].texture, "svg-blur-3");
  EXPECT_EQ(painter.uploads.size(), 1u);
  ASSERT_TRUE(state.effect_textures[3].texture);
  EXPECT_TRUE(state.effect_scale);
  // The next frame reuses the texture.
  RecordingPainter again;
  prepare_vector_meshes(again, model, state, view_1000x700);
  EXPECT_EQ(again.kinds(), "callback image callback");
  EXPECT_TRUE(again.uploads.empty());
}

TEST(PrepareVectorMeshes, page_clipping_narrows_the_clip) {
  // The declared page is the left half of the extents that are fitted. The scale and centre follow
  // the view extents, and only the clip follows the page; centred on the page itself, the clip
  // would lie evenly around x = 500.
  auto model = model_of({filled(square(0, 0, 100)), blurred(filled(square(10, 10, 5)), 1)}, {0, 0, 100, 100});
  model.outcome = document::ImportOutcome::LoadedWithExtents;
  model.declared_extents = {0, 0, 50, 100};
  VectorViewState state;
  RecordingPainter painter;
  prepare_vector_meshes(painter, model, state, view_1000x700);
  ASSERT_FALSE(painter.entries.empty());
  // Scale 6.52 about the view centre: x from 500 − 50·6.52 to 500 + 0.
  const ScreenRect clip = painter.entries[0].rect;
  EXPECT_NEAR(clip.min_x, 174, 0.01);
  EXPECT_NEAR(clip.max_x, 500, 0.01);
  EXPECT_NEAR(clip.min_y, 24, 0.01);
  EXPECT_NEAR(clip.max_y, 676, 0.01);
}

// With no fill opacity and no stroke, neither member of the group has anything to show, so no
// texture is uploaded, no effect scale is chosen and the visible square is still drawn as usual.
TEST(PrepareVectorMeshes, an_invisible_blur_group_draws_nothing) {
  zm::DrawingItem hidden = filled(square(0, 0, 10));
  hidden.style.fill_opacity = 0;
  const auto model = model_of({filled(square(20, 0, 10)), blurred(hidden, 4), blurred(hidden, 4)}, {0, 0, 30, 10});
  VectorViewState state;
  RecordingPainter painter;
  prepare_vector_meshes(painter, model, state, view_1000x700);
  EXPECT_EQ(painter.kinds(), "callback");
  EXPECT_TRUE(painter.uploads.empty());
  EXPECT_FALSE(state.effect_scale);
}

// When all members of a blur group share a clip, the texture can be cut once by drawing it on a
// mesh of the clip's shape. With different clips no single shape fits the group, and the texture
// goes out as a plain image.
TEST(PrepareVectorMeshes, a_shared_clip_cuts_the_blur_texture_and_differing_clips_do_not) {
  const zm::ClipList left = clip_of(square(0, 0, 15));
  const zm::ClipList other = clip_of(square(5, 0, 15));
  zm::DrawingItem a = blurred(filled(square(0, 0, 10)), 2);
  zm::DrawingItem b = blurred(filled(square(10, 0, 10)), 2);
  a.clip = left;
  b.clip = left;
  {
    const auto model = model_of({a, b}, {0, 0, 20, 10});
    VectorViewState state;
    RecordingPainter painter;
    prepare_vector_meshes(painter, model, state, view_1000x700);
    // One entry for two items: they share blur id 2 and so one texture, kept under the first
    // item's index.
    ASSERT_EQ(painter.kinds(), "textured");
    const ItemMesh& mesh = painter.entries[0].mesh;
    // The texture rectangle reaches past the items by its blur margin; the mesh is that
    // rectangle cut by the clip square (0, 0)–(15, 15).
    const document::Extents2d& r = state.effect_textures[0].rect;
    EXPECT_LT(r.min_x, 0.0);
    EXPECT_GT(r.max_x, 15.0);
    // The fit of 20 × 10 units gives min(952 / 20, 652 / 10) = 47.6 points per unit, squared here
    // for an area. The two checks above establish that the texture covers the clip's full width of
    // 15; its height is not assumed, so the overlap in y is computed.
    const double cut = 15 * (std::min(r.max_y, 15.0) - std::max(r.min_y, 0.0)) * 47.6 * 47.6;
    EXPECT_LT(cut, r.width() * r.height() * 47.6 * 47.6);
    EXPECT_NEAR(area_of(mesh), cut, cut * 1e-3);
    for (const MeshVertex& v : mesh.vertices) {
      EXPECT_GE(v.uv[0], 0.0f);
      EXPECT_LE(v.uv[0], 1.0f);
      EXPECT_EQ(v.color, 0xffffffffu);
    }
  }
  {
    // A clip larger than the texture: the triangles are cut to the texture's rectangle.
    const zm::ClipList huge = clip_of(square(-1000, -1000, 3000));
    zm::DrawingItem c = a, d = b;
    c.clip = d.clip = huge;
    const auto model = model_of({c, d}, {0, 0, 20, 10});
    VectorViewState state;
    RecordingPainter painter;
    prepare_vector_meshes(painter, model, state, view_1000x700);
    ASSERT_EQ(painter.kinds(), "textured");
    const document::Extents2d& r = state.effect_textures[0].rect;
    const double expected = r.width() * r.height() * 47.6 * 47.6;
    EXPECT_NEAR(area_of(painter.entries[0].mesh), expected, expected * 1e-3);
  }
  // The clips now span x from 0 to 15 and from 5 to 20, while the blur id stays shared, so the
  // clip is the only thing that changed.
  b.clip = other;
  const auto model = model_of({a, b}, {0, 0, 20, 10});
  VectorViewState state;
  RecordingPainter painter;
  prepare_vector_meshes(painter, model, state, view_1000x700);
  EXPECT_EQ(painter.kinds(), "image");
}

// The glow texture already contains the fill, so the item takes two steps: the texture first, then
// its stroke on top. That stroke is not merged with the next item's callback although both come
// from the combined mesh.
TEST(PrepareVectorMeshes, an_inner_glow_item_draws_its_texture_then_its_stroke) {
  zm::DrawingItem item = filled(square(0, 0, 10));
  item.style.stroke = solid(zm::rgba_word(0, 0, 0, 255));
  const auto model = model_of({glowing(item, 5), filled(square(20, 0, 10))}, {0, 0, 30, 10});
  VectorViewState state;
  RecordingPainter painter;
  prepare_vector_meshes(painter, model, state, view_1000x700);
  ASSERT_EQ(painter.kinds(), "image callback callback");
  // Here the name ends in the glow's id, 5, and not in the item's index, 0, unlike the blur
  // textures.
  EXPECT_EQ(painter.entries[0].texture, "svg-inner-glow-5");
  const auto& ranges = state.prepared.combined->item_ranges[0];
  // The stroke's callback covers just this part of the item's range, which keeps it apart from the
  // second square.
  ASSERT_TRUE(ranges.screen_stroke);
  EXPECT_EQ(painter.entries[1].callback.index_start, ranges.screen_stroke->start);
  EXPECT_EQ(painter.entries[1].callback.index_end, ranges.screen_stroke->end);
  // The fill is only in the glow texture.
  EXPECT_FALSE(state.prepared.item_meshes[0].fill);
  EXPECT_TRUE(state.effect_scale);
}

TEST(PrepareVectorMeshes, effects_that_render_nothing_fall_back_to_the_item_itself) {
  // A blur of infinite deviation renders no image: the item is drawn without its effect.
  zm::DrawingItem item = blurred(filled(square(0, 0, 10)), 3, INFINITY);
  const auto model = model_of({item}, {0, 0, 10, 10});
  VectorViewState state;
  RecordingPainter painter;
  prepare_vector_meshes(painter, model, state, view_1000x700);
  // The item goes out as a mesh of its own and not through a callback, so an effect item that
  // falls back does not join the runs of ordinary items.
  EXPECT_EQ(painter.kinds(), "mesh");
  // The scale is min(952, 652) / 10 = 65.2, so the square of 10 units is 652 points wide and is
  // drawn exactly once at full size.
  EXPECT_NEAR(area_of(painter.entries[0].mesh), 652.0 * 652.0, 652.0 * 652.0 * 1e-3);
  EXPECT_FALSE(state.effect_textures[0].texture);
}

}  // namespace
}  // namespace korvaine::view_2d
