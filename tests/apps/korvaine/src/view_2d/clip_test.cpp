#include "apps/korvaine/src/view_2d/clip.h"

#include <gtest/gtest.h>

#include <cmath>

#include "apps/korvaine/src/view_2d/tessellate.h"
#include "tests/apps/korvaine/src/view_2d/vector_test_util.h"

namespace korvaine::view_2d {
namespace {

using namespace testing;

const AxisMap2d unit_detail = AxisMap2d::detail({0, 0}, 1);

std::vector<zm::SvgClipPath> clip_of(std::vector<zm::NativeGeometry> geometry) {
  return {zm::SvgClipPath{std::move(geometry), false}};
}

TEST(ClipTriangleBuffers, square_clipped_by_a_circle_stays_inside_and_covers_it) {
  const auto square_fill = build_fill_path(std::vector<zm::NativeGeometry>{square(-10, -10, 20)}, FillRule::NonZero, unit_detail);
  ASSERT_TRUE(square_fill);
  const Clip clip = build_clip(clip_of({circle(2, 1, 6)}), unit_detail);
  ASSERT_TRUE(clip);
  const auto clipped = clip_triangle_buffers(*square_fill, *clip);
  ASSERT_TRUE(clipped);
  // The circle's polygon lies inside the square: the result is that polygon.
  const auto disc = build_fill_path(std::vector<zm::NativeGeometry>{circle(2, 1, 6)}, FillRule::NonZero, unit_detail);
  EXPECT_NEAR(area_of(*clipped), area_of(*disc), 1e-3);
  for (const Vec2& p : clipped->positions) {
    EXPECT_LE(std::hypot(p[0] - 2, p[1] + 1), 6 + 1e-3);  // detail space is y down
  }
  // Vertices are not shared after clipping.
  EXPECT_EQ(clipped->positions.size(), clipped->indices.size());
}

TEST(ClipTriangleBuffers, clip_lists_and_their_failures) {
  const auto fill = build_fill_path(std::vector<zm::NativeGeometry>{square(0, 0, 10)}, FillRule::NonZero, unit_detail);
  ASSERT_TRUE(fill);
  // No shapes: unchanged, vertex sharing kept.
  const auto same = clip_triangle_buffers(*fill, {});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->positions.size(), fill->positions.size());
  EXPECT_EQ(same->indices, fill->indices);
  // Two clip elements that do not overlap leave nothing.
  const Clip disjoint = build_clip(
      std::vector<zm::SvgClipPath>{{{square(0, 0, 4)}, false}, {{square(6, 6, 4)}, false}}, unit_detail);
  ASSERT_TRUE(disjoint);
  const auto empty = clip_triangle_buffers(*fill, *disjoint);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->indices.empty());
  // A clip element that is only a line fails the whole clip.
  EXPECT_FALSE(build_clip(std::vector<zm::SvgClipPath>{{{square(0, 0, 4)}, false},
                                                       {{zm::Line{{0, 0}, {5, 5}}}, false}},
                          unit_detail));
  EXPECT_FALSE(clip_mesh_if_needed(*fill, std::nullopt));
  // Overlapping elements keep only their intersection.
  const Clip overlap = build_clip(
      std::vector<zm::SvgClipPath>{{{square(-5, -5, 10)}, false}, {{square(2, -8, 10)}, false}}, unit_detail);
  ASSERT_TRUE(overlap);
  const auto both = clip_triangle_buffers(*fill, *overlap);
  ASSERT_TRUE(both);
  // fill [0,10]x[-10,0] (y down) ∩ [-5,5]x[-5,5] ∩ [2,12]x[-2,8] = [2,5]x[-2,0]
  EXPECT_NEAR(area_of(*both), 3 * 2, 1e-4);
}

TEST(ClipMeshByClipList, empty_list_returns_the_buffers_unchanged) {
  const auto fill = build_fill_path(std::vector<zm::NativeGeometry>{square(0, 0, 10)}, FillRule::NonZero, AxisMap2d::view({0, 0}, {0, 0}, 1, {0, 0}));
  ASSERT_TRUE(fill);
  const auto out = clip_mesh_by_clip_list(*fill, zm::shared_empty_clip_list(), AxisMap2d::view({0, 0}, {0, 0}, 1, {0, 0}));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->indices, fill->indices);
}

}  // namespace
}  // namespace korvaine::view_2d
