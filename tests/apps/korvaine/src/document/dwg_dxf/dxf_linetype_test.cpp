#include "apps/korvaine/src/document/dxf_linetype/dxf_linetype.h"

#include <gtest/gtest.h>

#include "apps/korvaine/src/document/dwg_dxf/dxf_conversion.h"

namespace korvaine::document {
namespace {

namespace zm = geometry2d;
using zm::Point;

std::vector<std::pair<Point, Point>> dashes_of(const zm::DrawingItem& item) {
  std::vector<std::pair<Point, Point>> out;
  for (const auto& g : item.geometry) {
    const auto& l = std::get<zm::Line>(g);
    out.push_back({l.start, l.end});
  }
  return out;
}

struct LinetypeCase {
  const char* name;
  std::vector<double> pattern;
  double entity_scale = 1;
  double header_scale = 1;
  DrawingTransform transform;
  std::vector<Point> points = {{0, 0}, {10, 0}};  // a LINE when two points, else a closed LWPOLYLINE
  std::vector<std::pair<Point, Point>> dashes;    // empty with `solid`
  bool solid = false;
};

TEST(DxfLinetype, cuts_lines_and_polylines_into_dashes) {
  const std::vector<LinetypeCase> cases = {
      {"dash_gap", {2, -1}, 1, 1, {}, {{0, 0}, {10, 0}}, {{{0, 0}, {2, 0}}, {{3, 0}, {5, 0}}, {{6, 0}, {8, 0}}, {{9, 0}, {10, 0}}}},
      {"scales_cancel", {2, -1}, 2, 0.5, {}, {{0, 0}, {10, 0}}, {{{0, 0}, {2, 0}}, {{3, 0}, {5, 0}}, {{6, 0}, {8, 0}}, {{9, 0}, {10, 0}}}},
      {"transform_3", {2, -1}, 1, 1, {3, 0, 0, 3, 0, 0}, {{0, 0}, {10, 0}},
       {{{0, 0}, {6, 0}}, {{9, 0}, {15, 0}}, {{18, 0}, {24, 0}}, {{27, 0}, {30, 0}}}},
      {"no_gap", {1, 1}, 1, 1, {}, {{0, 0}, {10, 0}}, {}, true},
      {"one_element", {-1}, 1, 1, {}, {{0, 0}, {10, 0}}, {}, true},
      {"square", {3, -2}, 1, 1, {}, {{0, 0}, {4, 0}, {4, 4}, {0, 4}},
       {{{0, 0}, {3, 0}}, {{4, 1}, {4, 4}}, {{2, 4}, {0, 4}}, {{0, 4}, {0, 3}}, {{0, 1}, {0, 0}}}},
  };
  for (const LinetypeCase& c : cases) {
    dxf::Drawing d;
    d.header.linetype_scale = c.header_scale;
    d.line_types = {{.name = "Dash", .elements = c.pattern}};
    dxf::Entity e;
    e.style.edit().linetype = "DASH";
    e.style.edit().linetype_scale = c.entity_scale;
    if (c.points.size() == 2) {
      e.kind = dxf::EntityKind::line;
      e.data = dxf::Line{{c.points[0].x, c.points[0].y, 0}, {c.points[1].x, c.points[1].y, 0}};
    } else {
      dxf::LwPolyline p;
      p.flags = 1;
      for (const Point& q : c.points) p.vertices.push_back({q.x, q.y});
      e.kind = dxf::EntityKind::lw_polyline;
      e.data = p;
    }
    d.entities = {e};
    DxfConversionContext context = build_conversion_context(d, false);
    DxfWalk walk;
    convert_dxf_entities(context, d.entities, c.transform, 0, {}, walk);
    ASSERT_EQ(walk.items.size(), 1u) << c.name;
    if (c.solid) {
      EXPECT_EQ(walk.items[0].geometry.size(), 1u) << c.name;
      EXPECT_FALSE(std::holds_alternative<zm::Line>(walk.items[0].geometry[0]) && c.points.size() > 2) << c.name;
      continue;
    }
    auto got = dashes_of(walk.items[0]);
    ASSERT_EQ(got.size(), c.dashes.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i].first.x, c.dashes[i].first.x, 1e-9) << c.name << " " << i;
      EXPECT_NEAR(got[i].first.y, c.dashes[i].first.y, 1e-9) << c.name << " " << i;
      EXPECT_NEAR(got[i].second.x, c.dashes[i].second.x, 1e-9) << c.name << " " << i;
      EXPECT_NEAR(got[i].second.y, c.dashes[i].second.y, 1e-9) << c.name << " " << i;
    }
  }
}

