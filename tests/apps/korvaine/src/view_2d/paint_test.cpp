/*
 * Colours reach a mesh in three steps, and these tests pin each one: opacity applied to a
 * premultiplied colour word, a gradient evaluated at a point, and triangles coloured and split by
 * colour_buffers. One red-to-blue gradient, changed per case, serves nearly all the gradient
 * checks. The mesh checks compare total area before and after splitting, so a lost or overlapping
 * piece shows up even where colours agree.
 */
#include "apps/korvaine/src/view_2d/paint.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/apps/korvaine/src/view_2d/vector_test_util.h"

namespace korvaine::view_2d {
namespace {

using namespace testing;

std::shared_ptr<zm::GradientPaint> red_to_blue(zm::GradientSpread spread) {
  auto g = std::make_shared<zm::GradientPaint>();
  g->kind = zm::GradientKind::Linear;
  // The axis runs from (0, 0) to (1, 0), so a point's x is directly its place between the stops.
  g->geometry = {0, 0, 1, 0, 0};  // parameter = x
  g->stops = {{0, 1, {255, 0, 0}}, {1, 1, {0, 0, 255}}};
  g->spread = spread;
  return g;
}

TEST(ScaleColorAlpha, opacity_on_premultiplied_colours) {
  struct Case {
    // Opacity is clamped to 0..1 and NaN counts as 0. Half of 255 is 127.5 and rounds to 128, in
    // the colour channel as well as in alpha.
    std::uint32_t color;
    float opacity;
    std::uint32_t expected;
  } cases[] = {
      {zm::rgba_word(255, 0, 0, 255), 0.5f, zm::rgba_word(128, 0, 0, 128)},
      {zm::rgba_word(255, 0, 0, 255), 1.0f, zm::rgba_word(255, 0, 0, 255)},
      {zm::rgba_word(255, 0, 0, 255), 2.0f, zm::rgba_word(255, 0, 0, 255)},
      {zm::rgba_word(255, 0, 0, 255), -1.0f, 0},
      {zm::rgba_word(255, 0, 0, 255), NAN, 0},
      {zm::rgba_word(64, 32, 0, 128), 1.0f, zm::rgba_word(64, 32, 0, 128)},  // un- and re-premultiplied
      {zm::rgba_word(10, 20, 30, 0), 1.0f, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scale_color_alpha(c.color, c.opacity), c.expected) << std::hex << c.color << " " << c.opacity;
  }
}

TEST(GradientColorAt, spreads_stops_and_degenerate_gradients) {
  const std::uint32_t blue = zm::rgba_word(0, 0, 255, 255);
  const std::uint32_t middle = zm::rgba_word(128, 0, 128, 255);
  struct Case {
    const char* name;
    // Outside 0..1 the spread decides: at 1.5 pad clamps to 1, while repeat and reflect both land
    // on 0.5. Repeat at -0.25 wraps to 0.75, giving red 63.75, rounded to 64, and blue 191.25,
    // rounded to 191.
    zm::GradientSpread spread;
    double x;
    std::uint32_t expected;
  } cases[] = {
      {"pad at 1.5", zm::GradientSpread::Pad, 1.5, blue},
      {"repeat at 1.5", zm::GradientSpread::Repeat, 1.5, middle},
      {"reflect at 1.5", zm::GradientSpread::Reflect, 1.5, middle},
      {"pad at 0.5", zm::GradientSpread::Pad, 0.5, middle},
      {"repeat at -0.25", zm::GradientSpread::Repeat, -0.25, zm::rgba_word(64, 0, 191, 255)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gradient_color_at(*red_to_blue(c.spread), c.x, 0), c.expected) << c.name;
  }
  // Start and end coincide, so there is no axis to project on and the last stop's colour applies
  // everywhere.
  auto coincident = red_to_blue(zm::GradientSpread::Pad);
  coincident->geometry = {3, 3, 3, 3, 0};
  EXPECT_EQ(gradient_color_at(*coincident, -50, 7), blue);
  auto singular = red_to_blue(zm::GradientSpread::Pad);
  // Too close to zero to invert, so the gradient yields transparent rather than huge coordinates.
  singular->transform = {1e-9, 0, 0, 1e-8, 0, 0};  // determinant 1e-17
  EXPECT_EQ(gradient_color_at(*singular, 0.5, 0), 0u);
  // Radial with the focal point at the centre: parameter |P| / r.
  auto radial = red_to_blue(zm::GradientSpread::Pad);
  radial->kind = zm::GradientKind::Radial;
  radial->geometry = {0, 0, 2, 0, 0};
  // Distance 1 over radius 2 gives parameter 0.5.
  EXPECT_EQ(gradient_color_at(*radial, 1, 0), middle);
  EXPECT_EQ(gradient_color_at(*radial, 0, 0), zm::rgba_word(255, 0, 0, 255));
  // Half-transparent stop: premultiplied.
  auto faded = red_to_blue(zm::GradientSpread::Pad);
  faded->stops = {{0, 0.5, {255, 0, 0}}};
  EXPECT_EQ(gradient_color_at(*faded, 0.3, 0), zm::rgba_word(128, 0, 0, 128));
}

// Here i is the position of a triangle's first index in the index list, not the triangle's number,
// so callers step by 3 and i + 2 must still be inside the list.
double longest_edge(const ItemMesh& m, std::size_t i) {
  double best = 0;
  for (int k = 0; k < 3; ++k) {
    const Vec2 a = m.vertices[m.indices[i + k]].position, b = m.vertices[m.indices[i + (k + 1) % 3]].position;
    best = std::max(best, std::hypot(double{b[0]} - a[0], double{b[1]} - a[1]));
  }
  return best;
}

TEST(ColourBuffers, constant_gradients_split_by_size_only) {
  auto constant = red_to_blue(zm::GradientSpread::Pad);
  constant->stops = {{0, 1, {10, 200, 30}}};
  // Legs of 200 give an area of 20000 and a longest edge of about 282.8. Cutting a right isosceles
  // triangle at its hypotenuse divides the longest edge by √2: 282.8, 200, 141.4, 100, 70.7, the
  // first length within 96.
  const TriangleBuffers triangle{{{0, 0}, {200, 0}, {0, 200}}, {0, 1, 2}};
  const AxisMap2d screen = AxisMap2d::screen({0, 0}, 1, {0, 0});
  struct Case {
    float split;
  } cases[] = {{fill_split_length}, {stroke_split_length}};
  for (const Case& c : cases) {
    const ItemMesh mesh = colour_buffers(triangle, constant, screen, 1, c.split);
    double worst = 0, area = 0;
    for (std::size_t i = 0; i < mesh.indices.size(); i += 3) worst = std::max(worst, longest_edge(mesh, i));
    area = area_of(mesh);
    EXPECT_NEAR(area, 20000, 1e-3);
    if (c.split == fill_split_length) {
      EXPECT_LE(worst, 96);
      EXPECT_GT(worst, 48);  // and no further
    } else {
      // Depth 7 bounds size splits: 2^7 triangles, the longest edge still above 3 px.
      EXPECT_EQ(mesh.indices.size(), 3u * 128);
    }
    // With a single stop, splitting must not alter any colour.
    for (const MeshVertex& v : mesh.vertices) EXPECT_EQ(v.color, zm::rgba_word(10, 200, 30, 255));
  }
}

TEST(ColourBuffers, shared_corners_become_one_vertex_and_gradients_are_followed) {
  // The two triangles share the diagonal, so corners 0 and 2 are each named twice and would be
  // duplicated if vertices were made per triangle.
  const TriangleBuffers square_buffers{{{0, 0}, {1, 0}, {1, 1}, {0, 1}}, {0, 1, 2, 0, 2, 3}};
  const ItemMesh mesh = colour_buffers(square_buffers, red_to_blue(zm::GradientSpread::Pad),
                                       AxisMap2d::screen({0, 0}, 1, {0, 0}), 1, fill_split_length);
  // Corners are evaluated where they are: red on the left, blue on the right.
  for (const MeshVertex& v : mesh.vertices) {
    if (v.position[0] == 0) {
      EXPECT_EQ(v.color, zm::rgba_word(255, 0, 0, 255));
    }
    if (v.position[0] == 1) {
      EXPECT_EQ(v.color, zm::rgba_word(0, 0, 255, 255));
    }
  }
  // Every position appears once.
  for (std::size_t i = 0; i < mesh.vertices.size(); ++i) {
    for (std::size_t j = i + 1; j < mesh.vertices.size(); ++j) {
      // Positions are compared exactly: a shared corner must come out as the same floats from both
      // triangles to be merged.
      EXPECT_FALSE(mesh.vertices[i].position == mesh.vertices[j].position);
    }
  }
  EXPECT_NEAR(area_of(mesh), 1, 1e-6);
}

TEST(ColourBuffers, solid_paint_keeps_indices_and_skips_out_of_range_triangles) {
  // Index 7 has no position. Its whole triangle is dropped, including the valid indices 0 and 1,
  // and the first triangle keeps its numbering.
  const TriangleBuffers buffers{{{0, 0}, {1, 0}, {0, 1}}, {0, 1, 2, 0, 1, 7}};
  const ItemMesh mesh = colour_buffers(buffers, solid(red), AxisMap2d::screen({0, 0}, 1, {0, 0}), 0.5f, fill_split_length);
  EXPECT_EQ(mesh.indices, (std::vector<std::uint32_t>{0, 1, 2}));
  ASSERT_EQ(mesh.vertices.size(), 3u);
  EXPECT_EQ(mesh.vertices[0].color, zm::rgba_word(128, 0, 0, 128));
}

}  // namespace
}  // namespace korvaine::view_2d
