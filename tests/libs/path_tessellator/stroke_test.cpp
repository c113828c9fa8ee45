#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "libs/path_tessellator/path_tessellator.h"

namespace korvaine::tess {
namespace {

class CollectingStrokeSink : public StrokeSink {
 public:
  explicit CollectingStrokeSink(std::size_t max_vertices = SIZE_MAX) : max_(max_vertices) {}
  std::uint32_t add_vertex(const StrokeVertex& v) override {
    if (vertices.size() >= max_) return no_vertex;
    vertices.push_back(v);
    return static_cast<std::uint32_t>(vertices.size() - 1);
  }
  void add_triangle(std::uint32_t a, std::uint32_t b, std::uint32_t c) override {
    indices.insert(indices.end(), {a, b, c});
  }
  double area() const {
    double sum = 0;
    for (std::size_t i = 0; i < indices.size(); i += 3) {
      const Point a = vertices[indices[i]].position, b = vertices[indices[i + 1]].position,
                  c = vertices[indices[i + 2]].position;
      sum += 0.5 * std::fabs((double{b.x} - a.x) * (double{c.y} - a.y) -
                             (double{c.x} - a.x) * (double{b.y} - a.y));
    }
    return sum;
  }
  std::vector<StrokeVertex> vertices;
  std::vector<std::uint32_t> indices;

