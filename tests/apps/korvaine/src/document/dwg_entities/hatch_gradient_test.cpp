/*
 * Checks the paint made from a hatch's gradient: its kind, its 33 evenly spaced stops, and its
 * placement relative to the bounding box of the boundary. The helpers build a two-colour hatch,
 * and paint_of unwraps the result for tests that look at stops or geometry. A table of cases at
 * the end starts from one valid hatch and spoils a single property at a time to show when no paint
 * is made.
 */
#include "apps/korvaine/src/document/dwg_entities/hatch_gradient.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "apps/korvaine/src/document/dwg_dxf/dxf_colours.h"

namespace korvaine::document {
namespace {

namespace zm = geometry2d;
using dwg::DwgColour;

DwgColour rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return {.method = DwgColour::Method::true_colour, .red = r, .green = g, .blue = b};
}

dwg::HatchPath box(double x0, double y0, double x1, double y1) {
  dwg::HatchPath p;
  p.flags = 2;
  p.closed = true;
  p.vertices = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
  return p;
}

// The first colour sits at position 0 and the second at 1. The default boundary is 10 wide and 4
// high, so width and height cannot be mistaken for each other in the results.
dwg::DwgHatch gradient_hatch(std::string name, double angle, DwgColour from, DwgColour to,
                             dwg::HatchPath boundary = box(0, 0, 10, 4)) {
  dwg::DwgHatch h;
  h.solid_fill = true;
  h.paths = {std::move(boundary)};
  h.gradient.enabled = true;
  h.gradient.name = std::move(name);
  h.gradient.angle = angle;
  h.gradient.colours = {{0, from}, {1, to}};
  return h;
}

// Gives null when there is no paint, so callers must assert the pointer before using it. Another
// kind of paint would make std::get throw and fail the test.
std::shared_ptr<const zm::GradientPaint> paint_of(const dwg::DwgHatch& h) {
  auto paint = hatch_gradient_paint(h, zm::Affine::identity(), &aci_colour);
  if (!paint) return nullptr;
  return std::get<std::shared_ptr<const zm::GradientPaint>>(*paint);
}

TEST(HatchGradient, linear_at_zero_runs_across_the_box_width) {
  auto g = paint_of(gradient_hatch("LINEAR", 0, rgb(0, 0, 0), rgb(255, 255, 255)));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->kind, zm::GradientKind::Linear);
  ASSERT_EQ(g->stops.size(), 33u);
  // Multiples of 1/32 are exact in binary, so the offsets can be compared without a tolerance.
  for (int k = 0; k <= 32; ++k) EXPECT_EQ(g->stops[k].offset, k / 32.0);
  // The geometry is held in the gradient's own coordinates and means nothing against the box until
  // the transform is applied. Here the axis runs at half height, from (0, 2) to (10, 2).
  const zm::Point from = g->transform.apply({g->geometry[0], g->geometry[1]});
  const zm::Point to = g->transform.apply({g->geometry[2], g->geometry[3]});
  EXPECT_EQ(from, (zm::Point{0, 2}));
  EXPECT_EQ(to, (zm::Point{10, 2}));
  EXPECT_EQ(g->spread, zm::GradientSpread::Pad);
}

TEST(HatchGradient, linear_at_a_quarter_turn_runs_along_the_height) {
  auto g = paint_of(gradient_hatch("LINEAR", std::numbers::pi / 2, rgb(0, 0, 0), rgb(255, 255, 255)));
  ASSERT_TRUE(g);
  const zm::Point from = g->transform.apply({g->geometry[0], g->geometry[1]});
  const zm::Point to = g->transform.apply({g->geometry[2], g->geometry[3]});
  // The axis now stands at half the width, x = 5, and spans the height of 4. A tolerance is needed
  // because the cosine of a rounded π/2 is not exactly zero.
  EXPECT_NEAR(from.x, 5, 1e-9);
  EXPECT_NEAR(from.y, 0, 1e-9);
  EXPECT_NEAR(to.x, 5, 1e-9);
  EXPECT_NEAR(to.y, 4, 1e-9);
}

TEST(HatchGradient, a_cylinder_is_white_at_both_ends_and_blue_in_the_middle) {
  auto g = paint_of(gradient_hatch("CYLINDER", 0, rgb(0, 0, 255), rgb(255, 255, 255)));
  ASSERT_TRUE(g);
  const std::array<std::uint8_t, 3> white{255, 255, 255}, blue{0, 0, 255};
  EXPECT_EQ(g->stops[0].color, white);
  // Stop 16 of 32 is the middle. The first colour lands there and the second at both ends, so the
  // ramp runs out and back.
  EXPECT_EQ(g->stops[16].color, blue);
  EXPECT_EQ(g->stops[32].color, white);
}

