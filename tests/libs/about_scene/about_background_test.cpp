// The About background's shapes: how many of each, where they lie, their colours (the
// premultiplied ones converted), the grid's projection and its scrolling with time.
#include "libs/about_scene/about_background.h"

#include <gtest/gtest.h>

#include <cmath>

namespace korvaine::about_scene {
namespace {

const Rect picture{{10, 20}, {710, 450}};  // 700 × 430 at (10, 20)

TEST(AboutBackground, has_the_fill_bands_stars_ridge_and_grid) {
  const BackgroundShapes s = background_shapes(picture, 3.25);
  ASSERT_EQ(s.fills.size(), 11u);
  EXPECT_EQ(s.fills[0].corner_radius, 9);
  EXPECT_EQ(s.fills[0].color, (Color{4, 5, 18, 255}));
  // Band i spans a tenth of the upper half; the last is (12, 5, 34).
  EXPECT_FLOAT_EQ(s.fills[10].rect.min.y, 20 + 215 * 0.9f);
  EXPECT_FLOAT_EQ(s.fills[10].rect.max.y, 20 + 215);
  EXPECT_EQ(s.fills[10].color, (Color{12, 5, 34, 255}));
  EXPECT_EQ(s.fills[6].color, (Color{8, 5, 27, 255}));  // band 5

  ASSERT_EQ(s.stars.size(), 42u);
  for (const FilledCircle& star : s.stars) {
    EXPECT_GE(star.center.x, 10);
    EXPECT_LE(star.center.x, 710);
    EXPECT_GE(star.center.y, 20);
    EXPECT_LE(star.center.y, 20 + 430 * 0.58f);
    EXPECT_GE(star.radius, 0.7f - 1e-4f);
    EXPECT_LE(star.radius, 1.6f + 1e-4f);
    EXPECT_GE(star.color.a, 65);  // ⌊130·k + 65⌋ with k in [0.1, 1]
  }
  // Star 0 (a = 0): x = left, y = top + fract(2913.71)·H·0.58, k = 0.55 + 0.45·sin(1.7·t).
  const float k0 = 0.55f + 0.45f * float(std::sin(1.7 * 3.25));
  EXPECT_FLOAT_EQ(s.stars[0].center.x, 10);
  EXPECT_NEAR(s.stars[0].center.y, 20 + 0.71f * 430 * 0.58f, 0.05f);
  EXPECT_FLOAT_EQ(s.stars[0].radius, k0 + 0.6f);
  EXPECT_EQ(s.stars[0].color, (Color{132, 226, 255, std::uint8_t(std::floor(130 * k0 + 65))}));

  EXPECT_EQ(s.ridge_fill.positions.size(), 56u);
  EXPECT_EQ(s.ridge_fill.indices.size(), 28u * 3);
  EXPECT_EQ(s.ridge_fill.color, (Color{7, 7, 24, 255}));
  EXPECT_EQ(s.ridge_fill.positions[2], (Point{10 + 700 * 0.07f, 450}));
  ASSERT_EQ(s.ridge_line.points.size(), 15u);
  EXPECT_EQ(s.ridge_line.points[7], (Point{10 + 700 * 0.47f, 20 + 215 - 48}));
  EXPECT_EQ(s.ridge_line.width, 2.0f);
  EXPECT_EQ(s.ridge_line.color, (Color{249, 38, 190, 255}));
  EXPECT_EQ(s.ridge_glow.points[7].y, s.ridge_line.points[7].y - 3);
  EXPECT_EQ(s.ridge_glow.width, 5.0f);
  EXPECT_EQ(s.ridge_glow.color, (Color{255, 26, 179, 30}));

  ASSERT_EQ(s.depth_lines.size(), 27u);
  for (const Stroke& line : s.depth_lines) {
    EXPECT_EQ(line.points.size(), 33u);
    EXPECT_EQ(line.color, (Color{16, 202, 244, 143}));  // (9, 113, 137, 143) premultiplied
  }
  ASSERT_EQ(s.cross_lines.size(), 25u);
  for (const Stroke& line : s.cross_lines) EXPECT_EQ(line.points.size(), 49u);
}

struct PremultipliedCase {
  Color premultiplied, straight;
};

class Premultiplied : public ::testing::TestWithParam<PremultipliedCase> {};

TEST_P(Premultiplied, converts_to_straight_alpha_rounded_to_nearest) {
  const Color p = GetParam().premultiplied;
  EXPECT_EQ(straight_from_premultiplied(p.r, p.g, p.b, p.a), GetParam().straight);
}

INSTANTIATE_TEST_SUITE_P(Cases, Premultiplied,
                         ::testing::Values(PremultipliedCase{{30, 3, 21, 30}, {255, 26, 179, 30}},
                                           PremultipliedCase{{9, 113, 137, 143}, {16, 202, 244, 143}},
                                           PremultipliedCase{{16, 201, 244, 255}, {16, 201, 244, 255}},
                                           PremultipliedCase{{40, 0, 0, 20}, {255, 0, 0, 20}},
                                           PremultipliedCase{{0, 0, 0, 0}, {0, 0, 0, 0}}));

TEST(AboutBackground, ground_points_nearer_than_the_eye_plane_are_left_out) {
  EXPECT_FALSE(ground_point(picture, 0, 0.05f));
  EXPECT_FALSE(ground_point(picture, 3, -1));
  const std::optional<Point> p = ground_point(picture, 2, 4);
  ASSERT_TRUE(p);
  const float s = 1.18f * 430;
  EXPECT_FLOAT_EQ(p->x, 360 + s * 2 / 4);
  EXPECT_FLOAT_EQ(p->y, 20 + 0.47f * 430 - s * (-1.65f - 0.0025f * 4 - 0.15f) / 4);
}

TEST(AboutBackground, cross_lines_move_toward_the_viewer_and_wrap_every_1_25_seconds) {
  const BackgroundShapes at0 = background_shapes(picture, 0.0);
  const BackgroundShapes later = background_shapes(picture, 0.5);
  const BackgroundShapes wrapped = background_shapes(picture, 1.25);
  // The middle point of a cross line is at u = 0: it lies lower (nearer) as time goes on.
  EXPECT_GT(later.cross_lines[3].points[24].y, at0.cross_lines[3].points[24].y);
  for (std::size_t i = 0; i < 25; ++i) {
    EXPECT_NEAR(wrapped.cross_lines[i].points[24].y, at0.cross_lines[i].points[24].y, 1e-3f);
    EXPECT_NEAR(wrapped.cross_lines[i].width, at0.cross_lines[i].width, 1e-5f);
  }
  // The nearest line is the widest and brightest: at time 0 its q is 3.7.
  const float g = (3.7f + 19) / 23.7f;
  EXPECT_FLOAT_EQ(at0.cross_lines[0].width, g + 0.7f);
  EXPECT_EQ(at0.cross_lines[0].color.a, std::uint8_t(std::round(255 * (0.18f + 0.62f * g))));
  EXPECT_GT(at0.cross_lines[0].width, at0.cross_lines[24].width);
}

}  // namespace
}  // namespace korvaine::about_scene
