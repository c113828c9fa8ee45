/*
 * Builds small DXF drawings in memory, converts them to 2D drawing items and compares the
 * geometry, colours, layer names and counts with values worked out by hand. Entities refer to
 * layers, line types and blocks by ids from one shared set of name tables, which must be copied
 * into a drawing after the last name is interned and before it is converted. Most tests go through
 * a helper that does this copy and hands back the items. Others call the converter's inner steps
 * directly, to check object coordinate axes, bulges, palette colours, the choice of space or the
 * merging of items. Results are looked up by index, so the checks also fix the order in which
 * entities become items.
 */
#include "apps/korvaine/src/document/dwg_dxf/dxf_conversion_internal.h"

#include <gtest/gtest.h>

#include <cmath>

#include "formats/dxf/dxf_reader.h"

namespace korvaine::document {
namespace {

namespace zm = geometry2d;
using zm::Point;

// The names of the drawings built here: one table per kind for the whole test, copied into a
// drawing before it is converted (the tables only grow, so their ids hold in every drawing).
dxf::Drawing& names() {
  // A function-local static is built on first use, and every later call returns the same tables,
  // so interning a name again in another test gives an id that still fits.
  static dxf::Drawing tables;
  return tables;
}
dxf::NameId layer_id(std::string_view name) { return names().layer_names.intern(name); }
dxf::NameId linetype_id(std::string_view name) { return names().linetype_names.intern(name); }
dxf::NameId block_id(std::string_view name) { return names().block_names.intern(name); }
// Overwrites the tables of d in place and returns d itself. An id fits afterwards if it came from
// the interning helpers above before this call; ids from other tables, such as those of a drawing
// read from text, would point at the wrong names.
dxf::Drawing& with_names(dxf::Drawing& d) {
  d.layer_names = names().layer_names;
  d.linetype_names = names().linetype_names;
  d.block_names = names().block_names;
  return d;
}

// Wraps the data of one kind with its common properties. With the default colour 256 an entity
// takes the colour of its layer, and with 0 that of the insert around it. The caller must pass a
// kind that matches the type of data, since nothing here checks the pair.
template <class T>
dxf::Entity entity(dxf::EntityKind kind, T data, std::string layer = "0", std::int32_t colour = 256) {
  dxf::Entity e;
  e.kind = kind;
  e.data = std::move(data);
  e.layer = layer_id(layer);
  e.colour_number = colour;
  return e;
}
dxf::Entity line(double x1, double y1, double x2, double y2, std::string layer = "0", std::int32_t colour = 256) {
  dxf::Line l;
  l.start = {x1, y1, 0};
  l.end = {x2, y2, 0};
  return entity(dxf::EntityKind::line, l, std::move(layer), colour);
}
// The block is named by id, so it may be inserted before it is defined, or from inside itself.
dxf::Entity insert(std::string block, double x = 0, double y = 0) {
  dxf::Insert in;
  in.block_name = block_id(block);
  in.insertion = {x, y, 0};
  return entity(dxf::EntityKind::insert, in);
}
dxf::Block block(std::string name, std::vector<dxf::Entity> entities, dxf::Vec3 base = {}) {
  dxf::Block b;
  b.name = block_id(name);
  b.entities = std::move(entities);
  b.base_point = base;
  return b;
}

// Takes the drawing by value, so the name tables go into a copy and a test can convert the same
// drawing again after changing it. A failed import is reported with its error text, but the items
// are still returned, because a fatal assertion cannot be used in a function that returns a value.
std::vector<zm::DrawingItem> convert(dxf::Drawing d, bool drawing_only = false) {
  ImportedContent content = convert_dxf_drawing("test.dxf", with_names(d), std::nullopt, drawing_only);
  EXPECT_FALSE(content.failed()) << content.error;
  return std::move(content.items);
}

// A wrong geometry count is reported without stopping, then an empty list or another geometry type
// throws, which ends the test. The reference points into the item, so the item list must outlive
// it; keep the result of a conversion in a variable first.
template <class G>
const G& only_geometry(const zm::DrawingItem& item) {
  EXPECT_EQ(item.geometry.size(), 1u);
  return std::get<G>(item.geometry.at(0));
}

// The item must have a stroke with a solid paint. Filled items such as arrow heads have no stroke,
// so this must not be called on them.
std::uint32_t stroke_colour(const zm::DrawingItem& item) {
  return std::get<zm::SolidPaint>(*item.style.stroke).color;
}

// Alpha is fixed at 255, so comparing with this word also checks that the colour is opaque.
constexpr std::uint32_t rgb(int r, int g, int b) {
  return zm::rgba_word(static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(b), 255);
}

// Six entities give seven items, because the leader yields a filled arrow head followed by its
// line. Every index after the first two is therefore one higher than the entity's own position.
TEST(DxfEntities, converts_each_kind_by_its_table_row) {
  dxf::Drawing d;
  dxf::Leader leader;
  leader.vertices = {{0, 0, 0}, {10, 0, 0}};
  leader.text_height = 2;
  d.entities.push_back(entity(dxf::EntityKind::leader, leader));
  // The arc runs through zero degrees: from 350 to 10 the sweep is 20 degrees, or 0.349 radians,
  // not minus 340.
  dxf::Arc wrap_arc;
  wrap_arc.radius = 1;
  wrap_arc.start_degrees = 350;
  wrap_arc.end_degrees = 10;
  d.entities.push_back(entity(dxf::EntityKind::arc, wrap_arc));
  // Equal start and end angles mean a full turn, not an empty arc, and the result is marked
  // closed.
  dxf::Arc full_arc = wrap_arc;
  full_arc.start_degrees = full_arc.end_degrees = 30;
  d.entities.push_back(entity(dxf::EntityKind::arc, full_arc));
  dxf::Circle circle;
  circle.center = {1, 2, 0};
  circle.radius = 3;
  d.entities.push_back(entity(dxf::EntityKind::circle, circle));
  // The second axis is the major axis turned by 90 degrees and multiplied by the ratio: (2, 0)
  // turns to (0, 2), and 0.5 makes it (0, 1).
  dxf::Ellipse ellipse;
  ellipse.major_axis = {2, 0, 0};
  ellipse.ratio = 0.5;
  d.entities.push_back(entity(dxf::EntityKind::ellipse, ellipse));
  // The corners of a DXF solid are stored in zigzag order, so the last two change places to give
  // an outline that does not cross itself: (0, 1), (1, 1) is drawn as (1, 1), (0, 1).
  dxf::Solid solid;
  solid.corners = {dxf::Vec3{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
  d.entities.push_back(entity(dxf::EntityKind::solid, solid));

  auto items = convert(d);
  ASSERT_EQ(items.size(), 7u);
  const auto& head = only_geometry<zm::Polyline>(items[0]);
  EXPECT_TRUE(items[0].style.fill && !items[0].style.stroke);
  ASSERT_EQ(head.points.size(), 3u);
  EXPECT_EQ(head.points[0], (Point{0, 0}));
  EXPECT_DOUBLE_EQ(head.points[1].x, 1);
  EXPECT_DOUBLE_EQ(head.points[1].y, 0.2);
  EXPECT_DOUBLE_EQ(head.points[2].y, -0.2);
  EXPECT_TRUE(head.closed);
  EXPECT_EQ(only_geometry<zm::Polyline>(items[1]).points, (std::vector<Point>{{0, 0}, {10, 0}}));

  const auto& wrap = only_geometry<zm::EllipticalArc>(items[2]);
  EXPECT_NEAR(wrap.sweep_angle, 0.3490658503988659, 1e-12);
  EXPECT_FALSE(wrap.closed);
  const auto& full = only_geometry<zm::EllipticalArc>(items[3]);
  EXPECT_EQ(full.sweep_angle, 6.283185307179586);
  EXPECT_TRUE(full.closed);
  EXPECT_EQ(only_geometry<zm::EllipticalArc>(items[4]),
            (zm::EllipticalArc{{1, 2}, {3, 0}, {0, 3}, 0, 6.283185307179586, true}));
  const auto& el = only_geometry<zm::EllipticalArc>(items[5]);
  EXPECT_EQ(el.axis_u, (Point{2, 0}));
  EXPECT_EQ(el.axis_v, (Point{-0.0, 1}));
  EXPECT_TRUE(el.closed);
  EXPECT_EQ(only_geometry<zm::Polyline>(items[6]).points, (std::vector<Point>{{0, 0}, {1, 0}, {1, 1}, {0, 1}}));
  for (const auto& item : items) EXPECT_EQ(item.name, "0");
}

TEST(DxfEntities, polyface_is_one_polyline_unless_drawing_only) {
  // Drawing-only loads leave polyfaces to the 3D content: with nothing else drawn, its edges
  // come back as the scene's lines (its one triangle is degenerate, so there is no outline).
  dxf::Polyline face;
  // Flag 64 marks a polyface mesh and 128 a face record, whose indices count from 1, with 0 for an
  // unused corner. The three vertices (0, 0), (1, 0) and (2, 0) lie on one line, which makes the
  // triangle degenerate.
  face.flags = 64;
  for (int i = 0; i < 3; ++i) face.vertices.push_back({.location = {double(i), 0, 0}});
  face.vertices.push_back({.flags = 128, .face = {1, 2, 3, 0}});
  dxf::Drawing d;
  d.entities.push_back(entity(dxf::EntityKind::polyline, face));
  auto drawn = convert(d);
  ASSERT_EQ(drawn.size(), 1u);
  EXPECT_EQ(only_geometry<zm::Polyline>(drawn[0]).points.size(), 4u);
  auto lines = convert(d, true);
  ASSERT_EQ(lines.size(), 3u);
  // The third edge closes the triangle, so it starts at the third vertex, (2, 0).
  EXPECT_EQ(only_geometry<zm::Line>(lines[2]).start, (Point{2, 0}));
  EXPECT_EQ(lines[2].name, "0");
}

// At the top level the visible model-space line keeps the paper-space line out. Inside a block the
// paper-space flag has no effect, while an invisible entity is skipped in both places.
TEST(DxfEntities, paper_space_visibility_and_depth) {
  dxf::Drawing d;
  dxf::Entity paper = line(0, 0, 1, 0);
  paper.paper_space = true;
  dxf::Entity hidden = line(0, 0, 2, 0);
  hidden.visible = false;
  d.blocks.push_back(block("B", {paper, hidden}));
  d.entities = {line(5, 5, 6, 6), paper, hidden, insert("B")};
  auto items = convert(d);
  ASSERT_EQ(items.size(), 2u);  // the model-space line and the paper-space line inside the block
  EXPECT_EQ(only_geometry<zm::Line>(items[1]).end, (Point{1, 0}));

  // A chain of blocks: the entity at depth 32 is drawn, one at depth 33 is not.
  for (int depth_of_line : {32, 33}) {
    dxf::Drawing chain;
    // Block L1 holds an insert of L2, and so on. The top-level insert is at depth 0, so the
    // contents of the block with number n are at depth n.
    for (int i = 1; i < depth_of_line; ++i) chain.blocks.push_back(block("L" + std::to_string(i), {insert("L" + std::to_string(i + 1))}));
    chain.blocks.push_back(block("L" + std::to_string(depth_of_line), {line(0, 0, 1, 1)}));
    // The loose line is drawn in both cases, so a chain that is cut off leaves one item and the
    // import still succeeds.
    chain.entities = {insert("L1"), line(9, 9, 8, 8)};
    EXPECT_EQ(convert(chain).size(), depth_of_line == 32 ? 2u : 1u) << depth_of_line;
  }
}

TEST(DxfBlocks, inserts_arrays_base_points_and_mirrors) {
  dxf::Drawing d;
  d.blocks.push_back(block("Door", {line(0, 0, 1, 0)}));
  d.blocks.push_back(block("DOOR", {line(0, 0, 0, 1)}, {5, 5, 0}));
  dxf::Entity zero = insert("door");
  // Counts of zero are treated as one, so this insert draws the block once. With the three columns
  // of the other insert that makes four items.
  zero.as_mutable<dxf::Insert>()->column_count = 0;
  zero.as_mutable<dxf::Insert>()->row_count = 0;
  dxf::Entity columns = insert("Door");
  auto& c = *columns.as_mutable<dxf::Insert>();
  c.column_count = 3;
  c.column_spacing = 10;
  c.rotation_degrees = 90;
  d.entities = {zero, columns};
  auto items = convert(d);
  ASSERT_EQ(items.size(), 4u);
  // The later DOOR wins under both names; base point (5, 5) lands on the insertion point.
  EXPECT_EQ(only_geometry<zm::Line>(items[0]).start, (Point{-5, -5}));
  for (int i = 0; i < 3; ++i) {
    const auto& l = only_geometry<zm::Line>(items[1 + i]);
    // Rotated by 90°, (0, 0) − rotated base (−5, 5) = (5, −5); the columns run along the
    // rotated x axis, which is the parent's y axis.
    EXPECT_NEAR(l.start.x, 5, 1e-12);
    EXPECT_NEAR(l.start.y, 10.0 * i - 5, 1e-12);
  }

  dxf::Drawing mirror;
  dxf::LwPolyline square;
  square.flags = 1;
  // The first segment has bulge 1, a half circle, and the others are straight.
  square.vertices = {{0, 0, 1}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
  mirror.blocks.push_back(block("S", {entity(dxf::EntityKind::lw_polyline, square)}));
  dxf::Entity flipped = insert("S");
  // A negative scale on one axis mirrors the block, which reverses the turning direction of arcs,
  // so each bulge changes sign. A straight segment's 0 becomes negative zero, which compares equal
  // to 0 and has to be checked by its sign bit.
  flipped.as_mutable<dxf::Insert>()->scale.x = -1;
  mirror.entities = {flipped};
  auto mirrored = convert(mirror);
  ASSERT_EQ(mirrored.size(), 1u);
  const auto& bulges = only_geometry<zm::Polyline>(mirrored[0]).bulges;
  ASSERT_EQ(bulges.size(), 4u);
  EXPECT_EQ(bulges[0], -1);
  EXPECT_TRUE(std::signbit(bulges[1]));
}

// Cells come out row by row, so the cell in row r and column col is item 3r + col. For 90 degrees
// and scale 2, row 1 and column 2 give 20 along and 4 across: the line starts at (100 − 4, 50 +
// 20) = (96, 70) and runs 2 up the y axis.
TEST(DxfBlocks, array_cells_follow_the_rotated_block_axes) {
  struct Case {
    double degrees;
    double scale;
  };
  for (const Case& c : {Case{30, 1}, Case{90, 2}, Case{-135, 0.5}}) {
    SCOPED_TRACE(c.degrees);
    dxf::Drawing d;
    d.blocks.push_back(block("Unit", {line(0, 0, 1, 0)}));
    dxf::Entity grid = insert("Unit", 100, 50);
    auto& in = *grid.as_mutable<dxf::Insert>();
    in.column_count = 3;
    in.row_count = 2;
    in.column_spacing = 10;
    in.row_spacing = 4;
    in.rotation_degrees = c.degrees;
    in.scale = {c.scale, c.scale, 1};
    d.entities = {grid};
    auto items = convert(d);
    ASSERT_EQ(items.size(), 6u);
    const double a = c.degrees * M_PI / 180;
    for (int r = 0; r < 2; ++r) {
      for (int col = 0; col < 3; ++col) {
        // The spacings are drawing units along the rotated axes; the scale does not stretch them.
        const double along = 10.0 * col, across = 4.0 * r;
        const auto& l = only_geometry<zm::Line>(items[static_cast<std::size_t>(3 * r + col)]);
        EXPECT_NEAR(l.start.x, 100 + along * std::cos(a) - across * std::sin(a), 1e-9) << r << " " << col;
        EXPECT_NEAR(l.start.y, 50 + along * std::sin(a) + across * std::cos(a), 1e-9) << r << " " << col;
        EXPECT_NEAR(l.end.x - l.start.x, c.scale * std::cos(a), 1e-9);
        EXPECT_NEAR(l.end.y - l.start.y, c.scale * std::sin(a), 1e-9);
      }
    }
  }
}

// The block draws one line and inserts itself again. The line appears at depths 1 to 32, hence 32
// items. Colour 0 and layer "0" are passed down through every level, so even the deepest line
// takes the red and the layer "Walls" of the outermost insert.
TEST(DxfBlocks, self_insertion_stops_at_depth_and_colours_inherit) {
  dxf::Drawing d;
  dxf::Entity by_block_ref = insert("Self");
  by_block_ref.colour_number = 0;
  d.blocks.push_back(block("Self", {line(0, 0, 1, 0, "0", 0), by_block_ref}));
  dxf::Entity red = insert("Self");
  red.colour_number = 1;
  red.layer = layer_id("Walls");
  d.entities = {red};
  auto items = convert(d);
  EXPECT_EQ(items.size(), 32u);
  for (const auto& item : items) {
    EXPECT_EQ(stroke_colour(item), rgb(255, 0, 0));
    EXPECT_EQ(item.name, "Walls");
  }
  // Colour 0 outside any block has no insert to inherit from and falls back to the default light
  // grey.
  dxf::Drawing top;
  top.entities = {line(0, 0, 1, 0, "0", 0)};
  EXPECT_EQ(stroke_colour(convert(top).at(0)), rgb(235, 235, 235));
}

// The depth limit alone does not contain this drawing: each level multiplies the copies by 10,000,
// giving 10,000 at depth 1 and 100 million at depth 2. The count of expanded entities stops it,
// and the whole import fails instead of returning a partial drawing.
TEST(DxfBlocks, expansion_beyond_the_limit_ends_the_import) {
  // A self-inserting block in a 100 × 100 array, as a small text file.
  const std::string text =
      "0\nSECTION\n2\nBLOCKS\n0\nBLOCK\n2\nA\n0\nLINE\n11\n1\n0\nINSERT\n2\nA\n70\n100\n71\n100\n44\n1\n45\n1\n"
      "0\nENDBLK\n0\nENDSEC\n0\nSECTION\n2\nENTITIES\n0\nINSERT\n2\nA\n70\n100\n71\n100\n0\nENDSEC\n0\nEOF\n";
  EXPECT_LT(text.size(), 300u);
  auto drawing = dxf::read_dxf(text);
  ASSERT_TRUE(drawing.ok()) << drawing.error();
  // The drawing keeps the name tables its reader made. Passing it through the shared tables would
  // break its ids.
  ImportedContent content = convert_dxf_drawing("a.dxf", drawing.value(), std::nullopt, false);
  ASSERT_TRUE(content.failed());
  EXPECT_EQ(content.error, "DXF block expansion exceeds the safety limit of 16000000 entities");
}

// One extrusion direction with the x and y axes expected for its object coordinates. An all-zero
// ay means that the y axis is not compared.
struct OcsCase {
  const char* name;
  dxf::Vec3 extrusion;
  dxf::Vec3 ax;
  dxf::Vec3 ay;
};

// The x axis is the cross product of a world axis with the normal N. World Y is used while both x
// and y of the unit normal are below 1/64 in size, otherwise world Z. The bound itself belongs to
// world Z, so the two nearby cases give quite different axes. A zero extrusion falls back to the
// world axes.
TEST(DxfOcs, arbitrary_axis_cases) {
  // 1/64 is a power of two and exact in a double, so the first near-limit case sits on the bound.
  // In the second, dividing (x, 0, 1) by its length makes x slightly smaller, which moves it
  // below.
  const double x = 0.015625;
  const double nx = x / std::sqrt(x * x + 1);
  const std::vector<OcsCase> cases = {
      {"up", {0, 0, 1}, {1, 0, 0}, {0, 1, 0}},
      {"down", {0, 0, -1}, {-1, 0, 0}, {0, 1, 0}},
      {"zero", {0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
      {"x_exactly_1_64", {x, 0, std::sqrt(1 - x * x)}, {0, 1, 0}, {0, 0, 0}},  // W = (0, 0, 1)
      {"x_below_1_64", {x, 0, 1}, {std::sqrt(1 - nx * nx), 0, -nx}, {0, 1, 0}},
  };
  for (const OcsCase& c : cases) {
    auto basis = arbitrary_axis(c.extrusion);
    ASSERT_TRUE(basis) << c.name;
    EXPECT_NEAR(basis->ax.x, c.ax.x, 1e-12) << c.name;
    EXPECT_NEAR(basis->ax.y, c.ax.y, 1e-12) << c.name;
    EXPECT_NEAR(basis->ax.z, c.ax.z, 1e-12) << c.name;
    if (c.ay != dxf::Vec3{0, 0, 0}) {
      EXPECT_NEAR(basis->ay.y, c.ay.y, 1e-12) << c.name;
    }
  }
  // An infinite component cannot be normalised, so there is no basis, and callers have to handle
  // that.
  EXPECT_FALSE(arbitrary_axis({INFINITY, 0, 1}));
  dxf::Circle circle;
  circle.center = {1, 0, 0};
  circle.radius = 2;
  // Seen from below, the x axis is (−1, 0, 0), so the centre (1, 0) lands on (−1, 0) and the
  // radius axis (2, 0) becomes (−2, 0).
  circle.extrusion.edit().direction = {0, 0, -1};
  auto arc = circle_geometry(circle, {});
  ASSERT_TRUE(arc);
  EXPECT_EQ(arc->center, (Point{-1, 0}));
  EXPECT_EQ(arc->axis_u, (Point{-2, 0}));
  circle.extrusion.edit().direction = {INFINITY, 0, 0};
  EXPECT_FALSE(circle_geometry(circle, {}));  // the entity then adds nothing
}

// For the tilted case the elevation moves the origin by 5 · (0.6, 0, 0.8) = (3, 0, 4), seen in
// plan as (3, 0). Adding 2 · Ax gives (3, 2), and adding Ay gives (2.2, 2). Flag 8 marks a 3D
// polyline, whose points are already world points, so extrusion and elevation are ignored.
TEST(DxfOcs, two_d_polylines_lie_in_their_object_coordinates) {
  struct Case {
    const char* name;
    std::int32_t flags;
    dxf::Vec3 extrusion;
    double elevation;
    std::vector<Point> expected;  // the world (x, y) of the points (0, 0), (2, 0), (2, 1)
    double bulge;                 // of the first segment, drawn
  };
  // The bulge 0.5 of the first segment is turned round by the mirrored view, as for a
  // light-weight polyline; the tilted plane, seen in plan, is drawn without one.
  const Case cases[] = {
      {"plan", 0, {0, 0, 1}, 3, {{0, 0}, {2, 0}, {2, 1}}, 0.5},
      {"seen from below: x mirrored", 1, {0, 0, -1}, 2, {{0, 0}, {-2, 0}, {-2, 1}}, -0.5},
      // W = (0, 0, 1): Ax = (0, 1, 0), Ay = (−0.8, 0, 0.6); the elevation moves along N.
      {"tilted, raised by 5", 0, {0.6, 0, 0.8}, 5, {{3, 0}, {3, 2}, {2.2, 2}}, 0},
      {"3D polyline: world points", 8, {0, 0, -1}, 2, {{0, 0}, {2, 0}, {2, 1}}, 0.5},
  };
  for (const Case& c : cases) {
    dxf::Polyline p;
    p.flags = c.flags;
    p.extrusion = c.extrusion;
    p.elevation = c.elevation;
    // The input gets the size of the expected bulge without its sign, so the mirrored case goes in
    // as 0.5 and must come out as −0.5.
    p.vertices = {{.location = {0, 0, 0}, .bulge = std::fabs(c.bulge)}, {.location = {2, 0, 0}}, {.location = {2, 1, 0}}};
    dxf::Drawing d;
    d.entities = {entity(dxf::EntityKind::polyline, p)};
    auto items = convert(d);
    ASSERT_EQ(items.size(), 1u) << c.name;
    const auto& drawn = only_geometry<zm::Polyline>(items[0]);
    ASSERT_EQ(drawn.points.size(), 3u) << c.name;
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_NEAR(drawn.points[i].x, c.expected[i].x, 1e-12) << c.name << " " << i;
      EXPECT_NEAR(drawn.points[i].y, c.expected[i].y, 1e-12) << c.name << " " << i;
    }
    EXPECT_EQ(drawn.bulges.at(0), c.bulge) << c.name;
  }
}

// The converter appends to the list it is given, so the two calls leave two items, the plain
// square and then the mirrored one.
TEST(DxfOcs, bulge_polylines_under_mirror_and_non_uniform_scale) {
  std::vector<zm::DrawingItem> items;
  const std::vector<Point> square = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  convert_bulge_polyline(square, {1, 0, 0, 0}, true, {}, {}, items);
  convert_bulge_polyline(square, {1, 0, 0, 0}, true, {-1, 0, 0, 1, 0, 0}, {}, items);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(only_geometry<zm::Polyline>(items[0]).bulges, (std::vector<double>{1, 0, 0, 0}));
  const auto& mirrored = only_geometry<zm::Polyline>(items[1]).bulges;
  EXPECT_EQ(mirrored[0], -1);
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(mirrored[i] == 0 && std::signbit(mirrored[i]));

  items.clear();
  // Stretching x alone turns a circular arc into an elliptical one, which a bulge cannot describe,
  // so the polyline is split into one item per segment. Bulge 1 from (0, 0) to (2, 0) is a half
  // circle about (1, 0) with radius 1; doubling x puts the centre at (2, 0) with half axes 2 and
  // 1.
  convert_bulge_polyline({{0, 0}, {2, 0}, {2, 1}}, {1, 0}, false, {2, 0, 0, 1, 0, 0}, {}, items);
  ASSERT_EQ(items.size(), 2u);
  const auto& arc = only_geometry<zm::EllipticalArc>(items[0]);
  EXPECT_NEAR(arc.center.x, 2, 1e-12);
  EXPECT_NEAR(arc.center.y, 0, 1e-12);
  EXPECT_EQ(arc.axis_u, (Point{2, 0}));
  EXPECT_EQ(arc.axis_v, (Point{0, 1}));
  EXPECT_NEAR(arc.start_angle, M_PI, 1e-12);
  EXPECT_NEAR(arc.sweep_angle, M_PI, 1e-12);
  EXPECT_EQ(only_geometry<zm::Line>(items[1]), (zm::Line{{4, 0}, {4, 1}}));
}

TEST(DxfColours, palette_layers_and_inheritance) {
  const std::vector<std::pair<int, std::uint32_t>> aci = {
      {10, rgb(255, 0, 0)},   {11, rgb(255, 128, 128)}, {12, rgb(166, 0, 0)},   {14, rgb(128, 0, 0)},
      {19, rgb(38, 19, 19)},  {30, rgb(255, 128, 0)},   {40, rgb(255, 191, 0)}, {130, rgb(0, 255, 255)},
      {250, rgb(51, 51, 51)}, {255, rgb(251, 251, 251)}, {0, rgb(220, 220, 220)}, {7, rgb(235, 235, 235)}};
  for (auto [index, colour] : aci) EXPECT_EQ(aci_colour(static_cast<std::uint8_t>(index)), colour) << index;

  dxf::Drawing d;
  // This style sheet replaces layer colours and colour numbers with one light grey, but a true
  // colour is kept.
  d.header.stylesheet = "C:\\Plot Styles\\Monochrome.CTB";
  d.layers = {{.name = layer_id("Walls"), .colour_number = 1}, {.name = layer_id("Off"), .colour_number = -3}};
  dxf::Entity tc = line(0, 0, 1, 0, "Walls", 3);
  // The true colour takes precedence over colour number 3. Its bytes are red, green and blue:
  // 0x0A, 0x14, 0x1E are 10, 20, 30.
  tc.style.edit().true_colour = 0x0A141E;
  d.entities = {line(0, 0, 1, 0, "Walls"), line(0, 0, 1, 0, "x", 3), tc};
  auto mono = convert(d);
  EXPECT_EQ(stroke_colour(mono[0]), rgb(235, 235, 235));
  EXPECT_EQ(stroke_colour(mono[1]), rgb(235, 235, 235));
  EXPECT_EQ(stroke_colour(mono[2]), rgb(10, 20, 30));

  d.header.stylesheet = "";
  // A layer's own colour must be a usable palette index. Both 256 here and −3 on "Off" fall back
  // to the light grey of index 7, while a layer with no entry at all gives the grey of index 0.
  d.layers.push_back({.name = layer_id("Big"), .colour_number = 256});
  d.blocks.push_back(block("B", {line(0, 0, 1, 0, "0")}));
  dxf::Entity walls_ref = insert("B");
  walls_ref.layer = layer_id("Walls");
  dxf::Entity black = line(0, 0, 1, 0, "x", 3);
  // A true colour of 0 counts as not set, so the line is drawn in its colour number 3, green, and
  // not in black.
  black.style.edit().true_colour = 0;
  d.entities = {line(0, 0, 1, 0, "Off"), line(0, 0, 1, 0, "Big"), walls_ref, line(0, 0, 1, 0, "0"),
                line(0, 0, 1, 0, "Missing"), black};
  auto items = convert(d);
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(stroke_colour(items[0]), rgb(235, 235, 235));
  EXPECT_EQ(stroke_colour(items[1]), rgb(235, 235, 235));
  EXPECT_EQ(stroke_colour(items[2]), rgb(255, 0, 0));
  EXPECT_EQ(items[2].name, "Walls");
  EXPECT_EQ(items[3].name, "0");
  EXPECT_EQ(stroke_colour(items[4]), rgb(220, 220, 220));
  EXPECT_EQ(stroke_colour(items[5]), rgb(0, 255, 0));
}

TEST(DxfDrawing, driver_tables_space_units_and_monochrome_names) {
  // The folder is dropped and case is ignored, but the rest must match the whole file name, so an
  // added ending or a shorter name does not count.
  EXPECT_TRUE(is_monochrome_stylesheet("C:\\styles\\Monochrome.CTB"));
  EXPECT_FALSE(is_monochrome_stylesheet("monochrome.ctb.bak"));
  EXPECT_FALSE(is_monochrome_stylesheet("/x/mono.ctb"));
  EXPECT_EQ(insunits_label(13), "\xC2\xB5m");
  EXPECT_EQ(insunits_label(0), "");
  EXPECT_EQ(insunits_label(30), "");

  dxf::Drawing d;
  d.layers = {{.name = layer_id("0"), .colour_number = 7}, {.name = layer_id("Walls"), .colour_number = 7}};
  // Which names have a colour of their own: every layer but "0" with colour 7, ignoring case.
  auto coloured = [&](std::initializer_list<const char*> layers) {
    // The ids are interned before the context is built, because that step copies the shared tables
    // into the drawing; a name interned later would be absent from its copy.
    std::vector<dxf::NameId> ids;
    for (const char* layer : layers) ids.push_back(layer_id(layer));
    const DxfConversionContext context = build_conversion_context(with_names(d), false);
    std::vector<bool> out;
    for (dxf::NameId id : ids) out.push_back(layer_has_colour(context.colour_tables(), id));
    return out;
  };
  EXPECT_EQ(coloured({"0", "Walls", "WALLS", "missing"}), (std::vector<bool>{false, true, true, false}));
  // With a colour other than 7, layer "0" also has a colour of its own. A name without a layer
  // entry still has none.
  d.layers[0].colour_number = 1;
  EXPECT_EQ(coloured({"0", "Walls", "WALLS", "missing"}), (std::vector<bool>{true, true, true, false}));

  dxf::Entity paper = line(0, 0, 1, 0);
  paper.paper_space = true;
  dxf::Circle circle;
  dxf::Entity model_circle = entity(dxf::EntityKind::circle, circle);
  dxf::Entity hidden_circle = model_circle;
  hidden_circle.visible = false;
  dxf::Entity point = entity(dxf::EntityKind::point, dxf::OtherEntity{"POINT"});
  // Neither the hidden circle nor the point counts as model-space content, so paper space is drawn
  // and the paper line is the one item. Adding a visible circle switches the drawing to model
  // space.
  d.entities = {paper, hidden_circle, point};
  EXPECT_TRUE(build_conversion_context(with_names(d), false).use_paper_space);
  EXPECT_EQ(convert(d).size(), 1u);
  d.entities.push_back(model_circle);
  EXPECT_FALSE(build_conversion_context(with_names(d), false).use_paper_space);
  d.header.insertion_units = 13;
  EXPECT_EQ(convert_dxf_drawing("a.dxf", with_names(d), std::nullopt, false).units_label, "\xC2\xB5m");
}

// Merging starts above 4,096 items, so exactly 4,096 lines stay separate. Above that, matching
// neighbours are joined in groups of at most 1,024: 5,000 lines make four full groups and one of
// 904.
TEST(DxfDrawing, batches_many_single_line_items) {
  for (auto [count, expected] : {std::pair{5000, 5u}, std::pair{4096, 4096u}}) {
    dxf::Drawing d;
    for (int i = 0; i < count; ++i) d.entities.push_back(line(i, 0, i, 1, "L", 1));
    auto items = convert(d);
    ASSERT_EQ(items.size(), expected) << count;
    if (count == 5000) {
      EXPECT_EQ(items[0].geometry.size(), 1024u);
      EXPECT_EQ(items[4].geometry.size(), 904u);
    }
  }
  dxf::Drawing layers;
  // Neighbouring lines alternate between two layers, so no two adjacent items match and nothing is
  // merged, although each layer has 2,500 lines.
  for (int i = 0; i < 5000; ++i) layers.entities.push_back(line(i, 0, i, 1, i % 2 ? "A" : "B", 1));
  EXPECT_EQ(convert(layers).size(), 5000u);
}

// The expected list comes from walking all entities first and merging once at the end. The normal
// conversion must give the same items in the same order, so a group may not depend on when merging
// happens.
TEST(DxfDrawing, batching_during_the_walk_equals_batching_the_finished_list) {
  // Dashed lines, block references on changing layers, colour changes and filled items that
  // never merge, well past the 4,096-item threshold.
  dxf::Drawing d;
  d.line_types.push_back({.name = linetype_id("DASHED"), .elements = {2, -1}});
  dxf::Solid corners;
  corners.corners = {dxf::Vec3{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
  // The first line is on layer "0" and takes the layer of the reference, the second keeps its own
  // layer, and the filled solid interrupts any run of lines.
  d.blocks.push_back(block("Pair", {line(0, 0, 1, 0), line(0, 1, 1, 1, "Fixed"),
                                    entity(dxf::EntityKind::solid, corners)}));
  // The layer changes every 700 entities. Every ninth entity is a block reference, 667 in all, and
  // the other 5,333 are lines.
  for (int i = 0; i < 6000; ++i) {
    std::string layer = (i / 700) % 2 ? "A" : "B";
    if (i % 9 == 0) {
      dxf::Entity ref = insert("Pair", i, 0);
      ref.layer = layer_id(layer);
      d.entities.push_back(std::move(ref));
      continue;
    }
    dxf::Entity l = line(i, 0, i + 7.5, 0, layer, i % 500 == 0 ? 2 : 1);
    if (i % 5 == 0) l.style.edit().linetype = linetype_id("DASHED");
    d.entities.push_back(std::move(l));
  }
  DxfConversionContext context = build_conversion_context(with_names(d), false);
  DxfWalk whole;
  convert_dxf_entities(context, d.entities, DrawingTransform{}, 0, {}, whole);
  // Below the threshold neither list would be merged and the comparison would prove nothing, so
  // the size is checked before merging.
  ASSERT_GT(whole.items.size(), 4096u);
  batch_drawing_items(whole.items);
  auto items = convert(d);
  ASSERT_EQ(items.size(), whole.items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].name, whole.items[i].name) << i;
    EXPECT_EQ(items[i].geometry, whole.items[i].geometry) << i;
    EXPECT_EQ(items[i].style.stroke, whole.items[i].style.stroke) << i;
    EXPECT_EQ(items[i].style.fill, whole.items[i].style.fill) << i;
  }
}

}  // namespace
}  // namespace korvaine::document
