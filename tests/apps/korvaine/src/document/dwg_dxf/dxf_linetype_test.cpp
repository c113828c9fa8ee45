#include "apps/korvaine/src/document/dxf_linetype/dxf_linetype.h"

#include <gtest/gtest.h>

#include "apps/korvaine/src/document/dwg_dxf/dxf_conversion_internal.h"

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
    d.line_types = {{.name = d.linetype_names.intern("Dash"), .elements = c.pattern}};
    dxf::Entity e;
    e.style.edit().linetype = d.linetype_names.intern("DASH");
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
  dxf::Drawing d;
  d.line_types = {{.name = d.linetype_names.intern("continuous"), .elements = {1, -1}}};
  const dxf::NameId by_layer = d.linetype_names.intern("ByLayer");
  const dxf::NameId walls = d.layer_names.intern("Walls");
  const LinetypeIndex index = build_linetype_index(d);
  std::vector<zm::DrawingItem> items;
  items.push_back(zm::new_drawing_item("", {zm::Line{{0, 0}, {4, 0}}}, {}));
  apply_entity_linetype({&index, 1.0}, by_layer, 1.0, walls, 1.0, items, 0);
  EXPECT_EQ(items[0].geometry.size(), 2u);
}

}  // namespace
}  // namespace korvaine::document

namespace korvaine::document {
namespace {

// The tables by name id answer as lookups by name ignoring ASCII case do: the last LTYPE and
// LAYER entry of a name counts, BYLAYER goes through the effective layer, and a layer without
// an entry takes CONTINUOUS.
TEST(DxfNameTables, answer_lookups_by_name_ignoring_case) {
  dxf::Drawing d;
  auto linetype = [&](const char* name) { return d.linetype_names.intern(name); };
  auto layer = [&](const char* name) { return d.layer_names.intern(name); };
  d.line_types.push_back({.name = linetype("Dashed"), .elements = {2, -1}});
  d.line_types.push_back({.name = linetype("Dotted"), .elements = {0, -0.5}});
  d.line_types.push_back({.name = linetype("DOTTED"), .elements = {0, -0.25}});
  d.line_types.push_back({.name = linetype("Continuous"), .elements = {5, -5}});
  d.layers.push_back({.name = layer("A"), .colour_number = 1, .linetype = linetype("DASHED")});
  d.layers.push_back({.name = layer("b"), .colour_number = 3, .linetype = linetype("dotted")});
  d.layers.push_back({.name = layer("B"), .colour_number = 5, .linetype = linetype("dashed")});
  struct Case {
    const char* linetype;
    const char* layer;
    std::vector<double> pattern;  // scaled by 2 · 1.5; empty: solid
    std::uint32_t layer_colour;
  };
  const Case cases[] = {
      {"BYLAYER", "a", {6, -3}, aci_colour(1)},
      {"ByLayer", "b", {6, -3}, aci_colour(5)},  // the later entry of "B"
      {"dotted", "A", {0, -0.75}, aci_colour(1)},  // the later "DOTTED"
      {"bylayer", "missing", {15, -15}, aci_colour(0)},  // CONTINUOUS, and no layer colour
      {"none", "A", {}, aci_colour(1)},
  };
  std::vector<std::pair<dxf::NameId, dxf::NameId>> ids;
  for (const Case& c : cases) ids.push_back({linetype(c.linetype), layer(c.layer)});
  DxfConversionContext context = build_conversion_context(d, false);
  const LinetypeTables tables{&context.line_types, 1.0};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(entity_dash_pattern(tables, ids[i].first, 2, ids[i].second, 1.5), c.pattern) << c.linetype << " " << c.layer;
    EXPECT_EQ(layer_colour(context.colour_tables(), ids[i].second), c.layer_colour) << c.layer;
  }
}

}  // namespace
}  // namespace korvaine::document
