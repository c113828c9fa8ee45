#include "libs/geometry2d/drawing_item.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace korvaine::geometry2d {
namespace {

TEST(DrawingItem, new_item_has_no_effects_and_shares_the_empty_clip_list) {
  PaintStyle style;
  style.stroke = SolidPaint{rgba_word(255, 0, 0, 255)};
  const DrawingItem a = new_drawing_item("Walls", {Line{{0, 0}, {1, 1}}}, style);
  const DrawingItem b = new_drawing_item("", {}, PaintStyle{});
  EXPECT_EQ(a.name, "Walls");
  EXPECT_FALSE(a.effects || a.blur() || a.inner_glow());
  ASSERT_TRUE(a.clip);
  EXPECT_TRUE(a.clip->empty());
  EXPECT_EQ(a.clip.get(), b.clip.get());
  EXPECT_EQ(a.geometry.front().index(), 0u);
  EXPECT_EQ(paint_tag(a.style.stroke), 0u);
  EXPECT_EQ(paint_tag(a.style.fill), no_paint_tag);
  EXPECT_EQ(paint_tag(Paint{SolidExactPaint{}}), 1u);
  EXPECT_EQ(rgba_bytes(rgba_word(1, 2, 3, 4)), (std::array<std::uint8_t, 4>{1, 2, 3, 4}));

  // Appended in place, an item is what new_drawing_item gives for an empty list.
  std::vector<DrawingItem> items;
  DrawingItem& c = append_drawing_item(items, "Doors", style);
  ASSERT_EQ(&c, &items.back());
  EXPECT_EQ(c.name, "Doors");
  EXPECT_TRUE(c.geometry.empty());
  EXPECT_FALSE(c.effects || c.blur() || c.inner_glow());
  EXPECT_EQ(c.clip.get(), a.clip.get());
  EXPECT_EQ(paint_tag(c.style.stroke), 0u);
  EXPECT_EQ(std::get<SolidPaint>(*c.style.stroke).color, rgba_word(255, 0, 0, 255));
  EXPECT_EQ(paint_tag(c.style.fill), no_paint_tag);
}

TEST(DrawingItem, effects_read_back_as_set_and_are_shared_by_copies) {
  SvgGaussianBlur blur;
  blur.id = 7;
  blur.std_dev_x = 2.5;
  SvgInnerGlow glow;
  glow.id = 9;
  glow.color = {1, 2, 3};
  struct Case {
    std::optional<SvgGaussianBlur> blur;
    std::optional<SvgInnerGlow> inner_glow;
  };
  for (const Case& c : {Case{blur, std::nullopt}, Case{std::nullopt, glow}, Case{blur, glow}, Case{}}) {
    DrawingItem item = new_drawing_item("fx", {}, PaintStyle{});
    item.effects = std::make_shared<const SvgEffects>(SvgEffects{c.blur, c.inner_glow});
    const DrawingItem copy = item;
    EXPECT_EQ(copy.effects.get(), item.effects.get());
    ASSERT_EQ(copy.blur() != nullptr, c.blur.has_value());
    ASSERT_EQ(copy.inner_glow() != nullptr, c.inner_glow.has_value());
    if (c.blur) {
      EXPECT_EQ(*copy.blur(), blur);
    }
    if (c.inner_glow) {
      EXPECT_EQ(*copy.inner_glow(), glow);
    }
  }
}

TEST(Geometry, equality_is_exact_and_affine_product_applies_right_first) {
  EXPECT_EQ(NativeGeometry(Polyline{{{0, 0}, {2, 0}}, {1.0}, false}),
            NativeGeometry(Polyline{{{0, 0}, {2, 0}}, {1.0}, false}));
  EXPECT_NE(NativeGeometry(Polyline{{{0, 0}, {2, 0}}, {1.0}, false}),
            NativeGeometry(Polyline{{{0, 0}, {2, 0}}, {1.0}, true}));
  EXPECT_NE(NativeGeometry(Line{}), NativeGeometry(Path{}));
  const Affine scale{2, 0, 0, 2, 0, 0};
  const Affine product = Affine::translate(5, 0) * scale;  // scale first, then translate
  EXPECT_EQ(product.apply({1, 1}), (Point{7, 2}));
  EXPECT_EQ(product.apply_vector({1, 1}), (Point{2, 2}));
}

}  // namespace
}  // namespace korvaine::geometry2d