TEST(HatchGradient, hemispherical_moves_the_centre_below_the_box_centre) {
  auto g = paint_of(gradient_hatch("HEMISPHERICAL", 0, rgb(0, 0, 0), rgb(255, 255, 255), box(0, 0, 20, 10)));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->kind, zm::GradientKind::Radial);
  const zm::Point centre = g->transform.apply({0, 0});
  EXPECT_NEAR(centre.x, 10, 1e-12);
  EXPECT_NEAR(centre.y, 5 - 3, 1e-12);
  // The scale is the radius, half the diagonal of the 20 by 10 box or about 11.18, so the circle
  // reaches the corners when it is centred on the box.
  EXPECT_NEAR(g->transform.a, std::hypot(20.0, 10.0) / 2, 1e-12);
  auto plain = paint_of(gradient_hatch("SPHERICAL", 0, rgb(0, 0, 0), rgb(255, 255, 255), box(0, 0, 20, 10)));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->transform.apply({0, 0}), (zm::Point{10, 5}));
  auto reversed = paint_of(gradient_hatch("INVSPHERICAL", 0, rgb(0, 0, 0), rgb(255, 255, 255)));
  ASSERT_TRUE(reversed);
  // The hatch goes from black to white, so white in the first stop shows that the ramp was turned
  // round.
  EXPECT_EQ(reversed->stops[0].color[0], 255);
}

TEST(HatchGradient, the_middle_stop_of_a_red_ramp_rounds_half_away_from_zero) {
  auto g = paint_of(gradient_hatch("LINEAR", 0, rgb(0, 0, 0), rgb(255, 0, 0)));
  ASSERT_TRUE(g);
  // Halfway from 0 to 255 is 127.5; cutting off the fraction would give 127.
  EXPECT_EQ(g->stops[16].color[0], 128);
  EXPECT_EQ(g->stops[16].opacity, 1.0);
}

TEST(HatchGradient, indexed_colours_go_through_the_palette) {
  // Both ends use the same index, so blending cannot change the colour and a stop in between must
  // still be pure red.
  const DwgColour red{.method = DwgColour::Method::indexed, .index = 1};
  auto g = paint_of(gradient_hatch("LINEAR", 0, red, red));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->stops[10].color, (std::array<std::uint8_t, 3>{255, 0, 0}));
}

struct NoGradientCase {
  const char* name;
  dwg::DwgHatch hatch;
};

class HatchGradientNone : public ::testing::TestWithParam<NoGradientCase> {};

TEST_P(HatchGradientNone, gives_no_paint) {
  EXPECT_FALSE(hatch_gradient_paint(GetParam().hatch, zm::Affine::identity(), &aci_colour));
}

// Takes the hatch by value, so the change lands on a copy and the shared one stays as it was for
// the next case.
dwg::DwgHatch with(dwg::DwgHatch h, auto&& change) {
  change(h);
  return h;
}

// Equal to the hatch of the first linear test, which does get a paint. A case that gets none
// therefore owes it to its one change.
const dwg::DwgHatch good = gradient_hatch("LINEAR", 0, rgb(0, 0, 0), rgb(255, 255, 255));

// The box from (0, 0) to (10, 0) has no height, and equal positions leave no span to blend over.
// The case names become test names, so they must be unique and keep to letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, HatchGradientNone,
    ::testing::Values(
        NoGradientCase{"curved", with(good, [](auto& h) { h.gradient.name = "CURVED"; })},
        NoGradientCase{"lower_case_name", with(good, [](auto& h) { h.gradient.name = "linear"; })},
        NoGradientCase{"one_colour", with(good, [](auto& h) { h.gradient.colours.pop_back(); })},
        NoGradientCase{"not_enabled", with(good, [](auto& h) { h.gradient.enabled = false; })},
        NoGradientCase{"nan_angle", with(good, [](auto& h) { h.gradient.angle = std::nan(""); })},
        NoGradientCase{"one_line_boundary", with(good, [](auto& h) { h.paths = {box(0, 0, 10, 0)}; })},
        NoGradientCase{"no_boundary", with(good, [](auto& h) { h.paths.clear(); })},
        NoGradientCase{"by_layer_colours",
                       with(good, [](auto& h) { h.gradient.colours[0].colour.method = DwgColour::Method::by_layer; })},
        NoGradientCase{"equal_positions", with(good, [](auto& h) { h.gradient.colours[1].position = 0; })}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvaine::document
