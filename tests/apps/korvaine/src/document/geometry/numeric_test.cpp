#include "apps/korvaine/src/document/geometry/numeric.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "apps/korvaine/src/document/geometry/arcs.h"
#include "apps/korvaine/src/document/geometry/importer_helpers.h"
#include "apps/korvaine/src/document/geometry/spline.h"

namespace korvaine::geometry {
namespace {

constexpr double pi = std::numbers::pi;

TEST(Arcs, inclusive_ranges_and_affine_composition) {
  std::vector<Vec3d> points;
  arc_points_3d({1, 2, 3}, 2, {1, 0, 0}, {0, 1, 0}, {0, pi / 2, 4, 0, 4}, points);
  ASSERT_EQ(points.size(), 5u);
  EXPECT_NEAR(points.front()[0], 3, 1e-12);
  EXPECT_NEAR(points.back()[0], 1, 1e-12);
  EXPECT_NEAR(points.back()[1], 4, 1e-12);

  std::vector<Vec3d> ramp;
  arc_points_ramped({0, 0}, 1, 0, 10, {0, pi, 2, 1, 2}, ramp);
  ASSERT_EQ(ramp.size(), 2u);
  EXPECT_NEAR(ramp[0][2], 5, 1e-12);
  EXPECT_NEAR(ramp[1][0], -1, 1e-12);

  std::vector<ScreenPoint> screen;
  arc_points_screen({10, 10}, 1, {0, pi / 2, 1, 0, 1}, AxisMap2d::detail({10, 10}, 2.0), screen);
  ASSERT_EQ(screen.size(), 2u);
  EXPECT_FLOAT_EQ(screen[0][0], 2.0f);
  EXPECT_NEAR(screen[1][1], -2.0f, 1e-6);  // y up becomes y down
  screen.clear();
  ellipse_points_screen({0, 0}, {3, 0}, {0, 1}, {0, pi, 1, 0, 0},
                        AxisMap2d::view({50, 25}, {1, 2}, 1.0, {0, 0}), screen);
  EXPECT_EQ(screen.front(), (ScreenPoint{54.0f, 27.0f}));

  std::vector<ScreenPoint> icon;
  icon_circle_points({0, 0, 20, 20}, 0, 32, icon);
  ASSERT_EQ(icon.size(), 33u);
  EXPECT_FLOAT_EQ(icon[0][1], 17.0f);
  EXPECT_NEAR(icon[8][0], 17.0f, 1e-5);

  const Affine2x3 translate{1, 0, 0, 1, 5, 0}, scale{2, 0, 0, 2, 0, 0};
  const Point p = apply_affine_2d(compose_affine_2d(translate, scale), {1, 1});
  EXPECT_EQ(p, (Point{7, 2}));
}

TEST(Numeric, non_finite_tests_colour_packing_and_folds) {
  constexpr double max = std::numeric_limits<double>::max();
  const double finite[] = {max, -max, 0.0, -0.0};
  const double inf[] = {1.0, std::numeric_limits<double>::infinity()};
  const double nan[] = {std::nan("")};
  EXPECT_FALSE(has_non_finite_f64(finite, {}));
  EXPECT_TRUE(has_non_finite_f64(finite, inf));
  EXPECT_TRUE(any_non_finite_f64({}, {}, nan));
  EXPECT_FALSE(any_non_finite_f64({}, {}, {}));
  const float f_finite[] = {std::numeric_limits<float>::max()};
  const float f_inf[] = {-std::numeric_limits<float>::infinity()};
  EXPECT_FALSE(has_non_finite_f32(f_finite, {}));
  EXPECT_TRUE(has_non_finite_f32({}, f_inf));

  const float rgba[] = {0.5f, -1.0f, 2.0f, std::nanf(""), 1.0f};
  EXPECT_EQ(float_slice_to_u32(rgba), (std::vector<std::uint32_t>{0x00FF0080u}));
  std::vector<float> samples(18);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = float(i);
  EXPECT_EQ(lod_fill_fold(samples), (std::vector<float>{6, 7, 8, 9}));

  std::vector<std::uint32_t> triangles;
  const std::uint32_t strip[] = {0, 1, 2, 3};
  strip_window_triangles(strip, 0, 9, false, triangles);
  strip_window_triangles(strip, 1, 2, true, triangles);
  EXPECT_EQ(triangles, (std::vector<std::uint32_t>{0, 1, 2, 1, 2, 3, 2, 1, 3}));

  // Hermite: ends reproduce the values; the glTF layout is (in, value, out) per keyframe.
  EXPECT_FLOAT_EQ(cubic_hermite(1, 5, 3, 7, 0, 2), 1);
  EXPECT_FLOAT_EQ(cubic_hermite(1, 5, 3, 7, 1, 2), 3);
  const float values[] = {0, 10, 1, /* key 1: */ 0, 20, 0};
  const float times[] = {0, 2};
  const auto mid = gltf_cubic_spline_values(values, times, 0, 1, 0.5f, 1, 0, 1);
  ASSERT_EQ(mid.size(), 1u);
  EXPECT_FLOAT_EQ(mid[0], 0.5f * 10 + 0.125f * 2 * 1 + 0.5f * 20);
  EXPECT_TRUE(gltf_cubic_spline_values(values, times, 0, 2, 0.5f, 1, 0, 1).empty());
  const float in[] = {0}, v0[] = {10}, out[] = {1}, v1[] = {20};
  EXPECT_EQ(interpolate_cubic_weights({in, v0, out}, {in, v1, out}, 0.5f, 2, 0, 1), mid);

  std::vector<std::array<double, 4>> homogeneous;
  const std::array<double, 3> control[] = {{1, 2, 3}, {4, 5, 6}};
  const double weights[] = {2};
  homogeneous_control_points(control, weights, 0, 2, homogeneous);
  EXPECT_EQ(homogeneous, (std::vector<std::array<double, 4>>{{2, 4, 6, 2}, {4, 5, 6, 1}}));

  Matrix4d m{2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 1, 2, 3, 1};
  std::vector<Vec3f> pts{{1, 1, 1}};
  transform_points_f32(pts, m);
  EXPECT_EQ(pts[0], (Vec3f{3, 4, 5}));
  const auto tri = transform_triangle_3d({Vec3d{1, 0, 0}, Vec3d{0, 1, 0}, Vec3d{0, 0, 1}}, 3, m);
  EXPECT_EQ(tri[0], (Vec3d{7, 2, 3}));
}

TEST(ImporterHelpers, index_checks_colours_and_texture_paths) {
  EXPECT_EQ(read_joint_index(4, "arm").value(), 4u);
  EXPECT_EQ(read_joint_index(-1, "/Root/arm").error(),
            "skinned mesh /Root/arm has a negative joint index");
  EXPECT_EQ(check_mesh_vertex_index(2, 3).value(), 2u);
  EXPECT_EQ(check_mesh_vertex_index(3, 3).error(), "DXF MESH vertex index 3 is out of range");

  const std::uint64_t keys[] = {1, 2, 3};
  const std::unordered_map<std::uint64_t, Vec3f> colors{{1, {1.0f, 0.5f, -1.0f}},
                                                        {3, {std::nanf(""), 2.0f, 0.0f}}};
  EXPECT_EQ(solid_color_words(keys, colors, 7),
            (std::vector<std::uint32_t>{0xFF0080FFu, 7u, 0xFF00FF00u}));

  std::set<std::string> paths;
  const std::optional<std::string> fields[] = {"a.png", std::nullopt, "b.png", "a.png"};
  usd_material_texture_paths(fields, paths);
  EXPECT_EQ(paths, (std::set<std::string>{"a.png", "b.png"}));
}

}  // namespace
}  // namespace korvaine::geometry
