#include "apps/korvaine/src/document/drawing_bounds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "apps/korvaine/src/document/background_hint.h"

namespace korvaine::document {
namespace {

namespace zm = geometry2d;
constexpr double pi = std::numbers::pi;

std::vector<Point> distinct(std::vector<Point> points) {
  for (Point& p : points) {  // round away float noise so equal points compare equal
    p.x = std::round(p.x * 1e9) / 1e9 + 0.0;
    p.y = std::round(p.y * 1e9) / 1e9 + 0.0;
  }
  std::sort(points.begin(), points.end(),
            [](Point a, Point b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
  points.erase(std::unique(points.begin(), points.end()), points.end());
  return points;
}

TEST(DrawingBounds, geometry_points_cover_arcs_bulges_and_paths) {
  struct Case {
    const char* name;
    NativeGeometry geometry;
    std::vector<Point> expected;  // distinct points, sorted by x then y
  };
  const Case cases[] = {
      {"quarter circle gives its ends only", zm::Arc{{0, 0}, 1, 0, 90}, {{0, 1}, {1, 0}}},
      {"full circle adds the four extremes",
       zm::Arc{{0, 0}, 2, 0, 360},
       {{-2, 0}, {0, -2}, {0, 2}, {2, 0}}},
      {"clockwise ellipse arc",
       zm::EllipticalArc{{0, 0}, {2, 0}, {0, 1}, 0, -pi, false},
       {{-2, 0}, {0, -1}, {2, 0}}},
      {"bulge 1 adds the bottom of the half circle",
       zm::Polyline{{{0, 0}, {2, 0}, {2, 1}}, {1.0}, false},
       {{0, 0}, {1, -1}, {2, 0}, {2, 1}}},
      {"tiny bulge is straight", zm::Polyline{{{0, 0}, {2, 0}}, {1e-13}, false}, {{0, 0}, {2, 0}}},
      {"spline control points",
       zm::Spline{{{0, 0}, {5, 5}, {9, 0}}, {}, {}, 2, false, false},
       {{0, 0}, {5, 5}, {9, 0}}},
      {"path with control points",
       zm::Path{
           {zm::QuadraticTo{{1, 3}, {2, 0}}, zm::CubicTo{{3, -3}, {4, 4}, {5, 0}}}, {0, 0}, false},
       {{0, 0}, {1, 3}, {2, 0}, {3, -3}, {4, 4}, {5, 0}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(distinct(flatten_native_geometry(c.geometry)), c.expected) << c.name;
  }
  EXPECT_EQ(elliptic_arc_points({0, 0}, {1, 0}, {0, 1}, 0, 2 * pi).size(), 6u);
  EXPECT_EQ(elliptic_arc_points({0, 0}, {1, 0}, {0, 1}, 0.1, 0.2).size(), 2u);
}

TEST(DrawingBounds, bounds_skip_non_finite_points) {
  std::vector<DrawingItem> items;
  items.push_back(zm::new_drawing_item("", {zm::Line{{NAN, 0}, {INFINITY, 1}}}, {}));
  EXPECT_FALSE(compute_drawing_bounds(items));
  items.push_back(
      zm::new_drawing_item("", {zm::Line{{-1, 2}, {3, NAN}}, zm::Line{{0, 5}, {1, 1}}}, {}));
  EXPECT_EQ(compute_drawing_bounds(items), (Extents2d{-1, 1, 1, 5}));
  EXPECT_FALSE(compute_drawing_bounds({}));
}

zm::PaintStyle stroke(std::uint32_t color) {
  zm::PaintStyle style;
  style.stroke = zm::SolidPaint{color};
  return style;
}

std::uint32_t stroke_color(const DrawingItem& item) {
  return std::get<zm::SolidPaint>(*item.style.stroke).color;
}

DrawingItem page(std::uint32_t color, double w, double h) {
  zm::PaintStyle style;
  style.fill = zm::SolidExactPaint{color};
  zm::Path rect{{zm::LineTo{{w, 0}}, zm::LineTo{{w, h}}, zm::LineTo{{0, h}}, zm::LineTo{{0, 0}}},
                {0, 0},
                true};
  return zm::new_drawing_item("page", {rect}, style);
}

TEST(BackgroundHint, adapts_greys_to_the_background) {
  const std::uint32_t black = zm::rgba_word(0, 0, 0, 255);
  const std::uint32_t white = zm::rgba_word(255, 255, 255, 255);
  const std::uint32_t near_white = zm::rgba_word(230, 230, 220, 255);
  struct Case {
    const char* name;
    std::uint32_t color;
    std::uint32_t background;
    bool white_page;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"black on white stays", black, white_background, false, black},
      {"black on the dark canvas turns white", black, dark_canvas_background, false, white},
      {"mid grey stays", zm::rgba_word(128, 128, 128, 255), white_background, false,
       zm::rgba_word(128, 128, 128, 255)},
      {"saturated red stays", zm::rgba_word(255, 0, 0, 255), white_background, false,
       zm::rgba_word(255, 0, 0, 255)},
      {"white on white turns black", white, white_background, false, black},
      {"near white on a white page even on the dark canvas", near_white, dark_canvas_background,
       true, zm::rgba_word(25, 25, 35, 255)},
      {"premultiplied half-alpha black on a white page stays", zm::rgba_word(0, 0, 0, 128),
       dark_canvas_background, true, zm::rgba_word(0, 0, 0, 128)},
      {"premultiplied half-alpha white inverts", zm::rgba_word(128, 128, 128, 128),
       white_background, false, zm::rgba_word(0, 0, 0, 128)},
      {"fully transparent stores zero", zm::rgba_word(255, 255, 255, 0), white_background, false,
       0},
  };
  for (const Case& c : cases) {
    LoadedModel model;
    model.path = "plan.dxf";
    model.adapted_background =
        c.background == white_background ? dark_canvas_background : white_background;
    if (c.white_page) model.items.push_back(page(white, 10, 10));
    model.items.push_back(zm::new_drawing_item("0", {zm::Line{{0, 0}, {1, 1}}}, stroke(c.color)));
    model.view_extents = {0, 0, 10, 10};
    adapt_item_colors(model, c.background);
    EXPECT_EQ(stroke_color(model.items.back()), c.expected) << c.name;
    EXPECT_EQ(model.adapted_background, c.background) << c.name;
  }
}

TEST(BackgroundHint, black_line_turns_white_when_moving_to_dark_and_twice_is_stable) {
  LoadedModel model;
  model.path = "plan.dxf";
  model.adapted_background = white_background;
  model.items.push_back(zm::new_drawing_item("0", {zm::Line{{0, 0}, {1, 1}}},
                                             stroke(zm::rgba_word(10, 10, 10, 255))));
  adapt_item_colors(model, dark_canvas_background);
  EXPECT_EQ(stroke_color(model.items[0]), zm::rgba_word(245, 245, 245, 255));
  adapt_item_colors(model, dark_canvas_background);  // same background, no page: nothing
  EXPECT_EQ(stroke_color(model.items[0]), zm::rgba_word(245, 245, 245, 255));

  LoadedModel svg = model;
  svg.path = "art.SVG";
  svg.adapted_background = white_background;
  adapt_item_colors(svg, dark_canvas_background);
  EXPECT_EQ(stroke_color(svg.items[0]), zm::rgba_word(245, 245, 245, 255));  // never adapted
}

TEST(BackgroundHint, page_rectangle_detection) {
  const std::uint32_t white = zm::rgba_word(255, 255, 255, 255);
  struct Case {
    const char* name;
    DrawingItem first;
    Extents2d view;
    bool found;
  };
  DrawingItem solid_fill = page(white, 10, 10);
  solid_fill.style.fill = zm::SolidPaint{white};
  DrawingItem slanted = page(white, 10, 10);
  std::get<zm::Path>(slanted.geometry[0]).segments[1] = zm::LineTo{{9, 10}};
  DrawingItem two_geometries = page(white, 10, 10);
  two_geometries.geometry.push_back(zm::Line{{0, 0}, {1, 1}});
  const Case cases[] = {
      {"page matching the view", page(white, 10, 10), {0, 0, 10, 10}, true},
      {"within tolerance", page(white, 10, 10), {0, 0, 10.005, 10}, true},
      {"smaller than the view", page(white, 10, 10), {0, 0, 20, 10}, false},
      {"plain solid fill is no page", solid_fill, {0, 0, 10, 10}, false},
      {"slanted edge", slanted, {0, 0, 10, 10}, false},
      {"two geometries", two_geometries, {0, 0, 10, 10}, false},
  };
  for (const Case& c : cases) {
    LoadedModel model;
    model.path = "plan.dxf";
    model.items.push_back(c.first);
    model.view_extents = c.view;
    EXPECT_EQ(page_background_hint(model).has_value(), c.found) << c.name;
    model.path = "plan.svg";
    EXPECT_FALSE(page_background_hint(model)) << c.name;
  }
}

}  // namespace
}  // namespace korvaine::document