 private:
  std::size_t max_;
};

Path polyline(const std::vector<Point>& points, bool closed) {
  PathBuilder builder;
  builder.begin(points[0]);
  for (std::size_t i = 1; i < points.size(); ++i) builder.line_to(points[i]);
  builder.end(closed);
  return builder.build();
}

TEST(StrokeArea, segment_area_is_length_times_width_over_generated_segments) {
  std::mt19937 random(77);
  std::uniform_real_distribution<float> coordinate(-500, 500), width(0.01f, 40);
  for (int i = 0; i < 2000; ++i) {
    const Point a{coordinate(random), coordinate(random)}, b{coordinate(random), coordinate(random)};
    StrokeOptions options;
    options.line_width = width(random);
    CollectingStrokeSink sink;
    ASSERT_TRUE(stroke_path(polyline({a, b}, false), options, sink).ok());
    const double length = std::hypot(double{b.x} - a.x, double{b.y} - a.y);
    // f32 output positions move each side by up to half an ulp of the coordinates.
    const double rounding = length * 4 * FLT_EPSILON * 500;
    EXPECT_NEAR(sink.area(), length * options.line_width,
                1e-6 * length * options.line_width + rounding) << i;
    for (const StrokeVertex& v : sink.vertices) {
      // position = centre-line point + unit normal * half width
      EXPECT_NEAR(std::hypot(v.normal.x, v.normal.y), 1.0, 1e-6);
      EXPECT_FLOAT_EQ(v.half_width, options.line_width / 2);
      EXPECT_NEAR(v.position.x, v.path_position.x + v.normal.x * v.half_width, 1e-3);
    }
  }
}

TEST(StrokeJoins, areas_of_joined_outlines) {
  struct Case {
    const char* name;
    std::vector<Point> points;
    bool closed;
    float width;
    double area;
  } cases[] = {
      // Miter at a right angle: the outer corner square replaces the inner one.
      {"open L", {{0, 0}, {10, 0}, {10, 8}}, false, 2, (10 + 8) * 2},
      // Closed square, joined at its start too: outer square minus inner square.
      {"closed square", {{0, 0}, {10, 0}, {10, 10}, {0, 10}}, true, 2, 12 * 12 - 8 * 8},
      // The repeated closing point is dropped, so the corner has no spike.
      {"closed square, closing point repeated", {{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}, true, 2,
       12 * 12 - 8 * 8},
      {"collinear points", {{0, 0}, {5, 0}, {5, 0}, {10, 0}}, false, 4, 40},
  };
  for (const Case& c : cases) {
    StrokeOptions options;
    options.line_width = c.width;
    CollectingStrokeSink sink;
    ASSERT_TRUE(stroke_path(polyline(c.points, c.closed), options, sink).ok()) << c.name;
    EXPECT_NEAR(sink.area(), c.area, 1e-6 * c.area) << c.name;
  }
}

TEST(StrokeJoins, sharp_turns_beyond_the_miter_limit_are_bevelled) {
  // A 10-degree spike: its miter would reach 1/sin(5 deg) = 11.5 half widths out.
  const double a = 10 * M_PI / 180;
  const std::vector<Point> spike = {{0, 0}, {100, 0}, {static_cast<float>(100 - 100 * std::cos(a)),
                                                      static_cast<float>(100 * std::sin(a))}};
  for (LineJoin join : {LineJoin::miter, LineJoin::bevel}) {
    StrokeOptions options;
    options.line_width = 2;
    options.line_join = join;
    CollectingStrokeSink sink;
    ASSERT_TRUE(stroke_path(polyline(spike, false), options, sink).ok());
    double reach = 0;
    for (const StrokeVertex& v : sink.vertices) {
      reach = std::max(reach, std::hypot(double{v.position.x} - v.path_position.x,
                                         double{v.position.y} - v.path_position.y));
    }
    EXPECT_NEAR(reach, 1.0, 1e-5);
  }
  // Within the limit (a right angle: sqrt 2) the miter point is used.
  StrokeOptions options;
  options.line_width = 2;
  CollectingStrokeSink sink;
  ASSERT_TRUE(stroke_path(polyline({{0, 0}, {10, 0}, {10, 10}}, false), options, sink).ok());
  double reach = 0;
  for (const StrokeVertex& v : sink.vertices) {
    reach = std::max(reach, double{std::hypot(v.normal.x, v.normal.y)} * v.half_width);
  }
  EXPECT_NEAR(reach, std::sqrt(2.0), 1e-5);
}

TEST(StrokeInput, nothing_to_draw_gives_no_triangles_and_no_error) {
  struct Case {
    const char* name;
    std::vector<Point> points;
    float width;
  } cases[] = {
      {"single point", {{1, 1}}, 2},
      {"repeated point", {{1, 1}, {1, 1}, {1, 1}}, 2},
      {"zero width", {{0, 0}, {10, 0}}, 0},
      {"negative width", {{0, 0}, {10, 0}}, -1},
      {"NaN width", {{0, 0}, {10, 0}}, NAN},
      {"non-finite points", {{NAN, 0}, {INFINITY, 2}, {3, 3}}, 1},
  };
  for (const Case& c : cases) {
    StrokeOptions options;
    options.line_width = c.width;
    CollectingStrokeSink sink;
    ASSERT_TRUE(stroke_path(polyline(c.points, false), options, sink).ok()) << c.name;
    EXPECT_TRUE(sink.indices.empty()) << c.name;
  }
}

TEST(StrokeInput, square_caps_extend_each_end_by_half_the_width) {
  StrokeOptions options;
  options.line_width = 2;
  options.start_cap = LineCap::square;
  options.end_cap = LineCap::square;
  CollectingStrokeSink sink;
  ASSERT_TRUE(stroke_path(polyline({{0, 0}, {10, 0}}, false), options, sink).ok());
  EXPECT_NEAR(sink.area(), 12 * 2, 1e-9);
}

// Strokes reuse per-thread lists: a small path strokes alike before and after huge ones.
TEST(StrokeInput, output_does_not_depend_on_earlier_strokes) {
  const Path small = polyline({{0, 0}, {10, 0}, {10, 10}, {3, 12}}, true);
  StrokeOptions options;
  options.line_width = 1.5f;
  CollectingStrokeSink before;
  ASSERT_TRUE(stroke_path(small, options, before).ok());
  std::vector<Point> many;
  for (int i = 0; i < 70'000; ++i) many.push_back({float(i % 300), float(i / 300 + (i % 2))});
  for (bool closed : {true, false}) {
    CollectingStrokeSink huge;
    ASSERT_TRUE(stroke_path(polyline(many, closed), options, huge).ok());
  }
  CollectingStrokeSink after;
  ASSERT_TRUE(stroke_path(small, options, after).ok());
  ASSERT_EQ(before.vertices.size(), after.vertices.size());
  EXPECT_EQ(std::memcmp(before.vertices.data(), after.vertices.data(),
                        before.vertices.size() * sizeof(StrokeVertex)),
            0);
  EXPECT_EQ(before.indices, after.indices);
}

TEST(StrokeInput, a_stroke_reaching_past_the_f32_range_fails_without_infinite_vertices) {
  struct Case {
    const char* name;
    std::vector<Point> points;
    bool closed;
    float width;
    bool fails;
  } cases[] = {
      // Found by fuzzing (a huge width): a miter 3.5 half widths long.
      {"corner of a huge width", {{0, 0}, {10, 0}, {1.63f, 5.48f}}, false, 2.4e38f, true},
      {"line at the largest coordinates, widened", {{3.4e38f, 0}, {3.4e38f, 10}}, false, 1e38f, true},
      {"line of a huge width within the range", {{0, 0}, {10, 0}}, false, 1e38f, false},
  };
  for (const Case& c : cases) {
    StrokeOptions options;
    options.line_width = c.width;
    CollectingStrokeSink sink;
    const auto result = stroke_path(polyline(c.points, c.closed), options, sink);
    for (const StrokeVertex& v : sink.vertices) {
      EXPECT_TRUE(std::isfinite(v.position.x) && std::isfinite(v.position.y)) << c.name;
    }
    if (c.fails) {
      EXPECT_FALSE(result.ok()) << c.name;
      if (!result.ok()) {
        EXPECT_EQ(result.error(), stroke_out_of_range_text) << c.name;
      }
    } else {
      ASSERT_TRUE(result.ok()) << c.name;
      EXPECT_FALSE(sink.indices.empty()) << c.name;
    }
  }
}

TEST(StrokeInput, a_refusing_sink_fails_with_too_many_vertices) {
  CollectingStrokeSink sink(5);
  auto result = stroke_path(polyline({{0, 0}, {10, 0}, {10, 10}, {0, 10}}, true), StrokeOptions{}, sink);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Too many vertices");
}

}  // namespace
}  // namespace korvaine::tess