TEST(DxfLinetype, dots_fine_patterns_bylayer_and_empty_lines) {
  auto dots = apply_dxf_linetype({{0, 0}, {10, 0}}, {0.5, -0.25, 0, -0.25});
  ASSERT_FALSE(dots.empty());
  const auto& dot = std::get<zm::Line>(dots[1]);
  EXPECT_NEAR(dot.end.x - dot.start.x, 1e-9, 1e-12);

  auto fine = apply_dxf_linetype({{0, 0}, {2e6, 0}}, {0.5, -0.5});  // 2,000,000 periods
  ASSERT_EQ(fine.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<zm::Polyline>(fine[0]));
  EXPECT_TRUE(apply_dxf_linetype({{1, 1}, {1, 1}}, {2, -1}).empty());

  // BYLAYER on a layer without an entry looks up "continuous".
  DashPatterns patterns{{"continuous", {1, -1}}};
  LayerLineTypes layers;
  std::vector<zm::DrawingItem> items;
  items.push_back(zm::new_drawing_item("", {zm::Line{{0, 0}, {4, 0}}}, {}));
  apply_entity_linetype({&patterns, &layers, 1.0}, "ByLayer", 1.0, "Walls", 1.0, items, 0);
  EXPECT_EQ(items[0].geometry.size(), 2u);
}

}  // namespace
}  // namespace korvaine::document

namespace korvaine::document {
namespace {

// The lookup caches of the walk answer exactly as the tables do, also once names are evicted.
TEST(DxfLookupCaches, answer_as_the_tables_do) {
  dxf::Drawing d;
  d.line_types.push_back({.name = "Dashed", .elements = {2, -1}});
  d.line_types.push_back({.name = "Dotted", .elements = {0, -0.5}});
  for (const char* name : {"A", "b", "C", "d", "E"}) {
    dxf::Layer layer;
    layer.name = name;
    layer.colour_number = name[0] % 7 + 1;
    layer.linetype = name[0] % 2 ? "DASHED" : "dotted";
    d.layers.push_back(layer);
  }
  DxfConversionContext context = build_conversion_context(d, false);
  ColourTables plain_colours = context.colour_tables();
  ColourTables cached_colours = plain_colours;
  LayerColourCache colour_cache;
  cached_colours.cache = &colour_cache;
  LinetypeTables plain_types{&context.line_types, &context.layer_line_types, 1.0};
  LinetypeTables cached_types = plain_types;
  LinetypeCache type_cache;
  cached_types.cache = &type_cache;
  const char* layers[] = {"a", "B", "c", "D", "e", "missing", "A", "b", "E", "0"};
  const char* types[] = {"BYLAYER", "dashed", "Dotted", "CONTINUOUS", "ByLayer"};
  for (int round = 0; round < 3; ++round) {
    for (const char* layer : layers) {
      EXPECT_EQ(layer_colour(cached_colours, layer), layer_colour(plain_colours, layer)) << layer;
      EXPECT_EQ(layer_has_colour(cached_colours, layer), layer_has_colour(plain_colours, layer)) << layer;
      for (const char* type : types) {
        EXPECT_EQ(entity_dash_pattern(cached_types, type, 2, layer, 1.5),
                  entity_dash_pattern(plain_types, type, 2, layer, 1.5))
            << layer << " " << type;
      }
    }
  }
  EXPECT_EQ(entity_dash_pattern(cached_types, "BYLAYER", 2, "a", 1.5), (std::vector<double>{6, -3}));
  EXPECT_NE(layer_colour(cached_colours, "c"), layer_colour(cached_colours, "missing"));
}

}  // namespace
}  // namespace korvaine::document
