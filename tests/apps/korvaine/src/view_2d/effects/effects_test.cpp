/*
 * Renders small drawing items through render_blur_effect and render_inner_glow and checks the
 * name, size, bounds and RGBA bytes of the image that comes back. The helpers build one-shape
 * items, clips and effect settings, and alpha_at and total_alpha reduce an image to numbers that
 * can be compared with areas worked out by hand. Both renderers can return nothing, so a test
 * asserts that an image exists before it reads pixels. A deviation of 0 switches the spreading
 * off, which lets the clip and stroke tests expect hard edges.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "apps/korvaine/src/view_2d/effects/blur_effect.h"
#include "apps/korvaine/src/view_2d/effects/inner_glow.h"

namespace korvaine::view_2d::effects {
namespace {

namespace zm = geometry2d;

// Only four corners are listed: the final true closes the outline, and the stroke test counts on
// that fourth side.
zm::NativeGeometry rectangle(double x, double y, double w, double h) {
  return zm::Polyline{{{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}}, {}, true};
}

zm::DrawingItem filled(zm::NativeGeometry geometry, std::uint32_t colour) {
  zm::PaintStyle style;
  style.fill = zm::SolidPaint{colour};
  return zm::new_drawing_item("item", {std::move(geometry)}, style);
}

zm::ClipList clip_of(zm::NativeGeometry geometry) {
  return std::make_shared<const std::vector<zm::SvgClipPath>>(
      std::vector<zm::SvgClipPath>{{{std::move(geometry)}, false}});
}

// The size_t cast widens the index arithmetic before it can wrap at 32 bits. Row 0 is the top of
// the image, where the drawing's y is greatest.
std::uint8_t alpha_at(const EffectImage& image, std::uint32_t x, std::uint32_t y) {
  return image.pixels[(std::size_t{y} * image.width + x) * 4 + 3];
}

// The unit is one fully covered pixel, so a sharp opaque shape sums to its area in pixels.
double total_alpha(const EffectImage& image) {
  double sum = 0;
  for (std::size_t i = 3; i < image.pixels.size(); i += 4) sum += image.pixels[i] / 255.0;
  return sum;
}

// The id has no part in the image name: the last argument of render_blur_effect does, so index 3
// gives svg-blur-3. Inner glows are named by their id.
zm::SvgGaussianBlur blur_of(double sigma, double opacity = 1) {
  zm::SvgGaussianBlur blur;
  blur.id = 7;
  blur.std_dev_x = blur.std_dev_y = sigma;
  blur.opacity = opacity;
  return blur;
}

zm::SvgInnerGlow glow_of(double sigma) {
  zm::SvgInnerGlow glow;
  glow.id = 42;
  glow.std_dev_x = glow.std_dev_y = sigma;
  glow.color = {255, 255, 0};
  return glow;
}

// At q = 1 the width is 100 + 2 · 10 = 120 and the height 50 + 2 · 5 = 60. At q = 10 the full size
// would be 1200 × 600, but the image is held to 1000 × 500. The bounds stay the same either way,
// as they are in drawing units. A full-size image is sharp up to its own q, a reduced one reports
// infinity.
TEST(RenderBlurEffect, sizes_margins_and_reduction) {
  struct Case {
    const char* name;
    float q;
    std::uint32_t width, height;
    double grow_x, grow_y;  // drawing units added on each side: a tenth of the width and height
    float sharp_up_to;
  } cases[] = {
      {"full size", 1, 120, 60, 10, 5, 1},
      {"reduced", 10, 1000, 500, 10, 5, INFINITY},
  };
  const std::vector<zm::DrawingItem> items = {filled(rectangle(0, 0, 100, 50), 0xff0000ffu)};
  for (const Case& c : cases) {
    const auto image = render_blur_effect(items, blur_of(2), c.q, 3);
    ASSERT_TRUE(image) << c.name;
    EXPECT_EQ(image->name, "svg-blur-3");
    EXPECT_EQ(image->width, c.width) << c.name;
    EXPECT_EQ(image->height, c.height) << c.name;
    EXPECT_EQ(image->pixels.size(), std::size_t{c.width} * c.height * 4);
    EXPECT_DOUBLE_EQ(image->bounds.min_x, -c.grow_x) << c.name;
    EXPECT_DOUBLE_EQ(image->bounds.max_y, 50 + c.grow_y) << c.name;
    EXPECT_EQ(image->sharp_up_to, c.sharp_up_to) << c.name;
  }
}

TEST(RenderBlurEffect, a_blurred_square_spreads_within_the_filter_region) {
  const std::vector<zm::DrawingItem> items = {filled(rectangle(0, 0, 20, 20), 0xff0000ffu)};
  const auto sharp = render_blur_effect(items, blur_of(0), 1, 0);
  const auto blurred = render_blur_effect(items, blur_of(1), 1, 0);
  ASSERT_TRUE(sharp && blurred);
  // σ 0: margins of 2 pixels (a tenth of 20) and the square's pixels unchanged.
  EXPECT_EQ(sharp->width, 24u);
  EXPECT_NEAR(total_alpha(*sharp), 400, 4);
  EXPECT_EQ(alpha_at(*sharp, 0, 0), 0);
  EXPECT_EQ(alpha_at(*sharp, 5, 5), 255);
  EXPECT_GT(alpha_at(*blurred, 1, 17), 0);  // outside the square, inside the region
  EXPECT_LT(alpha_at(*blurred, 2, 17), 255);
  // What spreads beyond the region is lost, as in SVG renderers.
  EXPECT_LT(total_alpha(*blurred), 400);
  // The 2-pixel margin is two deviations wide, so less than 5 % of the 400 may be lost.
  EXPECT_GT(total_alpha(*blurred), 380);
}

// A deviation far larger than the shape: a faint, even spread over the region, not nothing.
// Three box passes over a 72-pixel region with 60 pixels of the square: about 0.2 of the
// coverage stays per axis at the centre (librsvg draws 0.043 of alpha there).
TEST(RenderBlurEffect, a_huge_deviation_spreads_faintly_over_the_region) {
  const std::vector<zm::DrawingItem> items = {filled(rectangle(0, 0, 60, 60), 0xff0000ffu)};
  const auto image = render_blur_effect(items, blur_of(60), 1, 0);
  ASSERT_TRUE(image);
  const std::uint32_t middle = image->width / 2;
  const int centre = alpha_at(*image, middle, middle);
  // About 0.2 per axis gives 0.2 · 0.2 · 255 ≈ 10, and the range from 6 to 16 leaves room around
  // that.
  EXPECT_GE(centre, 6);
  EXPECT_LE(centre, 16);
  // Column 2 lies in the 6-pixel margin, outside the square, so its alpha comes from the spread
  // alone.
  EXPECT_GE(alpha_at(*image, 2, middle), 3);
}

// Opacity 1.2 must give the same bytes as 1. For 0.5 the tolerance of 1 covers two roundings: up
// to 0.25 from halving an already rounded byte and up to 0.5 from rounding the half itself.
TEST(RenderBlurEffect, opacity_scales_every_channel_and_is_clamped) {
  const std::vector<zm::DrawingItem> items = {filled(rectangle(0, 0, 10, 10), zm::rgba_word(200, 100, 0, 255))};
  const auto full = render_blur_effect(items, blur_of(1, 1), 1, 0);
  const auto half = render_blur_effect(items, blur_of(1, 0.5), 1, 0);
  const auto over = render_blur_effect(items, blur_of(1, 1.2), 1, 0);
  ASSERT_TRUE(full && half && over);
  EXPECT_EQ(over->pixels, full->pixels);
  for (std::size_t i = 0; i < full->pixels.size(); ++i) {
    EXPECT_NEAR(half->pixels[i], full->pixels[i] / 2.0, 1.0) << i;
  }
}

TEST(RenderBlurEffect, clips_are_cut_in_the_image_only_when_they_differ) {
  zm::DrawingItem left = filled(rectangle(0, 0, 40, 20), 0xff0000ffu);
  // Alpha is the top byte of the colour word, so this one is opaque, as the 255 expected inside
  // the right clip requires.
  zm::DrawingItem right = filled(rectangle(40, 0, 40, 20), 0xff00ff00u);
  left.clip = clip_of(rectangle(0, 0, 20, 20));
  right.clip = clip_of(rectangle(60, 0, 20, 20));
  const std::vector<zm::DrawingItem> differing = {left, right};
  EXPECT_FALSE(group_shares_one_clip_list(differing));
  const auto cut = render_blur_effect(differing, blur_of(0), 1, 0);
  ASSERT_TRUE(cut);
  // Pixel columns are x + 1 (one pixel margin); rows are 21 − y.
  EXPECT_EQ(alpha_at(*cut, 11, 10), 255);  // inside the left clip
  EXPECT_EQ(alpha_at(*cut, 31, 10), 0);    // left item outside its clip
  EXPECT_EQ(alpha_at(*cut, 51, 10), 0);    // right item outside its clip
  EXPECT_EQ(alpha_at(*cut, 71, 10), 255);

  // The vector above holds copies, so this assignment leaves it alone and a new one is built. With
  // one list for the whole group the pixels keep the full shapes, and the clip has to be applied
  // where the image is used.
  right.clip = left.clip;
  const std::vector<zm::DrawingItem> shared = {left, right};
  EXPECT_TRUE(group_shares_one_clip_list(shared));
  const auto uncut = render_blur_effect(shared, blur_of(0), 1, 0);
  ASSERT_TRUE(uncut);
  EXPECT_EQ(alpha_at(*uncut, 31, 10), 255);
  EXPECT_EQ(alpha_at(*uncut, 51, 10), 255);
}

TEST(RenderBlurEffect, strokes_are_drawn_and_widths_follow_the_raster_scale) {
  zm::PaintStyle style;
  style.stroke = zm::SolidPaint{0xffffffffu};
  style.stroke_width = 1.0f;
  // At q = 2 the 2-pixel stroke covers 82 × 42 − 78 × 38 pixels, all inside the region (margins
  // of 8 and 4 pixels).
  const std::vector<zm::DrawingItem> items = {
      zm::new_drawing_item("frame", {rectangle(0, 0, 40, 20)}, style)};
  const auto image = render_blur_effect(items, blur_of(0), 2, 0);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 96u);
  // The ring covers 3444 − 2964 = 480 pixels.
  EXPECT_NEAR(total_alpha(*image), 82 * 42 - 78 * 38, 3);
  // A stroke of width 0 draws nothing, yet the call still returns an image. The line's bounds have
  // no height, and that does not count as having no bounds.
  style.stroke_width = 0.0f;
  const std::vector<zm::DrawingItem> none = {
      zm::new_drawing_item("line", {zm::Line{{0, 10}, {40, 10}}}, style)};
  const auto empty = render_blur_effect(none, blur_of(0), 1, 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(total_alpha(*empty), 0);
}

TEST(RenderBlurEffect, nothing_for_no_bounds_or_non_finite_sizes) {
  const std::vector<zm::DrawingItem> items = {filled(rectangle(0, 0, 10, 10), 0xff0000ffu)};
  EXPECT_FALSE(render_blur_effect({}, blur_of(1), 1, 0));
  EXPECT_FALSE(render_blur_effect(items, blur_of(NAN), 1, 0));
  EXPECT_FALSE(render_blur_effect(items, blur_of(INFINITY), 1, 0));
  EXPECT_FALSE(render_blur_effect(items, blur_of(1), INFINITY, 0));
  EXPECT_FALSE(render_blur_effect(items, blur_of(1), NAN, 0));
  // The corners and the width of 1.5e308 are still finite doubles; multiplying the width by q = 10
  // overflows to infinity, which is what has to be caught.
  const std::vector<zm::DrawingItem> huge = {filled(rectangle(-1e308, 0, 1.5e308, 10), 0xff0000ffu)};
  EXPECT_FALSE(render_blur_effect(huge, blur_of(1), 10, 0));
}

// The last two cases both ask for 10000 × 10000 pixels, once through the shape and once through
// the scale, so the limit has to act on their product. For a square the pixel count binds before
// the side limit: 502 000 pixels allow a side of about 708, well under 2048.
TEST(RenderInnerGlow, sizes_and_limits) {
  struct Case {
    const char* name;
    double side;
    float scale;
    bool reduced;
  } cases[] = {
      {"small", 100, 1, false},
      {"10000 px", 10000, 1, true},
      {"large scale", 10, 1000, true},
  };
  for (const Case& c : cases) {
    const std::vector<zm::DrawingItem> items = {filled(rectangle(0, 0, c.side, c.side), 0xff0000ffu)};
    const auto image = render_inner_glow(items, glow_of(1), c.scale);
    ASSERT_TRUE(image) << c.name;
    EXPECT_EQ(image->name, "svg-inner-glow-42");
    EXPECT_LE(std::max(image->width, image->height), 2048u) << c.name;
    EXPECT_LE(std::size_t{image->width} * image->height, 502'000u) << c.name;
    EXPECT_EQ(image->sharp_up_to, c.reduced ? INFINITY : c.scale) << c.name;
    // Unlike the blur, the glow adds no margin, and a reduced image still spans the whole shape.
    EXPECT_DOUBLE_EQ(image->bounds.max_x, c.side);
  }
}

// The glow is built from fills, so a stroke alone leaves every pixel clear at the plain 30 × 20
// size. An empty item list differs: it has no bounds and gives no image.
TEST(RenderInnerGlow, no_fill_gives_a_transparent_image_and_non_finite_gives_none) {
  zm::PaintStyle stroke_only;
  stroke_only.stroke = zm::SolidPaint{0xffffffffu};
  const std::vector<zm::DrawingItem> items = {
      zm::new_drawing_item("outline", {rectangle(0, 0, 30, 20)}, stroke_only)};
  const auto image = render_inner_glow(items, glow_of(2), 1);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 30u);
  EXPECT_EQ(image->height, 20u);
  EXPECT_EQ(total_alpha(*image), 0);
  EXPECT_FALSE(render_inner_glow({}, glow_of(2), 1));
  const std::vector<zm::DrawingItem> square = {filled(rectangle(0, 0, 10, 10), 0xff0000ffu)};
  EXPECT_FALSE(render_inner_glow(square, glow_of(NAN), 1));
  EXPECT_FALSE(render_inner_glow(square, glow_of(1), INFINITY));
  EXPECT_FALSE(render_inner_glow(square, glow_of(1), NAN));
}

TEST(RenderInnerGlow, glow_colours_the_inside_along_the_edges) {
  const std::vector<zm::DrawingItem> items = {filled(rectangle(0, 0, 40, 40), zm::rgba_word(0, 0, 255, 255))};
  const auto image = render_inner_glow(items, glow_of(3), 1);
  ASSERT_TRUE(image);
  // The fixed row length of 40 holds because the image has no margin and the scale is 1.
  auto pixel = [&](std::uint32_t x, std::uint32_t y) { return &image->pixels[(y * 40 + x) * 4]; };
  // At the edge the blurred coverage is about a half: the glow colour mixes in.
  EXPECT_GT(pixel(0, 20)[0], 80);
  EXPECT_GT(pixel(0, 20)[1], 80);
  // In the middle the coverage stays 1: the item's own colour.
  EXPECT_EQ(pixel(20, 20)[0], 0);
  EXPECT_EQ(pixel(20, 20)[2], 255);
  EXPECT_EQ(pixel(20, 20)[3], 255);
  // Premultiplied everywhere: no channel exceeds alpha.
  for (std::size_t i = 0; i < image->pixels.size(); i += 4) {
    for (int c = 0; c < 3; ++c) ASSERT_LE(image->pixels[i + c], image->pixels[i + 3]) << i;
  }
}

TEST(RenderInnerGlow, sigma_zero_glows_only_partly_covered_pixels) {
  // A circle: its anti-aliased rim is partly covered; interior pixels keep their colour.
  const std::vector<zm::DrawingItem> items = {filled(zm::Arc{{20, 20}, 15, 0, 360}, zm::rgba_word(0, 0, 255, 255))};
  const auto image = render_inner_glow(items, glow_of(0), 1);
  ASSERT_TRUE(image);
  int glowing = 0;
  for (std::size_t i = 0; i < image->pixels.size(); i += 4) {
    const std::uint8_t* p = &image->pixels[i];
    // The fill has no red, so any red comes from the glow. With no blur, a fully covered pixel has
    // coverage 1 and leaves no room for it.
    if (p[3] == 255) {
      EXPECT_EQ(p[0], 0) << i;
    } else if (p[3] > 0 && p[0] > 0) {
      ++glowing;
    }
    for (int c = 0; c < 3; ++c) ASSERT_LE(p[c], p[3]) << i;
  }
  // The rim is about 2π · 15 ≈ 94 pixels long, so 20 is a loose lower bound that does not depend
  // on the exact sample pattern.
  EXPECT_GT(glowing, 20);
}

}  // namespace
}  // namespace korvaine::view_2d::effects
