#include "libs/geometry2d/glyph_run.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace korvaine::geometry2d {
namespace {

TEST(GlyphRun, paths_are_the_contours_mapped_by_each_glyph) {
  const Affine t{2, 1, -1, 3, 10, 20};
  const Path contour{{LineTo{{1, 0}}, QuadraticTo{{2, 1}, {1, 2}}, CubicTo{{0, 3}, {-1, 2}, {-1, 1}},
                      ArcTo{0, 1.5, {0, 0}, {1, 0}, {0, 1}, {0, 1}}},
                     {0, 0},
                     true};
  const Path mapped = transformed_path(contour, t);
  const Path want{{LineTo{t.apply({1, 0})}, QuadraticTo{t.apply({2, 1}), t.apply({1, 2})},
                   CubicTo{t.apply({0, 3}), t.apply({-1, 2}), t.apply({-1, 1})},
                   ArcTo{0, 1.5, t.apply({0, 0}), t.apply_vector({1, 0}), t.apply_vector({0, 1}), t.apply({0, 1})}},
                  t.apply({0, 0}),
                  true};
  EXPECT_EQ(mapped, want);

  // A list reads a run as its glyphs' contours in order, between the geometries around it.
  auto outline = std::make_shared<const GlyphOutline>(GlyphOutline{{contour, Path{{LineTo{{5, 5}}}, {4, 4}, true}}});
  const Affine moved = Affine::translate(7, 0);
  const std::vector<NativeGeometry> list{Line{{0, 0}, {1, 1}}, GlyphRun{{{outline, t}, {outline, moved}}},
                                         Polyline{{{0, 0}, {2, 0}}, {}, false}};
  std::vector<NativeGeometry> visited;
  for_each_drawn_geometry(list, [&](const NativeGeometry& g) { visited.push_back(g); });
  const std::vector<NativeGeometry> expected{list[0],
                                             mapped,
                                             transformed_path(outline->contours[1], t),
                                             transformed_path(contour, moved),
                                             transformed_path(outline->contours[1], moved),
                                             list[2]};
  EXPECT_EQ(visited, expected);
  EXPECT_EQ(drawn_geometry_count(list), expected.size());
}

}  // namespace
}  // namespace korvaine::geometry2d
